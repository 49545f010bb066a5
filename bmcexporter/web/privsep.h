// privsep: bmcexporter's root part, done before the HTTP server starts.
//
//   bmcexport::RequestPipe pipe;
//   if (!pipe.Open(kRequestPipe, &why)) -> exit         // as root
//   bmcexport::User user;
//   if (!bmcexport::LookUpUser(name, &user, &why)) -> exit
//   if (!bmcexport::DropPrivileges(user, &why)) -> exit  // before any thread
//   ... the scrapes write to pipe.fd() ...
//   if (pipe.Changed(&why)) -> say why and exit non-zero
//
// The service's request pipe is root's FIFO of mode 0700: only root can
// open it, so it is opened once, before the drop, and that descriptor
// serves every question afterwards. The service keeps the same FIFO across
// its restarts, so the descriptor stays good; a FIFO made anew at the path
// (a new inode) cannot be opened any more, and the process must be started
// again: Changed() says so. A FIFO missing at start is not an error (the
// service may start later); one that appears later counts as changed.
#ifndef VANTIX_BMCCACHE_EXPORTER_PRIVSEP_H
#define VANTIX_BMCCACHE_EXPORTER_PRIVSEP_H

#include <sys/types.h>

#include <string>

namespace bmcexport {

class RequestPipe {
public:
    RequestPipe() = default;
    ~RequestPipe();
    RequestPipe(const RequestPipe&) = delete;
    RequestPipe& operator=(const RequestPipe&) = delete;

    // Opens path for writing, whether or not a service reads it now. True
    // also when there is no such file yet (then fd() is -1); false with
    // the reason when it is not a FIFO or cannot be opened.
    bool Open(const std::string& path, std::string* pWhy);

    // The held descriptor: write only, non-blocking, close-on-exec; -1 if
    // none.
    int fd() const { return h_; }

    // True, with what happened in *pWhy, when the path no longer names the
    // FIFO held (made anew, or made at all after a start without it). A
    // path removed and not made again is not yet a change.
    bool Changed(std::string* pWhy) const;

private:
    std::string path_;
    int h_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account of name (a name or a numeric ID); refused for root, which
// would drop nothing.
bool LookUpUser(const std::string& name, User* out, std::string* pWhy);

// Clears the supplementary groups, then takes the user's group and user
// IDs (real, effective and saved), and checks that nothing of root is
// left: no supplementary group, no capability, and setuid(0) refused. Call it
// before any thread starts.
bool DropPrivileges(const User& user, std::string* pWhy);

// The same check alone: true if the process holds nothing of root.
bool HoldsNothingOfRoot(std::string* pWhy);

}  // namespace bmcexport

#endif
