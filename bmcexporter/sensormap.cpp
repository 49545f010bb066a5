#include "sensormap.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <freeipmi/freeipmi.h>

#include "bmcformat.h"

namespace bmcexport {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Byte kThresholdReadingType = 0x01;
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

double ThresholdState(Byte bThresholdStatus) {
    // Non-critical is a warning, beyond it critical, as both ipmitool (nc,
    // cr, nr) and FreeIPMI's default rules judge it.
    switch (bmcclient::WorstThreshold(bThresholdStatus)) {
    case bmcclient::ThresholdLevel::kOk: return 0;
    case bmcclient::ThresholdLevel::kNonCritical: return 1;
    case bmcclient::ThresholdLevel::kCritical:
    case bmcclient::ThresholdLevel::kNonRecoverable: return 2;
    }
    return 0;
}

const FamilyNames& NamesOf(Family family) { return kNames[static_cast<size_t>(family)]; }

struct SensorMapper::Ctx {
    ipmi_interpret_ctx_t interpret = nullptr;
    bool fRules = false;
};

SensorMapper::SensorMapper() : ctx_(new Ctx) {
    ctx_->interpret = ipmi_interpret_ctx_create();
    // The host's rules file where there is one, as ipmi-sensors and
    // ipmi_exporter read it; the library's own rules otherwise.
    if (ctx_->interpret != nullptr) ctx_->fRules = ipmi_interpret_load_sensor_config(ctx_->interpret, nullptr) == 0;
}

SensorMapper::~SensorMapper() {
    if (ctx_->interpret != nullptr) ipmi_interpret_ctx_destroy(ctx_->interpret);
    delete ctx_;
}

double SensorMapper::Interpret(Byte eventReadingType, Byte sensorType, std::uint16_t bits) {
    if (!ctx_->fRules) return kNaN;
    unsigned int state = IPMI_INTERPRET_STATE_UNKNOWN;
    if (ipmi_interpret_sensor(ctx_->interpret, eventReadingType, sensorType, bits, &state) < 0) return kNaN;
    switch (state) {
    case IPMI_INTERPRET_STATE_NOMINAL: return 0;
    case IPMI_INTERPRET_STATE_WARNING: return 1;
    case IPMI_INTERPRET_STATE_CRITICAL: return 2;
    default: return kNaN;
    }
}

std::string ControllerLabel(Byte address) {
    char sz[8];
    std::snprintf(sz, sizeof(sz), "0x%02x", address);
    return sz;
}

bool SensorMapper::Map(const SensorInput& in, SensorSeries* out) {
    if (!in.fRecord) return false;
    SensorSeries s;
    s.id = std::to_string(in.record.recordId);
    s.name = bmcclient::RecordName(in.record);
    s.controller = ControllerLabel(in.controller);

    const bool fRead = in.fReading && in.readingStatus == 0 && in.reading.ReadingType != SYSMGMT_READING_UNAVAILABLE;
    const SensorReadingStruct& r = in.reading;

    // The record says what kind of sensor it is even when the reading
    // failed; a record without its fields (an older service on a modern
    // record) leaves that to the reading.
    Byte sensorType = 0;
    Byte eventReadingType = 0;
    bool fKnownKind = false;
    if (in.fRecordFields) {
        sensorType = in.record.sensorType;
        eventReadingType = in.record.eventReadingBaseType;
        fKnownKind = true;
    } else if (in.fReading) {
        sensorType = static_cast<Byte>(r.SensorType);
    }
    if (fRead) {
        s.fDiscrete = r.ReadingType == SYSMGMT_READING_DISCRETE;
    } else {
        s.fDiscrete = fKnownKind && eventReadingType != kThresholdReadingType;
    }

    const bmcclient::SensorUnits units =
        bmcclient::UnitsOfSensor(in.fRecordFields ? &in.record : nullptr, fRead ? &r : nullptr);
    if (!s.fDiscrete) s.units = bmcclient::UnitsLabel(units, false);
    const std::string abbreviated = s.fDiscrete ? "" : bmcclient::UnitsLabel(units, true);
    s.family = s.fDiscrete ? Family::kGeneric : FamilyOf(abbreviated, sensorType);
    if (s.family == Family::kGeneric) {
        const char* psz = ipmi_get_sensor_type_string(sensorType);
        s.type = psz != nullptr ? psz : "Unknown";
    }

    s.value = kNaN;
    s.state = kNaN;
    s.assertedStates = kNaN;
    if (fRead && r.ReadingType == SYSMGMT_READING_ANALOG) {
        s.value = r.tAnalog.rConvertedReading;
        if (s.family == Family::kFanRatio) s.value /= 100.0;
        s.state = ThresholdState(r.tAnalog.bThresholdStatus);
    } else if (fRead && r.ReadingType == SYSMGMT_READING_DISCRETE) {
        s.assertedStates = r.tDiscrete.wStateAssertions;
        // The reading type code decides how FreeIPMI reads the bits; an
        // older service does not give it for a modern record.
        if (fKnownKind) s.state = Interpret(eventReadingType, sensorType, r.tDiscrete.wStateAssertions);
    }
    *out = std::move(s);
    return true;
}

}  // namespace bmcexport
