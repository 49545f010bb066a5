/*
 * Answers a scrape's questions about a BMC by calling the management library's objects directly in
 * this process. Calls that may reach a controller pass MayAsk first, which ends the work once the
 * time bound is spent or the cancel descriptor is readable; the inventory is served from a stored
 * copy and needs no such leave. Single questions go through AskRecord, while the walks hand
 * sensors to a visitor or gather FRU devices and sensor names. A failure seen on package 0 is kept
 * for the rest of a sensor walk, so that later packages can be skipped.
 */
#include "librarysource.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "libanswers.h"
#include "recordconv.h"

namespace bmcclient {

namespace {

// The event/reading type code of a threshold sensor.
constexpr Byte kThresholdReadingType = 0x01;

// Everything after the header (record ID, sdrVersion, recordLength) zero:
// a record whose fields the conversion does not carry.
bool IsBareHeader(const PipeSDR& sdr) {
    // Compares raw bytes up to the end of the struct, so a single nonzero byte from sensorOwnerId
    // on makes the record count as having fields.
    const auto* pb = reinterpret_cast<const unsigned char*>(&sdr);
    const std::size_t ibFields = offsetof(PipeSDR, sensorOwnerId);
    return std::all_of(pb + ibFields, pb + sizeof(sdr), [](unsigned char b) { return b == 0; });
}

// Polls with a zero timeout, so it never blocks. A negative descriptor means there is nothing to
// cancel by. A hang-up or error counts as readable too: closing the write end of a pipe cancels
// just as writing to it does.
bool Readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// Works on a local copy, so *out is untouched when the library throws. A null package adds no
// sensors or FRU devices but still counts in nPackages, which keeps package indexes valid for
// later walks.
ErrorType TakeInventory(CIPMSystemExport& system, IpmiInfoType* out) {
    IpmiInfoType info{};
    try {
        info.nPackages = system.GetPackageCount();
        for (Index i = 0; i < info.nPackages; ++i) {
            CIPMPackageExport* pPackage = system.GetPackageByIndex(i);
            if (pPackage == nullptr) continue;
            info.nFRUs += pPackage->GetFruCount();
            info.nSensors += pPackage->GetSensorCount();
        }
        CIPMPackageExport* pFirst = system.GetPackageByIndex(0);
        CIPMControllerExport* pController = pFirst != nullptr ? pFirst->GetController() : nullptr;
        if (pController != nullptr) {
            const GlobGetDeviceIdResponse devId = pController->GetDeviceId();
            info.bVersion = devId.bVersion;
            // The v09 member of the union is read only from this revision on; below it the
            // firmware and device revisions stay zero.
            if (devId.bVersion >= 9) {
                info.bFWRev1 = devId.u.v09.firmwareRev1;
                info.bFWRev2 = devId.u.v09.firmwareRev2;
                info.bDevRev = devId.u.v09.deviceRevision;
            }
        }
    } catch (CIPMExceptionExport* pException) {
        return pException->GetErrorCode();
    }
    *out = info;
    return 0;
}

// Members are initialised in the order of their declaration, so now_ must stay declared before
// deadline_, which calls it. A negative bound is taken as 0, and the first MayAsk then finds it
// spent.
LibrarySource::LibrarySource(CIPMSystemExport* system, const IpmiInfoType& inventory, int boundMs, int cancelFd,
                             SteadyClock clock)
    : system_(system),
      inventory_(inventory),
      now_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      deadline_(now_() + std::chrono::milliseconds(std::max(boundMs, 0))),
      cancelFd_(cancelFd) {}

int LibrarySource::LeftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now_()).count();
    // The cast to milliseconds drops fractions, so 0.9 ms left already reads as 0 and no further
    // call starts. The upper cap keeps a very long bound within an int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

// Both reasons stick once set: a cancel descriptor drained later does not revive the source.
// Cancellation is looked at first, so when both apply on the same call only fCancelled_ is newly
// set.
bool LibrarySource::MayAsk() {
    if (fCancelled_ || Readable(cancelFd_)) {
        fCancelled_ = true;
        return false;
    }
    if (LeftMs() <= 0) fBoundSpent_ = true;
    return !fBoundSpent_;
}

SourceHealth LibrarySource::Health() const {
    SourceHealth h;
    h.fBoundSpent = fBoundSpent_;
    h.fCancelled = fCancelled_;
    return h;
}

Answered LibrarySource::AskRecord(Index opCode, Index iPackage, Index iUnit, void* pAnswer, std::size_t cbAnswer) {
    Answered a;
    // The size must match exactly, because the inventory copy below goes by the size of its own
    // record and not by cbAnswer.
    if (AnswerSize(opCode) != cbAnswer || cbAnswer == 0) {
        // A question no source answers with such a record: as an older
        // service answers one it does not know.
        a.outcome = Outcome::kAnswered;
        return a;
    }
    if (opCode == OP_GET_IPMI_INFO) {
        std::memcpy(pAnswer, &inventory_, sizeof(inventory_));
        a.outcome = Outcome::kAnswered;
        a.fServed = true;
        return a;
    }
    if (!MayAsk()) {
        a.outcome = Outcome::kNoAnswer;
        return a;
    }
    a.outcome = Outcome::kAnswered;
    if (opCode == OP_GET_FRU_INFO) {
        CIPMPackageExport* pPackage = system_->GetPackageByIndex(iPackage);
        FruDevice d;
        d.iPackage = iPackage;
        d.iFru = iUnit;
        ReadFruDevice(pPackage, &d);
        a.status = d.status;
        a.fServed = true;
        // An unreadable area does not fail the question: its code travels inside the record as
        // dwAreaStatus while the status stays 0.
        if (a.status == 0) std::memcpy(pAnswer, &d.info, sizeof(d.info));
        return a;
    }
    const LibraryAnswerRow* row = LibraryAnswerOf(opCode);
    if (row == nullptr) return a;  // no library call of a system's: as an older service answers it
    a.fServed = true;
    // The answer is built apart, so that a failure leaves *pAnswer as it was.
    unsigned char answer[sizeof(ResponseBlock::data)] = {};
    try {
        a.status = row->pfnAnswer(system_, {opCode, iPackage, iUnit}, answer);
    } catch (CIPMExceptionExport* pException) {
        a.status = pException->GetErrorCode();
    }
    if (a.status == 0) std::memcpy(pAnswer, answer, cbAnswer);
    return a;
}

// Returns false only when the visitor refuses to go on; a walk ended by the bound or by
// cancellation still returns true, and Health tells the difference. The failure flag is reset
// here, so BmcFailed speaks of the latest walk.
bool LibrarySource::WalkSensors(Index nPackages, const WalkPolicy& policy, WalkVisitor* visitor) {
    fBmcFailed_ = false;
    for (Index p = 0; p < nPackages; ++p) {
        bool fStopped = false;
        if (!WalkPackage(p, policy, visitor, &fStopped)) return false;
        if (fStopped) break;
    }
    return true;
}

bool LibrarySource::WalkPackage(Index iPackage, const WalkPolicy& policy, WalkVisitor* visitor, bool* pfStopped) {
    CIPMPackageExport* pPackage = system_->GetPackageByIndex(iPackage);
    Byte bAddress = 0;
    if (policy.fAskPackages) {
        PackageAnswer pa;
        pa.iPackage = iPackage;
        if (!MayAsk()) {
            *pfStopped = true;
            return true;
        }
        pa.outcome = Outcome::kAnswered;
        try {
            pa.status = DescribePackage(pPackage, &pa.info);
        } catch (CIPMExceptionExport* pException) {
            pa.status = pException->GetErrorCode();
        }
        // The visitor hears of the package before the null check below, so a package that is
        // absent or failed is still reported.
        if (!visitor->OnPackage(pa)) return false;
    }
    if (pPackage == nullptr) return true;
    if (CIPMControllerExport* pController = pPackage->GetController())
        bAddress = static_cast<Byte>(pController->GetAddress() & 0xFF);
    // Behind a failed BMC no satellite answers either.
    bool fFailed = fBmcFailed_;
    const Index nSensors = pPackage->GetSensorCount();
    for (Index s = 0; s < nSensors; ++s) {
        CSensorExport* pSensor = pPackage->GetSensorByIndex(s);
        if (pSensor == nullptr) break;
        SensorAnswer a;
        a.iPackage = iPackage;
        a.iSensor = s;
        a.controller = bAddress;
        // The record is the library's own copy: no command.
        a.recordOutcome = Outcome::kAnswered;
        a.recordStatus = BuildSensorRecord(pSensor->GetSdr(), &a.record);
        a.fRecord = a.recordStatus == 0;
        a.fRecordFields = a.fRecord && !IsBareHeader(a.record);
        // The record's owner is more exact than the package's controller address, which remains
        // the fallback for a failed or bare record.
        if (a.fRecordFields) a.controller = a.record.sensorOwnerId;
        // Tested before MayAsk, so skipped sensors still reach the visitor with their records and
        // do not end the walk.
        if (policy.fSkipFailedControllers && fFailed) {
            a.readingOutcome = Outcome::kNotAsked;
        } else if (!MayAsk()) {
            // As over the pipe: once the bound is spent the walk ends here.
            a.readingOutcome = Outcome::kNoAnswer;
            *pfStopped = true;
            return visitor->OnSensor(a);
        } else {
            a.readingOutcome = Outcome::kAnswered;
            a.fReading = true;
            a.readingStatus = pSensor->GetReading(&a.reading);
            // With skipping on, if sensor 3 of package 0 fails this way, sensors 4 onward and all
            // those of package 1 are marked kNotAsked. A failure in package 1 silences only the
            // rest of package 1.
            if (ControllerFailed(a.readingStatus)) {
                fFailed = true;
                if (iPackage == 0) fBmcFailed_ = true;
            }
        }
        if (!visitor->OnSensor(a)) return false;
    }
    return true;
}

// Does not check the bound itself; callers call MayAsk first. A null package and an unknown index
// both end as ERR_NO_FRU.
void LibrarySource::ReadFruDevice(CIPMPackageExport* pPackage, FruDevice* d) {
    d->outcome = Outcome::kAnswered;
    d->fServed = true;
    CFruExport* pFru = pPackage != nullptr ? pPackage->GetFruByIndex(d->iFru) : nullptr;
    if (pFru == nullptr) {
        d->status = ERR_NO_FRU;
        return;
    }
    d->info.bDeviceId = static_cast<Byte>(pFru->GetFruDeviceId() & 0xFF);
    d->info.bAddress = static_cast<Byte>(pFru->GetAddress() & 0xFF);
    DescribeFruLocator(pFru->GetLocator(), &d->info);
    d->name = FruLocatorName(d->info);
    FruAreaInfoStruct area{};
    d->info.dwAreaStatus = pFru->GetAreaInfo(&area);
    if (d->info.dwAreaStatus == 0) {
        d->info.wAreaSize = area.wSizeBytes;
        d->info.fByWords = area.fByWords;
    }
}

// When cut short, the devices gathered so far stay in the list, but one whose area was still to be
// read is left out.
Outcome LibrarySource::ReadFruDevices(Index nPackages, std::vector<FruDevice>* devices, FruPackageFailure* pFailure) {
    devices->clear();
    *pFailure = FruPackageFailure{};
    for (Index p = 0; p < nPackages; ++p) {
        CIPMPackageExport* pPackage = system_->GetPackageByIndex(p);
        if (pPackage == nullptr) continue;
        const Index nFrus = pPackage->GetFruCount();
        for (Index i = 0; i < nFrus; ++i) {
            if (!MayAsk()) return Outcome::kNoAnswer;
            FruDevice d;
            d.iPackage = p;
            d.iFru = i;
            ReadFruDevice(pPackage, &d);
            // The area is asked for only when its size was readable. If the read then fails, the
            // device is still listed, with the failure as its status and fRead not set.
            if (d.status == 0 && d.info.dwAreaStatus == 0) {
                if (!MayAsk()) return Outcome::kNoAnswer;
                // The area whole, in one read of the library.
                d.status = pPackage->GetFruByIndex(i)->ReadArea(&d.area);
                d.fRead = d.status == 0;
            }
            devices->push_back(std::move(d));
        }
    }
    return Outcome::kAnswered;
}

Outcome LibrarySource::CollectSensorNames(Index nPackages, SensorNames* names, ErrorType* pStatus) {
    *pStatus = 0;
    // The library's own copy of the records, as the service answers from
    // its copy: no command, but nothing once the scrape is over.
    if (!MayAsk()) return Outcome::kNoAnswer;
    try {
        for (Index p = 0; p < nPackages; ++p) {
            CIPMPackageExport* pPackage = system_->GetPackageByIndex(p);
            if (pPackage == nullptr) continue;
            const Index nSensors = pPackage->GetSensorCount();
            for (Index s = 0; s < nSensors; ++s) {
                CSensorExport* pSensor = pPackage->GetSensorByIndex(s);
                if (pSensor == nullptr) break;
                PipeSDR record{};
                const ErrorType err = BuildSensorRecord(pSensor->GetSdr(), &record);
                // Keeps the first conversion error and carries on, so kAnswered with a nonzero
                // status means that some names are missing. An exception instead replaces the
                // status and ends the collection.
                if (err != 0 && *pStatus == 0) *pStatus = err;
                // A bare header names no owner or number.
                if (err != 0 || IsBareHeader(record)) continue;
                names->Add(record);
                SensorConversionStruct conversion{};
                if (record.eventReadingBaseType == kThresholdReadingType && pSensor->GetConversion(&conversion) == 0)
                    names->AddConversion(conversion);
            }
        }
    } catch (CIPMExceptionExport* pException) {
        *pStatus = pException->GetErrorCode();
        return Outcome::kNoAnswer;
    }
    return Outcome::kAnswered;
}

}  // namespace bmcclient
