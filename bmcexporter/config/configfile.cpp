#include "configfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bmcexport {

namespace {

std::string ModeText(mode_t mode) {
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}

}  // namespace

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
