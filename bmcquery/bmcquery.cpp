// bmcquery: asks the bmccache service and prints its decoded answers.
//
//   bmcquery [--json] [--timeout MS] COMMAND [ARGUMENT...] [OPTION N]
//
// Each command is one row of kCommands (its name, its arguments, its
// option, its handler and its help line); the usage text is made from that table, so
// that a new command is one row and a handler. Exit status 0 on success;
// 1 when the service answered with a failure status (for sensors: when any
// package's or sensor's request failed), 2 on a usage error, 3 when no
// answer came; every failure is a sentence on standard error (bmcexplain.h),
// and under --json a JSON object with its name on standard output as well.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "bmcclient.h"
#include "bmcexplain.h"
#include "bmcformat.h"
#include "bmcfru.h"
#include "bmcsel.h"
#include "bmcstate.h"
#include "bmcwalk.h"
#include "sysmgmt_errors.h"
#include "wirebytes.h"

namespace {

using bmcclient::JsonString;
using bmcclient::Outcome;

enum Exit { kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoAnswer = 3 };

// One printed field: its text form and its JSON value.
struct Field {
    std::string key;
    std::string text;
    std::string json;
    bool fJsonOnly = false;  // raw bytes that the text says better in another field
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
// A flag in the words the peers print it with; JSON true and false only
// where those are the words.
Field Flag(const std::string& key, bool f, const char* yes, const char* no) {
    const std::string word = f ? yes : no;
    const bool fBoolean = std::strcmp(yes, "true") == 0;
    return {key, word, fBoolean ? word : JsonString(word)};
}
Field Bool(const std::string& key, bool f) { return Flag(key, f, "true", "false"); }
// A number with its unit in the text, the bare number in JSON.
Field Measure(const std::string& key, std::uint64_t v, const char* unit) {
    return {key, std::to_string(v) + " " + unit, std::to_string(v)};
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
    for (const Field& f : fields)
        if (!f.fJsonOnly) std::printf("%-22s %s\n", (f.key + ":").c_str(), f.text.c_str());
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

// The questions of one run: a client per link (each makes its reply FIFO at
// its first question, so a command that asks one thing makes one), and one
// dialog over them, without a bound on the whole run.
class Session {
public:
    Session(int timeoutMs, bool json)
        : clients_{bmcclient::Client(bmcclient::kRequestPipe, timeoutMs),
                   bmcclient::Client(bmcclient::kRequestPipe, timeoutMs),
                   bmcclient::Client(bmcclient::kRequestPipe, timeoutMs)},
          links_{bmcclient::ClientLink(&clients_[0]), bmcclient::ClientLink(&clients_[1]),
                 bmcclient::ClientLink(&clients_[2])},
          dialog_(timeoutMs),
          json_(json) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bmcclient::Dialog& dialog() { return dialog_; }
    bmcclient::Link* link() { return &links_[0]; }
    bmcclient::WalkLinks walkLinks() { return {&links_[0], &links_[1], &links_[2]}; }

    // Why the last question got no answer, naming the pipe it went to.
    bmcclient::Failure NoAnswer() const {
        return bmcclient::ExplainNoAnswer(clients_[0].RequestPipe(), dialog_.LastFailure(), dialog_.LastFailureErrno(),
                                          dialog_.RequestTimeoutMs(), {"--timeout", "5000 ms"});
    }

    // Tells a failure: its sentence on standard error, and under --json its
    // object on standard output, unless a command gathers them into its
    // own (Gather). Returns exit.
    int Report(const bmcclient::Failure& f, int exit) const {
        std::fprintf(stderr, "bmcquery: %s\n", f.sentence.c_str());
        if (gathered_ != nullptr) {
            gathered_->push_back(f);
        } else if (json_) {
            std::printf("%s\n", bmcclient::FailureJson(f).c_str());
        }
        return exit;
    }
    void Gather(std::vector<bmcclient::Failure>* failures) { gathered_ = failures; }

    // Tells a question's failure, `what` naming it, and gives the exit
    // status for it: 0 when a response with status 0 arrived. A package or
    // sensor that is not there is told with the ones that are.
    int Check(Outcome o, const ResponseBlock& rsp, const std::string& what, Index iPackage = 0) {
        if (o != Outcome::kAnswered) return Report(NoAnswer(), kExitNoAnswer);
        if (rsp.status != 0) {
            bmcclient::Failure f = bmcclient::ExplainStatus(rsp.status, what);
            // What this server has says more than the general advice.
            const std::string there = WhatThereIs(rsp.status, iPackage);
            const size_t advice = f.sentence.find("; ", f.sentence.find(" (" + f.name + ")"));
            if (!there.empty() && advice != std::string::npos) f.sentence.replace(advice, std::string::npos, there);
            return Report(f, kExitStatus);
        }
        return kExitOk;
    }

    int Ask(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp, const std::string& what) {
        return Check(dialog_.Ask(link(), opCode, iPackage, iUnit, rsp), *rsp, what, iPackage);
    }

    // As Check, for one of a controller's own questions, which `what`
    // names: a service too old to know the question is said plainly.
    template <typename Answer>
    int CheckController(const char* what, const bmcclient::ControllerAnswer<Answer>& a) const {
        if (a.outcome != Outcome::kAnswered) return Report(NoAnswer(), kExitNoAnswer);
        if (a.status != 0) return Report(bmcclient::ExplainStatus(a.status, what), kExitStatus);
        if (!a.fServed) return Report(NotServed(what), kExitStatus);
        return kExitOk;
    }

    bmcclient::Failure NotServed(const std::string& what) const {
        return {"NOT_SERVED", what + ": the service at " + clients_[0].RequestPipe() +
                                  " does not know this question (a bmccache of an earlier release); upgrade bmccache"};
    }

    // The packages the server has, or the sensors of package iPackage, as
    // the end of a sentence ("; this server has ..."); "" when that cannot
    // be learnt.
    std::string WhatThereIs(ErrorType status, Index iPackage) {
        ResponseBlock rsp;
        if (status == ERR_NO_PACKAGE) {
            if (dialog_.Ask(link(), OP_GET_IPMI_INFO, 0, 0, &rsp) != Outcome::kAnswered || rsp.status != 0) return "";
            return "; this server has " + Range(rsp.data.IpmiData.nPackages, "package", "packages") +
                   " (bmcquery info)";
        }
        if (status == ERR_NO_SENSOR) {
            if (dialog_.Ask(link(), OP_GET_PACKAGE_INFO, iPackage, 0, &rsp) != Outcome::kAnswered) return "";
            // A sensor of a package that is not there.
            if (rsp.status == ERR_NO_PACKAGE)
                return "; there is no package " + std::to_string(iPackage) + WhatThereIs(ERR_NO_PACKAGE, 0);
            if (rsp.status != 0 && rsp.status != ERR_NO_CONTROLLER) return "";
            return "; package " + std::to_string(iPackage) + " has " +
                   Range(rsp.data.PkgData.nSensors, "sensor index", "sensor indexes") +
                   " (the IDX column of bmcquery sensors); a sensor is also found by its name or --id RECORD_ID";
        }
        return "";
    }

private:
    // "2 packages, 0 to 1", "1 package, 0", "no package".
    static std::string Range(Index n, const char* one, const char* many) {
        if (n == 0) return std::string("no ") + one;
        if (n == 1) return std::string("one ") + one + ", 0";
        return std::to_string(n) + " " + many + ", 0 to " + std::to_string(n - 1);
    }

    bmcclient::Client clients_[3];
    bmcclient::ClientLink links_[3];
    bmcclient::Dialog dialog_;
    bool json_;
    std::vector<bmcclient::Failure>* gathered_ = nullptr;
};

// The layout tag says which fields the service could fill (9 and up: the
// firmware's); it means nothing to a reader, so the text leaves it and the
// raw revision bytes to JSON and gives the revisions as bmc-info does.
Fields InfoFields(const IpmiInfoType& info) {
    Fields f{Str("status", "OK"), Num("layout", info.bVersion)};
    f.back().fJsonOnly = true;
    if (info.bVersion >= 9) {
        f.push_back(Str("firmware version", bmcclient::FirmwareText(info.bDevRev, info.bFWRev1, info.bFWRev2)));
        f.push_back(Str("firmware revision", bmcclient::FirmwareRevision(info.bFWRev1, info.bFWRev2)));
    }
    for (Field raw : {Hex("firmware revision 1", info.bFWRev1), Hex("firmware revision 2", info.bFWRev2)}) {
        raw.fJsonOnly = true;
        f.push_back(raw);
    }
    f.push_back({"device revision", std::to_string(info.bDevRev), std::to_string(info.bDevRev)});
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

// FreeIPMI's names of a discrete reading's asserted states, joined for the
// text; without the record's reading type code, or without FreeIPMI, the
// raw bits stand alone.
std::vector<std::string> StateNames(const SensorReadingStruct& r, const PipeSDR* pRecord,
                                    bmcclient::DiscreteStates* freeipmi) {
    if (pRecord == nullptr) return {};
    return freeipmi->Names(pRecord->eventReadingBaseType, pRecord->sensorType, pRecord->sensorNumber,
                           r.tDiscrete.wStateAssertions);
}

std::string Joined(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : separator) + n;
    return text;
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + JsonString(item);
    return out + "]";
}

// The record is null when the service gave none that carries its fields;
// the units then come from the reading alone.
Fields ReadingFields(const SensorReadingStruct& r, const PipeSDR* pRecord, bmcclient::DiscreteStates* freeipmi) {
    Fields f{Str("status", "OK")};
    if (pRecord != nullptr) {
        f.push_back(Str("name", bmcclient::RecordName(*pRecord)));
        f.push_back(Num("record id", pRecord->recordId));
    }
    f.push_back(Str("kind", bmcclient::ReadingKind(r)));
    Field type = Hex("sensor type", r.SensorType);
    const std::string typeName = freeipmi->TypeName(static_cast<Byte>(r.SensorType));
    if (!typeName.empty()) type.text = typeName + " (" + type.text + ")";
    f.push_back(type);
    f.push_back(Str("state", bmcclient::JudgeReading(r, pRecord, freeipmi).word));
    if (r.ReadingType == SYSMGMT_READING_ANALOG) {
        f.push_back(Real("reading", r.tAnalog.rConvertedReading));
        f.push_back(Str("units", bmcclient::UnitsText(bmcclient::UnitsOfSensor(pRecord, &r))));
        f.push_back(Hex("raw reading", r.tAnalog.bRawReading));
        f.push_back(Hex("threshold status", r.tAnalog.bThresholdStatus));
    } else if (r.ReadingType == SYSMGMT_READING_DISCRETE) {
        const std::vector<std::string> names = StateNames(r, pRecord, freeipmi);
        if (!names.empty()) f.push_back({"states", Joined(names, ", "), JsonArray(names)});
        f.push_back(Hex("state assertions", r.tDiscrete.wStateAssertions, 4));
    }
    return f;
}

unsigned Pair(const Byte (&b)[2]) { return LoadLe16(b); }

// In decimal first, as the exporter's id label and the sensors table give
// it, and in hex as the BMC's tools do.
Field RecordId(unsigned id) {
    Field f = Hex("record id", id, 4);
    f.text = std::to_string(id) + " (" + f.text + ")";
    return f;
}

Fields SdrFields(const PipeSDR& s) {
    return {Str("status", "OK"),
            Str("name", bmcclient::RecordName(s)),
            RecordId(s.recordId),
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

Fields ChassisFields(const ChassisStatusStruct& c) {
    return {Str("status", "OK"),
            Flag("system power", c.fPowerOn, "on", "off"),
            Bool("power overload", c.fPowerOverload),
            Flag("interlock", c.fInterlock, "active", "inactive"),
            Bool("power fault", c.fPowerFault),
            Bool("power control fault", c.fPowerControlFault),
            Str("power restore policy", bmcclient::RestorePolicyText(c.bRestorePolicy)),
            Str("last power event", bmcclient::LastPowerEventText(c.bLastPowerEvent)),
            Flag("chassis intrusion", c.fIntrusion, "active", "inactive"),
            Flag("front panel lockout", c.fFrontPanelLockout, "active", "inactive"),
            Bool("drive fault", c.fDriveFault),
            Bool("cooling/fan fault", c.fCoolingFault)};
}

Fields PowerFields(const PowerReadingStruct& p) {
    return {Str("status", "OK"),
            Measure("current power", p.wCurrentWatts, "Watts"),
            Measure("minimum power", p.wMinimumWatts, "Watts"),
            Measure("maximum power", p.wMaximumWatts, "Watts"),
            Measure("average power", p.wAverageWatts, "Watts"),
            {"time stamp", bmcclient::ControllerTimeText(p.dwTimestamp), std::to_string(p.dwTimestamp)},
            Measure("statistics period", p.dwPeriodMs, "milliseconds"),
            Flag("power measurement", p.fMeasurementActive, "Active", "Not Available")};
}

Fields WatchdogFields(const WatchdogTimerStruct& w) {
    auto countdown = [](const std::string& key, Word v) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%u.%u", static_cast<unsigned>(v / 10), static_cast<unsigned>(v % 10));
        return Field{key, bmcclient::CountdownText(v), sz};
    };
    return {Str("status", "OK"),
            Str("timer use", bmcclient::WatchdogUseText(w.bTimerUse)),
            Flag("timer", w.fRunning, "Running", "Stopped"),
            Flag("logging", w.fLogging, "Enabled", "Disabled"),
            Str("timeout action", bmcclient::WatchdogActionText(w.bTimeoutAction)),
            Str("pre-timeout interrupt", bmcclient::WatchdogPreTimeoutText(w.bPreTimeoutInterrupt)),
            Measure("pre-timeout interval", w.bPreTimeoutIntervalSec, "seconds"),
            Str("expiration flags", bmcclient::WatchdogExpirationText(w.bExpirationFlags)),
            countdown("initial countdown", w.wInitialCountdown),
            countdown("present countdown", w.wPresentCountdown)};
}

// The failures a command gathered, as its JSON object's last member.
void PrintFailures(const std::vector<bmcclient::Failure>& failures) {
    if (failures.empty()) return;
    std::printf(", \"failures\": [");
    for (size_t i = 0; i < failures.size(); ++i)
        std::printf("%s%s", i ? ", " : "", bmcclient::FailureJson(failures[i]).c_str());
    std::printf("]");
}

// Below the sensors table: the three numbers of a sensor, and which of them
// `reading` takes.
constexpr const char* kWhichSensor =
    "(IDX: index within its package; ID: record ID, the exporter's id label; NUM: sensor number.\n"
    " bmcquery reading takes NAME, --id ID, or PKG IDX.)";

// One row of the sensors table.
struct Row {
    std::vector<std::string> cells;
    Fields json;
};

// Each column as wide as its widest cell, the header's included.
std::vector<size_t> ColumnWidths(const std::vector<std::string>& header, const std::vector<Row>& rows) {
    std::vector<size_t> widths;
    widths.reserve(header.size());
    for (const std::string& h : header) widths.push_back(h.size());
    for (const Row& r : rows)
        for (size_t i = 0; i < r.cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], r.cells[i].size());
    return widths;
}

// A table of left-aligned columns, the last one unpadded; numbers go
// right-aligned in column iRight (the sensors table's reading).
void PrintColumns(const std::vector<std::string>& header, const std::vector<Row>& rows,
                  size_t iRight = std::string::npos) {
    const std::vector<size_t> widths = ColumnWidths(header, rows);
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            const std::string& cell = cells[i];
            const std::string pad(widths[i] - cell.size(), ' ');
            if (i + 1 == cells.size())
                line += cell;
            else if (i == iRight)
                line += pad + cell + " ";
            else
                line += cell + pad + " ";
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const Row& r : rows) print(r.cells);
}

// A reading that the sensor itself says it cannot give is a state of the
// sensor ("ns" in the table), not a failed request.
bool NoReading(ErrorType status) {
    return status == SYSMGMT_ERR_READING_UNAVAILABLE || status == SYSMGMT_ERR_SCANNING_DISABLED;
}

// The sensors table, a row per sensor as the walk delivers them; failures
// are named on standard error as they come.
class SensorTable : public bmcclient::WalkVisitor {
public:
    explicit SensorTable(const Session& session) : session_(session) {}

    bool OnPackage(const bmcclient::PackageAnswer& a) override {
        const unsigned p = static_cast<unsigned>(a.iPackage);
        if (a.outcome != Outcome::kAnswered) {
            exit_ = session_.Report(session_.NoAnswer(), kExitNoAnswer);
            return false;
        }
        // A board without a controller still counts its sensors; the walk
        // asks them.
        if (a.status != 0 && a.status != ERR_NO_CONTROLLER) {
            session_.Report(bmcclient::ExplainStatus(a.status, "package " + std::to_string(p)), kExitStatus);
            fFailed_ = true;
        }
        return true;
    }

    bool OnSensor(const bmcclient::SensorAnswer& a) override {
        const unsigned p = static_cast<unsigned>(a.iPackage), s = static_cast<unsigned>(a.iSensor);
        if (a.recordOutcome != Outcome::kAnswered || a.readingOutcome != Outcome::kAnswered) {
            exit_ = session_.Report(session_.NoAnswer(), kExitNoAnswer);
            return false;
        }
        const std::string which = "package " + std::to_string(p) + " sensor " + std::to_string(s);
        if (!a.fRecord) {
            session_.Report(bmcclient::ExplainStatus(a.recordStatus, which + ": record"), kExitStatus);
            fFailed_ = true;
        }
        const bool fReading = a.readingStatus == 0;
        if (!fReading && !NoReading(a.readingStatus)) {
            session_.Report(bmcclient::ExplainStatus(a.readingStatus, which + ": reading"), kExitStatus);
            fFailed_ = true;
        }
        const std::string name = a.fRecord ? bmcclient::RecordName(a.record) : "";
        const unsigned number = a.fRecordFields ? a.record.sensorNumber : 0;
        const SensorReadingStruct& v = a.reading;
        const bool fAnalog = fReading && v.ReadingType == SYSMGMT_READING_ANALOG;
        const bool fDiscrete = fReading && v.ReadingType == SYSMGMT_READING_DISCRETE;
        std::string reading = "-", units = "-";
        const std::string kind = fReading ? bmcclient::ReadingKind(v) : "-";
        if (fAnalog) {
            char sz[32];
            std::snprintf(sz, sizeof(sz), "%.3f", v.tAnalog.rConvertedReading);
            reading = sz;
            units = bmcclient::UnitsText(bmcclient::UnitsOfSensor(a.fRecordFields ? &a.record : nullptr, &v));
        }
        std::vector<std::string> states;
        if (fDiscrete) {
            // FreeIPMI's names where it has them, else the bits in hex.
            states = StateNames(v, a.fRecordFields ? &a.record : nullptr, &freeipmi_);
            char sz[16];
            std::snprintf(sz, sizeof(sz), "0x%04X", v.tDiscrete.wStateAssertions);
            reading = states.empty() ? sz : Joined(states, ", ");
        }
        // The verdict the exporter's _state series carries too.
        const std::string state = bmcclient::JudgeSensor(a, &freeipmi_).word;
        char szNumber[8];
        std::snprintf(szNumber, sizeof(szNumber), "0x%02X", number);
        Row row;
        row.cells = {std::to_string(p),
                     std::to_string(s),
                     a.fRecord ? std::to_string(a.record.recordId) : "-",
                     a.fRecordFields ? szNumber : "-",
                     name.empty() ? "-" : name,
                     kind,
                     reading,
                     units,
                     state};
        row.json = {Num("package", p),
                    Num("index", s),
                    Num("record id", a.fRecord ? a.record.recordId : 0),
                    Num("number", number),
                    Str("name", name),
                    Str("kind", kind),
                    Str("state", state),
                    Str("status", bmcclient::StatusName(a.readingStatus))};
        if (fAnalog) {
            row.json.push_back(Real("reading", v.tAnalog.rConvertedReading));
            row.json.push_back(Str("units", units));
        } else if (fDiscrete) {
            if (!states.empty()) row.json.push_back({"states", "", JsonArray(states)});
            row.json.push_back(Num("state assertions", v.tDiscrete.wStateAssertions));
        }
        rows_.push_back(std::move(row));
        return true;
    }

    void Print(Index nPackages, bool json, const std::vector<bmcclient::Failure>& failures) const {
        if (json) {
            std::printf("{\"packages\": %u, \"sensors\": [", static_cast<unsigned>(nPackages));
            for (size_t i = 0; i < rows_.size(); ++i)
                std::printf("%s%s", i ? ", " : "", JsonObject(rows_[i].json).c_str());
            std::printf("]");
            PrintFailures(failures);
            std::printf("}\n");
        } else {
            const size_t iReading = 6;
            PrintColumns({"PKG", "IDX", "ID", "NUM", "NAME", "TYPE", "READING", "UNITS", "STATE"}, rows_, iReading);
            std::printf("%s\n", kWhichSensor);
        }
    }

    // kExitNoAnswer once a question got no answer, else kExitStatus when
    // any failed.
    int Exit() const { return exit_ != kExitOk ? exit_ : fFailed_ ? kExitStatus : kExitOk; }

private:
    const Session& session_;
    bmcclient::DiscreteStates freeipmi_;
    std::vector<Row> rows_;
    bool fFailed_ = false;
    int exit_ = kExitOk;
};

// How a command that asks one sensor was told which: by the record's ID
// string, by its record ID (the exporter's id label), or by package and
// index (the IDX column of the sensors table).
struct SensorChoice {
    enum Kind { kIndex, kName, kRecordId } kind = kIndex;
    Index iPackage = 0, iSensor = 0;
    std::string name;
    Index recordId = 0;
};

// What a handler gets: the session, the sensor or package asked, the
// command's option.
struct Call {
    Session& session;
    SensorChoice sensor;  // the package alone for package, in iPackage
    bool json;
    bool fOption;  // the command's option was given, with this value
    Index option;
    bool fFollow = false;  // sel --follow
};

int RunInfo(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    PrintFields(InfoFields(rsp.data.IpmiData), c.json);
    return kExitOk;
}

int RunPackage(Call& c) {
    ResponseBlock rsp;
    const Index p = c.sensor.iPackage;
    if (int e = c.session.Ask(OP_GET_PACKAGE_INFO, p, 0, &rsp, "package " + std::to_string(p))) return e;
    PrintFields(PackageFields(p, rsp.data.PkgData), c.json);
    return kExitOk;
}

// One sensor's record as a search finds it.
struct Listed {
    Index iPackage, iSensor;
    bmcclient::SensorRecord record;
    std::string name;  // "" when the record carries no fields
};

// Every sensor's record, package after package; 0 or the exit status of a
// failure, which has been told.
int ListSensors(Call& c, std::vector<Listed>* out) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    const Index nPackages = rsp.data.IpmiData.nPackages;
    for (Index p = 0; p < nPackages; ++p) {
        for (Index s = 0;; ++s) {
            const Outcome o = c.session.dialog().AskRecord(c.session.link(), p, s, &rsp);
            if (o == Outcome::kAnswered && rsp.status == ERR_NO_SENSOR) break;
            const std::string what = "the record of package " + std::to_string(p) + " sensor " + std::to_string(s);
            if (int e = c.session.Check(o, rsp, what, p)) return e;
            Listed l{p, s, {}, ""};
            if (bmcclient::DecodeRecord(rsp, &l.record) && l.record.fFields)
                l.name = bmcclient::RecordName(l.record.sdr);
            out->push_back(std::move(l));
        }
    }
    return kExitOk;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// "package 0 index 3 (ID 4)".
std::string Place(const Listed& l) {
    return "package " + std::to_string(l.iPackage) + " index " + std::to_string(l.iSensor) + " (ID " +
           std::to_string(l.record.sdr.recordId) + ")";
}

// Turns a name or a record ID into the package and index that the service
// asks by; 0 or the exit status of a failure, which has been told.
int ChooseSensor(Call& c) {
    SensorChoice& choice = c.sensor;
    if (choice.kind == SensorChoice::kIndex) return kExitOk;
    std::vector<Listed> sensors;
    if (int e = ListSensors(c, &sensors)) return e;
    std::vector<const Listed*> found;
    const bool fByName = choice.kind == SensorChoice::kName;
    for (const Listed& l : sensors)
        if (fByName ? l.name == choice.name : l.record.sdr.recordId == choice.recordId) found.push_back(&l);
    // A name typed in another case still finds its sensor, when only one.
    if (fByName && found.empty())
        for (const Listed& l : sensors)
            if (SameNameIgnoringCase(l.name, choice.name)) found.push_back(&l);
    if (found.size() == 1) {
        choice.iPackage = found[0]->iPackage;
        choice.iSensor = found[0]->iSensor;
        return kExitOk;
    }
    const std::string asked =
        fByName ? "sensor " + Quoted(choice.name) : "record ID " + std::to_string(choice.recordId);
    if (found.size() > 1) {
        std::string places;
        for (const Listed* l : found) places += (places.empty() ? "" : ", ") + Place(*l);
        return c.session.Report({"AMBIGUOUS", std::to_string(found.size()) + " sensors answer to " + asked + ": " +
                                                  places + "; give --id RECORD_ID or the package and index"},
                                kExitUsage);
    }
    std::string there;
    for (const Listed& l : sensors) {
        const std::string item = fByName ? Quoted(l.name) : std::to_string(l.record.sdr.recordId);
        if (!fByName || !l.name.empty()) there += (there.empty() ? "" : ", ") + item;
    }
    std::string sentence = (fByName ? "no sensor is named " + Quoted(choice.name) : "no sensor has " + asked) + "; ";
    sentence += there.empty()
                    ? "this server names no sensor"
                    : std::string("this server's sensors have ") + (fByName ? "the names " : "the IDs ") + there;
    sentence += " (bmcquery sensors lists them)";
    return c.session.Report({bmcclient::StatusName(ERR_NO_SENSOR), sentence}, kExitStatus);
}

// "sensor "Fan 1"", "record ID 4" or "package 0 sensor index 2", as the
// user named it.
std::string Asked(const SensorChoice& choice) {
    switch (choice.kind) {
    case SensorChoice::kName: return "sensor " + Quoted(choice.name);
    case SensorChoice::kRecordId: return "the sensor of record ID " + std::to_string(choice.recordId);
    case SensorChoice::kIndex: break;
    }
    return "package " + std::to_string(choice.iPackage) + " sensor index " + std::to_string(choice.iSensor);
}

int RunReading(Call& c) {
    if (int e = ChooseSensor(c)) return e;
    const Index p = c.sensor.iPackage, s = c.sensor.iSensor;
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_SENSOR_READING, p, s, &rsp, "the reading of " + Asked(c.sensor))) return e;
    // The record says how the units combine; without one that carries its
    // fields the reading's own unit codes serve.
    ResponseBlock answer;
    bmcclient::SensorRecord record;
    const bool fRecord = c.session.dialog().AskRecord(c.session.link(), p, s, &answer) == Outcome::kAnswered &&
                         bmcclient::DecodeRecord(answer, &record) && record.fFields;
    bmcclient::DiscreteStates freeipmi;
    PrintFields(ReadingFields(rsp.data.tReadings, fRecord ? &record.sdr : nullptr, &freeipmi), c.json);
    return kExitOk;
}

int RunSdr(Call& c) {
    if (int e = ChooseSensor(c)) return e;
    const Index p = c.sensor.iPackage, s = c.sensor.iSensor;
    ResponseBlock rsp;
    const Outcome o = c.session.dialog().AskRecord(c.session.link(), p, s, &rsp);
    if (int e = c.session.Check(o, rsp, "the record of " + Asked(c.sensor), p)) return e;
    PrintFields(SdrFields(rsp.data.tSdr), c.json);
    return kExitOk;
}

int RunSensors(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    const Index nPackages = rsp.data.IpmiData.nPackages;
    SensorTable table(c.session);
    // Under --json the failures go into the table's object.
    std::vector<bmcclient::Failure> failures;
    c.session.Gather(&failures);
    bmcclient::WalkPolicy policy;
    // Every package is asked, so that a failed board is named; every
    // sensor is asked, so that each failure is.
    policy.fAskPackages = true;
    bmcclient::SensorWalk walk(&c.session.dialog(), c.session.walkLinks(), policy);
    const bool fWalked = walk.Run(nPackages, &table);
    c.session.Gather(nullptr);
    if (!fWalked && c.json) {
        for (const bmcclient::Failure& f : failures) std::printf("%s\n", bmcclient::FailureJson(f).c_str());
        return table.Exit();
    }
    if (!fWalked) return table.Exit();
    table.Print(nPackages, c.json, failures);
    return table.Exit();
}

// The chassis, power, watchdog and event log live on the BMC, package 0.
constexpr Index kBmc = 0;

int RunChassis(Call& c) {
    const auto a = bmcclient::Ask<ChassisStatusStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("chassis status", a)) return e;
    PrintFields(ChassisFields(a.value), c.json);
    return kExitOk;
}

int RunPower(Call& c) {
    const auto a = bmcclient::Ask<PowerReadingStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("DCMI power reading", a)) return e;
    PrintFields(PowerFields(a.value), c.json);
    return kExitOk;
}

int RunWatchdog(Call& c) {
    const auto a = bmcclient::Ask<WatchdogTimerStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("watchdog timer", a)) return e;
    PrintFields(WatchdogFields(a.value), c.json);
    return kExitOk;
}

// Names the sensors that events may name, from the controller's records,
// with the threshold sensors' conversions; 0, or the exit status of a
// failure, which has been told.
int CollectNames(Call& c, bmcclient::SensorNames* names) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    ErrorType status = 0;
    const Outcome o = bmcclient::CollectSensorNames(&c.session.dialog(), c.session.link(), rsp.data.IpmiData.nPackages,
                                                    names, &status);
    if (o != Outcome::kAnswered) return c.session.Report(c.session.NoAnswer(), kExitNoAnswer);
    if (status != 0) {
        bmcclient::Failure f = bmcclient::ExplainStatus(status, "the sensor records that name the events' sensors");
        f.sentence += "; some sensors go unnamed";
        return c.session.Report(f, kExitStatus);
    }
    return kExitOk;
}

// The same for the sensors that these entries' events name: none are
// asked when no entry is an event.
int NameSensors(Call& c, const std::vector<bmcclient::SelRecord>& entries, bmcclient::SensorNames* names) {
    const bool fEvents = std::any_of(entries.begin(), entries.end(),
                                     [](const bmcclient::SelRecord& e) { return e.RecordType() == 0x02; });
    if (!fEvents) return kExitOk;
    return CollectNames(c, names);
}

Fields SelEntryFields(const bmcclient::SelRecord& e, const bmcclient::SelText* pText) {
    Fields f{Num("id", e.RecordId()), Num("record type", e.RecordType())};
    std::uint32_t seconds = 0;
    if (e.Timestamp(&seconds)) f.push_back(Num("timestamp", seconds));
    if (pText != nullptr) {
        f.push_back(Str("date", pText->date));
        f.push_back(Str("time", pText->time));
        f.push_back(Str("name", pText->name));
        f.push_back(Str("type", pText->type));
        f.push_back(Str("direction", pText->direction));
        f.push_back(Str("event", pText->event));
    }
    f.push_back(Str("record", bmcclient::SelRecordHex(e)));
    return f;
}

// Tells why the walk ended before the log's end; its exit status.
int SelFailure(const Session& session, const bmcclient::SelWalkResult& log) {
    const std::string read = "; " + std::to_string(log.entries.size()) + " entries read before it";
    char szId[16];
    std::snprintf(szId, sizeof(szId), "0x%04X", static_cast<unsigned>(log.wAskedId));
    const std::string entry = std::string("event log entry ") + szId;
    if (log.outcome != Outcome::kAnswered) {
        bmcclient::Failure f = session.NoAnswer();
        f.sentence = entry + ": " + f.sentence + read;
        return session.Report(f, kExitNoAnswer);
    }
    if (log.fLooped)
        return session.Report({"LOOPED", "the event log's next record IDs come back to " + std::string(szId) + read +
                                             "; the BMC's log is inconsistent: clear it or look at the BMC"},
                              kExitStatus);
    if (!log.fServed) return session.Report(session.NotServed("event log"), kExitStatus);
    if (log.status == SYSMGMT_ERR_NOT_SUPPORTED)
        return session.Report(bmcclient::ExplainStatus(log.status, "event log"), kExitStatus);
    bmcclient::Failure f = bmcclient::ExplainStatus(log.status, entry);
    f.sentence += read;
    return session.Report(f, kExitStatus);
}

const std::vector<std::string> kSelHeader = {"ID", "DATE", "TIME", "NAME", "TYPE", "DIRECTION", "EVENT"};

// One entry's row: FreeIPMI's texts, or its bytes where there are none.
std::vector<std::string> SelCells(const bmcclient::SelRecord& e, const bmcclient::SelText* pText) {
    if (pText != nullptr) {
        const bmcclient::SelText& t = *pText;
        return {t.id, t.date, t.time, t.name, t.type, t.direction, t.event};
    }
    std::uint32_t seconds = 0;
    return {std::to_string(e.RecordId()), "-", e.Timestamp(&seconds) ? std::to_string(seconds) : "-", "-", "-", "-",
            bmcclient::SelRecordHex(e)};
}

int RunSelFollow(Call& c);

int RunSel(Call& c) {
    if (c.fFollow) return RunSelFollow(c);
    const bmcclient::SelWalkResult log =
        bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, c.fOption ? c.option : 0);
    // Under --json the failures go into the log's object.
    std::vector<bmcclient::Failure> failures;
    c.session.Gather(&failures);
    int exit = log.fComplete ? kExitOk : SelFailure(c.session, log);
    bmcclient::SensorNames names;
    if (int e = NameSensors(c, log.entries, &names)) exit = std::max(exit, e);
    c.session.Gather(nullptr);
    // FreeIPMI is loaded for this command alone.
    bmcclient::SelFormatter freeipmi;
    if (!log.entries.empty() && !freeipmi.Loaded())
        std::fprintf(stderr,
                     "bmcquery: no event texts, the entries' bytes instead: %s; FreeIPMI's library (libfreeipmi17) "
                     "gives the texts\n",
                     freeipmi.Error().c_str());
    std::vector<bmcclient::SelText> texts(log.entries.size());
    std::vector<bool> fTexts(log.entries.size(), false);
    for (size_t i = 0; i < log.entries.size() && freeipmi.Loaded(); ++i) {
        fTexts[i] = freeipmi.Format(log.entries[i], names, &texts[i]);
        if (!fTexts[i])
            std::fprintf(stderr, "bmcquery: event log entry %u: %s\n", static_cast<unsigned>(log.entries[i].RecordId()),
                         freeipmi.Error().c_str());
    }
    if (c.json) {
        std::printf("{\"package\": %u, \"complete\": %s, \"entries\": [", static_cast<unsigned>(kBmc),
                    log.fComplete ? "true" : "false");
        for (size_t i = 0; i < log.entries.size(); ++i)
            std::printf("%s%s", i ? ", " : "",
                        JsonObject(SelEntryFields(log.entries[i], fTexts[i] ? &texts[i] : nullptr)).c_str());
        std::printf("]");
        PrintFailures(failures);
        std::printf("}\n");
        return exit;
    }
    if (log.entries.empty()) {
        if (log.fComplete) std::printf("the event log is empty\n");
        return exit;
    }
    std::vector<Row> rows;
    for (size_t i = 0; i < log.entries.size(); ++i)
        rows.push_back({SelCells(log.entries[i], fTexts[i] ? &texts[i] : nullptr), {}});
    PrintColumns(kSelHeader, rows);
    return exit;
}

// How often --follow looks at the log: one Get SEL Info each time, and the
// new entries alone when there are any.
constexpr int kFollowIntervalMs = 1000;

// Widths of a followed log's columns, wide enough for most of FreeIPMI's
// texts: the rows come one by one and cannot be measured together.
constexpr size_t kFollowWidths[] = {5, 11, 8, 16, 24, 17};

// SIGINT and SIGTERM as a descriptor to wait on, held back from their
// default action while it lives, so that a follow that is told to stop ends
// through its destructors (the reply pipes removed) with status 0.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // A signal ignored from the start (a program started in the
        // background by a shell ignores SIGINT) is dropped before it could
        // be read.
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigaction(sig, &sa, nullptr);
        }
        if (sigprocmask(SIG_BLOCK, &set_, &old_) == 0) fBlocked_ = true;
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (fd_ >= 0) {
            // Any stop signal still pending is taken too: the mask given
            // back must not act on it.
            signalfd_siginfo info;
            while (read(fd_, &info, sizeof info) > 0) {}
            close(fd_);
        }
        if (fBlocked_) sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Waits up to ms; true once a stop signal has come.
    bool Wait(int ms) {
        pollfd p{fd_, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, ms);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        // Taken, so that it is not acted on when the mask is given back.
        signalfd_siginfo info;
        const ssize_t got = read(fd_, &info, sizeof info);
        (void)got;  // taken or not, the stop stands
        return true;
    }

private:
    sigset_t set_{}, old_{};
    bool fBlocked_ = false;
    int fd_ = -1;
};

// Prints each entry as it is handed on, and says when the log was found
// cleared under it.
class FollowPrinter final : public bmcclient::SelCursor::Sink {
public:
    FollowPrinter(bool json, bmcclient::SelFormatter* freeipmi, const bmcclient::SensorNames* names)
        : json_(json), freeipmi_(freeipmi), names_(names) {}

    void Header() {
        if (!json_) Row(kSelHeader);
    }
    void OnReset() override {
        if (json_) {
            std::printf("{\"cleared\": true}\n");
        } else {
            std::printf("the event log was cleared; following the new log from its first entry\n");
        }
        std::fflush(stdout);
    }
    void OnEntry(const bmcclient::SelRecord& e) override {
        bmcclient::SelText text;
        bool fText = freeipmi_->Loaded() && freeipmi_->Format(e, *names_, &text);
        if (freeipmi_->Loaded() && !fText)
            std::fprintf(stderr, "bmcquery: event log entry %u: %s\n", static_cast<unsigned>(e.RecordId()),
                         freeipmi_->Error().c_str());
        if (json_) {
            std::printf("%s\n", JsonObject(SelEntryFields(e, fText ? &text : nullptr)).c_str());
        } else {
            Row(SelCells(e, fText ? &text : nullptr));
        }
        std::fflush(stdout);
    }

private:
    static void Row(const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 == cells.size()) break;
            const size_t width = i < sizeof kFollowWidths / sizeof kFollowWidths[0] ? kFollowWidths[i] : 0;
            line += std::string(cells[i].size() < width ? width - cells[i].size() : 0, ' ') + " ";
        }
        std::printf("%s\n", line.c_str());
    }

    bool json_;
    bmcclient::SelFormatter* freeipmi_;
    const bmcclient::SensorNames* names_;
};

// The last entry of the log now, into *pLast; false for an empty log. The
// exit status of a failure, which has been told, in *pExit.
bool LastSelEntry(Call& c, bmcclient::SelRecord* pLast, int* pExit) {
    *pExit = kExitOk;
    const bmcclient::SelWalkResult log = bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, 1);
    if (!log.fComplete) *pExit = SelFailure(c.session, log);
    if (log.entries.empty()) return false;
    *pLast = log.entries.back();
    return true;
}

// sel --follow: the last N entries first when --last N is given, then each
// new entry as it arrives, until SIGINT or SIGTERM (status 0). A log
// cleared under it is said so, and followed from its first entry on; a
// look that fails is told and the next one tried.
int RunSelFollow(Call& c) {
    StopSignals stop;
    if (!stop.Ok()) {
        std::fprintf(stderr, "bmcquery: cannot wait for signals: %s\n", std::strerror(errno));
        return kExitStatus;
    }
    bmcclient::SensorNames names;
    if (int e = CollectNames(c, &names)) return e;
    bmcclient::SelFormatter freeipmi;
    if (!freeipmi.Loaded())
        std::fprintf(stderr, "bmcquery: no event texts, the entries' bytes instead: %s\n", freeipmi.Error().c_str());
    FollowPrinter printer(c.json, &freeipmi, &names);
    printer.Header();

    // Where the cursor starts: after the last entry printed, or the log's
    // last now. The log's info is asked after it, so that an entry added
    // in between counts as new.
    bmcclient::SelRecord last{};
    bool fLast = false;
    if (c.fOption) {
        const bmcclient::SelWalkResult log = bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, c.option);
        if (!log.fComplete) return SelFailure(c.session, log);
        for (const bmcclient::SelRecord& e : log.entries) printer.OnEntry(e);
        fLast = !log.entries.empty();
        if (fLast) last = log.entries.back();
    } else {
        int exit = kExitOk;
        fLast = LastSelEntry(c, &last, &exit);
        if (exit != kExitOk) return exit;
    }
    const auto first = bmcclient::Ask<SelInfoStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("event log information", first)) return e;
    bmcclient::SelCursor cursor;
    cursor.StartAfter(first.value, fLast ? &last : nullptr);

    while (!stop.Wait(kFollowIntervalMs)) {
        const auto info = bmcclient::Ask<SelInfoStruct>(&c.session.dialog(), c.session.link(), kBmc);
        if (c.session.CheckController("event log information", info) != kExitOk) continue;
        const bmcclient::SelCursor::Result r =
            cursor.Update(&c.session.dialog(), c.session.link(), kBmc, info.value, &printer);
        if (r.fFailed) c.session.CheckController("event log entry", r.failure);
    }
    return kExitOk;
}

// ---- fru ----

// One FRU device's fields: the label ipmi-fru gives each, and its JSON key,
// in the order both print them; empty fields are left out, as there.
struct FruLine {
    const char* label;
    const char* key;
    const std::string* value;
};

void PrintFruText(const bmcclient::FruDevice& d, const bmcclient::FruInventory& inv) {
    std::printf("FRU Inventory Device: %s (ID %02Xh, controller %02Xh)\n\n",
                d.name.empty() ? "FRU Device" : d.name.c_str(), d.info.bDeviceId, d.info.bAddress);
    auto print = [](std::initializer_list<FruLine> lines, const std::vector<std::string>& custom, const char* what) {
        for (const FruLine& l : lines)
            if (!l.value->empty()) std::printf("  FRU %s: %s\n", l.label, l.value->c_str());
        for (const std::string& s : custom) std::printf("  FRU %s Custom Info: %s\n", what, s.c_str());
        std::printf("\n");
    };
    const auto& ch = inv.chassis;
    if (ch.fPresent)
        print({{"Chassis Type", "type", &ch.type},
               {"Chassis Part Number", "part_number", &ch.partNumber},
               {"Chassis Serial Number", "serial_number", &ch.serialNumber}},
              ch.custom, "Chassis");
    const auto& b = inv.board;
    if (b.fPresent)
        print({{"Board Manufacturing Date/Time", "manufacturing_date", &b.mfgDate},
               {"Board Manufacturer", "manufacturer", &b.manufacturer},
               {"Board Product Name", "product_name", &b.productName},
               {"Board Serial Number", "serial_number", &b.serialNumber},
               {"Board Part Number", "part_number", &b.partNumber},
               {"Board FRU File ID", "fru_file_id", &b.fileId}},
              b.custom, "Board");
    const auto& p = inv.product;
    if (p.fPresent)
        print({{"Product Manufacturer Name", "manufacturer", &p.manufacturer},
               {"Product Name", "name", &p.name},
               {"Product Part/Model Number", "part_number", &p.partNumber},
               {"Product Version", "version", &p.version},
               {"Product Serial Number", "serial_number", &p.serialNumber},
               {"Product Asset Tag", "asset_tag", &p.assetTag},
               {"Product FRU File ID", "fru_file_id", &p.fileId}},
              p.custom, "Product");
    if (inv.fault != bmcclient::FruInventory::Fault::kNone) std::printf("  FRU Error: %s\n\n", inv.error.c_str());
}

std::string FruJsonArea(std::initializer_list<FruLine> lines, const std::vector<std::string>& custom) {
    std::string out = "{";
    for (const FruLine& l : lines) out += JsonString(l.key) + ": " + JsonString(*l.value) + ", ";
    out += "\"custom\": [";
    for (size_t i = 0; i < custom.size(); ++i) out += (i ? ", " : "") + JsonString(custom[i]);
    return out + "]}";
}

std::string FruJson(const bmcclient::FruDevice& d, const bmcclient::FruInventory& inv) {
    std::string out = "{\"package\": " + std::to_string(d.iPackage) + ", \"index\": " + std::to_string(d.iFru) +
                      ", \"controller\": " + std::to_string(d.info.bAddress) +
                      ", \"id\": " + std::to_string(d.info.bDeviceId) + ", \"name\": " + JsonString(d.name) +
                      ", \"area_size\": " + std::to_string(d.area.size());
    const auto& ch = inv.chassis;
    if (ch.fPresent)
        out += ", \"chassis\": " + FruJsonArea({{"", "type", &ch.type},
                                                {"", "part_number", &ch.partNumber},
                                                {"", "serial_number", &ch.serialNumber}},
                                               ch.custom);
    const auto& b = inv.board;
    if (b.fPresent)
        out += ", \"board\": " +
               FruJsonArea({{"", "manufacturing_date", &b.mfgDate},
                            {"", "manufacturer", &b.manufacturer},
                            {"", "product_name", &b.productName},
                            {"", "serial_number", &b.serialNumber},
                            {"", "part_number", &b.partNumber},
                            {"", "fru_file_id", &b.fileId}},
                           b.custom) +
               ", \"manufacturing_time\": " + std::to_string(b.dwMfgTime);
    const auto& p = inv.product;
    if (p.fPresent)
        out += ", \"product\": " + FruJsonArea({{"", "manufacturer", &p.manufacturer},
                                                {"", "name", &p.name},
                                                {"", "part_number", &p.partNumber},
                                                {"", "version", &p.version},
                                                {"", "serial_number", &p.serialNumber},
                                                {"", "asset_tag", &p.assetTag},
                                                {"", "fru_file_id", &p.fileId}},
                                               p.custom);
    if (inv.fault != bmcclient::FruInventory::Fault::kNone)
        out += std::string(", \"fault\": ") + JsonString(bmcclient::FruFaultName(inv.fault)) +
               ", \"error\": " + JsonString(inv.error);
    return out + "}";
}

// Every FRU device of every package, decoded by FreeIPMI; a device whose
// data is bad or unreadable is named so, and makes the exit status 1.
int RunFru(Call& c) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    std::vector<bmcclient::FruDevice> devices;
    const Outcome o =
        bmcclient::ReadFruDevices(&c.session.dialog(), c.session.link(), rsp.data.IpmiData.nPackages, &devices);
    // A walk cut short is told alone, so that --json prints one document.
    if (o != Outcome::kAnswered) return c.session.Report(c.session.NoAnswer(), kExitNoAnswer);
    int exit = kExitOk;
    bmcclient::FruDecoder freeipmi;
    if (!freeipmi.Loaded()) {
        std::fprintf(stderr, "bmcquery: FRU data: %s\n", freeipmi.Error().c_str());
        return std::max(exit, static_cast<int>(kExitStatus));
    }
    if (c.json) std::printf("[");
    for (size_t i = 0; i < devices.size(); ++i) {
        const bmcclient::FruDevice& d = devices[i];
        if (!d.fServed) {
            std::fprintf(stderr, "bmcquery: %s\n", c.session.NotServed("FRU devices").sentence.c_str());
            exit = std::max(exit, static_cast<int>(kExitStatus));
            break;
        }
        bmcclient::FruInventory inv;
        freeipmi.Decode(d, &inv);
        if (inv.fault != bmcclient::FruInventory::Fault::kNone) {
            std::fprintf(stderr, "bmcquery: FRU device %u of package %u (%s): %s: %s\n", d.iFru, d.iPackage,
                         d.name.c_str(), bmcclient::FruFaultName(inv.fault), inv.error.c_str());
            exit = std::max(exit, static_cast<int>(kExitStatus));
        }
        if (c.json) {
            std::printf("%s%s", i ? ", " : "", FruJson(d, inv).c_str());
        } else {
            PrintFruText(d, inv);
        }
    }
    if (c.json) std::printf("]\n");
    return exit;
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

}  // namespace

int main(int argc, char** argv) {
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
