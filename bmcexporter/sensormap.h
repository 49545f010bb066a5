// sensormap: what one sensor of the service becomes in Prometheus terms.
//
// A sensor arrives as its record (opcode 13, or 12 from an older service) and
// its reading (opcode 11) with the statuses the service gave; Map turns them
// into the series of ipmi_exporter's naming (ipmi_temperature_celsius and its
// _state twin, ipmi_sensor_value/_state for everything else) plus
// ipmi_sensor_asserted_states for a discrete sensor. Unit texts, sensor type
// names and the state come from FreeIPMI, so that a sensor reads here as
// ipmi_exporter shows it: _state is FreeIPMI's verdict by its
// interpretation rules for every sensor, threshold ones too (bmcstate.h's
// interpreted verdict, which bmcquery prints beside ipmitool's word).
//
// A SensorMapper owns the kit's FreeIPMI rules, read when it is made; it is
// not thread-safe: one per thread, or behind a lock.
#ifndef VANTIX_BMCCACHE_EXPORTER_SENSORMAP_H
#define VANTIX_BMCCACHE_EXPORTER_SENSORMAP_H

#include <cstdint>
#include <string>

#include "bmcstate.h"
#include "bmcwalk.h"
#include "pipedata.h"

namespace bmcexport {

// Metric families a sensor can land in.
enum class Family {
    kTemperature,  // ipmi_temperature_celsius / ipmi_temperature_state
    kFanSpeed,     // ipmi_fan_speed_rpm / ipmi_fan_speed_state
    kFanRatio,     // ipmi_fan_speed_ratio / ipmi_fan_speed_state
    kVoltage,      // ipmi_voltage_volts / ipmi_voltage_state
    kCurrent,      // ipmi_current_amperes / ipmi_current_state
    kPower,        // ipmi_power_watts / ipmi_power_state
    kGeneric,      // ipmi_sensor_value / ipmi_sensor_state, with a type label
};

struct FamilyNames {
    const char* value;
    const char* valueHelp;
    const char* state;
    const char* stateHelp;
};
const FamilyNames& NamesOf(Family family);

// What the service told about one sensor, as the walk gives it.
using SensorInput = bmcclient::SensorAnswer;

// The series of one sensor.
struct SensorSeries {
    Family family = Family::kGeneric;
    std::string id;          // record ID, decimal
    std::string name;        // the record's ID string
    std::string controller;  // "0x20"
    std::string type;        // FreeIPMI's sensor type name (generic family only)
    std::string units;       // FreeIPMI's unit text, "" when the sensor has none
    double value = 0;        // NaN when discrete, or without conversion factors
    double state = 0;        // FreeIPMI's: 0 nominal, 1 warning, 2 critical, NaN unknown
    bool fDiscrete = false;
    double assertedStates = 0;  // discrete only: the state bits
};

class SensorMapper {
public:
    SensorMapper();
    ~SensorMapper();
    SensorMapper(const SensorMapper&) = delete;
    SensorMapper& operator=(const SensorMapper&) = delete;

    // False when the sensor gives no series: nothing to name it by (no
    // record answer), or no reading (a failed request, a reading the sensor
    // says is unavailable), which ipmi_exporter's FreeIPMI tools leave out.
    bool Map(const SensorInput& in, SensorSeries* out);

    // FreeIPMI's severity for a sensor's state bits (event/reading type
    // 01h: threshold comparison bits), as _state gives it: 0, 1, 2 or NaN.
    double Interpret(Byte eventReadingType, Byte sensorType, std::uint16_t bits);

private:
    bmcclient::FreeIpmiStates freeipmi_;
};

// "0x20".
std::string ControllerLabel(Byte address);

}  // namespace bmcexport

#endif
