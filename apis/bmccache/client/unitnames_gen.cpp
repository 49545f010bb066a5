// Writes FreeIPMI's sensor unit and rate names, long and abbreviated, as a
// C++ header for the client library (bmcformat.cpp), at build time:
//
//   bmcunits_gen OUT.h
//
// The words stay FreeIPMI's own; only a command that has to start quickly
// is spared loading the whole library for them.
#include <cstdio>
#include <string>

#include <freeipmi/freeipmi.h>

namespace {

std::string Literal(const char* psz) {
    std::string out = "\"";
    for (const char* p = psz; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char sz[8];
            std::snprintf(sz, sizeof(sz), "\\%03o", c);
            out += sz;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Table(const char* name, const char* const* names, int last) {
    std::string out = "constexpr const char* " + std::string(name) + "[] = {\n";
    for (int i = 0; i <= last; ++i) out += "    " + Literal(names[i]) + ",\n";
    return out + "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bmcunits_gen OUT.h\n");
        return 2;
    }
    std::string text =
        "// Generated at build time from FreeIPMI's tables by bmcunits_gen; do not edit.\n"
        "#ifndef VANTIX_BMCCACHE_BMCUNITNAMES_H\n"
        "#define VANTIX_BMCCACHE_BMCUNITNAMES_H\n\n"
        "namespace bmcclient {\nnamespace unitnames {\n\n";
    text += "constexpr unsigned kLastUnit = " + std::to_string(IPMI_SENSOR_UNIT_GRAMS) + ";\n";
    text += "constexpr unsigned kUnitRpm = " + std::to_string(IPMI_SENSOR_UNIT_RPM) + ";\n";
    text += "constexpr unsigned kLastRate = " + std::to_string(IPMI_SENSOR_RATE_UNIT_PER_DAY) + ";\n";
    text += "constexpr unsigned kRatePerMinute = " + std::to_string(IPMI_SENSOR_RATE_UNIT_PER_MINUTE) + ";\n\n";
    text += Table("kUnits", ipmi_sensor_units, IPMI_SENSOR_UNIT_GRAMS);
    text += Table("kUnitsAbbreviated", ipmi_sensor_units_abbreviated, IPMI_SENSOR_UNIT_GRAMS);
    text += Table("kRates", ipmi_sensor_rate_units, IPMI_SENSOR_RATE_UNIT_PER_DAY);
    text += "\n}  // namespace unitnames\n}  // namespace bmcclient\n\n#endif\n";
    FILE* hf = std::fopen(argv[1], "w");
    if (hf == nullptr || std::fwrite(text.data(), 1, text.size(), hf) != text.size() || std::fclose(hf) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
