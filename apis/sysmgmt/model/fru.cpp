// FRU inventory area info and the chunked read of the area.
#include "fru.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace sysmgmt {

namespace {

// The FRU commands' own code for a device still busy with an earlier
// request; FreeIPMI names it only for other commands.
constexpr std::uint8_t kFruDeviceBusy = 0x81;

bool RefusedForSize(std::uint32_t err) {
    return err == Completion(IPMI_COMP_CODE_REQUEST_DATA_LENGTH_INVALID) ||
           err == Completion(IPMI_COMP_CODE_REQUEST_DATA_LENGTH_LIMIT_EXCEEDED) ||
           err == Completion(IPMI_COMP_CODE_CANNOT_RETURN_REQUESTED_NUMBER_OF_BYTES);
}

// One Read FRU Data; *pData gets the bytes it brought, no more than asked.
std::uint32_t ReadChunk(ctlbus::Transport& bus, const Target& target, std::uint8_t bDeviceId, std::uint16_t wOffset,
                        std::uint8_t bCount, std::size_t cbUnit, Bytes* pData) {
    Fiid rq(tmpl_cmd_read_fru_data_rq), rs(tmpl_cmd_read_fru_data_rs);
    if (fill_cmd_read_fru_data(bDeviceId, wOffset, bCount, rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, rq, rs, Family::kIpmi, "count_returned");
    if (err != 0) return err;
    std::uint8_t data[256];
    int n = fiid_obj_get_data(rs.get(), "requested_data", data, sizeof data);
    if (n < 0) return SYSMGMT_ERR_BAD_RESPONSE;
    // The count says how much of the data is the device's; trust neither
    // beyond the other, nor beyond what was asked.
    std::size_t cb = static_cast<std::size_t>(rs.Field("count_returned")) * cbUnit;
    if (cb > static_cast<std::size_t>(n)) cb = static_cast<std::size_t>(n);
    if (cb > bCount * cbUnit) cb = bCount * cbUnit;
    pData->assign(data, data + cb);
    return 0;
}

}  // namespace

std::uint32_t GetFruAreaInfo(ctlbus::Transport& bus, const Target& target, std::uint8_t bDeviceId,
                             FruAreaInfoStruct* pInfo) {
    if (pInfo == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pInfo, 0, sizeof *pInfo);
    Fiid rq(tmpl_cmd_get_fru_inventory_area_info_rq), rs(tmpl_cmd_get_fru_inventory_area_info_rs);
    if (fill_cmd_get_fru_inventory_area_info(bDeviceId, rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, rq, rs);
    if (err != 0) return err;
    pInfo->wSizeBytes = static_cast<std::uint16_t>(rs.Field("fru_inventory_area_size"));
    pInfo->fByWords = rs.Flag("device_is_accessed");
    return 0;
}

std::uint32_t ReadFruArea(ctlbus::Transport& bus, const Target& target, std::uint8_t bDeviceId,
                          const FruAreaInfoStruct& info, Bytes* pData) {
    if (pData == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    const std::size_t cbUnit = info.fByWords ? 2 : 1;
    const std::size_t cbArea = info.wSizeBytes;
    std::size_t cbChunk = kFruChunkStart;
    int nBusy = 0;
    Bytes area;
    area.reserve(cbArea);
    while (area.size() < cbArea) {
        std::size_t cbLeft = cbArea - area.size();
        std::size_t cbWant = cbLeft < cbChunk ? cbLeft : cbChunk;
        // A word device is asked in whole words; the last may run one byte
        // past the area and is cut below.
        auto bCount = static_cast<std::uint8_t>((cbWant + cbUnit - 1) / cbUnit);
        auto wOffset = static_cast<std::uint16_t>(area.size() / cbUnit);
        Bytes chunk;
        std::uint32_t err = ReadChunk(bus, target, bDeviceId, wOffset, bCount, cbUnit, &chunk);
        if (RefusedForSize(err)) {
            // Half of what was refused, not of the chunk: the end of the
            // area may have asked for less.
            const std::size_t cbAsked = bCount * cbUnit;
            if (cbAsked <= cbUnit) return err;
            cbChunk = cbAsked / 2 < cbUnit ? cbUnit : cbAsked / 2;
            continue;
        }
        if (err == Completion(kFruDeviceBusy)) {
            if (++nBusy >= kFruBusyTries) return err;
            // A device busy writing its EEPROM needs a few milliseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * nBusy));
            continue;
        }
        if (err != 0) return err;
        // Without progress the walk would never end.
        if (chunk.empty()) return SYSMGMT_ERR_BAD_RESPONSE;
        // An odd byte of a word device cannot be continued at a word offset.
        if (cbUnit == 2 && chunk.size() % 2 != 0 && area.size() + chunk.size() < cbArea) chunk.pop_back();
        if (chunk.empty()) return SYSMGMT_ERR_BAD_RESPONSE;
        area.insert(area.end(), chunk.begin(), chunk.end());
    }
    area.resize(cbArea);
    *pData = std::move(area);
    return 0;
}

std::uint32_t Fru::GetAreaInfo(FruAreaInfoStruct* pInfo) {
    if (pInfo == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pInfo, 0, sizeof *pInfo);
    if (!locator_.fLogical) return SYSMGMT_ERR_NOT_SUPPORTED;
    return GetFruAreaInfo(bus_, target(), locator_.bDeviceId, pInfo);
}

std::uint32_t Fru::ReadArea(std::vector<std::uint8_t>* pData) {
    if (pData == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    pData->clear();
    FruAreaInfoStruct info;
    std::uint32_t err = GetAreaInfo(&info);
    return err != 0 ? err : ReadFruArea(bus_, target(), locator_.bDeviceId, info, pData);
}

}  // namespace sysmgmt
