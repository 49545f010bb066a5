// FreeIPMI's objects for the LAN drivers, and the few helpers around them.
#include "lanpacket.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace ctlbus {
namespace lan {

fiid_field_t tmplRawMessage[] = {
    {kMaxBody * 8, "raw", FIID_FIELD_OPTIONAL | FIID_FIELD_LENGTH_VARIABLE},
    {0, "", 0},
};

bool Fiid::Get(const char* pszField, std::uint64_t* pValue) const {
    return obj_ != nullptr && fiid_obj_get(obj_, pszField, pValue) == 1;
}

std::uint64_t Fiid::Value(const char* pszField) const {
    std::uint64_t v = 0;
    return Get(pszField, &v) ? v : 0;
}

int Fiid::Data(const char* pszField, std::uint8_t* pb, std::size_t cap) const {
    if (obj_ == nullptr) return -1;
    return fiid_obj_get_data(obj_, pszField, pb, static_cast<unsigned int>(cap));
}

bool FillRequestHeader(const Outgoing& out, fiid_obj_t hdr) {
    return fill_lan_msg_hdr(IPMI_SLAVE_ADDRESS_BMC, out.netFn, out.lun, out.rqSeq, hdr) == 0;
}

bool FillBody(const Outgoing& out, fiid_obj_t body) {
    if (out.cbBody == 0 || out.cbBody > kMaxBody) return false;
    return fiid_obj_set_all(body, out.pbBody, static_cast<unsigned int>(out.cbBody)) >= 0;
}

bool ReadAnswer(const Fiid& hdr, const Fiid& body, Incoming* pIn) {
    std::uint64_t netFn, rqSeq, rsAddr;
    if (!hdr.Get("net_fn", &netFn) || !hdr.Get("rq_seq", &rqSeq) || !hdr.Get("rs_addr", &rsAddr)) return false;
    pIn->netFn = static_cast<std::uint8_t>(netFn);
    pIn->rqSeq = static_cast<std::uint8_t>(rqSeq);
    pIn->rsAddr = static_cast<std::uint8_t>(rsAddr);
    const int n = body.Data("raw", pIn->body, sizeof pIn->body);
    if (n <= 0) return false;
    pIn->cbBody = static_cast<std::size_t>(n);
    return true;
}

bool TakeSequence(SequenceWindow* pWindow, std::uint32_t seq, bool fRmcpPlus) {
    const int rc = fRmcpPlus ? ipmi_check_session_sequence_number_2_0(seq, &pWindow->highest, &pWindow->received, 0)
                             : ipmi_check_session_sequence_number_1_5(seq, &pWindow->highest, &pWindow->received, 0);
    if (rc == 1) return true;
    // Not a number of wild size: a BMC whose numbers are byte-swapped (the
    // endianseq workaround's) makes one every time.
    constexpr std::uint32_t kLargestGap = 256;
    if (seq <= pWindow->highest || seq - pWindow->highest > kLargestGap) return false;
    pWindow->highest = seq;
    pWindow->received = 0;
    return true;
}

bool RandomBytes(void* pv, std::size_t cb) {
    auto* pb = static_cast<std::uint8_t*>(pv);
    while (cb > 0) {
        const ssize_t n = getrandom(pb, cb, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pb += n;
        cb -= static_cast<std::size_t>(n);
    }
    return true;
}

bool InitCrypto() {
    static std::once_flag once;
    static bool fOk = false;
    std::call_once(once, [] { fOk = ipmi_rmcpplus_init() == 0; });
    return fOk;
}

}  // namespace lan
}  // namespace ctlbus
