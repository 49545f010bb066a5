// privsep: the drop of root, before the HTTP server starts: what a
// process opened as root it keeps, and then it becomes another user.
//
//   ... open what needs root ...
//   bmcexport::User user;
//   if (!bmcexport::LookUpUser(name, &user, &why)) -> exit
//   std::string fix = bmcexport::ReadableFix(user, path);  // a file it must read later
//   if (!bmcexport::DropPrivileges(user, &why)) -> exit  // before any thread
#ifndef VANTIX_BMCCACHE_EXPORTER_PRIVSEP_H
#define VANTIX_BMCCACHE_EXPORTER_PRIVSEP_H

#include <sys/types.h>

#include <string>

namespace bmcexport {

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

// What user, once dropped to (its own group alone), would need to read
// path, as the modes of the file and of the folders above it say: "" when
// they let it, else the commands that do ("chgrp G F && chmod g+r F"),
// which keep the owner's access and give no one else any. Root's view:
// ask before the drop, which may take away the right to look. ACLs are
// not read: the open after the drop is what decides.
std::string ReadableFix(const User& user, const std::string& path);

}  // namespace bmcexport

#endif
