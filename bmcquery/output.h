// output: how bmcquery prints an answer: a list of fields (text lines or one
// JSON object), a table of columns, and the failures a command gathered.
//
//   Fields f{Str("status", "OK"), Num("packages", n)};
//   PrintFields(f, json);               // "packages:  2" lines, or {...}
//   PrintColumns(header, rows, iRight); // rows[i].cells; the JSON is the caller's
//
// Everything goes to standard output; the sentences of failures go to
// standard error from the session (session.h). Nothing here holds state.
#ifndef VANTIX_BMCQUERY_OUTPUT_H
#define VANTIX_BMCQUERY_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bmcexplain.h"

namespace bmcquery {

// One printed field: its text form and its JSON value.
struct Field {
    std::string key;
    std::string text;
    std::string json;
    bool fJsonOnly = false;  // raw bytes that the text says better in another field
};
using Fields = std::vector<Field>;

Field Num(const std::string& key, std::uint64_t v);
Field Str(const std::string& key, const std::string& v);
Field Hex(const std::string& key, unsigned v, int digits = 2);
Field Real(const std::string& key, double v);
// A flag in the words the peers print it with; JSON true and false only
// where those are the words.
Field Flag(const std::string& key, bool f, const char* yes, const char* no);
Field Bool(const std::string& key, bool f);
// A number with its unit in the text, the bare number in JSON.
Field Measure(const std::string& key, std::uint64_t v, const char* unit);

std::string JsonObject(const Fields& fields);
// One "key:  text" line a field (JSON-only ones left out), or one JSON object.
void PrintFields(const Fields& fields, bool json);

std::string Joined(const std::vector<std::string>& names, const char* separator);
std::string JsonArray(const std::vector<std::string>& items);

// The failures a command gathered, as its JSON object's last member.
void PrintFailures(const std::vector<bmcclient::Failure>& failures);

// One row of a table: its text cells, and its fields for a JSON object.
struct Row {
    std::vector<std::string> cells;
    Fields json;
};

// A table of left-aligned columns, the last one unpadded; numbers go
// right-aligned in column iRight (the sensors table's reading).
void PrintColumns(const std::vector<std::string>& header, const std::vector<Row>& rows,
                  size_t iRight = std::string::npos);

}  // namespace bmcquery

#endif
