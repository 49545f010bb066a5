// The library's own classes behind the exported interfaces.
#ifndef VANTIX_SYSMGMT_SYSTEM_H
#define VANTIX_SYSMGMT_SYSTEM_H

#include <deque>
#include <memory>
#include <vector>

#include "controller.h"
#include "ctlbus.h"
#include "fru.h"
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
    Package(ctlbus::Transport& bus, const PackageLayout& layout, std::vector<Sensor*> sensors, std::vector<Fru*> frus)
        : controller_(bus, layout.bAddress, layout.bChannel), sensors_(std::move(sensors)), frus_(std::move(frus)) {}
    std::uint32_t GetSensorCount() override { return static_cast<std::uint32_t>(sensors_.size()); }
    std::uint32_t GetFruCount() override { return static_cast<std::uint32_t>(frus_.size()); }
    CIPMControllerExport* GetController() override { return &controller_; }
    CSensorExport* GetSensorByIndex(std::uint32_t i) override { return i < sensors_.size() ? sensors_[i] : nullptr; }
    CFruExport* GetFruByIndex(std::uint32_t i) override { return i < frus_.size() ? frus_[i] : nullptr; }

private:
    Controller controller_;
    std::vector<Sensor*> sensors_;
    std::vector<Fru*> frus_;
};

// Everything built from one read of the repository; replaced whole by a
// refresh.
struct Model {
    std::vector<Bytes> records;
    std::deque<Sensor> sensors;
    std::deque<Fru> frus;
    std::vector<std::unique_ptr<Package>> packages;
};

class System final : public CIPMSystemExport {
public:
    explicit System(std::unique_ptr<ctlbus::Transport> bus) : bus_(std::move(bus)) {}
    ~System() = default;
    // Reads the repository once; after a success a second call changes
    // nothing (objects handed out stay valid). Throws on failure.
    std::uint32_t Initialize() override;
    std::uint32_t GetPackageCount() override {
        return model_ ? static_cast<std::uint32_t>(model_->packages.size()) : 0;
    }
    std::uint32_t GetSdrCount() override { return model_ ? static_cast<std::uint32_t>(model_->records.size()) : 0; }
    CIPMPackageExport* GetPackageByIndex(std::uint32_t i) override {
        return model_ && i < model_->packages.size() ? model_->packages[i].get() : nullptr;
    }
    std::uint32_t Refresh() override;
    void SetCallLimit(std::int64_t deadlineNs, int cancelFd) override;
    std::uint32_t GetSessionState(SessionStateStruct* pState, std::string* pOpenWhy) override;
    std::uint32_t CloseSession() override { return bus_->CloseSession(); }

private:
    // Reads the repository and builds a model of it; *ppModel only on success.
    std::uint32_t Build(std::unique_ptr<Model>* ppModel);

    std::unique_ptr<ctlbus::Transport> bus_;
    // Declared after the bus, so destroyed before it: objects that hold the
    // bus go first.
    std::unique_ptr<Model> model_;
};

// A call limit from the library interface's numbers: a steady_clock
// deadline in nanoseconds (0 for none) and a cancel descriptor.
ctlbus::CallLimit LimitOf(std::int64_t deadlineNs, int cancelFd);

// A system on a transport of the caller's (tests script one); takes it over.
SYSMGMT_API CIPMSystemExport* CreateIPMSystemOn(std::unique_ptr<ctlbus::Transport> bus);

}  // namespace sysmgmt

#endif
