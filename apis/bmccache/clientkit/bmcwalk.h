// bmcwalk: questions to the service within one time bound, the one decoder
// of its record answers, and the one walk over its packages and sensors
// that bmcquery and bmcexporter share.
//
//   bmcclient::Client c0, c1, c2;
//   bmcclient::ClientLink records(&c0), reading0(&c1), reading1(&c2);
//   bmcclient::Dialog dialog(5000, 8000);       // per question, whole walk
//   bmcclient::SensorWalk walk(&dialog, {&records, &reading0, &reading1}, policy);
//   walk.Run(nPackages, &visitor);              // visitor.OnSensor(answer)...
//
// A Dialog bounds every question by what is left of its whole timeout and
// asks nothing once that is spent or once the service has gone; it asks a
// sensor's record with opcode 13 and falls back to 12, for good, when a
// service too old to know 13 answers it with nothing.
//
// The walk asks each sensor's record and reading together, and once a
// controller has answered in this walk it queues the next reading before
// the last one is in, so that the service never waits for the client
// between two questions. Hence three links: records on one, readings
// alternating on two. A controller that fails mid-walk costs at most one
// more wait. Nothing is kept between walks; nothing here is thread-safe:
// one Dialog and one walk per thread.
#ifndef VANTIX_BMCCACHE_BMCWALK_H
#define VANTIX_BMCCACHE_BMCWALK_H

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "bmcclient.h"
#include "pipedata.h"

namespace bmcclient {

// One question in flight at a time: Send, then Wait for its answer. A Send
// while an answer is still awaited gives that one up.
class Link {
public:
    virtual ~Link() = default;
    virtual Result Send(const RequestBlock& request, int timeoutMs) = 0;
    virtual Result Wait(ResponseBlock* response) = 0;
    // The errno behind the last failure, 0 if there was none.
    virtual int LastErrno() const = 0;
};

// Makes a new link, for a user that needs several at once.
using LinkFactory = std::function<std::unique_ptr<Link>()>;

// A Link over a Client that the caller keeps.
class ClientLink final : public Link {
public:
    explicit ClientLink(Client* client) : client_(client) {}
    Result Send(const RequestBlock& request, int timeoutMs) override {
        client_->SetTimeout(timeoutMs);
        return client_->Send(request);
    }
    Result Wait(ResponseBlock* response) override { return client_->Wait(response); }
    int LastErrno() const override { return client_->LastErrno(); }

private:
    Client* client_;
};

// What became of one question.
enum class Outcome {
    kAnswered,  // a whole response (see its status)
    kGone,      // the service is not running, or went away
    kHeldUp,    // no answer within a whole request timeout: the service is
                // waiting on a controller that does not answer
    kNoAnswer,  // anything else; a question cut short by the bound too
    kNotAsked,  // nothing was sent
};

// What a record answer (opcode 12 or 13) holds. The service zeroes the
// whole PipeSDR and then copies in the fields of a record whose SDR version
// the answering opcode carries (kPipeSdrVersions for 12, which leaves out
// 51h, kSensorRecordVersions for 13) and whose type is a full or compact
// sensor record; of any other record only the bare header comes: its ID,
// sdrVersion 1 and recordLength 17. A bare header is therefore the mark of
// a record whose fields were not carried, whichever opcode answered: under
// 12 every record of version 51h, under either one whose version or type
// the service does not know. Its owner, units and kind must then come from
// elsewhere (the package, the reading).
struct SensorRecord {
    PipeSDR sdr{};
    bool fFields = false;  // the sensor's fields are carried, not only its ID
};

// False unless rsp is a whole record answer (opcode 12 or 13, status 0,
// cbData 41).
bool DecodeRecord(const ResponseBlock& rsp, SensorRecord* out);

// The clock that the bound is kept by; tests pass one of their own.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class Dialog {
public:
    // requestTimeoutMs bounds each question, totalTimeoutMs (0: none) all
    // of them together from now on.
    explicit Dialog(int requestTimeoutMs, int totalTimeoutMs = 0, SteadyClock now = nullptr);

    // One question on its way.
    class Pending {
    public:
        bool Sent() const { return fSent_; }

    private:
        friend class Dialog;
        Link* link_ = nullptr;
        RequestBlock request_{};
        bool fSent_ = false;
        int timeoutMs_ = 0;
        Outcome early_ = Outcome::kNotAsked;
    };

    // Sends the question on link unless the service has gone or no time is
    // left (Wait then tells which). params only for the opcodes that read
    // them (22).
    void Send(Pending* q, Link* link, Index opCode, Index iPackage = 0, Index iUnit = 0,
              const ParamsType& params = ParamsType{});
    // The answer in *rsp (zeroed when there is none).
    Outcome Wait(Pending* q, ResponseBlock* rsp);
    // Forgets the question without waiting: its link gives the answer up
    // at its next Send.
    void Drop(Pending* q);
    Outcome Ask(Link* link, Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp,
                const ParamsType& params = ParamsType{});

    // The sensor's record, by opcode 13, or 12 for good once a service has
    // answered 13 with nothing.
    void SendRecord(Pending* q, Link* link, Index iPackage, Index iUnit);
    Outcome WaitRecord(Pending* q, ResponseBlock* rsp);
    Outcome AskRecord(Link* link, Index iPackage, Index iUnit, ResponseBlock* rsp);

    bool ServiceGone() const { return fServiceGone_; }
    // Why the service was found gone: the errno of opening its request
    // pipe (ENOENT no pipe, ENXIO nobody serving it, EACCES not this
    // user's); 0 while it has not been.
    int ServiceErrno() const { return serviceErrno_; }
    // The last question that was not answered: what the link said, and the
    // errno behind it.
    Result LastFailure() const { return lastFailure_; }
    int LastFailureErrno() const { return lastErrno_; }
    int RequestTimeoutMs() const { return requestTimeoutMs_; }
    // The whole bound ran out: a question went unasked, or was cut short,
    // for want of time, whatever the service and its BMC did.
    bool BoundSpent() const { return fBoundSpent_; }
    // Milliseconds left of the whole bound (requestTimeoutMs without one).
    int LeftMs() const;

private:
    void Failed(Result r, Link* link);

    int requestTimeoutMs_;
    bool fBounded_;
    SteadyClock now_;
    std::chrono::steady_clock::time_point deadline_;
    Index recordOpCode_ = OP_GET_SENSOR_RECORD;
    bool fServiceGone_ = false;
    bool fBoundSpent_ = false;
    int serviceErrno_ = 0;
    Result lastFailure_ = Result::kOk;
    int lastErrno_ = 0;
};

// A controller failure behind a status: the controller or the way to it.
bool ControllerFailed(ErrorType status);

// The answer to one of a controller's own questions (opcodes 14 to 19),
// typed by its record; the opcode is the record's (OpcodeOf in
// pipedata.h).
template <typename Answer>
struct ControllerAnswer {
    static constexpr Index kOpCode = OpcodeOf<Answer>::value;
    Outcome outcome = Outcome::kNotAsked;
    ErrorType status = 0;  // the service's status, when answered
    // False when a service too old to know the opcode answered it (status
    // 0 and cbData 0), or when the answer had another size than Answer.
    bool fServed = false;
    Answer value{};  // filled when Ok()
    bool Ok() const { return outcome == Outcome::kAnswered && status == 0 && fServed; }
};

// The controller of package iPackage asked the question that Answer
// answers: Ask<ChassisStatusStruct>(dialog, link, 0). iUnit is the record
// ID for SelEntryStruct (SYSMGMT_SEL_FIRST_ENTRY, SYSMGMT_SEL_LAST_ENTRY,
// or an entry's ID), the sensor's index for SensorConversionStruct (which
// the service answers from its own copy of the record), 0 for the others.
template <typename Answer>
ControllerAnswer<Answer> Ask(Dialog* dialog, Link* link, Index iPackage, Index iUnit = 0) {
    ControllerAnswer<Answer> a;
    ResponseBlock rsp;
    a.outcome = dialog->Ask(link, ControllerAnswer<Answer>::kOpCode, iPackage, iUnit, &rsp);
    if (a.outcome != Outcome::kAnswered) return a;
    a.status = rsp.status;
    a.fServed = rsp.cbData == sizeof(Answer);
    if (a.status == 0 && a.fServed) std::memcpy(&a.value, &rsp.data, sizeof(Answer));
    return a;
}

struct PackageAnswer {
    Index iPackage = 0;
    Outcome outcome = Outcome::kNotAsked;
    ErrorType status = 0;
    PkgInfoType info{};
};

// What the service told about one sensor.
struct SensorAnswer {
    Index iPackage = 0;
    Index iSensor = 0;
    Byte controller = 0x20;  // IPMB address of the sensor's owner
    Outcome recordOutcome = Outcome::kNotAsked;
    ErrorType recordStatus = 0;
    bool fRecord = false;        // a record answer with status 0 arrived
    bool fRecordFields = false;  // it carries the sensor's fields, not only its ID
    PipeSDR record{};
    Outcome readingOutcome = Outcome::kNotAsked;
    bool fReading = false;  // a reading answer arrived (see readingStatus)
    ErrorType readingStatus = 0;
    SensorReadingStruct reading{};
};

struct WalkPolicy {
    // Ask each package (opcode 2) before its sensors and walk as many as it
    // counts, reporting it to OnPackage. Without it a package's sensors are
    // walked until the service says there is no such sensor, which spares a
    // round trip to each package's controller; the package is then asked
    // only for a record without its fields, for the controller's address.
    bool fAskPackages = false;
    // After a controller failed in this walk (a status that blames it, or
    // no answer within a whole request timeout), ask none of its remaining
    // readings: the service would spend its whole controller timeout on
    // each. They come as not asked. Behind a failed BMC (package 0) no
    // satellite answers either: with fAskPackages their packages are not
    // asked (OnPackage hears them as not asked) and their sensors are
    // walked to the service's "no such sensor". A controller then costs
    // the walk one controller timeout, or two when it fails in the middle
    // of its readings (the one already on its way is waited for).
    bool fSkipFailedControllers = false;
};

class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // Each returns false to end the walk there.
    virtual bool OnPackage(const PackageAnswer& package) {
        (void)package;
        return true;
    }
    virtual bool OnSensor(const SensorAnswer& sensor) = 0;
};

struct WalkLinks {
    Link* records;
    Link* reading0;
    Link* reading1;
};

class SensorWalk {
public:
    SensorWalk(Dialog* dialog, const WalkLinks& links, WalkPolicy policy);

    // Walks packages 0 to nPackages - 1 until the visitor, the service or
    // the dialog's bound ends it. False when the visitor ended it.
    bool Run(Index nPackages, WalkVisitor* visitor);

    // A controller failure on the BMC (package 0) was seen.
    bool BmcFailed() const { return fBmcFailed_; }

private:
    struct Package;
    bool WalkPackage(Index iPackage, WalkVisitor* visitor);
    void TakePackage(Package* pkg, Outcome o, const ResponseBlock& rsp);
    void AskAddress(Package* pkg);
    bool CountSensors(Package* pkg, WalkVisitor* visitor, Index* pnSensors);
    void MarkFailed(Package* pkg);
    bool Skipping(const Package& pkg) const;

    Dialog* dialog_;
    WalkLinks links_;
    WalkPolicy policy_;
    bool fBmcFailed_ = false;
};

}  // namespace bmcclient

#endif
