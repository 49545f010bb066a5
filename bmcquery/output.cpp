// output: fields, tables and JSON on standard output (output.h).
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bmcformat.h"

namespace bmcquery {

using bmcclient::JsonString;

// The decimal digits serve as both text and JSON, so the JSON value is a bare number.
Field Num(const std::string& key, std::uint64_t v) { return {key, std::to_string(v), std::to_string(v)}; }
Field Str(const std::string& key, const std::string& v) { return {key, v, JsonString(v)}; }
// digits is a minimum width, padded with zeros: the value 4 with digits 4 gives the text "0x0004",
// while the JSON carries plain 4.
Field Hex(const std::string& key, unsigned v, int digits) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%0*X", digits, v);
    return {key, sz, std::to_string(v)};
}
Field Real(const std::string& key, double v) {
    // No value (a reading without conversion factors): FreeIPMI's words, and
    // JSON's, which has no NaN.
    if (std::isnan(v)) return {key, "N/A", "null"};
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%.3f", v);
    return {key, sz, sz};
}
Field Flag(const std::string& key, bool f, const char* yes, const char* no) {
    const std::string word = f ? yes : no;
    // Only yes is compared, by content, so a caller passing "true" must pass "false" as no: both
    // words then go into the JSON unquoted.
    const bool fBoolean = std::strcmp(yes, "true") == 0;
    return {key, word, fBoolean ? word : JsonString(word)};
}
Field Bool(const std::string& key, bool f) { return Flag(key, f, "true", "false"); }
Field Measure(const std::string& key, std::uint64_t v, const char* unit) {
    return {key, std::to_string(v) + " " + unit, std::to_string(v)};
}

std::string JsonObject(const Fields& fields) {
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        // The key is quoted here, but the value goes in as it stands, so whoever builds a Field by
        // hand must give it valid JSON.
        out += JsonString(fields[i].key) + ": " + fields[i].json;
    }
    return out + "}";
}

void PrintFields(const Fields& fields, bool json) {
    if (json) {
        std::printf("%s\n", JsonObject(fields).c_str());
        return;
    }
    for (const Field& f : fields)
        if (!f.fJsonOnly) std::printf("%-22s %s\n", (f.key + ":").c_str(), f.text.c_str());
}

std::string Joined(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    // The separator depends on the text so far, not on the position: an empty name at the front
    // leaves no separator behind it.
    for (const std::string& n : names) text += (text.empty() ? "" : separator) + n;
    return text;
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    // A size above 1 means that something follows the bracket; even an empty item adds its two
    // quotes, so the commas stay right.
    for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + JsonString(item);
    return out + "]";
}

void PrintFailures(const std::vector<bmcclient::Failure>& failures) {
    if (failures.empty()) return;
    // The leading comma needs an open object with a member already printed; the caller closes that
    // object.
    std::printf(", \"failures\": [");
    for (size_t i = 0; i < failures.size(); ++i)
        std::printf("%s%s", i ? ", " : "", bmcclient::FailureJson(failures[i]).c_str());
    std::printf("]");
}

namespace {

// Each column as wide as its widest cell, the header's included.
std::vector<size_t> ColumnWidths(const std::vector<std::string>& header, const std::vector<Row>& rows) {
    std::vector<size_t> widths;
    widths.reserve(header.size());
    for (const std::string& h : header) widths.push_back(h.size());
    for (const Row& r : rows)
        for (size_t i = 0; i < r.cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], r.cells[i].size());
    return widths;
}

}  // namespace

// No row may have more cells than the header, because widths has one entry per header cell and is
// indexed unchecked.
void PrintColumns(const std::vector<std::string>& header, const std::vector<Row>& rows, size_t iRight) {
    const std::vector<size_t> widths = ColumnWidths(header, rows);
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            const std::string& cell = cells[i];
            // Cannot wrap below zero: the width is the maximum over these same cells, counted in
            // bytes.
            const std::string pad(widths[i] - cell.size(), ' ');
            // Tested before iRight, so a row's last cell is never padded and lines get no trailing
            // blanks. In a column 7 wide, "1.500" at iRight gets two blanks before it.
            if (i + 1 == cells.size())
                line += cell;
            else if (i == iRight)
                line += pad + cell + " ";
            else
                line += cell + pad + " ";
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const Row& r : rows) print(r.cells);
}

}  // namespace bmcquery
