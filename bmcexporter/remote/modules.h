// modules: the module file of remote scrapes (--config.file), in the format
// of ipmi_exporter, the Prometheus community's IPMI exporter, so that its
// users' files load as they are:
//
//   modules:
//     default:                 # module=NAME of /ipmi?target=HOST&module=NAME
//       user: monitor
//       pass: secret           # or pass_file: bmc.pass (first line; beside the file)
//       privilege: user        # user, operator (default), admin
//       driver: LAN_2_0        # LAN (IPMI 1.5, default) or LAN_2_0
//       timeout: 8000          # ms for the whole scrape of a target (default 9000)
//       collectors: [bmc, ipmi, chassis]          # default: bmc, ipmi, chassis, dcmi
//       exclude_sensor_ids: [2, 29]
//       exclude_sensor_names: ["PS2 Status"]    # ours
//       workaround_flags: [discretereading]
//       custom_args: {ipmi: [--bridge-sensors]}  # the satellites' sensors too
//       bridge_sensors: true                     # ours: the same
//       controller_label: true                   # ours: a controller label on sensor series
//       sel_events:                              # the sel-events collector's rules (selrules.h)
//         - name: fan_failure
//           regex: "^Lower Critical - going low"
//
//   ModuleFile file;
//   std::string why;
//   if (!LoadModuleFile(path, kCollectorNames, &file, &why)) -> refuse (at start) or keep the old (at reload)
//   for (const std::string& w : file.warnings) log w;
//
// Refused, with a reason that names the file, the module and the key, and
// never a password: a file that group or others may write; a file that
// holds a password (pass:) and others may read (use pass_file, or chmod
// o-r); YAML that ParseYaml (configfile.h) refuses: a key twice in a map
// (a module twice, a setting twice in one), a quote left open, a tab that
// indents; pass and pass_file in one module; a pass_file others may read,
// or that cannot be read; a key neither
// format knows; a privilege, driver, timeout, collector, sensor ID or
// workaround flag that is not one; a user name or password longer than the
// driver allows; sel_events that is not a list of rules each with a name of
// its own and a regex that compiles. Keys that only mean something to ipmi_exporter's way of
// running FreeIPMI's programs (collector_cmd, default_args, and custom_args
// but for the ipmi collector's --bridge-sensors) are accepted with one
// warning that names them: they do nothing here.
#ifndef VANTIX_BMCEXPORTER_REMOTE_MODULES_H
#define VANTIX_BMCEXPORTER_REMOTE_MODULES_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "selrules.h"

namespace bmcexport {

enum class Privilege { kUser, kOperator, kAdmin };
enum class Driver {
    kLan,    // IPMI 1.5
    kLan20,  // IPMI 2.0 (RMCP+)
};

// One module's settings. Every field but the name goes into Settings(),
// which is what a session compares to find its module changed by a reload:
// a field left out would keep an old session on old settings.
struct RemoteModule {
    std::string name;
    std::string user;
    std::string password;  // from pass or pass_file; never in a message
    Privilege privilege = Privilege::kOperator;
    Driver driver = Driver::kLan;
    // Inside Prometheus's default scrape timeout of 10 s less the margin its
    // header gets (endpoint.h), so that a scraper that sends no header still
    // sees a dead BMC as ipmi_up 0 rather than a failed scrape.
    std::uint32_t timeoutMs = 9000;
    std::vector<std::string> collectors = {"bmc", "ipmi", "chassis", "dcmi"};
    std::set<std::uint32_t> excludeSensorIds;
    std::set<std::string> excludeSensorNames;
    std::vector<std::string> workaroundFlags;  // FreeIPMI's names, as written
    // The sensors of the controllers behind the BMC (bridge_sensors, or
    // ipmi_exporter's custom_args {ipmi: [--bridge-sensors]}), and the
    // controller label on sensor series (controller_label): off, as there.
    bool fBridgeSensors = false;
    bool fControllerLabel = false;
    SelEventRules selEvents;  // sel_events, names and regexes as written

    auto Settings() const {
        return std::tie(user, password, privilege, driver, timeoutMs, collectors, excludeSensorIds, excludeSensorNames,
                        workaroundFlags, fBridgeSensors, fControllerLabel, selEvents);
    }
    bool SameSettings(const RemoteModule& other) const { return Settings() == other.Settings(); }
};

struct ModuleFile {
    std::string path;
    std::map<std::string, RemoteModule> modules;
    std::vector<std::string> warnings;  // each a whole sentence, for the log
    // What a reload reads again: path, then each pass_file as resolved.
    std::vector<std::string> files;
};

// knownCollectors: the collectors a module may name. workaroundFlags are
// kept as written; the library that opens the session checks them.
bool LoadModuleFile(const std::string& path, const std::set<std::string>& knownCollectors, ModuleFile* out,
                    std::string* pWhy);

// The same for a file's text, as read from path (for tests and fuzzing);
// fReadableByOthers as the file's mode says.
bool ParseModuleFile(const std::string& text, const std::string& path, bool fReadableByOthers,
                     const std::set<std::string>& knownCollectors, ModuleFile* out, std::string* pWhy);

const char* PrivilegeName(Privilege p);
const char* DriverName(Driver d);

}  // namespace bmcexport

#endif
