#include "bmcstate.h"

#include <cstdlib>
#include <limits>

#include "bmcformat.h"

#ifdef CLIENTKIT_HAVE_FREEIPMI
#include <dlfcn.h>

#include <freeipmi/freeipmi.h>

#include "bmcunitnames.h"
#include "freeipmi_dl.h"
#endif

namespace bmcclient {

namespace {

SensorState Of(Verdict verdict) {
    switch (verdict) {
    case Verdict::kNominal: return {verdict, "ok"};
    case Verdict::kWarning: return {verdict, "nc"};
    case Verdict::kCritical: return {verdict, "cr"};
    case Verdict::kUnknown: return {verdict, "na"};
    case Verdict::kNoReading: break;
    }
    return {Verdict::kNoReading, "ns"};
}

}  // namespace

double Severity(Verdict verdict) {
    switch (verdict) {
    case Verdict::kNominal: return 0;
    case Verdict::kWarning: return 1;
    case Verdict::kCritical: return 2;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

SensorState JudgeThresholds(Byte bThresholdStatus) {
    switch (WorstThreshold(bThresholdStatus)) {
    case ThresholdLevel::kNonRecoverable: return {Verdict::kCritical, "nr"};
    case ThresholdLevel::kCritical: return Of(Verdict::kCritical);
    case ThresholdLevel::kNonCritical: return Of(Verdict::kWarning);
    case ThresholdLevel::kOk: break;
    }
    return Of(Verdict::kNominal);
}

SensorState JudgeReading(const SensorReadingStruct& r, const PipeSDR* pRecord, DiscreteStates* discrete) {
    switch (r.ReadingType) {
    case SYSMGMT_READING_ANALOG: return JudgeThresholds(r.tAnalog.bThresholdStatus);
    case SYSMGMT_READING_DISCRETE:
        // How the bits read depends on the record's reading type code; a
        // record without its fields (an older service on a modern record)
        // leaves them unread.
        if (pRecord == nullptr) return Of(Verdict::kUnknown);
        return Of(discrete->Judge(pRecord->eventReadingBaseType, pRecord->sensorType, r.tDiscrete.wStateAssertions));
    default: return Of(Verdict::kNoReading);
    }
}

SensorState JudgeSensor(const SensorAnswer& a, DiscreteStates* discrete) {
    if (!a.fReading || a.readingStatus != 0) return Of(Verdict::kNoReading);
    return JudgeReading(a.reading, a.fRecordFields ? &a.record : nullptr, discrete);
}

#ifdef CLIENTKIT_HAVE_FREEIPMI

// The library, its interpretation context, and the calls of its
// interpretation and event texts, typed by its own header.
struct DiscreteStates::Api {
    void* hLibrary = nullptr;
    ipmi_interpret_ctx_t interpretCtx = nullptr;
    bool fRules = false;
    decltype(&ipmi_interpret_ctx_create) create = nullptr;
    decltype(&ipmi_interpret_ctx_destroy) destroy = nullptr;
    decltype(&ipmi_interpret_load_sensor_config) loadRules = nullptr;
    decltype(&ipmi_interpret_sensor) interpret = nullptr;
    decltype(&ipmi_get_event_messages) messages = nullptr;
    decltype(&ipmi_get_sensor_type_string) typeName = nullptr;

    Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
    ~Api() {
        if (interpretCtx != nullptr) destroy(interpretCtx);
        if (hLibrary != nullptr) dlclose(hLibrary);
    }
};

DiscreteStates::DiscreteStates() = default;
DiscreteStates::~DiscreteStates() = default;

bool DiscreteStates::Load() {
    if (fTried_) return api_ != nullptr;
    fTried_ = true;
    auto api = std::make_unique<Api>();
    api->hLibrary = OpenFreeIpmi(&error_);
    if (api->hLibrary == nullptr) return false;
    void* const h = api->hLibrary;
    if (!BindFreeIpmi(h, "ipmi_interpret_ctx_create", &api->create, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_ctx_destroy", &api->destroy, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_load_sensor_config", &api->loadRules, &error_) ||
        !BindFreeIpmi(h, "ipmi_interpret_sensor", &api->interpret, &error_) ||
        !BindFreeIpmi(h, "ipmi_get_event_messages", &api->messages, &error_) ||
        !BindFreeIpmi(h, "ipmi_get_sensor_type_string", &api->typeName, &error_))
        return false;
    api->interpretCtx = api->create();
    // The host's rules file where there is one, as ipmi-sensors and
    // ipmi_exporter read it; the library's own rules otherwise.
    if (api->interpretCtx != nullptr) api->fRules = api->loadRules(api->interpretCtx, nullptr) == 0;
    if (!api->fRules) error_ = "FreeIPMI's interpretation rules could not be loaded";
    api_ = std::move(api);
    return true;
}

Verdict DiscreteStates::Judge(Byte eventReadingType, Byte sensorType, Word bits) {
    if (!Load() || !api_->fRules) return Verdict::kUnknown;
    unsigned int state = IPMI_INTERPRET_STATE_UNKNOWN;
    if (api_->interpret(api_->interpretCtx, eventReadingType, sensorType, bits, &state) < 0) return Verdict::kUnknown;
    switch (state) {
    case IPMI_INTERPRET_STATE_NOMINAL: return Verdict::kNominal;
    case IPMI_INTERPRET_STATE_WARNING: return Verdict::kWarning;
    case IPMI_INTERPRET_STATE_CRITICAL: return Verdict::kCritical;
    default: return Verdict::kUnknown;
    }
}

std::vector<std::string> DiscreteStates::Names(Byte eventReadingType, Byte sensorType, Byte sensorNumber, Word bits) {
    std::vector<std::string> names;
    if (!Load()) return names;
    char** messages = nullptr;
    unsigned int n = 0;
    // As ipmi-sensors reads a sensor's present states.
    if (api_->messages(eventReadingType, sensorType, sensorNumber, bits, 0, 0, &messages, &n, "OK",
                       IPMI_GET_EVENT_MESSAGES_FLAGS_SENSOR_READING) < 0)
        return names;
    for (unsigned int i = 0; i < n; ++i) {
        if (messages[i] != nullptr) names.emplace_back(messages[i]);
        std::free(messages[i]);
    }
    std::free(messages);
    return names;
}

std::string DiscreteStates::TypeName(Byte sensorType) {
    if (!Load()) return "";
    const char* psz = api_->typeName(sensorType);
    return psz != nullptr ? psz : "";
}

#else

struct DiscreteStates::Api {};

DiscreteStates::DiscreteStates() = default;
DiscreteStates::~DiscreteStates() = default;

bool DiscreteStates::Load() {
    if (!fTried_) error_ = "built without FreeIPMI";
    fTried_ = true;
    return false;
}

Verdict DiscreteStates::Judge(Byte, Byte, Word) {
    Load();
    return Verdict::kUnknown;
}

std::vector<std::string> DiscreteStates::Names(Byte, Byte, Byte, Word) {
    Load();
    return {};
}

std::string DiscreteStates::TypeName(Byte) {
    Load();
    return "";
}

#endif

}  // namespace bmcclient
