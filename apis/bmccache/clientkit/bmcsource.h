// bmcsource: where a scrape's answers come from, behind one small seam:
// the bmccache service over its request pipe (PipeSource, here), or the
// management library in this process on a system object of its own
// (LibrarySource, librarysource.h, for a BMC reached over the network).
//
//   std::unique_ptr<bmcclient::Source> s = ...;           // bounded from its making
//   auto chassis = bmcclient::Ask<ChassisStatusStruct>(*s, 0);
//   s->WalkSensors(nPackages, policy, &visitor);
//   s->ReadFruDevices(nPackages, &devices);
//   bmcclient::UpdateSel(*s, &cursor, 0, info, &sink);
//   s->CollectSensorNames(nPackages, &names, &status);
//
// What a scrape asks is five things: one question by opcode whose answer
// is a record (the inventory, a package, the controller's own questions, a
// sensor's factors, a FRU device's info), the walk over every sensor, the
// FRU devices with their areas whole, the event log from where a cursor
// stands, and the names and conversions that the event log's texts take
// from the sensors' records. Each source keeps one bound for all of them: every
// question is bounded by what is left of it, and nothing is asked once it
// is spent, once the source is cancelled, or once the service has gone.
// Not thread-safe: one source per scrape.
#ifndef VANTIX_BMCCACHE_BMCSOURCE_H
#define VANTIX_BMCCACHE_BMCSOURCE_H

#include <cstddef>
#include <memory>
#include <vector>

#include "bmcfru.h"
#include "bmcsel.h"
#include "bmcwalk.h"
#include "pipedata.h"

namespace bmcclient {

// What became of one question, whichever source answered it.
struct Answered {
    Outcome outcome = Outcome::kNotAsked;
    ErrorType status = 0;  // when answered: 0, the service's status or the library's code
    // False when a service too old to know the opcode answered it (status 0
    // and no record), or when the answer had another size than asked.
    bool fServed = false;
};

// Why questions of a source went unanswered, as far as it can tell: what a
// scrape that is not whole explains itself by.
struct SourceHealth {
    bool fGone = false;  // the service is not running, or went away
    int goneErrno = 0;   // of opening its pipe: ENOENT, ENXIO, EACCES
    bool fBoundSpent = false;
    bool fCancelled = false;
    Result lastFailure = Result::kOk;  // the last question not answered
    int lastErrno = 0;
};

class Source {
public:
    virtual ~Source() = default;

    // The record that answers opCode about package iPackage, iUnit naming
    // the sensor, FRU device or event log entry where the opcode reads one:
    // cbAnswer bytes into pAnswer when the answer is whole and of that
    // size, pAnswer untouched otherwise.
    virtual Answered AskRecord(Index opCode, Index iPackage, Index iUnit, void* pAnswer, std::size_t cbAnswer) = 0;

    // Every sensor of packages 0 to nPackages - 1, as SensorWalk (bmcwalk.h)
    // hands them on under policy; false when the visitor ended the walk.
    virtual bool WalkSensors(Index nPackages, const WalkPolicy& policy, WalkVisitor* visitor) = 0;
    // The last walk found the BMC (package 0) failed.
    virtual bool BmcFailed() const = 0;

    // Every FRU device of packages 0 to nPackages - 1 with its area, and a
    // package whose devices could not be known, as ReadFruDevices (bmcfru.h)
    // gives them.
    virtual Outcome ReadFruDevices(Index nPackages, std::vector<FruDevice>* devices, FruPackageFailure* pFailure) = 0;

    // Every sensor's name of packages 0 to nPackages - 1 and each threshold
    // sensor's conversion, as CollectSensorNames (bmcsel.h) keeps them, from
    // the records the source holds: no controller is asked a command.
    // kAnswered when every package was read (*pStatus then the status of a
    // record that could not be had, whose sensor goes unnamed, or 0);
    // otherwise the outcome of the question that failed.
    virtual Outcome CollectSensorNames(Index nPackages, SensorNames* names, ErrorType* pStatus) = 0;

    // Milliseconds left of the bound.
    virtual int LeftMs() const = 0;
    virtual SourceHealth Health() const = 0;
};

// The question that Answer answers (OpcodeOf in pipedata.h), typed:
// Ask<ChassisStatusStruct>(source, 0).
template <typename Answer>
ControllerAnswer<Answer> Ask(Source& source, Index iPackage, Index iUnit = 0) {
    ControllerAnswer<Answer> a;
    Answer value{};
    const Answered r = source.AskRecord(ControllerAnswer<Answer>::kOpCode, iPackage, iUnit, &value, sizeof(Answer));
    a.outcome = r.outcome;
    a.status = r.status;
    a.fServed = r.fServed;
    if (a.Ok()) a.value = value;
    return a;
}

// The controller inventory (opcode 1); false when the source did not give it.
bool AskInventory(Source& source, IpmiInfoType* out);

// The cursor brought up to the log that info describes, the entries it
// lacks asked of package iPackage through source (SelCursor::Update).
SelCursor::Result UpdateSel(Source& source, SelCursor* cursor, Index iPackage, const SelInfoStruct& info,
                            SelCursor::Sink* sink);

// The service over its pipe: questions on links that `links` makes (link
// 0 for single questions, 1 and 2 beside it for the walk's readings), each
// bounded by requestTimeoutMs and all of them together by totalMs from the
// source's making. The links go when the source goes.
class PipeSource final : public Source {
public:
    PipeSource(LinkFactory links, int requestTimeoutMs, int totalMs, SteadyClock clock = nullptr);

    Answered AskRecord(Index opCode, Index iPackage, Index iUnit, void* pAnswer, std::size_t cbAnswer) override;
    bool WalkSensors(Index nPackages, const WalkPolicy& policy, WalkVisitor* visitor) override;
    bool BmcFailed() const override { return fBmcFailed_; }
    Outcome ReadFruDevices(Index nPackages, std::vector<FruDevice>* devices, FruPackageFailure* pFailure) override;
    Outcome CollectSensorNames(Index nPackages, SensorNames* names, ErrorType* pStatus) override;
    int LeftMs() const override { return dialog_.LeftMs(); }
    SourceHealth Health() const override;

    Dialog& dialog() { return dialog_; }
    Link* link(std::size_t i);

private:
    Dialog dialog_;
    LinkFactory makeLink_;
    std::vector<std::unique_ptr<Link>> links_;
    bool fBmcFailed_ = false;
};

}  // namespace bmcclient

#endif
