// The verdicts on a sensor's state: ipmitool's words for thresholds beside
// FreeIPMI's verdict, which must be FreeIPMI's own answer for every state
// bit, whether it comes from the build's copy of FreeIPMI's built-in rules
// or from a site's rules file through FreeIPMI's loader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bmcstate.h"

#ifdef CLIENTKIT_TESTS_HAVE_FREEIPMI
#include <freeipmi/freeipmi.h>
#endif

namespace {

using bmcclient::FreeIpmiStates;
using bmcclient::Unrecognized;
using bmcclient::Verdict;
using Rules = FreeIpmiStates::Rules;

// A rules file of the test's own, removed with the object.
class RulesFile {
public:
    // A constructor returns no value, so it cannot use an ASSERT macro. A failed write is recorded
    // with ADD_FAILURE and construction goes on, with path_ set to whatever name templ then holds.
    explicit RulesFile(const std::string& text) {
        const char* dir = std::getenv("TMPDIR");
        std::string templ = std::string(dir != nullptr ? dir : "/tmp") + "/vantix-rules.XXXXXX";
        // mkstemp creates the file and replaces the six X's inside the string's own buffer, so
        // templ holds the real name from here on and must not be copied to path_ before this call.
        const int fd = mkstemp(templ.data());
        // The order matters: a descriptor below 0 stops the chain before write and close can use
        // it, and a write shorter than the text counts as a failure, since half a rules file would
        // test something else.
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0)
            ADD_FAILURE() << "cannot write " << templ;
        path_ = templ;
    }
    // The result is ignored on purpose: the test of a missing file has already removed it by the
    // time this runs, and the second unlink then simply fails.
    ~RulesFile() { unlink(path_.c_str()); }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    RulesFile(const RulesFile&) = delete;
    RulesFile& operator=(const RulesFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// As the shipped file: the rules in comments, none changed.
const char* const kCommentsOnly =
    "# FreeIPMI Interpret Sensor\n"
    "#\n"
    "## IPMI_Threshold_Sensor\n"
    "# IPMI_Threshold_Sensor_At_Or_Above_Upper_Non_Critical_Threshold      Nominal\n"
    "\n";

// Sets both non-critical directions, status bits 0x01 (lower) and 0x08 (upper), to Warning. The
// built-in rules call both nominal, so a verdict of kWarning on either bit shows that this text
// was applied.
const char* const kRaiseNonCritical =
    "IPMI_Threshold_Sensor_At_Or_Below_Lower_Non_Critical_Threshold Warning\n"
    "IPMI_Threshold_Sensor_At_Or_Above_Upper_Non_Critical_Threshold Warning\n";

// Comment lines up to byte `at`, then kRaiseNonCritical.
std::string CommentsThenRule(size_t at) {
    // A full comment line is 41 bytes: the sign, 39 dashes and the newline. For `at` = 8180, 199
    // lines make 8159 bytes, and the 21 left over become a sign, 19 dashes and a newline. The
    // first rule line, 71 bytes long, then fills bytes 8180 to 8250 and so lies across byte 8192.
    std::string text;
    while (text.size() + 41 <= at) text += "#" + std::string(39, '-') + "\n";
    // One byte left over has room for a newline only. Without this line the next one would compute
    // 1 - 2 in size_t, wrap to a huge length and make the string constructor throw.
    if (at - text.size() == 1) text += "\n";
    // Skipped when nothing is left over, including after the bare newline above. Two bytes left
    // over give a comment sign with no dashes.
    if (at > text.size()) text += "#" + std::string(at - text.size() - 2, '-') + "\n";
    return text + kRaiseNonCritical;
}

// Everything but the three fields set here stays zero, so a verdict can come only from the
// threshold status. The sensor type matters to FreeIPMI's side, which is asked by type code and
// sensor type.
SensorReadingStruct Analog(Byte status) {
    SensorReadingStruct r{};
    r.ReadingType = SYSMGMT_READING_ANALOG;
    r.SensorType = 0x01;
    r.tAnalog.bThresholdStatus = status;
    return r;
}

// NaN compares unequal to itself, so a plain equality check would fail on just those rows that
// expect a verdict without a severity.
bool SameSeverity(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Each row checks two independent results of one JudgeReading call: the word with its severity,
// and FreeIPMI's verdict. They may disagree: status 0x08 is "nc" with severity 1, yet nominal by
// the built-in rules. Status 0x38 is "nr" but shares severity 2 with "cr".
TEST(SensorState, ThresholdsInIpmitoolsWordsBesideFreeIpmisVerdict) {
    const double kNaN = std::nan("");
    struct Case {
        Index readingType;
        Byte status;
        const char* word;
        double severity;      // of the word's verdict
        Verdict interpreted;  // FreeIPMI's built-in rules
    } cases[] = {
        {SYSMGMT_READING_ANALOG, 0x00, "ok", 0, Verdict::kNominal},
        // FreeIPMI's own rules call both non-critical thresholds nominal.
        {SYSMGMT_READING_ANALOG, 0x08, "nc", 1, Verdict::kNominal},
        {SYSMGMT_READING_ANALOG, 0x01, "nc", 1, Verdict::kNominal},
        {SYSMGMT_READING_ANALOG, 0x18, "cr", 2, Verdict::kCritical},
        {SYSMGMT_READING_ANALOG, 0x02, "cr", 2, Verdict::kCritical},
        {SYSMGMT_READING_ANALOG, 0x38, "nr", 2, Verdict::kCritical},
        {SYSMGMT_READING_ANALOG, 0x04, "nr", 2, Verdict::kCritical},
        // The two reserved bits may read as 1 and mean nothing.
        {SYSMGMT_READING_ANALOG, 0xC8, "nc", 1, Verdict::kNominal},
        // A discrete reading without its record's reading type code.
        {SYSMGMT_READING_DISCRETE, 0x3F, "na", kNaN, Verdict::kUnknown},
        {SYSMGMT_READING_UNAVAILABLE, 0x00, "ns", kNaN, Verdict::kNoReading},
    };
    // The interpreted column holds only while no rule is changed, so the rules come from a
    // comments-only file of the test's own.
    RulesFile shipped(kCommentsOnly);
    FreeIpmiStates freeipmi(shipped.path());
    for (const Case& c : cases) {
        // Widened to int so that a failing row shows its status as a number and not as a
        // character.
        SCOPED_TRACE(testing::Message() << c.readingType << " " << int{c.status});
        SensorReadingStruct r = Analog(c.status);
        // Replaces the analog type set by the helper but keeps the status byte. The discrete row
        // thus carries 0x3F, which must not be read as crossed thresholds.
        r.ReadingType = c.readingType;
        const bmcclient::SensorState s = bmcclient::JudgeReading(r, nullptr, &freeipmi);
        EXPECT_STREQ(s.word, c.word);
        EXPECT_TRUE(SameSeverity(bmcclient::Severity(s.verdict), c.severity)) << bmcclient::Severity(s.verdict);
#ifdef CLIENTKIT_TESTS_HAVE_FREEIPMI
        EXPECT_EQ(s.interpreted, c.interpreted);
#else
        // A build without FreeIPMI can still tell that there is no reading. Every other row must
        // come out unknown, even where the word is certain.
        EXPECT_EQ(s.interpreted,
                  c.readingType == SYSMGMT_READING_UNAVAILABLE ? Verdict::kNoReading : Verdict::kUnknown);
#endif
    }
    // These names are checked in both kinds of build, so they may not depend on the library being
    // there.
    EXPECT_STREQ(bmcclient::FreeIpmiStateName(Verdict::kWarning), "Warning");
    EXPECT_STREQ(bmcclient::FreeIpmiStateName(Verdict::kNoReading), "N/A");
}

// Only what FreeIPMI's parser surely passes over may be taken for no rule
// without asking it.
TEST(MayHoldRules, OnlyBlankLinesAndPlainCommentsArePassedOver) {
    struct Case {
        const char* what;
        std::string text;
        // The two mistakes are not equal. A needless true only has FreeIPMI's loader read the
        // file, while a wrong false would drop a site's rule unseen. That is why several rows
        // expect true for text that holds no rule, such as the long comment.
        bool fMay;
    } cases[] = {
        {"empty", "", false},
        {"comments and blank lines", kCommentsOnly, false},
        {"indented comments, CRLF, a last line without its newline", "\t# a\r\n  \r\n   # b", false},
        {"a rule", kRaiseNonCritical, true},
        {"a rule after a comment on its line", "# x\n  IPMI_Threshold_Sensor_No_Event Nominal # y\n", true},
        {"a comment continued onto the next line", "# a comment \\\n# and more\n", true},
        {"an escaped comment sign", "\\# not a comment\n", true},
        {"a zero byte", std::string("# a\0b\n", 6), true},
        {"a byte beyond ASCII at a line's end", "# caf\xc3\xa9\n", true},
        {"a line near the parser's limit", "#" + std::string(5000, 'x') + "\n", true},
    };
    // The row with the zero byte gives its length, 6, because a string made from the bare literal
    // would end at the zero and leave just "# a", which tests nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bmcclient::MayHoldRules(c.text), c.fMay);
    }
}

#ifdef CLIENTKIT_TESTS_HAVE_FREEIPMI

// FreeIPMI's own answers, from contexts that have read no rules file, or
// the one named, with ipmi-sensors' default flags and with unrecognized
// events ignored.
class Reference {
public:
    // Two contexts are needed because the flag for unrecognized events belongs to a context, not
    // to a single question. Any step that fails leaves fLoaded_ false, and the null checks come
    // first so that no flag is set on a context that was not created.
    explicit Reference(const char* rulesFile = nullptr)
        : strict_(ipmi_interpret_ctx_create()), lenient_(ipmi_interpret_ctx_create()) {
        fLoaded_ = strict_ != nullptr && lenient_ != nullptr &&
                   ipmi_interpret_ctx_set_flags(lenient_, IPMI_INTERPRET_FLAGS_IGNORE_UNRECOGNIZED_EVENTS) == 0;
        // The file is loaded into each context separately. Loading it into one alone would make
        // the answers differ by more than the flag. With no file named, both keep the built-in
        // rules.
        if (fLoaded_ && rulesFile != nullptr)
            fLoaded_ = ipmi_interpret_load_sensor_config(strict_, rulesFile) == 0 &&
                       ipmi_interpret_load_sensor_config(lenient_, rulesFile) == 0;
    }
    ~Reference() {
        ipmi_interpret_ctx_destroy(strict_);
        ipmi_interpret_ctx_destroy(lenient_);
    }
    // Both contexts are owned here and destroyed once; a copy would destroy them a second time.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    // To be asserted before Judge is used as a yardstick: after a failed load its answers say
    // nothing about the rules under test.
    bool Loaded() const { return fLoaded_; }

    // Takes plain unsigned values so that loops can run to 0xFF and 0xFFFF without wrapping, and
    // narrows them for the library. The caller must keep code and type within 8 bits and bits
    // within 16.
    Verdict Judge(unsigned code, unsigned type, unsigned bits, Unrecognized u) const {
        unsigned int state = IPMI_INTERPRET_STATE_UNKNOWN;
        if (ipmi_interpret_sensor(u == Unrecognized::kIgnored ? lenient_ : strict_, static_cast<std::uint8_t>(code),
                                  static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(bits), &state) < 0)
            return Verdict::kNoReading;  // never ours: a refusal shows as a difference
        switch (state) {
        case IPMI_INTERPRET_STATE_NOMINAL: return Verdict::kNominal;
        case IPMI_INTERPRET_STATE_WARNING: return Verdict::kWarning;
        case IPMI_INTERPRET_STATE_CRITICAL: return Verdict::kCritical;
        default: return Verdict::kUnknown;
        }
    }

private:
    ipmi_interpret_ctx_t strict_, lenient_;
    bool fLoaded_ = false;
};

// Comparisons run once with each setting, since a state without a rule is unknown under one and
// passed over under the other.
constexpr Unrecognized kBoth[] = {Unrecognized::kUnknown, Unrecognized::kIgnored};

// Differences between ours and FreeIPMI's, the first few named.
struct Differences {
    // Counts every difference, also those past the tenth that are no longer printed, so tests
    // check this number at the end.
    int n = 0;
    long compared = 0;
    void Compare(FreeIpmiStates* ours, const Reference& theirs, unsigned code, unsigned type, unsigned bits,
                 Unrecognized u) {
        ++compared;
        const Verdict a = ours->Judge(static_cast<Byte>(code), static_cast<Byte>(type), static_cast<Word>(bits), u);
        const Verdict b = theirs.Judge(code, type, bits, u);
        // The count rises only when the verdicts differ, because the right side of && is not
        // evaluated otherwise. ADD_FAILURE does not end the test, so the loops run on and the
        // total is complete.
        if (a != b && ++n <= 10)
            ADD_FAILURE() << "type code " << code << " sensor type " << type << " bits " << bits
                          << (u == Unrecognized::kIgnored ? " (unrecognized ignored)" : "") << ": "
                          << bmcclient::FreeIpmiStateName(a) << ", FreeIPMI " << bmcclient::FreeIpmiStateName(b);
    }
};

// Every comparison bit pattern the reading can carry, under every sensor
// type, from the copy of the built-in rules.
TEST(BuiltInRules, EveryThresholdCombinationIsFreeIpmis) {
    // 256 sensor types with 256 patterns and two settings make 131072 comparisons. The source of
    // the rules is checked after them, because judging is what could have caused a load.
    RulesFile shipped(kCommentsOnly);
    FreeIpmiStates ours(shipped.path());
    const Reference theirs;
    ASSERT_TRUE(theirs.Loaded());
    Differences d;
    for (unsigned type = 0; type <= 0xFF; ++type)
        for (unsigned bits = 0; bits <= 0xFF; ++bits)
            for (Unrecognized u : kBoth) d.Compare(&ours, theirs, 0x01, type, bits, u);
    EXPECT_EQ(d.n, 0);
    EXPECT_EQ(ours.rules(), Rules::kBuiltIn) << "judged without loading FreeIPMI";
}

// Every bit mask of every type code and sensor type that FreeIPMI has
// rules for (for the others, enough masks to see that it has none), and
// the fixtures' own states.
TEST(BuiltInRules, EveryDiscreteStateIsFreeIpmis) {
    RulesFile shipped(kCommentsOnly);
    FreeIpmiStates ours(shipped.path());
    const Reference theirs;
    ASSERT_TRUE(theirs.Loaded());
    // No bits, all bits, the top bit alone and its complement, two mixed masks, and below them
    // each single bit: 22 masks in all, with 0x8000 in twice, which does no harm.
    std::vector<unsigned> sample = {0x0000, 0x7FFF, 0x8000, 0xFFFF, 0x4205, 0x0201};
    for (unsigned k = 0; k < 16; ++k) sample.push_back(1u << k);
    Differences d;
    int nTables = 0;
    for (unsigned code = 0; code <= 0xFF; ++code) {
        // Type code 0x01 is the threshold type, which the test above covers.
        if (code == 0x01) continue;
        for (unsigned type = 0; type <= 0xFF; ++type) {
            // With no bit set, a pair that has a table gets a real state, and one without gets
            // unknown. A refusal by the library comes back as kNoReading, so it also counts as a
            // table here and is compared in full instead of being sampled.
            const bool fTable = theirs.Judge(code, type, 0, Unrecognized::kUnknown) != Verdict::kUnknown;
            nTables += fTable;
            if (fTable) {
                // One table costs 65536 masks times two settings, 131072 comparisons; a pair
                // without a table costs 44.
                for (unsigned bits = 0; bits <= 0xFFFF; ++bits)
                    for (Unrecognized u : kBoth) d.Compare(&ours, theirs, code, type, bits, u);
            } else {
                for (unsigned bits : sample)
                    for (Unrecognized u : kBoth) d.Compare(&ours, theirs, code, type, bits, u);
            }
        }
    }
    EXPECT_EQ(d.n, 0) << "of " << d.compared;
    // Guards the probe itself: if it stopped finding tables, the loops would fall back to the
    // samples and the test could pass having compared very little.
    EXPECT_GT(nTables, 50) << "FreeIPMI's tables of the standard types";
    EXPECT_EQ(ours.rules(), Rules::kBuiltIn);
}

// Here the record supplies the type code and sensor type that a discrete reading lacks by itself.
// Mask 0x0003 shows how bits combine: presence alone is nominal, but with the failure bit added
// the whole reading is critical.
TEST(SensorState, DiscreteStatesByFreeIpmisRulesAndNames) {
    struct Case {
        Byte readingType, sensorType;
        Word bits;
        const char* word;
        Verdict interpreted;
        const char* names;  // joined by " | "
    } cases[] = {
        {0x6F, 0x08, 0x0001, "ok", Verdict::kNominal, "Presence detected"},
        {0x6F, 0x08, 0x0003, "cr", Verdict::kCritical, "Presence detected | Power Supply Failure detected"},
        // A state the power supply's table has no rule for: unknown for
        // ipmi-sensors, passed over as ipmi_exporter asks.
        {0x6F, 0x08, 0x0201, "na", Verdict::kNominal, "Presence detected | Unrecognized Event = 0200h"},
        {0x6F, 0xC0, 0x4205, "na", Verdict::kUnknown, "OEM Event = 4205h"},
        {0x6F, 0x08, 0x0000, "ok", Verdict::kNominal, "OK"},
        {0x03, 0x01, 0x0002, "nc", Verdict::kWarning, "State Asserted"},
    };
    RulesFile shipped(kCommentsOnly);
    FreeIpmiStates freeipmi(shipped.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        SensorReadingStruct r{};
        r.ReadingType = SYSMGMT_READING_DISCRETE;
        r.tDiscrete.wStateAssertions = c.bits;
        PipeSDR record{};
        record.eventReadingBaseType = c.readingType;
        record.sensorType = c.sensorType;
        const bmcclient::SensorState s = bmcclient::JudgeReading(r, &record, &freeipmi);
        EXPECT_STREQ(s.word, c.word);
        EXPECT_EQ(s.interpreted, c.interpreted);
        std::string names;
        // The names are joined so that one comparison checks their text, number and order
        // together. Mask 0x0201 must give two: the known bit's name, then the leftover 0x0200 as
        // an unrecognized event.
        for (const std::string& n : freeipmi.Names(c.readingType, c.sensorType, 0x01, c.bits))
            names += (names.empty() ? "" : " | ") + n;
        EXPECT_EQ(names, c.names);
    }
    EXPECT_EQ(freeipmi.Error(), "");
    EXPECT_EQ(freeipmi.rules(), Rules::kBuiltIn) << "names load FreeIPMI, not its rules";
}

TEST(TypeName, EveryCodeAsFreeIpmiNamesIt) {
    const FreeIpmiStates freeipmi;
    for (unsigned code = 0; code <= 0xFF; ++code) {
        // The library may return null for a code it has no name for; the expected answer is then
        // an empty string.
        const char* theirs = ipmi_get_sensor_type_string(static_cast<std::uint8_t>(code));
        EXPECT_EQ(freeipmi.TypeName(static_cast<Byte>(code)), theirs != nullptr ? theirs : "") << code;
    }
    // Naming all 256 codes must not have caused any rules to be read.
    EXPECT_EQ(freeipmi.rules(), Rules::kNotRead);
}

// A site's file is read by FreeIPMI's own loader wherever it may hold a
// rule, and its verdicts are then that loader's, refusals included.
TEST(SiteRules, WhatTheFileHoldsIsFreeIpmisLoadersToRead) {
    struct Judged {
        Byte code, type;
        Word bits;
        Verdict interpreted;
    };
    // By the built-in rules this same state is nominal, so the expected warning can only come from
    // the site's file.
    const Judged kUpperNonCritical{0x01, 0x01, 0x08, Verdict::kWarning};
    struct Case {
        const char* what;
        std::string text;
        Rules rules;
        // Verdicts fixed by hand, beside the comparison with the reference. The comparison alone
        // would also pass if both sides ignored the file. The list is empty where only FreeIPMI
        // can say what the text means.
        std::vector<Judged> judged;
    } cases[] = {
        {"comments only, as shipped", kCommentsOnly, Rules::kBuiltIn, {{0x01, 0x01, 0x08, Verdict::kNominal}}},
        {"non-critical raised to a warning",
         kRaiseNonCritical,
         Rules::kSiteFile,
         {kUpperNonCritical, {0x01, 0x02, 0x01, Verdict::kWarning}, {0x01, 0x01, 0x18, Verdict::kCritical}}},
        {"a discrete state's rule",
         "IPMI_Power_Supply_Presence_Detected Warning\n",
         Rules::kSiteFile,
         {{0x6F, 0x08, 0x0001, Verdict::kWarning}, {0x01, 0x01, 0x08, Verdict::kNominal}}},
        {"a rule across the end of the reader's first piece",
         CommentsThenRule(8180),
         Rules::kSiteFile,
         {kUpperNonCritical}},
        // The parser joins the next line to the comment: FreeIPMI's call.
        {"a comment continued onto a rule",
         "# raised: \\\nIPMI_Threshold_Sensor_At_Or_Above_Upper_Non_Critical_Threshold Warning\n",
         Rules::kSiteFile,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before both readers, so the file is removed only after they are gone.
        RulesFile file(c.text);
        FreeIpmiStates ours(file.path());
        const Reference theirs(file.path().c_str());
        ASSERT_TRUE(theirs.Loaded());
        Differences d;
        // Each file gets 512 threshold comparisons here and 20 discrete ones below, enough to show
        // whether a rule for one kind of sensor disturbs the other.
        for (unsigned bits = 0; bits <= 0xFF; ++bits)
            for (Unrecognized u : kBoth) d.Compare(&ours, theirs, 0x01, 0x01, bits, u);
        for (unsigned bits : {0x0000, 0x0001, 0x0003, 0x0201, 0x4205})
            for (unsigned type : {0x08, 0xC0})
                for (Unrecognized u : kBoth) d.Compare(&ours, theirs, 0x6F, type, bits, u);
        EXPECT_EQ(d.n, 0);
        EXPECT_EQ(ours.rules(), c.rules);
        for (const Judged& j : c.judged)
            EXPECT_EQ(ours.Judge(j.code, j.type, j.bits, Unrecognized::kIgnored), j.interpreted)
                << int{j.code} << " " << int{j.type} << " " << j.bits;
        EXPECT_EQ(ours.Error(), "");
    }
}

TEST(SiteRules, AFileFreeIpmisLoaderRefusesLeavesItsVerdictsUnknown) {
    struct Case {
        const char* what;
        std::string text;
        bool fFile;  // false: the file named is not there
    } cases[] = {
        {"an unknown rule", "IPMI_No_Such_State Warning\n", true},
        {"a state that is none", "IPMI_Threshold_Sensor_No_Event Fine\n", true},
        {"a named file that is missing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RulesFile file(c.text);
        // Creating the file and then removing it yields a path that was free a moment ago, with
        // nothing there to load.
        if (!c.fFile) unlink(file.path().c_str());
        // Checks the premise first: if FreeIPMI accepted the file, the expectations below would be
        // wrong, not the code they test.
        EXPECT_FALSE(Reference(file.path().c_str()).Loaded()) << "FreeIPMI's loader takes it";
        FreeIpmiStates ours(file.path());
        EXPECT_FALSE(ours.LoadNow());
        EXPECT_EQ(ours.rules(), Rules::kRefused);
        EXPECT_NE(ours.Error().find(file.path()), std::string::npos) << ours.Error();
        // The built-in rules would call 0x08 nominal. Unknown shows that a refused file does not
        // fall back to them, which would hide that the site's own rules are not in force.
        const bmcclient::SensorState s = bmcclient::JudgeReading(Analog(0x08), nullptr, &ours);
        EXPECT_STREQ(s.word, "nc") << "ipmitool's word needs no rules";
        EXPECT_EQ(s.interpreted, Verdict::kUnknown);
        EXPECT_EQ(ours.Judge(0x6F, 0x08, 0x0001, Unrecognized::kUnknown), Verdict::kUnknown);
    }
}

#endif

}  // namespace
