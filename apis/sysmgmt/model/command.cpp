// One command to a controller, and the reservation that reads go with.
#include "command.h"

namespace sysmgmt {

namespace {

constexpr std::uint32_t kCancelled = SYSMGMT_ERR_COMPLETION_BASE | IPMI_COMP_CODE_RESERVATION_CANCELLED;

// The completion codes by which a controller says it lacks a command. Any
// controller says C1h (invalid command). DCMI sits in a group extension
// that controllers without it treat in their own ways: CCh (the group byte
// is an invalid data field), D5h (not supported in the present state: DCMI
// or power management disabled) and D4h (refused by a firmware firewall or
// a missing licence; the reading needs no more than user privilege, which
// every session of ours has).
bool NotSupported(std::uint8_t cc, Family family) {
    if (family == Family::kPlain) return false;
    if (cc == IPMI_COMP_CODE_INVALID_COMMAND) return true;
    if (family != Family::kDcmi) return false;
    return cc == IPMI_COMP_CODE_INVALID_DATA_FIELD_IN_REQUEST || cc == IPMI_COMP_CODE_INSUFFICIENT_PRIVILEGE_LEVEL ||
           cc == IPMI_COMP_CODE_REQUEST_PARAMETER_NOT_SUPPORTED;
}

// The two reservations differ only in their command.
struct ReserveCommand {
    fiid_field_t* rq;
    fiid_field_t* rs;
    int (*fill)(fiid_obj_t);
    std::uint8_t bNetFn;
};

ReserveCommand CommandOf(Reserve what) {
    if (what == Reserve::kSel)
        return {tmpl_cmd_reserve_sel_rq, tmpl_cmd_reserve_sel_rs, fill_cmd_reserve_sel, IPMI_NET_FN_STORAGE_RQ};
    return {tmpl_cmd_reserve_sdr_repository_rq, tmpl_cmd_reserve_sdr_repository_rs, fill_cmd_reserve_sdr_repository,
            IPMI_NET_FN_STORAGE_RQ};
}

}  // namespace

std::uint32_t Completion(std::uint8_t cc) { return SYSMGMT_ERR_COMPLETION_BASE | cc; }

std::uint32_t Classify(const Bytes& answer, Family family) {
    if (answer.empty()) return SYSMGMT_ERR_BAD_RESPONSE;
    const std::uint8_t cc = answer[0];
    if (cc == IPMI_COMP_CODE_COMMAND_SUCCESS) return 0;
    if (NotSupported(cc, family)) return SYSMGMT_ERR_NOT_SUPPORTED;
    return Completion(cc);
}

std::uint64_t Fiid::Field(const char* pszName) const {
    std::uint64_t v = 0;
    if (fiid_obj_get(obj_, pszName, &v) != 1) return 0;
    return v;
}

std::uint8_t Fiid::Block(const char* pszFirst, const char* pszLast) const {
    std::uint8_t b = 0;
    if (fiid_obj_get_block(obj_, pszFirst, pszLast, &b, 1) != 1) return 0;
    return b;
}

bool Fiid::Whole(const char* pszName) const {
    int want = fiid_template_field_len(tmpl_, pszName);
    return want > 0 && fiid_obj_field_len(obj_, pszName) == want;
}

std::uint32_t Send(ctlbus::Transport& bus, const Target& target, std::uint8_t bNetFn, const Fiid& rq, Bytes* pAnswer) {
    if (rq.get() == nullptr) return SYSMGMT_ERR_TRANSPORT;
    std::uint8_t image[64];
    int n = fiid_obj_get_all(rq.get(), image, sizeof image);
    if (n < 1) return SYSMGMT_ERR_TRANSPORT;
    ctlbus::Request request;
    request.bAddress = target.bAddress;
    request.bChannel = target.bChannel;
    request.bLun = target.bLun;
    request.bNetFn = bNetFn;
    request.bCmd = image[0];
    request.pbData = image + 1;
    request.cbData = static_cast<std::size_t>(n - 1);
    return bus.Send(request, pAnswer);
}

std::uint32_t Decode(std::uint8_t bCmd, const Bytes& answer, Family family, Fiid& rs, const char* pszNeeded) {
    std::uint32_t err = Classify(answer, family);
    if (err != 0) return err;
    // Setting an object overwrites only the fields the new bytes reach:
    // clear it, or a shorter answer would keep fields of an earlier one.
    if (rs.get() == nullptr || fiid_obj_clear(rs.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    Bytes image;
    image.reserve(answer.size() + 1);
    image.push_back(bCmd);
    image.insert(image.end(), answer.begin(), answer.end());
    if (fiid_obj_set_all(rs.get(), image.data(), static_cast<unsigned int>(image.size())) < 0)
        return SYSMGMT_ERR_BAD_RESPONSE;
    bool fComplete = pszNeeded != nullptr ? rs.Whole(pszNeeded) : fiid_obj_packet_valid(rs.get()) == 1;
    return fComplete ? 0u : static_cast<std::uint32_t>(SYSMGMT_ERR_BAD_RESPONSE);
}

std::uint32_t Exchange(ctlbus::Transport& bus, const Target& target, std::uint8_t bNetFn, const Fiid& rq, Fiid& rs,
                       Family family, const char* pszNeeded) {
    Bytes answer;
    std::uint32_t err = Send(bus, target, bNetFn, rq, &answer);
    return err != 0 ? err : Decode(rq.Byte("cmd"), answer, family, rs, pszNeeded);
}

std::uint32_t Reservation::Take() {
    fHeld_ = false;
    const ReserveCommand command = CommandOf(what_);
    Fiid rq(command.rq), rs(command.rs);
    if (command.fill(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, command.bNetFn, rq, rs);
    if (err == SYSMGMT_ERR_NOT_SUPPORTED) {
        wId_ = 0;
    } else if (err == 0) {
        wId_ = static_cast<std::uint16_t>(rs.Field("reservation_id"));
    } else {
        return err;
    }
    fHeld_ = true;
    return 0;
}

std::uint32_t Reservation::Run(int tries, const std::function<std::uint32_t(std::uint16_t)>& read) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (!fHeld_) {
            std::uint32_t err = Take();
            if (err != 0) return err;
        }
        std::uint32_t err = read(wId_);
        if (err != kCancelled) return err;
        fHeld_ = false;
        if (renewal_ == Renewal::kAtOnce && (err = Take()) != 0) return err;
    }
    return kCancelled;
}

}  // namespace sysmgmt
