// sensors: one sensor's reading or data record, and the table of every
// sensor (commands.h); a sensor named by its name or record ID is found
// here among the records of every package before it is asked.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bmcformat.h"
#include "bmcstate.h"
#include "bmcwalk.h"
#include "commands.h"
#include "output.h"
#include "sysmgmt_errors.h"
#include "wirebytes.h"

namespace bmcquery {

using bmcclient::Outcome;

namespace {

// FreeIPMI's names of a discrete reading's asserted states, joined for the
// text; without the record's reading type code, or without FreeIPMI, the
// raw bits stand alone.
std::vector<std::string> StateNames(const SensorReadingStruct& r, const PipeSDR* pRecord,
                                    bmcclient::FreeIpmiStates* freeipmi) {
    if (pRecord == nullptr) return {};
    return freeipmi->Names(pRecord->eventReadingBaseType, pRecord->sensorType, pRecord->sensorNumber,
                           r.tDiscrete.wStateAssertions);
}

// A site's rules file that FreeIPMI refuses leaves FreeIPMI's verdicts
// N/A, where its own tools would not run at all: said once, after the answer.
void TellRefusedRules(const bmcclient::FreeIpmiStates& freeipmi) {
    if (freeipmi.rules() != bmcclient::FreeIpmiStates::Rules::kRefused) return;
    std::fprintf(stderr, "bmcquery: %s, so FreeIPMI's state of every sensor reads N/A; correct the file\n",
                 freeipmi.Error().c_str());
}

// The record is null when the service gave none that carries its fields;
// the units then come from the reading alone.
Fields ReadingFields(const SensorReadingStruct& r, const PipeSDR* pRecord, bmcclient::FreeIpmiStates* freeipmi) {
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
    // ipmitool's word and FreeIPMI's, as ipmi_exporter's _state has it.
    const bmcclient::SensorState state = bmcclient::JudgeReading(r, pRecord, freeipmi);
    f.push_back(Str("state", state.word));
    f.push_back(Str("freeipmi state", bmcclient::FreeIpmiStateName(state.interpreted)));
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

// Below the sensors table: the three numbers of a sensor, the two states,
// and which numbers `reading` takes.
constexpr const char* kWhichSensor =
    "(IDX: index within its package; ID: record ID, the exporter's id label; NUM: sensor number.\n"
    " STATE: thresholds in ipmitool's words; FREEIPMI: FreeIPMI's state of each sensor, the exporter's _state.\n"
    " bmcquery reading takes NAME, --id ID, or PKG IDX.)";

// A reading that the sensor itself says it cannot give is a state of the
// sensor ("ns" in the table), not a failed request.
bool NoReading(ErrorType status) {
    return status == SYSMGMT_ERR_READING_UNAVAILABLE || status == SYSMGMT_ERR_SCANNING_DISABLED;
}

// The status a row of the table carries under --json: the reading's, or
// why it has none.
std::string ReadingStatusName(const bmcclient::SensorAnswer& a) {
    if (a.readingOutcome == Outcome::kNotAsked) return "NOT_ASKED";
    if (!a.fReading) return "NO_ANSWER";
    return bmcclient::StatusName(a.readingStatus);
}

// The sensors table, a row per sensor as the walk delivers them; failures
// are named on standard error as they come, a controller's once.
class SensorTable : public bmcclient::WalkVisitor {
public:
    explicit SensorTable(const Session& session) : session_(session) {}

    bool OnPackage(const bmcclient::PackageAnswer& a) override {
        const unsigned p = static_cast<unsigned>(a.iPackage);
        // Behind a failed BMC: not asked, its failure told already.
        if (a.outcome == Outcome::kNotAsked) return true;
        if (a.outcome != Outcome::kAnswered) {
            exit_ = session_.Report(session_.NoAnswer(), kExitNoAnswer);
            return false;
        }
        // A board without a controller still counts its sensors; the walk
        // asks them.
        if (a.status != 0 && a.status != ERR_NO_CONTROLLER) {
            session_.ReportStatus(a.status, "package " + std::to_string(p), a.iPackage);
            fFailed_ = true;
        }
        return true;
    }

    bool OnSensor(const bmcclient::SensorAnswer& a) override {
        const unsigned p = static_cast<unsigned>(a.iPackage), s = static_cast<unsigned>(a.iSensor);
        if (a.recordOutcome != Outcome::kAnswered || !ReadingOutcomeExplained(a)) {
            exit_ = session_.Report(session_.NoAnswer(), kExitNoAnswer);
            return false;
        }
        const std::string which = "package " + std::to_string(p) + " sensor " + std::to_string(s);
        if (!a.fRecord) {
            session_.ReportStatus(a.recordStatus, which + ": record", a.iPackage);
            fFailed_ = true;
        }
        const bool fReading = a.fReading && a.readingStatus == 0;
        if (a.fReading && !fReading && !NoReading(a.readingStatus)) {
            session_.ReportStatus(a.readingStatus, which + ": reading", a.iPackage);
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
            reading = Real("reading", v.tAnalog.rConvertedReading).text;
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
        // ipmitool's word, and FreeIPMI's verdict, which the exporter's
        // _state series carries.
        const bmcclient::SensorState verdicts = bmcclient::JudgeSensor(a, &freeipmi_);
        const std::string state = verdicts.word, freeipmiState = bmcclient::FreeIpmiStateName(verdicts.interpreted);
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
                     state,
                     freeipmiState};
        row.json = {Num("package", p),
                    Num("index", s),
                    Num("record id", a.fRecord ? a.record.recordId : 0),
                    Num("number", number),
                    Str("name", name),
                    Str("kind", kind),
                    Str("state", state),
                    Str("freeipmi state", freeipmiState),
                    Str("status", ReadingStatusName(a))};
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
            PrintColumns({"PKG", "IDX", "ID", "NUM", "NAME", "TYPE", "READING", "UNITS", "STATE", "FREEIPMI"}, rows_,
                         iReading);
            std::printf("%s\n", kWhichSensor);
        }
        TellRefusedRules(freeipmi_);
    }

    // kExitNoAnswer once a question got no answer, else kExitStatus when
    // any failed.
    int Exit() const { return exit_ != kExitOk ? exit_ : fFailed_ ? kExitStatus : kExitOk; }

private:
    // An answer, or no reading for a cause already told: not asked, its
    // controller having failed in this walk, or held up behind that
    // failure (on its way when it came, it waits on the same silence).
    bool ReadingOutcomeExplained(const bmcclient::SensorAnswer& a) const {
        return a.readingOutcome == Outcome::kAnswered || a.readingOutcome == Outcome::kNotAsked ||
               (a.readingOutcome == Outcome::kHeldUp && session_.ToldControllerFailure(a.iPackage));
    }

    const Session& session_;
    bmcclient::FreeIpmiStates freeipmi_;
    std::vector<Row> rows_;
    bool fFailed_ = false;
    int exit_ = kExitOk;
};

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

}  // namespace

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
    bmcclient::FreeIpmiStates freeipmi;
    PrintFields(ReadingFields(rsp.data.tReadings, fRecord ? &record.sdr : nullptr, &freeipmi), c.json);
    TellRefusedRules(freeipmi);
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
    // sensor is asked, so that each failure is, but those of a controller
    // that failed, and behind a failed BMC: each would cost the service's
    // whole controller timeout again for the same cause.
    policy.fAskPackages = true;
    policy.fSkipFailedControllers = true;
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

}  // namespace bmcquery
