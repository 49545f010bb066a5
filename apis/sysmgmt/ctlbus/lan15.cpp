// The IPMI 1.5 LAN driver: Get Channel Authentication Capabilities, Get
// Session Challenge and Activate Session, then messages signed with the
// session's authentication type (none, MD2, MD5 or the straight password)
// unless the BMC turned per-message authentication off.
//
// FreeIPMI's workarounds, where they act:
//   authcap          the capabilities' user name and authentication type
//                    checks are skipped
//   idzero           an answer with session ID 0 is taken as the session's
//   forcepermsg      per-message authentication even when the BMC says off
//   unexpectedauth   with per-message authentication off, an answer signed
//                    with the session's type is taken when its code holds
//   endianseq        the BMC's session sequence numbers are byte-swapped
//   noauthcodecheck  answers' authentication codes are not checked
//   nochecksumcheck  answers' checksums are not checked
#include <string.h>

#include <cstring>

#include "landriver.h"
#include "sysmgmt_errors.h"

namespace ctlbus {
namespace lan {

namespace {

std::uint32_t Swapped(std::uint32_t v) {
    return ((v & 0xFF000000u) >> 24) | ((v & 0x00FF0000u) >> 8) | ((v & 0x0000FF00u) << 8) | ((v & 0x000000FFu) << 24);
}

std::string AuthTypeName(std::uint8_t type) {
    switch (type) {
    case IPMI_AUTHENTICATION_TYPE_NONE: return "none";
    case IPMI_AUTHENTICATION_TYPE_MD2: return "MD2";
    case IPMI_AUTHENTICATION_TYPE_MD5: return "MD5";
    case IPMI_AUTHENTICATION_TYPE_STRAIGHT_PASSWORD_KEY: return "straight password";
    default: return "type " + std::to_string(type);
    }
}

// A request body serialized from FreeIPMI's request object.
struct Body {
    std::uint8_t pb[64] = {};
    std::size_t cb = 0;
    bool Take(const Fiid& rq) {
        const int n = rq ? fiid_obj_get_all(rq.get(), pb, sizeof pb) : -1;
        cb = n > 0 ? static_cast<std::size_t>(n) : 0;
        return cb != 0;
    }
    ~Body() { explicit_bzero(pb, sizeof pb); }
};

Outgoing AppRequest(const Body& body, std::uint8_t rqSeq) {
    Outgoing out;
    out.netFn = IPMI_NET_FN_APP_RQ;
    out.lun = IPMI_BMC_IPMB_LUN_BMC;
    out.rqSeq = rqSeq;
    out.pbBody = body.pb;
    out.cbBody = body.cb;
    return out;
}

class Lan15Driver final : public Driver {
public:
    Lan15Driver(const Settings& settings, RoundTrip& roundTrip) : settings_(settings), roundTrip_(roundTrip) {
        // Zero-padded, as the authentication codes take it.
        std::memcpy(password_, settings.password.data(),
                    std::min<std::size_t>(settings.password.size(), sizeof password_));
        std::memcpy(user_, settings.user.data(),
                    std::min<std::size_t>(settings.user.size(), IPMI_MAX_USER_NAME_LENGTH));
    }
    ~Lan15Driver() override {
        explicit_bzero(password_, sizeof password_);
        Forget();
    }

    std::uint32_t Handshake(Link& link, const Bound& bound, RequestCounter& counter, bool fStopOnRefused,
                            bool* pfRefused, std::string* pWhy) override;
    std::size_t Wrap(const Outgoing& out, std::uint8_t* pb, std::size_t cap) override;
    bool Unwrap(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) override;
    bool IsOutsideSession(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) override {
        Lan15Header hdr;
        return UnwrapLan15(pb, cb, &hdr, pIn) && pIn->cbBody >= 2 && hdr.sessionId == 0 &&
               hdr.authType == IPMI_AUTHENTICATION_TYPE_NONE &&
               (hdr.fChecksumsGood || Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_CHECKSUM_CHECK)) &&
               pIn->body[1] != IPMI_COMP_CODE_COMMAND_SUCCESS;
    }
    std::uint32_t BmcSessionId() const override { return sessionId_; }
    std::uint32_t NextSequence() const override { return outboundSeq_; }
    void SetNextSequence(std::uint32_t seq) override { outboundSeq_ = seq; }
    void Forget() override {
        sessionId_ = 0;
        outboundSeq_ = 0;
        window_ = SequenceWindow();
        perMessageOff_ = false;
    }

private:
    bool Has(std::uint32_t flag) const { return (settings_.workarounds & flag) != 0; }
    // Messages are signed with the type the settings asked for, as FreeIPMI
    // signs them, whatever Activate Session's answer names.
    std::uint8_t SentType() const {
        return perMessageOff_ ? IPMI_AUTHENTICATION_TYPE_NONE : settings_.authenticationType;
    }
    bool CodeHolds(const std::uint8_t* pb, std::size_t cb, std::uint8_t type) const {
        return ipmi_lan_check_packet_session_authentication_code(pb, static_cast<unsigned int>(cb), type, password_,
                                                                 IPMI_1_5_MAX_PASSWORD_LENGTH) == 1;
    }
    std::uint32_t Challenge(Link& link, const Bound& bound, RequestCounter& counter, std::uint32_t* pTempId,
                            std::uint8_t* pbChallenge, std::string* pWhy);
    // 0; kRestart when the BMC knows no such temporary session, kAgain
    // when a few tries went unanswered; or a code. *pfAnswered is set
    // once the BMC answered an activation.
    std::uint32_t Activate(Link& link, const Bound& bound, RequestCounter& counter, std::uint32_t tempId,
                           const std::uint8_t* pbChallenge, bool* pfAnswered, std::string* pWhy);

    static constexpr std::uint32_t kRestart = 1;
    static constexpr std::uint32_t kAgain = 2;
    // Tries of Activate Session before a new challenge.
    static constexpr unsigned kActivateTries = 3;
    static constexpr const char* kWrongPassword = ", which is how the BMC refuses a wrong password";

    const Settings& settings_;
    RoundTrip& roundTrip_;
    std::uint8_t password_[IPMI_1_5_MAX_PASSWORD_LENGTH] = {};
    char user_[IPMI_MAX_USER_NAME_LENGTH + 1] = {};
    bool perMessageOff_ = false;
    std::uint32_t sessionId_ = 0;
    std::uint32_t outboundSeq_ = 0;
    SequenceWindow window_;
};

std::uint32_t Lan15Driver::Handshake(Link& link, const Bound& bound, RequestCounter& counter, bool fStopOnRefused,
                                     bool* pfRefused, std::string* pWhy) {
    Forget();
    // The capabilities cost the BMC nothing to ask again: at its own pace.
    Pace pace = PaceOf(settings_, roundTrip_);
    pace.fStopOnRefused = fStopOnRefused;
    Fiid caps(tmpl_cmd_get_channel_authentication_capabilities_rs);
    std::uint32_t err =
        AskAuthenticationCapabilities(link, bound, pace, counter, settings_.privilege, false,
                                      Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_CHECKSUM_CHECK), &caps, pfRefused, pWhy);
    if (err != 0) return err;
    const std::uint8_t type = settings_.authenticationType;
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_AUTHENTICATION_CAPABILITIES) &&
        ipmi_check_authentication_capabilities_username(settings_.user.empty() ? nullptr : user_,
                                                        settings_.password.empty() ? nullptr : "", caps.get()) != 1) {
        if (pWhy != nullptr) *pWhy = "the BMC takes no login of this kind (anonymous, null or named user)";
        return SYSMGMT_ERR_CONNECT;
    }
    perMessageOff_ = !Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_FORCE_PERMSG_AUTHENTICATION) &&
                     caps.Value("authentication_status.per_message_authentication") != 0;
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_AUTHENTICATION_CAPABILITIES) &&
        ipmi_check_authentication_capabilities_authentication_type(type, caps.get()) != 1) {
        if (pWhy != nullptr) *pWhy = "the BMC does not offer authentication type " + AuthTypeName(type);
        return SYSMGMT_ERR_CONNECT;
    }
    // A duplicate of Activate Session can use up the temporary session the
    // challenge made, and a BMC that activated a session whose answer was
    // lost may not answer the same activation again: then a new challenge,
    // while the bound lasts.
    const bool fPerMessageOff = perMessageOff_;
    bool fActivateAnswered = false;
    bool fActivateAsked = false;
    for (int restarts = 0;;) {
        std::uint32_t tempId = 0;
        std::uint8_t challenge[IPMI_CHALLENGE_STRING_LENGTH];
        err = Challenge(link, bound, counter, &tempId, challenge, pWhy);
        if (err == SYSMGMT_ERR_TIMEOUT && fActivateAsked && !fActivateAnswered && !bound.fCallerEnd) {
            // The bound ended between activations none of which was
            // answered, though every challenge was.
            if (pWhy != nullptr) *pWhy = TimeoutWords("Activate Session", bound) + kWrongPassword;
            return SYSMGMT_ERR_CONNECT;
        }
        if (err != 0) return err;
        perMessageOff_ = fPerMessageOff;
        fActivateAsked = true;
        err = Activate(link, bound, counter, tempId, challenge, &fActivateAnswered, pWhy);
        if (err == kAgain) continue;
        if (err != kRestart) return err;
        if (++restarts > 3) {
            if (pWhy != nullptr) *pWhy = "Activate Session: the BMC knew the challenge's session no more, four times";
            return SYSMGMT_ERR_CONNECT;
        }
    }
}

std::uint32_t Lan15Driver::Challenge(Link& link, const Bound& bound, RequestCounter& counter, std::uint32_t* pTempId,
                                     std::uint8_t* pbChallenge, std::string* pWhy) {
    const char* pszStep = "Get Session Challenge";
    Fiid rq(tmpl_cmd_get_session_challenge_rq), rs(tmpl_cmd_get_session_challenge_rs);
    Body body;
    if (!rs || !rq ||
        fill_cmd_get_session_challenge(settings_.authenticationType, user_, IPMI_MAX_USER_NAME_LENGTH, rq.get()) < 0 ||
        !body.Take(rq))
        return OutcomeCode(Outcome::kFailed, pszStep, bound, pWhy);
    Pace pace = PaceOf(settings_, roundTrip_, false);
    std::uint8_t rqSeq = 0;
    Incoming in;
    std::string reconnectWhy;
    const Outcome outcome = Exchange(
        link, bound, pace,
        [&](unsigned attempt, std::uint8_t* pb, std::size_t cap) -> std::size_t {
            // Some BMCs stop answering a challenge asked again from the
            // same port (FreeIPMI's workaround, always on): each try from
            // a new one.
            if (attempt > 0 && link.Reconnect(&reconnectWhy) != 0) return 0;
            rqSeq = counter.Next();
            return WrapLan15(IPMI_AUTHENTICATION_TYPE_NONE, 0, 0, nullptr, AppRequest(body, rqSeq), pb, cap);
        },
        [&](const std::uint8_t* pb, std::size_t cb) {
            return IsSessionlessAnswer(pb, cb, rqSeq, IPMI_CMD_GET_SESSION_CHALLENGE,
                                       Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_CHECKSUM_CHECK), &in)
                       ? Verdict::kTake
                       : Verdict::kDrop;
        });
    if (outcome != Outcome::kTaken) {
        const std::uint32_t err = OutcomeCode(outcome, pszStep, bound, pWhy);
        if (outcome == Outcome::kFailed && !reconnectWhy.empty() && pWhy != nullptr) *pWhy += ": " + reconnectWhy;
        return err;
    }
    const std::uint8_t cc = in.body[1];
    if (cc == IPMI_COMP_CODE_GET_SESSION_CHALLENGE_INVALID_USERNAME ||
        cc == IPMI_COMP_CODE_GET_SESSION_CHALLENGE_NULL_USERNAME_NOT_ENABLED) {
        if (pWhy != nullptr) *pWhy = "user name invalid (the BMC refused it at Get Session Challenge)";
        return SYSMGMT_ERR_CONNECT;
    }
    if (cc == IPMI_COMP_CODE_OUT_OF_SPACE) {
        // No room for the temporary session the challenge makes: how a BMC
        // whose session table is full answers here.
        if (pWhy != nullptr)
            *pWhy =
                SYSMGMT_NO_SLOT_WORDS ": insufficient resources (" + CompletionWords(pszStep, cc) + ", out of space)";
        return SYSMGMT_ERR_CONNECT;
    }
    if (cc != IPMI_COMP_CODE_COMMAND_SUCCESS) {
        if (pWhy != nullptr) *pWhy = CompletionWords(pszStep, cc);
        return SYSMGMT_ERR_CONNECT;
    }
    std::uint64_t tempId;
    if (fiid_obj_set_all(rs.get(), in.body, static_cast<unsigned int>(in.cbBody)) < 0 ||
        !rs.Get("temp_session_id", &tempId) ||
        rs.Data("challenge_string", pbChallenge, IPMI_CHALLENGE_STRING_LENGTH) != IPMI_CHALLENGE_STRING_LENGTH) {
        if (pWhy != nullptr) *pWhy = "Get Session Challenge: the answer is too short";
        return SYSMGMT_ERR_CONNECT;
    }
    *pTempId = static_cast<std::uint32_t>(tempId);
    return 0;
}

std::uint32_t Lan15Driver::Activate(Link& link, const Bound& bound, RequestCounter& counter, std::uint32_t tempId,
                                    const std::uint8_t* pbChallenge, bool* pfAnswered, std::string* pWhy) {
    const char* pszStep = "Activate Session";
    const std::uint8_t type = settings_.authenticationType;
    std::uint32_t initialOutbound = 0;
    while (initialOutbound == 0)
        if (!RandomBytes(&initialOutbound, sizeof initialOutbound))
            return OutcomeCode(Outcome::kFailed, pszStep, bound, pWhy);
    Fiid rq(tmpl_cmd_activate_session_rq), rs(tmpl_cmd_activate_session_rs);
    Body body;
    if (!rs || !rq ||
        fill_cmd_activate_session(type, settings_.privilege, pbChallenge, IPMI_CHALLENGE_STRING_LENGTH, initialOutbound,
                                  rq.get()) < 0 ||
        !body.Take(rq))
        return OutcomeCode(Outcome::kFailed, pszStep, bound, pWhy);
    Pace pace = PaceOf(settings_, roundTrip_, false);
    pace.maxTries = kActivateTries;
    std::uint8_t rqSeq = 0;
    Incoming in;
    Lan15Header hdr;
    const Outcome outcome = Exchange(
        link, bound, pace,
        [&](unsigned, std::uint8_t* pb, std::size_t cap) {
            rqSeq = counter.Next();
            return WrapLan15(type, 0, tempId, password_, AppRequest(body, rqSeq), pb, cap);
        },
        [&](const std::uint8_t* pb, std::size_t cb) {
            if (!UnwrapLan15(pb, cb, &hdr, &in) || in.cbBody < 2) return Verdict::kDrop;
            if (hdr.sessionId != tempId &&
                !(Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_ACCEPT_SESSION_ID_ZERO) && hdr.sessionId == 0) &&
                in.body[1] == IPMI_COMP_CODE_COMMAND_SUCCESS)
                return Verdict::kDrop;
            if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_CHECKSUM_CHECK) && !hdr.fChecksumsGood) return Verdict::kDrop;
            if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_AUTH_CODE_CHECK) && !CodeHolds(pb, cb, type))
                return Verdict::kDrop;
            return in.rqSeq == rqSeq && in.netFn == IPMI_NET_FN_APP_RS && in.body[0] == IPMI_CMD_ACTIVATE_SESSION
                       ? Verdict::kTake
                       : Verdict::kDrop;
        });
    if (outcome == Outcome::kTriesSpent) return kAgain;
    if (outcome == Outcome::kTimedOut && !*pfAnswered && !bound.fCallerEnd) {
        // A BMC ignores an Activate Session whose code it cannot verify:
        // this silence, after it answered the challenge, is how a wrong
        // password shows (FreeIPMI: "password verification timeout").
        if (pWhy != nullptr) *pWhy = TimeoutWords(pszStep, bound) + kWrongPassword;
        return SYSMGMT_ERR_CONNECT;
    }
    if (outcome != Outcome::kTaken) return OutcomeCode(outcome, pszStep, bound, pWhy);
    *pfAnswered = true;
    const std::uint8_t cc = in.body[1];
    switch (cc) {
    case IPMI_COMP_CODE_COMMAND_SUCCESS: break;
    case IPMI_COMP_CODE_ACTIVATE_SESSION_INVALID_SESSION_ID: return kRestart;
    case IPMI_COMP_CODE_ACTIVATE_SESSION_NO_SESSION_SLOT_AVAILABLE:
    case IPMI_COMP_CODE_ACTIVATE_SESSION_NO_SLOT_AVAILABLE_FOR_GIVEN_USER:
    case IPMI_COMP_CODE_ACTIVATE_SESSION_NO_SLOT_AVAILABLE_TO_SUPPORT_USER:
        if (pWhy != nullptr)
            *pWhy = SYSMGMT_NO_SLOT_WORDS ": insufficient resources (" + CompletionWords(pszStep, cc) + ")";
        return SYSMGMT_ERR_CONNECT;
    case IPMI_COMP_CODE_ACTIVATE_SESSION_EXCEEDS_PRIVILEGE_LEVEL:
    case IPMI_COMP_CODE_INSUFFICIENT_PRIVILEGE_LEVEL:
        if (pWhy != nullptr)
            *pWhy = "privilege level " + PrivilegeName(settings_.privilege) + " cannot be obtained for this user";
        return SYSMGMT_ERR_CONNECT;
    default:
        if (pWhy != nullptr) *pWhy = CompletionWords(pszStep, cc);
        return SYSMGMT_ERR_CONNECT;
    }
    std::uint64_t id, inbound, active;
    if (fiid_obj_set_all(rs.get(), in.body, static_cast<unsigned int>(in.cbBody)) < 0 || !rs.Get("session_id", &id) ||
        !rs.Get("initial_inbound_sequence_number", &inbound) || !rs.Get("authentication_type", &active)) {
        if (pWhy != nullptr) *pWhy = "Activate Session: the answer is too short";
        return SYSMGMT_ERR_CONNECT;
    }
    sessionId_ = static_cast<std::uint32_t>(id);
    outboundSeq_ = static_cast<std::uint32_t>(inbound);
    // The window starts just below the number this answer carries: BMCs
    // differ on whether it counts (ipmi_sim sends its first message of
    // the session with the same number again, which FreeIPMI drops and so
    // waits a retransmission at every open), and some are off by one.
    window_ = SequenceWindow();
    window_.highest =
        (Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_BIG_ENDIAN_SEQUENCE_NUMBER) ? Swapped(hdr.seq) : hdr.seq) - 1;
    // A BMC that said per-message authentication is off and then activated
    // the session with a real type signs every message anyway.
    if (perMessageOff_ && active != IPMI_AUTHENTICATION_TYPE_NONE) perMessageOff_ = false;
    return 0;
}

std::size_t Lan15Driver::Wrap(const Outgoing& out, std::uint8_t* pb, std::size_t cap) {
    return WrapLan15(SentType(), outboundSeq_++, sessionId_, password_, out, pb, cap);
}

bool Lan15Driver::Unwrap(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) {
    Lan15Header hdr;
    if (!UnwrapLan15(pb, cb, &hdr, pIn) || pIn->cbBody < 2) return false;
    if (hdr.sessionId != sessionId_) {
        const bool fZeroTaken = Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_ACCEPT_SESSION_ID_ZERO) && hdr.sessionId == 0;
        // A BMC that fails a request may answer outside the session; its
        // code below still has to hold.
        if (!fZeroTaken && pIn->body[1] == IPMI_COMP_CODE_COMMAND_SUCCESS) return false;
    }
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_CHECKSUM_CHECK) && !hdr.fChecksumsGood) return false;
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_AUTH_CODE_CHECK)) {
        bool fHolds = CodeHolds(pb, cb, SentType());
        if (!fHolds && perMessageOff_ && Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_CHECK_UNEXPECTED_AUTHCODE))
            fHolds = CodeHolds(pb, cb, settings_.authenticationType);
        if (!fHolds) return false;
    }
    const std::uint32_t seq =
        Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_BIG_ENDIAN_SEQUENCE_NUMBER) ? Swapped(hdr.seq) : hdr.seq;
    return TakeSequence(&window_, seq, false);
}

}  // namespace

std::unique_ptr<Driver> MakeLan15Driver(const Settings& settings, RoundTrip& roundTrip) {
    return std::make_unique<Lan15Driver>(settings, roundTrip);
}

}  // namespace lan
}  // namespace ctlbus
