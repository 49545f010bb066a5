/*
 * Builds the name and the sentence of a Failure in two ways. ExplainStatus serves a question that
 * was answered with a failure status: it tries the fixed advice of StatusAdvice first, then reads
 * the status as a controller's completion code, and last says that the client does not know it.
 * ExplainNoAnswer serves a question without an answer and works from the link's Result and the
 * errno handed in with it. FailureJson writes either kind as JSON. Nothing is kept between calls;
 * status names and JSON escaping come from StatusName and JsonString.
 */
#include "bmcexplain.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bmcformat.h"
#include "sysmgmt_errors.h"

namespace bmcclient {

namespace {

// What a status means and what to do about it, after "WHAT: ".
const char* StatusAdvice(ErrorType status) {
    // Each text is the meaning, a semicolon, then the remedy. ExplainStatus puts the status's name
    // before the first semicolon, so a new text must not use one inside its meaning.
    switch (status) {
    case ERR_NO_PACKAGE: return "there is no such package; bmcquery info counts the packages there are";
    case ERR_NO_SENSOR: return "there is no such sensor; bmcquery sensors lists the sensors there are";
    case ERR_NO_CONTROLLER:
        return "this package has no controller of its own to ask; its sensors are still read (bmcquery sensors)";
    case ERR_NO_ENTRY: return "no event log entry can have that record ID; bmcquery sel lists the entries there are";
    case ERR_BUFFER_TOO_SMALL:
        return "the answer does not fit in the service's reply, a fault of the service; report it with the question "
               "asked";
    case ERR_SYSTEM_UNAVAILABLE:
        return "the service has not opened the BMC yet; wait until it serves (bmcquery(1) shows how) and ask again";
    case SYSMGMT_ERR_NOT_REGISTERED:
    case SYSMGMT_ERR_INVALID_ARGUMENT:
        return "the management library refused the service's call, a fault of the service; report it with the "
               "question asked";
    case SYSMGMT_ERR_SETTINGS:
        return "the service's settings file was refused; mend it (sysmgmt.conf(5); the service's log names the line) "
               "and restart bmccache";
    case SYSMGMT_ERR_NO_INTERFACE:
        return "the service found no in-band IPMI device on this machine; load the kernel's ipmi_si and "
               "ipmi_devintf modules, or give the BMC's LAN address in sysmgmt.conf(5), and restart bmccache";
    case SYSMGMT_ERR_CONNECT:
        return "the BMC refused the service's LAN session; check the user, password and privilege in "
               "sysmgmt.conf(5) against the BMC's, and restart bmccache";
    case SYSMGMT_ERR_TIMEOUT:
        return "the BMC did not answer the service in time; check that the BMC is powered and reachable, then ask "
               "again";
    case SYSMGMT_ERR_CANCELLED: return "the question was given up because its asker stopped; ask again";
    case SYSMGMT_ERR_TRANSPORT:
        return "the service's connection to the BMC failed; check the way to the BMC (its network, or the in-band "
               "device) and the service's log";
    case SYSMGMT_ERR_BAD_RESPONSE:
        return "the BMC's answer was too short or not for this question; ask again, and if it persists look at the "
               "BMC's firmware";
    case SYSMGMT_ERR_READING_UNAVAILABLE:
        return "the sensor says it has no reading now (its device may be absent or powered off); the other sensors "
               "still read";
    case SYSMGMT_ERR_SCANNING_DISABLED:
        return "the sensor's controller does not scan it, so it has no reading; the other sensors still read";
    case SYSMGMT_ERR_NO_RECORD:
        return "the BMC's sensor data record repository is empty or unreadable, so the service knows no sensors; "
               "look at the BMC";
    case SYSMGMT_ERR_BRIDGE:
        return "the BMC found no controller at this package's address to pass the question to; check that the board "
               "is present and powered";
    case SYSMGMT_ERR_BAD_RECORD:
        return "the sensor's data record cannot be decoded, so its reading cannot be converted; bmcquery sdr shows "
               "the record";
    case SYSMGMT_ERR_NOT_SUPPORTED: return "not supported by the BMC; this server cannot give it";
    // Null tells ExplainStatus to go on and try the status as a completion code.
    default: return nullptr;
    }
}

// An errno of 0 is kept from strerror, whose text for it would tell of success in the middle of a
// failure. The result is a copy, so a later strerror call cannot change it.
std::string ErrnoText(int err) { return err != 0 ? std::strerror(err) : "no cause given"; }

// "owned by root, mode 0700", or "" when the pipe cannot be looked at.
std::string PipeOwnership(const std::string& pipe) {
    struct stat st;
    // stat needs no right to read or write the pipe itself, only search permission on the
    // directories above it, so it can work just where opening the pipe was refused.
    if (stat(pipe.c_str(), &st) != 0) return "";
    // The number stands when the uid has no passwd entry, or when the entry does not fit the
    // buffer and getpwuid_r fails.
    std::string owner = std::to_string(st.st_uid);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    // pw_name points into buffer, so the name has to be copied into owner while buffer is still
    // alive.
    if (getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        owner = found->pw_name;
    char sz[16];
    // st_mode also holds the file type, which the mask removes: a FIFO with st_mode 010600 gives
    // "0600". The set-id and sticky bits stay, in the first digit.
    std::snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "owned by " + owner + ", mode " + sz;
}

}  // namespace

// Expects the bare code byte, not a whole status. A code without a text gives "" and not null,
// since ExplainStatus builds a std::string from the result.
const char* CompletionCodeText(Byte bCode) {
    switch (bCode) {
    case 0xC0: return "node busy";
    case 0xC1: return "invalid command";
    case 0xC2: return "command invalid for the given LUN";
    case 0xC3: return "timeout while processing the command";
    case 0xC4: return "out of space";
    case 0xC5: return "reservation cancelled or invalid";
    case 0xC6: return "request data truncated";
    case 0xC7: return "request data length invalid";
    case 0xC8: return "request data field length limit exceeded";
    case 0xC9: return "parameter out of range";
    case 0xCA: return "cannot return the number of requested data bytes";
    case 0xCB: return "requested sensor, data, or record not present";
    case 0xCC: return "invalid data field in request";
    case 0xCD: return "command illegal for the specified sensor or record type";
    case 0xCE: return "command response could not be provided";
    case 0xCF: return "cannot execute a duplicated request";
    case 0xD0: return "SDR repository in update mode";
    case 0xD1: return "device firmware in update mode";
    case 0xD2: return "BMC initialization in progress";
    case 0xD3: return "destination unavailable";
    case 0xD4: return "insufficient privilege level";
    case 0xD5: return "not supported in the present state";
    case 0xD6: return "sub-function disabled or unavailable";
    case 0xFF: return "unspecified error";
    default: return "";
    }
}

// For ERR_NO_PACKAGE and "package 2" the sentence becomes "package 2: there is no such package
// (ERR_NO_PACKAGE); bmcquery info counts the packages there are".
Failure ExplainStatus(ErrorType status, const std::string& what) {
    Failure f{StatusName(status), what + ": "};
    if (const char* advice = StatusAdvice(status)) {
        // The status's name after the first clause, for those who search
        // for it.
        std::string text = advice;
        // Only the first semicolon counts: the advice for SYSMGMT_ERR_SETTINGS has another one
        // inside its brackets. A text without one gets the name at its end.
        const size_t end = text.find(';');
        text.insert(end == std::string::npos ? text.size() : end, " (" + f.name + ")");
        f.sentence += text;
    } else if (SysMgmtIsCompletionCode(status)) {
        // The controller's code is the low byte of such a status. D4h reads "completion code D4h
        // (insufficient privilege level); the BMC cannot answer this question".
        const Byte bCode = static_cast<Byte>(status & 0xFF);
        const std::string meaning = CompletionCodeText(bCode);
        char sz[64];
        std::snprintf(sz, sizeof(sz), "the BMC refused it with completion code %02Xh", static_cast<unsigned>(bCode));
        f.sentence += sz;
        if (!meaning.empty()) f.sentence += " (" + meaning + ")";
        // Busy, timed out and still initializing are states that pass, so these codes get the
        // advice to retry.
        f.sentence += bCode == 0xC0 || bCode == 0xC3 || bCode == 0xD2 ? "; ask again in a moment"
                                                                      : "; the BMC cannot answer this question";
    } else {
        // StatusName falls back to a hexadecimal number, so even here the reader has something to
        // search for.
        f.sentence += "the service answered with status " + f.name + ", which this client does not know; bmcquery " +
                      "and bmccache may come from different releases (bmcquery --version)";
    }
    return f;
}

// Chooses by r first and then, for kNoService and kTimeout, by err. The errno is an argument and
// not read from the global, so calls made here, such as stat in PipeOwnership, cannot replace it.
// Both strings in hint must be non-null, since they are appended to a std::string.
Failure ExplainNoAnswer(const std::string& pipe, Result r, int err, int timeoutMs, const TimeoutHint& hint) {
    Failure f;
    switch (r) {
    case Result::kNoService:
        // A refused open proves nothing about whether the service runs, so this case has its own
        // name and returns before the advice to start bmccache is added.
        if (err == EACCES || err == EPERM) {
            const std::string ownership = PipeOwnership(pipe);
            f.name = "PERMISSION_DENIED";
            f.sentence = "this user may not write the service's request pipe " + pipe + " (" + ErrnoText(err) +
                         (ownership.empty() ? "" : "; " + ownership) +
                         "), so the service cannot be asked from here though it may well be running; ask as root " +
                         "or as the pipe's owner";
            return f;
        }
        f.name = "NO_SERVICE";
        f.sentence = "no service at " + pipe + ": ";
        if (err == ENOENT) {
            f.sentence += "the request pipe does not exist, so bmccache is not running";
        } else if (err == ENXIO) {
            // Opening a FIFO for writing without blocking fails with ENXIO when no process has it
            // open for reading: the pipe exists, but nobody listens.
            f.sentence += "nobody serves the request pipe (" + ErrnoText(err) + "), so bmccache is not running";
        } else {
            // Another errno gives only its own text, without the claim that bmccache is not
            // running.
            f.sentence += ErrnoText(err);
        }
        f.sentence += "; start it (systemctl start bmccache) and wait until it serves";
        return f;
    case Result::kTimeout:
        f.name = "NO_ANSWER";
        // The wait was ended from this side, so the time waited and the advice to wait longer
        // would mislead. The name stays NO_ANSWER.
        if (err == ECANCELED) {
            f.sentence = "the question to the service at " + pipe + " was given up: this program is stopping";
            return f;
        }
        // With timeoutMs 200 and the hint "--timeout", "5000 ms" this says "within 200 ms" and
        // advises "a longer --timeout (default 5000 ms)".
        f.sentence = "no answer from the service at " + pipe + " within " + std::to_string(timeoutMs) +
                     " ms: it is busy or waits on its BMC; ask again, with a longer " + hint.option + " (default " +
                     hint.fallback + ") if it persists, and see the service's log";
        return f;
    case Result::kBadResponse:
        f.name = "BAD_RESPONSE";
        f.sentence = "the service at " + pipe + " gave a malformed answer; this client and bmccache must come from " +
                     "the same release: install them together";
        return f;
    default:
        // A Result without a case above lands here, so a value added to the enum is reported as a
        // local failure until it gets its own case.
        f.name = "SYSTEM";
        f.sentence = "asking the service at " + pipe + " failed here: " + ErrnoText(err) +
                     "; the reply FIFO is made under /tmp, which must be writable";
        return f;
    }
}

// Both values pass through JsonString, so a quote or backslash in the pipe's path or the caller's
// text cannot break the object.
std::string FailureJson(const Failure& f) {
    return "{\"status\": " + JsonString(f.name) + ", \"error\": " + JsonString(f.sentence) + "}";
}

}  // namespace bmcclient
