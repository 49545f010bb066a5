// bmcquery: asks the bmccache service and prints its decoded answers.
//
//   bmcquery [--json] [--timeout MS] COMMAND [ARGUMENT...] [OPTION N]
//
// Each command is one row of kCommands (its name, its arguments, its
// option, its handler and its help line); the usage text is made from that table, so
// that a new command is one row and a handler (commands.h). Exit status 0 on success;
// 1 when the service answered with a failure status (for sensors: when any
// package's or sensor's request failed), 2 on a usage error, 3 when no
// answer came; every failure is a sentence on standard error (bmcexplain.h),
// and under --json a JSON object with its name on standard output as well.
//
// This file reads the command line and runs the command's handler with the
// run's one session (session.h); how answers print is output.h's.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmcclient.h"
#include "bmcexplain.h"
#include "commands.h"
#include "session.h"

namespace bmcquery {

namespace {

// Decimal, or hexadecimal with 0x; a leading zero is no octal prefix, as
// the manual promises (010 is ten).
bool ParseIndex(const char* psz, Index* pOut) {
    if (psz == nullptr || *psz < '0' || *psz > '9') return false;
    const bool fHex = psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X');
    if (fHex && (psz[2] == '\0' || psz[2] == '-' || psz[2] == '+' || psz[2] == ' ')) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(psz, &end, fHex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *pOut = static_cast<Index>(v);
    return true;
}

// Written as an integer, of any sign and size: "-1", "4294967296", "0x1F".
bool LooksLikeNumber(const char* psz) {
    if (*psz == '-') ++psz;
    const bool fHex = psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X');
    if (fHex) psz += 2;
    if (*psz == '\0') return false;
    for (; *psz != '\0'; ++psz)
        if (!(fHex ? std::isxdigit(static_cast<unsigned char>(*psz)) : std::isdigit(static_cast<unsigned char>(*psz))))
            return false;
    return true;
}

// Why psz is not a `what` from min to max: out of range, or no number.
std::string NumberError(const std::string& what, const char* psz, std::uint64_t min, std::uint64_t max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    if (LooksLikeNumber(psz)) return what + " " + psz + " is out of range: give " + range;
    return what + " must be a number from " + range + ", not \"" + psz + "\"";
}

// An argument of a command and what a usage error calls it.
struct Argument {
    const char* metavar;
    const char* what;
};
constexpr Argument kPackageArg{"P", "package index"};
constexpr Argument kSensorArg{"S", "sensor index"};

// An option of one or more commands, with its number and the range it must
// be in.
struct Option {
    const char* name;
    const char* metavar;
    const char* what;  // what a usage error says it needs
    Index min, max;
};
constexpr Option kLastOption{"--last", "N", "a number of entries, 1 to 65535", 1, 0xFFFF};
constexpr Option kIdOption{"--id", "ID", "a record ID, 0 to 65535", 0, 0xFFFF};

struct Command {
    const char* name;
    Argument args[2];
    size_t nArgs;
    const Option* option;  // null: none
    int (*run)(Call&);
    const char* help;  // lines after the first are indented under it
    // Its sensor is given as NAME, --id ID, or P S (its two arguments).
    bool fSensor = false;
};

const Command kCommands[] = {
    {"info", {}, 0, nullptr, RunInfo, "controller information: firmware, package, sensor and FRU counts"},
    {"package",
     {{"N", "package index"}},
     1,
     nullptr,
     RunPackage,
     "board N: controller address, firmware version, sensor and FRU counts"},
    {"reading",
     {kPackageArg, kSensorArg},
     2,
     &kIdOption,
     RunReading,
     "reading of sensor index S of package P, with its units and state;\n"
     "also reading NAME (the sensor's name) and reading --id ID (its\n"
     "record ID, the exporter's id label)",
     true},
    {"sdr",
     {kPackageArg, kSensorArg},
     2,
     &kIdOption,
     RunSdr,
     "data record of sensor index S of package P; also sdr NAME and\n"
     "sdr --id ID",
     true},
    {"sensors", {}, 0, nullptr, RunSensors, "every sensor of every package, one table"},
    {"chassis", {}, 0, nullptr, RunChassis, "chassis status: power, restore policy, last power event, faults"},
    {"power", {}, 0, nullptr, RunPower, "DCMI power reading: current, minimum, maximum, average watts"},
    {"watchdog", {}, 0, nullptr, RunWatchdog, "watchdog timer: use, state, action, pre-timeout, countdowns"},
    {"sel",
     {},
     0,
     &kLastOption,
     RunSel,
     "the event log, or its last N entries, in FreeIPMI's words;\n"
     "with --follow, each new entry as it arrives, until interrupted"},
    {"fru", {}, 0, nullptr, RunFru, "every FRU device's chassis, board and product areas, in FreeIPMI's words"},
};

std::string Synopsis(const Command& c) {
    std::string text = c.name;
    for (size_t i = 0; i < c.nArgs; ++i) text += std::string(" ") + c.args[i].metavar;
    if (c.option != nullptr && !c.fSensor) text += std::string(" [") + c.option->name + " " + c.option->metavar + "]";
    return text;
}

// The option of this name that some command has; null when none has.
const Option* FindOption(const std::string& name) {
    for (const Command& c : kCommands)
        if (c.option != nullptr && name == c.option->name) return c.option;
    return nullptr;
}

std::string UsageText() {
    std::string text =
        "usage: bmcquery [--json] [--timeout MS] COMMAND [ARGUMENT...]\n"
        "Asks the controller data cache service (bmccache) and prints its answer.\n"
        "\n"
        "commands:\n";
    for (const Command& c : kCommands) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "  %-14s ", Synopsis(c).c_str());
        text += sz;
        for (const char* p = c.help; *p != '\0'; ++p) {
            text += *p;
            if (*p == '\n') text += std::string(17, ' ');
        }
        text += "\n";
    }
    text +=
        "\n"
        "A sensor has three numbers, all in the sensors table: IDX, its index\n"
        "within its package (the S above); ID, its record ID (the exporter's id\n"
        "label); NUM, its sensor number on its controller, as ipmitool shows it.\n"
        "A name that begins with - goes after --.\n"
        "\n"
        "options (--opt VALUE and --opt=VALUE alike):\n"
        "  --json         print JSON instead of text; a failure too, as\n"
        "                 {\"status\": NAME, \"error\": SENTENCE}\n"
        "  --timeout MS   wait at most MS milliseconds for each answer (default 5000,\n"
        "                 at least 1)\n"
        "  --help         print this text\n"
        "  --version      print the version\n"
        "\n"
        "Exit status: 0 success, 1 the service reported a failure (sensors: any\n"
        "package's or sensor's request failed; power: the BMC has no DCMI), 2 usage\n"
        "error, 3 no answer from the service.\n";
    return text;
}

// Under --json a usage error is an object on standard output too.
bool gJsonUsage = false;

int Usage(const std::string& why) {
    std::fprintf(stderr, "bmcquery: %s\n%s", why.c_str(), UsageText().c_str());
    if (gJsonUsage) std::printf("%s\n", bmcclient::FailureJson({"USAGE", why}).c_str());
    return kExitUsage;
}

// The command line, each option's value after "=" or as the next word.
struct CommandLine {
    bool json = false;
    bool follow = false;  // sel's alone
    long timeoutMs = bmcclient::kDefaultTimeoutMs;
    std::vector<const char*> args;
    const Option* option = nullptr;
    Index optionValue = 0;
};

// 0 when the line was read; else the exit status, after help, the version
// or a usage error was printed.
int ReadCommandLine(int argc, char** argv, CommandLine* cl) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            gJsonUsage = true;
        }
    bool fOptions = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!fOptions || arg.size() < 2 || arg[0] != '-' || LooksLikeNumber(arg.c_str())) {
            // A negative number is an index out of range, not an option.
            cl->args.push_back(argv[i]);
            continue;
        }
        if (arg == "--") {
            fOptions = false;
            continue;
        }
        std::string value;
        bool fValue = false;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            fValue = true;
        }
        // The value after "=", or the next word.
        auto takeValue = [&](std::string* out) {
            if (fValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const bool fFlag = arg == "--help" || arg == "-h" || arg == "--version" || arg == "--json" || arg == "--follow";
        if (fFlag && fValue) return Usage(arg + " takes no value");
        if (arg == "--help" || arg == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return -1;
        } else if (arg == "--version") {
            std::printf("bmcquery %s\n", VANTIX_VERSION);
            return -1;
        } else if (arg == "--json") {
            cl->json = true;
        } else if (arg == "--follow") {
            cl->follow = true;
        } else if (arg == "--timeout") {
            std::string text;
            Index v;
            if (!takeValue(&text) || !ParseIndex(text.c_str(), &v) || v > 3600000)
                return Usage("--timeout needs a number of milliseconds, 1 to 3600000");
            // No wait at all would give up before any service could answer.
            if (v == 0) return Usage("--timeout 0 leaves the service no time to answer; give at least 1 ms");
            cl->timeoutMs = v;
        } else if (const Option* o = FindOption(arg)) {
            std::string text;
            Index v;
            if (!takeValue(&text) || !ParseIndex(text.c_str(), &v) || v < o->min || v > o->max)
                return Usage(std::string(o->name) + " needs " + o->what);
            cl->option = o;
            cl->optionValue = v;
        } else {
            return Usage("unknown option " + arg +
                         (arg.rfind("--", 0) == 0 ? "" : " (a sensor name that begins with - goes after --)"));
        }
    }
    return 0;
}

// The sensor that a command's arguments name: NAME, --id ID, or P S.
int ReadSensorChoice(const Command& cmd, const CommandLine& cl, SensorChoice* choice) {
    const size_t nArgs = cl.args.size() - 1;
    const std::string usage =
        std::string(cmd.name) + " takes a sensor's NAME, --id ID (its record ID), or P S (package and index)";
    if (cl.option != nullptr) {
        if (nArgs != 0) return Usage(usage + ", one of them");
        choice->kind = SensorChoice::kRecordId;
        choice->recordId = cl.optionValue;
        return 0;
    }
    // One number alone could be an index, a record ID or a sensor
    // number: it is refused rather than guessed.
    if (nArgs == 1 && LooksLikeNumber(cl.args[1]))
        return Usage(std::string(cmd.name) + " " + cl.args[1] + " is ambiguous: give --id " + cl.args[1] +
                     " for the sensor of that record ID, or P S for package P's sensor index S");
    if (nArgs == 1) {
        choice->kind = SensorChoice::kName;
        choice->name = cl.args[1];
        return 0;
    }
    if (nArgs != 2) return Usage(usage);
    Index* const indexes[2] = {&choice->iPackage, &choice->iSensor};
    for (size_t i = 0; i < 2; ++i)
        if (!ParseIndex(cl.args[i + 1], indexes[i]))
            return Usage(NumberError(cmd.args[i].what, cl.args[i + 1], 0, 0xFFFFFFFFu));
    return 0;
}

int Run(int argc, char** argv) {
    CommandLine cl;
    if (int e = ReadCommandLine(argc, argv, &cl)) return e < 0 ? kExitOk : e;
    if (cl.args.empty()) return Usage("no command given");

    const std::string name = cl.args[0];
    const Command* cmd = nullptr;
    for (const Command& c : kCommands)
        if (name == c.name) cmd = &c;
    if (cmd == nullptr) return Usage("unknown command " + name);
    if (cl.option != nullptr && cl.option != cmd->option)
        return Usage(std::string(cl.option->name) + " is not an option of " + name);
    if (cl.follow && cmd->run != RunSel) return Usage("--follow is not an option of " + name);
    SensorChoice choice;
    if (cmd->fSensor) {
        if (int e = ReadSensorChoice(*cmd, cl, &choice)) return e;
    } else {
        if (cl.args.size() != cmd->nArgs + 1) return Usage("wrong number of arguments for " + name);
        if (cmd->nArgs == 1 && !ParseIndex(cl.args[1], &choice.iPackage))
            return Usage(NumberError(cmd->args[0].what, cl.args[1], 0, 0xFFFFFFFFu));
    }
    Session session(static_cast<int>(cl.timeoutMs), cl.json);
    Call call{session, choice, cl.json, cl.option != nullptr, cl.optionValue, cl.follow};
    return cmd->run(call);
}

}  // namespace

}  // namespace bmcquery

int main(int argc, char** argv) { return bmcquery::Run(argc, argv); }
