// maker: the management library's system object for a remote target, made
// from a module's settings (SystemMaker of session.h), and the module
// file's load with the check of each module that the library alone can make
// (its workaround flags).
#ifndef VANTIX_BMCEXPORTER_REMOTE_MAKER_H
#define VANTIX_BMCEXPORTER_REMOTE_MAKER_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules.h"
#include "session.h"

namespace bmcexport {

// Opens target's session with module's settings within bound; null with
// why (the library's words, which never hold the password) when it
// cannot. Needs RegisterWithAPI() to have been called once in the process.
CIPMSystemExport* MakeRemoteSystem(const Target& target, const RemoteModule& module, const CallBound& bound,
                                   std::string* pWhy);

// False with why for a workaround flag the module's driver does not know;
// *pIgnored gets the flags that only FreeIPMI's programs or the other
// driver know, which change nothing here.
bool CheckModule(const RemoteModule& module, std::vector<std::string>* pIgnored, std::string* pWhy);

// The module file at path read (LoadModuleFile, modules.h) and each
// module's workaround flags checked; a flag that changes nothing for its
// driver is one more of the file's warnings. False with why (the file, the
// module and the key) at the first refusal.
bool LoadRemoteModules(const std::string& path, const std::set<std::string>& knownCollectors,
                       std::shared_ptr<const ModuleFile>* out, std::string* pWhy);

}  // namespace bmcexport

#endif
