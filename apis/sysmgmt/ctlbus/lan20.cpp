// The LAN 2.0 (RMCP+) driver: Get Channel Authentication Capabilities (in
// an IPMI 1.5 packet), Open Session, RAKP 1 to 4, then messages with the
// cipher suite's integrity and confidentiality, keyed by the session keys
// that FreeIPMI's helpers derive.
//
// Each Open Session proposes a new console session ID, and every try of
// every step a new message tag, so that an answer to an earlier try or an
// earlier open is dropped rather than read as this one's. When the BMC
// says the session that RAKP names is gone or unknown (a duplicate of an
// earlier message used it up), the handshake starts again at Open Session,
// a few times, within the bound.
//
// FreeIPMI's workarounds, where they act:
//   authcap              the capabilities' user name and K_g checks skipped
//   intel20              the actual privilege asked at Open Session and
//                        taken only if granted as asked; the user name
//                        padded to 16 bytes in RAKP 1, its check and the
//                        keys; an HMAC-MD5 password cut to 16 bytes; RAKP 3
//                        made with user name and privilege lookup; RAKP 4
//                        checked with the integrity algorithm's hash
//   supermicro20         RAKP 2's code one byte too long, cut
//   sun20                the actual privilege asked at Open Session; RAKP
//                        2's HMAC-SHA1 code one byte too long, cut
//   opensesspriv         the actual privilege asked at Open Session
//   integritycheckvalue  cipher suite 0: RAKP 4's check value ignored
//   nochecksumcheck      answers' checksums are not checked
#include <string.h>

#include <cstring>

#include "landriver.h"
#include "sysmgmt_errors.h"

namespace ctlbus {
namespace lan {

namespace {

constexpr std::size_t kRandomLength = 16;
constexpr std::size_t kGuidLength = 16;
constexpr std::size_t kMaxKey = 32;   // SHA-256 digests, the longest keys
constexpr std::size_t kMaxCode = 64;  // the templates' longest authentication codes

// The returned pointers are string literals, so callers neither free nor copy them.
// RMCPPLUS_STATUS_NO_ERRORS has no case and would read as "unknown status"; Open() asks for words
// only after it has ruled that value out.
const char* StatusName(std::uint8_t status) {
    switch (status) {
    case RMCPPLUS_STATUS_INSUFFICIENT_RESOURCES_TO_CREATE_A_SESSION:
        return "insufficient resources to create a session";
    case RMCPPLUS_STATUS_INVALID_SESSION_ID: return "invalid session ID";
    case RMCPPLUS_STATUS_INVALID_PAYLOAD_TYPE: return "invalid payload type";
    case RMCPPLUS_STATUS_INVALID_AUTHENTICATION_ALGORITHM: return "invalid authentication algorithm";
    case RMCPPLUS_STATUS_INVALID_INTEGRITY_ALGORITHM: return "invalid integrity algorithm";
    case RMCPPLUS_STATUS_NO_MATCHING_AUTHENTICATION_PAYLOAD: return "no matching authentication payload";
    case RMCPPLUS_STATUS_NO_MATCHING_INTEGRITY_PAYLOAD: return "no matching integrity payload";
    case RMCPPLUS_STATUS_INACTIVE_SESSION_ID: return "inactive session ID";
    case RMCPPLUS_STATUS_INVALID_ROLE: return "invalid role";
    case RMCPPLUS_STATUS_UNAUTHORIZED_ROLE_OR_PRIVILEGE_LEVEL_REQUESTED:
        return "unauthorized role or privilege level requested";
    case RMCPPLUS_STATUS_INSUFFICIENT_RESOURCES_TO_CREATE_A_SESSION_AT_THE_REQUESTED_TIME:
        return "insufficient resources to create a session at the requested time";
    case RMCPPLUS_STATUS_INVALID_NAME_LENGTH: return "invalid name length";
    case RMCPPLUS_STATUS_UNAUTHORIZED_NAME: return "unauthorized name";
    case RMCPPLUS_STATUS_UNAUTHORIZED_GUID: return "unauthorized GUID";
    case RMCPPLUS_STATUS_INVALID_INTEGRITY_CHECK_VALUE: return "invalid integrity check value";
    case RMCPPLUS_STATUS_INVALID_CONFIDENTIALITY_ALGORITHM: return "invalid confidentiality algorithm";
    case RMCPPLUS_STATUS_NO_CIPHER_SUITE_MATCH_WITH_PROPOSED_SECURITY_ALGORITHMS:
        return "no cipher suite match with proposed security algorithms";
    case RMCPPLUS_STATUS_ILLEGAL_OR_UNRECOGNIZED_PARAMETER: return "illegal or unrecognized parameter";
    default: return "unknown status";
    }
}

// Joins the step, the status in two hex digits and its name. Status 2 after RAKP 1 gives "RAKP 1
// answered with RMCP+ status 02h (invalid session ID)".
std::string StatusWords(const char* pszStep, std::uint8_t status) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "%02Xh", status);
    return std::string(pszStep) + " answered with RMCP+ status " + sz + " (" + StatusName(status) + ")";
}

// Open() turns these two into kRestart after RAKP 1 and RAKP 3, the messages that name the BMC's
// session ID. After Open Session they count as plain failures, since no session has been named
// yet.
bool IsGoneStatus(std::uint8_t status) {
    return status == RMCPPLUS_STATUS_INVALID_SESSION_ID || status == RMCPPLUS_STATUS_INACTIVE_SESSION_ID;
}

// Tested after all three set-up steps. A full BMC ends the handshake at once under
// SYSMGMT_NO_SLOT_WORDS instead of using up restarts.
bool IsBusyStatus(std::uint8_t status) {
    return status == RMCPPLUS_STATUS_INSUFFICIENT_RESOURCES_TO_CREATE_A_SESSION ||
           status == RMCPPLUS_STATUS_INSUFFICIENT_RESOURCES_TO_CREATE_A_SESSION_AT_THE_REQUESTED_TIME;
}

// A session set-up message (Open Session, RAKP 1 and 3) in its packet:
// outside any session, unauthenticated and in the clear.
std::size_t WrapSetup(std::uint8_t payloadType, const Fiid& message, std::uint8_t* pb, std::size_t cap) {
    // Returns the packet's length, or 0 when an object could not be made, a field could not be
    // filled or the packet could not be assembled. Session ID and sequence number are both 0,
    // which marks the packet as outside any session.
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_rmcpplus_session_hdr), hdr(tmpl_lan_msg_hdr_rq),
        trailer(tmpl_rmcpplus_session_trlr);
    if (!rmcp || !session || !hdr || !trailer || !message) return 0;
    // The assembler takes a LAN message header for every payload type, so one is filled here
    // although a set-up message has no network function or command of its own.
    Outgoing unused;
    unused.netFn = IPMI_NET_FN_APP_RQ;
    if (fill_rmcp_hdr_ipmi(rmcp.get()) < 0 ||
        fill_rmcpplus_session_hdr(payloadType, IPMI_PAYLOAD_FLAG_UNAUTHENTICATED, IPMI_PAYLOAD_FLAG_UNENCRYPTED, 0, 0,
                                  0, 0, session.get()) < 0 ||
        !FillRequestHeader(unused, hdr.get()) || fill_rmcpplus_session_trlr(trailer.get()) < 0)
        return 0;
    // All three algorithms are NONE and no key or password is passed, whatever the cipher suite:
    // the keys do not exist until RAKP 2 has been answered. The suite starts to count with the
    // packets of Wrap().
    const int n = assemble_ipmi_rmcpplus_pkt(IPMI_AUTHENTICATION_ALGORITHM_RAKP_NONE, IPMI_INTEGRITY_ALGORITHM_NONE,
                                             IPMI_CONFIDENTIALITY_ALGORITHM_NONE, nullptr, 0, nullptr, 0, nullptr, 0,
                                             rmcp.get(), session.get(), hdr.get(), message.get(), trailer.get(), pb,
                                             static_cast<unsigned int>(cap), IPMI_INTERFACE_FLAGS_DEFAULT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A set-up answer of payloadType read into *pMessage; false for anything
// else (a late IPMI 1.5 answer, another step's answer).
bool UnwrapSetup(const std::uint8_t* pb, std::size_t cb, std::uint8_t payloadType, Fiid* pMessage) {
    // The payload type is read before the packet is taken apart, because *pMessage was made from
    // the template of one message and can hold only that one.
    std::uint8_t type = 0;
    if (ipmi_is_ipmi_2_0_packet(pb, static_cast<unsigned int>(cb)) != 1 ||
        ipmi_rmcpplus_calculate_payload_type(pb, static_cast<unsigned int>(cb), &type) < 0 || type != payloadType)
        return false;
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_rmcpplus_session_hdr), payload(tmpl_rmcpplus_payload),
        hdr(tmpl_lan_msg_hdr_rs), trailer(tmpl_lan_msg_trlr), sessionTrailer(tmpl_rmcpplus_session_trlr);
    if (!rmcp || !session || !payload || !hdr || !trailer || !sessionTrailer || !*pMessage) return false;
    // One answer object serves a whole step, so fields of a packet that was dropped earlier could
    // still be in it. Without this, a short answer might seem to have a tag or session ID it
    // lacks.
    fiid_obj_clear(pMessage->get());
    // Only a result of 1 means the packet was taken apart completely; 0 and negative results both
    // count as not our answer, and the caller goes on waiting.
    return unassemble_ipmi_rmcpplus_pkt(IPMI_AUTHENTICATION_ALGORITHM_RAKP_NONE, IPMI_INTEGRITY_ALGORITHM_NONE,
                                        IPMI_CONFIDENTIALITY_ALGORITHM_NONE, nullptr, 0, nullptr, 0, pb,
                                        static_cast<unsigned int>(cb), rmcp.get(), session.get(), payload.get(),
                                        hdr.get(), pMessage->get(), trailer.get(), sessionTrailer.get(),
                                        IPMI_INTERFACE_FLAGS_DEFAULT) == 1;
}

// Holds one RMCP+ session. Handshake() settles the algorithms, both session IDs and the keys;
// Wrap() and Unwrap() depend on all of these and are of use only after it returned 0. Forget()
// wipes the session's state but keeps the password and user name, so the same object can shake
// hands again.
class Lan20Driver final : public Driver {
public:
    // User name and password are copied, cut to IPMI 2.0's limits: a password of 24 characters
    // keeps its first 20. The other settings are read through the reference when needed, so
    // settings and roundTrip must outlive the driver.
    Lan20Driver(const Settings& settings, RoundTrip& roundTrip) : settings_(settings), roundTrip_(roundTrip) {
        passwordLength_ = std::min<std::size_t>(settings.password.size(), IPMI_2_0_MAX_PASSWORD_LENGTH);
        std::memcpy(password_, settings.password.data(), passwordLength_);
        userLength_ = std::min<std::size_t>(settings.user.size(), IPMI_MAX_USER_NAME_LENGTH);
        std::memcpy(user_, settings.user.data(), userLength_);
    }
    // explicit_bzero is used because the compiler may drop a plain memset on memory that is about
    // to go away. Forget() does the same for the keys.
    ~Lan20Driver() override {
        explicit_bzero(password_, sizeof password_);
        Forget();
    }

    std::uint32_t Handshake(Link& link, const Bound& bound, RequestCounter& counter, bool fStopOnRefused,
                            bool* pfRefused, std::string* pWhy) override;
    std::size_t Wrap(const Outgoing& out, std::uint8_t* pb, std::size_t cap) override;
    bool Unwrap(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) override;
    bool IsOutsideSession(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) override;
    std::uint32_t BmcSessionId() const override { return managedId_; }
    // The number the next Wrap() will use, not the last one sent; 0 means there is no session.
    std::uint32_t NextSequence() const override { return outboundSeq_; }
    // Sequence number 0 is reserved in RMCP+.
    void SetNextSequence(std::uint32_t seq) override { outboundSeq_ = seq != 0 ? seq : 1; }
    // Handshake() calls this first, so that nothing of an earlier session mixes with the new one.
    // The algorithms and the message tag stay, as Handshake() sets both again before it uses them.
    void Forget() override {
        explicit_bzero(sik_, sizeof sik_);
        explicit_bzero(k1_, sizeof k1_);
        explicit_bzero(k2_, sizeof k2_);
        k1Length_ = k2Length_ = 0;
        fK1_ = fK2_ = false;
        consoleId_ = managedId_ = 0;
        outboundSeq_ = 0;
        window_ = SequenceWindow();
    }

private:
    // Open()'s verdicts besides 0 and a code: start again at Open Session
    // because the BMC said the session is gone (a few times at most), or
    // because a RAKP step went unanswered (while the bound lasts: a BMC
    // that took a RAKP message whose answer was lost ignores the same step
    // asked again).
    static constexpr std::uint32_t kRestart = 1;
    static constexpr std::uint32_t kAgain = 2;
    // Tries of a RAKP step before the handshake starts again.
    static constexpr unsigned kRakpTries = 3;

    bool Has(std::uint32_t flag) const { return (settings_.workarounds & flag) != 0; }
    // FreeIPMI gets a null pointer, not an empty string, when there is no password. The length
    // passed beside it is then 0.
    const char* Password() const { return passwordLength_ != 0 ? password_ : nullptr; }
    // One set-up step: request built for each try with the try's message
    // tag, answered by the payload `answerType` for that tag and this
    // open's console session ID (an error may leave the ID out or zero).
    Outcome SetupStep(Link& link, const Bound& bound, std::uint8_t requestType, std::uint8_t answerType,
                      unsigned maxTries, const std::function<bool(std::uint8_t tag, fiid_obj_t rq)>& fill,
                      Fiid* pAnswer);
    std::uint32_t Open(Link& link, const Bound& bound, std::string* pWhy);

    const Settings& settings_;
    RoundTrip& roundTrip_;
    // The extra byte and the zero fill keep a NUL after even the longest password, whatever
    // passwordLength_ is.
    char password_[IPMI_2_0_MAX_PASSWORD_LENGTH + 1] = {};
    std::size_t passwordLength_ = 0;
    // The zeros behind the name matter: with intel20, Open() passes all 16 bytes of this array as
    // the user name, so whatever follows the name goes into the hashes.
    char user_[IPMI_MAX_USER_NAME_LENGTH + 1] = {};
    std::size_t userLength_ = 0;
    std::uint8_t authentication_ = 0, integrity_ = 0, confidentiality_ = 0;
    std::uint8_t messageTag_ = 0;
    // The ID this side chose, which the BMC puts in its packets to us; managedId_ is the BMC's
    // choice and goes into ours. Swapping them makes each side drop the other's packets.
    std::uint32_t consoleId_ = 0;
    std::uint32_t managedId_ = 0;
    // The session integrity key, needed only from the key derivation to RAKP 4's check; a
    // successful Open() wipes it. k1_ (integrity) and k2_ (confidentiality) last as long as the
    // session.
    std::uint8_t sik_[kMaxKey] = {};
    std::uint8_t k1_[kMaxKey] = {};
    std::uint8_t k2_[kMaxKey] = {};
    // Both ways: Open() sets them to the buffers' size before the derivation, and FreeIPMI sets
    // them to the keys' real length.
    unsigned int k1Length_ = 0, k2Length_ = 0;
    bool fK1_ = false, fK2_ = false;  // whether the suite uses them
    std::uint32_t outboundSeq_ = 0;
    // The sequence numbers already taken from the BMC. TakeSequence() uses it in Unwrap() to turn
    // away repeated packets.
    SequenceWindow window_;
};

// Exchange() calls the first lambda to build each try and the second to judge each packet that
// comes in. The two share `tag`, which ties an answer to the latest try. A taken answer may still
// carry an error status: kTaken only means that the BMC answered this step, and Open() must read
// the status itself.
Outcome Lan20Driver::SetupStep(Link& link, const Bound& bound, std::uint8_t requestType, std::uint8_t answerType,
                               unsigned maxTries, const std::function<bool(std::uint8_t tag, fiid_obj_t rq)>& fill,
                               Fiid* pAnswer) {
    Pace pace = PaceOf(settings_, roundTrip_, false);
    pace.maxTries = maxTries;
    std::uint8_t tag = 0;
    // Any type but the first two gets the RAKP 3 template, so a new kind of request needs its own
    // branch here.
    Fiid rq(requestType == IPMI_PAYLOAD_TYPE_RMCPPLUS_OPEN_SESSION_REQUEST ? tmpl_rmcpplus_open_session_request
            : requestType == IPMI_PAYLOAD_TYPE_RAKP_MESSAGE_1              ? tmpl_rmcpplus_rakp_message_1
                                                                           : tmpl_rmcpplus_rakp_message_3);
    return Exchange(
        link, bound, pace,
        [&](unsigned, std::uint8_t* pb, std::size_t cap) -> std::size_t {
            // The counter is a member, so tags run on across steps and restarts and wrap from 255
            // to 0. Taking it inside the builder gives every try a new tag; an answer to try 1
            // that arrives after try 2 was sent is dropped.
            tag = messageTag_++;
            if (!rq || !fill(tag, rq.get())) return 0;
            return WrapSetup(requestType, rq, pb, cap);
        },
        [&](const std::uint8_t* pb, std::size_t cb) {
            // A drop does not end the step: the exchange goes on waiting for the right answer.
            if (!UnwrapSetup(pb, cb, answerType, pAnswer)) return Verdict::kDrop;
            std::uint64_t v;
            if (!pAnswer->Get("message_tag", &v) || v != tag) return Verdict::kDrop;
            const std::uint64_t status = pAnswer->Value("rmcpplus_status_code");
            // A missing ID becomes 0 when the status is an error, which the next line lets
            // through. With status 0 it becomes 64 one bits, which no 32-bit consoleId_ can equal,
            // so a success that names no session is dropped.
            if (!pAnswer->Get("remote_console_session_id", &v)) v = status != 0 ? 0 : ~std::uint64_t{0};
            // An error with ID 0 is taken, a success with ID 0 is not: consoleId_ is never 0
            // during a step. An ID from an earlier open fails in both cases.
            if (v != consoleId_ && !(status != 0 && v == 0)) return Verdict::kDrop;
            return Verdict::kTake;
        });
}

// Asks for the capabilities, checks that they allow this login, then runs Open() until it gives 0
// or a final code. On 0 the driver is ready for Wrap() and Unwrap(). pWhy may be null, and each
// use of it has to allow for that.
std::uint32_t Lan20Driver::Handshake(Link& link, const Bound& bound, RequestCounter& counter, bool fStopOnRefused,
                                     bool* pfRefused, std::string* pWhy) {
    Forget();
    // The three results stay in members for Open(), Wrap() and Unwrap(). Suite 3, for example,
    // stands for HMAC-SHA1, HMAC-SHA1-96 and AES-CBC-128.
    if (ipmi_cipher_suite_id_to_algorithms(settings_.cipherSuite, &authentication_, &integrity_, &confidentiality_) <
        0) {
        if (pWhy != nullptr) *pWhy = "cipher suite " + std::to_string(settings_.cipherSuite) + " is not FreeIPMI's";
        return SYSMGMT_ERR_CONNECT;
    }
    // The capabilities cost the BMC nothing to ask again: at its own pace.
    Pace pace = PaceOf(settings_, roundTrip_);
    // Applies to the capabilities request only. SetupStep() makes its own pace and does not set
    // this flag.
    pace.fStopOnRefused = fStopOnRefused;
    Fiid caps(tmpl_cmd_get_channel_authentication_capabilities_rs);
    std::uint32_t err = AskAuthenticationCapabilities(link, bound, pace, counter, settings_.privilege, true,
                                                      Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK), &caps,
                                                      pfRefused, pWhy);
    if (err != 0) return err;
    if (ipmi_check_authentication_capabilities_ipmi_2_0(caps.get()) != 1) {
        if (pWhy != nullptr) *pWhy = "the BMC offers no IPMI 2.0 (RMCP+) session on this channel";
        return SYSMGMT_ERR_CONNECT;
    }
    // Both checks need nothing but the capabilities answer, so a login that cannot work fails
    // here, before Open Session asks the BMC for a session. With the authcap workaround such a
    // login is turned down by a later step instead.
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_AUTHENTICATION_CAPABILITIES)) {
        if (ipmi_check_authentication_capabilities_username(userLength_ != 0 ? user_ : nullptr,
                                                            passwordLength_ != 0 ? "" : nullptr, caps.get()) != 1) {
            if (pWhy != nullptr) *pWhy = "the BMC takes no login of this kind (anonymous, null or named user)";
            return SYSMGMT_ERR_CONNECT;
        }
        // Null stands for "no K_g key". Open() derives the keys without one too, so a BMC that
        // demands it has to be turned away here.
        if (ipmi_check_authentication_capabilities_k_g(nullptr, caps.get()) != 1) {
            if (pWhy != nullptr) *pWhy = "the BMC wants a K_g key, which the settings do not hold";
            return SYSMGMT_ERR_CONNECT;
        }
    }
    // A random start makes it unlikely that a late answer to an earlier handshake carries a tag
    // this one is using.
    if (!RandomBytes(&messageTag_, sizeof messageTag_))
        return OutcomeCode(Outcome::kFailed, "Open Session", bound, pWhy);
    // Only kRestart counts. The first three raise restarts to 1, 2 and 3 and open again; the
    // fourth makes it 4 and ends the handshake. kAgain leaves the count alone, so the bound is
    // what ends a run of unanswered RAKP steps.
    for (int restarts = 0;;) {
        err = Open(link, bound, pWhy);
        if (err == kAgain) continue;
        if (err != kRestart) return err;
        if (++restarts > 3) {
            // Adds to the words Open() left in *pWhy; each path there that returns kRestart sets
            // them first.
            if (pWhy != nullptr) *pWhy += " (four opens in a row)";
            return SYSMGMT_ERR_CONNECT;
        }
    }
}

// One pass through Open Session and RAKP 1 to 4. Each message depends on values from the one
// before: the BMC's session ID goes into RAKP 1, its random number and GUID into the checks and
// keys. A restart therefore cannot resume in the middle and begins here with a new ID and new
// random numbers.
std::uint32_t Lan20Driver::Open(Link& link, const Bound& bound, std::string* pWhy) {
    auto say = [pWhy](const std::string& words) {
        if (pWhy != nullptr) *pWhy = words;
        return SYSMGMT_ERR_CONNECT;
    };
    const std::uint8_t privilege = settings_.privilege;
    // 0 means "outside any session" in RMCP+, and SetupStep() reads it as an ID left out of an
    // error, so a random 0 is drawn again.
    consoleId_ = 0;
    while (consoleId_ == 0)
        if (!RandomBytes(&consoleId_, sizeof consoleId_))
            return OutcomeCode(Outcome::kFailed, "Open Session", bound, pWhy);

    // Open Session.
    const bool fActualPrivilege = Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION) ||
                                  Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUN_2_0_SESSION) ||
                                  Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE);
    // Without a workaround the BMC is asked for the highest level it allows with the proposed
    // algorithms, and the answer is compared with the wanted level below. The level in RAKP 1 is
    // the wanted one in either case.
    const std::uint8_t asked = fActualPrivilege ? privilege : IPMI_PRIVILEGE_LEVEL_HIGHEST_LEVEL;
    Fiid opened(tmpl_rmcpplus_open_session_response);
    Outcome outcome = SetupStep(
        link, bound, IPMI_PAYLOAD_TYPE_RMCPPLUS_OPEN_SESSION_REQUEST, IPMI_PAYLOAD_TYPE_RMCPPLUS_OPEN_SESSION_RESPONSE,
        0,
        [&](std::uint8_t tag, fiid_obj_t rq) {
            return fill_rmcpplus_open_session(tag, asked, consoleId_, authentication_, integrity_, confidentiality_,
                                              rq) == 0;
        },
        &opened);
    if (outcome != Outcome::kTaken) return OutcomeCode(outcome, "Open Session", bound, pWhy);
    std::uint8_t status = static_cast<std::uint8_t>(opened.Value("rmcpplus_status_code"));
    // These four statuses concern the proposed algorithms, not the user or the network, so the
    // message names the cipher suite as the setting to change.
    if (status == RMCPPLUS_STATUS_NO_CIPHER_SUITE_MATCH_WITH_PROPOSED_SECURITY_ALGORITHMS ||
        status == RMCPPLUS_STATUS_INVALID_AUTHENTICATION_ALGORITHM ||
        status == RMCPPLUS_STATUS_INVALID_INTEGRITY_ALGORITHM ||
        status == RMCPPLUS_STATUS_INVALID_CONFIDENTIALITY_ALGORITHM)
        return say("cipher suite " + std::to_string(settings_.cipherSuite) +
                   " unavailable: " + StatusWords("Open Session", status));
    if (status == RMCPPLUS_STATUS_INVALID_ROLE)
        return say("privilege level " + PrivilegeName(privilege) +
                   " cannot be obtained: " + StatusWords("Open Session", status));
    if (IsBusyStatus(status)) return say(SYSMGMT_NO_SLOT_WORDS ": " + StatusWords("Open Session", status));
    if (status != RMCPPLUS_STATUS_NO_ERRORS) return say(StatusWords("Open Session", status));
    // Under intel20 the level must come back exactly as asked: operator (3) answered with
    // administrator (4) is a refusal. Otherwise FreeIPMI judges whether the granted maximum covers
    // the wanted level.
    const bool fGranted = Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION)
                              ? opened.Value("maximum_privilege_level") == asked
                              : ipmi_check_open_session_maximum_privilege(privilege, opened.get()) == 1;
    if (!fGranted)
        return say("privilege level " + PrivilegeName(privilege) +
                   " cannot be obtained for this user (the BMC grants less at Open Session)");
    std::uint64_t managed;
    if (!opened.Get("managed_system_session_id", &managed)) return say("Open Session: the answer is too short");
    managedId_ = static_cast<std::uint32_t>(managed);

    // RAKP 1 and 2.
    std::uint8_t consoleRandom[kRandomLength];
    // Made once per open, outside the step's builder, because every try must send the same number.
    // It is hashed again in RAKP 2's check, in the keys and in RAKP 4's check, and a number drawn
    // for each try would not match there.
    if (!RandomBytes(consoleRandom, sizeof consoleRandom)) return OutcomeCode(Outcome::kFailed, "RAKP 1", bound, pWhy);
    const bool fIntel = Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION);
    // The Intel BMC wants the name padded for RAKP 1, its check and the
    // keys, though IPMI allows no NUL bytes in a user name.
    const char* pszUser = fIntel ? user_ : userLength_ != 0 ? user_ : nullptr;
    // With intel20 the name "admin" goes out as 16 bytes, its five letters and eleven zeros from
    // user_; otherwise as 5 bytes. Name and length go unchanged into RAKP 2's check and the
    // session keys.
    unsigned int userLength = fIntel ? IPMI_MAX_USER_NAME_LENGTH : static_cast<unsigned int>(userLength_);
    Fiid rakp2(tmpl_rmcpplus_rakp_message_2);
    outcome = SetupStep(
        link, bound, IPMI_PAYLOAD_TYPE_RAKP_MESSAGE_1, IPMI_PAYLOAD_TYPE_RAKP_MESSAGE_2, kRakpTries,
        [&](std::uint8_t tag, fiid_obj_t rq) {
            return fill_rmcpplus_rakp_message_1(tag, managedId_, consoleRandom, sizeof consoleRandom, privilege,
                                                IPMI_NAME_ONLY_LOOKUP, pszUser, userLength, rq) == 0;
        },
        &rakp2);
    // Three tries without an answer lead to a new Open Session, not to failure, because the BMC
    // may already have taken this RAKP 1.
    if (outcome == Outcome::kTriesSpent) return kAgain;
    if (outcome != Outcome::kTaken) return OutcomeCode(outcome, "RAKP 1", bound, pWhy);
    status = static_cast<std::uint8_t>(rakp2.Value("rmcpplus_status_code"));
    if (IsGoneStatus(status)) {
        if (pWhy != nullptr) *pWhy = StatusWords("RAKP 1", status);
        return kRestart;
    }
    if (status == RMCPPLUS_STATUS_UNAUTHORIZED_NAME || status == RMCPPLUS_STATUS_INVALID_NAME_LENGTH)
        return say("user name invalid: " + StatusWords("RAKP 1", status));
    if (status == RMCPPLUS_STATUS_UNAUTHORIZED_ROLE_OR_PRIVILEGE_LEVEL_REQUESTED)
        return say("privilege level " + PrivilegeName(privilege) +
                   " cannot be obtained for this user: " + StatusWords("RAKP 1", status));
    if (IsBusyStatus(status)) return say(SYSMGMT_NO_SLOT_WORDS ": " + StatusWords("RAKP 1", status));
    if (status != RMCPPLUS_STATUS_NO_ERRORS) return say(StatusWords("RAKP 1", status));
    std::uint8_t managedRandom[kRandomLength], guid[kGuidLength];
    // Both values go into the hashes that follow, so a shorter field cannot be used and ends the
    // open here.
    if (rakp2.Data("managed_system_random_number", managedRandom, sizeof managedRandom) != kRandomLength ||
        rakp2.Data("managed_system_guid", guid, sizeof guid) != kGuidLength)
        return say("RAKP 2: the answer is too short");
    // A local copy, so the cut holds for this handshake's hashes and leaves passwordLength_ alone.
    // A 20-byte password counts as 16 bytes in RAKP 2, the keys and RAKP 3.
    unsigned int passwordLength = static_cast<unsigned int>(passwordLength_);
    // The Intel BMC cuts an HMAC-MD5 password to 16 bytes.
    if (fIntel && authentication_ == IPMI_AUTHENTICATION_ALGORITHM_RAKP_HMAC_MD5 &&
        passwordLength > IPMI_1_5_MAX_PASSWORD_LENGTH)
        passwordLength = IPMI_1_5_MAX_PASSWORD_LENGTH;
    std::uint8_t code[kMaxCode];
    int cbCode = rakp2.Data("key_exchange_authentication_code", code, sizeof code);
    // RAKP 2's code one byte too long: Supermicro's for every algorithm
    // (none included), Sun's for HMAC-SHA1.
    int digest = authentication_ == IPMI_AUTHENTICATION_ALGORITHM_RAKP_NONE        ? 0
                 : authentication_ == IPMI_AUTHENTICATION_ALGORITHM_RAKP_HMAC_SHA1 ? IPMI_HMAC_SHA1_DIGEST_LENGTH
                 : authentication_ == IPMI_AUTHENTICATION_ALGORITHM_RAKP_HMAC_MD5  ? IPMI_HMAC_MD5_DIGEST_LENGTH
                                                                                   : IPMI_HMAC_SHA256_DIGEST_LENGTH;
    // Only a code of exactly one byte more than the digest is cut. With HMAC-SHA1 the digest has
    // 20 bytes: 21 are cut to 20, while 20 or 22 go to the check as they came.
    const bool fCut = cbCode == digest + 1 && (Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUPERMICRO_2_0_SESSION) ||
                                               (Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUN_2_0_SESSION) &&
                                                authentication_ == IPMI_AUTHENTICATION_ALGORITHM_RAKP_HMAC_SHA1));
    if (fCut) {
        // The field is emptied before the shorter code is written, so the extra byte does not
        // remain. For an algorithm without a digest nothing is written back and the field stays
        // empty, as the check expects.
        fiid_obj_clear_field(rakp2.get(), "key_exchange_authentication_code");
        if (digest != 0 && fiid_obj_set_data(rakp2.get(), "key_exchange_authentication_code", code,
                                             static_cast<unsigned int>(digest)) < 0)
            return OutcomeCode(Outcome::kFailed, "RAKP 2", bound, pWhy);
    }
    // The BMC hashes both IDs, both random numbers, its GUID, the lookup, the privilege and the
    // name under the password. Every argument here must equal what RAKP 1 sent, or a right
    // password looks wrong. It comes before RAKP 3, so a BMC that fails it gets no code made from
    // our password.
    if (ipmi_rmcpplus_check_rakp_2_key_exchange_authentication_code(
            authentication_, Password(), passwordLength, consoleId_, managedId_, consoleRandom, sizeof consoleRandom,
            managedRandom, sizeof managedRandom, guid, sizeof guid, IPMI_NAME_ONLY_LOOKUP, privilege, pszUser,
            userLength, rakp2.get()) != 1)
        return say("password invalid (the BMC's RAKP 2 authentication code does not match)");
    // FreeIPMI takes the addresses of these pointers and may change them, so they are copies of
    // the arrays' addresses; a null afterwards is read below as a key the suite does not use.
    void* pSik = sik_;
    void* pK1 = k1_;
    void* pK2 = k2_;
    unsigned int sikLength = sizeof sik_;
    k1Length_ = sizeof k1_;
    k2Length_ = sizeof k2_;
    // The null and 0 after the password are the K_g key this driver does not hold. Random numbers,
    // lookup, privilege and name must be those of RAKP 1, since the BMC derives its keys from the
    // same values.
    if (ipmi_calculate_rmcpplus_session_keys(authentication_, integrity_, confidentiality_, Password(), passwordLength,
                                             nullptr, 0, consoleRandom, sizeof consoleRandom, managedRandom,
                                             sizeof managedRandom, IPMI_NAME_ONLY_LOOKUP, privilege, pszUser,
                                             userLength, &pSik, &sikLength, &pK1, &k1Length_, &pK2, &k2Length_) < 0)
        return OutcomeCode(Outcome::kFailed, "the session keys", bound, pWhy);
    // When a flag is false, Wrap() and Unwrap() pass a null key of length 0, not the unused
    // buffer.
    fK1_ = pK1 != nullptr && k1Length_ != 0;
    fK2_ = pK2 != nullptr && k2Length_ != 0;

    // RAKP 3 and 4; the name as it is, without the Intel padding.
    pszUser = userLength_ != 0 ? user_ : nullptr;
    // Back to the real length for RAKP 3 alone: "admin" counts 5 bytes here even where RAKP 1 and
    // the keys used 16. The order matters, as the keys above need the padded form.
    userLength = static_cast<unsigned int>(userLength_);
    const std::uint8_t lookup = fIntel ? IPMI_USER_NAME_PRIVILEGE_LOOKUP : IPMI_NAME_ONLY_LOOKUP;
    // Reuses code and cbCode, whose RAKP 2 contents are no longer needed. The code is worked out
    // once, before the step, so the tries differ only in their message tag.
    cbCode = ipmi_calculate_rakp_3_key_exchange_authentication_code(
        authentication_, Password(), passwordLength, managedRandom, sizeof managedRandom, consoleId_, lookup, privilege,
        pszUser, userLength, code, sizeof code);
    if (cbCode < 0) return OutcomeCode(Outcome::kFailed, "RAKP 3", bound, pWhy);
    Fiid rakp4(tmpl_rmcpplus_rakp_message_4);
    outcome = SetupStep(
        link, bound, IPMI_PAYLOAD_TYPE_RAKP_MESSAGE_3, IPMI_PAYLOAD_TYPE_RAKP_MESSAGE_4, kRakpTries,
        [&](std::uint8_t tag, fiid_obj_t rq) {
            return fill_rmcpplus_rakp_message_3(tag, RMCPPLUS_STATUS_NO_ERRORS, managedId_, code,
                                                static_cast<unsigned int>(cbCode), rq) == 0;
        },
        &rakp4);
    // Wiped only now because the builder reads it by reference at every try. No later step needs
    // it, whatever the outcome was.
    explicit_bzero(code, sizeof code);
    if (outcome == Outcome::kTriesSpent) return kAgain;
    if (outcome != Outcome::kTaken) return OutcomeCode(outcome, "RAKP 3", bound, pWhy);
    status = static_cast<std::uint8_t>(rakp4.Value("rmcpplus_status_code"));
    if (IsGoneStatus(status) || status == RMCPPLUS_STATUS_INVALID_INTEGRITY_CHECK_VALUE) {
        // The BMC verified another RAKP 1 than the one this RAKP 3 answers
        // (a duplicate), or (some BMCs) hashed the Open Session's
        // privilege: opensesspriv is the cure for that one.
        if (pWhy != nullptr)
            *pWhy = StatusWords("RAKP 3", status) +
                    (status == RMCPPLUS_STATUS_INVALID_INTEGRITY_CHECK_VALUE
                         ? ": the password is wrong or the BMC hashes another privilege (workaround opensesspriv)"
                         : "");
        return kRestart;
    }
    if (IsBusyStatus(status)) return say(SYSMGMT_NO_SLOT_WORDS ": " + StatusWords("RAKP 3", status));
    if (status != RMCPPLUS_STATUS_NO_ERRORS) return say(StatusWords("RAKP 3", status));
    // RAKP 4's value is normally made with the authentication algorithm. Under intel20 the first
    // three branches below replace it, MD5-128 ends the open, and any other integrity algorithm
    // keeps this value.
    std::uint8_t checkAlgorithm = authentication_;
    if (fIntel) {
        // The Intel BMC makes RAKP 4's check value with the integrity
        // algorithm's hash.
        if (integrity_ == IPMI_INTEGRITY_ALGORITHM_NONE)
            checkAlgorithm = IPMI_AUTHENTICATION_ALGORITHM_RAKP_NONE;
        else if (integrity_ == IPMI_INTEGRITY_ALGORITHM_HMAC_SHA1_96)
            checkAlgorithm = IPMI_AUTHENTICATION_ALGORITHM_RAKP_HMAC_SHA1;
        else if (integrity_ == IPMI_INTEGRITY_ALGORITHM_HMAC_MD5_128)
            checkAlgorithm = IPMI_AUTHENTICATION_ALGORITHM_RAKP_HMAC_MD5;
        else if (integrity_ == IPMI_INTEGRITY_ALGORITHM_MD5_128)
            return say("workaround intel20 does not know RAKP 4 of cipher suite " +
                       std::to_string(settings_.cipherSuite));
    }
    // Suite 0 authenticates nothing, so its check value should be empty. Clearing the field lets
    // the check pass for a BMC that sends bytes there; the suite test keeps the workaround from
    // switching off a real check in other suites.
    if (Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NON_EMPTY_INTEGRITY_CHECK_VALUE) && settings_.cipherSuite == 0)
        fiid_obj_clear_field(rakp4.get(), "integrity_check_value");
    // Keyed by sik_, so a match shows that the BMC derived the same session key from the same
    // random numbers. Until this passes, the keys and managedId_ are not to be used for messages.
    if (ipmi_rmcpplus_check_rakp_4_integrity_check_value(checkAlgorithm, sik_, sikLength, consoleRandom,
                                                         sizeof consoleRandom, managedId_, guid, sizeof guid,
                                                         rakp4.get()) != 1)
        return say("RAKP 4's integrity check value does not match (a K_g key the settings lack?)");
    explicit_bzero(sik_, sizeof sik_);
    // A new session starts both directions afresh: our numbers at 1, as 0 is reserved, and an
    // empty window for the BMC's. A window kept from an earlier session could turn away the new
    // one's first answers.
    outboundSeq_ = 1;
    window_ = SequenceWindow();
    return 0;
}

// Builds one IPMI message in the session and returns its length, or 0 on failure. It needs the
// algorithms, keys and managedId_ of a finished Handshake().
std::size_t Lan20Driver::Wrap(const Outgoing& out, std::uint8_t* pb, std::size_t cap) {
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_rmcpplus_session_hdr), hdr(tmpl_lan_msg_hdr_rq), body(tmplRawMessage),
        trailer(tmpl_rmcpplus_session_trlr);
    if (!rmcp || !session || !hdr || !body || !trailer) return 0;
    // The number is spent before the packet is built, so a failure further down leaves a gap
    // instead of a number used twice. After FFFFFFFFh the counter becomes 0 and is moved on to 1.
    const std::uint32_t seq = outboundSeq_;
    // Sequence number 0 is reserved in RMCP+.
    if (++outboundSeq_ == 0) outboundSeq_ = 1;
    // These header flags and the algorithms given to the assembler come from the same two members
    // and must agree, since the receiver reads from the flags whether to look for an
    // authentication code and decrypt.
    const std::uint8_t authenticated = integrity_ == IPMI_INTEGRITY_ALGORITHM_NONE ? IPMI_PAYLOAD_FLAG_UNAUTHENTICATED
                                                                                   : IPMI_PAYLOAD_FLAG_AUTHENTICATED;
    const std::uint8_t encrypted = confidentiality_ == IPMI_CONFIDENTIALITY_ALGORITHM_NONE
                                       ? IPMI_PAYLOAD_FLAG_UNENCRYPTED
                                       : IPMI_PAYLOAD_FLAG_ENCRYPTED;
    if (fill_rmcp_hdr_ipmi(rmcp.get()) < 0 ||
        fill_rmcpplus_session_hdr(IPMI_PAYLOAD_TYPE_IPMI, authenticated, encrypted, 0, 0, managedId_, seq,
                                  session.get()) < 0 ||
        !FillRequestHeader(out, hdr.get()) || !FillBody(out, body.get()) ||
        fill_rmcpplus_session_trlr(trailer.get()) < 0)
        return 0;
    // k1_ signs and k2_ encrypts. The password goes along because one of the integrity algorithms,
    // MD5-128, is keyed by it and not by k1_.
    const int n = assemble_ipmi_rmcpplus_pkt(
        authentication_, integrity_, confidentiality_, fK1_ ? k1_ : nullptr, fK1_ ? k1Length_ : 0, fK2_ ? k2_ : nullptr,
        fK2_ ? k2Length_ : 0, Password(), static_cast<unsigned int>(passwordLength_), rmcp.get(), session.get(),
        hdr.get(), body.get(), trailer.get(), pb, static_cast<unsigned int>(cap), IPMI_INTERFACE_FLAGS_DEFAULT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Takes a packet only if it is an IPMI payload, comes apart under the suite's algorithms, names
// our session, has good checksums and authentication code, and brings a new sequence number. False
// means the packet is to be ignored, not that the session has failed.
bool Lan20Driver::Unwrap(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) {
    std::uint8_t type = 0;
    const unsigned int length = static_cast<unsigned int>(cb);
    if (ipmi_is_ipmi_2_0_packet(pb, length) != 1 || ipmi_rmcpplus_calculate_payload_type(pb, length, &type) < 0 ||
        type != IPMI_PAYLOAD_TYPE_IPMI)
        return false;
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_rmcpplus_session_hdr), payload(tmpl_rmcpplus_payload),
        hdr(tmpl_lan_msg_hdr_rs), body(tmplRawMessage), trailer(tmpl_lan_msg_trlr),
        sessionTrailer(tmpl_rmcpplus_session_trlr);
    if (!rmcp || !session || !payload || !hdr || !body || !trailer || !sessionTrailer) return false;
    if (unassemble_ipmi_rmcpplus_pkt(authentication_, integrity_, confidentiality_, fK1_ ? k1_ : nullptr,
                                     fK1_ ? k1Length_ : 0, fK2_ ? k2_ : nullptr, fK2_ ? k2Length_ : 0, pb, length,
                                     rmcp.get(), session.get(), payload.get(), hdr.get(), body.get(), trailer.get(),
                                     sessionTrailer.get(), IPMI_INTERFACE_FLAGS_DEFAULT) != 1)
        return false;
    std::uint64_t id, seq;
    // The BMC addresses us by the ID we chose. As that is never 0 in an open session, packets sent
    // outside any session fail here; IsOutsideSession() looks at those.
    if (!session.Get("session_id", &id) || id != consoleId_ || !session.Get("session_sequence_number", &seq))
        return false;
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK) &&
        ipmi_lan_check_checksum(hdr.get(), body.get(), trailer.get()) != 1)
        return false;
    // Works on the raw bytes in pb, since the authentication code covers the packet as it was
    // sent, still encrypted. Only the code itself comes from the parsed trailer.
    if (ipmi_rmcpplus_check_packet_session_authentication_code(
            integrity_, pb, length, fK1_ ? k1_ : nullptr, fK1_ ? k1Length_ : 0, Password(),
            static_cast<unsigned int>(passwordLength_), sessionTrailer.get()) != 1)
        return false;
    // Must stay behind the checks above, because it marks the number as seen. A damaged packet
    // that got this far would use up its number, and the good one carrying the same number would
    // then be dropped.
    if (!TakeSequence(&window_, static_cast<std::uint32_t>(seq), true)) return false;
    // The body starts with the command and the completion code, so fewer than 2 bytes is no
    // answer. Callers can read body[1] without a length check of their own.
    return ReadAnswer(hdr, body, pIn) && pIn->cbBody >= 2;
}

// Recognises an error the BMC sends without a session, as it may when it no longer knows ours. The
// length test comes before pb[5] to pb[9] are read. The mask C0h covers the encrypted and
// authenticated bits of the payload type byte: 00h passes, 40h does not.
bool Lan20Driver::IsOutsideSession(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) {
    std::uint8_t type = 0;
    const unsigned int length = static_cast<unsigned int>(cb);
    // Session ID 0 sits right after the payload type; an answer outside
    // any session is neither signed nor sealed.
    if (ipmi_is_ipmi_2_0_packet(pb, length) != 1 || ipmi_rmcpplus_calculate_payload_type(pb, length, &type) < 0 ||
        type != IPMI_PAYLOAD_TYPE_IPMI || cb < 10 || (pb[5] & 0xc0) != 0 || pb[6] != 0 || pb[7] != 0 || pb[8] != 0 ||
        pb[9] != 0)
        return false;
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_rmcpplus_session_hdr), payload(tmpl_rmcpplus_payload),
        hdr(tmpl_lan_msg_hdr_rs), body(tmplRawMessage), trailer(tmpl_lan_msg_trlr),
        sessionTrailer(tmpl_rmcpplus_session_trlr);
    if (!rmcp || !session || !payload || !hdr || !body || !trailer || !sessionTrailer) return false;
    // Taken apart with NONE for all three algorithms, although a suite is in force, because such
    // an answer was made without the session's keys. It has no authentication code to check and
    // does not touch window_.
    if (unassemble_ipmi_rmcpplus_pkt(IPMI_AUTHENTICATION_ALGORITHM_RAKP_NONE, IPMI_INTEGRITY_ALGORITHM_NONE,
                                     IPMI_CONFIDENTIALITY_ALGORITHM_NONE, nullptr, 0, nullptr, 0, pb, length,
                                     rmcp.get(), session.get(), payload.get(), hdr.get(), body.get(), trailer.get(),
                                     sessionTrailer.get(), IPMI_INTERFACE_FLAGS_DEFAULT) != 1)
        return false;
    if (!Has(IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK) &&
        ipmi_lan_check_checksum(hdr.get(), body.get(), trailer.get()) != 1)
        return false;
    // Only a completion code other than success counts. Nothing proves who sent this packet, so it
    // may report a failure but cannot pass for the result of a command.
    return ReadAnswer(hdr, body, pIn) && pIn->cbBody >= 2 && pIn->body[1] != IPMI_COMP_CODE_COMMAND_SUCCESS;
}

}  // namespace

// The driver keeps references to both arguments, so the caller must keep them alive as long as the
// returned object. Nothing is sent until Handshake() is called.
std::unique_ptr<Driver> MakeLan20Driver(const Settings& settings, RoundTrip& roundTrip) {
    return std::make_unique<Lan20Driver>(settings, roundTrip);
}

}  // namespace lan
}  // namespace ctlbus
