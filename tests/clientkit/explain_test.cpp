// Every status the service or the library can give, and every way a
// question can go unanswered, as a sentence for the person who asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bmcexplain.h"
#include "bmcformat.h"
#include "sysmgmt_errors.h"

namespace {

// Two passes: the first checks the shape of the sentence for every named code, the second the
// exact wording where the sentence is built from a number in the status.
TEST(ExplainStatus, EveryCodeSaysWhatWasAskedItsNameAndWhatToDo) {
    // The list is kept by hand, so a status added to the headers is checked only once it is added
    // here too.
    const ErrorType codes[] = {
        ERR_BUFFER_TOO_SMALL,
        ERR_SYSTEM_UNAVAILABLE,
        ERR_NO_CONTROLLER,
        ERR_NO_SENSOR,
        ERR_NO_PACKAGE,
        ERR_NO_ENTRY,
        SYSMGMT_ERR_NOT_REGISTERED,
        SYSMGMT_ERR_SETTINGS,
        SYSMGMT_ERR_NO_INTERFACE,
        SYSMGMT_ERR_CONNECT,
        SYSMGMT_ERR_TIMEOUT,
        SYSMGMT_ERR_TRANSPORT,
        SYSMGMT_ERR_BAD_RESPONSE,
        SYSMGMT_ERR_READING_UNAVAILABLE,
        SYSMGMT_ERR_SCANNING_DISABLED,
        SYSMGMT_ERR_NO_RECORD,
        SYSMGMT_ERR_BRIDGE,
        SYSMGMT_ERR_INVALID_ARGUMENT,
        SYSMGMT_ERR_BAD_RECORD,
        SYSMGMT_ERR_NOT_SUPPORTED,
        SYSMGMT_ERR_CANCELLED,
    };
    for (ErrorType code : codes) {
        // The second argument says what was asked, and the sentence must open with it followed by
        // a colon, so that a reader of several failures can tell which question each belongs to.
        const bmcclient::Failure f = bmcclient::ExplainStatus(code, "package 1");
        SCOPED_TRACE(f.name);
        // The name is compared with StatusName rather than with a literal, which keeps the two
        // functions in step without repeating the names here.
        EXPECT_EQ(f.name, bmcclient::StatusName(code));
        EXPECT_EQ(f.sentence.rfind("package 1: ", 0), 0u) << f.sentence;
        EXPECT_NE(f.sentence.find(" (" + f.name + ")"), std::string::npos) << f.sentence;
        // A meaning, then what to do.
        EXPECT_NE(f.sentence.find("; "), std::string::npos) << f.sentence;
    }
    // A completion code travels in the low byte of the status, on top of
    // SYSMGMT_ERR_COMPLETION_BASE. C0h is known and passing, so the advice is to ask again; CBh is
    // known but final; 80h has no meaning to show, so the parentheses are left out. The last
    // status is in no known range and is printed as eight hexadecimal digits.
    struct Case {
        ErrorType status;
        const char* sentence;
    } cases[] = {
        {SYSMGMT_ERR_COMPLETION_BASE | 0xC0,
         "chassis status: the BMC refused it with completion code C0h (node busy); ask again in a moment"},
        {SYSMGMT_ERR_COMPLETION_BASE | 0xCB,
         "chassis status: the BMC refused it with completion code CBh (requested sensor, data, or record not "
         "present); the BMC cannot answer this question"},
        {SYSMGMT_ERR_COMPLETION_BASE | 0x80,
         "chassis status: the BMC refused it with completion code 80h; the BMC cannot answer this question"},
        {0x00100999,
         "chassis status: the service answered with status 0x00100999, which this client does not know; bmcquery "
         "and bmccache may come from different releases (bmcquery --version)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(bmcclient::ExplainStatus(c.status, "chassis status").sentence, c.sentence);
    }
}

TEST(ExplainNoAnswer, StoppedRefusedSlowAndMalformedAreToldApart) {
    // The hint carries the option to name and the default to quote. It is separate from the 250 ms
    // passed below as the wait that ran out, and the timeout sentence must show both numbers, each
    // in its place.
    const bmcclient::TimeoutHint hint{"--timeout", "5000 ms"};
    // The result alone does not settle the sentence: kNoService appears three times, and errno
    // separates a pipe that does not exist (ENOENT), one that nobody reads (ENXIO) and one this
    // user may not write (EACCES). The last even changes the name, since the service may be
    // running. Rows whose cause is not a system error pass 0.
    struct Case {
        bmcclient::Result r;
        int err;
        const char* name;
        const char* start;  // how the sentence begins
    } cases[] = {
        {bmcclient::Result::kNoService, ENOENT, "NO_SERVICE",
         "no service at /nonexistent/pipe.in: the request pipe does not exist, so bmccache is not running; start it"},
        {bmcclient::Result::kNoService, ENXIO, "NO_SERVICE",
         "no service at /nonexistent/pipe.in: nobody serves the request pipe (No such device or address)"},
        {bmcclient::Result::kNoService, EACCES, "PERMISSION_DENIED",
         "this user may not write the service's request pipe /nonexistent/pipe.in (Permission denied), so the "
         "service cannot be asked from here though it may well be running"},
        {bmcclient::Result::kTimeout, 0, "NO_ANSWER",
         "no answer from the service at /nonexistent/pipe.in within 250 ms: it is busy or waits on its BMC; ask "
         "again, with a longer --timeout (default 5000 ms)"},
        {bmcclient::Result::kBadResponse, 0, "BAD_RESPONSE",
         "the service at /nonexistent/pipe.in gave a malformed answer"},
        {bmcclient::Result::kSystem, ENOSPC, "SYSTEM",
         "asking the service at /nonexistent/pipe.in failed here: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bmcclient::Failure f = bmcclient::ExplainNoAnswer("/nonexistent/pipe.in", c.r, c.err, 250, hint);
        EXPECT_EQ(f.name, c.name);
        // Only the beginning is compared, so advice that follows it may be reworded without
        // touching this table.
        EXPECT_EQ(f.sentence.rfind(c.start, 0), 0u) << f.sentence;
    }
    // Quotes inside the sentence must come out escaped, or the object would end its string early
    // and no longer parse as JSON.
    EXPECT_EQ(bmcclient::FailureJson({"NO_ANSWER", "say \"why\""}),
              "{\"status\": \"NO_ANSWER\", \"error\": \"say \\\"why\\\"\"}");
}

}  // namespace
