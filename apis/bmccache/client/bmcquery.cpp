// bmcquery: asks the bmccache service and prints its decoded answers.
//
//   bmcquery [--json] [--timeout MS] info | package N | reading P S | sdr P S | sensors
//   bmcquery [--timeout MS] metrics [--output FILE]
//
// Exit status 0 on success; 1 when the service answered with a failure
// status (for sensors: when any package's or sensor's request failed), 2 on
// a usage error, 3 when no answer came; every failure is named on standard
// error.
#include <algorithm>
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
#include "sysmgmt_errors.h"
#include "wirebytes.h"
#ifdef VANTIX_HAVE_EXPORTER
#include "textfile.h"
#endif

namespace {

using bmcclient::JsonString;

// Goes to standard output for --help and, through Usage(), to standard error after a mistake. The
// metrics lines are compiled in under the same macro as the command itself in main.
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
#ifdef VANTIX_HAVE_EXPORTER
    "  metrics        the sensors in Prometheus's text format, as bmcexporter serves them;\n"
    "                 --output FILE replaces FILE whole (for node_exporter's textfile\n"
    "                 collector); exit 3 when the service did not answer (ipmi_up 0)\n"
#endif
    "\n"
    "options:\n"
    "  --json         print JSON instead of text\n"
    "  --timeout MS   wait at most MS milliseconds for each answer (default 5000,\n"
    "                 at least 1)\n"
    "  --help         print this text\n"
    "\n"
    "Exit status: 0 success, 1 the service reported a failure (sensors: any\n"
    "package's or sensor's request failed), 2 usage error, 3 no answer from the\n"
    "service.\n";

enum Exit { kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoAnswer = 3 };

// One printed field: its text form and its JSON value.
struct Field {
    // The two forms can differ: a Hex field of 32 has the text "0x20" and the JSON value 32. json
    // must already be valid JSON, because JsonObject copies it unchanged.
    std::string key;
    std::string text;
    std::string json;
};
using Fields = std::vector<Field>;

Field Num(const std::string& key, std::uint64_t v) { return {key, std::to_string(v), std::to_string(v)}; }
Field Str(const std::string& key, const std::string& v) { return {key, v, JsonString(v)}; }
// digits is a minimum, not a limit: 10 prints as "0x0A", and a wider value prints in full. JSON
// has no hex literals, so that form is decimal.
Field Hex(const std::string& key, unsigned v, int digits = 2) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%0*X", digits, v);
    return {key, sz, std::to_string(v)};
}
// Both forms carry the same three decimals, so text and JSON output agree; 23.5 gives 23.500 in
// each, unquoted in JSON.
Field Real(const std::string& key, double v) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%.3f", v);
    return {key, sz, sz};
}

// Keys are escaped here, but values are not: a string value must have gone through JsonString, as
// Str() does. An empty list gives "{}".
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
    // The colon is joined to the key first so that it counts towards the 22 columns and the values
    // line up.
    for (const Field& f : fields) std::printf("%-22s %s\n", (f.key + ":").c_str(), f.text.c_str());
}

bool ParseIndex(const char* psz, Index* pOut) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number;
    // requiring a digit first rules both out.
    if (psz == nullptr || *psz < '0' || *psz > '9') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, hex and octal: "16", "0x10" and "020" are all 16. "08" is refused,
    // since parsing stops at the 8 and leaves it unread.
    unsigned long long v = std::strtoull(psz, &end, 0);
    // Overflow of the 64-bit parse shows in errno, trailing characters in *end, and a value beyond
    // 32 bits in the last test. On each failure *pOut is left as it was.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *pOut = static_cast<Index>(v);
    return true;
}

// Keeps one client for the whole run, so that its reply FIFO serves query after query, and
// remembers which record opcode the service understands. Ask() reports failures itself; Raw() and
// Record() leave that to the caller.
class Query {
public:
    explicit Query(int timeoutMs) : client_(bmcclient::kRequestPipe, timeoutMs) {}

    // Why a request got no answer, naming the pipe it went to.
    std::string NoAnswer(bmcclient::Result r) const {
        const std::string& pipe = client_.RequestPipe();
        std::string why;
        switch (r) {
        case bmcclient::Result::kNoService: why = "no service at " + pipe; break;
        case bmcclient::Result::kTimeout:
            why = "no answer from the service at " + pipe + " within " + std::to_string(client_.Timeout()) + " ms";
            break;
        case bmcclient::Result::kBadResponse: why = "malformed answer from the service at " + pipe; break;
        default: why = std::string(bmcclient::ResultName(r)) + " asking the service at " + pipe; break;
        }
        // The client clears its errno at the start of each send and wait, so a plain timeout adds
        // nothing here, while a failed local call adds its reason.
        if (client_.LastErrno() != 0) why += std::string(": ") + std::strerror(client_.LastErrno());
        return why;
    }

    // false (with the reason on standard error) unless a response with
    // status 0 arrived.
    bool Ask(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp, int* pExit) {
        // Two kinds of failure are told apart: no usable answer gives exit status 3, an answer
        // with a non-zero status gives 1. *pExit is written only on failure, so callers set it to
        // success beforehand. After no answer, rsp must not be read, because it may never have
        // been filled.
        bmcclient::Result r = client_.Query(bmcclient::MakeRequest(opCode, iPackage, iUnit), rsp);
        if (r != bmcclient::Result::kOk) {
            std::fprintf(stderr, "bmcquery: %s\n", NoAnswer(r).c_str());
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

    // Prints nothing and hands back the status untouched, for callers that treat some failure
    // statuses as normal or want to name the package and sensor in the message.
    bmcclient::Result Raw(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp) {
        return client_.Query(bmcclient::MakeRequest(opCode, iPackage, iUnit), rsp);
    }

    // The sensor's record: opcode 13, which converts records of every
    // version, and 12 from a service too old to know 13 (it answers status
    // 0 with nothing in it).
    bmcclient::Result Record(Index iPackage, Index iUnit, ResponseBlock* rsp) {
        // Opcode 13 is tried until it once succeeds with no data. From then on the flag stays
        // false, so a long sensor listing pays for the extra round trip only once.
        if (fRecordOpcode_) {
            bmcclient::Result r = Raw(OP_GET_SENSOR_RECORD, iPackage, iUnit, rsp);
            // A failure status is returned as it is, even with cbData 0: the service knew the
            // opcode and the sensor has no record to give. Falling back on it would turn one bad
            // sensor into a switch to opcode 12 for the rest of the run.
            if (r != bmcclient::Result::kOk || rsp->status != 0 || rsp->cbData != 0) return r;
            fRecordOpcode_ = false;
        }
        return Raw(OP_GET_SENSOR_SDR, iPackage, iUnit, rsp);
    }

private:
    bmcclient::Client client_;
    bool fRecordOpcode_ = true;
};

Fields InfoFields(const IpmiInfoType& info) {
    // The status is a fixed "OK" because callers build these fields only after a response with
    // status 0; the other field builders rely on the same.
    Fields f{Str("status", "OK"), Num("layout", info.bVersion)};
    // The combined version text is shown from layout 9 on. The three revision bytes it is made
    // from are printed below for every layout, so layout 8 loses only the text.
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
    // The version field is read through FixedText, bounded by its own size, because it may fill
    // the array without a terminator.
    return {Str("status", "OK"),
            Num("package", iPackage),
            Hex("address", pkg.bAddr),
            Str("firmware version", bmcclient::FixedText(pkg.szFWVersion, sizeof(pkg.szFWVersion))),
            Num("sensors", pkg.nSensors),
            Num("FRUs", pkg.nFRUs)};
}

// The record is null when the service gave none; the units then come from
// the reading alone.
Fields ReadingFields(const SensorReadingStruct& r, const PipeSDR* pRecord) {
    Fields f{Str("status", "OK"), Str("kind", bmcclient::ReadingKind(r)), Hex("sensor type", r.SensorType),
             Str("state", bmcclient::ThresholdState(r))};
    // ReadingType decides which member is read, tAnalog or tDiscrete. For any other type neither
    // is touched, and the output ends after the state, with kind "unavailable" and state "ns".
    if (r.ReadingType == SYSMGMT_READING_ANALOG) {
        f.push_back(Real("reading", r.tAnalog.rConvertedReading));
        f.push_back(Str("units", pRecord != nullptr ? bmcclient::RecordUnits(*pRecord) : bmcclient::ReadingUnits(r)));
        f.push_back(Hex("raw reading", r.tAnalog.bRawReading));
        f.push_back(Hex("threshold status", r.tAnalog.bThresholdStatus));
    } else if (r.ReadingType == SYSMGMT_READING_DISCRETE) {
        f.push_back(Hex("state assertions", r.tDiscrete.wStateAssertions, 4));
    }
    return f;
}

// The parameter is a reference to an array of exactly two bytes, so a field of another size does
// not compile instead of being misread.
unsigned Pair(const Byte (&b)[2]) { return LoadLe16(b); }

Fields SdrFields(const PipeSDR& s) {
    // "base unit" names the base code alone, while "units" combines all three unit bytes. For a
    // rate or a ratio the two therefore differ, and the raw bytes are printed beside them for
    // comparison.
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
            Str("units", bmcclient::RecordUnits(s)),
            Hex("record sharing", Pair(s.sensorRecordSharing), 4),
            Hex("oem", s.oem),
            Hex("name type/length", s.nameTypeLength)};
}

// A reading that the sensor itself says it cannot give is a state of the
// sensor ("ns" in the table), not a failed request.
bool NoReading(ErrorType status) {
    // RunSensors uses this twice: to keep such a sensor from counting as a failure, and to choose
    // "ns" over the status name.
    return status == SYSMGMT_ERR_READING_UNAVAILABLE || status == SYSMGMT_ERR_SCANNING_DISABLED;
}

// One row of the sensors table.
struct Row {
    // cells follows the table header's order, with "-" for what is missing. json is built
    // separately so that numbers stay numbers and absent values can be left out.
    std::vector<std::string> cells;
    Fields json;
};

// Two passes: the first finds each column's widest cell, the second prints with those widths. A
// row must not have more cells than the header, because printing looks up a width for each cell.
void PrintTable(const std::vector<std::string>& header, const std::vector<Row>& rows) {
    std::vector<size_t> widths;
    widths.reserve(header.size());
    for (const std::string& h : header) widths.push_back(h.size());
    for (const Row& r : rows)
        for (size_t i = 0; i < r.cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], r.cells[i].size());
    // Numbers right-aligned: the reading column.
    const size_t iReading = 5;
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            const std::string& cell = cells[i];
            // Cannot wrap below zero, since the width is the maximum over the header and all rows.
            const size_t pad = widths[i] - cell.size();
            // The last column gets no padding, so lines do not end in blanks.
            if (i + 1 == cells.size()) {
                line += cell;
            } else if (i == iReading) {
                // Padding goes in front here: in a column 7 wide, "23.500" gets one leading space,
                // and the decimal points line up because each analog value has three decimals.
                line += std::string(pad, ' ') + cell + " ";
            } else {
                line += cell + std::string(pad, ' ') + " ";
            }
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const Row& r : rows) print(r.cells);
}

// Walks packages, then sensors, by the counts the service reports, and gathers a row for each
// sensor before printing. A failure status is reported and the walk goes on; a request without an
// answer ends it at once with exit status 3 and no table.
int RunSensors(Query& q, bool json) {
    int exitCode = kExitOk;
    ResponseBlock rsp;
    if (!q.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, &exitCode)) return exitCode;
    const Index nPackages = rsp.data.IpmiData.nPackages;
    std::vector<Row> rows;
    bool fFailed = false;
    for (Index p = 0; p < nPackages; ++p) {
        ResponseBlock pkg;
        bmcclient::Result r = q.Raw(OP_GET_PACKAGE_INFO, p, 0, &pkg);
        if (r != bmcclient::Result::kOk) {
            std::fprintf(stderr, "bmcquery: package %u: %s\n", static_cast<unsigned>(p), q.NoAnswer(r).c_str());
            // Stops here because each further request could wait out its own full timeout. The
            // rows so far are dropped.
            return kExitNoAnswer;
        }
        if (pkg.status == ERR_NO_PACKAGE) {
            std::fprintf(stderr, "bmcquery: package %u: %s\n", static_cast<unsigned>(p),
                         bmcclient::StatusName(pkg.status).c_str());
            // Remembered for the exit status only. This package's sensor count is not used, and
            // the walk moves on to the next index.
            fFailed = true;
            continue;
        }
        // A board without a controller, or whose controller does not
        // answer, still reports its sensor count; its sensors are asked.
        if (pkg.status != 0 && pkg.status != ERR_NO_CONTROLLER) {
            std::fprintf(stderr, "bmcquery: package %u: %s\n", static_cast<unsigned>(p),
                         bmcclient::StatusName(pkg.status).c_str());
            // Unlike a missing package, this does not skip the sensors: the loop below still runs
            // by the count in this response.
            fFailed = true;
        }
        for (Index s = 0; s < pkg.data.PkgData.nSensors; ++s) {
            ResponseBlock sdr, rd;
            bmcclient::Result rRecord = q.Record(p, s, &sdr);
            // The reading is asked only after the record request was answered. Otherwise rReading
            // takes over the record's result, so the message below names the right cause and rd,
            // never filled, is not read.
            bmcclient::Result rReading =
                rRecord == bmcclient::Result::kOk ? q.Raw(OP_GET_SENSOR_READING, p, s, &rd) : rRecord;
            if (rRecord != bmcclient::Result::kOk || rReading != bmcclient::Result::kOk) {
                std::fprintf(stderr, "bmcquery: package %u sensor %u: %s\n", static_cast<unsigned>(p),
                             static_cast<unsigned>(s), q.NoAnswer(rReading).c_str());
                return kExitNoAnswer;
            }
            // A missing record costs the row its name and number and reduces the units to the
            // reading's own codes, but the reading is still shown. The exit status becomes 1.
            const bool fRecord = sdr.status == 0;
            if (!fRecord) {
                std::fprintf(stderr, "bmcquery: package %u sensor %u: record: %s\n", static_cast<unsigned>(p),
                             static_cast<unsigned>(s), bmcclient::StatusName(sdr.status).c_str());
                fFailed = true;
            }
            const bool fReading = rd.status == 0;
            // A sensor that cannot give a reading prints no message and leaves the exit status
            // alone; any other failure does both.
            if (!fReading && !NoReading(rd.status)) {
                std::fprintf(stderr, "bmcquery: package %u sensor %u: reading: %s\n", static_cast<unsigned>(p),
                             static_cast<unsigned>(s), bmcclient::StatusName(rd.status).c_str());
                fFailed = true;
            }
            const std::string name = fRecord ? bmcclient::RecordName(sdr.data.tSdr) : "";
            // Without a record the number is 0 in JSON, while the table shows "-" instead.
            const unsigned number = fRecord ? sdr.data.tSdr.sensorNumber : 0;
            // Only a reference: the flags below decide whether its contents count as a reading.
            // fAnalog and fDiscrete both require status 0, so a failed response never supplies a
            // value.
            const SensorReadingStruct& v = rd.data.tReadings;
            const bool fAnalog = fReading && v.ReadingType == SYSMGMT_READING_ANALOG;
            const bool fDiscrete = fReading && v.ReadingType == SYSMGMT_READING_DISCRETE;
            std::string reading = "-", units = "-";
            const std::string kind = fReading ? bmcclient::ReadingKind(v) : "-";
            if (fAnalog) {
                char sz[32];
                std::snprintf(sz, sizeof(sz), "%.3f", v.tAnalog.rConvertedReading);
                reading = sz;
                units = fRecord ? bmcclient::RecordUnits(sdr.data.tSdr) : bmcclient::ReadingUnits(v);
            } else if (fDiscrete) {
                char sz[16];
                std::snprintf(sz, sizeof(sz), "0x%04X", v.tDiscrete.wStateAssertions);
                reading = sz;
            }
            // A failed request shows its status where the state would be.
            std::string state =
                fReading || NoReading(rd.status) ? bmcclient::ThresholdState(v) : bmcclient::StatusName(rd.status);
            // Replaces whatever ThresholdState made of a response that carries no reading, since
            // its type field need not say so.
            if (!fReading && NoReading(rd.status)) state = "ns";
            char szNumber[8];
            std::snprintf(szNumber, sizeof(szNumber), "0x%02X", number);
            Row row;
            // The order must match the header given to PrintTable below, and the reading must stay
            // at position 5, the column that PrintTable aligns to the right.
            row.cells = {std::to_string(p),
                         std::to_string(s),
                         fRecord ? szNumber : "-",
                         name.empty() ? "-" : name,
                         kind,
                         reading,
                         units,
                         state};
            // Both state and status are kept: a sensor with scanning disabled has state "ns", and
            // its status names the reason. "reading" and "units" are present only for analog
            // sensors.
            row.json = {Num("package", p),
                        Num("index", s),
                        Num("number", number),
                        Str("name", name),
                        Str("kind", kind),
                        Str("state", state),
                        Str("status", bmcclient::StatusName(rd.status))};
            if (fAnalog) {
                row.json.push_back(Real("reading", v.tAnalog.rConvertedReading));
                row.json.push_back(Str("units", units));
            } else if (fDiscrete) {
                // Decimal here, hex in the table: 0x0080 appears as 128.
                row.json.push_back(Num("state assertions", v.tDiscrete.wStateAssertions));
            }
            rows.push_back(row);
        }
    }
    // Output starts only after every request was answered, so standard output never holds half a
    // table or an unclosed JSON array.
    if (json) {
        std::printf("{\"packages\": %u, \"sensors\": [", static_cast<unsigned>(nPackages));
        for (size_t i = 0; i < rows.size(); ++i) std::printf("%s%s", i ? ", " : "", JsonObject(rows[i].json).c_str());
        std::printf("]}\n");
    } else {
        PrintTable({"PKG", "IDX", "NUM", "NAME", "TYPE", "READING", "UNITS", "STATE"}, rows);
    }
    // The table is printed in either case; exit status 1 tells a script that some requests behind
    // it failed.
    return fFailed ? kExitStatus : kExitOk;
}

// Returns the exit status so that main can report a mistake and leave in one statement.
int Usage(const char* why) {
    std::fprintf(stderr, "bmcquery: %s\n%s", why, kUsage);
    return kExitUsage;
}

}  // namespace

// Options are read first and may stand before or after the command, as in "bmcquery info --json".
// All arguments are checked before a request is sent, so a usage error does not depend on the
// service running.
int main(int argc, char** argv) {
    bool json = false;
    long timeoutMs = bmcclient::kDefaultTimeoutMs;
    std::vector<const char*> args;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--timeout") == 0) {
            Index v;
            // The test for a following argument comes first, because the others read it. The upper
            // limit, one hour, also keeps the value well inside the int it is cast to later.
            if (i + 1 >= argc || !ParseIndex(argv[i + 1], &v) || v > 3600000)
                return Usage("--timeout needs a number of milliseconds, 1 to 3600000");
            // No wait at all would give up before any service could answer.
            if (v == 0) return Usage("--timeout 0 leaves the service no time to answer; give at least 1 ms");
            timeoutMs = v;
            // Steps over the value, which would otherwise be taken for the command or one of its
            // arguments.
            ++i;
        } else if (std::strcmp(argv[i], "--output") == 0) {
            // An empty name is refused because an empty output string later stands for "option not
            // given".
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return Usage("--output needs a file name");
            output = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" is passed on as an argument. A negative index such as "-1" ends here as
            // an unknown option, before ParseIndex sees it.
            return Usage((std::string("unknown option ") + argv[i]).c_str());
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) return Usage("no command given");

    const std::string cmd = args[0];
    if (!output.empty() && cmd != "metrics") return Usage("--output is for metrics only");
#ifdef VANTIX_HAVE_EXPORTER
    // Handled before the argument table below, which does not list it; a build without the
    // exporter therefore answers "unknown command metrics".
    if (cmd == "metrics") {
        if (args.size() != 1) return Usage("wrong number of arguments for metrics");
        bmcexport::Options options;
        options.requestTimeoutMs = static_cast<int>(timeoutMs);
        return bmcexport::RunMetricsCommand(options, output);
    }
#endif
    // The count includes the command word itself, so "reading 0 3" needs 3. Zero marks a command
    // that is not known.
    const size_t nWanted = cmd == "info" || cmd == "sensors"  ? 1
                           : cmd == "package"                 ? 2
                           : cmd == "reading" || cmd == "sdr" ? 3
                                                              : 0;
    if (nWanted == 0) return Usage(("unknown command " + cmd).c_str());
    if (args.size() != nWanted) return Usage(("wrong number of arguments for " + cmd).c_str());
    Index iPackage = 0, iUnit = 0;
    // The count was checked above, so args[1] and args[2] exist whenever they are read. Commands
    // that take no index leave both at 0.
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
        // The record says how the units combine; without one the reading's
        // own unit codes serve.
        ResponseBlock record;
        // A record that cannot be had is not an error here: the reading was answered, so nothing
        // is printed about the record and the exit status stays 0.
        const bool fRecord = q.Record(iPackage, iUnit, &record) == bmcclient::Result::kOk && record.status == 0;
        PrintFields(ReadingFields(rsp.data.tReadings, fRecord ? &record.data.tSdr : nullptr), json);
    } else {
        // Record() may need two opcodes and does not report failures, so the two checks below
        // repeat what Ask() does, with the same messages and exit statuses.
        bmcclient::Result r = q.Record(iPackage, iUnit, &rsp);
        if (r != bmcclient::Result::kOk) {
            std::fprintf(stderr, "bmcquery: %s\n", q.NoAnswer(r).c_str());
            return kExitNoAnswer;
        }
        if (rsp.status != 0) {
            std::fprintf(stderr, "bmcquery: %s\n", bmcclient::StatusName(rsp.status).c_str());
            return kExitStatus;
        }
        PrintFields(SdrFields(rsp.data.tSdr), json);
    }
    return kExitOk;
}
