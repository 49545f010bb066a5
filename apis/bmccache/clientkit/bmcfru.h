// bmcfru: the FRU inventory through the service: every FRU device of every
// package (opcode 21), its area read piece after piece (opcode 22), and
// the area decoded by FreeIPMI's FRU parser.
//
//   bmcclient::Dialog dialog(5000);
//   std::vector<bmcclient::FruDevice> devices;
//   bmcclient::ReadFruDevices(&dialog, &link, nPackages, &devices);
//   bmcclient::FruDecoder freeipmi;              // loads libfreeipmi here
//   bmcclient::FruInventory inventory;
//   freeipmi.Decode(devices[0], &inventory);
//
// The service reads a device's area whole and hands on every piece from
// that read, kept for a while, so a device costs its controller one read
// of the area (in the chunks the library's rules allow) whatever the
// pieces, and a second client soon after none.
// Only FruDecoder loads FreeIPMI, as SelFormatter does.
#ifndef VANTIX_BMCCACHE_BMCFRU_H
#define VANTIX_BMCCACHE_BMCFRU_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bmcwalk.h"
#include "pipedata.h"

namespace bmcclient {

// One FRU device as the service gave it.
struct FruDevice {
    Index iPackage = 0;
    Index iFru = 0;
    PipeFruInfo info{};
    std::string name;  // the locator's device ID string; "" when it has none
    // Of the question that failed for this device (info or a piece of its
    // area): kAnswered with the service's status, or no answer at all.
    // dwAreaStatus of info is the controller's refusal of the area info.
    Outcome outcome = Outcome::kNotAsked;
    ErrorType status = 0;
    bool fServed = true;  // false: a service too old to know opcode 21
    bool fRead = false;   // area holds the whole area
    std::vector<std::uint8_t> area;
    // The failure that left the area unread: a status of the service or the
    // controller; 0 when it was read.
    ErrorType Failure() const { return fRead ? 0 : status != 0 ? status : info.dwAreaStatus; }
};

// The locator's device ID string; "" when it has none.
std::string FruLocatorName(const PipeFruInfo& info);

// A package whose info the service could not give, its controller (or the
// way to it) failed: what FRU devices it has is not known.
struct FruPackageFailure {
    Index iPackage = 0;
    ErrorType status = 0;  // 0: none
};

// Every FRU device of packages 0 to nPackages - 1, by the FRU count of
// each package's info (opcode 2). A device whose area cannot be read is
// kept with the cause; the first package whose info failed is *pFailure
// (if given), and after the BMC's nothing more is asked, since every
// question goes through it. kAnswered when every question was answered
// (with whatever status); otherwise the outcome that ended the walk, which
// keeps the devices read so far.
Outcome ReadFruDevices(Dialog* dialog, Link* link, Index nPackages, std::vector<FruDevice>* devices,
                       FruPackageFailure* pFailure = nullptr);

// What a device's area holds, in FreeIPMI's words. Fields the area leaves
// empty are "".
struct FruInventory {
    struct Chassis {
        bool fPresent = false;
        std::string type;  // "Rack Mount Chassis"
        std::string partNumber, serialNumber;
        std::vector<std::string> custom;
    } chassis;
    struct Board {
        bool fPresent = false;
        std::uint32_t dwMfgTime = 0;  // seconds since 1970; 0 unspecified
        std::string mfgDate;          // "03/15/24 - 09:30:00", or "unspecified"
        std::string manufacturer, productName, serialNumber, partNumber, fileId;
        std::vector<std::string> custom;
    } board;
    struct Product {
        bool fPresent = false;
        std::string manufacturer, name, partNumber, version, serialNumber, assetTag, fileId;
        std::vector<std::string> custom;
    } product;

    // What the parser found wrong; the areas before it stay decoded.
    enum class Fault {
        kNone,
        kChecksum,    // an area's (or the header's) checksum fails
        kTruncated,   // an area runs past the data, or its length is wrong
        kFormat,      // a format version it does not know
        kBadData,     // anything else the parser refused
        kUnreadable,  // the device's area could not be read at all
    };
    Fault fault = Fault::kNone;
    std::string error;  // FreeIPMI's words for the fault ("board info area checksum invalid")
};

// The short name of a fault, for JSON and labels: "checksum", "truncated",
// "format", "bad-data", "unreadable"; "" for none.
const char* FruFaultName(FruInventory::Fault fault);

class FruDecoder {
public:
    FruDecoder();
    ~FruDecoder();
    FruDecoder(const FruDecoder&) = delete;
    FruDecoder& operator=(const FruDecoder&) = delete;

    bool Loaded() const { return ctx_ != nullptr; }
    const std::string& Error() const { return error_; }

    // Decodes the device's area; a device that was not read is kUnreadable
    // with the failure named. False only when FreeIPMI is not loaded.
    bool Decode(const FruDevice& device, FruInventory* out);

    struct Api;  // the bound calls; bmcfru.cpp's alone

private:
    void* hLibrary_ = nullptr;
    std::unique_ptr<Api> api_;
    void* ctx_ = nullptr;
    std::string error_;
};

}  // namespace bmcclient

#endif
