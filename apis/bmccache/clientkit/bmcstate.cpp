#include "bmcstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "bmcformat.h"

#ifdef CLIENTKIT_HAVE_FREEIPMI
#include <dlfcn.h>

#include <freeipmi/freeipmi.h>

#include "bmcinterpretrules.h"
#include "bmcunitnames.h"
#include "freeipmi_dl.h"
#include "interpretrule.h"
#endif

namespace bmcclient {

namespace {

constexpr Byte kThresholdReadingType = 0x01;

SensorState Of(Verdict verdict) {
    switch (verdict) {
    case Verdict::kNominal: return {verdict, "ok", verdict};
    case Verdict::kWarning: return {verdict, "nc", verdict};
    case Verdict::kCritical: return {verdict, "cr", verdict};
    case Verdict::kUnknown: return {verdict, "na", verdict};
    case Verdict::kNoReading: break;
    }
    return {Verdict::kNoReading, "ns", Verdict::kNoReading};
}

// ipmitool's word for the worst threshold crossed.
SensorState ThresholdWord(Byte bThresholdStatus) {
    switch (WorstThreshold(bThresholdStatus)) {
    case ThresholdLevel::kNonRecoverable: return {Verdict::kCritical, "nr", Verdict::kCritical};
    case ThresholdLevel::kCritical: return Of(Verdict::kCritical);
    case ThresholdLevel::kNonCritical: return Of(Verdict::kWarning);
    case ThresholdLevel::kOk: break;
    }
    return Of(Verdict::kNominal);
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Far below the parser's own line limit, which a comment counts against
// too; a longer line is the parser's to judge.
constexpr size_t kLongestPlainLine = 4096;

// Reads a rules file's text piece by piece, as it arrives, for anything
// FreeIPMI's parser might take for a rule (MayHoldRules): per line, only
// its first and last bytes that are not blanks count, so that the shipped
// file of a thousand comment lines costs a few microseconds.
class RulesScan {
public:
    void Feed(const char* p, size_t n) {
        const char* const end = p + n;
        // A zero byte might end a line for a reader of C strings.
        if (std::memchr(p, '\0', n) != nullptr) fMay_ = true;
        while (p < end && !fMay_) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* const segEnd = nl != nullptr ? nl : end;
            Segment(p, segEnd);
            if (nl == nullptr) break;
            EndLine();
            p = nl + 1;
        }
    }
    bool Finish() {
        EndLine();
        return fMay_;
    }

private:
    void Segment(const char* p, const char* end) {
        length_ += static_cast<size_t>(end - p);
        if (first_ == 0) {
            while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
            if (p == end) return;
            first_ = static_cast<unsigned char>(*p);
        }
        const char* q = end;
        while (q > p && IsSpace(static_cast<unsigned char>(q[-1]))) --q;
        if (q > p) last_ = static_cast<unsigned char>(q[-1]);
    }
    void EndLine() {
        if (length_ > kLongestPlainLine) fMay_ = true;
        // Only a comment is passed over; one that ends in a backslash goes
        // on into the next line, and one that ends in a byte beyond plain
        // ASCII might end in a blank of another locale before it.
        if (first_ != 0 && (first_ != '#' || last_ == '\\' || last_ < 0x20 || last_ > 0x7E)) fMay_ = true;
        length_ = 0;
        first_ = last_ = 0;
    }

    bool fMay_ = false;
    size_t length_ = 0;
    unsigned char first_ = 0, last_ = 0;  // of the line's bytes that are not blanks; 0 for none yet
};

#ifdef CLIENTKIT_HAVE_FREEIPMI

// FreeIPMI's state numbers (IPMI_INTERPRET_STATE_*, which the copy of its
// rules keeps too).
Verdict FromState(unsigned state) {
    switch (state) {
    case 0: return Verdict::kNominal;
    case 1: return Verdict::kWarning;
    case 2: return Verdict::kCritical;
    default: return Verdict::kUnknown;
    }
}

// Whether the file at path may hold rules (RulesScan), read in pieces of a
// small buffer, which costs a fresh process far less than room for the
// whole file; false with *pErrno when it could not be read (0 when it is
// not a regular file, which is FreeIPMI's loader's to judge).
bool ReadRulesFile(const std::string& path, bool* pMayHoldRules, int* pErrno) {
    // Non-blocking, so that a FIFO in its place does not hold the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    *pErrno = fd < 0 ? errno : 0;
    if (fd < 0) return false;
    struct stat st {};
    bool fOk = false;
    if (fstat(fd, &st) != 0)
        *pErrno = errno;
    else
        fOk = S_ISREG(st.st_mode);
    RulesScan scan;
    char buf[8192];
    while (fOk) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *pErrno = errno;
            fOk = false;
        } else if (n == 0) {
            break;
        } else {
            scan.Feed(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    *pMayHoldRules = scan.Finish();
    return fOk;
}

#endif

}  // namespace

double Severity(Verdict verdict) {
    switch (verdict) {
    case Verdict::kNominal: return 0;
    case Verdict::kWarning: return 1;
    case Verdict::kCritical: return 2;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

const char* FreeIpmiStateName(Verdict verdict) {
    switch (verdict) {
    case Verdict::kNominal: return "Nominal";
    case Verdict::kWarning: return "Warning";
    case Verdict::kCritical: return "Critical";
    default: return "N/A";
    }
}

bool MayHoldRules(const std::string& text) {
    RulesScan scan;
    scan.Feed(text.data(), text.size());
    return scan.Finish();
}

SensorState JudgeReading(const SensorReadingStruct& r, const PipeSDR* pRecord, FreeIpmiStates* freeipmi) {
    switch (r.ReadingType) {
    case SYSMGMT_READING_ANALOG: {
        SensorState s = ThresholdWord(r.tAnalog.bThresholdStatus);
        const Byte sensorType = pRecord != nullptr ? pRecord->sensorType : static_cast<Byte>(r.SensorType);
        s.interpreted =
            freeipmi->Judge(kThresholdReadingType, sensorType, r.tAnalog.bThresholdStatus, Unrecognized::kIgnored);
        return s;
    }
    case SYSMGMT_READING_DISCRETE: {
        // How the bits read depends on the record's reading type code; a
        // record without its fields (an older service on a modern record)
        // leaves them unread.
        if (pRecord == nullptr) return Of(Verdict::kUnknown);
        const Word bits = r.tDiscrete.wStateAssertions;
        SensorState s =
            Of(freeipmi->Judge(pRecord->eventReadingBaseType, pRecord->sensorType, bits, Unrecognized::kUnknown));
        s.interpreted =
            freeipmi->Judge(pRecord->eventReadingBaseType, pRecord->sensorType, bits, Unrecognized::kIgnored);
        return s;
    }
    default: return Of(Verdict::kNoReading);
    }
}

SensorState JudgeSensor(const SensorAnswer& a, FreeIpmiStates* freeipmi) {
    if (!a.fReading || a.readingStatus != 0) return Of(Verdict::kNoReading);
    return JudgeReading(a.reading, a.fRecordFields ? &a.record : nullptr, freeipmi);
}

FreeIpmiStates::FreeIpmiStates() = default;
FreeIpmiStates::FreeIpmiStates(std::string rulesFile) : rulesFile_(std::move(rulesFile)) {}

bool FreeIpmiStates::LoadNow() {
    const Rules rules = ReadRules();
    return rules == Rules::kBuiltIn || rules == Rules::kSiteFile;
}

#ifdef CLIENTKIT_HAVE_FREEIPMI

// The library, its interpretation context for a site's rules, and the
// calls of its interpretation and event texts, typed by its own header.
struct FreeIpmiStates::Library {
    void* hLibrary = nullptr;
    ipmi_interpret_ctx_t interpretCtx = nullptr;
    unsigned int flags = IPMI_INTERPRET_FLAGS_DEFAULT;
    decltype(&ipmi_interpret_ctx_create) create = nullptr;
    decltype(&ipmi_interpret_ctx_destroy) destroy = nullptr;
    decltype(&ipmi_interpret_ctx_errormsg) errormsg = nullptr;
    decltype(&ipmi_interpret_ctx_set_flags) setFlags = nullptr;
    decltype(&ipmi_interpret_load_sensor_config) loadRules = nullptr;
    decltype(&ipmi_interpret_sensor) interpret = nullptr;
    decltype(&ipmi_get_event_messages) messages = nullptr;

    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (interpretCtx != nullptr) destroy(interpretCtx);
        if (hLibrary != nullptr) dlclose(hLibrary);
    }
};

FreeIpmiStates::~FreeIpmiStates() = default;

bool FreeIpmiStates::LoadLibrary() {
    if (fTriedLibrary_) return library_ != nullptr;
    fTriedLibrary_ = true;
    auto lib = std::make_unique<Library>();
    lib->hLibrary = OpenFreeIpmi(&error_);
    if (lib->hLibrary == nullptr) return false;
    void* const h = lib->hLibrary;
    if (!BindFreeIpmi(h, "ipmi_interpret_ctx_create", &lib->create, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_ctx_destroy", &lib->destroy, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_ctx_errormsg", &lib->errormsg, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_ctx_set_flags", &lib->setFlags, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_load_sensor_config", &lib->loadRules, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_sensor", &lib->interpret, &error_) ||
        !BindFreeIpmi(h, "ipmi_get_event_messages", &lib->messages, &error_))
        return false;
    library_ = std::move(lib);
    return true;
}

FreeIpmiStates::Rules FreeIpmiStates::ReadRules() {
    if (rules_ != Rules::kNotRead) return rules_;
    const std::string path = rulesFile_.empty() ? interpretrules::kSensorRulesFile : rulesFile_;
    bool fMayHoldRules = true;
    int err = 0;
    const bool fRead = ReadRulesFile(path, &fMayHoldRules, &err);
    // FreeIPMI's loader takes a missing file of its own for its built-in
    // rules, and so does a file of comments alone.
    if ((fRead && !fMayHoldRules) || (!fRead && err == ENOENT && rulesFile_.empty())) {
        rules_ = Rules::kBuiltIn;
        return rules_;
    }
    // The site's rules, or a file to refuse: FreeIPMI's own loader says which.
    rules_ = Rules::kRefused;
    if (!LoadLibrary()) {
        error_ =
            "the sensor interpretation rules in " + path + " need FreeIPMI, which could not be loaded (" + error_ + ")";
        return rules_;
    }
    library_->interpretCtx = library_->create();
    if (library_->interpretCtx == nullptr) {
        error_ = "FreeIPMI could not make an interpretation context";
        return rules_;
    }
    if (library_->loadRules(library_->interpretCtx, rulesFile_.empty() ? nullptr : rulesFile_.c_str()) < 0) {
        error_ = "FreeIPMI refused its sensor interpretation rules in " + path + " (" +
                 library_->errormsg(library_->interpretCtx) + ")";
        library_->destroy(library_->interpretCtx);
        library_->interpretCtx = nullptr;
        return rules_;
    }
    rules_ = Rules::kSiteFile;
    return rules_;
}

Verdict FreeIpmiStates::Judge(Byte eventReadingType, Byte sensorType, Word bits, Unrecognized unrecognized) {
    namespace rule = interpretrule;
    const bool fIgnore = unrecognized == Unrecognized::kIgnored;
    switch (ReadRules()) {
    case Rules::kBuiltIn: {
        if (eventReadingType == kThresholdReadingType)
            return FromState(rule::ThresholdState(interpretrules::kThresholdStates, bits));
        const rule::DiscreteRule* r = rule::FindRule(
            interpretrules::kDiscreteRules, std::size(interpretrules::kDiscreteRules), eventReadingType, sensorType);
        return r != nullptr ? FromState(rule::DiscreteState(*r, bits, fIgnore)) : Verdict::kUnknown;
    }
    case Rules::kSiteFile: {
        const unsigned int flags = fIgnore ? IPMI_INTERPRET_FLAGS_IGNORE_UNRECOGNIZED_EVENTS : 0;
        if (flags != library_->flags) {
            if (library_->setFlags(library_->interpretCtx, flags) < 0) return Verdict::kUnknown;
            library_->flags = flags;
        }
        unsigned int state = IPMI_INTERPRET_STATE_UNKNOWN;
        if (library_->interpret(library_->interpretCtx, eventReadingType, sensorType, bits, &state) < 0)
            return Verdict::kUnknown;
        return FromState(state);
    }
    default: return Verdict::kUnknown;
    }
}

std::vector<std::string> FreeIpmiStates::Names(Byte eventReadingType, Byte sensorType, Byte sensorNumber, Word bits) {
    std::vector<std::string> names;
    if (!LoadLibrary()) return names;
    char** messages = nullptr;
    unsigned int n = 0;
    // As ipmi-sensors reads a sensor's present states.
    if (library_->messages(eventReadingType, sensorType, sensorNumber, bits, 0, 0, &messages, &n, "OK",
                           IPMI_GET_EVENT_MESSAGES_FLAGS_SENSOR_READING) < 0)
        return names;
    for (unsigned int i = 0; i < n; ++i) {
        if (messages[i] != nullptr) names.emplace_back(messages[i]);
        std::free(messages[i]);
    }
    std::free(messages);
    return names;
}

std::string FreeIpmiStates::TypeName(Byte sensorType) const {
    const char* psz = unitnames::kSensorTypes[sensorType];
    return psz != nullptr ? psz : "";
}

#else

struct FreeIpmiStates::Library {};

FreeIpmiStates::~FreeIpmiStates() = default;

bool FreeIpmiStates::LoadLibrary() {
    if (!fTriedLibrary_) error_ = "built without FreeIPMI";
    fTriedLibrary_ = true;
    return false;
}

FreeIpmiStates::Rules FreeIpmiStates::ReadRules() {
    if (rules_ == Rules::kNotRead) LoadLibrary();
    rules_ = Rules::kNone;
    return rules_;
}

Verdict FreeIpmiStates::Judge(Byte, Byte, Word, Unrecognized) {
    ReadRules();
    return Verdict::kUnknown;
}

std::vector<std::string> FreeIpmiStates::Names(Byte, Byte, Byte, Word) {
    LoadLibrary();
    return {};
}

std::string FreeIpmiStates::TypeName(Byte) const { return ""; }

#endif

}  // namespace bmcclient
