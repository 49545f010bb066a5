// bmcquery: asks the bmccache service and prints its decoded answers.
//
//   bmcquery [--json] [--timeout MS] COMMAND [ARGUMENT...] [OPTION N]
//
// Each command is one row of kCommands (its name, its arguments, its
// option, its handler and its help line); the usage text is made from that table, so
// that a new command is one row and a handler. Exit status 0 on success;
// 1 when the service answered with a failure status (for sensors: when any
// package's or sensor's request failed), 2 on a usage error, 3 when no
// answer came; every failure is named on standard error.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "bmcclient.h"
#include "bmcformat.h"
#include "bmcsel.h"
#include "bmcwalk.h"
#include "sysmgmt_errors.h"
#include "wirebytes.h"

namespace {

using bmcclient::JsonString;
using bmcclient::Outcome;

enum Exit { kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoAnswer = 3 };

// One printed field: its text form and its JSON value.
struct Field {
    std::string key;
    std::string text;
    std::string json;
};
using Fields = std::vector<Field>;

Field Num(const std::string& key, std::uint64_t v) { return {key, std::to_string(v), std::to_string(v)}; }
Field Str(const std::string& key, const std::string& v) { return {key, v, JsonString(v)}; }
Field Hex(const std::string& key, unsigned v, int digits = 2) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%0*X", digits, v);
    return {key, sz, std::to_string(v)};
}
Field Real(const std::string& key, double v) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%.3f", v);
    return {key, sz, sz};
}
// A flag in the words the peers print it with; JSON true and false only
// where those are the words.
Field Flag(const std::string& key, bool f, const char* yes, const char* no) {
    const std::string word = f ? yes : no;
    const bool fBoolean = std::strcmp(yes, "true") == 0;
    return {key, word, fBoolean ? word : JsonString(word)};
}
Field Bool(const std::string& key, bool f) { return Flag(key, f, "true", "false"); }
// A number with its unit in the text, the bare number in JSON.
Field Measure(const std::string& key, std::uint64_t v, const char* unit) {
    return {key, std::to_string(v) + " " + unit, std::to_string(v)};
}

std::string JsonObject(const Fields& fields) {
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += JsonString(fields[i].key) + ": " + fields[i].json;
    }
    return out + "}";
}

void PrintFields(const Fields& fields, bool json) {
    if (json) {
        std::printf("%s\n", JsonObject(fields).c_str());
        return;
    }
    for (const Field& f : fields) std::printf("%-22s %s\n", (f.key + ":").c_str(), f.text.c_str());
}

bool ParseIndex(const char* psz, Index* pOut) {
    if (psz == nullptr || *psz < '0' || *psz > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(psz, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *pOut = static_cast<Index>(v);
    return true;
}

// The questions of one run: a client per link (each makes its reply FIFO at
// its first question, so a command that asks one thing makes one), and one
// dialog over them, without a bound on the whole run.
class Session {
public:
    explicit Session(int timeoutMs)
        : clients_{bmcclient::Client(bmcclient::kRequestPipe, timeoutMs),
                   bmcclient::Client(bmcclient::kRequestPipe, timeoutMs),
                   bmcclient::Client(bmcclient::kRequestPipe, timeoutMs)},
          links_{bmcclient::ClientLink(&clients_[0]), bmcclient::ClientLink(&clients_[1]),
                 bmcclient::ClientLink(&clients_[2])},
          dialog_(timeoutMs) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bmcclient::Dialog& dialog() { return dialog_; }
    bmcclient::Link* link() { return &links_[0]; }
    bmcclient::WalkLinks walkLinks() { return {&links_[0], &links_[1], &links_[2]}; }

    // Why the last question got no answer, naming the pipe it went to.
    std::string NoAnswer() const {
        const std::string& pipe = clients_[0].RequestPipe();
        std::string why;
        const bmcclient::Result r = dialog_.LastFailure();
        switch (r) {
        case bmcclient::Result::kNoService: why = "no service at " + pipe; break;
        case bmcclient::Result::kTimeout:
            why = "no answer from the service at " + pipe + " within " + std::to_string(dialog_.RequestTimeoutMs()) +
                  " ms";
            break;
        case bmcclient::Result::kBadResponse: why = "malformed answer from the service at " + pipe; break;
        default: why = std::string(bmcclient::ResultName(r)) + " asking the service at " + pipe; break;
        }
        if (dialog_.LastFailureErrno() != 0) why += std::string(": ") + std::strerror(dialog_.LastFailureErrno());
        return why;
    }

    // Names a question's failure on standard error and gives the exit
    // status for it: 0 when a response with status 0 arrived.
    int Check(Outcome o, const ResponseBlock& rsp) const {
        if (o != Outcome::kAnswered) {
            std::fprintf(stderr, "bmcquery: %s\n", NoAnswer().c_str());
            return kExitNoAnswer;
        }
        if (rsp.status != 0) {
            std::fprintf(stderr, "bmcquery: %s\n", bmcclient::StatusName(rsp.status).c_str());
            return kExitStatus;
        }
        return kExitOk;
    }

    int Ask(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp) {
        return Check(dialog_.Ask(link(), opCode, iPackage, iUnit, rsp), *rsp);
    }

    // As Check, for one of a controller's own questions, which `what`
    // names: a command the controller lacks is said plainly, and so is a
    // service too old to know the question.
    template <typename Answer>
    int CheckController(const char* what, const bmcclient::ControllerAnswer<Answer>& a) const {
        if (a.outcome != Outcome::kAnswered) {
            std::fprintf(stderr, "bmcquery: %s\n", NoAnswer().c_str());
            return kExitNoAnswer;
        }
        if (a.status == SYSMGMT_ERR_NOT_SUPPORTED) {
            std::fprintf(stderr, "bmcquery: %s: not supported by the BMC\n", what);
            return kExitStatus;
        }
        if (a.status != 0) {
            std::fprintf(stderr, "bmcquery: %s: %s\n", what, bmcclient::StatusName(a.status).c_str());
            return kExitStatus;
        }
        if (!a.fServed) {
            std::fprintf(stderr, "bmcquery: %s: %s\n", what, NotServed().c_str());
            return kExitStatus;
        }
        return kExitOk;
    }

    std::string NotServed() const {
        return "the service at " + clients_[0].RequestPipe() +
               " does not know this question (a bmccache of an earlier release)";
    }

private:
    bmcclient::Client clients_[3];
    bmcclient::ClientLink links_[3];
    bmcclient::Dialog dialog_;
};

Fields InfoFields(const IpmiInfoType& info) {
    Fields f{Str("status", "OK"), Num("layout", info.bVersion)};
    if (info.bVersion >= 9)
        f.push_back(Str("firmware version", bmcclient::FirmwareText(info.bDevRev, info.bFWRev1, info.bFWRev2)));
    f.push_back(Hex("firmware revision 1", info.bFWRev1));
    f.push_back(Hex("firmware revision 2", info.bFWRev2));
    f.push_back(Hex("device revision", info.bDevRev));
    f.push_back(Num("packages", info.nPackages));
    f.push_back(Num("sensors", info.nSensors));
    f.push_back(Num("FRUs", info.nFRUs));
    return f;
}

Fields PackageFields(Index iPackage, const PkgInfoType& pkg) {
    return {Str("status", "OK"),
            Num("package", iPackage),
            Hex("address", pkg.bAddr),
            Str("firmware version", bmcclient::FixedText(pkg.szFWVersion, sizeof(pkg.szFWVersion))),
            Num("sensors", pkg.nSensors),
            Num("FRUs", pkg.nFRUs)};
}

// The record is null when the service gave none that carries its fields;
// the units then come from the reading alone.
Fields ReadingFields(const SensorReadingStruct& r, const PipeSDR* pRecord) {
    Fields f{Str("status", "OK"), Str("kind", bmcclient::ReadingKind(r)), Hex("sensor type", r.SensorType),
             Str("state", bmcclient::ThresholdState(r))};
    if (r.ReadingType == SYSMGMT_READING_ANALOG) {
        f.push_back(Real("reading", r.tAnalog.rConvertedReading));
        f.push_back(Str("units", bmcclient::UnitsText(bmcclient::UnitsOfSensor(pRecord, &r))));
        f.push_back(Hex("raw reading", r.tAnalog.bRawReading));
        f.push_back(Hex("threshold status", r.tAnalog.bThresholdStatus));
    } else if (r.ReadingType == SYSMGMT_READING_DISCRETE) {
        f.push_back(Hex("state assertions", r.tDiscrete.wStateAssertions, 4));
    }
    return f;
}

unsigned Pair(const Byte (&b)[2]) { return LoadLe16(b); }

Fields SdrFields(const PipeSDR& s) {
    return {Str("status", "OK"),
            Str("name", bmcclient::RecordName(s)),
            Hex("record id", s.recordId, 4),
            Hex("owner id", s.sensorOwnerId),
            Num("owner LUN", s.sensorOwnerLUN),
            Hex("sensor number", s.sensorNumber),
            Hex("entity id", s.entityId),
            Num("entity instance", s.entityInstance),
            Hex("initialization", s.sensorInitialization),
            Hex("sensor type", s.sensorType),
            Hex("event/reading type", s.eventReadingBaseType),
            Hex("assertion mask", Pair(s.eventAssertionMask), 4),
            Hex("deassertion mask", Pair(s.eventDeassertionMask), 4),
            Hex("reading mask", Pair(s.eventReadingMask), 4),
            Hex("units 1", s.sensorUnits1),
            Str("base unit", bmcclient::UnitName(s.sensorUnits2)),
            Hex("modifier unit", s.sensorUnits3),
            Str("units", bmcclient::RecordUnits(s)),
            Hex("record sharing", Pair(s.sensorRecordSharing), 4),
            Hex("oem", s.oem),
            Hex("name type/length", s.nameTypeLength)};
}

Fields ChassisFields(const ChassisStatusStruct& c) {
    return {Str("status", "OK"),
            Flag("system power", c.fPowerOn, "on", "off"),
            Bool("power overload", c.fPowerOverload),
            Flag("interlock", c.fInterlock, "active", "inactive"),
            Bool("power fault", c.fPowerFault),
            Bool("power control fault", c.fPowerControlFault),
            Str("power restore policy", bmcclient::RestorePolicyText(c.bRestorePolicy)),
            Str("last power event", bmcclient::LastPowerEventText(c.bLastPowerEvent)),
            Flag("chassis intrusion", c.fIntrusion, "active", "inactive"),
            Flag("front panel lockout", c.fFrontPanelLockout, "active", "inactive"),
            Bool("drive fault", c.fDriveFault),
            Bool("cooling/fan fault", c.fCoolingFault)};
}

Fields PowerFields(const PowerReadingStruct& p) {
    return {Str("status", "OK"),
            Measure("current power", p.wCurrentWatts, "Watts"),
            Measure("minimum power", p.wMinimumWatts, "Watts"),
            Measure("maximum power", p.wMaximumWatts, "Watts"),
            Measure("average power", p.wAverageWatts, "Watts"),
            {"time stamp", bmcclient::ControllerTimeText(p.dwTimestamp), std::to_string(p.dwTimestamp)},
            Measure("statistics period", p.dwPeriodMs, "milliseconds"),
            Flag("power measurement", p.fMeasurementActive, "Active", "Not Available")};
}

Fields WatchdogFields(const WatchdogTimerStruct& w) {
    auto countdown = [](const std::string& key, Word v) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%u.%u", static_cast<unsigned>(v / 10), static_cast<unsigned>(v % 10));
        return Field{key, bmcclient::CountdownText(v), sz};
    };
    return {Str("status", "OK"),
            Str("timer use", bmcclient::WatchdogUseText(w.bTimerUse)),
            Flag("timer", w.fRunning, "Running", "Stopped"),
            Flag("logging", w.fLogging, "Enabled", "Disabled"),
            Str("timeout action", bmcclient::WatchdogActionText(w.bTimeoutAction)),
            Str("pre-timeout interrupt", bmcclient::WatchdogPreTimeoutText(w.bPreTimeoutInterrupt)),
            Measure("pre-timeout interval", w.bPreTimeoutIntervalSec, "seconds"),
            Str("expiration flags", bmcclient::WatchdogExpirationText(w.bExpirationFlags)),
            countdown("initial countdown", w.wInitialCountdown),
            countdown("present countdown", w.wPresentCountdown)};
}

// One row of the sensors table.
struct Row {
    std::vector<std::string> cells;
    Fields json;
};

// Each column as wide as its widest cell, the header's included.
std::vector<size_t> ColumnWidths(const std::vector<std::string>& header, const std::vector<Row>& rows) {
    std::vector<size_t> widths;
    widths.reserve(header.size());
    for (const std::string& h : header) widths.push_back(h.size());
    for (const Row& r : rows)
        for (size_t i = 0; i < r.cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], r.cells[i].size());
    return widths;
}

// A table of left-aligned columns, the last one unpadded; numbers go
// right-aligned in column iRight (the sensors table's reading).
void PrintColumns(const std::vector<std::string>& header, const std::vector<Row>& rows,
                  size_t iRight = std::string::npos) {
    const std::vector<size_t> widths = ColumnWidths(header, rows);
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            const std::string& cell = cells[i];
            const std::string pad(widths[i] - cell.size(), ' ');
            if (i + 1 == cells.size())
                line += cell;
            else if (i == iRight)
                line += pad + cell + " ";
            else
                line += cell + pad + " ";
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const Row& r : rows) print(r.cells);
}

// A reading that the sensor itself says it cannot give is a state of the
// sensor ("ns" in the table), not a failed request.
bool NoReading(ErrorType status) {
    return status == SYSMGMT_ERR_READING_UNAVAILABLE || status == SYSMGMT_ERR_SCANNING_DISABLED;
}

// The sensors table, a row per sensor as the walk delivers them; failures
// are named on standard error as they come.
class SensorTable : public bmcclient::WalkVisitor {
public:
    explicit SensorTable(const Session& session) : session_(session) {}

    bool OnPackage(const bmcclient::PackageAnswer& a) override {
        const unsigned p = static_cast<unsigned>(a.iPackage);
        if (a.outcome != Outcome::kAnswered) {
            std::fprintf(stderr, "bmcquery: package %u: %s\n", p, session_.NoAnswer().c_str());
            exit_ = kExitNoAnswer;
            return false;
        }
        // A board without a controller still counts its sensors; the walk
        // asks them.
        if (a.status != 0 && a.status != ERR_NO_CONTROLLER) {
            std::fprintf(stderr, "bmcquery: package %u: %s\n", p, bmcclient::StatusName(a.status).c_str());
            fFailed_ = true;
        }
        return true;
    }

    bool OnSensor(const bmcclient::SensorAnswer& a) override {
        const unsigned p = static_cast<unsigned>(a.iPackage), s = static_cast<unsigned>(a.iSensor);
        if (a.recordOutcome != Outcome::kAnswered || a.readingOutcome != Outcome::kAnswered) {
            std::fprintf(stderr, "bmcquery: package %u sensor %u: %s\n", p, s, session_.NoAnswer().c_str());
            exit_ = kExitNoAnswer;
            return false;
        }
        if (!a.fRecord) {
            std::fprintf(stderr, "bmcquery: package %u sensor %u: record: %s\n", p, s,
                         bmcclient::StatusName(a.recordStatus).c_str());
            fFailed_ = true;
        }
        const bool fReading = a.readingStatus == 0;
        if (!fReading && !NoReading(a.readingStatus)) {
            std::fprintf(stderr, "bmcquery: package %u sensor %u: reading: %s\n", p, s,
                         bmcclient::StatusName(a.readingStatus).c_str());
            fFailed_ = true;
        }
        const std::string name = a.fRecord ? bmcclient::RecordName(a.record) : "";
        const unsigned number = a.fRecordFields ? a.record.sensorNumber : 0;
        const SensorReadingStruct& v = a.reading;
        const bool fAnalog = fReading && v.ReadingType == SYSMGMT_READING_ANALOG;
        const bool fDiscrete = fReading && v.ReadingType == SYSMGMT_READING_DISCRETE;
        std::string reading = "-", units = "-";
        const std::string kind = fReading ? bmcclient::ReadingKind(v) : "-";
        if (fAnalog) {
            char sz[32];
            std::snprintf(sz, sizeof(sz), "%.3f", v.tAnalog.rConvertedReading);
            reading = sz;
            units = bmcclient::UnitsText(bmcclient::UnitsOfSensor(a.fRecordFields ? &a.record : nullptr, &v));
        } else if (fDiscrete) {
            char sz[16];
            std::snprintf(sz, sizeof(sz), "0x%04X", v.tDiscrete.wStateAssertions);
            reading = sz;
        }
        // A failed request shows its status where the state would be.
        std::string state = fReading ? bmcclient::ThresholdState(v) : bmcclient::StatusName(a.readingStatus);
        if (!fReading && NoReading(a.readingStatus)) state = "ns";
        char szNumber[8];
        std::snprintf(szNumber, sizeof(szNumber), "0x%02X", number);
        Row row;
        row.cells = {std::to_string(p),
                     std::to_string(s),
                     a.fRecordFields ? szNumber : "-",
                     name.empty() ? "-" : name,
                     kind,
                     reading,
                     units,
                     state};
        row.json = {Num("package", p),
                    Num("index", s),
                    Num("number", number),
                    Str("name", name),
                    Str("kind", kind),
                    Str("state", state),
                    Str("status", bmcclient::StatusName(a.readingStatus))};
        if (fAnalog) {
            row.json.push_back(Real("reading", v.tAnalog.rConvertedReading));
            row.json.push_back(Str("units", units));
        } else if (fDiscrete) {
            row.json.push_back(Num("state assertions", v.tDiscrete.wStateAssertions));
        }
        rows_.push_back(std::move(row));
        return true;
    }

    void Print(Index nPackages, bool json) const {
        if (json) {
            std::printf("{\"packages\": %u, \"sensors\": [", static_cast<unsigned>(nPackages));
            for (size_t i = 0; i < rows_.size(); ++i)
                std::printf("%s%s", i ? ", " : "", JsonObject(rows_[i].json).c_str());
            std::printf("]}\n");
        } else {
            const size_t iReading = 5;
            PrintColumns({"PKG", "IDX", "NUM", "NAME", "TYPE", "READING", "UNITS", "STATE"}, rows_, iReading);
        }
    }

    // kExitNoAnswer once a question got no answer, else kExitStatus when
    // any failed.
    int Exit() const { return exit_ != kExitOk ? exit_ : fFailed_ ? kExitStatus : kExitOk; }

private:
    const Session& session_;
    std::vector<Row> rows_;
    bool fFailed_ = false;
    int exit_ = kExitOk;
};

// What a handler gets: the session, the parsed indexes, the output form.
struct Call {
    Session& session;
    Index args[2];
    bool json;
    bool fOption;  // the command's option was given, with this value
    Index option;
    bool fFollow = false;  // sel --follow
};

int RunInfo(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp)) return e;
    PrintFields(InfoFields(rsp.data.IpmiData), c.json);
    return kExitOk;
}

int RunPackage(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_PACKAGE_INFO, c.args[0], 0, &rsp)) return e;
    PrintFields(PackageFields(c.args[0], rsp.data.PkgData), c.json);
    return kExitOk;
}

int RunReading(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_SENSOR_READING, c.args[0], c.args[1], &rsp)) return e;
    // The record says how the units combine; without one that carries its
    // fields the reading's own unit codes serve.
    ResponseBlock answer;
    bmcclient::SensorRecord record;
    const bool fRecord =
        c.session.dialog().AskRecord(c.session.link(), c.args[0], c.args[1], &answer) == Outcome::kAnswered &&
        bmcclient::DecodeRecord(answer, &record) && record.fFields;
    PrintFields(ReadingFields(rsp.data.tReadings, fRecord ? &record.sdr : nullptr), c.json);
    return kExitOk;
}

int RunSdr(Call& c) {
    ResponseBlock rsp;
    const Outcome o = c.session.dialog().AskRecord(c.session.link(), c.args[0], c.args[1], &rsp);
    if (int e = c.session.Check(o, rsp)) return e;
    PrintFields(SdrFields(rsp.data.tSdr), c.json);
    return kExitOk;
}

int RunSensors(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp)) return e;
    const Index nPackages = rsp.data.IpmiData.nPackages;
    SensorTable table(c.session);
    bmcclient::WalkPolicy policy;
    // Every package is asked, so that a failed board is named; every
    // sensor is asked, so that each failure is.
    policy.fAskPackages = true;
    bmcclient::SensorWalk walk(&c.session.dialog(), c.session.walkLinks(), policy);
    if (!walk.Run(nPackages, &table)) return table.Exit();
    table.Print(nPackages, c.json);
    return table.Exit();
}

// The chassis, power, watchdog and event log live on the BMC, package 0.
constexpr Index kBmc = 0;

int RunChassis(Call& c) {
    const auto a = bmcclient::Ask<ChassisStatusStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("chassis status", a)) return e;
    PrintFields(ChassisFields(a.value), c.json);
    return kExitOk;
}

int RunPower(Call& c) {
    const auto a = bmcclient::Ask<PowerReadingStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("DCMI power reading", a)) return e;
    PrintFields(PowerFields(a.value), c.json);
    return kExitOk;
}

int RunWatchdog(Call& c) {
    const auto a = bmcclient::Ask<WatchdogTimerStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("watchdog timer", a)) return e;
    PrintFields(WatchdogFields(a.value), c.json);
    return kExitOk;
}

// Names the sensors that events may name, from the controller's records,
// with the threshold sensors' conversions; 0, or the exit status of a
// failure, which has been told.
int CollectNames(Call& c, bmcclient::SensorNames* names) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp)) return e;
    ErrorType status = 0;
    const Outcome o = bmcclient::CollectSensorNames(&c.session.dialog(), c.session.link(), rsp.data.IpmiData.nPackages,
                                                    names, &status);
    if (o != Outcome::kAnswered) {
        std::fprintf(stderr, "bmcquery: sensor records: %s\n", c.session.NoAnswer().c_str());
        return kExitNoAnswer;
    }
    if (status != 0) {
        std::fprintf(stderr, "bmcquery: sensor records: %s; some sensors go unnamed\n",
                     bmcclient::StatusName(status).c_str());
        return kExitStatus;
    }
    return kExitOk;
}

// The same for the sensors that these entries' events name: none are
// asked when no entry is an event.
int NameSensors(Call& c, const std::vector<bmcclient::SelRecord>& entries, bmcclient::SensorNames* names) {
    const bool fEvents = std::any_of(entries.begin(), entries.end(),
                                     [](const bmcclient::SelRecord& e) { return e.RecordType() == 0x02; });
    if (!fEvents) return kExitOk;
    return CollectNames(c, names);
}

Fields SelEntryFields(const bmcclient::SelRecord& e, const bmcclient::SelText* pText) {
    Fields f{Num("id", e.RecordId()), Num("record type", e.RecordType())};
    std::uint32_t seconds = 0;
    if (e.Timestamp(&seconds)) f.push_back(Num("timestamp", seconds));
    if (pText != nullptr) {
        f.push_back(Str("date", pText->date));
        f.push_back(Str("time", pText->time));
        f.push_back(Str("name", pText->name));
        f.push_back(Str("type", pText->type));
        f.push_back(Str("direction", pText->direction));
        f.push_back(Str("event", pText->event));
    }
    f.push_back(Str("record", bmcclient::SelRecordHex(e)));
    return f;
}

// Tells why the walk ended before the log's end; its exit status.
int SelFailure(const Session& session, const bmcclient::SelWalkResult& log) {
    const std::string read = "; " + std::to_string(log.entries.size()) + " entries read";
    char szId[16];
    std::snprintf(szId, sizeof(szId), "0x%04X", static_cast<unsigned>(log.wAskedId));
    if (log.outcome != Outcome::kAnswered) {
        std::fprintf(stderr, "bmcquery: event log entry %s: %s%s\n", szId, session.NoAnswer().c_str(), read.c_str());
        return kExitNoAnswer;
    }
    if (log.fLooped) {
        std::fprintf(stderr, "bmcquery: the event log's next record IDs come back to %s%s\n", szId, read.c_str());
    } else if (!log.fServed) {
        std::fprintf(stderr, "bmcquery: event log: %s\n", session.NotServed().c_str());
    } else if (log.status == SYSMGMT_ERR_NOT_SUPPORTED) {
        std::fprintf(stderr, "bmcquery: event log: not supported by the BMC\n");
    } else {
        std::fprintf(stderr, "bmcquery: event log entry %s: %s%s\n", szId, bmcclient::StatusName(log.status).c_str(),
                     read.c_str());
    }
    return kExitStatus;
}

const std::vector<std::string> kSelHeader = {"ID", "DATE", "TIME", "NAME", "TYPE", "DIRECTION", "EVENT"};

// One entry's row: FreeIPMI's texts, or its bytes where there are none.
std::vector<std::string> SelCells(const bmcclient::SelRecord& e, const bmcclient::SelText* pText) {
    if (pText != nullptr) {
        const bmcclient::SelText& t = *pText;
        return {t.id, t.date, t.time, t.name, t.type, t.direction, t.event};
    }
    std::uint32_t seconds = 0;
    return {std::to_string(e.RecordId()), "-", e.Timestamp(&seconds) ? std::to_string(seconds) : "-", "-", "-", "-",
            bmcclient::SelRecordHex(e)};
}

int RunSelFollow(Call& c);

int RunSel(Call& c) {
    if (c.fFollow) return RunSelFollow(c);
    const bmcclient::SelWalkResult log =
        bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, c.fOption ? c.option : 0);
    int exit = log.fComplete ? kExitOk : SelFailure(c.session, log);
    bmcclient::SensorNames names;
    if (int e = NameSensors(c, log.entries, &names)) exit = std::max(exit, e);
    // FreeIPMI is loaded for this command alone.
    bmcclient::SelFormatter freeipmi;
    if (!log.entries.empty() && !freeipmi.Loaded())
        std::fprintf(stderr, "bmcquery: no event texts, the entries' bytes instead: %s\n", freeipmi.Error().c_str());
    std::vector<bmcclient::SelText> texts(log.entries.size());
    std::vector<bool> fTexts(log.entries.size(), false);
    for (size_t i = 0; i < log.entries.size() && freeipmi.Loaded(); ++i) {
        fTexts[i] = freeipmi.Format(log.entries[i], names, &texts[i]);
        if (!fTexts[i])
            std::fprintf(stderr, "bmcquery: event log entry %u: %s\n", static_cast<unsigned>(log.entries[i].RecordId()),
                         freeipmi.Error().c_str());
    }
    if (c.json) {
        std::printf("{\"package\": %u, \"complete\": %s, \"entries\": [", static_cast<unsigned>(kBmc),
                    log.fComplete ? "true" : "false");
        for (size_t i = 0; i < log.entries.size(); ++i)
            std::printf("%s%s", i ? ", " : "",
                        JsonObject(SelEntryFields(log.entries[i], fTexts[i] ? &texts[i] : nullptr)).c_str());
        std::printf("]}\n");
        return exit;
    }
    if (log.entries.empty()) {
        if (log.fComplete) std::printf("the event log is empty\n");
        return exit;
    }
    std::vector<Row> rows;
    for (size_t i = 0; i < log.entries.size(); ++i)
        rows.push_back({SelCells(log.entries[i], fTexts[i] ? &texts[i] : nullptr), {}});
    PrintColumns(kSelHeader, rows);
    return exit;
}

// How often --follow looks at the log: one Get SEL Info each time, and the
// new entries alone when there are any.
constexpr int kFollowIntervalMs = 1000;

// Widths of a followed log's columns, wide enough for most of FreeIPMI's
// texts: the rows come one by one and cannot be measured together.
constexpr size_t kFollowWidths[] = {5, 11, 8, 16, 24, 17};

// SIGINT and SIGTERM as a descriptor to wait on, held back from their
// default action while it lives, so that a follow that is told to stop ends
// through its destructors (the reply pipes removed) with status 0.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // A signal ignored from the start (a program started in the
        // background by a shell ignores SIGINT) is dropped before it could
        // be read.
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigaction(sig, &sa, nullptr);
        }
        if (sigprocmask(SIG_BLOCK, &set_, &old_) == 0) fBlocked_ = true;
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (fd_ >= 0) {
            // Any stop signal still pending is taken too: the mask given
            // back must not act on it.
            signalfd_siginfo info;
            while (read(fd_, &info, sizeof info) > 0) {}
            close(fd_);
        }
        if (fBlocked_) sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Waits up to ms; true once a stop signal has come.
    bool Wait(int ms) {
        pollfd p{fd_, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, ms);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        // Taken, so that it is not acted on when the mask is given back.
        signalfd_siginfo info;
        const ssize_t got = read(fd_, &info, sizeof info);
        (void)got;  // taken or not, the stop stands
        return true;
    }

private:
    sigset_t set_{}, old_{};
    bool fBlocked_ = false;
    int fd_ = -1;
};

// Prints each entry as it is handed on, and says when the log was found
// cleared under it.
class FollowPrinter final : public bmcclient::SelCursor::Sink {
public:
    FollowPrinter(bool json, bmcclient::SelFormatter* freeipmi, const bmcclient::SensorNames* names)
        : json_(json), freeipmi_(freeipmi), names_(names) {}

    void Header() {
        if (!json_) Row(kSelHeader);
    }
    void OnReset() override {
        if (json_) {
            std::printf("{\"cleared\": true}\n");
        } else {
            std::printf("the event log was cleared; following the new log from its first entry\n");
        }
        std::fflush(stdout);
    }
    void OnEntry(const bmcclient::SelRecord& e) override {
        bmcclient::SelText text;
        bool fText = freeipmi_->Loaded() && freeipmi_->Format(e, *names_, &text);
        if (freeipmi_->Loaded() && !fText)
            std::fprintf(stderr, "bmcquery: event log entry %u: %s\n", static_cast<unsigned>(e.RecordId()),
                         freeipmi_->Error().c_str());
        if (json_) {
            std::printf("%s\n", JsonObject(SelEntryFields(e, fText ? &text : nullptr)).c_str());
        } else {
            Row(SelCells(e, fText ? &text : nullptr));
        }
        std::fflush(stdout);
    }

private:
    static void Row(const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 == cells.size()) break;
            const size_t width = i < sizeof kFollowWidths / sizeof kFollowWidths[0] ? kFollowWidths[i] : 0;
            line += std::string(cells[i].size() < width ? width - cells[i].size() : 0, ' ') + " ";
        }
        std::printf("%s\n", line.c_str());
    }

    bool json_;
    bmcclient::SelFormatter* freeipmi_;
    const bmcclient::SensorNames* names_;
};

// The last entry of the log now, into *pLast; false for an empty log. The
// exit status of a failure, which has been told, in *pExit.
bool LastSelEntry(Call& c, bmcclient::SelRecord* pLast, int* pExit) {
    *pExit = kExitOk;
    const bmcclient::SelWalkResult log = bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, 1);
    if (!log.fComplete) *pExit = SelFailure(c.session, log);
    if (log.entries.empty()) return false;
    *pLast = log.entries.back();
    return true;
}

// sel --follow: the last N entries first when --last N is given, then each
// new entry as it arrives, until SIGINT or SIGTERM (status 0). A log
// cleared under it is said so, and followed from its first entry on; a
// look that fails is told and the next one tried.
int RunSelFollow(Call& c) {
    StopSignals stop;
    if (!stop.Ok()) {
        std::fprintf(stderr, "bmcquery: cannot wait for signals: %s\n", std::strerror(errno));
        return kExitStatus;
    }
    bmcclient::SensorNames names;
    if (int e = CollectNames(c, &names)) return e;
    bmcclient::SelFormatter freeipmi;
    if (!freeipmi.Loaded())
        std::fprintf(stderr, "bmcquery: no event texts, the entries' bytes instead: %s\n", freeipmi.Error().c_str());
    FollowPrinter printer(c.json, &freeipmi, &names);
    printer.Header();

    // Where the cursor starts: after the last entry printed, or the log's
    // last now. The log's info is asked after it, so that an entry added
    // in between counts as new.
    bmcclient::SelRecord last{};
    bool fLast = false;
    if (c.fOption) {
        const bmcclient::SelWalkResult log = bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, c.option);
        if (!log.fComplete) return SelFailure(c.session, log);
        for (const bmcclient::SelRecord& e : log.entries) printer.OnEntry(e);
        fLast = !log.entries.empty();
        if (fLast) last = log.entries.back();
    } else {
        int exit = kExitOk;
        fLast = LastSelEntry(c, &last, &exit);
        if (exit != kExitOk) return exit;
    }
    const auto first = bmcclient::Ask<SelInfoStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("event log information", first)) return e;
    bmcclient::SelCursor cursor;
    cursor.StartAfter(first.value, fLast ? &last : nullptr);

    while (!stop.Wait(kFollowIntervalMs)) {
        const auto info = bmcclient::Ask<SelInfoStruct>(&c.session.dialog(), c.session.link(), kBmc);
        if (c.session.CheckController("event log information", info) != kExitOk) continue;
        const bmcclient::SelCursor::Result r =
            cursor.Update(&c.session.dialog(), c.session.link(), kBmc, info.value, &printer);
        if (r.fFailed) c.session.CheckController("event log entry", r.failure);
    }
    return kExitOk;
}

// An argument of a command and what a usage error calls it.
struct Argument {
    const char* metavar;
    const char* what;
};
constexpr Argument kPackageArg{"P", "package index"};
constexpr Argument kSensorArg{"S", "sensor index"};

// An option of one command, with its number and the range it must be in.
struct Option {
    const char* name;
    const char* metavar;
    const char* what;  // what a usage error says it needs
    Index min, max;
};
constexpr Option kLastOption{"--last", "N", "a number of entries, 1 to 65535", 1, 0xFFFF};

struct Command {
    const char* name;
    Argument args[2];
    size_t nArgs;
    const Option* option;  // null: none
    int (*run)(Call&);
    const char* help;  // lines after the first are indented under it
};

const Command kCommands[] = {
    {"info", {}, 0, nullptr, RunInfo, "controller information: revision, package, sensor and FRU counts"},
    {"package",
     {{"N", "package index"}},
     1,
     nullptr,
     RunPackage,
     "board N: controller address, firmware version, sensor and FRU counts"},
    {"reading", {kPackageArg, kSensorArg}, 2, nullptr, RunReading, "reading of sensor S of package P, with its units"},
    {"sdr", {kPackageArg, kSensorArg}, 2, nullptr, RunSdr, "data record of sensor S of package P"},
    {"sensors", {}, 0, nullptr, RunSensors, "every sensor of every package, one table"},
    {"chassis", {}, 0, nullptr, RunChassis, "chassis status: power, restore policy, last power event, faults"},
    {"power", {}, 0, nullptr, RunPower, "DCMI power reading: current, minimum, maximum, average watts"},
    {"watchdog", {}, 0, nullptr, RunWatchdog, "watchdog timer: use, state, action, pre-timeout, countdowns"},
    {"sel",
     {},
     0,
     &kLastOption,
     RunSel,
     "the event log, or its last N entries, in FreeIPMI's words;\n"
     "with --follow, each new entry as it arrives, until interrupted"},
};

std::string Synopsis(const Command& c) {
    std::string text = c.name;
    for (size_t i = 0; i < c.nArgs; ++i) text += std::string(" ") + c.args[i].metavar;
    if (c.option != nullptr) text += std::string(" [") + c.option->name + " " + c.option->metavar + "]";
    return text;
}

// The command that has an option of this name; null when none has.
const Option* FindOption(const char* psz) {
    for (const Command& c : kCommands)
        if (c.option != nullptr && std::strcmp(c.option->name, psz) == 0) return c.option;
    return nullptr;
}

std::string UsageText() {
    std::string text =
        "usage: bmcquery [--json] [--timeout MS] COMMAND\n"
        "Asks the controller data cache service (bmccache) and prints its answer.\n"
        "\n"
        "commands:\n";
    for (const Command& c : kCommands) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "  %-14s ", Synopsis(c).c_str());
        text += sz;
        for (const char* p = c.help; *p != '\0'; ++p) {
            text += *p;
            if (*p == '\n') text += std::string(17, ' ');
        }
        text += "\n";
    }
    text +=
        "\n"
        "options:\n"
        "  --json         print JSON instead of text\n"
        "  --timeout MS   wait at most MS milliseconds for each answer (default 5000,\n"
        "                 at least 1)\n"
        "  --help         print this text\n"
        "\n"
        "Exit status: 0 success, 1 the service reported a failure (sensors: any\n"
        "package's or sensor's request failed; power: the BMC has no DCMI), 2 usage\n"
        "error, 3 no answer from the service.\n";
    return text;
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "bmcquery: %s\n%s", why.c_str(), UsageText().c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool follow = false;  // sel's alone
    long timeoutMs = bmcclient::kDefaultTimeoutMs;
    std::vector<const char*> args;
    const Option* option = nullptr;
    Index optionValue = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(UsageText().c_str(), stdout);
            return kExitOk;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--follow") == 0) {
            follow = true;
        } else if (std::strcmp(argv[i], "--timeout") == 0) {
            Index v;
            if (i + 1 >= argc || !ParseIndex(argv[i + 1], &v) || v > 3600000)
                return Usage("--timeout needs a number of milliseconds, 1 to 3600000");
            // No wait at all would give up before any service could answer.
            if (v == 0) return Usage("--timeout 0 leaves the service no time to answer; give at least 1 ms");
            timeoutMs = v;
            ++i;
        } else if (const Option* o = FindOption(argv[i])) {
            Index v;
            if (i + 1 >= argc || !ParseIndex(argv[i + 1], &v) || v < o->min || v > o->max)
                return Usage(std::string(o->name) + " needs " + o->what);
            option = o;
            optionValue = v;
            ++i;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return Usage(std::string("unknown option ") + argv[i]);
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) return Usage("no command given");

    const std::string name = args[0];
    const Command* cmd = nullptr;
    for (const Command& c : kCommands)
        if (name == c.name) cmd = &c;
    if (cmd == nullptr) return Usage("unknown command " + name);
    if (args.size() != cmd->nArgs + 1) return Usage("wrong number of arguments for " + name);
    if (option != nullptr && option != cmd->option)
        return Usage(std::string(option->name) + " is not an option of " + name);
    if (follow && cmd->run != RunSel) return Usage("--follow is not an option of " + name);
    Index indexes[2] = {0, 0};
    for (size_t i = 0; i < cmd->nArgs; ++i)
        if (!ParseIndex(args[i + 1], &indexes[i])) return Usage(std::string(cmd->args[i].what) + " must be a number");
    Session session(static_cast<int>(timeoutMs));
    Call call{session, {indexes[0], indexes[1]}, json, option != nullptr, optionValue, follow};
    return cmd->run(call);
}
