// The library's own classes behind the exported interfaces.
#ifndef VANTIX_SYSMGMT_SYSTEM_H
#define VANTIX_SYSMGMT_SYSTEM_H

#include <deque>
#include <memory>
#include <vector>

#include "controller.h"
#include "ctlbus.h"
#include "records.h"
#include "sysmgmt.h"

namespace sysmgmt {

// Throws the library's exception object for `code`. One object per code is
// kept for the life of the process, so a caught pointer stays valid and is
// never freed by the caller.
[[noreturn]] SYSMGMT_API void Throw(std::uint32_t code);

class Sensor final : public CSensorExport {
public:
    Sensor(ctlbus::Transport& bus, const SensorRecord& record, const Bytes& bytes)
        : bus_(bus), record_(record), sdr_(MakeSdr(bytes)) {}
    std::uint32_t GetReading(SensorReadingStruct* pReading) override;
    Sdr* GetSdr() override { return &sdr_; }
    std::uint32_t GetConversion(SensorConversionStruct* p) override;

private:
    ctlbus::Transport& bus_;
    SensorRecord record_;
    Sdr sdr_;
};

class Package final : public CIPMPackageExport {
public:
    Package(ctlbus::Transport& bus, const PackageLayout& layout, std::vector<Sensor*> sensors)
        : controller_(bus, layout.bAddress, layout.bChannel), sensors_(std::move(sensors)), nFru_(layout.nFru) {}
    std::uint32_t GetSensorCount() override { return static_cast<std::uint32_t>(sensors_.size()); }
    std::uint32_t GetFruCount() override { return nFru_; }
    CIPMControllerExport* GetController() override { return &controller_; }
    CSensorExport* GetSensorByIndex(std::uint32_t i) override { return i < sensors_.size() ? sensors_[i] : nullptr; }

private:
    Controller controller_;
    std::vector<Sensor*> sensors_;
    std::uint32_t nFru_;
};

class System final : public CIPMSystemExport {
public:
    explicit System(std::unique_ptr<ctlbus::Transport> bus) : bus_(std::move(bus)) {}
    ~System() = default;
    // Reads the repository once; after a success a second call changes
    // nothing (objects handed out stay valid). Throws on failure.
    std::uint32_t Initialize() override;
    std::uint32_t GetPackageCount() override { return static_cast<std::uint32_t>(packages_.size()); }
    std::uint32_t GetSdrCount() override { return static_cast<std::uint32_t>(records_.size()); }
    CIPMPackageExport* GetPackageByIndex(std::uint32_t i) override {
        return i < packages_.size() ? packages_[i].get() : nullptr;
    }

private:
    std::unique_ptr<ctlbus::Transport> bus_;
    bool fInitialized_ = false;
    std::vector<Bytes> records_;
    std::deque<Sensor> sensors_;
    std::vector<std::unique_ptr<Package>> packages_;
};

// A system on a transport of the caller's (tests script one); takes it over.
SYSMGMT_API CIPMSystemExport* CreateIPMSystemOn(std::unique_ptr<ctlbus::Transport> bus);

}  // namespace sysmgmt

#endif
