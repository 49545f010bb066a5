// selrules: the sel-events collector's rules, as ipmi_exporter's module
// file gives them under sel_events: a list of a name and a regular
// expression each,
//
//   sel_events:
//     - name: fan_failure
//       regex: "^Lower Critical - going low"
//     - name: ecc
//       regex: "(?i)correctable memory error"
//
// each matched against every entry's event text (the Event column of
// ipmi-sel) in Go's syntax, which is RE2's, and unanchored, as Go's
// FindStringSubmatch finds a match anywhere in the text.
//
//   SelEventRules rules;
//   std::string why;
//   if (!ReadSelEventRules(node, &rules, &why)) -> "sel_events" + why
//   if (!LoadSelEventRulesFile(path, &rules, &why)) -> why names the file
//   if (rules[0].Matches(text)) ...
//
// Refused, with the line and the rule's place in the list: anything but a
// list of maps; a rule without a name, or with one that another rule has
// (their series would be one); a rule without a regex, or with one that
// does not compile; a key other than name and regex. A name and a regex
// are kept as written. A compiled rule is immutable and shared: copies of
// a rule list match in any number of threads at once.
#ifndef VANTIX_BMCEXPORTER_SELRULES_H
#define VANTIX_BMCEXPORTER_SELRULES_H

#include <memory>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}
namespace YAML {
class Node;
}

namespace bmcexport {

struct SelEventRule {
    std::string name;   // the name label of its series
    std::string regex;  // as written
    std::shared_ptr<const re2::RE2> compiled;

    // Whether the regex matches anywhere in text.
    bool Matches(const std::string& text) const;

    // Two rules are the same when they say the same.
    friend bool operator==(const SelEventRule& a, const SelEventRule& b) {
        return a.name == b.name && a.regex == b.regex;
    }
    friend bool operator!=(const SelEventRule& a, const SelEventRule& b) { return !(a == b); }
};

using SelEventRules = std::vector<SelEventRule>;

// The rule of name and regex compiled; false with *pWhy saying what is
// wrong with the regex.
bool CompileSelEventRule(const std::string& name, const std::string& regex, SelEventRule* out, std::string* pWhy);

// The rules of a sel_events list (null: none); false with *pWhy beginning
// with the line, " (line 7): rule 2 ...", for the caller to put the file's
// or the key's name before it.
bool ReadSelEventRules(const YAML::Node& list, SelEventRules* out, std::string* pWhy);

// The rules of a file of their own (--collector.sel-events.rules): the list
// itself, or a map of the one key sel_events, as a module has it. Read with
// ReadConfigFile (configfile.h): a file others may write is refused. *pWhy
// begins with the path.
bool LoadSelEventRulesFile(const std::string& path, SelEventRules* out, std::string* pWhy);

}  // namespace bmcexport

#endif
