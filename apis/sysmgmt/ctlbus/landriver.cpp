// What both drivers share: IPMI 1.5 LAN packets (the whole of the 1.5
// session, and the first request of an RMCP+ one), Get Channel
// Authentication Capabilities, and the words of a failed step.
#include "landriver.h"

#include <cstdio>

#include "sysmgmt_errors.h"

namespace ctlbus {
namespace lan {

Driver::~Driver() = default;

Pace PaceOf(const Settings& settings, RoundTrip& roundTrip, bool fOwnPace) {
    Pace pace;
    pace.retransmitMs =
        fOwnPace ? roundTrip.RetransmitMs(settings.retransmissionTimeoutMs) : settings.retransmissionTimeoutMs;
    pace.pRoundTrip = &roundTrip;
    return pace;
}

std::size_t WrapLan15(std::uint8_t authType, std::uint32_t seq, std::uint32_t sessionId,
                      const std::uint8_t* pbPassword16, const Outgoing& out, std::uint8_t* pb, std::size_t cap) {
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_lan_session_hdr), hdr(tmpl_lan_msg_hdr_rq), body(tmplRawMessage);
    if (!rmcp || !session || !hdr || !body) return 0;
    if (fill_rmcp_hdr_ipmi(rmcp.get()) < 0 || fill_lan_session_hdr(authType, seq, sessionId, session.get()) < 0 ||
        !FillRequestHeader(out, hdr.get()) || !FillBody(out, body.get()))
        return 0;
    const int n = assemble_ipmi_lan_pkt(rmcp.get(), session.get(), hdr.get(), body.get(), pbPassword16,
                                        pbPassword16 != nullptr ? IPMI_1_5_MAX_PASSWORD_LENGTH : 0, pb,
                                        static_cast<unsigned int>(cap), IPMI_INTERFACE_FLAGS_DEFAULT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool UnwrapLan15(const std::uint8_t* pb, std::size_t cb, Lan15Header* pHdr, Incoming* pIn) {
    if (ipmi_is_ipmi_1_5_packet(pb, static_cast<unsigned int>(cb)) != 1) return false;
    Fiid rmcp(tmpl_rmcp_hdr), session(tmpl_lan_session_hdr), hdr(tmpl_lan_msg_hdr_rs), body(tmplRawMessage),
        trailer(tmpl_lan_msg_trlr);
    if (!rmcp || !session || !hdr || !body || !trailer) return false;
    // The header's authentication code is the password itself for the
    // straight password type: not left in freed memory.
    struct Cleared {
        fiid_obj_t obj;
        ~Cleared() { fiid_obj_clear(obj); }
    } cleared{session.get()};
    if (unassemble_ipmi_lan_pkt(pb, static_cast<unsigned int>(cb), rmcp.get(), session.get(), hdr.get(), body.get(),
                                trailer.get(), IPMI_INTERFACE_FLAGS_DEFAULT) != 1)
        return false;
    std::uint64_t authType, seq, id;
    if (!session.Get("authentication_type", &authType) || !session.Get("session_sequence_number", &seq) ||
        !session.Get("session_id", &id))
        return false;
    pHdr->authType = static_cast<std::uint8_t>(authType);
    pHdr->seq = static_cast<std::uint32_t>(seq);
    pHdr->sessionId = static_cast<std::uint32_t>(id);
    pHdr->fChecksumsGood = ipmi_lan_check_checksum(hdr.get(), body.get(), trailer.get()) == 1;
    return ReadAnswer(hdr, body, pIn);
}

std::string PrivilegeName(std::uint8_t privilege) {
    switch (privilege) {
    case IPMI_PRIVILEGE_LEVEL_USER: return "user";
    case IPMI_PRIVILEGE_LEVEL_OPERATOR: return "operator";
    case IPMI_PRIVILEGE_LEVEL_ADMIN: return "admin";
    default: return "level " + std::to_string(privilege);
    }
}

std::string TimeoutWords(const char* pszStep, const Bound& bound) {
    return std::string(SYSMGMT_NO_ANSWER_WORDS) + pszStep +
           (bound.fCallerEnd ? " before the caller's deadline" : " within the session timeout");
}

std::uint32_t OutcomeCode(Outcome outcome, const char* pszStep, const Bound& bound, std::string* pWhy) {
    std::string why;
    std::uint32_t code;
    switch (outcome) {
    case Outcome::kTaken: return 0;
    case Outcome::kTimedOut:
    case Outcome::kTriesSpent:
        why = TimeoutWords(pszStep, bound);
        code = SYSMGMT_ERR_TIMEOUT;
        break;
    case Outcome::kCancelled:
        why = std::string("cancelled while waiting for ") + pszStep;
        code = SYSMGMT_ERR_CANCELLED;
        break;
    case Outcome::kGone:
        why = std::string(pszStep) + " answered with a failure outside the session: the BMC knows no such session";
        code = SYSMGMT_ERR_CONNECT;
        break;
    case Outcome::kRefused:
        why = std::string(pszStep) + " refused: nothing listens at the BMC's port (ICMP port unreachable)";
        code = SYSMGMT_ERR_TRANSPORT;
        break;
    default:
        why = std::string(pszStep) + ": FreeIPMI could not build the packet, or the wait failed";
        code = SYSMGMT_ERR_TRANSPORT;
        break;
    }
    if (pWhy != nullptr) *pWhy = why;
    return code;
}

bool IsSessionlessAnswer(const std::uint8_t* pb, std::size_t cb, std::uint8_t rqSeq, std::uint8_t cmd,
                         bool fNoChecksumCheck, Incoming* pIn) {
    Lan15Header h;
    if (!UnwrapLan15(pb, cb, &h, pIn) || pIn->cbBody < 2) return false;
    if (h.sessionId != 0 && pIn->body[1] == IPMI_COMP_CODE_COMMAND_SUCCESS) return false;
    if (!fNoChecksumCheck && !h.fChecksumsGood) return false;
    return pIn->rqSeq == rqSeq && pIn->netFn == IPMI_NET_FN_APP_RS && pIn->body[0] == cmd;
}

std::string CompletionWords(const char* pszStep, std::uint8_t cc) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02Xh", cc);
    return std::string(pszStep) + " answered with completion code " + sz;
}

std::uint32_t AskAuthenticationCapabilities(Link& link, const Bound& bound, const Pace& pace, RequestCounter& counter,
                                            std::uint8_t privilege, bool fV20, bool fNoChecksumCheck, Fiid* pAnswer,
                                            bool* pfRefused, std::string* pWhy) {
    const char* pszStep = "Get Channel Authentication Capabilities";
    Fiid rq(tmpl_cmd_get_channel_authentication_capabilities_rq);
    std::uint8_t body[32];
    int cbBody;
    if (!rq ||
        fill_cmd_get_channel_authentication_capabilities(
            IPMI_CHANNEL_NUMBER_CURRENT_CHANNEL, privilege,
            fV20 ? IPMI_GET_IPMI_V20_EXTENDED_DATA : IPMI_GET_IPMI_V15_DATA, rq.get()) < 0 ||
        (cbBody = fiid_obj_get_all(rq.get(), body, sizeof body)) <= 0 || !*pAnswer)
        return OutcomeCode(Outcome::kFailed, pszStep, bound, pWhy);
    std::uint8_t rqSeq = 0;
    Incoming in;
    const Outcome outcome = Exchange(
        link, bound, pace,
        [&](unsigned, std::uint8_t* pb, std::size_t cap) {
            rqSeq = counter.Next();
            Outgoing out;
            out.netFn = IPMI_NET_FN_APP_RQ;
            out.lun = IPMI_BMC_IPMB_LUN_BMC;
            out.rqSeq = rqSeq;
            out.pbBody = body;
            out.cbBody = static_cast<std::size_t>(cbBody);
            return WrapLan15(IPMI_AUTHENTICATION_TYPE_NONE, 0, 0, nullptr, out, pb, cap);
        },
        [&](const std::uint8_t* pb, std::size_t cb) {
            return IsSessionlessAnswer(pb, cb, rqSeq, IPMI_CMD_GET_CHANNEL_AUTHENTICATION_CAPABILITIES,
                                       fNoChecksumCheck, &in)
                       ? Verdict::kTake
                       : Verdict::kDrop;
        });
    if (outcome == Outcome::kRefused && pfRefused != nullptr) *pfRefused = true;
    if (outcome != Outcome::kTaken) return OutcomeCode(outcome, pszStep, bound, pWhy);
    if (in.body[1] != IPMI_COMP_CODE_COMMAND_SUCCESS) {
        if (pWhy != nullptr) *pWhy = CompletionWords(pszStep, in.body[1]);
        return SYSMGMT_ERR_CONNECT;
    }
    if (fiid_obj_set_all(pAnswer->get(), in.body, static_cast<unsigned int>(in.cbBody)) < 0)
        return OutcomeCode(Outcome::kFailed, pszStep, bound, pWhy);
    return 0;
}

}  // namespace lan
}  // namespace ctlbus
