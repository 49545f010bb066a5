/*
 * Gives up root for an ordinary account and proves that it is gone. LookUpUser turns a name into
 * IDs, DropPrivileges takes them on, and HoldsNothingOfRoot then checks the process, also on its
 * own for one that never was root. ReadableFix only looks at file modes and suggests commands; it
 * belongs before the drop, while root can still see every folder. The drop cannot be undone, so a
 * caller that gets false from it must not carry on.
 */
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

// Reads errno when called, so it has to come before anything that could change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A path as a shell word, for a command an operator pastes.
std::string ShellWord(const std::string& s) {
    static const char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-=:,@%";
    // An empty string takes the quoted path too and becomes '', since as a plain word it would
    // vanish from the command.
    if (!s.empty() && s.find_first_not_of(kPlain) == std::string::npos) return s;
    std::string out = "'";
    // Inside single quotes nothing can be escaped, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The kernel's order: the owner's bits for the owner, else the group's for
// the group, else the others'.
bool Permits(const struct stat& st, const User& user, mode_t owner, mode_t group, mode_t other) {
    // The first match decides even when it refuses: with mode 0044 the owner may not read the
    // file, though everybody else may.
    if (st.st_uid == user.uid) return (st.st_mode & owner) != 0;
    if (st.st_gid == user.gid) return (st.st_mode & group) != 0;
    return (st.st_mode & other) != 0;
}

std::string GroupName(gid_t gid) {
    long cbBuf = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(cbBuf > 0 ? static_cast<size_t>(cbBuf) : 16384);
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_name;
    // The number serves as well, since chgrp accepts a numeric ID.
    return std::to_string(gid);
}

}  // namespace

std::string ReadableFix(const User& user, const std::string& given) {
    // The folders that count are those of the file a link leads to.
    char* resolved = realpath(given.c_str(), nullptr);
    // If the path cannot be resolved, the one given is examined as it stands.
    const std::string path = resolved != nullptr ? resolved : given;
    std::free(resolved);
    std::vector<std::string> fixes;
    // Every folder on the way must let the user through.
    std::vector<std::string> folders;
    // A relative path starts in the working directory, which has to be searchable too.
    if (path.empty() || path[0] != '/') folders.push_back(".");
    // Takes the prefix before each slash: /etc/bmc/web.yml gives "/", "/etc" and "/etc/bmc". The
    // file itself is not among them.
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        folders.push_back(slash == 0 ? "/" : path.substr(0, slash));
    for (const std::string& folder : folders) {
        struct stat st;
        // A folder that cannot be looked at is passed over, as nothing can be said about its mode.
        if (stat(folder.c_str(), &st) != 0 || Permits(st, user, S_IXUSR, S_IXGRP, S_IXOTH)) continue;
        // The same order as in Permits, so the bit that is set is the one the kernel will look at.
        const char* who = st.st_uid == user.uid ? "u" : st.st_gid == user.gid ? "g" : "o";
        fixes.push_back("chmod " + std::string(who) + "+x " + ShellWord(folder));
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !Permits(st, user, S_IRUSR, S_IRGRP, S_IROTH)) {
        // Through the group: others may not read a file that holds a
        // password, and the owner (root, which reads it at the start) keeps
        // its own access.
        if (st.st_uid != user.uid && st.st_gid != user.gid)
            fixes.push_back("chgrp " + ShellWord(GroupName(user.gid)) + " " + ShellWord(path));
        fixes.push_back(std::string("chmod ") + (st.st_uid == user.uid ? "u" : "g") + "+r " + ShellWord(path));
    }
    std::string out;
    for (const std::string& f : fixes) out += (out.empty() ? "" : " && ") + f;
    return out;
}

bool LookUpUser(const std::string& name, User* out, std::string* pWhy) {
    long cbBuf = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(cbBuf > 0 ? static_cast<size_t>(cbBuf) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // Tried as a number only after the name lookup found nothing, so an account whose name
    // consists of digits wins over the ID.
    if (found == nullptr && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(name.c_str(), &end, 10);
        rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found);
    }
    // These calls return 0 with a null result when there is no such entry, so found decides and rc
    // only tells an error from an absence.
    if (found == nullptr) {
        *pWhy = "--user " + name + ": " + (rc != 0 ? std::strerror(rc) : "no such user");
        return false;
    }
    // Judged by the ID, so another name for user 0 is refused as well. A group ID of 0 passes here
    // and is caught by HoldsNothingOfRoot.
    if (pw.pw_uid == 0) {
        *pWhy = "--user " + name + ": is root; name an unprivileged user";
        return false;
    }
    // Copied, because pw_name points into buf, which ends with this function.
    out->name = pw.pw_name;
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    return true;
}

bool HoldsNothingOfRoot(std::string* pWhy) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // The saved IDs count as well: a process may switch its effective ID back to the saved one.
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        *pWhy = Errno("cannot read the process's IDs");
        return false;
    }
    if (ruid == 0 || euid == 0 || suid == 0 || rgid == 0 || egid == 0 || sgid == 0) {
        *pWhy = "a user or group ID of root is left";
        return false;
    }
    // With size 0 getgroups only returns the count. A failure gives -1 and is refused too.
    if (getgroups(0, nullptr) != 0) {
        *pWhy = "supplementary groups are left";
        return false;
    }
    // Version 3 spreads the capability bits over several 32-bit words, hence the array. The 0
    // names the calling thread.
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
    // Before the user ID, for the same reason as the groups. Setting all three leaves no saved ID
    // to return to.
    if (setresgid(user.gid, user.gid, user.gid) != 0) {
        *pWhy = Errno("cannot take the group ID " + std::to_string(user.gid) + " of " + user.name);
        return false;
    }
    // When all three user IDs leave 0, the kernel also clears the permitted and effective
    // capabilities, unless the process asked to keep them.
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
