#include "privsep.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bmcexport {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool LookUpUser(const std::string& name, User* out, std::string* pWhy) {
    long cbBuf = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(cbBuf > 0 ? static_cast<size_t>(cbBuf) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(name.c_str(), &end, 10);
        rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found);
    }
    if (found == nullptr) {
        *pWhy = "--user " + name + ": " + (rc != 0 ? std::strerror(rc) : "no such user");
        return false;
    }
    if (pw.pw_uid == 0) {
        *pWhy = "--user " + name + ": is root; name an unprivileged user";
        return false;
    }
    out->name = pw.pw_name;
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    return true;
}

bool HoldsNothingOfRoot(std::string* pWhy) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        *pWhy = Errno("cannot read the process's IDs");
        return false;
    }
    if (ruid == 0 || euid == 0 || suid == 0 || rgid == 0 || egid == 0 || sgid == 0) {
        *pWhy = "a user or group ID of root is left";
        return false;
    }
    if (getgroups(0, nullptr) != 0) {
        *pWhy = "supplementary groups are left";
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, caps) != 0) {
        *pWhy = Errno("cannot read the process's capabilities");
        return false;
    }
    for (const auto& c : caps)
        if (c.effective != 0 || c.permitted != 0 || c.inheritable != 0) {
            *pWhy = "capabilities are left";
            return false;
        }
    // The test that matters: root cannot be had back.
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) {
        *pWhy = "root could be regained";
        return false;
    }
    return true;
}

bool DropPrivileges(const User& user, std::string* pWhy) {
    // Groups first: once the user ID is gone, so is the right to change them.
    if (setgroups(0, nullptr) != 0) {
        *pWhy = Errno("cannot clear the supplementary groups");
        return false;
    }
    if (setresgid(user.gid, user.gid, user.gid) != 0) {
        *pWhy = Errno("cannot take the group ID " + std::to_string(user.gid) + " of " + user.name);
        return false;
    }
    if (setresuid(user.uid, user.uid, user.uid) != 0) {
        *pWhy = Errno("cannot take the user ID " + std::to_string(user.uid) + " of " + user.name);
        return false;
    }
    std::string why;
    if (!HoldsNothingOfRoot(&why)) {
        *pWhy = "after becoming " + user.name + ": " + why;
        return false;
    }
    return true;
}

}  // namespace bmcexport
