// maker: the management library's system object for a remote target, made
// from a module's settings (SystemMaker of session.h), and the check of a
// module's settings that the library alone can make (its workaround flags),
// for the module file's load.
#ifndef VANTIX_BMCEXPORTER_REMOTE_MAKER_H
#define VANTIX_BMCEXPORTER_REMOTE_MAKER_H

#include <string>
#include <vector>

#include "session.h"

namespace bmcexport {

// Opens target's session with module's settings; null with why (the
// library's words, which never hold the password) when it cannot. Needs
// RegisterWithAPI() to have been called once in the process.
CIPMSystemExport* MakeRemoteSystem(const Target& target, const RemoteModule& module, std::string* pWhy);

// False with why for a workaround flag the module's driver does not know;
// *pIgnored gets the flags that only FreeIPMI's programs or the other
// driver know, which change nothing here.
bool CheckModule(const RemoteModule& module, std::vector<std::string>* pIgnored, std::string* pWhy);

}  // namespace bmcexport

#endif
