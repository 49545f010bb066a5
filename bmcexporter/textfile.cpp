/*
 * Runs one scrape, renders it as text and sends that to standard output or into a file replaced in
 * one step. RunTextfile does the scrape and picks the exit status; WriteFileAtomically does the
 * replacing. A TempFile owns the temporary file, so an early return closes and removes it until
 * Keep is called after the rename.
 */
#include "textfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger.h"

namespace bmcexport {

namespace {

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    // mkstemp writes the chosen name over the X's in path_, which is why the object keeps its own
    // string. On failure path_ is emptied, so the destructor has nothing to unlink.
    explicit TempFile(std::string pattern) : path_(std::move(pattern)) {
        h_ = mkstemp(&path_[0]);
        if (h_ < 0) path_.clear();
    }
    ~TempFile() {
        const int saved = errno;
        if (h_ >= 0) close(h_);
        if (!path_.empty()) unlink(path_.c_str());
        errno = saved;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return h_; }
    const std::string& path() const { return path_; }
    // Closes it, reporting the error that a delayed write may only show now.
    int Close() {
        // h_ is given up before close, so the destructor does not close the descriptor again, even
        // when this close fails.
        const int h = h_;
        h_ = -1;
        return close(h) == 0 ? 0 : errno;
    }
    void Keep() { path_.clear(); }

private:
    std::string path_;
    int h_ = -1;
};

int WriteAll(int h, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(h, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int WriteFileAtomically(const std::string& path, const std::string& text, std::string* pWhat) {
    const size_t slash = path.rfind('/');
    // /a/m.prom gives /a and m.prom, m.prom alone gives . as its directory, and a path ending in a
    // slash leaves base empty and is refused.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        *pWhat = "file name";
        return EISDIR;
    }
    TempFile tmp(dir + "/." + base + ".XXXXXX");
    auto fail = [pWhat](const char* what, int err) {
        *pWhat = what;
        return err;
    };
    if (tmp.fd() < 0) return fail("create temporary file", errno);
    int err = WriteAll(tmp.fd(), text);
    if (err != 0) return fail("write", err);
    // Readable by the collector, which need not run as this user.
    if (fchmod(tmp.fd(), 0644) != 0) return fail("chmod", errno);
    // The data must be on disk before the rename, or a crash could leave path naming an incomplete
    // file.
    if (fsync(tmp.fd()) != 0) return fail("fsync", errno);
    if ((err = tmp.Close()) != 0) return fail("close", err);
    if (rename(tmp.path().c_str(), path.c_str()) != 0) return fail("rename", errno);
    // From here path holds the new text: an error below is reported but does not bring the old
    // file back.
    tmp.Keep();
    // The rename itself lasts only once the directory is on disk.
    const int hDir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (hDir < 0) return fail("open directory", errno);
    err = fsync(hDir) == 0 ? 0 : errno;
    close(hDir);
    if (err != 0) return fail("fsync directory", err);
    return 0;
}

int RunTextfile(const Options& options, const std::string& path) {
    Scraper scraper(options);
    const ScrapeResult result = scraper.Scrape();
    const std::string text = RenderText(result.families);
    if (path == "-") {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            ProcessLog().Error(std::string("standard output: ") + std::strerror(errno));
            return 1;
        }
    } else {
        std::string what;
        const int err = WriteFileAtomically(path, text, &what);
        if (err != 0) {
            ProcessLog().Error(path + ": " + what + ": " + std::strerror(err));
            return 1;
        }
    }
    // Checked last, so a failed write (1) takes precedence over a service that is down (3).
    if (!result.fUp) {
        ProcessLog().Error(ExplainDown(result, options).sentence + " (ipmi_up 0)");
        return 3;
    }
    return 0;
}

}  // namespace bmcexport
