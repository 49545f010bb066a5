/*
 * Turns the YAML text of a module file into a ModuleFile, or into one sentence saying why it is
 * refused. LoadModuleFile reads the file and hands its text and mode to ParseModuleFile, which
 * walks the map of modules and has one ModuleReader fill a RemoteModule for each. The reader works
 * through a module's keys in turn, then checks lengths once the driver is settled. Warnings and
 * the paths of password files gather in the ModuleFile along the way. The first error stops the
 * parse, and the caller's ModuleFile is written after the last check has passed.
 */
#include "modules.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "configfile.h"

namespace bmcexport {

namespace {

// ipmi_exporter's keys for how it runs FreeIPMI's programs: nothing here
// runs a program, so they are accepted and said to do nothing, but for the
// one argument of custom_args that changes what is exported.
const char* const kProgramKeys[] = {"collector_cmd", "default_args"};

// The argument of ipmi_exporter's ipmi collector (ipmimonitoring) that
// reads the sensors of the controllers behind the BMC as well.
constexpr const char* kBridgeSensorsArgument = "--bridge-sensors";

// Collectors ipmi_exporter has and this exporter does not: skipped with a
// warning, so that its users' files still load.
const char* const kForeignCollectors[] = {"sm-lan-mode"};

// In the order of Privilege and Driver.
const char* const kPrivilegeNames[] = {"user", "operator", "admin"};
// OneOf casts an index into these arrays to the enum, and PrivilegeName and DriverName go back the
// same way. A new enumerator therefore needs its name at the same position here, or settings would
// be read and reported as another value.
const char* const kDriverNames[] = {"LAN", "LAN_2_0"};

// The lengths the protocol gives the fields: 16 bytes of user name, and a
// password of 16 (IPMI 1.5) or 20 bytes (IPMI 2.0).
constexpr std::size_t kMaxUser = 16, kMaxPassword15 = 16, kMaxPassword20 = 20;

// Goes through unsigned char because std::tolower is undefined for a negative char, which bytes
// above 127 are where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Line(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? "" : " (line " + std::to_string(mark.line + 1) + ")";
}

// Taking the array by reference keeps its length in the type, so a name added to the array is
// searched without a count to update.
template <std::size_t N>
bool Among(const char* const (&names)[N], const std::string& name) {
    // name is a std::string, so == compares the characters and not the pointers.
    return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) !=
           std::end(names);
}

// Reads one module; *pWhy names the key (the caller prefixes the module).
class ModuleReader {
public:
    // known is kept by reference and file by pointer, so both must outlive the reader.
    ModuleReader(const std::string& folder, const std::set<std::string>& known, ModuleFile* file)
        : folder_(folder), known_(known), file_(file) {}

    // Expects *m with its defaults and its name already set; keys the module leaves out keep those
    // defaults. On false *m may be half filled and is to be thrown away. *pfPass is raised but not
    // lowered, so it adds up over the modules of a file.
    bool Read(const YAML::Node& node, RemoteModule* m, bool* pfPass, std::string* pWhy) {
        if (node.IsNull()) return true;  // every default
        if (!node.IsMap()) return Fail(node, "must be a map of settings", pWhy);
        // Has to come before the loop: there pass and pass_file write the same field, and the
        // second would replace the first.
        if (!TheOnePassword(node, pWhy)) return false;
        std::vector<std::string> program;
        for (const auto& kv : node) {
            // A key that is itself a map or a list makes as() throw; ParseModuleFile catches that
            // and reports the line.
            const std::string key = kv.first.as<std::string>();
            const YAML::Node& v = kv.second;
            key_ = key;
            bool fOk = true;
            if (key == "user") {
                fOk = Text(v, &m->user, pWhy);
            } else if (key == "pass") {
                // An empty pass does not count as a password in the file. pass_file leaves *pfPass
                // alone, since PassFile checks the mode of the file that does hold the password.
                fOk = Text(v, &m->password, pWhy);
                *pfPass = *pfPass || !m->password.empty();
            } else if (key == "pass_file") {
                fOk = PassFile(v, &m->password, pWhy);
            } else if (key == "privilege") {
                fOk = OneOf(v, kPrivilegeNames, &m->privilege, pWhy);
            } else if (key == "driver") {
                fOk = OneOf(v, kDriverNames, &m->driver, pWhy);
                if (!fOk) *pWhy += "; a remote target is reached over the network alone";
            } else if (key == "timeout") {
                // The lower bound refuses 0, and the upper one, 2147483647, keeps the value within
                // a signed 32-bit int.
                fOk = Number(v, 1, std::numeric_limits<std::int32_t>::max(), &m->timeoutMs, pWhy);
            } else if (key == "collectors") {
                fOk = Collectors(v, m, pWhy);
            } else if (key == "exclude_sensor_ids") {
                fOk = SensorIds(v, &m->excludeSensorIds, pWhy);
            } else if (key == "exclude_sensor_names") {
                std::vector<std::string> names;
                fOk = Texts(v, &names, pWhy);
                m->excludeSensorNames.insert(names.begin(), names.end());
            } else if (key == "workaround_flags") {
                fOk = Texts(v, &m->workaroundFlags, pWhy);
            } else if (key == "bridge_sensors") {
                fOk = Boolean(v, &m->fBridgeSensors, pWhy);
            } else if (key == "controller_label") {
                fOk = Boolean(v, &m->fControllerLabel, pWhy);
            } else if (key == "custom_args") {
                fOk = CustomArgs(v, m, &program, pWhy);
            } else if (key == "sel_events") {
                fOk = ReadSelEventRules(v, &m->selEvents, pWhy);
                // The reason from the rules reader is put behind the key here, as it did not pass
                // through Fail, which adds the key elsewhere.
                if (!fOk) *pWhy = key + *pWhy;
            } else if (Among(kProgramKeys, key)) {
                program.push_back(key);
            } else {
                // Passes the key's node rather than the value's, so the message gives the line
                // where the unknown key stands.
                fOk = Fail(kv.first, "unknown key", pWhy);
            }
            if (!fOk) return false;
        }
        // One warning for the module however many such keys it has: with both program keys set,
        // the list reads "collector_cmd, default_args" in the order of the file.
        if (!program.empty()) {
            std::string keys;
            for (const std::string& k : program) keys += (keys.empty() ? "" : ", ") + k;
            file_->warnings.push_back(file_->path + ": module " + m->name + ": " + keys +
                                      " only change how ipmi_exporter runs FreeIPMI's programs; this exporter runs "
                                      "none, and ignores them");
        }
        // Waits until all keys are read, because the password's limit depends on the driver, which
        // may stand below it in the file.
        return Lengths(*m, pWhy);
    }

private:
    bool Fail(const YAML::Node& node, const std::string& what, std::string* pWhy) {
        *pWhy = key_ + Line(node) + ": " + what;
        return false;
    }

    // One of them at most: whichever came last would win unsaid, and the
    // other, left standing, would mislead the next reader of the file.
    bool TheOnePassword(const YAML::Node& module, std::string* pWhy) {
        std::string pass, passFile;  // where each is given
        for (const auto& kv : module) {
            // Keys that are not scalars are passed over here; the loop in Read meets them next and
            // its conversion throws.
            if (!kv.first.IsScalar()) continue;
            if (kv.first.Scalar() == "pass") pass = "pass" + Line(kv.first);
            if (kv.first.Scalar() == "pass_file") passFile = "pass_file" + Line(kv.first);
        }
        // The strings are set from the keys alone, so a pass with an empty value beside a
        // pass_file is refused as well.
        if (pass.empty() || passFile.empty()) return true;
        *pWhy = pass + " and " + passFile + " both give the password; keep one of them";
        return false;
    }

    // A key with nothing after it gives an empty string, not an error. OneOf, Boolean and Number
    // then refuse that empty text themselves, while user and pass accept it. The scalar is taken
    // as written, so a password of 0012 keeps its zeros.
    bool Text(const YAML::Node& v, std::string* out, std::string* pWhy) {
        if (v.IsNull()) {
            out->clear();
            return true;
        }
        if (!v.IsScalar()) return Fail(v, "must be a single value", pWhy);
        *out = v.Scalar();
        return true;
    }

    // Replaces what *out held, and an empty value leaves it empty. On a bad item *out keeps the
    // items before it, which does no harm as the module is then dropped.
    bool Texts(const YAML::Node& v, std::vector<std::string>* out, std::string* pWhy) {
        out->clear();
        if (v.IsNull()) return true;
        if (!v.IsSequence()) return Fail(v, "must be a list", pWhy);
        for (const YAML::Node& item : v) {
            if (!item.IsScalar()) return Fail(item, "must be a list of single values", pWhy);
            out->push_back(item.Scalar());
        }
        return true;
    }

    // Matches without regard to case and writes *out on a match alone: "Admin" equals the third
    // privilege name, so i is 2 and becomes Privilege::kAdmin.
    template <typename Enum, std::size_t N>
    bool OneOf(const YAML::Node& v, const char* const (&names)[N], Enum* out, std::string* pWhy) {
        std::string text;
        if (!Text(v, &text, pWhy)) return false;
        std::string all;
        for (std::size_t i = 0; i < N; ++i) {
            if (Lower(text) == Lower(names[i])) {
                *out = static_cast<Enum>(i);
                return true;
            }
            // Collects the choices as it goes, for the message if none matches: "user, operator or
            // admin" for three names, "LAN or LAN_2_0" for two.
            all += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
        }
        return Fail(v, "\"" + text + "\" is not " + all, pWhy);
    }

    // Compares the text itself, in any case, so a quoted "Yes" counts as true. An empty value is
    // refused rather than read as false.
    bool Boolean(const YAML::Node& v, bool* out, std::string* pWhy) {
        std::string text;
        if (!Text(v, &text, pWhy)) return false;
        const std::string lower = Lower(text);
        if (lower == "true" || lower == "yes" || lower == "on") {
            *out = true;
        } else if (lower == "false" || lower == "no" || lower == "off") {
            *out = false;
        } else {
            return Fail(v, "\"" + text + "\" is not true or false", pWhy);
        }
        return true;
    }

    // custom_args: a map of collector names to lists of arguments of the
    // program ipmi_exporter runs for that collector. --bridge-sensors of
    // the ipmi collector is honoured; any other argument is named in the
    // warning of the program keys.
    bool CustomArgs(const YAML::Node& v, RemoteModule* m, std::vector<std::string>* pProgram, std::string* pWhy) {
        if (v.IsNull()) return true;
        if (!v.IsMap()) return Fail(v, "must be a map of collector names to lists of arguments", pWhy);
        bool fOther = false;
        for (const auto& kv : v) {
            const std::string collector = kv.first.as<std::string>();
            std::vector<std::string> args;
            if (!Texts(kv.second, &args, pWhy)) return false;
            for (const std::string& arg : args) {
                // The same argument under another collector's name falls to the other branch, and
                // is warned of instead of obeyed.
                if (collector == "ipmi" && arg == kBridgeSensorsArgument) {
                    m->fBridgeSensors = true;
                } else {
                    fOther = true;
                }
            }
        }
        // Adds one entry however many arguments were passed over; Read puts it in the module's
        // warning.
        if (fOther) pProgram->push_back("custom_args (but for the ipmi collector's --bridge-sensors)");
        return true;
    }

    bool Number(const YAML::Node& v, std::uint32_t min, std::uint32_t max, std::uint32_t* out, std::string* pWhy) {
        std::string text;
        if (!Text(v, &text, pWhy)) return false;
        std::uint64_t n = 0;
        // Ten digits are enough for the largest 32-bit value, 4294967295, and keep n far from
        // overflowing its 64 bits. A sign, a space, a point or an empty text fails the digit test.
        bool fDigits = !text.empty() && text.size() <= 10;
        for (char c : text) {
            fDigits = fDigits && std::isdigit(static_cast<unsigned char>(c)) != 0;
            // "8000" builds up as 8, 80, 800, 8000. After the first character that is no digit n
            // stands still, and the value is refused below.
            if (fDigits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!fDigits || n < min || n > max)
            return Fail(
                v, "\"" + text + "\" is not a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                pWhy);
        *out = static_cast<std::uint32_t>(n);
        return true;
    }

    bool SensorIds(const YAML::Node& v, std::set<std::uint32_t>* out, std::string* pWhy) {
        if (v.IsNull()) return true;
        if (!v.IsSequence()) return Fail(v, "must be a list of record IDs", pWhy);
        for (const YAML::Node& item : v) {
            std::uint32_t id = 0;
            // The bound of 0xFFFF refuses 65536 and above. An ID listed twice is kept once by the
            // set.
            if (!Number(item, 0, 0xFFFF, &id, pWhy)) return false;
            out->insert(id);
        }
        return true;
    }

    bool Collectors(const YAML::Node& v, RemoteModule* m, std::string* pWhy) {
        std::vector<std::string> names;
        if (!Texts(v, &names, pWhy)) return false;
        // A list replaces the default collectors instead of adding to them, so collectors with an
        // empty value leaves the module with none.
        m->collectors.clear();
        for (const std::string& name : names) {
            // Tested before the known names, or a file naming one of these would be refused as
            // having an unknown collector.
            if (Among(kForeignCollectors, name)) {
                file_->warnings.push_back(file_->path + ": module " + m->name + ": collector " + name +
                                          " is one of ipmi_exporter's that this exporter does not have; skipped");
                continue;
            }
            if (known_.count(name) == 0) {
                std::string all;
                for (const std::string& k : known_) all += (all.empty() ? "" : ", ") + k;
                std::string what = "unknown collector \"" + name + "\"; the collectors are ";
                what += all;
                return Fail(v, what, pWhy);
            }
            // Keeps the order of the file and drops a name given twice.
            if (std::find(m->collectors.begin(), m->collectors.end(), name) == m->collectors.end())
                m->collectors.push_back(name);
        }
        return true;
    }

    bool PassFile(const YAML::Node& v, std::string* out, std::string* pWhy) {
        std::string name;
        if (!Text(v, &name, pWhy)) return false;
        if (name.empty()) return Fail(v, "names no file", pWhy);
        const std::string path = ResolveBeside(folder_, name);
        // Puts the password file on the list that ParseModuleFile began with the module file, so
        // that a reload reads it again too.
        file_->files.push_back(path);
        ConfigFile file;
        std::string why;
        if (!ReadConfigFile(path, &file, &why)) return Fail(v, path + ": " + why, pWhy);
        if (file.fReadableByOthers)
            return Fail(v, path + ": mode " + file.mode + " lets every user read the password; chmod o-r it", pWhy);
        // Its first line, without the line end that editors add.
        *out = file.text.substr(0, file.text.find_first_of("\r\n"));
        // "secret\r\n" yields "secret", and a file without a line end is taken whole. A file whose
        // first line is blank ends here, even if a later line has text.
        if (out->empty()) return Fail(v, path + ": holds no password", pWhy);
        return true;
    }

    bool Lengths(const RemoteModule& m, std::string* pWhy) {
        // Read has finished its loop by now, so key_ is set by hand for Fail. The empty nodes
        // passed below have no position, so these messages give no line.
        key_ = "user";
        if (m.user.size() > kMaxUser)
            return Fail(YAML::Node(), "longer than the " + std::to_string(kMaxUser) + " bytes IPMI allows", pWhy);
        // An 18-byte password passes with LAN_2_0 and is refused with LAN, which is also the
        // driver of a module that names none. The limit covers passwords from pass_file too,
        // though the message says pass.
        const std::size_t maxPass = m.driver == Driver::kLan ? kMaxPassword15 : kMaxPassword20;
        key_ = "pass";
        if (m.password.size() > maxPass)
            return Fail(YAML::Node(),
                        "the password is longer than the " + std::to_string(maxPass) + " bytes that " +
                            DriverName(m.driver) + " allows",
                        pWhy);
        return true;
    }

    std::string folder_;
    const std::set<std::string>& known_;
    ModuleFile* file_;
    std::string key_;
};

}  // namespace

// Returns a pointer into the static table, so the caller has nothing to free.
const char* PrivilegeName(Privilege p) { return kPrivilegeNames[static_cast<int>(p)]; }

const char* DriverName(Driver d) { return kDriverNames[static_cast<int>(d)]; }

// Works on a local ModuleFile and moves it to *out at the end, so a refused file leaves *out as it
// was and a reload can go on with the old modules.
bool ParseModuleFile(const std::string& text, const std::string& path, bool fReadableByOthers,
                     const std::set<std::string>& knownCollectors, ModuleFile* out, std::string* pWhy) {
    ModuleFile file;
    file.path = path;
    file.files.push_back(path);
    YAML::Node root;
    std::string why;
    if (!ParseYaml(text, {"pass"}, &root, &why)) {
        *pWhy = path + ": " + why;
        return false;
    }
    // A null root passes, and gives a ModuleFile without modules.
    if (!root.IsNull() && !root.IsMap()) {
        *pWhy = path + ": must be a map with the key modules";
        return false;
    }
    bool fAnyPass = false;
    // One reader serves all the modules and writes warnings and file paths into the local file,
    // which must not be moved from before the loop is done.
    ModuleReader reader(FolderOf(path), knownCollectors, &file);
    try {
        for (const auto& top : root) {
            const std::string key = top.first.as<std::string>();
            if (key != "modules") {
                *pWhy = path + Line(top.first) + ": unknown key ";
                *pWhy += key + "; the file holds modules: alone";
                return false;
            }
            if (top.second.IsNull()) continue;
            if (!top.second.IsMap()) {
                *pWhy = path + Line(top.second) + ": modules must be a map of module names";
                return false;
            }
            for (const auto& kv : top.second) {
                // A fresh RemoteModule each time, so no setting carries over from the module
                // before.
                RemoteModule m;
                m.name = kv.first.as<std::string>();
                if (!reader.Read(kv.second, &m, &fAnyPass, &why)) {
                    *pWhy = path + ": module ";
                    *pWhy += m.name + ": " + why;
                    return false;
                }
                // operator[] copies the name for its key before the assignment moves m's contents
                // out.
                file.modules[m.name] = std::move(m);
            }
        }
    } catch (const YAML::Exception& e) {
        *pWhy = path + ": line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return false;
    }
    // Checked after the loop, since a password in any one module makes the mode of the whole file
    // matter.
    if (fAnyPass && fReadableByOthers) {
        *pWhy = path + ": holds passwords and every user may read it; chmod o-r it, or give each module a pass_file";
        return false;
    }
    *out = std::move(file);
    return true;
}

bool LoadModuleFile(const std::string& path, const std::set<std::string>& knownCollectors, ModuleFile* out,
                    std::string* pWhy) {
    ConfigFile file;
    std::string why;
    if (!ReadConfigFile(path, &file, &why)) {
        *pWhy = path + ": " + why;
        return false;
    }
    // The mode found while reading goes along, because the text alone cannot tell who may read the
    // file.
    return ParseModuleFile(file.text, path, file.fReadableByOthers, knownCollectors, out, pWhy);
}

}  // namespace bmcexport
