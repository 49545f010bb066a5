#include "ipmicachesvc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>
#include <type_traits>
#include <vector>

CIPMPackageExport* GetPackage(CIpmi& system, Index iPackage) {
    CIPMSystemExport* pSystem = system.GetSystem();
    if (pSystem == nullptr) return nullptr;
    return pSystem->GetPackageByIndex(iPackage);
}

CSensorExport* GetSensor(CIpmi& system, Index iPackage, Index iSensor) {
    CIPMPackageExport* pPackage = GetPackage(system, iPackage);
    if (pPackage == nullptr) return nullptr;
    return pPackage->GetSensorByIndex(iSensor);
}

CIPMPackageExport* GetPackage(Index iPackage) { return GetPackage(gIpmiSystem, iPackage); }

CSensorExport* GetSensor(Index iPackage, Index iSensor) { return GetSensor(gIpmiSystem, iPackage, iSensor); }

namespace {

// Every answer starts at the data field's first byte, whether or not its
// record is a member of the data union; the records are byte-packed.
template <typename Answer>
Answer* AnswerIn(ResponseBlock* rpbData) {
    return reinterpret_cast<Answer*>(&rpbData->data);
}

ErrorType AnswerIpmiInfo(CIpmi& system, const RequestBlock& /*rqbData*/, ResponseBlock* rpbData) {
    IpmiInfoType& info = rpbData->data.IpmiData;
    info.bVersion = static_cast<Byte>(system.version & 0xFF);
    info.bFWRev1 = system.bFWRev1;
    info.bFWRev2 = system.bFWRev2;
    info.bDevRev = system.bDevRev;
    info.nPackages = system.nPackages;
    info.nSensors = system.nSensors;
    info.nFRUs = system.nFRUs;
    return 0;
}

ErrorType AnswerPackageInfo(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    PkgInfoType* pPkg = &rpbData->data.PkgData;
    CIPMPackageExport* pPackage = GetPackage(system, rqbData.iPackage);
    if (pPackage == nullptr) return ERR_NO_PACKAGE;
    pPkg->nSensors = pPackage->GetSensorCount();
    pPkg->nFRUs = pPackage->GetFruCount();
    CIPMControllerExport* pController = pPackage->GetController();
    if (pController == nullptr) return ERR_NO_CONTROLLER;
    pPkg->bAddr = static_cast<Byte>(pController->GetAddress() & 0xFF);
    GlobGetDeviceIdResponse devId = pController->GetDeviceId();
    if (devId.bVersion >= 9) FormatFirmwareVersion(devId, pPkg->szFWVersion);
    return 0;
}

// One of the sensor's questions (opcodes 11 to 13 and 20): the sensor
// answers with ask, a library call or a function of the sensor, into the
// opcode's record.
template <Index kOp, auto kAsk>
ErrorType AskSensor(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    static_assert(std::is_invocable_r_v<ErrorType, decltype(kAsk), CSensorExport*, RecordOf<kOp>*>,
                  "the sensor's call fills the opcode's record");
    CSensorExport* pSensor = GetSensor(system, rqbData.iPackage, rqbData.iUnit);
    if (pSensor == nullptr) return ERR_NO_SENSOR;
    return std::invoke(kAsk, pSensor, AnswerIn<RecordOf<kOp>>(rpbData));
}

ErrorType PipeSdrOf(CSensorExport* pSensor, PipeSDR* pPipeSdr) { return BuildPipeSDR(pSensor->GetSdr(), pPipeSdr); }

ErrorType SensorRecordOf(CSensorExport* pSensor, PipeSDR* pPipeSdr) {
    return BuildSensorRecord(pSensor->GetSdr(), pPipeSdr);
}

// One of the controller's own questions (opcodes 14 to 19): the package's
// controller answers with ask into the opcode's record. Ask is a library
// call that takes the record alone, or a function that also reads the
// request.
template <Index kOp, auto kAsk>
ErrorType AskController(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    using Answer = RecordOf<kOp>;
    constexpr bool fRecordAlone = std::is_invocable_r_v<ErrorType, decltype(kAsk), CIPMControllerExport*, Answer*>;
    static_assert(
        fRecordAlone ||
            std::is_invocable_r_v<ErrorType, decltype(kAsk), CIPMControllerExport*, const RequestBlock&, Answer*>,
        "the controller's call fills the opcode's record");
    CIPMPackageExport* pPackage = GetPackage(system, rqbData.iPackage);
    if (pPackage == nullptr) return ERR_NO_PACKAGE;
    CIPMControllerExport* pController = pPackage->GetController();
    if (pController == nullptr) return ERR_NO_CONTROLLER;
    if constexpr (fRecordAlone) {
        return std::invoke(kAsk, pController, AnswerIn<Answer>(rpbData));
    } else {
        return std::invoke(kAsk, pController, rqbData, AnswerIn<Answer>(rpbData));
    }
}

// The event log entry of record ID iUnit; an ID is 16 bits, and a larger
// one is no entry, asked of no controller.
ErrorType SelEntryOf(CIPMControllerExport* pController, const RequestBlock& rqbData, SelEntryStruct* pEntry) {
    if (rqbData.iUnit > 0xFFFF) return ERR_NO_ENTRY;
    return pController->GetSelEntry(static_cast<std::uint16_t>(rqbData.iUnit), pEntry);
}

CFruExport* GetFru(CIpmi& system, Index iPackage, Index iFru) {
    CIPMPackageExport* pPackage = GetPackage(system, iPackage);
    if (pPackage == nullptr) return nullptr;
    return pPackage->GetFruByIndex(iFru);
}

// Byte offsets in a FRU device locator record's body.
enum : std::size_t {
    kLocatorAccessLun = 2,
    kLocatorChannel = 3,
    kLocatorDeviceType = 5,
    kLocatorTypeModifier = 6,
    kLocatorEntityId = 7,
    kLocatorEntityInstance = 8,
    kLocatorNameTypeLength = 10,
    kLocatorName = 11,
};

// What the service keeps of each FRU device it was asked about, by system,
// package and device: FRU data rarely changes, and a controller may take
// a second to read an area, so both the area info and the area serve for
// kFruAreaKeptSeconds from the controller's answer. The serve loop is one
// thread.
struct KeptFru {
    bool fInfo = false;
    std::chrono::steady_clock::time_point infoAt;
    FruAreaInfoStruct info{};
    bool fArea = false;
    std::chrono::steady_clock::time_point areaAt;
    std::vector<std::uint8_t> area;
    Word wReadId = 0;  // counts the area's reads, for a client reading piece after piece
};
using FruKey = std::tuple<const CIPMSystemExport*, Index, Index>;
std::map<FruKey, KeptFru> gKeptFrus;

bool Fresh(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
    return now - at < std::chrono::seconds(kFruAreaKeptSeconds);
}

// The device's entry, after dropping every entry whose info and area have
// both expired: a system gone (or refreshed) leaves nothing behind for
// long, and its address, once reused, finds nothing of it.
KeptFru& Kept(CIpmi& system, const RequestBlock& rqbData, std::chrono::steady_clock::time_point now) {
    for (auto it = gKeptFrus.begin(); it != gKeptFrus.end();) {
        const KeptFru& k = it->second;
        const bool fLive = (k.fInfo && Fresh(k.infoAt, now)) || (k.fArea && Fresh(k.areaAt, now));
        it = fLive ? std::next(it) : gKeptFrus.erase(it);
    }
    return gKeptFrus[FruKey{system.GetSystem(), rqbData.iPackage, rqbData.iUnit}];
}

ErrorType AnswerFruInfo(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    rpbData->cbData = sizeof(PipeFruInfo);
    CFruExport* pFru = GetFru(system, rqbData.iPackage, rqbData.iUnit);
    if (pFru == nullptr) return ERR_NO_FRU;
    PipeFruInfo info{};
    info.bDeviceId = static_cast<Byte>(pFru->GetFruDeviceId() & 0xFF);
    info.bAddress = static_cast<Byte>(pFru->GetAddress() & 0xFF);
    if (const Sdr* pLocator = pFru->GetLocator()) {
        const std::uint8_t* b = pLocator->body.raw;
        info.wRecordId = pLocator->recordId;
        info.bAccessLun = b[kLocatorAccessLun];
        info.bChannel = b[kLocatorChannel];
        info.bDeviceType = b[kLocatorDeviceType];
        info.bDeviceTypeModifier = b[kLocatorTypeModifier];
        info.bEntityId = b[kLocatorEntityId];
        info.bEntityInstance = b[kLocatorEntityInstance];
        info.nameTypeLength = b[kLocatorNameTypeLength];
        std::memcpy(info.name, b + kLocatorName, sizeof(info.name));
    }
    const auto now = std::chrono::steady_clock::now();
    KeptFru& kept = Kept(system, rqbData, now);
    if (!kept.fInfo || !Fresh(kept.infoAt, now)) {
        FruAreaInfoStruct area{};
        info.dwAreaStatus = pFru->GetAreaInfo(&area);
        kept.fInfo = info.dwAreaStatus == 0;
        kept.info = area;
        kept.infoAt = now;
    }
    if (info.dwAreaStatus == 0) {
        info.wAreaSize = kept.info.wSizeBytes;
        info.fByWords = kept.info.fByWords;
    }
    std::memcpy(&rpbData->data, &info, sizeof(info));
    return 0;
}

ErrorType AnswerFruData(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    rpbData->cbData = sizeof(PipeFruData);
    CFruExport* pFru = GetFru(system, rqbData.iPackage, rqbData.iUnit);
    if (pFru == nullptr) return ERR_NO_FRU;
    const Index offset = rqbData.params.param1;
    Index count = rqbData.params.param2;
    if (count == 0 || count > kFruDataPiece) count = kFruDataPiece;

    const auto now = std::chrono::steady_clock::now();
    KeptFru& kept = Kept(system, rqbData, now);
    if (!kept.fArea || !Fresh(kept.areaAt, now)) {
        kept.fArea = false;
        ++kept.wReadId;
        if (ErrorType status = pFru->ReadArea(&kept.area)) return status;
        kept.fArea = true;
        kept.areaAt = now;
    }
    PipeFruData piece{};
    piece.wOffset = static_cast<Word>(offset & 0xFFFF);
    piece.wAreaSize = static_cast<Word>(kept.area.size() & 0xFFFF);
    piece.wReadId = kept.wReadId;
    if (offset < kept.area.size()) {
        const std::size_t n = std::min<std::size_t>(count, kept.area.size() - offset);
        piece.cbCount = static_cast<Byte>(n);
        std::memcpy(piece.abData, kept.area.data() + offset, n);
    }
    std::memcpy(&rpbData->data, &piece, sizeof(piece));
    return 0;
}

}  // namespace

void ForgetFruData() { gKeptFrus.clear(); }

namespace {

// How the service answers each opcode of ServedQuestions: one row an
// opcode, naming the library call (or the function that makes the
// answer). The record, and with it cbData, is the wire's pairing.
struct AnswerRow {
    Index opCode;
    Index cbAnswer;
    ErrorType (*pfnAnswer)(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData);
};

// A row that names the function making the whole answer; one that names
// the sensor's call; one that names the controller's.
template <Index kOp, ErrorType (*kAnswer)(CIpmi&, const RequestBlock&, ResponseBlock*)>
constexpr AnswerRow HandlerRow() {
    return {kOp, static_cast<Index>(sizeof(RecordOf<kOp>)), kAnswer};
}
template <Index kOp, auto kAsk>
constexpr AnswerRow SensorRow() {
    return HandlerRow<kOp, &AskSensor<kOp, kAsk>>();
}
template <Index kOp, auto kAsk>
constexpr AnswerRow ControllerRow() {
    return HandlerRow<kOp, &AskController<kOp, kAsk>>();
}

// clang-format off
constexpr AnswerRow kAnswerRows[] = {
    HandlerRow<OP_GET_IPMI_INFO, AnswerIpmiInfo>(),
    HandlerRow<OP_GET_PACKAGE_INFO, AnswerPackageInfo>(),
    SensorRow<OP_GET_SENSOR_READING, &CSensorExport::GetReading>(),
    SensorRow<OP_GET_SENSOR_SDR, PipeSdrOf>(),
    SensorRow<OP_GET_SENSOR_RECORD, SensorRecordOf>(),
    ControllerRow<OP_GET_DEVICE_INFO, &CIPMControllerExport::GetDeviceInfo>(),
    ControllerRow<OP_GET_CHASSIS_STATUS, &CIPMControllerExport::GetChassisStatus>(),
    ControllerRow<OP_GET_SEL_INFO, &CIPMControllerExport::GetSelInfo>(),
    ControllerRow<OP_GET_SEL_ENTRY, SelEntryOf>(),
    ControllerRow<OP_GET_POWER_READING, &CIPMControllerExport::GetPowerReading>(),
    ControllerRow<OP_GET_WATCHDOG_TIMER, &CIPMControllerExport::GetWatchdogTimer>(),
    SensorRow<OP_GET_SENSOR_FACTORS, &CSensorExport::GetConversion>(),
    HandlerRow<OP_GET_FRU_INFO, AnswerFruInfo>(),
    HandlerRow<OP_READ_FRU_DATA, AnswerFruData>(),
};
// clang-format on

// Each row's opcode has its record (RecordOf stops the build otherwise);
// this checks the other way: no served opcode lacks a row, none has two.
constexpr bool OneRowEachServedOpcode() {
    for (Index op : kServedOpcodes) {
        int nRows = 0;
        for (const AnswerRow& row : kAnswerRows) nRows += row.opCode == op ? 1 : 0;
        if (nRows != 1) return false;
    }
    return std::size(kAnswerRows) == std::size(kServedOpcodes);
}
static_assert(OneRowEachServedOpcode(), "every served opcode has one row in kAnswerRows");

ErrorType AnswerRequest(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    for (const AnswerRow& row : kAnswerRows) {
        if (row.opCode != rqbData.opCode) continue;
        // The answer's size whatever comes of it: a failed question keeps it.
        rpbData->cbData = row.cbAnswer;
        return row.pfnAnswer(system, rqbData, rpbData);
    }
    return 0;  // not served: cbData and data stay as the caller passed them
}

}  // namespace

void HandleRequest(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    if (rpbData == nullptr) return;
    ErrorType status;
    try {
        status = AnswerRequest(system, rqbData, rpbData);
    } catch (CIPMExceptionExport* pException) {
        // Whichever library call failed, the client hears the library's code
        // and the service serves the next request. The object stays the
        // library's.
        rpbData->status = pException->GetErrorCode();
        return;
    }
    if (status == 0 && rqbData.cbMaxSize < rpbData->cbData) {
        status = ERR_BUFFER_TOO_SMALL;
        rpbData->cbData = rqbData.cbMaxSize;
    }
    rpbData->status = status;
}

void RequestHandler(RequestBlock rqbData, ResponseBlock* rpbData) { HandleRequest(gIpmiSystem, rqbData, rpbData); }

ErrorType RequestParser(unsigned char* szIn, Index /*cbRead*/, RequestBlock* rqbData) {
    if (rqbData != nullptr) std::memcpy(rqbData, szIn, sizeof(RequestBlock));
    return 0;
}
