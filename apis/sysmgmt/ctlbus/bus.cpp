// The controller bus over FreeIPMI: opening the connection, sending one
// request (bridged where needed), and reopening a session that timed out.
#include <dirent.h>
#include <fcntl.h>
#include <freeipmi/freeipmi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ctlbus.h"

namespace ctlbus {

namespace {

ipmi_ctx_t Ctx(void* p) { return static_cast<ipmi_ctx_t>(p); }

// A failure that comes back this quickly was FreeIPMI noticing an idle
// session, not a controller that stopped answering: worth one reopen.
constexpr auto kQuickFailure = std::chrono::milliseconds(500);

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    int own = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// FreeIPMI opens its UDP socket (and in-band device files) without
// close-on-exec; mark whatever appeared while it opened the connection.
void MarkNewDescriptorsCloseOnExec(const std::vector<int>& before) {
    for (int fd : OpenDescriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd)) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

std::uint32_t OpenErrorCode(int errnum) {
    switch (errnum) {
    case IPMI_ERR_USERNAME_INVALID:
    case IPMI_ERR_PASSWORD_INVALID:
    case IPMI_ERR_K_G_INVALID:
    case IPMI_ERR_PRIVILEGE_LEVEL_INSUFFICIENT:
    case IPMI_ERR_PRIVILEGE_LEVEL_CANNOT_BE_OBTAINED:
    case IPMI_ERR_AUTHENTICATION_TYPE_UNAVAILABLE:
    case IPMI_ERR_CIPHER_SUITE_ID_UNAVAILABLE:
    case IPMI_ERR_PASSWORD_VERIFICATION_TIMEOUT:
    case IPMI_ERR_IPMI_ERROR:
    case IPMI_ERR_BAD_RMCPPLUS_STATUS_CODE:
    case IPMI_ERR_HOSTNAME_INVALID: return SYSMGMT_ERR_CONNECT;
    case IPMI_ERR_CONNECTION_TIMEOUT:
    case IPMI_ERR_SESSION_TIMEOUT: return SYSMGMT_ERR_TIMEOUT;
    default: return SYSMGMT_ERR_TRANSPORT;
    }
}

std::uint32_t CommandErrorCode(int errnum, bool fBridged) {
    switch (errnum) {
    case IPMI_ERR_SESSION_TIMEOUT:
    case IPMI_ERR_CONNECTION_TIMEOUT:
    case IPMI_ERR_MESSAGE_TIMEOUT:
    case IPMI_ERR_DRIVER_TIMEOUT: return SYSMGMT_ERR_TIMEOUT;
    case IPMI_ERR_BAD_COMPLETION_CODE:
        // FreeIPMI reports a failed Send Message this way; the inner
        // completion code is lost.
        return fBridged ? SYSMGMT_ERR_BRIDGE : SYSMGMT_ERR_TRANSPORT;
    default: return SYSMGMT_ERR_TRANSPORT;
    }
}

}  // namespace

Transport::~Transport() = default;

Bus::Bus(const Settings& settings) : settings_(settings) {}

Bus::~Bus() {
    Disconnect();
    if (ctx_ != nullptr) ipmi_ctx_destroy(Ctx(ctx_));
}

std::uint32_t Bus::Open(const Settings& settings, std::unique_ptr<Bus>* ppBus, std::string* pWhy) {
    if (ppBus == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::unique_ptr<Bus> bus(new Bus(settings));
    std::uint32_t err = bus->Connect(pWhy);
    if (err != 0) return err;
    *ppBus = std::move(bus);
    return 0;
}

std::uint32_t Bus::Connect(std::string* pWhy) {
    if (ctx_ == nullptr) {
        ctx_ = ipmi_ctx_create();
        if (ctx_ == nullptr) return SYSMGMT_ERR_TRANSPORT;
    }
    std::vector<int> before = OpenDescriptors();
    int rc;
    if (settings_.interface == Interface::kInband) {
        ipmi_driver_type_t type;
        rc = ipmi_ctx_find_inband(Ctx(ctx_), &type, 0, 0, 0, nullptr, 0, 0);
        MarkNewDescriptorsCloseOnExec(before);
        // Not found leaves errnum at 0: that must not read as success.
        if (rc != 1) {
            if (pWhy != nullptr) *pWhy = "in band: no IPMI device found (OpenIPMI driver, KCS, SSIF)";
            return SYSMGMT_ERR_NO_INTERFACE;
        }
    } else {
        std::string host = settings_.host + ":" + std::to_string(settings_.port);
        const char* pszUser = settings_.user.empty() ? nullptr : settings_.user.c_str();
        const char* pszPassword = settings_.password.empty() ? nullptr : settings_.password.c_str();
        const bool fLan15 = settings_.interface == Interface::kLan15;
        if (fLan15)
            rc = ipmi_ctx_open_outofband(Ctx(ctx_), host.c_str(), pszUser, pszPassword, settings_.authenticationType,
                                         settings_.privilege, settings_.sessionTimeoutMs,
                                         settings_.retransmissionTimeoutMs, settings_.workarounds, 0);
        else
            rc = ipmi_ctx_open_outofband_2_0(Ctx(ctx_), host.c_str(), pszUser, pszPassword, nullptr, 0,
                                             settings_.privilege, settings_.cipherSuite, settings_.sessionTimeoutMs,
                                             settings_.retransmissionTimeoutMs, settings_.workarounds, 0);
        MarkNewDescriptorsCloseOnExec(before);
        if (rc < 0) {
            // FreeIPMI's message names the cause, never the password.
            if (pWhy != nullptr)
                *pWhy = std::string(fLan15 ? "LAN 1.5" : "LAN 2.0") + " session to " + host + ": " +
                        ipmi_ctx_errormsg(Ctx(ctx_));
            return OpenErrorCode(ipmi_ctx_errnum(Ctx(ctx_)));
        }
    }
    open_ = true;
    return 0;
}

void Bus::Disconnect() {
    // For a LAN session this sends Close Session before it drops the socket.
    if (open_) ipmi_ctx_close(Ctx(ctx_));
    open_ = false;
}

std::uint32_t Bus::SendOnce(const Request& request, std::vector<std::uint8_t>* pResponse, int* pErrnum) {
    *pErrnum = 0;
    // An IPMI message body never exceeds this; FreeIPMI fails rather than
    // truncating when the buffer is too small.
    std::uint8_t rq[256];
    std::uint8_t rs[256];
    if (request.cbData > sizeof rq - 1 || (request.cbData != 0 && request.pbData == nullptr))
        return SYSMGMT_ERR_INVALID_ARGUMENT;
    rq[0] = request.bCmd;
    if (request.cbData != 0) std::memcpy(rq + 1, request.pbData, request.cbData);
    unsigned int rqLen = static_cast<unsigned int>(request.cbData + 1);
    bool fBridged = request.bAddress != kBmcAddress || request.bChannel != 0;
    int n;
    if (fBridged)
        n = ipmi_cmd_raw_ipmb(Ctx(ctx_), request.bChannel, request.bAddress, request.bLun, request.bNetFn, rq, rqLen,
                              rs, sizeof rs);
    else
        n = ipmi_cmd_raw(Ctx(ctx_), request.bLun, request.bNetFn, rq, rqLen, rs, sizeof rs);
    if (n < 0) {
        *pErrnum = ipmi_ctx_errnum(Ctx(ctx_));
        return CommandErrorCode(*pErrnum, fBridged);
    }
    // The command byte, then at least the completion code.
    if (n < 2 || rs[0] != request.bCmd) return SYSMGMT_ERR_BAD_RESPONSE;
    pResponse->assign(rs + 1, rs + n);
    return 0;
}

std::uint32_t Bus::Send(const Request& request, std::vector<std::uint8_t>* pResponse) {
    if (pResponse == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    pResponse->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        // The last failure closed the session; this call tries again.
        std::uint32_t err = Connect();
        if (err != 0) return err;
    }
    auto start = std::chrono::steady_clock::now();
    int errnum = 0;
    std::uint32_t err = SendOnce(request, pResponse, &errnum);
    if (err == 0 || errnum == 0) return err;
    if (errnum == IPMI_ERR_BAD_COMPLETION_CODE) return err;  // the session itself is fine
    bool fQuick = std::chrono::steady_clock::now() - start < kQuickFailure;
    Disconnect();
    if (settings_.interface == Interface::kInband || !fQuick || errnum != IPMI_ERR_SESSION_TIMEOUT) return err;
    // An idle session: reopen and send once more.
    std::uint32_t errOpen = Connect();
    if (errOpen != 0) return errOpen;
    err = SendOnce(request, pResponse, &errnum);
    if (err != 0 && errnum != 0 && errnum != IPMI_ERR_BAD_COMPLETION_CODE) Disconnect();
    return err;
}

}  // namespace ctlbus
