#include "ipmicachesvc.h"

#include "libanswers.h"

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

ErrorType AnswerIpmiInfo(CIpmi& system, FruCache& /*frus*/, const RequestBlock& /*rqbData*/, ResponseBlock* rpbData) {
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

CFruExport* GetFru(CIpmi& system, Index iPackage, Index iFru) {
    CIPMPackageExport* pPackage = GetPackage(system, iPackage);
    if (pPackage == nullptr) return nullptr;
    return pPackage->GetFruByIndex(iFru);
}

bool Fresh(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
    return now - at < std::chrono::seconds(kFruAreaKeptSeconds);
}

}  // namespace

// What the service keeps of one FRU device it was asked about: FRU data
// rarely changes, and a controller may take a second to read an area, so
// both the area info and the area serve for kFruAreaKeptSeconds from the
// controller's answer.
struct FruCache::Kept {
    bool fInfo = false;
    std::chrono::steady_clock::time_point infoAt;
    FruAreaInfoStruct info{};
    bool fArea = false;
    std::chrono::steady_clock::time_point areaAt;
    std::vector<std::uint8_t> area;
    Word wReadId = 0;  // counts the area's reads, for a client reading piece after piece
};

FruCache::FruCache() = default;
FruCache::~FruCache() = default;

FruCache::Kept& FruCache::Of(const CIPMSystemExport* pSystem, Index iPackage, Index iFru,
                             std::chrono::steady_clock::time_point now) {
    // Entries whose info and area have both expired go first: a system
    // gone (or refreshed) leaves nothing behind for long, and its address,
    // once reused, finds nothing of it.
    for (auto it = kept_.begin(); it != kept_.end();) {
        const Kept& k = it->second;
        const bool fLive = (k.fInfo && Fresh(k.infoAt, now)) || (k.fArea && Fresh(k.areaAt, now));
        it = fLive ? std::next(it) : kept_.erase(it);
    }
    return kept_[Key{pSystem, iPackage, iFru}];
}

namespace {

ErrorType AnswerFruInfo(CIpmi& system, FruCache& frus, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    CFruExport* pFru = GetFru(system, rqbData.iPackage, rqbData.iUnit);
    if (pFru == nullptr) return ERR_NO_FRU;
    PipeFruInfo info{};
    info.bDeviceId = static_cast<Byte>(pFru->GetFruDeviceId() & 0xFF);
    info.bAddress = static_cast<Byte>(pFru->GetAddress() & 0xFF);
    DescribeFruLocator(pFru->GetLocator(), &info);
    const auto now = std::chrono::steady_clock::now();
    FruCache::Kept& kept = frus.Of(system.GetSystem(), rqbData.iPackage, rqbData.iUnit, now);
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

ErrorType AnswerFruData(CIpmi& system, FruCache& frus, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    CFruExport* pFru = GetFru(system, rqbData.iPackage, rqbData.iUnit);
    if (pFru == nullptr) return ERR_NO_FRU;
    const Index offset = rqbData.params.param1;
    Index count = rqbData.params.param2;
    if (count == 0 || count > kFruDataPiece) count = kFruDataPiece;

    const auto now = std::chrono::steady_clock::now();
    FruCache::Kept& kept = frus.Of(system.GetSystem(), rqbData.iPackage, rqbData.iUnit, now);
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

// The opcodes the service answers itself rather than with a library call
// of libanswers.h: its inventory, and its FRU answers kept between reads.
struct ServiceRow {
    Index opCode;
    ErrorType (*pfnAnswer)(CIpmi& system, FruCache& frus, const RequestBlock& rqbData, ResponseBlock* rpbData);
};

constexpr ServiceRow kServiceRows[] = {
    {OP_GET_IPMI_INFO, AnswerIpmiInfo},
    {OP_GET_FRU_INFO, AnswerFruInfo},
    {OP_READ_FRU_DATA, AnswerFruData},
};

// Every served opcode is answered by exactly one row, the service's or the
// library's, and no row answers an opcode that is not served.
constexpr bool OneRowEachServedOpcode() {
    for (Index op : kServedOpcodes) {
        int nRows = LibraryRowsOf(op);
        for (const ServiceRow& row : kServiceRows) nRows += row.opCode == op ? 1 : 0;
        if (nRows != 1) return false;
    }
    return std::size(kServiceRows) + std::size(kLibraryAnswers) == std::size(kServedOpcodes);
}
static_assert(OneRowEachServedOpcode(), "every served opcode has one row, the service's or the library's");

ErrorType AnswerRequest(CIpmi& system, FruCache& frus, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    if (!IsServedOpcode(rqbData.opCode)) return 0;  // cbData and data stay as the caller passed them
    // The answer's size whatever comes of it: a failed question keeps it.
    rpbData->cbData = AnswerSize(rqbData.opCode);
    for (const ServiceRow& row : kServiceRows)
        if (row.opCode == rqbData.opCode) return row.pfnAnswer(system, frus, rqbData, rpbData);
    const LibraryQuestion q{rqbData.opCode, rqbData.iPackage, rqbData.iUnit};
    // Every record starts at the data field's first byte, whether or not it
    // is a member of the data union; the records are byte-packed.
    return LibraryAnswerOf(rqbData.opCode)->pfnAnswer(system.GetSystem(), q, &rpbData->data);
}

}  // namespace

void HandleRequest(CIpmi& system, FruCache& frus, const RequestBlock& rqbData, ResponseBlock* rpbData) {
    if (rpbData == nullptr) return;
    ErrorType status;
    try {
        status = AnswerRequest(system, frus, rqbData, rpbData);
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

void RequestHandler(RequestBlock rqbData, ResponseBlock* rpbData) {
    // The FRU answers the service keeps for its clients: the serve loop's
    // own, one thread.
    static FruCache frus;
    HandleRequest(gIpmiSystem, frus, rqbData, rpbData);
}

// Copies the block byte for byte, so szIn needs no particular alignment but must hold at least
// sizeof(RequestBlock) bytes, whatever count is passed. The fields are not checked here, and the
// result is 0 even when a null rqbData means nothing was copied.
ErrorType RequestParser(unsigned char* szIn, Index /*cbRead*/, RequestBlock* rqbData) {
    if (rqbData != nullptr) std::memcpy(rqbData, szIn, sizeof(RequestBlock));
    return 0;
}
