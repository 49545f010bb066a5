// The system model: packages, controllers and sensors over the controller
// bus, and the library's plain entry points.
#include "system.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <string.h>

namespace sysmgmt {

namespace {

// Registrations still outstanding. Both ways of creating a system refuse while this is not above
// zero; it is atomic, so callers on several threads need no lock.
std::atomic<int> gRegistrations{0};

// Carries nothing but the code, so one object can serve every throw of that code, from several
// threads at once.
class Failure final : public CIPMExceptionExport {
public:
    explicit Failure(std::uint32_t code) : code_(code) {}
    std::uint32_t GetErrorCode() override { return code_; }

private:
    std::uint32_t code_;
};

}  // namespace

void Throw(std::uint32_t code) {
    // Kept until the process ends: the service catches pointers, frees none
    // and may hold one past DestroyIPMSystem. Bounded by the codes there are.
    static std::mutex* pMutex = new std::mutex;
    // Allocated with new and never deleted, like the mutex, so no static destructor at exit can
    // remove them while another thread is still throwing.
    static auto* pCache = new std::map<std::uint32_t, Failure*>;
    CIPMExceptionExport* p;
    {
        std::lock_guard<std::mutex> lock(*pMutex);
        // operator[] inserts a null pointer for a code seen for the first time, so the one
        // reference serves both to test and to fill the slot.
        Failure*& slot = (*pCache)[code];
        // Thrown by pointer below, not here.
        if (slot == nullptr) slot = new Failure(code);  // NOLINT(bugprone-throw-keyword-missing)
        p = slot;
    }
    throw p;
}

// Asks the sensor's owner over the bus and hands the answer to DecodeReading. Past the null check,
// every path goes through DecodeReading, so *pReading never keeps values of an earlier call.
std::uint32_t Sensor::GetReading(SensorReadingStruct* pReading) {
    if (pReading == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    const Target owner{record_.bOwner, record_.bChannel, record_.bLun};
    Fiid rq(tmpl_cmd_get_sensor_reading_rq);
    Bytes answer;
    // A request that cannot be filled in is reported as a transport error, and nothing is sent.
    std::uint32_t err = fill_cmd_get_sensor_reading(record_.bNumber, rq.get()) < 0
                            ? SYSMGMT_ERR_TRANSPORT
                            : Send(bus_, owner, IPMI_NET_FN_SENSOR_EVENT_RQ, rq, &answer);
    if (err != 0) {
        // The result of decoding the empty answer is dropped on purpose: the caller gets the error
        // of the request itself.
        DecodeReading(record_, Bytes(), pReading);  // clears it, keeps SensorType
        return err;
    }
    return DecodeReading(record_, answer, pReading);
}

// Reads the records first, because the layout refers to sensors and FRUs by their index in them.
// The model is assembled aside and handed over at the very end, so a failure leaves *ppModel as it
// was.
std::uint32_t System::Build(std::unique_ptr<Model>* ppModel) {
    auto model = std::make_unique<Model>();
    std::uint32_t err = ReadRepository(*bus_, &model->records);
    if (err != 0) return err;
    const std::vector<Bytes>& records = model->records;
    for (const PackageLayout& layout : LayOutPackages(records)) {
        std::vector<Sensor*> sensors;
        for (const SensorRecord& s : layout.sensors) {
            // The packages keep plain pointers to these elements. A deque does not move its
            // elements when it grows at the end; in a vector, the next emplace_back could leave
            // the earlier pointers dangling.
            model->sensors.emplace_back(*bus_, s, records[s.iRecord]);
            sensors.push_back(&model->sensors.back());
        }
        std::vector<Fru*> frus;
        for (const FruLocator& f : layout.frus) {
            model->frus.emplace_back(*bus_, f, MakeSdr(records[f.iRecord]));
            frus.push_back(&model->frus.back());
        }
        model->packages.push_back(std::make_unique<Package>(*bus_, layout, std::move(sensors), std::move(frus)));
    }
    *ppModel = std::move(model);
    return 0;
}

// Unlike Refresh, which returns the code, this throws it. A failed build leaves model_ null, so a
// later call reads the repository again.
std::uint32_t System::Initialize() {
    if (model_) return 0;
    std::uint32_t err = Build(&model_);
    if (err != 0) Throw(err);
    return 0;
}

// The old model stays in use if the new read fails. On success it is destroyed, and with it every
// package, sensor and FRU pointer handed out before; callers must fetch them anew.
std::uint32_t System::Refresh() {
    std::unique_ptr<Model> model;
    std::uint32_t err = Build(&model);
    if (err != 0) return err;
    model_ = std::move(model);
    return 0;
}

// The deadline is a point on steady_clock, not a duration: for five seconds from now, pass the
// clock's present nanoseconds plus 5,000,000,000. With 0 the limit keeps its default deadline.
ctlbus::CallLimit LimitOf(std::int64_t deadlineNs, int cancelFd) {
    ctlbus::CallLimit limit;
    if (deadlineNs != 0)
        limit.deadline = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(deadlineNs)));
    limit.cancelFd = cancelFd;
    return limit;
}

void System::SetCallLimit(std::int64_t deadlineNs, int cancelFd) { bus_->SetLimit(LimitOf(deadlineNs, cancelFd)); }

namespace {

// Rounds down and clamps to 0..ceiling: 1.9 ms gives 1, a negative duration 0, and anything past
// the default ceiling (about 49.7 days) 0xFFFFFFFF instead of wrapping round.
std::uint32_t Milliseconds(std::chrono::steady_clock::duration d, std::uint32_t ceiling = 0xFFFFFFFFu) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : ms >= ceiling ? ceiling : static_cast<std::uint32_t>(ms);
}

}  // namespace

// Both outputs are cleared before the bus is asked, so a transport without session state leaves
// zeros and an empty text. pOpenWhy may be null.
std::uint32_t System::GetSessionState(SessionStateStruct* pState, std::string* pOpenWhy) {
    if (pState == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    *pState = SessionStateStruct{};
    if (pOpenWhy != nullptr) pOpenWhy->clear();
    ctlbus::SessionState s;
    if (!bus_->GetSessionState(&s)) return SYSMGMT_ERR_NOT_SUPPORTED;
    pState->fOpen = s.fOpen ? 1 : 0;
    pState->fAnswered = s.fAnswered ? 1 : 0;
    pState->dwIdleMs = Milliseconds(s.idle);
    pState->dwOpens = s.opens;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(s.roundTrip).count();
    // The same clamp in microseconds, where the ceiling is about 71.6 minutes.
    pState->dwRoundTripUs = us <= 0 ? 0 : us >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us);
    pState->dwRetransmitMs = s.retransmitMs;
    pState->dwLastOpenError = s.lastOpenError;
    if (pOpenWhy != nullptr) *pOpenWhy = s.lastOpenWhy;
    return 0;
}

// Only wraps the transport; no repository is read here, so the system has no packages until
// Initialize or Refresh succeeds.
CIPMSystemExport* CreateIPMSystemOn(std::unique_ptr<ctlbus::Transport> bus) {
    if (!bus) return nullptr;
    return new System(std::move(bus));
}

}  // namespace sysmgmt

void RegisterWithAPI() { ++sysmgmt::gRegistrations; }

void UnRegisterWithAPI() {
    // Also for a process that never registered: never below zero.
    int n = sysmgmt::gRegistrations.load();
    // A failed exchange reloads n, so the test is repeated on the current count. With a count of 1
    // and two callers, one stores 0 and the other then sees 0 and stops; a separate test and
    // decrement could reach -1.
    while (n > 0 && !sysmgmt::gRegistrations.compare_exchange_weak(n, n - 1)) {}
}

namespace {

// The cause of the last failed CreateIPMSystem(), for a caller that asks.
std::mutex gCreateMutex;
// Code and text are written together under gCreateMutex and belong to the whole process, not to a
// thread: each CreateIPMSystem call replaces them.
std::uint32_t gCreateError = 0;
std::string gCreateText;

// Returns null so that a failing step can record its cause and leave in one statement. Called with
// 0 and an empty text, it clears the cause after a success.
CIPMSystemExport* CreateFailed(std::uint32_t code, std::string text) {
    std::lock_guard<std::mutex> lock(gCreateMutex);
    gCreateError = code;
    gCreateText = std::move(text);
    return nullptr;
}

}  // namespace

CIPMSystemExport* CreateIPMSystem() {
    if (sysmgmt::gRegistrations.load() <= 0)
        return CreateFailed(SYSMGMT_ERR_NOT_REGISTERED, "CreateIPMSystem before RegisterWithAPI");
    ctlbus::Settings settings;
    std::string why;
    std::uint32_t err = ctlbus::LoadSettings(ctlbus::kSettingsPath, &settings, &why);
    if (err != 0) return CreateFailed(err, why);
    std::unique_ptr<ctlbus::Bus> bus;
    err = ctlbus::Bus::Open(settings, &bus, &why);
    if (err != 0) return CreateFailed(err, why);
    CIPMSystemExport* pSystem = sysmgmt::CreateIPMSystemOn(std::move(bus));
    // CreateIPMSystemOn gives null only for an empty pointer, so this covers an Open that returned
    // 0 without a bus.
    if (pSystem == nullptr) return CreateFailed(SYSMGMT_ERR_TRANSPORT, "");
    CreateFailed(0, "");
    return pSystem;
}

std::uint32_t SysMgmtLastCreateError() {
    std::lock_guard<std::mutex> lock(gCreateMutex);
    return gCreateError;
}

// explicit_bzero, because a compiler may drop a plain memset on memory that is about to be freed.
SysmgmtSettings::~SysmgmtSettings() {
    // The password must not linger in freed memory.
    if (!password.empty()) explicit_bzero(&password[0], password.size());
}

namespace {

// The counterpart of CreateFailed for CreateIPMSystemFor: the cause goes to the caller's own
// structure, with no shared state or lock. A null pError discards it.
CIPMSystemExport* CreateForFailed(SysmgmtError* pError, std::uint32_t code, std::string text) {
    if (pError != nullptr) {
        pError->code = code;
        pError->text = std::move(text);
    }
    return nullptr;
}

// Every value other than SYSMGMT_DRIVER_LAN maps to kLan, so callers must reject unknown drivers
// first, as both do.
ctlbus::Interface InterfaceOf(std::uint8_t driver) {
    return driver == SYSMGMT_DRIVER_LAN ? ctlbus::Interface::kLan15 : ctlbus::Interface::kLan;
}

}  // namespace

// Takes the same road as CreateIPMSystem, but with settings from the caller instead of the
// settings file, and an open bound by the caller's deadline and cancel descriptor. It leaves the
// process-wide last error alone.
CIPMSystemExport* CreateIPMSystemFor(const SysmgmtSettings& settings, SysmgmtError* pError) {
    if (sysmgmt::gRegistrations.load() <= 0)
        return CreateForFailed(pError, SYSMGMT_ERR_NOT_REGISTERED, "CreateIPMSystemFor before RegisterWithAPI");
    if (settings.driver != SYSMGMT_DRIVER_LAN && settings.driver != SYSMGMT_DRIVER_LAN_2_0)
        return CreateForFailed(pError, SYSMGMT_ERR_SETTINGS, "driver is neither LAN nor LAN_2_0");
    ctlbus::Settings bus;
    bus.interface = InterfaceOf(settings.driver);
    bus.host = settings.host;
    bus.port = settings.port;
    bus.user = settings.user;
    bus.password = settings.password;
    bus.privilege = settings.privilege;
    bus.cipherSuite = settings.cipherSuite;
    bus.workarounds = settings.workarounds;
    bus.sessionTimeoutMs = settings.sessionTimeoutMs;
    bus.retransmissionTimeoutMs = settings.retransmissionTimeoutMs;
    std::string why;
    std::uint32_t err = ctlbus::CheckSettings(bus, &why);
    if (err != 0) return CreateForFailed(pError, err, why);
    std::unique_ptr<ctlbus::Bus> pBus;
    err = ctlbus::Bus::Open(bus, sysmgmt::LimitOf(settings.openDeadlineNs, settings.cancelFd), &pBus, &why);
    if (err != 0) return CreateForFailed(pError, err, why);
    CIPMSystemExport* pSystem = sysmgmt::CreateIPMSystemOn(std::move(pBus));
    if (pSystem == nullptr) return CreateForFailed(pError, SYSMGMT_ERR_TRANSPORT, "");
    CreateForFailed(pError, 0, "");
    return pSystem;
}

// Needs no registration and no system. For an unknown driver only *pWhy is written; *pFlags and
// *pIgnored stay as they were.
std::uint32_t SysMgmtParseWorkaroundFlags(std::uint8_t driver, const std::vector<std::string>& names,
                                          std::uint32_t* pFlags, std::vector<std::string>* pIgnored,
                                          std::string* pWhy) {
    if (driver != SYSMGMT_DRIVER_LAN && driver != SYSMGMT_DRIVER_LAN_2_0) {
        if (pWhy != nullptr) *pWhy = "driver is neither LAN nor LAN_2_0";
        return SYSMGMT_ERR_SETTINGS;
    }
    return ctlbus::ParseWorkaroundNames(InterfaceOf(driver), names, pFlags, pIgnored, pWhy);
}

const char* SysMgmtLastCreateErrorText() {
    std::lock_guard<std::mutex> lock(gCreateMutex);
    return gCreateText.c_str();
}

// The cast is unchecked, so pSystem must come from one of this library's create functions; null
// does nothing. All objects obtained from the system end with it.
void DestroyIPMSystem(CIPMSystemExport* pSystem) { delete static_cast<sysmgmt::System*>(pSystem); }

// Works from the stored record alone, without asking the controller.
std::uint32_t sysmgmt::Sensor::GetConversion(SensorConversionStruct* p) {
    if (p == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    *p = SensorConversionStruct{};
    p->wRecordId = sdr_.recordId;
    // The record's own bytes, which FreeIPMI parsed into record_.
    p->bOwnerId = record_.bOwner;
    // Rebuilds the record's LUN byte: channel 2 with LUN 1 gives 0x21.
    p->bOwnerLun = static_cast<std::uint8_t>((record_.bChannel << 4) | (record_.bLun & 0x03));
    p->bSensorNumber = record_.bNumber;
    p->bReadingType = record_.bReadingType;
    // Units 1 sits at the same place in full and compact records.
    p->bUnits1 = sdr_.body.t10_01.sensorUnits1;
    p->bUnitsBase = record_.bUnitsBase;
    p->bUnitsModifier = record_.bUnitsModifier;
    // Still a success: identity and units are filled in, the factors stay zero. Callers must test
    // fConvertible, not the return code, before converting.
    if (!record_.fDecodable) return 0;
    p->fConvertible = 1;
    p->bLinearization = record_.linearization;
    p->bAnalogDataFormat = record_.analogDataFormat;
    p->sM = record_.m;
    p->sB = record_.b;
    p->cRExponent = record_.rExponent;
    p->cBExponent = record_.bExponent;
    return 0;
}
