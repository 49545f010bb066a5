// The LAN session: its open over the host's addresses, requests and their
// bridging, the probe of an idle session, and Close Session.
#include "lansession.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "sysmgmt_errors.h"

namespace ctlbus {
namespace lan {

namespace {

// The longest request body a caller may give; FreeIPMI's raw requests
// stop there too.
constexpr std::size_t kMaxRequestData = 255;

std::int64_t Nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool IsBridged(const Request& rq) { return rq.bAddress != kBmcAddress || rq.bChannel != 0; }

// What a failed Send Message says, as the library said it when FreeIPMI
// judged it: the controller behind the BMC did not answer in time, the BMC
// was busy or took the request for a bad one, or the bridge itself failed.
std::uint32_t SendMessageCode(std::uint8_t cc) {
    switch (cc) {
    case IPMI_COMP_CODE_COMMAND_TIMEOUT: return SYSMGMT_ERR_TIMEOUT;
    case IPMI_COMP_CODE_NODE_BUSY:
    case IPMI_COMP_CODE_OUT_OF_SPACE:
    case IPMI_COMP_CODE_SDR_REPOSITORY_IN_UPDATE_MODE:
    case IPMI_COMP_CODE_DEVICE_IN_FIRMWARE_UPDATE_MODE:
    case IPMI_COMP_CODE_BMC_INITIALIZATION_IN_PROGRESS:
    case IPMI_COMP_CODE_INSUFFICIENT_PRIVILEGE_LEVEL:
    case IPMI_COMP_CODE_INVALID_COMMAND:
    case IPMI_COMP_CODE_COMMAND_INVALID_FOR_LUN:
    case IPMI_COMP_CODE_REQUEST_DATA_LENGTH_INVALID:
    case IPMI_COMP_CODE_REQUEST_DATA_LENGTH_LIMIT_EXCEEDED:
    case IPMI_COMP_CODE_PARAMETER_OUT_OF_RANGE:
    case IPMI_COMP_CODE_INVALID_DATA_FIELD_IN_REQUEST: return SYSMGMT_ERR_TRANSPORT;
    default: return SYSMGMT_ERR_BRIDGE;
    }
}

// The request's command byte and data, for the LAN message or the IPMB
// message inside Send Message.
struct Body {
    std::uint8_t pb[kMaxBody];
    std::size_t cb = 0;
};

Body CommandBody(const Request& rq) {
    Body b;
    b.pb[0] = rq.bCmd;
    if (rq.cbData != 0) std::memcpy(b.pb + 1, rq.pbData, rq.cbData);
    b.cb = rq.cbData + 1;
    return b;
}

// Send Message to rq's controller, the IPMB message inside made with
// rqSeq (the answer comes back with it).
bool SendMessageBody(const Request& rq, std::uint8_t rqSeq, Body* pOut) {
    Fiid hdr(tmpl_ipmb_msg_hdr_rq), cmd(tmplRawMessage), ipmb(tmpl_ipmb_msg), send(tmpl_cmd_send_message_rq);
    if (!hdr || !cmd || !ipmb || !send) return false;
    const Body inner = CommandBody(rq);
    std::uint8_t message[kMaxBody];
    int cb;
    if (fill_ipmb_msg_hdr(rq.bAddress, rq.bNetFn, rq.bLun, IPMI_SLAVE_ADDRESS_BMC, IPMI_BMC_IPMB_LUN_SMS_MSG_LUN, rqSeq,
                          hdr.get()) < 0 ||
        fiid_obj_set_all(cmd.get(), inner.pb, static_cast<unsigned int>(inner.cb)) < 0 ||
        assemble_ipmi_ipmb_msg(hdr.get(), cmd.get(), ipmb.get(), IPMI_INTERFACE_FLAGS_DEFAULT) < 0 ||
        (cb = fiid_obj_get_all(ipmb.get(), message, sizeof message)) <= 0 ||
        fill_cmd_send_message(rq.bChannel, IPMI_SEND_MESSAGE_AUTHENTICATION_NOT_REQUIRED,
                              IPMI_SEND_MESSAGE_ENCRYPTION_NOT_REQUIRED,
                              IPMI_SEND_MESSAGE_TRACKING_OPERATION_TRACKING_REQUEST, message,
                              static_cast<unsigned int>(cb), send.get()) < 0)
        return false;
    const int n = fiid_obj_get_all(send.get(), pOut->pb, sizeof pOut->pb);
    if (n <= 0) return false;
    pOut->cb = static_cast<std::size_t>(n);
    return true;
}

std::uint32_t CallCode(Outcome outcome) {
    switch (outcome) {
    case Outcome::kTaken: return 0;
    case Outcome::kTimedOut:
    case Outcome::kTriesSpent: return SYSMGMT_ERR_TIMEOUT;
    case Outcome::kCancelled: return SYSMGMT_ERR_CANCELLED;
    default: return SYSMGMT_ERR_TRANSPORT;
    }
}

}  // namespace

Session::Session(const Settings& settings) : settings_(settings) {
    wire_.driver = MakeDriver();
    // A first requester sequence number the BMC has not seen from a
    // session of this host before, as FreeIPMI starts at random too.
    RandomBytes(&counter_.rqSeq, sizeof counter_.rqSeq);
    counter_.rqSeq = static_cast<std::uint8_t>(counter_.rqSeq % (IPMI_LAN_REQUESTER_SEQUENCE_NUMBER_MAX + 1));
}

Session::~Session() { Close(CallLimit()); }

std::unique_ptr<Driver> Session::MakeDriver() {
    return settings_.interface == Interface::kLan15 ? MakeLan15Driver(settings_, roundTrip_)
                                                    : MakeLan20Driver(settings_, roundTrip_);
}

void Session::Heard() { lastHeard_.store(Nanoseconds(Clock::now())); }

Clock::duration Session::IdleFor() const {
    const std::int64_t last = lastHeard_.load();
    const std::int64_t now = Nanoseconds(Clock::now());
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(now > last ? now - last : 0));
}

SessionState Session::State() const {
    SessionState s;
    s.fOpen = open_.load();
    s.fAnswered = answered_.load();
    s.idle = s.fOpen ? IdleFor() : Clock::duration::zero();
    s.opens = opens_;
    s.roundTrip = roundTrip_.Smoothed();
    s.retransmitMs = roundTrip_.RetransmitMs(settings_.retransmissionTimeoutMs);
    s.lastOpenError = lastOpenError_;
    s.lastOpenWhy = lastOpenWhy_;
    return s;
}

Bound Session::BoundOf(const CallLimit& limit, Clock::time_point start) const {
    Bound b;
    const Clock::time_point settingsEnd = start + std::chrono::milliseconds(settings_.sessionTimeoutMs);
    b.fCallerEnd = limit.deadline < settingsEnd;
    b.end = b.fCallerEnd ? limit.deadline : settingsEnd;
    b.cancelFd = limit.cancelFd;
    return b;
}

std::uint32_t Session::Open(const CallLimit& limit, std::string* pWhy) {
    const Clock::time_point start = Clock::now();
    if (start >= limit.deadline) {
        if (pWhy != nullptr) *pWhy = "the deadline had passed before the session was opened";
        return SYSMGMT_ERR_TIMEOUT;
    }
    return OpenWithin(BoundOf(limit, start), pWhy);
}

void Session::OpenFailed(std::uint32_t err, const std::string& why) {
    lastOpenError_ = err;
    lastOpenWhy_ = why;
}

std::uint32_t Session::Handshake(Wire& wire, const Bound& bound, std::string* pWhy) {
    if (!InitCrypto()) {
        *pWhy = "FreeIPMI's crypto library did not start";
        return SYSMGMT_ERR_TRANSPORT;
    }
    std::vector<Address> addresses;
    std::uint32_t err = Resolve(settings_.host, settings_.port, bound, &addresses, pWhy);
    if (err != 0) return err;
    // The first address that takes a socket and is not refused by its
    // port; silence is not a refusal, so a silent first address is waited
    // for to the end of the bound.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        err = wire.link.Connect(addresses[i], pWhy);
        if (err != 0) continue;
        bool fRefused = false;
        err = wire.driver->Handshake(wire.link, bound, counter_, i + 1 < addresses.size(), &fRefused, pWhy);
        if (err == 0 || !fRefused) break;
    }
    return err;
}

std::uint32_t Session::OpenWithin(const Bound& bound, std::string* pWhy) {
    std::string why;
    Wire fresh;
    fresh.driver = MakeDriver();
    std::uint32_t err = Handshake(fresh, bound, &why);
    if (err == 0) {
        err = SetPrivilege(fresh, bound, &why);
        // Active at the BMC already: closed, so that it frees the slot.
        if (err != 0) Shut(fresh, bound, false);
    }
    if (err != 0) {
        fresh.link.Close();
        fresh.driver->Forget();
        const std::string words = std::string(settings_.interface == Interface::kLan15 ? "LAN 1.5" : "LAN 2.0") +
                                  " session to " + HostAndPort(settings_.host, settings_.port) + ": " + why;
        OpenFailed(err, words);
        if (pWhy != nullptr) *pWhy = words;
        return err;
    }
    // The BMC answers again: the session in doubt goes now, so that it does
    // not hold a slot until the BMC's idle drop.
    if (open_.load()) Shut(wire_, bound, false);
    wire_ = std::move(fresh);
    Heard();
    answered_.store(true);
    open_.store(true);
    ++opens_;
    OpenFailed(0, "");
    return 0;
}

std::uint32_t Session::SetPrivilege(Wire& wire, const Bound& bound, std::string* pWhy) {
    const char* pszStep = "Set Session Privilege Level";
    Fiid rq(tmpl_cmd_set_session_privilege_level_rq);
    std::uint8_t data[8];
    int cb;
    if (!rq || fill_cmd_set_session_privilege_level(settings_.privilege, rq.get()) < 0 ||
        (cb = fiid_obj_get_all(rq.get(), data, sizeof data)) < 1)
        return OutcomeCode(Outcome::kFailed, pszStep, bound, pWhy);
    Request request;
    request.bNetFn = IPMI_NET_FN_APP_RQ;
    request.bCmd = data[0];
    request.pbData = data + 1;
    request.cbData = static_cast<std::size_t>(cb - 1);
    Incoming in;
    const Outcome outcome = Transact(wire, request, bound, PaceOf(settings_, roundTrip_), &in, nullptr);
    if (outcome != Outcome::kTaken) return OutcomeCode(outcome, pszStep, bound, pWhy);
    const std::uint8_t cc = in.body[1];
    if (cc == IPMI_COMP_CODE_SET_SESSION_PRIVILEGE_LEVEL_REQUESTED_LEVEL_NOT_AVAILABLE_FOR_USER ||
        cc == IPMI_COMP_CODE_SET_SESSION_PRIVILEGE_LEVEL_REQUESTED_LEVEL_EXCEEDS_USER_PRIVILEGE_LIMIT) {
        if (pWhy != nullptr)
            *pWhy = "privilege level " + PrivilegeName(settings_.privilege) + " cannot be obtained for this user (" +
                    CompletionWords(pszStep, cc) + ")";
        return SYSMGMT_ERR_CONNECT;
    }
    if (cc != IPMI_COMP_CODE_COMMAND_SUCCESS) {
        if (pWhy != nullptr) *pWhy = CompletionWords(pszStep, cc);
        return SYSMGMT_ERR_CONNECT;
    }
    return 0;
}

Outcome Session::Transact(Wire& wire, const Request& request, const Bound& bound, const Pace& pace, Incoming* pAnswer,
                          std::uint8_t* pSendMessageCode) {
    const bool fBridged = IsBridged(request);
    const std::uint8_t netFnAnswer = static_cast<std::uint8_t>(request.bNetFn | 1);
    // Every try is a request of its own, with its own requester sequence
    // number; an answer to any of the last few is this request's answer (a
    // try sent again before a slow answer came costs nothing then), while a
    // late answer to an earlier request is not taken for this one's.
    constexpr unsigned kTracked = 16;
    std::uint8_t rqSeqs[kTracked] = {};
    std::uint32_t sequences[kTracked] = {};
    unsigned nTries = 0;
    int answered = -1;
    const auto tryOf = [&](std::uint8_t rqSeq) -> int {
        for (unsigned k = 0; k < nTries && k < kTracked; ++k) {
            const unsigned attempt = nTries - 1 - k;
            if (rqSeqs[attempt % kTracked] == rqSeq) return static_cast<int>(attempt);
        }
        return -1;
    };
    bool fAcked = false;
    const Body plain = fBridged ? Body() : CommandBody(request);
    const Outcome outcome = Exchange(
        wire.link, bound, pace,
        [&](unsigned attempt, std::uint8_t* pb, std::size_t cap) -> std::size_t {
            const std::uint8_t rqSeq = counter_.Next();
            rqSeqs[attempt % kTracked] = rqSeq;
            nTries = attempt + 1;
            if (wire.fAnswered && wire.driver->NextSequence() - wire.answeredSequence > kSequenceAhead)
                wire.driver->SetNextSequence(wire.answeredSequence + 1);
            sequences[attempt % kTracked] = wire.driver->NextSequence();
            Outgoing out;
            out.rqSeq = rqSeq;
            Body bridged;
            if (fBridged) {
                if (!SendMessageBody(request, rqSeq, &bridged)) return 0;
                out.netFn = IPMI_NET_FN_APP_RQ;
                out.lun = IPMI_BMC_IPMB_LUN_BMC;
                out.pbBody = bridged.pb;
                out.cbBody = bridged.cb;
            } else {
                out.netFn = request.bNetFn;
                out.lun = request.bLun;
                out.pbBody = plain.pb;
                out.cbBody = plain.cb;
            }
            return wire.driver->Wrap(out, pb, cap);
        },
        [&](const std::uint8_t* pb, std::size_t cb) -> Judged {
            const auto fSendMessageAnswer = [&] {
                return pAnswer->netFn == IPMI_NET_FN_APP_RS && pAnswer->body[0] == IPMI_CMD_SEND_MESSAGE;
            };
            if (!wire.driver->Unwrap(pb, cb, pAnswer)) {
                // A failure answered outside the session, to one of these
                // tries: the BMC no longer knows the session.
                const bool fGone = wire.driver->IsOutsideSession(pb, cb, pAnswer) && tryOf(pAnswer->rqSeq) >= 0 &&
                                   (fBridged ? fSendMessageAnswer()
                                             : pAnswer->netFn == netFnAnswer && pAnswer->body[0] == request.bCmd);
                return fGone ? Verdict::kGone : Verdict::kDrop;
            }
            // Whatever this session's BMC says, it still knows the session.
            Heard();
            const int attempt = tryOf(pAnswer->rqSeq);
            if (attempt < 0) return Verdict::kDrop;
            if (fBridged && !fAcked && fSendMessageAnswer()) {
                // The BMC took the request on (or refused it); the
                // controller's answer follows in a message of its own, as
                // FreeIPMI takes it.
                fAcked = true;
                if (pAnswer->body[1] == IPMI_COMP_CODE_COMMAND_SUCCESS) return Verdict::kProgress;
                if (pSendMessageCode != nullptr) *pSendMessageCode = pAnswer->body[1];
                answered = attempt;
                return Judged(Verdict::kTake, attempt);
            }
            if (pAnswer->netFn != netFnAnswer || pAnswer->body[0] != request.bCmd) return Verdict::kDrop;
            answered = attempt;
            return Judged(Verdict::kTake, attempt);
        });
    if (outcome == Outcome::kTaken && answered >= 0) {
        wire.fAnswered = true;
        wire.answeredSequence = sequences[static_cast<unsigned>(answered) % kTracked];
    }
    return outcome;
}

std::uint32_t Session::Call(const Request& request, std::vector<std::uint8_t>* pResponse, const CallLimit& limit) {
    pResponse->clear();
    const Clock::time_point start = Clock::now();
    if (start >= limit.deadline) return SYSMGMT_ERR_TIMEOUT;
    if (IsCancelled(limit.cancelFd)) return SYSMGMT_ERR_CANCELLED;
    if (request.cbData > kMaxRequestData || (request.cbData != 0 && request.pbData == nullptr))
        return SYSMGMT_ERR_INVALID_ARGUMENT;
    const Bound bound = BoundOf(limit, start);
    // What State() tells of a failed open is this call's.
    OpenFailed(0, "");
    const bool fWasOpen = open_.load();
    if (!fWasOpen) {
        const std::uint32_t err = OpenWithin(bound, nullptr);
        if (err != 0) return err;
    }
    Pace pace = PaceOf(settings_, roundTrip_);
    // The probe of an idle session, or of one in doubt: a few tries, and at
    // most half of what is left, so that a new session and the request
    // again fit in the other half.
    Bound first = bound;
    const bool fProbe = fWasOpen && (IdleFor() >= kProbeAfterIdle || !answered_.load());
    if (fProbe) {
        pace.maxTries = kProbeTries;
        const Clock::time_point now = Clock::now();
        first.end = std::min(bound.end, now + (bound.end - now) / 2);
    }
    Incoming in;
    std::uint8_t sendMessageCode = IPMI_COMP_CODE_COMMAND_SUCCESS;
    Outcome outcome = Transact(wire_, request, first, pace, &in, &sendMessageCode);
    if (fProbe && outcome == Outcome::kTimedOut && Clock::now() < bound.end) outcome = Outcome::kTriesSpent;
    if (outcome == Outcome::kTriesSpent || outcome == Outcome::kGone) {
        // The probe met silence, or the BMC said it knows no such session:
        // it dropped the session or restarted. A new one, and the request
        // again, in what is left of the bound. A session the BMC says it
        // does not know needs no Close Session; one that is only silent is
        // kept until the new one is open.
        if (outcome == Outcome::kGone) Drop();
        const std::uint32_t err = OpenWithin(bound, nullptr);
        if (err != 0) {
            answered_.store(false);
            return err;
        }
        pace = PaceOf(settings_, roundTrip_);
        outcome = Transact(wire_, request, bound, pace, &in, &sendMessageCode);
        // The same from a session just opened is the BMC's answer to the
        // request itself (some answer every failure outside the session).
        if (outcome == Outcome::kGone) {
            if (IsBridged(request)) return SendMessageCode(in.body[1]);
            outcome = Outcome::kTaken;
        }
    }
    // A call that heard nothing at all from the BMC leaves the session in
    // doubt: the next call probes it.
    if (outcome == Outcome::kTaken)
        answered_.store(true);
    else if (outcome == Outcome::kTimedOut && lastHeard_.load() < Nanoseconds(start))
        answered_.store(false);
    if (outcome != Outcome::kTaken) return CallCode(outcome);
    if (sendMessageCode != IPMI_COMP_CODE_COMMAND_SUCCESS) return SendMessageCode(sendMessageCode);
    pResponse->assign(in.body + 1, in.body + in.cbBody);
    return 0;
}

void Session::Shut(Wire& wire, const Bound& bound, bool fWait) {
    Fiid rq(tmpl_cmd_close_session_rq);
    std::uint8_t data[16];
    int cb;
    if (rq && fill_cmd_close_session(wire.driver->BmcSessionId(), nullptr, rq.get()) == 0 &&
        (cb = fiid_obj_get_all(rq.get(), data, sizeof data)) > 1 && wire.link.IsConnected()) {
        Request request;
        request.bNetFn = IPMI_NET_FN_APP_RQ;
        request.bCmd = data[0];
        request.pbData = data + 1;
        request.cbData = static_cast<std::size_t>(cb - 1);
        // FreeIPMI's close: one try, its answer awaited for one
        // retransmission timeout, its completion code not judged. One
        // that is not waited for is sent whatever the bound, since it
        // costs no wait and frees the BMC's slot.
        Pace pace = PaceOf(settings_, roundTrip_);
        pace.maxTries = 1;
        pace.fSendOnly = !fWait || Clock::now() >= bound.end || IsCancelled(bound.cancelFd);
        Incoming in;
        Transact(wire, request, pace.fSendOnly ? Bound() : bound, pace, &in, nullptr);
    }
    wire.link.Close();
    wire.driver->Forget();
}

void Session::Drop() {
    open_.store(false);
    wire_.link.Close();
    wire_.driver->Forget();
}

void Session::Close(const CallLimit& limit) {
    if (open_.exchange(false)) Shut(wire_, BoundOf(limit, Clock::now()), true);
    Drop();
}

}  // namespace lan
}  // namespace ctlbus
