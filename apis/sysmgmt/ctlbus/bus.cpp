// The controller bus: in band over FreeIPMI's ipmi_ctx (opening the
// connection, sending one request, bridged where needed), over LAN through
// the library's own session (lansession.h).
#include <dirent.h>
#include <fcntl.h>
#include <freeipmi/freeipmi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ctlbus.h"
#include "lansession.h"

namespace ctlbus {

namespace {

ipmi_ctx_t Ctx(void* p) { return static_cast<ipmi_ctx_t>(p); }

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

// FreeIPMI opens its in-band device files without close-on-exec; mark
// whatever appeared while it opened the connection.
void MarkNewDescriptorsCloseOnExec(const std::vector<int>& before) {
    for (int fd : OpenDescriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd)) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

std::uint32_t CommandErrorCode(int errnum, bool fBridged) {
    switch (errnum) {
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

Bus::Bus(const Settings& settings) : settings_(settings) {
    if (settings_.interface != Interface::kInband) lan_ = std::make_unique<lan::Session>(settings_);
}

Bus::~Bus() {
    Disconnect();
    if (ctx_ != nullptr) ipmi_ctx_destroy(Ctx(ctx_));
}

std::uint32_t Bus::Open(const Settings& settings, std::unique_ptr<Bus>* ppBus, std::string* pWhy) {
    return Open(settings, CallLimit(), ppBus, pWhy);
}

std::uint32_t Bus::Open(const Settings& settings, const CallLimit& limit, std::unique_ptr<Bus>* ppBus,
                        std::string* pWhy) {
    if (ppBus == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::unique_ptr<Bus> bus(new Bus(settings));
    std::uint32_t err = bus->Connect(limit, pWhy);
    if (err != 0) return err;
    *ppBus = std::move(bus);
    return 0;
}

void Bus::SetLimit(const CallLimit& limit) {
    std::lock_guard<std::mutex> lock(limitMutex_);
    limit_ = limit;
}

CallLimit Bus::Limit() {
    std::lock_guard<std::mutex> lock(limitMutex_);
    return limit_;
}

bool Bus::IsSessionOpen() const { return lan_ != nullptr && lan_->IsOpen(); }

std::chrono::steady_clock::duration Bus::IdleFor() const {
    return lan_ != nullptr && lan_->IsOpen() ? lan_->IdleFor() : std::chrono::steady_clock::duration::zero();
}

bool Bus::GetSessionState(SessionState* pState) {
    if (lan_ == nullptr || pState == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    *pState = lan_->State();
    return true;
}

std::uint32_t Bus::CloseSession() {
    if (lan_ == nullptr) return SYSMGMT_ERR_NOT_SUPPORTED;
    const CallLimit limit = Limit();
    std::lock_guard<std::mutex> lock(mutex_);
    lan_->Close(limit);
    return 0;
}

std::uint32_t Bus::Connect(const CallLimit& limit, std::string* pWhy) {
    if (lan_ != nullptr) return lan_->Open(limit, pWhy);
    if (ctx_ == nullptr) {
        ctx_ = ipmi_ctx_create();
        if (ctx_ == nullptr) return SYSMGMT_ERR_TRANSPORT;
    }
    std::vector<int> before = OpenDescriptors();
    ipmi_driver_type_t type;
    int rc = ipmi_ctx_find_inband(Ctx(ctx_), &type, 0, 0, 0, nullptr, 0, 0);
    MarkNewDescriptorsCloseOnExec(before);
    // Not found leaves errnum at 0: that must not read as success.
    if (rc != 1) {
        if (pWhy != nullptr) *pWhy = "in band: no IPMI device found (OpenIPMI driver, KCS, SSIF)";
        return SYSMGMT_ERR_NO_INTERFACE;
    }
    open_ = true;
    return 0;
}

void Bus::Disconnect() {
    // A LAN session sends Close Session before it drops the socket.
    if (lan_ != nullptr) lan_->Close(Limit());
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
    if (lan_ != nullptr) {
        // Taken before the lock: a call waiting for another's end is
        // bounded by its own limit from its own start on.
        const CallLimit limit = Limit();
        std::lock_guard<std::mutex> lock(mutex_);
        return lan_->Call(request, pResponse, limit);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        // The last failure closed the device; this call tries again.
        std::uint32_t err = Connect(CallLimit());
        if (err != 0) return err;
    }
    int errnum = 0;
    std::uint32_t err = SendOnce(request, pResponse, &errnum);
    if (err == 0 || errnum == 0) return err;
    if (errnum == IPMI_ERR_BAD_COMPLETION_CODE) return err;  // the device itself is fine
    Disconnect();
    return err;
}

}  // namespace ctlbus
