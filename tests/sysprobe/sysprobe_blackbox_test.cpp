// The real sysprobe in the sandbox: a memory image at /dev/mem, the kernel's
// copy of the tables under /sys/firmware/dmi/tables, a model-name file at
// /usr/dozadive/etc/sysid.dat, the registry at /var/dozadive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "escape.h"
#include "firmware_image.h"
#include "sandbox_run.h"

namespace fwimage {
namespace {

using vantix_test::Escape;
using vantix_test::RunInSandbox;
using vantix_test::RunResult;
using vantix_test::SandboxOptions;
using vantix_test::Scratch;

// A matching line is expected on stdout whole, number and newline included, so these strings are
// also expected output. Model 70 has a name here yet gets the NOT verdict, which keeps the name
// lookup apart from the family test.
const std::string kModels =
    "55 Vantix 5500 tower\n"
    "59 Vantix 5900\n"
    "70 Kestrel 700 (not of the family)\n"
    "75 Vantix 7500 rack server\n";

const std::string kNoMem = "open(): No such file or directory\n";
const std::string kEntryPath = "/sys/firmware/dmi/tables/smbios_entry_point";
// Only the entry point is named in this report, though its table file is absent too in the cases
// that use it.
const std::string kNoCopy = kEntryPath + ": No such file or directory\n";

// Takes the value as eight hex digits, low byte first: 75 is 0x4B, so a caller passes "4B000000".
// Both sections carry the same digits, so a run that updated just one of them would fail the
// comparison. The CRLF endings and the leading blank line count as well, because the file is
// compared byte for byte.
std::string Registry(const std::string& hex) {
    return "\r\n[SOFTWARE\\Norvane\\Quillon]\r\nSpuNum=b(4)" + hex +
           "\r\n\r\n[SOFTWARE\\Norvane\\Pathmark]\r\nSpuNum=b(4)" + hex + "\r\n";
}

// Returns a builder rather than an image, so a table of cases can hold it and Run can apply it to
// a fresh Image. The number is captured by value because the builder is called after this function
// has returned.
std::function<void(Image&)> Model(std::uint8_t spu) {
    return [spu](Image& i) { i.Smbios(0xF0400, 0xF1000, {Plain(0, {"BIOS"}), Plain(1, {"Vantix"}), Oem(spu)}); };
}

// The rows fill this aggregate by position, so the order of the fields matters. Those after status
// have defaults, which lets most rows stop there; a new field belongs at the end with a default of
// its own.
struct Case {
    const char* name;
    // Null differs from a builder that does nothing: the latter still gives the sandbox a /dev/mem
    // that opens and maps, just without any tables in it.
    std::function<void(Image&)> image;  // null: no /dev/mem
    std::optional<std::string> models;  // no value: no model-name file
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // Contents written before the run; without a value the run starts with no registry file.
    std::optional<std::string> registry_before = std::nullopt;
    // Without a value the test demands that no registry file exists after the run, so a case that
    // expects an old registry to survive has to repeat it here.
    std::optional<std::string> registry_after = std::nullopt;
    // When false, the registry check is skipped as well, so registry_after has no effect.
    bool var = true;
    std::optional<KernelTables> copy = std::nullopt;  // the kernel's copy of the tables
    bool mem_unmappable = false;                      // /dev/mem opens, but mmap() fails
};

// Puts the kernel's copy into the scratch root and names it in options.
void PutCopy(const Scratch& scratch, const KernelTables& copy, SandboxOptions& options) {
    WriteBytes(scratch.path("smbios_entry_point"), copy.entry);
    WriteBytes(scratch.path("DMI"), copy.table);
    // The options carry paths and not the bytes, so the scratch directory has to stay in place
    // until the sandboxed run is over.
    options.smbios_entry = scratch.path("smbios_entry_point");
    options.smbios_table = scratch.path("DMI");
}

// Turns a case into files and options, then runs the program once. An input the case leaves out is
// not created and its option keeps the default, which is how the missing-file cases come about.
RunResult Run(const Scratch& scratch, const Case& c) {
    SandboxOptions options;
    options.var = c.var;
    // Calling an empty std::function would throw, so this test is needed as well as being the
    // switch for a missing /dev/mem.
    if (c.image) {
        Image image;
        c.image(image);
        image.WriteFile(scratch.path("mem.img"));
        options.mem = scratch.path("mem.img");
    }
    if (c.mem_unmappable) {
        // A directory opens read-only like the device, and no mapping of it
        // succeeds.
        std::filesystem::create_directory(scratch.path("mem.dir"));
        // Replaces any image path set above, so a case that asks for both gets the directory.
        options.mem = scratch.path("mem.dir");
    }
    if (c.copy) PutCopy(scratch, *c.copy, options);
    if (c.models) scratch.Write("etc/sysid.dat", *c.models);
    if (c.registry_before) scratch.Write("var/registry.ini", *c.registry_before);
    std::vector<std::string> argv = {SYSPROBE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return RunInSandbox(scratch, argv, options);
}

// Each case gets its own Scratch, so a registry written by one -w row cannot satisfy or spoil the
// next. The checks are EXPECTs, so one wrong stream does not hide the others or stop the remaining
// cases.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        RunResult r = Run(scratch, c);
        // The raw bytes are compared; Escape is applied only to the text shown on failure.
        EXPECT_EQ(r.out, c.out) << Escape(r.out);
        EXPECT_EQ(r.err, c.err) << Escape(r.err);
        EXPECT_EQ(r.status, c.status);
        if (!c.var) continue;
        // Existence is compared in both directions, so an unwanted registry file fails just as a
        // missing one does.
        EXPECT_EQ(scratch.Exists("var/registry.ini"), c.registry_after.has_value());
        if (c.registry_after) {
            EXPECT_EQ(scratch.Read("var/registry.ini"), *c.registry_after) << Escape(scratch.Read("var/registry.ini"));
        }
    }
}

// The exit status depends on the mode. Without arguments it is the verdict, 0 inside the family
// and 1 outside. With -i or -w, a machine outside the family or without a model number still gives
// 0. If the tables cannot be read at all, -i gives 255 and prints no number, so a caller can tell
// that from a real "0".
TEST(Sysprobe, Commands) {
    // 0x3B is 59, a number that no -w row here records, so a registry that was left untouched
    // cannot pass for a rewritten one.
    const std::string old_registry = Registry("3B000000");
    RunCases({
        {"family model", Model(75), kModels, {}, "75 Vantix 7500 rack server\nit's a vantix...\n", "", 0},
        {"model outside the family",
         Model(70),
         kModels,
         {},
         "70 Kestrel 700 (not of the family)\nit's NOT a vantix...\n",
         "",
         1},
        {"-i", Model(75), kModels, {"-i"}, "75\n", "", 0},
        {"-i without a model number", [](Image&) {}, kModels, {"-i"}, "0\n", "", 0},
        {"-w records both values", Model(75), kModels, {"-w"}, "", "", 0, std::nullopt, Registry("4B000000")},
        {"-w replaces recorded values", Model(75), kModels, {"-w"}, "", "", 0, old_registry, Registry("4B000000")},
        {"-w outside the family records all the same",
         Model(70),
         kModels,
         {"-w"},
         "",
         "",
         0,
         std::nullopt,
         Registry("46000000")},
        {"-w without a model number records 0",
         [](Image&) {},
         kModels,
         {"-w"},
         "",
         "",
         0,
         std::nullopt,
         Registry("00000000")},
        {"-w when the registry cannot be written",
         Model(75),
         kModels,
         {"-w"},
         "",
         "",
         1,
         std::nullopt,
         std::nullopt,
         false},
        {"no /dev/mem", nullptr, kModels, {}, "it's NOT a vantix...\n", kNoMem + kNoCopy, 1},
        {"no /dev/mem, -i", nullptr, kModels, {"-i"}, "", kNoMem + kNoCopy, 255},
        {"no /dev/mem, -w leaves the registry alone",
         nullptr,
         kModels,
         {"-w"},
         "",
         kNoMem + kNoCopy,
         1,
         old_registry,
         old_registry},
        {"_DMI20_NT_ table", [](Image& i) { i = FromItems({"dmi20:0xF0200:61"}); }, kModels, {"-i"}, "61\n", "", 0},
        {"$DMI in the E window",
         [](Image& i) { i = FromItems({"legacy:0xE2000:62"}); },
         kModels,
         {"-i"},
         "62\n",
         "",
         0},
        {"table address 0xF1234",
         [](Image& i) {
             // Neither address is a multiple of 16: 0xF0453 leaves 3 and 0xF1234 leaves 4. The
             // answer 63 must come out all the same, so rounding the table address down to 0xF1230
             // would fail here.
             i.Smbios(0xF0453, 0xF1234, {Plain(0, {"BIOS"}), Oem(63)});
         },
         kModels,
         {"-i"},
         "63\n",
         "",
         0},
    });
}

// Where /dev/mem cannot serve, the kernel's copy answers the same way; when
// neither can, the "open()" or "mmap()" report comes first and one more line
// says why the copy could not serve either.
TEST(Sysprobe, KernelCopyOfTheTables) {
    const KernelTables v2 = Smbios2Tables({Plain(0, {"BIOS"}), Plain(1, {"Vantix"}), Oem(75)});
    const KernelTables v3 = Smbios3Tables(ServerStructures(75));
    KernelTables bad_checksum = v3;
    // Flipping one bit changes the byte sum by 64, so it can no longer be 0 modulo 256. The entry
    // is left unsealed on purpose.
    bad_checksum.entry[5] ^= 0x40;
    KernelTables past_the_file = v3;
    past_the_file.entry[kEntry3Length] = 25;
    // A 3.0 entry point has 24 bytes while its length byte now claims 25. Resealing over the 24
    // real bytes leaves the length as the one thing wrong, so the expected report is about the
    // length and not the checksum.
    Reseal(past_the_file.entry, 24);
    KernelTables cut = v2;
    // An end-of-table structure takes 6 bytes, four of header and two closing zeros; the other 4
    // come off the end of the OEM structure. The run is expected to print 0 with status 0, as for
    // a table without an OEM structure.
    cut.table.resize(cut.table.size() - 6 - 4);  // the OEM structure loses its model byte
    const std::string verdict = "75 Vantix 7500 rack server\nit's a vantix...\n";
    const std::string bad = kEntryPath + ": bad entry point checksum\n";
    const std::string old_registry = Registry("3B000000");
    // Sets copy by name after construction, because by position a row would have to spell out the
    // registry fields and var first. The model-name file is the same for all these rows.
    auto with_copy = [](const char* name, std::function<void(Image&)> image, std::optional<KernelTables> copy,
                        std::vector<std::string> args, std::string out, std::string err, int status) {
        Case c{name, std::move(image), kModels, std::move(args), std::move(out), std::move(err), status};
        c.copy = std::move(copy);
        return c;
    };
    // Takes and returns the case by value, as registry does, so the helpers can be wrapped around
    // with_copy inside the initializer list.
    auto unmappable = [](Case c) {
        c.mem_unmappable = true;
        return c;
    };
    auto registry = [](Case c, std::optional<std::string> before, std::optional<std::string> after) {
        c.registry_before = std::move(before);
        c.registry_after = std::move(after);
        return c;
    };
    // An answer from the copy does not silence the first failure: kNoMem stays on stderr even with
    // status 0. With an image that opens but holds no anchor, stderr stays empty. In the first row
    // the two sources disagree, 75 against 61, so the output shows which one was used.
    RunCases({
        with_copy("/dev/mem first: the copy's other model is not looked at", Model(75), Smbios2Tables({Oem(61)}),
                  {"-i"}, "75\n", "", 0),
        with_copy("2.x only through the copy", nullptr, v2, {}, verdict, kNoMem, 0),
        with_copy("3.0 only through the copy", nullptr, v3, {}, verdict, kNoMem, 0),
        with_copy("3.0 only through the copy, -i", nullptr, v3, {"-i"}, "75\n", kNoMem, 0),
        registry(with_copy("3.0 only through the copy, -w", nullptr, v3, {"-w"}, "", kNoMem, 0), std::nullopt,
                 Registry("4B000000")),
        with_copy(
            "no anchor in /dev/mem: the copy answers, nothing reported", [](Image&) {}, v3, {}, verdict, "", 0),
        unmappable(with_copy("/dev/mem cannot be mapped", nullptr, v3, {"-i"}, "75\n", "mmap(): No such device\n", 0)),
        unmappable(with_copy("/dev/mem cannot be mapped, no copy", nullptr, std::nullopt, {"-i"}, "",
                             "mmap(): No such device\n" + kNoCopy, 255)),
        with_copy("bad checksum", nullptr, bad_checksum, {}, "it's NOT a vantix...\n", kNoMem + bad, 1),
        with_copy("bad checksum, -i", nullptr, bad_checksum, {"-i"}, "", kNoMem + bad, 255),
        registry(
            with_copy("bad checksum, -w leaves the registry alone", nullptr, bad_checksum, {"-w"}, "", kNoMem + bad, 1),
            old_registry, old_registry),
        with_copy("entry point length running past the file", nullptr, past_the_file, {"-i"}, "",
                  kNoMem + kEntryPath + ": entry point length runs past the end of the file\n", 255),
        with_copy("table cut short in the middle of the OEM structure", nullptr, cut, {"-i"}, "0\n", kNoMem, 0),
        with_copy("machine outside the family: no OEM structure", nullptr,
                  Smbios3Tables({Plain(0, {"Other BIOS"}), Plain(1, {"Other", "Server"})}), {},
                  "can't get machine name for id  = 0 (0)\nit's NOT a vantix...\n", kNoMem, 1),
    });
}

// Numbers are read as decimal, so "0x3b" stops at the x and counts as 0: it does not match model
// 59, though 0x3b is 59, but it does match model 0. The not-found message shows the number in
// decimal and then in the form of C's %#x, which puts no 0x before a zero.
TEST(Sysprobe, ModelNameFile) {
    // This line has 103 characters before its newline. The first 79 are printed and the newline is
    // among what is lost, so the verdict follows on the same output line.
    const std::string long_name = "59 " + std::string(100, 'L') + "\n";
    // The filler "1" plus 78 x's is exactly 79 characters, so "75 tail" starts right where the cut
    // falls and would match if the rest were taken as a new line. With a newline directly after
    // the 79, skipping the rest has to stop at that newline, or the real line for 75 would be
    // swallowed too.
    RunCases({
        {"model-name file missing",
         Model(75),
         std::nullopt,
         {},
         "file not found: /usr/dozadive/etc/sysid.dat\ncan't get machine name for id  = 75 (0x4b)\nit's a vantix...\n",
         "",
         0},
        {"no line for 59",
         Model(59),
         "55 Vantix 5500\n",
         {},
         "can't get machine name for id  = 59 (0x3b)\nit's a vantix...\n",
         "",
         0},
        {"no line for 0: bare 0 in parentheses",
         [](Image&) {},
         kModels,
         {},
         "can't get machine name for id  = 0 (0)\nit's NOT a vantix...\n",
         "",
         1},
        {"line over 79 characters is cut, verdict on the same line",
         Model(59),
         long_name,
         {},
         long_name.substr(0, 79) + "it's a vantix...\n",
         "",
         0},
        {"rest of a long line is no line of its own",
         Model(75),
         "1" + std::string(78, 'x') + "75 tail\n75 Vantix 7500\n",
         {},
         "75 Vantix 7500\nit's a vantix...\n",
         "",
         0},
        {"line of exactly 79 characters and its newline",
         Model(75),
         "1" + std::string(78, 'x') + "\n75 Vantix 7500\n",
         {},
         "75 Vantix 7500\nit's a vantix...\n",
         "",
         0},
        {"rest of a long last line is no line either",
         Model(75),
         "1" + std::string(78, 'x') + "75 tail",
         {},
         "can't get machine name for id  = 75 (0x4b)\nit's a vantix...\n",
         "",
         0},
        {"first of two lines with the same number",
         Model(75),
         "75 first\n75 second\n",
         {},
         "75 first\nit's a vantix...\n",
         "",
         0},
        {"0x-prefixed number reads as 0",
         Model(59),
         "0x3b hex\n59 decimal\n",
         {},
         "59 decimal\nit's a vantix...\n",
         "",
         0},
        {"0x-prefixed number matches model 0",
         [](Image&) {},
         "0x3b hex\n",
         {},
         "0x3b hex\nit's NOT a vantix...\n",
         "",
         1},
        {"leading blanks before the number",
         Model(75),
         "  75 indented\n",
         {},
         "  75 indented\nit's a vantix...\n",
         "",
         0},
        {"percent signs printed unchanged",
         Model(75),
         "75 100% %s %n %x\n",
         {},
         "75 100% %s %n %x\nit's a vantix...\n",
         "",
         0},
        {"last line without newline", Model(75), "59 a\n75 last", {}, "75 lastit's a vantix...\n", "", 0},
    });
}

// An option is accepted only as the single argument and in its exact spelling: -W, -wi, a repeated
// -w and an empty string all lead to the usage text on stdout and status 1.
TEST(Sysprobe, UsageWithoutIdentification) {
    // No /dev/mem: an attempt to identify would show as an "open()" report.
    std::vector<Case> cases;
    // The {""} entry is one empty argument, not an empty list; an empty list would be the plain
    // run without options.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-x"}, {"-W"}, {"-I"}, {"-wi"}, {"w"}, {""}, {"-w", "-i"}, {"-i", "x"}, {"-w", "-w"}, {"a", "b", "c"}})
        cases.push_back({"usage", nullptr, kModels, args, "usage: sysprobe [-w]\n", "", 1});
    RunCases(cases);
}

// Both descriptors must be close-on-exec so that nothing sysprobe starts
// inherits /dev/mem; strace shows the flags the files were opened with.
TEST(Sysprobe, FilesOpenedCloseOnExec) {
    // Skipped rather than failed, since the tool may be absent from the machine that runs the
    // tests.
    if (access(STRACE_PATH, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    Scratch scratch;
    Image image;
    Model(75)(image);
    image.WriteFile(scratch.path("mem.img"));
    scratch.Write("etc/sysid.dat", kModels);
    SandboxOptions options;
    options.mem = scratch.path("mem.img");
    // No -i here: the run has to print the model name so that the model-name file is opened too.
    // The trace goes to /tmp inside the sandbox, which the test reads back as tmp/trace in the
    // scratch directory.
    RunResult r = RunInSandbox(
        // LeakSanitizer cannot run under ptrace, in the sanitizer build.
        scratch,
        {STRACE_PATH, "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=open,openat", "-o", "/tmp/trace",
         SYSPROBE_PATH},
        options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream trace(scratch.Read("tmp/trace"));
    // Counts the lines examined. Without it, a trace with no matching line would pass, because the
    // loop would have checked nothing.
    int seen = 0;
    for (std::string line; std::getline(trace, line);) {
        // The trace also holds opens made by the loader and the C library; only the two files the
        // program opens itself are of interest.
        if (line.find("\"/dev/mem\"") == std::string::npos && line.find("sysid.dat\"") == std::string::npos) continue;
        ++seen;
        EXPECT_NE(line.find("O_CLOEXEC"), std::string::npos) << line;
    }
    // One open of /dev/mem and one of the model-name file.
    EXPECT_EQ(seen, 2) << scratch.Read("tmp/trace");

    // Without /dev/mem the kernel's copy is read, through descriptors that
    // must not leak either.
    SandboxOptions copy_only;
    // No mem is set in these options, so the program has to fall back to the copy. The run uses
    // -i, which needs the number alone.
    PutCopy(scratch, Smbios3Tables({Oem(75)}), copy_only);
    r = RunInSandbox(scratch,
                     {STRACE_PATH, "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=open,openat", "-o",
                      "/tmp/trace", SYSPROBE_PATH, "-i"},
                     copy_only);
    // Status 0 is expected although the failed open of /dev/mem is reported on stderr.
    ASSERT_EQ(r.status, 0) << r.err;
    // strace truncates its output file when it starts, so this holds the second run only.
    std::istringstream copy_trace(scratch.Read("tmp/trace"));
    seen = 0;
    for (std::string line; std::getline(copy_trace, line);) {
        if (line.find("/sys/firmware/dmi/tables/") == std::string::npos) continue;
        ++seen;
        EXPECT_NE(line.find("O_CLOEXEC"), std::string::npos) << line;
    }
    // The entry point and the table are each opened once.
    EXPECT_EQ(seen, 2) << scratch.Read("tmp/trace");
}

// What dmidecode makes of a table: whether it found an entry point, and the
// model number byte of the first OEM structure it lists (-1 for none). It
// prints each type 128 structure's formatted area as one hex line after
// "Header and Data:".
struct PeerView {
    bool accepted = false;
    int spu = -1;
    // The whole output of dmidecode, errors included, kept for the failure messages.
    std::string shown;
};

// The source text goes into a shell command as it stands, so callers put quotes around the path.
// If the pipe cannot be opened or dmidecode exits with an error, the result keeps accepted false
// and spu -1; after an error exit the output is still in shown.
PeerView Dmidecode(const std::string& source) {
    PeerView v;
    std::string command = std::string(DMIDECODE_PATH) + " " + source + " -t 128 -u 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return v;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) v.shown.append(buf, n);
    // pclose also waits for the command, so the exit status is known before any of the output is
    // believed.
    if (pclose(pipe) != 0) return v;
    std::istringstream lines(v.shown);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SMBIOS ", 0) == 0 && line.find(" present.") != std::string::npos) v.accepted = true;
        // The last condition does work too: it moves on to the line after the heading, which holds
        // the hex bytes. The order matters, since a line is consumed only when a heading was found
        // and no model number is known yet.
        if (v.spu >= 0 || line.find("Header and Data:") == std::string::npos || !std::getline(lines, line)) continue;
        std::istringstream hex(line);
        std::vector<int> bytes;
        for (std::string h; hex >> h;) bytes.push_back(std::stoi(h, nullptr, 16));
        // Byte 0 is the structure type, 0x80 for 128, bytes 4 and 5 are the letters NV, and byte 6
        // is the model number: a line with 4E 56 4B from byte 4 on gives 75. The size test comes
        // first so that a short structure is not read past its end.
        if (bytes.size() >= 7 && bytes[0] == 0x80 && bytes[4] == 'N' && bytes[5] == 'V') v.spu = bytes[6];
    }
    return v;
}

// dmidecode, reading the same image file, must show the OEM structure whose
// model number byte sysprobe reports.
TEST(Sysprobe, AgreesWithDmidecode) {
    if (access(DMIDECODE_PATH, X_OK) != 0) GTEST_SKIP() << "dmidecode is not installed";
    Structure oem_with_strings = Oem(88);
    oem_with_strings.strings = {"Vantix", "NV"};
    struct Peer {
        const char* name;
        std::function<void(Image&)> build;
    } images[] = {
        {"OEM after BIOS and system structures", Model(75)},
        {"other type 128 first",
         [](Image& i) {
             // The first type 128 structure has the letters XY instead of NV, so both programs'
             // answers must be 61 and not 70.
             i.Smbios(0xF0010, 0xF1000, {Oem(70, "XY"), Plain(2), Oem(61)});
         }},
        {"table at 0xF1234",
         [](Image& i) {
             i.Smbios(0xFFF60, 0xF1234, {Plain(0, {"a", "b"}), Oem(66)});
         }},
        {"table in the E segment, OEM with strings",
         [&](Image& i) {
             // The table lies below the entry point and in another segment, so its address has to
             // come from the entry point and not from where the anchor was found.
             i.Smbios(0xF8000, 0xE8000, {Plain(3, {"c"}), oem_with_strings});
         }},
    };
    for (const Peer& p : images) {
        SCOPED_TRACE(p.name);
        Scratch scratch;
        Image image;
        p.build(image);
        // dmidecode runs outside the sandbox and reads this path directly, while sysprobe sees the
        // same file as /dev/mem.
        const std::string file = scratch.path("mem.img");
        image.WriteFile(file);

        PeerView peer = Dmidecode("--dev-mem '" + file + "'");
        // Without a model number from dmidecode there is nothing to compare, and -1 would turn
        // into a misleading expected output. A failure here ends the whole test, not just this
        // image.
        ASSERT_GE(peer.spu, 0) << peer.shown;

        SandboxOptions options;
        options.mem = file;
        RunResult r = RunInSandbox(scratch, {SYSPROBE_PATH, "-i"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(peer.spu) + "\n") << peer.shown;
    }
}

// Every fixture of the kernel's copy, in dmidecode's dump layout: dmidecode
// accepts each valid one; it finds an entry point exactly where sysprobe's
// copy serves, and the model number it shows (0 for no OEM structure) is
// the one sysprobe prints.
TEST(Sysprobe, KernelCopyAgreesWithDmidecode) {
    if (access(DMIDECODE_PATH, X_OK) != 0) GTEST_SKIP() << "dmidecode is not installed";
    Structure oem_with_strings = Oem(88);
    oem_with_strings.strings = {"Vantix", "NV"};
    // Works on its own copy of the tables, so v2 can serve as the base for several damaged
    // fixtures.
    auto with = [](KernelTables t, const std::function<void(KernelTables&)>& change) {
        change(t);
        return t;
    };
    const KernelTables v2 = Smbios2Tables({Plain(0, {"BIOS"}), Plain(1, {"Vantix"}), Oem(75)});
    struct Fixture {
        const char* name;
        KernelTables copy;
        // True demands that dmidecode accept the fixture. False demands nothing of dmidecode by
        // itself; the two programs still have to agree on it.
        bool valid;
    } fixtures[] = {
        {"2.x", v2, true},
        {"2.x server table", Smbios2Tables(ServerStructures(84)), true},
        {"3.0 server table, address above 4 GiB", Smbios3Tables(ServerStructures(86)), true},
        {"3.0, other type 128 first", Smbios3Tables({Oem(70, "XY"), Plain(2), Oem(61)}), true},
        {"3.0, OEM with strings", Smbios3Tables({Plain(3, {"c"}), oem_with_strings}), true},
        {"3.0, OEM structure after the end-of-table structure",
         with(Smbios3Tables({Plain(0)}),
              [](KernelTables& t) {
                  Bytes oem = Serialize({Oem(77)});
                  t.table.insert(t.table.end(), oem.begin(), oem.end());
                  // The appended structure would lie outside the declared size if this were not
                  // raised. Just one byte is written, so it holds only while the table stays under
                  // 256 bytes. The entry changes here, so the checksum has to be redone
                  // afterwards.
                  t.entry[kEntry3MaxSize] = static_cast<std::uint8_t>(t.table.size());
                  Reseal(t.entry);
              }),
         true},
        {"machine outside the family", Smbios3Tables({Plain(0, {"Other"}), Plain(1, {"Other", "Server"})}), true},
        {"2.x bad checksum", with(v2, [](KernelTables& t) { t.entry[4] ^= 1; }), false},
        {"2.x bad intermediate checksum", with(v2, [](KernelTables& t) { t.entry[21] ^= 1; }), false},
        {"3.0 bad checksum", with(Smbios3Tables({Oem(75)}), [](KernelTables& t) { t.entry[5] ^= 1; }), false},
        {"table cut short in the middle of the OEM structure",
         with(v2, [](KernelTables& t) { t.table.resize(t.table.size() - 6 - 4); }), false},
    };
    // Left out: an entry point whose length runs past its file. The dump
    // pads every entry point to 32 bytes, so dmidecode cannot be shown that.
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        Scratch scratch;
        // Both programs get the same bytes in different forms: dmidecode one dump file, sysprobe
        // the separate entry point and table files.
        WriteBytes(scratch.path("dump.bin"), DumpFile(f.copy));
        PeerView peer = Dmidecode("--from-dump '" + scratch.path("dump.bin") + "'");
        if (f.valid) {
            EXPECT_TRUE(peer.accepted) << peer.shown;
        }

        SandboxOptions options;
        PutCopy(scratch, f.copy, options);
        RunResult r = RunInSandbox(scratch, {SYSPROBE_PATH, "-i"}, options);
        // Status 0 from -i means that the copy served, even if the number is 0, so it can be
        // compared directly with whether dmidecode found an entry point.
        EXPECT_EQ(r.status == 0, peer.accepted) << r.err << peer.shown;
        if (peer.accepted) {
            // dmidecode's view uses -1 for no OEM structure where sysprobe prints 0, so -1 is
            // mapped to 0 before the comparison.
            EXPECT_EQ(r.out, std::to_string(peer.spu < 0 ? 0 : peer.spu) + "\n") << peer.shown;
        }
    }
}

}  // namespace
}  // namespace fwimage
