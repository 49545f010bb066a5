#include "sensormap.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "bmcformat.h"

namespace bmcexport {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Byte kSensorTypeFan = 0x04;

const FamilyNames kNames[] = {
    {"ipmi_temperature_celsius", "Temperature reading in degree Celsius.", "ipmi_temperature_state",
     "Reported state of a temperature sensor (0=nominal, 1=warning, 2=critical)."},
    {"ipmi_fan_speed_rpm", "Fan speed in rotations per minute.", "ipmi_fan_speed_state",
     "Reported state of a fan speed sensor (0=nominal, 1=warning, 2=critical)."},
    {"ipmi_fan_speed_ratio", "Fan speed as a proportion of the maximum speed.", "ipmi_fan_speed_state",
     "Reported state of a fan speed sensor (0=nominal, 1=warning, 2=critical)."},
    {"ipmi_voltage_volts", "Voltage reading in Volts.", "ipmi_voltage_state",
     "Reported state of a voltage sensor (0=nominal, 1=warning, 2=critical)."},
    {"ipmi_current_amperes", "Current reading in Amperes.", "ipmi_current_state",
     "Reported state of a current sensor (0=nominal, 1=warning, 2=critical)."},
    {"ipmi_power_watts", "Power reading in Watts.", "ipmi_power_state",
     "Reported state of a power sensor (0=nominal, 1=warning, 2=critical)."},
    {"ipmi_sensor_value", "Generic data read from an IPMI sensor of unknown type, relying on labels for context.",
     "ipmi_sensor_state",
     "Indicates the severity of the state reported by an IPMI sensor (0=nominal, 1=warning, 2=critical)."},
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Family::kGeneric) + 1, "one row a family");

// ipmi_exporter files a sensor by the unit text that FreeIPMI's
// ipmi-sensors prints for it; doing the same keeps every series where
// existing dashboards look for it.
Family FamilyOf(const std::string& abbreviatedUnits, Byte sensorType) {
    if (abbreviatedUnits == "C") return Family::kTemperature;
    if (abbreviatedUnits == "RPM") return Family::kFanSpeed;
    if (abbreviatedUnits == "V") return Family::kVoltage;
    if (abbreviatedUnits == "A") return Family::kCurrent;
    if (abbreviatedUnits == "W") return Family::kPower;
    if (abbreviatedUnits == "%" && sensorType == kSensorTypeFan) return Family::kFanRatio;
    return Family::kGeneric;
}

}  // namespace

const FamilyNames& NamesOf(Family family) { return kNames[static_cast<size_t>(family)]; }

SensorMapper::SensorMapper() { freeipmi_.LoadNow(); }
SensorMapper::~SensorMapper() = default;

double SensorMapper::Interpret(Byte eventReadingType, Byte sensorType, std::uint16_t bits) {
    return bmcclient::Severity(freeipmi_.Judge(eventReadingType, sensorType, bits, bmcclient::Unrecognized::kIgnored));
}

std::string ControllerLabel(Byte address) {
    char sz[8];
    std::snprintf(sz, sizeof(sz), "0x%02x", address);
    return sz;
}

bool SensorMapper::Map(const SensorInput& in, SensorSeries* out) {
    // Neither a sensor without its record to name it by, nor one without a
    // reading (ipmi_exporter leaves out what FreeIPMI's tools cannot read).
    const bool fRead = in.fReading && in.readingStatus == 0 && in.reading.ReadingType != SYSMGMT_READING_UNAVAILABLE;
    if (!in.fRecord || !fRead) return false;
    SensorSeries s;
    s.id = std::to_string(in.record.recordId);
    s.name = bmcclient::RecordName(in.record);
    s.controller = ControllerLabel(in.controller);

    const SensorReadingStruct& r = in.reading;
    // The record says what kind of sensor it is; a record without its
    // fields (an older service on a modern record) leaves that to the
    // reading.
    const Byte sensorType = in.fRecordFields ? in.record.sensorType : static_cast<Byte>(r.SensorType);
    s.fDiscrete = r.ReadingType == SYSMGMT_READING_DISCRETE;
    // A threshold reading whose record gives no conversion has no value in
    // any unit (FreeIPMI's tools print N/A for it): a generic sensor, as
    // for ipmi_exporter.
    const bool fValue = !s.fDiscrete && !std::isnan(r.tAnalog.rConvertedReading);
    if (fValue) {
        const bmcclient::SensorUnits units = bmcclient::UnitsOfSensor(in.fRecordFields ? &in.record : nullptr, &r);
        s.units = bmcclient::UnitsLabel(units, false);
        s.family = FamilyOf(bmcclient::UnitsLabel(units, true), sensorType);
    }
    if (s.family == Family::kGeneric) {
        s.type = freeipmi_.TypeName(sensorType);
        if (s.type.empty()) s.type = "Unknown";
    }

    s.value = kNaN;
    s.assertedStates = kNaN;
    // FreeIPMI's verdict, as ipmi_exporter exports it; bmcquery prints it
    // beside ipmitool's word.
    s.state = bmcclient::Severity(bmcclient::JudgeSensor(in, &freeipmi_).interpreted);
    if (fValue) {
        s.value = r.tAnalog.rConvertedReading;
        if (s.family == Family::kFanRatio) s.value /= 100.0;
    } else if (s.fDiscrete) {
        s.assertedStates = r.tDiscrete.wStateAssertions;
    }
    *out = std::move(s);
    return true;
}

}  // namespace bmcexport
