// The real confset in the sandbox: arguments and registry file before,
// against standard output, standard error, exit status and the registry file
// after, byte for byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "escape.h"
#include "sandbox_run.h"

namespace {

using vantix_test::Escape;
using vantix_test::RunInSandbox;
using vantix_test::Scratch;

// Runs the confset program as a process of its own and judges it by what it leaves behind. Most
// behaviour sits in the rows of Cases(), which ConfsetCase takes one at a time: it prepares a
// scratch tree, runs confset there and compares the results. The separate tests below cover what a
// row cannot state: a directory in the registry's place, output that cannot be written, and
// several runs on one registry. Expected files are built from the same section name that the
// command-line keys use, so both change together.
const char kConfset[] = CONFSET_PATH;
const char kRegistry[] = "var/registry.ini";

// Expected on standard output, with status 1 and an empty standard error, whenever the command or
// the argument count is wrong. The comparison is exact, so tabs and the blank last line count too.
// An unknown type name takes another path: one line on standard error and no usage.
const std::string kUsage =
    "CONFSET - NV Get/Set Registry Data\n"
    "Reads or writes one value of the server registry.\n"
    "\n"
    "Usage: confset <cmd> <key> <type> [ <value> ]\n"
    "\n"
    "Where:\n"
    "\t<cmd>:\t-g (get) or -s (set)\n"
    "\t<key>:\tThe full registry key in the format \"key=value\"\n"
    "\t<type>:\tThe type of value (integer or string)\n"
    "\t<value>:\tThe new value\n"
    "\n";

// Serves both as the section header in the file and as the part of the key before the equals sign.
const std::string kQuillon = "SOFTWARE\\Norvane\\Quillon";
// The command line joins section and value name with an equals sign; in the file they part again,
// as a header and a line below it. This string is built from kQuillon at start-up, so it has to be
// defined after it.
const std::string kSpuNum = kQuillon + "=SpuNum";

// A registry as the store writes it: one section holding the given lines.
std::string Quillon(const std::string& lines) { return "\r\n[" + kQuillon + "]\r\n" + lines; }
// 75 is 0x4B, stored as four bytes with the lowest first: 4B000000. The number in parentheses
// counts data bytes, not characters: b(4) is followed by eight hex digits, while c(6) is followed
// by the six characters themselves.
const std::string kRoad = Quillon("SpuNum=b(4)4B000000\r\n");
// The second section holds a SpuNum as well, but the lookup here is for a name that neither has. A
// search that meets another section header ends with 61 (ENODATA on Linux), one that runs to the
// end of the file with 2 (ENOENT).
const std::string kTwoSections = kRoad + "\r\n[SOFTWARE\\Norvane\\Pathmark]\r\nSpuNum=b(4)4B000000\r\n";

// Fills keys up to an exact length for the limit cases.
std::string Repeat(char c, std::size_t n) { return std::string(n, c); }
// Cycles through a to z, so a shifted or cut value differs from the expected one, which a run of
// one letter could hide. Text(1024) is also the beginning of Text(2000), which the case of the
// filled buffer relies on.
std::string Text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// One row: the state before, the arguments without the program name, and all that is compared
// afterwards. An absent registry and an empty one are different states, hence the optionals.
struct Case {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> before;  // registry file; none: no file
    std::string out;
    std::string err;
    int status;
    std::optional<std::string> after;  // none: still no file
};

// SetReplacesInPlace picks its number with care: 3617329 is 0x00373231, in memory 31 32 37 00,
// which is the text 127 and a NUL. It is therefore stored as c(3)127, and reading that back as a
// string gives 127. The other way round, the text AB is 41 42, read as 0x4241 = 16961. A value
// longer than four bytes gives the integer of its first four: 010000000002 reads as 1.
std::vector<Case> Cases() {
    // K and 78 fillers make 79 characters, the longest section name the table shows accepted; k80
    // has one more and is refused with 36 (ENAMETOOLONG on Linux), for reading as for writing.
    const std::string k79 = "K" + Repeat('x', 78);
    const std::string k80 = "K" + Repeat('x', 79);
    // clang-format off
    return {
        // The road of one update and the value it leaves.
        {"RoadOfOneUpdate", {"-s", kSpuNum, "integer", "75"}, std::nullopt, "", "", 0, kRoad},
        {"GetInteger", {"-g", kSpuNum, "integer"}, kRoad, "75\n", "", 0, kRoad},
        {"SetReplacesInPlace", {"-s", kSpuNum, "integer", "3617329"}, kRoad, "", "", 0,
         Quillon("SpuNum=c(3)127\r\n")},
        {"SetAddsFirstInSection", {"-s", kQuillon + "=Label", "string", "Rack 7"}, kRoad, "", "", 0,
         Quillon("Label=c(6)Rack 7\r\nSpuNum=b(4)4B000000\r\n")},
        {"GetString", {"-g", kQuillon + "=Label", "string"}, Quillon("Label=c(6)Rack 7\r\n"), "Rack 7\n", "",
         0, Quillon("Label=c(6)Rack 7\r\n")},

        // Missing values end with the store's error number and print nothing.
        {"GetWithoutRegistry", {"-g", kSpuNum, "integer"}, std::nullopt, "", "", 2, std::nullopt},
        {"GetMissingInLastSection", {"-g", kQuillon + "=Missing", "integer"}, kRoad, "", "", 2, kRoad},
        {"GetMissingBeforeNextSection", {"-g", kQuillon + "=Missing", "string"}, kTwoSections, "", "", 61,
         kTwoSections},
        {"GetCutInsideDataGives255", {"-g", kSpuNum, "integer"}, Quillon("SpuNum=b(4)4B00"), "", "", 255,
         Quillon("SpuNum=b(4)4B00")},

        // The integer conversion: 32-bit, clamped, lenient.
        {"SetMinusOne", {"-s", kSpuNum, "integer", "-1"}, kRoad, "", "", 0, Quillon("SpuNum=b(4)FFFFFFFF\r\n")},
        {"GetMinusOne", {"-g", kSpuNum, "integer"}, Quillon("SpuNum=b(4)FFFFFFFF\r\n"), "-1\n", "", 0,
         Quillon("SpuNum=b(4)FFFFFFFF\r\n")},
        {"SetClampsHigh", {"-s", kSpuNum, "integer", "4294967295"}, kRoad, "", "", 0,
         Quillon("SpuNum=b(4)FFFFFF7F\r\n")},
        {"SetClampsLow", {"-s", kSpuNum, "integer", "-4294967295"}, kRoad, "", "", 0,
         Quillon("SpuNum=b(4)00000080\r\n")},
        {"GetLowestInteger", {"-g", kSpuNum, "integer"}, Quillon("SpuNum=b(4)00000080\r\n"), "-2147483648\n",
         "", 0, Quillon("SpuNum=b(4)00000080\r\n")},
        {"SetHexStopsAtX", {"-s", kSpuNum, "integer", "0x10"}, kRoad, "", "", 0,
         Quillon("SpuNum=b(4)00000000\r\n")},
        {"SetTrailingTextIgnored", {"-s", kSpuNum, "integer", "12abc"}, kRoad, "", "", 0,
         Quillon("SpuNum=b(4)0C000000\r\n")},
        {"SetLeadingSpaceAndPlus", {"-s", kSpuNum, "integer", " \t+42"}, kRoad, "", "", 0,
         Quillon("SpuNum=b(4)2A000000\r\n")},

        // Stored bytes are taken as they are, whatever they were written as.
        {"GetIntegerOfText7", {"-g", kSpuNum, "integer"}, Quillon("SpuNum=c(1)7\r\n"), "55\n", "", 0,
         Quillon("SpuNum=c(1)7\r\n")},
        {"GetIntegerOfTextAB", {"-g", kSpuNum, "integer"}, Quillon("SpuNum=c(2)AB\r\n"), "16961\n", "", 0,
         Quillon("SpuNum=c(2)AB\r\n")},
        {"GetIntegerOfLongValue", {"-g", kSpuNum, "integer"}, Quillon("SpuNum=b(6)010000000002\r\n"), "1\n", "",
         0, Quillon("SpuNum=b(6)010000000002\r\n")},
        {"GetStringOfInteger", {"-g", kSpuNum, "string"}, Quillon("SpuNum=c(3)127\r\n"), "127\n", "", 0,
         Quillon("SpuNum=c(3)127\r\n")},

        // Strings: empty, and values around and beyond the 1024-byte buffer.
        {"SetEmptyString", {"-s", kSpuNum, "string", ""}, kRoad, "", "", 0, Quillon("SpuNum=b(0)\r\n")},
        {"GetEmptyString", {"-g", kSpuNum, "string"}, Quillon("SpuNum=b(0)\r\n"), "\n", "", 0,
         Quillon("SpuNum=b(0)\r\n")},
        {"Set2000ByteString", {"-s", kSpuNum, "string", Text(2000)}, kRoad, "", "", 0,
         Quillon("SpuNum=c(2000)" + Text(2000) + "\r\n")},
        {"Get2000ByteStringPrintsBuffer", {"-g", kSpuNum, "string"}, Quillon("SpuNum=c(2000)" + Text(2000) + "\r\n"),
         Text(1024) + "\n", "", 0, Quillon("SpuNum=c(2000)" + Text(2000) + "\r\n")},
        {"Get1023ByteStringWhole", {"-g", kSpuNum, "string"}, Quillon("SpuNum=c(1023)" + Text(1023) + "\r\n"),
         Text(1023) + "\n", "", 0, Quillon("SpuNum=c(1023)" + Text(1023) + "\r\n")},
        {"Get1024ByteStringWhole", {"-g", kSpuNum, "string"}, Quillon("SpuNum=c(1024)" + Text(1024) + "\r\n"),
         Text(1024) + "\n", "", 0, Quillon("SpuNum=c(1024)" + Text(1024) + "\r\n")},
        {"GetStringStopsAtNul", {"-g", kSpuNum, "string"}, Quillon("SpuNum=b(3)410042\r\n"), "A\n", "", 0,
         Quillon("SpuNum=b(3)410042\r\n")},

        // Dispatch: whole, case-sensitive arguments and exact counts.
        {"NoArguments", {}, kRoad, kUsage, "", 1, kRoad},
        {"UpperCaseCommand", {"-G", kSpuNum, "integer"}, kRoad, kUsage, "", 1, kRoad},
        {"CommandWithSuffix", {"-gx", kSpuNum, "integer"}, kRoad, kUsage, "", 1, kRoad},
        {"GetWithFourthArgument", {"-g", kSpuNum, "integer", "75"}, kRoad, kUsage, "", 1, kRoad},
        {"SetWithoutValue", {"-s", kSpuNum, "integer"}, kRoad, kUsage, "", 1, kRoad},
        {"SetWithExtraArgument", {"-s", kSpuNum, "integer", "1", "2"}, kRoad, kUsage, "", 1, kRoad},
        {"GetTypeInteger", {"-g", kSpuNum, "Integer"}, kRoad, "", "Unknown type: Integer\n", 1, kRoad},
        {"SetTypeUnknown", {"-s", kSpuNum, "dword", "5"}, kRoad, "", "Unknown type: dword\n", 1, kRoad},

        // The store's refusals pass through as the exit status, nothing printed.
        {"Set79CharacterKey", {"-s", k79 + "=V", "integer", "1"}, std::nullopt, "", "", 0,
         "\r\n[" + k79 + "]\r\nV=b(4)01000000\r\n"},
        {"Set80CharacterKeyRefused", {"-s", k80 + "=V", "integer", "1"}, kRoad, "", "", 36, kRoad},
        {"Get80CharacterKeyRefused", {"-g", k80 + "=V", "integer"}, kRoad, "", "", 36, kRoad},
        {"SetBracketInKeyRefused", {"-s", "SOFTWARE\\Nor]vane=SpuNum", "integer", "1"}, kRoad, "", "", 22,
         kRoad},
        {"SetEqualsInValueNameRefused", {"-s", kQuillon + "=Spu=Num", "string", "x"}, kRoad, "", "", 22, kRoad},
    };
    // clang-format on
}

// Failure messages name the case; the bytes are in the expectations.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConfsetCase : public ::testing::TestWithParam<Case> {};

TEST_P(ConfsetCase, OutputStatusAndRegistry) {
    const Case& c = GetParam();
    Scratch scratch;
    // Without a before state no file is written at all, so confset meets a missing registry and
    // not an empty one.
    if (c.before) scratch.Write(kRegistry, *c.before);

    // Each element is one argument, so the empty value and the one with leading blanks need no
    // quoting.
    std::vector<std::string> argv = {kConfset};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vantix_test::RunResult r = RunInSandbox(scratch, argv);

    EXPECT_EQ(Escape(r.out), Escape(c.out));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.after) {
        // Compared for gets and refusals as well, where after equals before: a run that only reads
        // or is turned away must not rewrite the file.
        EXPECT_EQ(Escape(scratch.Read(kRegistry)), Escape(*c.after));
    } else {
        // A get on a missing registry must not create one.
        EXPECT_FALSE(scratch.Exists(kRegistry));
    }
}

// Names each test after its row instead of its index, so a row can be added or moved without
// renaming the others.
INSTANTIATE_TEST_SUITE_P(Table, ConfsetCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The result includes the dot entries that readdir reports. A directory that cannot be opened
// gives an empty set, which does not equal the expected set below and so cannot pass unnoticed.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A refused type name must leave the registry unopened: a directory in the
// registry's place would make any read fail with EISDIR, and a writer would
// leave its semaphore file behind.
TEST(Confset, UnknownTypeTouchesNoFile) {
    // The last run differs from a valid one only in the capital S, so it also shows that type
    // names are matched by case.
    const std::vector<std::vector<std::string>> kRuns = {
        {"-g", kSpuNum, "Integer"},
        {"-s", kSpuNum, "Integer", "1"},
        {"-s", kSpuNum, "String", "x"},
    };
    for (const auto& args : kRuns) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        Scratch scratch;
        // mkdir makes one level only, so this also requires that the scratch tree already has its
        // var directory.
        ASSERT_EQ(mkdir(scratch.path(kRegistry).c_str(), 0755), 0);
        std::vector<std::string> argv = {kConfset};
        argv.insert(argv.end(), args.begin(), args.end());
        const vantix_test::RunResult r = RunInSandbox(scratch, argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unknown type: " + args[2] + "\n");
        EXPECT_EQ(r.out, "");
        // The directory must still be there, with nothing created beside it.
        EXPECT_EQ(Entries(scratch.path("var")), (std::set<std::string>{".", "..", "registry.ini"}));
        // The scratch /tmp may hold the mount points of a tree that lives
        // under /tmp; what counts is that no writer took the semaphore.
        EXPECT_FALSE(scratch.Exists("tmp/registry_SEM"));
    }
    // The same directory does reach the store with the right type name.
    Scratch scratch;
    // The control for the loop above: without it, those checks would also pass if a directory in
    // this place disturbed nobody.
    ASSERT_EQ(mkdir(scratch.path(kRegistry).c_str(), 0755), 0);
    EXPECT_NE(RunInSandbox(scratch, {kConfset, "-g", kSpuNum, "integer"}).status, 0);
}

// A result line that cannot be written is no successful get.
TEST(Confset, UnwritableOutputFails) {
    Scratch scratch;
    // The stored value is readable as either type: 75 as an integer, K as a string, since 0x4B is
    // K and a NUL follows. Only the printing is left to fail.
    scratch.Write(kRegistry, kRoad);
    for (const char* type : {"integer", "string"}) {
        SCOPED_TRACE(type);
        // The shell is needed for the redirection; writes to /dev/full fail for lack of space. The
        // argument after the command string becomes $0, which is how the program's path gets in.
        // The single quotes keep the backslashes of the key, and exec makes confset's own status
        // the one returned.
        const std::string cmd = std::string("exec \"$0\" -g '") + kSpuNum + "' " + type + " >/dev/full";
        const vantix_test::RunResult r = RunInSandbox(scratch, {"/bin/sh", "-c", cmd, kConfset});
        EXPECT_EQ(r.status, 28);  // ENOSPC
        EXPECT_EQ(r.err, "");
    }
}

// Values written by confset read back through confset unchanged.
TEST(Confset, RoundTrips) {
    Scratch scratch;
    // 1094861636 is 0x41424344, four printable bytes without a NUL, so it tests a number that
    // looks like text. 4294967296 is 2 to the power of 32: cutting it to 32 bits would give 0,
    // clamping gives 2147483647.
    const std::vector<std::pair<std::string, std::string>> kIntegers = {{"0", "0"},
                                                                        {"-1", "-1"},
                                                                        {"75", "75"},
                                                                        {"3617329", "3617329"},
                                                                        {"1094861636", "1094861636"},
                                                                        {"2147483647", "2147483647"},
                                                                        {"-2147483648", "-2147483648"},
                                                                        {"4294967296", "2147483647"}};
    // All pairs share one scratch tree: the first set creates the registry and the later ones
    // replace the value.
    for (const auto& [in, out] : kIntegers) {
        SCOPED_TRACE("integer " + in);
        // A failed set ends the test here, as the get would otherwise be judged on the value of
        // the previous pair.
        ASSERT_EQ(RunInSandbox(scratch, {kConfset, "-s", kSpuNum, "integer", in}).status, 0);
        const vantix_test::RunResult r = RunInSandbox(scratch, {kConfset, "-g", kSpuNum, "integer"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, out + "\n");
    }
    // These go into a registry that already holds SpuNum from the loop above. The empty text must
    // come back as a lone newline, and the tab as a single byte.
    for (const std::string& text : {std::string("Rack 7"), std::string(""), std::string("A\tB"), Text(1023)}) {
        // Cut to 20 bytes so that the long text does not flood the failure message.
        SCOPED_TRACE("string " + Escape(text.substr(0, 20)));
        ASSERT_EQ(RunInSandbox(scratch, {kConfset, "-s", kQuillon + "=Label", "string", text}).status, 0);
        const vantix_test::RunResult r = RunInSandbox(scratch, {kConfset, "-g", kQuillon + "=Label", "string"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Escape(r.out), Escape(text + "\n"));
    }
}

}  // namespace
