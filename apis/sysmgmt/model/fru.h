// FRU inventory devices: where a FRU device locator record says a device
// is, its inventory area's size, and the area read whole in chunks whose
// size follows what the controller accepts.
#ifndef VANTIX_SYSMGMT_FRU_H
#define VANTIX_SYSMGMT_FRU_H

#include <cstddef>
#include <cstdint>

#include "command.h"
#include "ctlbus.h"
#include "sysmgmt.h"

namespace sysmgmt {

// What the model needs of a FRU device locator record.
struct FruLocator {
    std::size_t iRecord = 0;                      // index in the repository
    std::uint8_t bAddress = ctlbus::kBmcAddress;  // 8-bit address of the access controller
    std::uint8_t bChannel = 0;
    std::uint8_t bLun = 0;  // the LUN the FRU commands go to
    std::uint8_t bDeviceId = 0;
    bool fLogical = false;  // read with the FRU commands; otherwise behind a private bus
};

// The first chunk of a read: what IPMB and most BMCs carry in one answer.
constexpr std::uint8_t kFruChunkStart = 32;
// A device that answers "busy" (81h) is asked this many times in all.
constexpr int kFruBusyTries = 5;

// Get FRU Inventory Area Info for device bDeviceId at target; *pInfo cleared
// first. 0 or a code (SYSMGMT_ERR_NOT_SUPPORTED for C1h).
std::uint32_t GetFruAreaInfo(ctlbus::Transport& bus, const Target& target, std::uint8_t bDeviceId,
                             FruAreaInfoStruct* pInfo);

// Reads the area that info describes, byte 0 to its size, with Read FRU
// Data. A chunk refused for its size (C7h, C8h, CAh) is asked again at half
// the size it asked for, down to one byte or word, and the smaller size
// kept for the rest; an answer shorter than asked is continued where it stopped; busy
// (81h) is asked again, kFruBusyTries in all. *pData is set only on
// success. 0, SYSMGMT_ERR_BAD_RESPONSE for an answer that brings no bytes,
// or the command's code.
std::uint32_t ReadFruArea(ctlbus::Transport& bus, const Target& target, std::uint8_t bDeviceId,
                          const FruAreaInfoStruct& info, Bytes* pData);

class Fru final : public CFruExport {
public:
    Fru(ctlbus::Transport& bus, const FruLocator& locator, const Sdr& record)
        : bus_(bus), locator_(locator), record_(record) {}
    std::uint32_t GetFruDeviceId() override { return locator_.bDeviceId; }
    std::uint32_t GetAddress() override { return locator_.bAddress; }
    Sdr* GetLocator() override { return &record_; }
    std::uint32_t GetAreaInfo(FruAreaInfoStruct* pInfo) override;
    std::uint32_t ReadArea(std::vector<std::uint8_t>* pData) override;

private:
    Target target() const { return Target{locator_.bAddress, locator_.bChannel, locator_.bLun}; }

    ctlbus::Transport& bus_;
    FruLocator locator_;
    Sdr record_;
};

}  // namespace sysmgmt

#endif
