// Writes FreeIPMI's built-in sensor interpretation rules, the verdicts its
// tools give where the site's rules file holds no rule of its own (the
// shipped one is comments only), as a C++ header for the client kit
// (bmcstate.cpp), at build time, with the path of the rules file that
// FreeIPMI's loader reads:
//
//   bmcrules_gen OUT.h
//
// Every state in it is FreeIPMI's answer (ipmi_interpret_sensor on a
// context that has read no file): each combination of the six threshold
// bits, and for each event/reading type code and sensor type the state of
// no bit and of each bit alone. Before writing, each answer the copy will
// give (interpretrule.h) is asked of FreeIPMI again, threshold bits under
// every sensor type and every discrete bit mask, with and without
// --ignore-unrecognized-events; one difference and nothing is written, so
// that a FreeIPMI whose rules do not combine as the copy's fails the build
// instead of judging sensors otherwise.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <freeipmi/freeipmi.h>

#include "interpretrule.h"

namespace {

namespace rule = bmcclient::interpretrule;

constexpr unsigned kThresholdCode = 0x01;

struct Contexts {
    ipmi_interpret_ctx_t strict = nullptr;   // FreeIPMI's default flags
    ipmi_interpret_ctx_t lenient = nullptr;  // unrecognized events ignored
};

bool Fail(const std::string& why) {
    std::fprintf(stderr, "bmcrules_gen: %s\n", why.c_str());
    return false;
}

// FreeIPMI's state, or -1 when it refuses the question.
int StateOf(ipmi_interpret_ctx_t ctx, unsigned code, unsigned type, unsigned bits) {
    unsigned int state = 0;
    if (ipmi_interpret_sensor(ctx, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(type),
                              static_cast<std::uint16_t>(bits), &state) < 0 ||
        state > rule::kUnknown)
        return -1;
    return static_cast<int>(state);
}

std::string Hex(unsigned v, int digits = 2) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%0*X", digits, v);
    return sz;
}

bool ThresholdStates(const Contexts& c, unsigned char (&states)[rule::kThresholdCombinations]) {
    for (unsigned bits = 0; bits < rule::kThresholdCombinations; ++bits) {
        const int s = StateOf(c.strict, kThresholdCode, 0x01, bits);
        if (s < 0) return Fail("FreeIPMI refused threshold bits " + Hex(bits));
        states[bits] = static_cast<unsigned char>(s);
    }
    // The sensor type, the reserved bits and the flag must change nothing.
    for (unsigned type = 0; type <= 0xFF; ++type)
        for (unsigned bits = 0; bits <= 0xFF; ++bits)
            for (ipmi_interpret_ctx_t ctx : {c.strict, c.lenient})
                if (StateOf(ctx, kThresholdCode, type, bits) != rule::ThresholdState(states, bits))
                    return Fail("threshold bits " + Hex(bits) + " of sensor type " + Hex(type) +
                                " are not judged by the six bits alone");
    return true;
}

bool DiscreteRules(const Contexts& c, std::vector<rule::DiscreteRule>* out) {
    for (unsigned code = 0; code <= 0xFF; ++code) {
        if (code == kThresholdCode) continue;
        for (unsigned type = 0; type <= 0xFF; ++type) {
            const int noEvent = StateOf(c.strict, code, type, 0);
            if (noEvent < 0) return Fail("FreeIPMI refused type code " + Hex(code) + " sensor type " + Hex(type));
            // No rule at all: every state unknown, which the checks below see.
            const bool fRule = noEvent != rule::kUnknown;
            rule::DiscreteRule r{static_cast<unsigned char>(code),
                                 static_cast<unsigned char>(type),
                                 static_cast<unsigned char>(noEvent),
                                 {}};
            for (unsigned k = 0; k < rule::kStateBits; ++k)
                r.bits[k] = static_cast<unsigned char>(fRule ? StateOf(c.strict, code, type, 1u << k) : rule::kUnknown);
            // Every mask where there is a rule; where there is none, enough
            // to see that none of its bits has one.
            std::vector<unsigned> masks;
            if (fRule) {
                for (unsigned m = 0; m <= 0xFFFF; ++m) masks.push_back(m);
            } else {
                masks = {0x0000, 0x7FFF, 0xFFFF};
                for (unsigned k = 0; k < 16; ++k) masks.push_back(1u << k);
            }
            for (unsigned m : masks) {
                const std::uint16_t bits = static_cast<std::uint16_t>(m);
                const int strict = fRule ? rule::DiscreteState(r, bits, false) : rule::kUnknown;
                const int lenient = fRule ? rule::DiscreteState(r, bits, true) : rule::kUnknown;
                if (StateOf(c.strict, code, type, m) != strict || StateOf(c.lenient, code, type, m) != lenient)
                    return Fail("type code " + Hex(code) + " sensor type " + Hex(type) + ": bits " + Hex(m, 4) +
                                " are not judged as the copy would judge them");
            }
            if (fRule) out->push_back(r);
        }
    }
    return true;
}

// The rules file FreeIPMI's loader reads when it is given none: the one
// path of that name among the library's strings.
bool RulesFilePath(std::string* out) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ipmi_interpret_load_sensor_config), &info) == 0 || info.dli_fname == nullptr)
        return Fail("cannot tell which file FreeIPMI was loaded from");
    std::ifstream in(info.dli_fname, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) return Fail(std::string("cannot read ") + info.dli_fname);
    const std::string name = "/freeipmi_interpret_sensor.conf";
    std::set<std::string> paths;
    for (size_t at = image.find(name); at != std::string::npos; at = image.find(name, at + 1)) {
        if (at + name.size() >= image.size() || image[at + name.size()] != '\0') continue;
        size_t start = at;
        while (start > 0 && image[start - 1] >= 0x21 && image[start - 1] <= 0x7E) --start;
        if (start > 0 && image[start - 1] == '\0' && image[start] == '/')
            paths.insert(image.substr(start, at + name.size() - start));
    }
    if (paths.size() != 1)
        return Fail(std::to_string(paths.size()) + " paths of the sensor rules file in " + info.dli_fname);
    // The same file for the reader and in messages, without the doubled
    // slash that the library's build leaves in it.
    out->clear();
    for (char c : *paths.begin())
        if (c != '/' || out->empty() || out->back() != '/') *out += c;
    return true;
}

std::string Literal(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Header(const std::string& path, const unsigned char (&thresholds)[rule::kThresholdCombinations],
                   const std::vector<rule::DiscreteRule>& rules) {
    std::string text =
        "// Generated at build time from FreeIPMI's built-in interpretation rules by bmcrules_gen; do not edit.\n"
        "#ifndef VANTIX_BMCCACHE_BMCINTERPRETRULES_H\n"
        "#define VANTIX_BMCCACHE_BMCINTERPRETRULES_H\n\n"
        "#include \"interpretrule.h\"\n\n"
        "namespace bmcclient {\nnamespace interpretrules {\n\n";
    text += "constexpr const char* kSensorRulesFile = " + Literal(path) + ";\n\n";
    text += "constexpr unsigned char kThresholdStates[interpretrule::kThresholdCombinations] = {";
    for (unsigned i = 0; i < rule::kThresholdCombinations; ++i)
        text += (i % 16 == 0 ? "\n    " : " ") + std::to_string(thresholds[i]) + ",";
    text += "\n};\n\n";
    text += "constexpr interpretrule::DiscreteRule kDiscreteRules[] = {\n";
    for (const rule::DiscreteRule& r : rules) {
        text += "    {" + Hex(r.eventReadingType) + ", " + Hex(r.sensorType) + ", " + std::to_string(r.noEvent) + ", {";
        for (unsigned k = 0; k < rule::kStateBits; ++k) text += (k ? ", " : "") + std::to_string(r.bits[k]);
        text += "}},\n";
    }
    text += "};\n\n}  // namespace interpretrules\n}  // namespace bmcclient\n\n#endif\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bmcrules_gen OUT.h\n");
        return 2;
    }
    // Contexts that read no rules file: FreeIPMI's built-in rules, whatever
    // the build host's own file says.
    Contexts c{ipmi_interpret_ctx_create(), ipmi_interpret_ctx_create()};
    if (c.strict == nullptr || c.lenient == nullptr ||
        ipmi_interpret_ctx_set_flags(c.lenient, IPMI_INTERPRET_FLAGS_IGNORE_UNRECOGNIZED_EVENTS) < 0) {
        Fail("cannot make FreeIPMI's interpretation contexts");
        return 1;
    }
    unsigned char thresholds[rule::kThresholdCombinations] = {};
    std::vector<rule::DiscreteRule> rules;
    std::string path;
    const bool fOk = ThresholdStates(c, thresholds) && DiscreteRules(c, &rules) && RulesFilePath(&path);
    ipmi_interpret_ctx_destroy(c.strict);
    ipmi_interpret_ctx_destroy(c.lenient);
    if (!fOk) return 1;
    const std::string text = Header(path, thresholds, rules);
    FILE* hf = std::fopen(argv[1], "w");
    if (hf == nullptr || std::fwrite(text.data(), 1, text.size(), hf) != text.size() || std::fclose(hf) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
