/*
 * Holds the service's request pipe open across the drop of root, and turns scrapes into text with
 * a log record when the cause of failure changes. RequestPipe::Open keeps a write-only descriptor
 * with the device and inode it belongs to; Changed later compares those with what the path names.
 * Text scrapes, finds the cause of a failed scrape, and compares its name with the last one
 * reported, under a lock, since several threads may scrape.
 */
#include "local.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger.h"

namespace bmcexport {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

RequestPipe::~RequestPipe() {
    if (h_ >= 0) close(h_);
}

bool RequestPipe::Open(const std::string& path, std::string* pWhy) {
    path_ = path;
    // Read and write first: that open waits for nobody and succeeds with no
    // service running. Through it the path is opened again write-only, the
    // end that is kept: a write to it fails with EPIPE whenever no service
    // reads, which is how a stopped service shows.
    const int hBoth = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (hBoth < 0) {
        // path_ is already set and h_ stays -1, so Changed can still notice a pipe that appears
        // later.
        if (errno == ENOENT) return true;
        *pWhy = Errno("cannot open the request pipe " + path);
        return false;
    }
    struct stat both, held;
    if (fstat(hBoth, &both) != 0 || !S_ISFIFO(both.st_mode)) {
        close(hBoth);
        *pWhy = path + " is not a FIFO: not the request pipe of the service";
        return false;
    }
    const int h = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    // close may overwrite errno, and the message below needs the one from open.
    const int saved = errno;
    close(hBoth);
    if (h < 0) {
        errno = saved;
        *pWhy = Errno("cannot open the request pipe " + path);
        return false;
    }
    // The path was resolved twice, so it may name another file by now; only the same device and
    // inode prove that the FIFO checked above is the one held.
    if (fstat(h, &held) != 0 || held.st_dev != both.st_dev || held.st_ino != both.st_ino) {
        close(h);
        *pWhy = path + " changed while it was opened";
        return false;
    }
    h_ = h;
    dev_ = held.st_dev;
    ino_ = held.st_ino;
    return true;
}

bool RequestPipe::Changed(std::string* pWhy) const {
    struct stat st;
    // lstat does not follow a symbolic link, so a link put at the path shows its own inode and
    // counts as a change.
    if (lstat(path_.c_str(), &st) != 0) return false;
    if (h_ < 0) {
        *pWhy = "the request pipe " + path_ +
                " has appeared since the start, and an unprivileged process cannot open it: start again to use it";
        return true;
    }
    if (st.st_dev == dev_ && st.st_ino == ino_) return false;
    *pWhy = "the request pipe " + path_ +
            " was made anew (another file than the one opened at start), and an unprivileged process cannot open "
            "it: start again to use it";
    return true;
}

std::string LocalScrapes::Text() {
    const auto t0 = std::chrono::steady_clock::now();
    const ScrapeResult result = scraper_.Scrape();
    if (ProcessLog().Enabled(LogLevel::kDebug)) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%.3f",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ProcessLog().Debug("scraped the service", {{"up", result.fUp ? "1" : "0"}, {"duration_seconds", sz}});
    }
    const bmcclient::Failure why = result.fUp ? bmcclient::Failure{} : ExplainDown(result, options_);
    {
        // Held only to compare and log, not while scraping. With causes A, A, B, none in turn, it
        // logs A, nothing, B, then the recovery.
        std::lock_guard<std::mutex> hold(reportLock_);
        if (why.name != reported_) {
            if (!why.name.empty())
                ProcessLog().Error(why.sentence + " (ipmi_up 0)");
            else
                ProcessLog().Info("the service at " + options_.requestPipe + " and its BMC answer again");
            reported_ = why.name;
        }
    }
    return RenderText(result.families);
}

}  // namespace bmcexport
