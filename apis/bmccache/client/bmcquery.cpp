// bmcquery: asks the bmccache service and prints its decoded answers.
//
//   bmcquery [--json] [--timeout MS] info | package N | reading P S | sdr P S | sensors
//
// Exit status 0 on success; 1 when the service answered with a failure
// status, 2 on a usage error, 3 when no answer came; the status's name goes
// to standard error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bmcclient.h"
#include "bmcformat.h"

namespace {

using bmcclient::JsonString;

const char kUsage[] =
    "usage: bmcquery [--json] [--timeout MS] COMMAND\n"
    "Asks the controller data cache service (bmccache) and prints its answer.\n"
    "\n"
    "commands:\n"
    "  info           controller information: revision, package, sensor and FRU counts\n"
    "  package N      board N: controller address, firmware version, sensor and FRU counts\n"
    "  reading P S    reading of sensor S of package P, with its units\n"
    "  sdr P S        data record of sensor S of package P\n"
    "  sensors        every sensor of every package, one table\n"
    "\n"
    "options:\n"
    "  --json         print JSON instead of text\n"
    "  --timeout MS   wait at most MS milliseconds for each answer (default 5000)\n"
    "  --help         print this text\n"
    "\n"
    "Exit status: 0 success, 1 the service reported a failure, 2 usage error,\n"
    "3 no answer from the service.\n";

enum Exit { kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoAnswer = 3 };

// One printed field: its text form and its JSON value.
struct Field {
    std::string key;
    std::string text;
    std::string json;
};
using Fields = std::vector<Field>;

Field Num(const std::string& key, std::uint64_t v) { return {key, std::to_string(v), std::to_string(v)}; }
Field Str(const std::string& key, const std::string& v) { return {key, v, JsonString(v)}; }
Field Hex(const std::string& key, unsigned v, int digits = 2) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%0*X", digits, v);
    return {key, sz, std::to_string(v)};
}
Field Real(const std::string& key, double v) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%.3f", v);
    return {key, sz, sz};
}

std::string JsonObject(const Fields& fields) {
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += JsonString(fields[i].key) + ": " + fields[i].json;
    }
    return out + "}";
}

void PrintFields(const Fields& fields, bool json) {
    if (json) {
        std::printf("%s\n", JsonObject(fields).c_str());
        return;
    }
    for (const Field& f : fields) std::printf("%-22s %s\n", (f.key + ":").c_str(), f.text.c_str());
}

bool ParseIndex(const char* psz, Index* pOut) {
    if (psz == nullptr || *psz < '0' || *psz > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(psz, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *pOut = static_cast<Index>(v);
    return true;
}

class Query {
public:
    explicit Query(int timeoutMs) : client_(bmcclient::kRequestPipe, timeoutMs) {}

    // false (with the reason on standard error) unless a response with
    // status 0 arrived.
    bool Ask(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp, int* pExit) {
        bmcclient::Result r = client_.Query(bmcclient::MakeRequest(opCode, iPackage, iUnit), rsp);
        if (r != bmcclient::Result::kOk) {
            std::string why = bmcclient::ResultName(r);
            if (client_.LastErrno() != 0) why += std::string(": ") + std::strerror(client_.LastErrno());
            std::fprintf(stderr, "bmcquery: %s\n", why.c_str());
            *pExit = kExitNoAnswer;
            return false;
        }
        if (rsp->status != 0) {
            std::fprintf(stderr, "bmcquery: %s\n", bmcclient::StatusName(rsp->status).c_str());
            *pExit = kExitStatus;
            return false;
        }
        return true;
    }

    bmcclient::Result Raw(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp) {
        return client_.Query(bmcclient::MakeRequest(opCode, iPackage, iUnit), rsp);
    }

private:
    bmcclient::Client client_;
};

Fields InfoFields(const IpmiInfoType& info) {
    Fields f{Str("status", "OK"), Num("layout", info.bVersion)};
    if (info.bVersion >= 9)
        f.push_back(Str("firmware version", bmcclient::FirmwareText(info.bDevRev, info.bFWRev1, info.bFWRev2)));
    f.push_back(Hex("firmware revision 1", info.bFWRev1));
    f.push_back(Hex("firmware revision 2", info.bFWRev2));
    f.push_back(Hex("device revision", info.bDevRev));
    f.push_back(Num("packages", info.nPackages));
    f.push_back(Num("sensors", info.nSensors));
    f.push_back(Num("FRUs", info.nFRUs));
    return f;
}

Fields PackageFields(Index iPackage, const PkgInfoType& pkg) {
    return {Str("status", "OK"),
            Num("package", iPackage),
            Hex("address", pkg.bAddr),
            Str("firmware version", bmcclient::FixedText(pkg.szFWVersion, sizeof(pkg.szFWVersion))),
            Num("sensors", pkg.nSensors),
            Num("FRUs", pkg.nFRUs)};
}

Fields ReadingFields(const SensorReadingStruct& r) {
    Fields f{Str("status", "OK"), Str("kind", bmcclient::ReadingKind(r)), Hex("sensor type", r.SensorType)};
    if (r.ReadingType == SYSMGMT_READING_ANALOG) {
        f.push_back(Real("reading", r.tAnalog.rConvertedReading));
        f.push_back(Str("units", bmcclient::ReadingUnits(r)));
        f.push_back(Hex("raw reading", r.tAnalog.bRawReading));
        f.push_back(Hex("threshold status", r.tAnalog.bThresholdStatus));
    } else if (r.ReadingType == SYSMGMT_READING_DISCRETE) {
        f.push_back(Hex("state assertions", r.tDiscrete.wStateAssertions, 4));
    }
    return f;
}

unsigned Pair(const Byte (&b)[2]) { return static_cast<unsigned>(b[0]) | (static_cast<unsigned>(b[1]) << 8); }

Fields SdrFields(const PipeSDR& s) {
    return {Str("status", "OK"),
            Str("name", bmcclient::RecordName(s)),
            Hex("record id", s.recordId, 4),
            Hex("owner id", s.sensorOwnerId),
            Num("owner LUN", s.sensorOwnerLUN),
            Hex("sensor number", s.sensorNumber),
            Hex("entity id", s.entityId),
            Num("entity instance", s.entityInstance),
            Hex("initialization", s.sensorInitialization),
            Hex("sensor type", s.sensorType),
            Hex("event/reading type", s.eventReadingBaseType),
            Hex("assertion mask", Pair(s.eventAssertionMask), 4),
            Hex("deassertion mask", Pair(s.eventDeassertionMask), 4),
            Hex("reading mask", Pair(s.eventReadingMask), 4),
            Hex("units 1", s.sensorUnits1),
            Str("base unit", bmcclient::UnitName(s.sensorUnits2)),
            Hex("modifier unit", s.sensorUnits3),
            Hex("record sharing", Pair(s.sensorRecordSharing), 4),
            Hex("oem", s.oem),
            Hex("name type/length", s.nameTypeLength)};
}

int RunSensors(Query& q, bool json) {
    int exitCode = kExitOk;
    ResponseBlock rsp;
    if (!q.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, &exitCode)) return exitCode;
    const Index nPackages = rsp.data.IpmiData.nPackages;
    std::vector<std::string> rows;
    if (!json)
        std::printf("%-3s %-3s %-4s %-16s %-6s %12s %-12s %s\n", "PKG", "IDX", "NUM", "NAME", "TYPE", "READING",
                    "UNITS", "STATUS");
    for (Index p = 0; p < nPackages; ++p) {
        ResponseBlock pkg;
        bmcclient::Result r = q.Raw(OP_GET_PACKAGE_INFO, p, 0, &pkg);
        if (r != bmcclient::Result::kOk) {
            std::fprintf(stderr, "bmcquery: package %u: %s\n", static_cast<unsigned>(p), bmcclient::ResultName(r));
            return kExitNoAnswer;
        }
        // A board without a controller still reports its sensor count.
        if (pkg.status != 0 && pkg.status != ERR_NO_CONTROLLER) continue;
        for (Index s = 0; s < pkg.data.PkgData.nSensors; ++s) {
            ResponseBlock sdr, rd;
            if (q.Raw(OP_GET_SENSOR_SDR, p, s, &sdr) != bmcclient::Result::kOk ||
                q.Raw(OP_GET_SENSOR_READING, p, s, &rd) != bmcclient::Result::kOk) {
                std::fprintf(stderr, "bmcquery: package %u sensor %u: no answer\n", static_cast<unsigned>(p),
                             static_cast<unsigned>(s));
                return kExitNoAnswer;
            }
            std::string name = sdr.status == 0 ? bmcclient::RecordName(sdr.data.tSdr) : "";
            // Records of layouts the service does not convert carry no name.
            const std::string shownName = name.empty() ? "-" : name;
            unsigned number = sdr.status == 0 ? sdr.data.tSdr.sensorNumber : 0;
            const SensorReadingStruct& v = rd.data.tReadings;
            std::string reading = "-", units = "", kind = rd.status == 0 ? bmcclient::ReadingKind(v) : "-";
            if (rd.status == 0 && v.ReadingType == SYSMGMT_READING_ANALOG) {
                char sz[32];
                std::snprintf(sz, sizeof(sz), "%.3f", v.tAnalog.rConvertedReading);
                reading = sz;
                units = bmcclient::ReadingUnits(v);
            } else if (rd.status == 0 && v.ReadingType == SYSMGMT_READING_DISCRETE) {
                char sz[16];
                std::snprintf(sz, sizeof(sz), "0x%04X", v.tDiscrete.wStateAssertions);
                reading = sz;
            }
            std::string status = bmcclient::StatusName(rd.status != 0 ? rd.status : sdr.status);
            if (json) {
                Fields f{Num("package", p), Num("index", s),   Num("number", number),
                         Str("name", name), Str("kind", kind), Str("status", status)};
                if (rd.status == 0 && v.ReadingType == SYSMGMT_READING_ANALOG) {
                    f.push_back(Real("reading", v.tAnalog.rConvertedReading));
                    f.push_back(Str("units", units));
                } else if (rd.status == 0 && v.ReadingType == SYSMGMT_READING_DISCRETE) {
                    f.push_back(Num("state assertions", v.tDiscrete.wStateAssertions));
                }
                rows.push_back(JsonObject(f));
            } else {
                std::printf("%-3u %-3u 0x%02X %-16s %-6s %12s %-12s %s\n", static_cast<unsigned>(p),
                            static_cast<unsigned>(s), number, shownName.c_str(), kind.c_str(), reading.c_str(),
                            units.c_str(), status.c_str());
            }
        }
    }
    if (json) {
        std::printf("{\"packages\": %u, \"sensors\": [", static_cast<unsigned>(nPackages));
        for (size_t i = 0; i < rows.size(); ++i) std::printf("%s%s", i ? ", " : "", rows[i].c_str());
        std::printf("]}\n");
    }
    return kExitOk;
}

int Usage(const char* why) {
    std::fprintf(stderr, "bmcquery: %s\n%s", why, kUsage);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    long timeoutMs = bmcclient::kDefaultTimeoutMs;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--timeout") == 0) {
            Index v;
            if (i + 1 >= argc || !ParseIndex(argv[i + 1], &v) || v == 0 || v > 3600000)
                return Usage("--timeout needs a number of milliseconds");
            timeoutMs = v;
            ++i;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return Usage((std::string("unknown option ") + argv[i]).c_str());
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) return Usage("no command given");

    const std::string cmd = args[0];
    const size_t nWanted = cmd == "info" || cmd == "sensors"  ? 1
                           : cmd == "package"                 ? 2
                           : cmd == "reading" || cmd == "sdr" ? 3
                                                              : 0;
    if (nWanted == 0) return Usage(("unknown command " + cmd).c_str());
    if (args.size() != nWanted) return Usage(("wrong number of arguments for " + cmd).c_str());
    Index iPackage = 0, iUnit = 0;
    if (nWanted >= 2 && !ParseIndex(args[1], &iPackage)) return Usage("package index must be a number");
    if (nWanted >= 3 && !ParseIndex(args[2], &iUnit)) return Usage("sensor index must be a number");

    Query q(static_cast<int>(timeoutMs));
    if (cmd == "sensors") return RunSensors(q, json);

    int exitCode = kExitOk;
    ResponseBlock rsp;
    if (cmd == "info") {
        if (!q.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, &exitCode)) return exitCode;
        PrintFields(InfoFields(rsp.data.IpmiData), json);
    } else if (cmd == "package") {
        if (!q.Ask(OP_GET_PACKAGE_INFO, iPackage, 0, &rsp, &exitCode)) return exitCode;
        PrintFields(PackageFields(iPackage, rsp.data.PkgData), json);
    } else if (cmd == "reading") {
        if (!q.Ask(OP_GET_SENSOR_READING, iPackage, iUnit, &rsp, &exitCode)) return exitCode;
        PrintFields(ReadingFields(rsp.data.tReadings), json);
    } else {
        if (!q.Ask(OP_GET_SENSOR_SDR, iPackage, iUnit, &rsp, &exitCode)) return exitCode;
        PrintFields(SdrFields(rsp.data.tSdr), json);
    }
    return kExitOk;
}
