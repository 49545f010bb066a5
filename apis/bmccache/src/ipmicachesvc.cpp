#include "ipmicachesvc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>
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

ErrorType AnswerIpmiInfo(const CIpmi& system, ResponseBlock* rpbData) {
    rpbData->cbData = sizeof(IpmiInfoType);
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

ErrorType AnswerPackageInfo(CIpmi& system, Index iPackage, ResponseBlock* rpbData) {
    rpbData->cbData = sizeof(PkgInfoType);
    PkgInfoType* pPkg = &rpbData->data.PkgData;
    CIPMPackageExport* pPackage = GetPackage(system, iPackage);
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

// One of the sensor's questions (opcodes 11 to 13 and 20), answered by answer into
// data, which is cbData bytes whatever comes of it.
template <typename Answer, typename Ask>
ErrorType AnswerSensor(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData, Answer* pAnswer, Ask ask) {
    rpbData->cbData = sizeof(Answer);
    CSensorExport* pSensor = GetSensor(system, rqbData.iPackage, rqbData.iUnit);
    if (pSensor == nullptr) return ERR_NO_SENSOR;
    return ask(pSensor, pAnswer);
}

// One of the controller's own questions (opcodes 14 to 19): cbData is the
// answer's size whatever comes of it; then the package's controller
// answers with ask, into the start of data, where OpcodeOf's pairing puts
// every such answer.
template <typename Answer, typename Ask>
ErrorType AnswerController(CIpmi& system, Index iPackage, ResponseBlock* rpbData, Ask ask) {
    static_assert(OpcodeOf<Answer>::value != 0, "a controller's answer has its opcode beside the wire records");
    rpbData->cbData = sizeof(Answer);
    CIPMPackageExport* pPackage = GetPackage(system, iPackage);
    if (pPackage == nullptr) return ERR_NO_PACKAGE;
    CIPMControllerExport* pController = pPackage->GetController();
    if (pController == nullptr) return ERR_NO_CONTROLLER;
    // Every member of the data union, and so every answer, starts at its
    // first byte; the records are byte-packed.
    return ask(pController, reinterpret_cast<Answer*>(&rpbData->data));
}

// The same for a question the library asks with nothing but the answer:
// the answer's type is the library's operation's.
template <typename Answer>
ErrorType AnswerController(CIpmi& system, Index iPackage, ResponseBlock* rpbData,
                           std::uint32_t (CIPMControllerExport::*query)(Answer*)) {
    return AnswerController<Answer>(system, iPackage, rpbData,
                                    [query](CIPMControllerExport* c, Answer* p) { return (c->*query)(p); });
}

// The event log entry of record ID iUnit; an ID is 16 bits, and a larger
// one is no entry, asked of no controller.
ErrorType AnswerSelEntry(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    const Index iRecord = rqbData.iUnit;
    return AnswerController<SelEntryStruct>(system, rqbData.iPackage, rpbData,
                                            [iRecord](CIPMControllerExport* c, SelEntryStruct* p) -> ErrorType {
                                                if (iRecord > 0xFFFF) return ERR_NO_ENTRY;
                                                return c->GetSelEntry(static_cast<std::uint16_t>(iRecord), p);
                                            });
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

ErrorType AnswerRequest(CIpmi& system, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    auto& data = rpbData->data;
    const Index iPackage = rqbData.iPackage;
    switch (rqbData.opCode) {
    case OP_GET_IPMI_INFO: return AnswerIpmiInfo(system, rpbData);
    case OP_GET_PACKAGE_INFO: return AnswerPackageInfo(system, iPackage, rpbData);
    case OP_GET_SENSOR_READING:
        return AnswerSensor(system, rqbData, rpbData, &data.tReadings,
                            [](CSensorExport* s, SensorReadingStruct* p) { return s->GetReading(p); });
    case OP_GET_SENSOR_SDR:
        return AnswerSensor(system, rqbData, rpbData, &data.tSdr,
                            [](CSensorExport* s, PipeSDR* p) { return BuildPipeSDR(s->GetSdr(), p); });
    case OP_GET_SENSOR_RECORD:
        return AnswerSensor(system, rqbData, rpbData, &data.tSdr,
                            [](CSensorExport* s, PipeSDR* p) { return BuildSensorRecord(s->GetSdr(), p); });
    case OP_GET_DEVICE_INFO: return AnswerController(system, iPackage, rpbData, &CIPMControllerExport::GetDeviceInfo);
    case OP_GET_CHASSIS_STATUS:
        return AnswerController(system, iPackage, rpbData, &CIPMControllerExport::GetChassisStatus);
    case OP_GET_SEL_INFO: return AnswerController(system, iPackage, rpbData, &CIPMControllerExport::GetSelInfo);
    case OP_GET_SEL_ENTRY: return AnswerSelEntry(system, rqbData, rpbData);
    case OP_GET_POWER_READING:
        return AnswerController(system, iPackage, rpbData, &CIPMControllerExport::GetPowerReading);
    case OP_GET_WATCHDOG_TIMER:
        return AnswerController(system, iPackage, rpbData, &CIPMControllerExport::GetWatchdogTimer);
    case OP_GET_SENSOR_FACTORS:
        return AnswerSensor(system, rqbData, rpbData, reinterpret_cast<SensorConversionStruct*>(&data),
                            [](CSensorExport* s, SensorConversionStruct* p) { return s->GetConversion(p); });
    case OP_GET_FRU_INFO: return AnswerFruInfo(system, rqbData, rpbData);
    case OP_READ_FRU_DATA: return AnswerFruData(system, rqbData, rpbData);
    default: return 0;
    }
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
