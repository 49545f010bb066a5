// librarysource: a Source (bmcsource.h) on a system object of the
// management library in this process: for a BMC that a program reaches
// over the network itself, without a bmccache service in between.
//
//   CIPMSystemExport* system = CreateIPMSystemFor(settings, &error);  // then Initialize()
//   bmcclient::IpmiInfoType inventory;
//   bmcclient::TakeInventory(*system, &inventory);          // at the open, and after a Refresh()
//   bmcclient::LibrarySource s(system, inventory, boundMs, cancelFd);
//   auto chassis = bmcclient::Ask<ChassisStatusStruct>(s, 0);
//
// Every question is one or a few calls of the library on the system's
// packages, controllers, sensors and FRU devices, answered with the records
// the service would answer its clients with (sensor records converted by
// recordconv.h), so that a scrape reads the same from either source. A FRU
// device's area comes whole from one read. The bound is kept from the
// source's making: no call starts once it is spent or once cancelFd (an
// eventfd or a pipe's read end, the caller's) is readable. That a call in
// flight ends by them too is the system's owner's to say
// (CIPMSystemExport::SetCallLimit), for as long as it holds the system.
//
// The system object stays the caller's and must outlive the source; one
// source at a time on a system (the library's objects are not locked).
#ifndef VANTIX_BMCCACHE_LIBRARYSOURCE_H
#define VANTIX_BMCCACHE_LIBRARYSOURCE_H

#include <chrono>

#include "bmcsource.h"
#include "sysmgmt.h"

namespace bmcclient {

// The controller inventory (opcode 1's answer) of an initialised system:
// its packages, their sensors and FRU devices summed, and package 0's
// controller's Get Device ID revision. 0, or the library's code of a
// failure.
ErrorType TakeInventory(CIPMSystemExport& system, IpmiInfoType* out);

class LibrarySource final : public Source {
public:
    LibrarySource(CIPMSystemExport* system, const IpmiInfoType& inventory, int boundMs, int cancelFd = -1,
                  SteadyClock clock = nullptr);
    LibrarySource(const LibrarySource&) = delete;
    LibrarySource& operator=(const LibrarySource&) = delete;

    Answered AskRecord(Index opCode, Index iPackage, Index iUnit, void* pAnswer, std::size_t cbAnswer) override;
    bool WalkSensors(Index nPackages, const WalkPolicy& policy, WalkVisitor* visitor) override;
    bool BmcFailed() const override { return fBmcFailed_; }
    // The packages are the library's, taken at the open: none can fail here.
    Outcome ReadFruDevices(Index nPackages, std::vector<FruDevice>* devices, FruPackageFailure* pFailure) override;
    Outcome CollectSensorNames(Index nPackages, SensorNames* names, ErrorType* pStatus) override;
    int LeftMs() const override;
    SourceHealth Health() const override;

private:
    // False, with the reason kept, once the bound is spent or the source
    // is cancelled: no call may start then.
    bool MayAsk();
    void ReadFruDevice(CIPMPackageExport* pPackage, FruDevice* d);
    bool WalkPackage(Index iPackage, const WalkPolicy& policy, WalkVisitor* visitor, bool* pfStopped);

    CIPMSystemExport* system_;
    IpmiInfoType inventory_;
    SteadyClock now_;
    std::chrono::steady_clock::time_point deadline_;
    int cancelFd_;
    bool fBmcFailed_ = false;
    bool fBoundSpent_ = false;
    bool fCancelled_ = false;
};

}  // namespace bmcclient

#endif
