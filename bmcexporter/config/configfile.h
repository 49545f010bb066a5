// configfile: reading a configuration file that says who may do what, so
// that a file others could have changed, or could read while it holds a
// secret, is refused before anything of it is used.
//
//   ConfigFile file;
//   std::string why;
//   if (!ReadConfigFile(path, &file, &why)) -> "PATH: " + why
//   if (file.fReadableByOthers) ...        // refuse it if it holds a secret
//   YAML::Node root;
//   if (!ParseYaml(file.text, {"pass"}, &root, &why)) -> "PATH: " + why
#ifndef VANTIX_BMCEXPORTER_CONFIGFILE_H
#define VANTIX_BMCEXPORTER_CONFIGFILE_H

#include <set>
#include <string>

namespace YAML {
class Node;
}

namespace bmcexport {

struct ConfigFile {
    std::string text;
    bool fReadableByOthers = false;  // mode has o+r
    std::string mode;                // "0644", for messages
};

// The whole regular file; false with why (in words, naming the fix) when it
// cannot be read, is not a regular file, or its group or others may write
// it.
bool ReadConfigFile(const std::string& path, ConfigFile* out, std::string* pWhy);

// The text's one YAML document, held to what a configuration file means,
// so that a slip is told as itself rather than read on as a value or said
// as the parser's consequence of it. False with why ("line N: ...", or
// "KEYS: ..." for where a map sits; never a value) for text that is not
// YAML, a control byte (yaml-cpp ends the text at a NUL), a line where the
// parser stops (it would take what came before for the whole file), a
// second document, a key given twice in one map (yaml-cpp keeps both, and
// a reader would take one of them), a quoted value that runs past its line
// (a quote left open swallows the lines after it), and a tab that indents.
// Beneath a key of secretKeys nothing is named: whatever it holds may be a
// password.
bool ParseYaml(const std::string& text, const std::set<std::string>& secretKeys, YAML::Node* out, std::string* pWhy);

// file relative to dir (the folder of the file that names it), or as it is
// when absolute.
std::string ResolveBeside(const std::string& dir, const std::string& file);

// The folder part of path, "." for a bare name.
std::string FolderOf(const std::string& path);

}  // namespace bmcexport

#endif
