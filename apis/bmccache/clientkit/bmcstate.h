// bmcstate: the one verdict on a sensor's state, which bmcquery prints and
// bmcexporter exports, and FreeIPMI's names for a discrete sensor's states.
//
//   bmcclient::DiscreteStates freeipmi;          // loads nothing yet
//   bmcclient::SensorState s = bmcclient::JudgeSensor(answer, &freeipmi);
//   s.word;                                      // "ok", "nc", "cr", "nr", "na", "ns"
//   bmcclient::Severity(s.verdict);              // 0, 1, 2 or NaN: the _state series
//
// The rule: a threshold sensor by the worst threshold its reading crossed
// (non-critical a warning, critical and non-recoverable critical, as
// ipmitool's nc, cr, nr); a discrete sensor by FreeIPMI's interpretation
// rules for its asserted states, read by the reading type code of its
// record (the host's rules file where there is one, FreeIPMI's own rules
// otherwise), as ipmi-sensors and ipmi_exporter judge it: where no rule
// speaks (an OEM sensor type, an event-only sensor, a record without its
// fields) the state is unknown ("na", NaN), not nominal; a sensor without a
// reading has none ("ns", NaN).
//
// DiscreteStates loads FreeIPMI (dlopen of the soname the build found) at
// its first question, so that a command without discrete sensors never
// pays for it; a build or a host without FreeIPMI judges every discrete
// sensor unknown and names no state. Not thread-safe: one per thread, or
// behind a lock.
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

class DiscreteStates {
public:
    DiscreteStates();
    ~DiscreteStates();
    DiscreteStates(const DiscreteStates&) = delete;
    DiscreteStates& operator=(const DiscreteStates&) = delete;

    // FreeIPMI's verdict on the asserted state bits: nominal, warning,
    // critical, or unknown where its rules say nothing.
    Verdict Judge(Byte eventReadingType, Byte sensorType, Word bits);

    // FreeIPMI's names of the asserted states, as ipmi-sensors prints them
    // ("OK" for none asserted, "OEM Event = 4205h" for an OEM sensor
    // type); empty without FreeIPMI.
    std::vector<std::string> Names(Byte eventReadingType, Byte sensorType, Byte sensorNumber, Word bits);

    // FreeIPMI's name of a sensor type ("Temperature", "OEM Reserved");
    // "" without FreeIPMI.
    std::string TypeName(Byte sensorType);

    // Loads FreeIPMI now rather than at the first question: a server does
    // it at its start, on its main thread, before it drops privileges
    // (reading the rules file wants more stack than a worker thread may
    // have). False when FreeIPMI is not there.
    bool LoadNow() { return Load(); }

    // Why FreeIPMI is not there; "" while it is, or has not been asked for.
    const std::string& Error() const { return error_; }

private:
    struct Api;
    bool Load();

    bool fTried_ = false;
    std::unique_ptr<Api> api_;  // FreeIPMI, once loaded
    std::string error_;
};

struct SensorState {
    Verdict verdict = Verdict::kNoReading;
    // ipmitool's words: "ok", "nc" (warning), "cr" (critical), "nr"
    // (critical: a non-recoverable threshold), "na" (unknown), "ns" (no
    // reading).
    const char* word = "ns";
};

// The verdict of the threshold status bits of an analog reading.
SensorState JudgeThresholds(Byte bThresholdStatus);

// The verdict on a reading; pRecord is the sensor's record when the service
// gave one with its fields, else null.
SensorState JudgeReading(const SensorReadingStruct& reading, const PipeSDR* pRecord, DiscreteStates* discrete);

// The verdict on a sensor as the walk delivers it: no reading (a failed
// request, or one the sensor cannot give) is kNoReading.
SensorState JudgeSensor(const SensorAnswer& sensor, DiscreteStates* discrete);

}  // namespace bmcclient

#endif
