// configfile: reading a configuration file that says who may do what, so
// that a file others could have changed, or could read while it holds a
// secret, is refused before anything of it is used.
//
//   ConfigFile file;
//   std::string why;
//   if (!ReadConfigFile(path, &file, &why)) -> "PATH: " + why
//   if (file.fReadableByOthers) ...        // refuse it if it holds a secret
#ifndef VANTIX_BMCEXPORTER_CONFIGFILE_H
#define VANTIX_BMCEXPORTER_CONFIGFILE_H

#include <string>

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

// file relative to dir (the folder of the file that names it), or as it is
// when absolute.
std::string ResolveBeside(const std::string& dir, const std::string& file);

// The folder part of path, "." for a bare name.
std::string FolderOf(const std::string& path);

}  // namespace bmcexport

#endif
