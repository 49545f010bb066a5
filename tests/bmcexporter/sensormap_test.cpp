// From the service's answers to series: family, labels, value and state,
// with FreeIPMI's units and its interpretation rules (the host's: on the
// build hosts, its built-in ones).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <freeipmi/freeipmi.h>

#include "bmcformat.h"
#include "sensormap.h"
#include "sysmgmt_errors.h"

using bmcexport::Family;
using bmcexport::SensorInput;
using bmcexport::SensorMapper;
using bmcexport::SensorSeries;

namespace {

// The defaults describe one readable temperature sensor, so a case names just the fields in which
// it differs: Analog({}, 45, 0x00) is CPU Temp at 45 with base unit 1, which the tests expect to
// read as C. The designated initializers must keep the order of these fields.
struct Record {
    Word id = 7;
    Byte owner = 0x20;
    Byte number = 1;
    Byte sensorType = 0x01;
    Byte readingType = 0x01;  // threshold
    Byte units1 = 0;
    Byte base = 1;
    Byte modifier = 0;
    const char* name = "CPU Temp";
};

// Starts from a zeroed record, so a field not set here reads as 0 and the name, copied without its
// terminator, is still followed by zeros if it is shorter than the array. The type and length byte
// carries the text type in its top two bits and the length below them: CPU Temp has 8 characters,
// which gives 0xC8. A name has to fit both the low five bits and the array.
PipeSDR MakeRecord(const Record& r) {
    PipeSDR s{};
    s.recordId = r.id;
    s.sdrVersion = 1;
    s.recordLength = 17;
    s.sensorOwnerId = r.owner;
    s.sensorNumber = r.number;
    s.sensorType = r.sensorType;
    s.eventReadingBaseType = r.readingType;
    s.sensorUnits1 = r.units1;
    s.sensorUnits2 = r.base;
    s.sensorUnits3 = r.modifier;
    const size_t n = std::strlen(r.name);
    s.nameTypeLength = static_cast<Byte>(0xC0 | n);
    std::memcpy(s.name, r.name, n);
    return s;
}

// Builds an input whose record and reading agree on sensor type and units, so a test that wants
// them to differ changes one side afterwards. The reading status keeps its default here.
SensorInput Analog(const Record& r, double value, Byte thresholdStatus) {
    SensorInput in;
    in.fRecord = in.fRecordFields = true;
    in.record = MakeRecord(r);
    in.controller = r.owner;
    in.fReading = true;
    in.reading.ReadingType = SYSMGMT_READING_ANALOG;
    in.reading.SensorType = r.sensorType;
    in.reading.tAnalog.bThresholdStatus = thresholdStatus;
    in.reading.tAnalog.SensorUnitsBase = r.base;
    in.reading.tAnalog.SensorUnitsModifier = r.modifier;
    in.reading.tAnalog.rConvertedReading = value;
    return in;
}

// Takes the record, flags and controller from Analog, then replaces the whole reading so that no
// units or thresholds of the analog kind are left beside the asserted states.
SensorInput Discrete(const Record& r, std::uint16_t states) {
    SensorInput in = Analog(r, 0, 0);
    in.reading = SensorReadingStruct{};
    in.reading.ReadingType = SYSMGMT_READING_DISCRETE;
    in.reading.SensorType = r.sensorType;
    in.reading.tDiscrete.wStateAssertions = states;
    return in;
}

// NaN compares unequal even to itself, so a plain comparison would fail the cases that expect no
// value or no state.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

const double kNaN = std::nan("");

// The threshold status adds one bit per limit crossed: 0x08 is upper non-critical, 0x18 adds upper
// critical and 0x38 upper non-recoverable, while 0x03 is lower non-critical with lower critical.
// The expected state is 0 for nominal and 2 for critical. A fan at 40 percent is expected as the
// ratio 0.4, though its units still read as %.
TEST(SensorMap, FamilyValueAndStateOfEachKind) {
    struct Case {
        const char* what;
        SensorInput in;
        Family family;
        // Compared for analog cases alone; the discrete ones leave it empty.
        const char* units;
        // NaN as value means that the series has none, as for discrete sensors; NaN as state means
        // that no interpretation rule covers the sensor.
        double value, state;
    } cases[] = {
        {"temperature, nominal", Analog({}, 45, 0x00), Family::kTemperature, "C", 45, 0},
        // FreeIPMI's own rules, which ipmi_exporter exports, call the
        // non-critical thresholds nominal.
        {"temperature above upper non-critical", Analog({}, 85, 0x08), Family::kTemperature, "C", 85, 0},
        {"temperature above upper critical", Analog({}, 95, 0x18), Family::kTemperature, "C", 95, 2},
        {"temperature above upper non-recoverable", Analog({}, 101, 0x38), Family::kTemperature, "C", 101, 2},
        {"temperature below lower non-critical", Analog({}, 5, 0x01), Family::kTemperature, "C", 5, 0},
        {"reserved status bits", Analog({}, 45, 0xC0), Family::kTemperature, "C", 45, 0},
        {"voltage below lower critical", Analog({.sensorType = 0x02, .base = 4}, 11.0, 0x03), Family::kVoltage, "V",
         11.0, 2},
        {"fan in RPM", Analog({.sensorType = 0x04, .base = 18}, 4800, 0), Family::kFanSpeed, "RPM", 4800, 0},
        {"fan in percent", Analog({.sensorType = 0x04, .units1 = 0x01, .base = 0}, 40, 0), Family::kFanRatio, "%", 0.4,
         0},
        {"current", Analog({.sensorType = 0x03, .base = 5}, 1.5, 0), Family::kCurrent, "A", 1.5, 0},
        {"power", Analog({.sensorType = 0x0B, .base = 6}, 230, 0), Family::kPower, "W", 230, 0},
        // Only plain base units go to the typed families.
        {"watts per hour", Analog({.sensorType = 0x0B, .units1 = 0x02, .base = 6, .modifier = 24}, 3, 0),
         Family::kGeneric, "W / hr", 3, 0},
        {"degrees F", Analog({.base = 2}, 100, 0), Family::kGeneric, "F", 100, 0},
        {"power supply: presence only", Discrete({.sensorType = 0x08, .readingType = 0x6F}, 0x0001), Family::kGeneric,
         "", kNaN, 0},
        {"power supply: failure detected", Discrete({.sensorType = 0x08, .readingType = 0x6F}, 0x0003),
         Family::kGeneric, "", kNaN, 2},
        // As ipmimonitoring with --ignore-unrecognized-events judges it.
        {"power supply: a state without a rule", Discrete({.sensorType = 0x08, .readingType = 0x6F}, 0x0201),
         Family::kGeneric, "", kNaN, 0},
        {"OEM sensor: no rule", Discrete({.sensorType = 0xC0, .readingType = 0x6F}, 0x4205), Family::kGeneric, "", kNaN,
         kNaN},
    };
    // One mapper serves the whole table, so a result must not depend on the sensors mapped before
    // it.
    SensorMapper mapper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SensorSeries s;
        // An assertion, since the checks below would otherwise read a series that was not filled;
        // it ends the test at the first case that gives none.
        ASSERT_TRUE(mapper.Map(c.in, &s));
        EXPECT_EQ(s.family, c.family);
        EXPECT_TRUE(Same(s.value, c.value)) << s.value;
        EXPECT_TRUE(Same(s.state, c.state)) << s.state;
        const PipeSDR& r = c.in.record;
        if (!s.fDiscrete) {
            // The label is made from the record's unit fields, not from the series, so this checks
            // the client library on the same input. Units1 of 0x02 with base 6 and modifier 24
            // reads as W / hr.
            EXPECT_EQ(bmcclient::UnitsLabel(bmcclient::UnitsOfRecord(r), true), c.units);
        }
        // The id is the record ID in decimal, while the controller is the owner address in hex.
        EXPECT_EQ(s.id, "7");
        EXPECT_EQ(s.name, "CPU Temp");
        EXPECT_EQ(s.controller, "0x20");
        EXPECT_EQ(s.fDiscrete, c.in.reading.ReadingType == SYSMGMT_READING_DISCRETE);
        if (s.fDiscrete) {
            EXPECT_EQ(s.assertedStates, c.in.reading.tDiscrete.wStateAssertions);
        }
        // The type label is filled for the generic family alone; for the typed families it must
        // stay empty.
        EXPECT_EQ(s.type.empty(), c.family != Family::kGeneric) << s.type;
    }
}

// As ipmi_exporter: FreeIPMI's tools leave out a sensor they cannot read,
// and name one without conversion factors a generic sensor without value.
TEST(SensorMap, UnreadSensorsGiveNoSeriesAndUnconvertedOnesNoValue) {
    SensorMapper mapper;
    struct Case {
        const char* what;
        ErrorType status;
        bool fReading;
    } cases[] = {
        {"scanning disabled", SYSMGMT_ERR_SCANNING_DISABLED, true},
        {"reading unavailable", SYSMGMT_ERR_READING_UNAVAILABLE, true},
        {"controller timed out", SYSMGMT_ERR_TIMEOUT, true},
        {"not asked after a transport failure", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SensorSeries s;
        // Each input is a copy, so its reading can be spoiled without touching the next case. Both
        // kinds of sensor are tried, as neither may slip through.
        for (SensorInput in : {Analog({.sensorType = 0x02, .base = 4}, 12, 0),
                               Discrete({.sensorType = 0x08, .readingType = 0x6F}, 0x0003)}) {
            in.fReading = c.fReading;
            in.readingStatus = c.status;
            // The record stays complete and the reading is blanked, which leaves the status and
            // the flag to say why there is no series. The last case has status 0, so there the
            // flag alone must decide.
            in.reading = SensorReadingStruct{};
            EXPECT_FALSE(mapper.Map(in, &s));
        }
    }
    // A compact record: the reading's threshold bits, no value in its units.
    SensorSeries s;
    // The type is temperature and the unit C, yet the NaN value moves the sensor to the generic
    // family, where the type label keeps what it measures. The state still comes from the
    // threshold bits.
    ASSERT_TRUE(mapper.Map(Analog({.name = "Inlet Temp"}, kNaN, 0x00), &s));
    EXPECT_EQ(s.family, Family::kGeneric);
    EXPECT_EQ(s.type, "Temperature");
    EXPECT_TRUE(std::isnan(s.value));
    EXPECT_EQ(s.state, 0);
}

TEST(SensorMap, RecordWithoutFieldsTakesUnitsFromTheReading) {
    // What an older service answers for a modern record: the ID only.
    SensorInput in = Analog({.sensorType = 0x02, .base = 4}, 12.06, 0x00);
    // Wiping the record also removes its name and units; the voltage family can then come only
    // from the units and type in the reading, and the name is expected to be empty.
    in.record = PipeSDR{};
    in.record.recordId = 3;
    in.fRecordFields = false;
    SensorMapper mapper;
    SensorSeries s;
    ASSERT_TRUE(mapper.Map(in, &s));
    EXPECT_EQ(s.family, Family::kVoltage);
    EXPECT_EQ(s.id, "3");
    EXPECT_EQ(s.name, "");
    EXPECT_DOUBLE_EQ(s.value, 12.06);
    EXPECT_EQ(s.state, 0);

    SensorInput none;
    EXPECT_FALSE(mapper.Map(none, &s)) << "nothing to name a sensor by without a record";
}

// The client library spells units from FreeIPMI's tables without loading
// FreeIPMI; every code it can be given reads as FreeIPMI's own function
// writes it, invalid combinations included.
TEST(UnitsLabel, EveryCodeReadsAsFreeIpmiWritesIt) {
    int nDiffer = 0;
    // Units1 packs three fields: bit 0 is the percentage flag, bits 1 and 2 say how the modifier
    // unit is used, bits 3 to 5 give the rate. With the top two bits left at 0, the loops compare
    // 64 x 96 x 96 x 2 = 1179648 combinations.
    for (unsigned units1 = 0; units1 < 0x40; ++units1)
        for (Index base = 0; base < 96; ++base)
            for (Index modifier = 0; modifier < 96; ++modifier)
                for (bool fAbbreviated : {false, true}) {
                    char sz[128] = {};
                    std::string theirs;
                    // When FreeIPMI reports an error or writes unspecified, the expected label
                    // stays empty, which is how the client library must answer such codes.
                    if (ipmi_sensor_units_string(units1 & 0x01, (units1 >> 1) & 0x03, (units1 >> 3) & 0x07,
                                                 static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(modifier),
                                                 sz, sizeof(sz), fAbbreviated ? 1 : 0) >= 0 &&
                        std::strcmp(sz, "unspecified") != 0)
                        theirs = sz;
                    const std::string ours =
                        bmcclient::UnitsLabel({static_cast<Byte>(units1), base, modifier}, fAbbreviated);
                    // The counter goes up only on a difference, and just the first ten are
                    // printed, so one wrong table entry does not flood the log. The check after
                    // the loops still shows the full count.
                    if (ours != theirs && ++nDiffer <= 10)
                        ADD_FAILURE() << "units1 " << units1 << " base " << base << " modifier " << modifier
                                      << (fAbbreviated ? " abbreviated" : "") << ": \"" << ours << "\", FreeIPMI \""
                                      << theirs << "\"";
                }
    EXPECT_EQ(nDiffer, 0);
}

// The second address holds a letter, which pins the hex digits to lower case.
TEST(SensorMap, ControllerLabel) {
    EXPECT_EQ(bmcexport::ControllerLabel(0x20), "0x20");
    EXPECT_EQ(bmcexport::ControllerLabel(0x3A), "0x3a");
}

}  // namespace
