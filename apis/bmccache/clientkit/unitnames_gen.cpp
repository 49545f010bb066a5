// Writes FreeIPMI's sensor unit and rate names, long and abbreviated, and
// its names of the sensor types, as a C++ header for the client library
// (bmcformat.cpp, bmcstate.cpp), at build time, with the name under which
// the loader finds the library (its soname), for the client parts that load
// it at run time (bmcsel.cpp, bmcstate.cpp):
//
//   bmcunits_gen OUT.h
//
// The words stay FreeIPMI's own; only a command that has to start quickly
// is spared loading the whole library for them.
#include <cstdint>
#include <cstdio>
#include <string>

#include <dlfcn.h>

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

// Every code's name as ipmi_get_sensor_type_string gives it; null where it
// gives none (the reserved codes).
std::string SensorTypeTable() {
    std::string out = "constexpr const char* kSensorTypes[256] = {\n";
    for (unsigned code = 0; code <= 0xFF; ++code) {
        const char* psz = ipmi_get_sensor_type_string(static_cast<std::uint8_t>(code));
        out += "    " + (psz != nullptr ? Literal(psz) : std::string("nullptr")) + ",\n";
    }
    return out + "};\n";
}

// The file the loader took FreeIPMI from for this program, by its soname:
// the name a program built against these headers must load.
std::string LoadedSoname() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ipmi_sel_ctx_create), &info) == 0 || info.dli_fname == nullptr) return "";
    const std::string path = info.dli_fname;
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bmcunits_gen OUT.h\n");
        return 2;
    }
    const std::string soname = LoadedSoname();
    if (soname.rfind("libfreeipmi.so.", 0) != 0) {
        std::fprintf(stderr, "bmcunits_gen: FreeIPMI was not loaded as libfreeipmi.so.N (%s)\n", soname.c_str());
        return 1;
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
    text += SensorTypeTable();
    text += "\nconstexpr const char* kFreeIpmiLibrary = " + Literal(soname.c_str()) + ";\n";
    text += "\n}  // namespace unitnames\n}  // namespace bmcclient\n\n#endif\n";
    FILE* hf = std::fopen(argv[1], "w");
    if (hf == nullptr || std::fwrite(text.data(), 1, text.size(), hf) != text.size() || std::fclose(hf) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
