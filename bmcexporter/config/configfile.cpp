#include "configfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace bmcexport {

namespace {

std::string ModeText(mode_t mode) {
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}

std::string LineText(std::size_t line) { return "line " + std::to_string(line + 1); }

std::size_t LineAt(const std::string& text, std::size_t pos) {
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// The closing quote of the quoted scalar that opens at pos, as YAML reads
// it ('' within single quotes, a backslash's next byte within double
// quotes); npos when the text ends first.
std::size_t QuoteEnd(const std::string& text, std::size_t pos) {
    const char quote = text[pos];
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            return i;
        }
    }
    return std::string::npos;
}

// Every value of these files is one line: a quoted one that runs past its
// line is a quote left open, which took the lines after it as its text.
// "" when the quote at pos closes on its line.
std::string QuoteProblem(const std::string& text, std::size_t pos) {
    const std::size_t end = QuoteEnd(text, pos);
    const std::size_t eol = text.find('\n', pos);
    if (end != std::string::npos && (eol == std::string::npos || end < eol)) return "";
    const std::size_t line = LineAt(text, pos);
    if (end == std::string::npos)
        return LineText(line) + ": the quote opened here is never closed; close it on this line";
    return LineText(line) + ": the quote opened here closes only on " + LineText(LineAt(text, end)) +
           ", taking the lines between as its value; close it on " + LineText(line);
}

const char kTab[] = ": a tab indents this line; YAML indents with spaces alone";

// Where the parser failed, a slip before that point is likely what it
// stumbled on, lines later: the first tab that indents a line, or the
// first quoted value that runs past its line. A plain reading of lines
// (comments, flow brackets, block scalars' text skipped), for the message
// alone: the parser has refused the text already. "" when there is none
// up to line last.
std::string FirstSlip(const std::string& text, std::size_t last) {
    std::size_t line = 0, start = 0;
    int flow = 0;                 // [ and { open across lines
    std::size_t blockIndent = 0;  // lines indented past it are a block scalar's text
    bool fBlock = false;
    while (start < text.size() && line <= last) {
        std::size_t eol = text.find('\n', start);
        if (eol == std::string::npos) eol = text.size();
        std::size_t i = start;
        while (i < eol && text[i] == ' ') ++i;
        const std::size_t spaces = i - start;
        std::size_t content = i;
        while (content < eol && (text[content] == ' ' || text[content] == '\t')) ++content;
        const bool fBlank = content == eol || text[content] == '\r';
        if (fBlock && (fBlank || spaces > blockIndent)) {
            start = eol + 1;
            ++line;
            continue;
        }
        fBlock = false;
        // Inside brackets a tab is white space like any other.
        if (flow == 0 && content != i) return LineText(line) + kTab;
        bool fToken = true;  // where a quoted scalar may open
        for (std::size_t k = content; k < eol; ++k) {
            const char c = text[k];
            const bool fSpaceAfter = k + 1 == eol || text[k + 1] == ' ' || text[k + 1] == '\t' || text[k + 1] == '\r';
            if (c == '#' && (k == content || text[k - 1] == ' ' || text[k - 1] == '\t')) break;
            if (fToken && (c == '"' || c == '\'')) {
                std::string problem = QuoteProblem(text, k);
                if (!problem.empty()) return problem;
                k = QuoteEnd(text, k);
                fToken = false;
            } else if (fToken && flow == 0 && (c == '|' || c == '>')) {
                fBlock = true;
                blockIndent = spaces;
                break;
            } else if (c == '[' || c == '{') {
                ++flow;
                fToken = true;
            } else if (c == ']' || c == '}') {
                flow = flow > 0 ? flow - 1 : 0;
                fToken = false;
            } else if (c == ',' && flow > 0) {
                fToken = true;
            } else if ((c == ':' || ((c == '-' || c == '?') && fToken)) && fSpaceAfter) {
                fToken = true;
            } else if (c != ' ' && c != '\t') {
                fToken = false;
            }
        }
        start = eol + 1;
        ++line;
    }
    return "";
}

// yaml-cpp's words with what they quote of the text taken off: an escape
// it does not know may stand inside a password.
std::string ParserWords(const std::string& msg) {
    const std::string::size_type colon = msg.find(": ");
    return colon == std::string::npos ? msg : msg.substr(0, colon);
}

// What YAML does not allow in a file (C0 controls but tab and line ends,
// and DEL): yaml-cpp takes a NUL for the end of the text, and drops what
// follows unsaid. "" when there is none.
std::string ControlByte(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return LineText(LineAt(text, i)) + ": a control byte, which YAML does not take; the file is text";
    }
    return "";
}

// The documents after the first, as events: their start and whether one
// holds more than nothing.
class Documents : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { fContent = true; }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {
        fContent = true;
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        fContent = true;
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        fContent = true;
    }
    void OnMapEnd() override {}

    YAML::Mark start;
    bool fContent = false;
};

// Past the first document, whose tree YAML::Load makes: a second one that
// holds anything, or a parser that stopped where it stood (yaml-cpp 0.7
// then reads nothing more and, asked again, gives an empty document at the
// same place for ever; YAML::Load would have taken the first of them for
// the whole file).
std::string MoreDocuments(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Documents first;
    if (!parser.HandleNextDocument(first)) return "";
    YAML::Mark last = first.start;
    for (;;) {
        Documents next;
        if (!parser.HandleNextDocument(next)) return "";
        const std::size_t line = next.start.is_null() ? 0 : static_cast<std::size_t>(next.start.line);
        if (next.start.pos <= last.pos)
            return LineText(line) + ": not valid YAML: nothing from here on reads as a document";
        if (next.fContent) return LineText(line) + ": a second YAML document (after ---); the file is one";
        last = next.start;
    }
}

// The parsed tree's checks, with where each map sits for the message.
class YamlChecks {
public:
    YamlChecks(const std::string& text, const std::set<std::string>& secretKeys)
        : text_(text), secretKeys_(secretKeys) {}

    bool Check(const YAML::Node& node, const std::string& where, std::string* pWhy) {
        if (node.IsScalar()) return Quoted(node, pWhy);
        // An alias is the node it names, at its mark: each list or map is
        // checked once, however many aliases repeat it (nested ones would
        // otherwise cost as many visits as their product).
        const YAML::Mark mark = node.Mark();
        if ((node.IsSequence() || node.IsMap()) && !mark.is_null() && !checked_.insert(mark.pos).second) return true;
        if (node.IsSequence()) {
            std::size_t n = 0;
            for (const YAML::Node& item : node)
                if (!Check(item, Within(where, "item " + std::to_string(++n)), pWhy)) return false;
            return true;
        }
        if (!node.IsMap()) return true;
        std::map<std::string, std::size_t> seen;  // key -> its line
        for (const auto& kv : node) {
            if (!kv.first.IsScalar()) continue;
            if (!Quoted(kv.first, pWhy)) return false;
            const std::string& key = kv.first.Scalar();
            const std::size_t line = kv.first.Mark().is_null() ? 0 : static_cast<std::size_t>(kv.first.Mark().line);
            const auto first = seen.emplace(key, line);
            if (!first.second) {
                *pWhy = where.empty() ? "" : where + ": ";
                *pWhy += key + " is on " + LineText(first.first->second) + " and again on " + LineText(line) +
                         "; give it once";
                return false;
            }
            if (secretKeys_.count(key) != 0 && !kv.second.IsScalar()) continue;
            if (!Check(kv.second, Within(where, key), pWhy)) return false;
        }
        return true;
    }

private:
    static std::string Within(const std::string& where, const std::string& part) {
        if (where.empty()) return part;
        return where + (part.compare(0, 5, "item ") == 0 ? " " : ".") + part;
    }

    // A scalar's text starts at its mark; a quote there opens it.
    bool Quoted(const YAML::Node& node, std::string* pWhy) const {
        const YAML::Mark mark = node.Mark();
        if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) return true;
        const std::size_t pos = static_cast<std::size_t>(mark.pos);
        if (text_[pos] != '"' && text_[pos] != '\'') return true;
        *pWhy = QuoteProblem(text_, pos);
        return pWhy->empty();
    }

    const std::string& text_;
    const std::set<std::string>& secretKeys_;
    std::set<int> checked_;  // the marks of lists and maps checked
};

}  // namespace

bool ParseYaml(const std::string& text, const std::set<std::string>& secretKeys, YAML::Node* out, std::string* pWhy) {
    *pWhy = ControlByte(text);
    if (!pWhy->empty()) return false;
    YAML::Node root;
    try {
        root = YAML::Load(text);
        *pWhy = MoreDocuments(text);
        if (!pWhy->empty()) return false;
    } catch (const YAML::Exception& e) {
        const std::size_t line = e.mark.is_null() ? LineAt(text, text.size()) : static_cast<std::size_t>(e.mark.line);
        *pWhy = FirstSlip(text, line);
        if (pWhy->empty()) *pWhy = LineText(line) + ": not valid YAML: " + ParserWords(e.msg);
        return false;
    }
    std::string why;
    YamlChecks checks(text, secretKeys);
    if (!checks.Check(root, "", &why)) {
        *pWhy = why;
        return false;
    }
    *out = root;
    return true;
}

bool ReadConfigFile(const std::string& path, ConfigFile* out, std::string* pWhy) {
    const int h = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (h < 0) {
        *pWhy = "cannot read: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st;
    bool fOk = fstat(h, &st) == 0;
    if (!fOk) {
        *pWhy = "cannot examine: " + std::string(std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        *pWhy = "not a regular file";
        fOk = false;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *pWhy = "mode " + ModeText(st.st_mode) + " lets " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
                " change it; make it writable by its owner only (chmod go-w)";
        fOk = false;
    }
    std::string text;
    char buf[4096];
    while (fOk) {
        const ssize_t cb = read(h, buf, sizeof(buf));
        if (cb < 0 && errno == EINTR) continue;
        if (cb < 0) {
            *pWhy = "cannot read: " + std::string(std::strerror(errno));
            fOk = false;
        }
        if (cb <= 0) break;
        text.append(buf, static_cast<size_t>(cb));
    }
    close(h);
    if (!fOk) return false;
    out->text = std::move(text);
    out->fReadableByOthers = (st.st_mode & S_IROTH) != 0;
    out->mode = ModeText(st.st_mode);
    return true;
}

std::string ResolveBeside(const std::string& dir, const std::string& file) {
    if (file.empty() || file[0] == '/') return file;
    return dir + "/" + file;
}

std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace bmcexport
