/*
 * Turns YAML lists of name and regex into compiled RE2 patterns and tests event texts against
 * them. A file is parsed first and its list handed to the same reader that takes a list node
 * directly; that reader checks each item, compiles its regex and compares its name with those
 * before it. A failure returns false with a text that outer levels put their own context before.
 * The caller's list is replaced only once the whole input is accepted, so a refusal leaves it as
 * it was.
 */
#include "selrules.h"

#include <map>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "configfile.h"

namespace bmcexport {

namespace {

std::string LineOf(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? "" : " (line " + std::to_string(mark.line + 1) + ")";
}

bool Refuse(const YAML::Node& node, const std::string& what, std::string* pWhy) {
    *pWhy = LineOf(node) + ": " + what;
    return false;
}

// "rule 2" or, once its name is known, "rule 2 (fan_failure)".
std::string Which(std::size_t n, const std::string& name = "") {
    std::string which = "rule " + std::to_string(n);
    if (!name.empty()) which += " (" + name + ")";
    return which;
}

bool ReadRule(const YAML::Node& item, std::size_t n, SelEventRule* out, std::string* pWhy) {
    if (!item.IsMap()) return Refuse(item, Which(n) + " must be a map of name and regex", pWhy);
    // Both start as null nodes, so a key the item lacks is caught by the same checks as one
    // written without a value.
    YAML::Node name, regex;
    for (const auto& kv : item) {
        // A key that is itself a list or a map makes as() throw; ReadSelEventRules catches it.
        const std::string key = kv.first.as<std::string>();
        if (key == "name") {
            name = kv.second;
        } else if (key == "regex") {
            regex = kv.second;
        } else {
            return Refuse(kv.first, Which(n) + ": unknown key " + key + "; a rule has a name and a regex alone", pWhy);
        }
    }
    // Its series are told apart by the name alone.
    if (!name.IsDefined() || name.IsNull() || (name.IsScalar() && name.Scalar().empty()))
        return Refuse(item, Which(n) + " has no name, which its series are told apart by", pWhy);
    if (!name.IsScalar()) return Refuse(name, Which(n) + ": name must be a single value", pWhy);
    const std::string& text = name.Scalar();
    // A missing regex would match every entry, which says so better.
    if (!regex.IsDefined() || regex.IsNull())
        return Refuse(item, Which(n, text) + " has no regex (regex: \"\" matches every entry)", pWhy);
    if (!regex.IsScalar()) return Refuse(regex, Which(n, text) + ": regex must be a single value", pWhy);
    std::string why;
    if (!CompileSelEventRule(text, regex.Scalar(), out, &why)) return Refuse(regex, Which(n, text) + ": " + why, pWhy);
    return true;
}

}  // namespace

bool SelEventRule::Matches(const std::string& text) const {
    // A rule that was never compiled matches nothing.
    return compiled != nullptr && RE2::PartialMatch(text, *compiled);
}

bool CompileSelEventRule(const std::string& name, const std::string& regex, SelEventRule* out, std::string* pWhy) {
    // Go's regexp: RE2's syntax and UTF-8 text; the failure is told here,
    // not on standard error.
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(regex, options);
    if (!compiled->ok()) {
        *pWhy = "the regex \"" + regex + "\" is not one in Go's (RE2's) syntax: " + compiled->error();
        return false;
    }
    // Written only after the regex compiled, so a refused one leaves *out untouched.
    out->name = name;
    out->regex = regex;
    out->compiled = std::move(compiled);
    return true;
}

bool ReadSelEventRules(const YAML::Node& list, SelEventRules* out, std::string* pWhy) {
    SelEventRules rules;
    if (list.IsDefined() && !list.IsNull()) {
        if (!list.IsSequence()) return Refuse(list, "must be a list of rules, each a map of name and regex", pWhy);
        std::map<std::string, std::size_t> named;  // name -> its rule's place
        try {
            for (const YAML::Node& item : list) {
                // Places count from 1, and rules holds just the items accepted so far.
                const std::size_t n = rules.size() + 1;
                SelEventRule rule;
                if (!ReadRule(item, n, &rule, pWhy)) return false;
                // With the names ecc, fan, ecc the third emplace inserts nothing and yields the
                // first entry, so the message says that rule 3 has rule 1's name. The map keeps
                // its own copy of the name, which lets the rule be moved away below.
                const auto taken = named.emplace(rule.name, n);
                if (!taken.second)
                    return Refuse(item,
                                  Which(n) + ": the name \"" + rule.name + "\" is " + Which(taken.first->second) +
                                      "'s too; each rule's series are told apart by its name",
                                  pWhy);
                rules.push_back(std::move(rule));
            }
        } catch (const YAML::Exception& e) {
            *pWhy = " (line " + std::to_string(e.mark.line + 1) + "): " + e.msg;
            return false;
        }
    }
    *out = std::move(rules);
    return true;
}

bool LoadSelEventRulesFile(const std::string& path, SelEventRules* out, std::string* pWhy) {
    ConfigFile file;
    std::string why;
    if (!ReadConfigFile(path, &file, &why)) {
        *pWhy = path + ": " + why;
        return false;
    }
    YAML::Node root;
    if (!ParseYaml(file.text, {}, &root, &why)) {
        *pWhy = path + ": " + why;
        return false;
    }
    YAML::Node list = root;
    // A module's key as it stands, pasted whole.
    if (root.IsMap()) {
        for (const auto& kv : root) {
            if (kv.first.IsScalar() && kv.first.Scalar() == "sel_events") continue;
            *pWhy = path + LineOf(kv.first) + ": the file holds a list of rules, or sel_events: alone";
            return false;
        }
        // list shares root's node, and yaml-cpp's assignment redirects that node: root must not be
        // read as the map after this. An empty map gives an undefined node here, which counts as
        // no rules.
        list = root["sel_events"];
        if (!ReadSelEventRules(list, out, &why)) {
            *pWhy = path + ": sel_events" + why;
            return false;
        }
        return true;
    }
    if (!ReadSelEventRules(list, out, &why)) {
        *pWhy = path + why;
        return false;
    }
    return true;
}

}  // namespace bmcexport
