// bmcstate: the verdicts on a sensor's state, which bmcquery prints and
// bmcexporter exports, and FreeIPMI's names for a discrete sensor's states.
//
//   bmcclient::FreeIpmiStates freeipmi;          // reads nothing yet
//   bmcclient::SensorState s = bmcclient::JudgeSensor(answer, &freeipmi);
//   s.word;                                      // "ok", "nc", "cr", "nr", "na", "ns"
//   bmcclient::FreeIpmiStateName(s.interpreted); // "Nominal", "Warning", "Critical", "N/A"
//   bmcclient::Severity(s.interpreted);          // 0, 1, 2 or NaN: the _state series
//
// Two verdicts, side by side:
// - verdict and word: a threshold sensor by the worst threshold its reading
//   crossed (non-critical a warning, critical and non-recoverable critical,
//   as ipmitool's nc, cr, nr); a discrete sensor by FreeIPMI's
//   interpretation rules for its asserted states, as ipmi-sensors
//   --output-sensor-state judges it, where a state bit the rules do not
//   know makes it unknown;
// - interpreted: every sensor by FreeIPMI's interpretation rules, as
//   ipmimonitoring gives them to ipmi_exporter: a threshold sensor by its
//   threshold comparison bits under event/reading type 01h (FreeIPMI's own
//   rules call the non-critical thresholds nominal), a discrete sensor by
//   its states with the bits the rules do not know passed over
//   (--ignore-unrecognized-events, which ipmi_exporter gives).
// Where no rule speaks (an OEM sensor type, an event-only sensor, a record
// without its fields) the state is unknown ("na", NaN), not nominal; a
// sensor without a reading has none ("ns", NaN).
//
// The rules are the host's, as FreeIPMI's tools read them: the site's
// rules file (FreeIPMI's own path, /etc/freeipmi/freeipmi_interpret_sensor.conf
// on Debian) through FreeIPMI's own loader where it holds a rule, FreeIPMI's
// built-in rules otherwise, copied from FreeIPMI at build time. The file is
// read once, at the first verdict, and FreeIPMI loaded (dlopen of the
// soname the build found) only for a file with rules and for the states'
// names, so that a command without them never pays for the library or for
// its loader's reading (one read(2) a byte). A site file that FreeIPMI's
// loader refuses leaves every FreeIPMI verdict unknown, as its tools then
// give none; a build without FreeIPMI judges only thresholds, by ipmitool's
// words, and names no state. Not thread-safe: one per thread, or behind a
// lock.
#ifndef VANTIX_BMCCACHE_BMCSTATE_H
#define VANTIX_BMCCACHE_BMCSTATE_H

#include <memory>
#include <string>
#include <vector>

#include "bmcwalk.h"
#include "pipedata.h"

namespace bmcclient {

enum class Verdict { kNominal, kWarning, kCritical, kUnknown, kNoReading };

// 0 nominal, 1 warning, 2 critical, NaN unknown or no reading.
double Severity(Verdict verdict);

// FreeIPMI's word for a sensor's state, as ipmi-sensors and ipmimonitoring
// print it: "Nominal", "Warning", "Critical", and "N/A" for unknown or no
// reading.
const char* FreeIpmiStateName(Verdict verdict);

// What FreeIPMI's rules make of a state bit they have no rule for: the
// whole sensor unknown (ipmi-sensors' default), or nothing
// (--ignore-unrecognized-events).
enum class Unrecognized { kUnknown, kIgnored };

// Whether a rules file's text may hold a rule for FreeIPMI's parser: false
// only when every line is blank or a comment that the parser surely passes
// over, the shipped file's case, whose rules are then FreeIPMI's built-in
// ones; anything else (a rule, a continued line, a line near the parser's
// limit, a zero byte, a line that ends beyond plain ASCII) is FreeIPMI's
// loader's to read or refuse.
bool MayHoldRules(const std::string& text);

class FreeIpmiStates {
public:
    // The rules FreeIPMI's tools read: its rules file where there is one.
    FreeIpmiStates();
    // The rules of another file, as FreeIPMI's tools read one named by
    // --sensor-state-config-file (one that is missing is refused): for
    // tests.
    explicit FreeIpmiStates(std::string rulesFile);
    ~FreeIpmiStates();
    FreeIpmiStates(const FreeIpmiStates&) = delete;
    FreeIpmiStates& operator=(const FreeIpmiStates&) = delete;

    // FreeIPMI's verdict on a sensor's state bits: for event/reading type
    // 01h the threshold comparison bits, else the asserted states; unknown
    // where its rules say nothing or could not be had.
    Verdict Judge(Byte eventReadingType, Byte sensorType, Word bits, Unrecognized unrecognized);

    // FreeIPMI's names of the asserted states, as ipmi-sensors prints them
    // ("OK" for none asserted, "OEM Event = 4205h" for an OEM sensor
    // type); empty without FreeIPMI. Loads FreeIPMI.
    std::vector<std::string> Names(Byte eventReadingType, Byte sensorType, Byte sensorNumber, Word bits);

    // FreeIPMI's name of a sensor type ("Temperature", "OEM Reserved"); ""
    // for a code it names not, or without FreeIPMI. Loads nothing.
    std::string TypeName(Byte sensorType) const;

    // Reads the rules now rather than at the first verdict: a server does
    // it at its start, on its main thread, before it drops privileges
    // (FreeIPMI's loader wants more stack than a worker thread may have).
    // False when there are none to judge by.
    bool LoadNow();

    // Where the verdicts come from, once the rules are read: FreeIPMI's
    // built-in rules, the site's file; none, the site's file refused by
    // FreeIPMI's loader (or FreeIPMI missing for it), which Error() tells;
    // none, a build without FreeIPMI.
    enum class Rules { kNotRead, kBuiltIn, kSiteFile, kRefused, kNone };
    Rules rules() const { return rules_; }

    // Why FreeIPMI or its rules are not there; "" while they are, or have
    // not been asked for.
    const std::string& Error() const { return error_; }

private:
    struct Library;
    bool LoadLibrary();
    Rules ReadRules();

    std::string rulesFile_;  // "" for FreeIPMI's own
    Rules rules_ = Rules::kNotRead;
    bool fTriedLibrary_ = false;
    std::unique_ptr<Library> library_;  // FreeIPMI, once loaded
    std::string error_;
};

struct SensorState {
    Verdict verdict = Verdict::kNoReading;
    // ipmitool's words: "ok", "nc" (warning), "cr" (critical), "nr"
    // (critical: a non-recoverable threshold), "na" (unknown), "ns" (no
    // reading).
    const char* word = "ns";
    // FreeIPMI's verdict, threshold sensors too: what ipmi_exporter
    // exports as _state.
    Verdict interpreted = Verdict::kNoReading;
};

// The verdicts on a reading; pRecord is the sensor's record when the
// service gave one with its fields, else null.
SensorState JudgeReading(const SensorReadingStruct& reading, const PipeSDR* pRecord, FreeIpmiStates* freeipmi);

// The verdicts on a sensor as the walk delivers it: no reading (a failed
// request, or one the sensor cannot give) is kNoReading.
SensorState JudgeSensor(const SensorAnswer& sensor, FreeIpmiStates* freeipmi);

}  // namespace bmcclient

#endif
