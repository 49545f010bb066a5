#include "bmcwalk.h"

#include <algorithm>
#include <cerrno>

namespace bmcclient {

namespace {

// Far above any controller's sensor count; ends a walk of a service that
// never says "no such sensor".
constexpr Index kMaxSensorsPerPackage = 4096;

// Everything after the header (record ID, sdrVersion, recordLength) zero.
bool IsBareHeader(const PipeSDR& sdr) {
    const auto* pb = reinterpret_cast<const unsigned char*>(&sdr);
    const size_t ibFields = offsetof(PipeSDR, sensorOwnerId);
    return std::all_of(pb + ibFields, pb + sizeof(sdr), [](unsigned char b) { return b == 0; });
}

}  // namespace

bool DecodeRecord(const ResponseBlock& rsp, SensorRecord* out) {
    if (rsp.opCode != OP_GET_SENSOR_SDR && rsp.opCode != OP_GET_SENSOR_RECORD) return false;
    if (rsp.status != 0 || rsp.cbData != sizeof(PipeSDR)) return false;
    out->sdr = rsp.data.tSdr;
    out->fFields = !IsBareHeader(rsp.data.tSdr);
    return true;
}

bool ControllerFailed(ErrorType status) { return StatusKindOf(status) == StatusKind::kControllerFailed; }

Dialog::Dialog(int requestTimeoutMs, int totalTimeoutMs, SteadyClock now)
    : requestTimeoutMs_(std::max(requestTimeoutMs, 0)),
      fBounded_(totalTimeoutMs > 0),
      now_(now ? std::move(now) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      deadline_(now_() + std::chrono::milliseconds(std::max(totalTimeoutMs, 0))) {}

int Dialog::LeftMs() const {
    if (!fBounded_) return requestTimeoutMs_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now_()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

void Dialog::Failed(Result r, Link* link) {
    lastFailure_ = r;
    lastErrno_ = link->LastErrno();
    if (r == Result::kNoService && !fServiceGone_) {
        fServiceGone_ = true;
        // A service that went away after taking the pipe leaves no errno:
        // nobody serves the pipe any more.
        serviceErrno_ = lastErrno_ != 0 ? lastErrno_ : ENXIO;
    }
}

void Dialog::Send(Pending* q, Link* link, Index opCode, Index iPackage, Index iUnit, const ParamsType& params) {
    *q = Pending{};
    q->link_ = link;
    q->request_ = MakeRequest(opCode, iPackage, iUnit);
    q->request_.params = params;
    if (fServiceGone_) {
        q->early_ = Outcome::kGone;
        return;
    }
    const int left = LeftMs();
    if (left <= 0) {
        fBoundSpent_ = true;
        q->early_ = Outcome::kNoAnswer;
        return;
    }
    q->timeoutMs_ = std::min(left, requestTimeoutMs_);
    const Result r = link->Send(q->request_, q->timeoutMs_);
    if (r == Result::kOk) {
        q->fSent_ = true;
        return;
    }
    Failed(r, link);
    q->early_ = r == Result::kNoService ? Outcome::kGone : Outcome::kNoAnswer;
}

Outcome Dialog::Wait(Pending* q, ResponseBlock* rsp) {
    *rsp = ResponseBlock{};
    if (!q->fSent_) return q->early_;
    q->fSent_ = false;
    if (fServiceGone_) return Outcome::kGone;
    const Result r = q->link_->Wait(rsp);
    if (r == Result::kOk) return Outcome::kAnswered;
    Failed(r, q->link_);
    switch (r) {
    case Result::kNoService: return Outcome::kGone;
    // Only a question that had the whole request timeout says that the
    // service is held up; one cut short by the bound says nothing.
    case Result::kTimeout:
        if (q->timeoutMs_ < requestTimeoutMs_) {
            fBoundSpent_ = true;
            return Outcome::kNoAnswer;
        }
        return Outcome::kHeldUp;
    default: return Outcome::kNoAnswer;
    }
}

void Dialog::Drop(Pending* q) { q->fSent_ = false; }

Outcome Dialog::Ask(Link* link, Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp,
                    const ParamsType& params) {
    Pending q;
    Send(&q, link, opCode, iPackage, iUnit, params);
    return Wait(&q, rsp);
}

void Dialog::SendRecord(Pending* q, Link* link, Index iPackage, Index iUnit) {
    Send(q, link, recordOpCode_, iPackage, iUnit);
}

Outcome Dialog::WaitRecord(Pending* q, ResponseBlock* rsp) {
    Link* link = q->link_;
    const RequestBlock asked = q->request_;
    Outcome o = Wait(q, rsp);
    if (o == Outcome::kAnswered && asked.opCode == OP_GET_SENSOR_RECORD && rsp->status == 0 && rsp->cbData == 0) {
        // An older service: opcode 12 from now on.
        recordOpCode_ = OP_GET_SENSOR_SDR;
        o = Ask(link, OP_GET_SENSOR_SDR, asked.iPackage, asked.iUnit, rsp);
    }
    return o;
}

Outcome Dialog::AskRecord(Link* link, Index iPackage, Index iUnit, ResponseBlock* rsp) {
    Pending q;
    SendRecord(&q, link, iPackage, iUnit);
    return WaitRecord(&q, rsp);
}

// What the walk knows of the package it is in.
struct SensorWalk::Package {
    Index iPackage = 0;
    bool fFailed = false;     // its controller failed in this walk
    bool fAnswering = false;  // its controller has answered a reading
    bool fAddressAsked = false;
    Byte bAddress = 0;      // its controller's, from opcode 2
    bool fCounted = false;  // its sensors are as many as opcode 2 said
};

SensorWalk::SensorWalk(Dialog* dialog, const WalkLinks& links, WalkPolicy policy)
    : dialog_(dialog), links_(links), policy_(policy) {}

bool SensorWalk::Run(Index nPackages, WalkVisitor* visitor) {
    for (Index p = 0; p < nPackages && !dialog_->ServiceGone(); ++p)
        if (!WalkPackage(p, visitor)) return false;
    return true;
}

void SensorWalk::MarkFailed(Package* pkg) {
    pkg->fFailed = true;
    // Every satellite is reached through the BMC.
    if (pkg->iPackage == 0) fBmcFailed_ = true;
}

bool SensorWalk::Skipping(const Package& pkg) const { return policy_.fSkipFailedControllers && pkg.fFailed; }

// The package's controller address from opcode 2; a controller that does
// not answer its Get Device ID still has it filled in.
void SensorWalk::TakePackage(Package* pkg, Outcome o, const ResponseBlock& rsp) {
    pkg->fAddressAsked = true;
    if (o == Outcome::kAnswered && (rsp.status == 0 || ControllerFailed(rsp.status)))
        pkg->bAddress = rsp.data.PkgData.bAddr;
    if ((o == Outcome::kAnswered && ControllerFailed(rsp.status)) || o == Outcome::kHeldUp) MarkFailed(pkg);
}

void SensorWalk::AskAddress(Package* pkg) {
    ResponseBlock rsp;
    TakePackage(pkg, dialog_->Ask(links_.records, OP_GET_PACKAGE_INFO, pkg->iPackage, 0, &rsp), rsp);
}

bool SensorWalk::CountSensors(Package* pkg, WalkVisitor* visitor, Index* pnSensors) {
    PackageAnswer a;
    a.iPackage = pkg->iPackage;
    if (Skipping(*pkg)) {
        // Behind a failed BMC: its count would cost the whole controller
        // timeout too. The visitor hears it as not asked, and the sensors
        // are walked to the service's end of the package.
        pkg->fAddressAsked = true;
        *pnSensors = kMaxSensorsPerPackage;
        return visitor->OnPackage(a);
    }
    ResponseBlock rsp;
    a.outcome = dialog_->Ask(links_.records, OP_GET_PACKAGE_INFO, pkg->iPackage, 0, &rsp);
    a.status = rsp.status;
    a.info = rsp.data.PkgData;
    TakePackage(pkg, a.outcome, rsp);
    *pnSensors = 0;
    if (!visitor->OnPackage(a)) return false;
    // A board without a controller, or whose controller does not answer,
    // still counts its sensors; they are asked.
    if (a.outcome == Outcome::kAnswered && a.status != ERR_NO_PACKAGE) *pnSensors = a.info.nSensors;
    pkg->fCounted = true;
    return true;
}

bool SensorWalk::WalkPackage(Index iPackage, WalkVisitor* visitor) {
    Package pkg;
    pkg.iPackage = iPackage;
    pkg.fFailed = fBmcFailed_;
    Index nSensors = kMaxSensorsPerPackage;
    // The visitor hears of every package and of each sensor's failure.
    const bool fTold = policy_.fAskPackages;
    if (fTold && !CountSensors(&pkg, visitor, &nSensors)) return false;
    if (nSensors == 0) return true;
    // A package not counted (without fAskPackages, or behind a failed BMC)
    // ends at the service's "no such sensor".
    const bool fCounted = pkg.fCounted;

    Link* const readingLinks[2] = {links_.reading0, links_.reading1};
    Dialog::Pending record, reading[2];
    ResponseBlock rsp;
    auto finish = [&](bool fWait) {
        for (Dialog::Pending* q : {&record, &reading[0], &reading[1]}) {
            if (fWait) {
                dialog_->Wait(q, &rsp);
            } else {
                dialog_->Drop(q);
            }
        }
    };
    dialog_->SendRecord(&record, links_.records, iPackage, 0);
    if (!Skipping(pkg)) dialog_->Send(&reading[0], readingLinks[0], OP_GET_SENSOR_READING, iPackage, 0);
    for (Index s = 0; s < nSensors && !dialog_->ServiceGone(); ++s) {
        Dialog::Pending& thisReading = reading[s % 2];
        Dialog::Pending& nextReading = reading[(s + 1) % 2];
        Link* const nextLink = readingLinks[(s + 1) % 2];
        const bool fMore = s + 1 < nSensors;
        SensorAnswer a;
        a.iPackage = iPackage;
        a.iSensor = s;
        a.recordOutcome = dialog_->WaitRecord(&record, &rsp);
        a.recordStatus = rsp.status;
        if (a.recordOutcome != Outcome::kAnswered) {
            // The service does not answer, or the bound is spent: the
            // readings already asked are given up, and the package ends.
            finish(false);
            return !fTold || visitor->OnSensor(a);
        }
        if (!fCounted && rsp.status == ERR_NO_SENSOR) break;  // the package's end
        SensorRecord decoded;
        a.fRecord = DecodeRecord(rsp, &decoded);
        a.record = decoded.sdr;
        a.fRecordFields = a.fRecord && decoded.fFields;
        if (a.fRecord && !a.fRecordFields && !pkg.fAddressAsked) AskAddress(&pkg);
        a.controller = a.fRecordFields ? a.record.sensorOwnerId : pkg.bAddress;
        if (fMore) dialog_->SendRecord(&record, links_.records, iPackage, s + 1);
        if (fMore && pkg.fAnswering && !Skipping(pkg) && !nextReading.Sent())
            dialog_->Send(&nextReading, nextLink, OP_GET_SENSOR_READING, iPackage, s + 1);

        a.readingOutcome = dialog_->Wait(&thisReading, &rsp);
        if (a.readingOutcome == Outcome::kAnswered) {
            a.fReading = true;
            a.readingStatus = rsp.status;
            a.reading = rsp.data.tReadings;
            if (ControllerFailed(rsp.status)) {
                MarkFailed(&pkg);
            } else {
                pkg.fAnswering = true;
            }
        } else if (a.readingOutcome == Outcome::kHeldUp) {
            MarkFailed(&pkg);
        }
        // After a failure one reading may already be on its way (sent while
        // the controller still answered); no more go.
        if (fMore && !Skipping(pkg) && !nextReading.Sent())
            dialog_->Send(&nextReading, nextLink, OP_GET_SENSOR_READING, iPackage, s + 1);
        if (!visitor->OnSensor(a)) {
            finish(false);
            return false;
        }
    }
    finish(true);
    return true;
}

}  // namespace bmcclient
