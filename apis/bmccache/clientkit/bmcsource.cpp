/*
 * Asks the service for records, sensor walks, FRU devices and sensor names, with free helpers that
 * work over any Source. PipeSource puts all its questions through the one dialog_, so they share
 * its bounds and failure state, which Health reports. Links are made on first use and kept for
 * later calls.
 */
#include "bmcsource.h"

#include <cstring>

namespace bmcclient {

bool AskInventory(Source& source, IpmiInfoType* out) {
    IpmiInfoType info{};
    const Answered a = source.AskRecord(OP_GET_IPMI_INFO, 0, 0, &info, sizeof(info));
    // *out stays untouched unless the answer came, succeeded and had the expected size.
    if (a.outcome != Outcome::kAnswered || a.status != 0 || !a.fServed) return false;
    *out = info;
    return true;
}

SelCursor::Result UpdateSel(Source& source, SelCursor* cursor, Index iPackage, const SelInfoStruct& info,
                            SelCursor::Sink* sink) {
    // Capturing by reference is enough, since the cursor keeps no asker beyond Update.
    return cursor->Update([&](std::uint16_t wId) { return Ask<SelEntryStruct>(source, iPackage, wId); }, info, sink);
}

PipeSource::PipeSource(LinkFactory links, int requestTimeoutMs, int totalMs, SteadyClock clock)
    : dialog_(requestTimeoutMs, totalMs, std::move(clock)), makeLink_(std::move(links)) {}

// Makes every link up to i: a first link(2) makes three. links_ keeps ownership.
Link* PipeSource::link(std::size_t i) {
    while (links_.size() <= i) links_.push_back(makeLink_());
    return links_[i].get();
}

Answered PipeSource::AskRecord(Index opCode, Index iPackage, Index iUnit, void* pAnswer, std::size_t cbAnswer) {
    Answered a;
    ResponseBlock rsp;
    a.outcome = dialog_.Ask(link(0), opCode, iPackage, iUnit, &rsp);
    if (a.outcome != Outcome::kAnswered) return a;
    a.status = rsp.status;
    // A reply of another size than the caller's struct counts as not served, and pAnswer is then
    // left unwritten.
    a.fServed = rsp.cbData == cbAnswer;
    if (a.status == 0 && a.fServed) std::memcpy(pAnswer, &rsp.data, cbAnswer);
    return a;
}

bool PipeSource::WalkSensors(Index nPackages, const WalkPolicy& policy, WalkVisitor* visitor) {
    SensorWalk walk(&dialog_, {link(0), link(1), link(2)}, policy);
    const bool fWhole = walk.Run(nPackages, visitor);
    // Overwritten by each walk, so it tells of the latest only.
    fBmcFailed_ = walk.BmcFailed();
    return fWhole;
}

Outcome PipeSource::ReadFruDevices(Index nPackages, std::vector<FruDevice>* devices, FruPackageFailure* pFailure) {
    return bmcclient::ReadFruDevices(&dialog_, link(0), nPackages, devices, pFailure);
}

Outcome PipeSource::CollectSensorNames(Index nPackages, SensorNames* names, ErrorType* pStatus) {
    return bmcclient::CollectSensorNames(&dialog_, link(0), nPackages, names, pStatus);
}

SourceHealth PipeSource::Health() const {
    SourceHealth h;
    h.fGone = dialog_.ServiceGone();
    h.goneErrno = dialog_.ServiceErrno();
    h.fBoundSpent = dialog_.BoundSpent();
    h.lastFailure = dialog_.LastFailure();
    h.lastErrno = dialog_.LastFailureErrno();
    return h;
}

}  // namespace bmcclient
