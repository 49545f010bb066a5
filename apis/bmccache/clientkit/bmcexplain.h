// bmcexplain: every failure a client of the service can meet, as a sentence
// for the person who asked: what was asked, what it means, what to do.
//
//   bmcclient::Failure f = bmcclient::ExplainStatus(rsp.status, "package 2");
//   f.sentence += "; this server has packages 0 to 1";   // what the caller knows
//   std::fprintf(stderr, "bmcquery: %s\n", f.sentence.c_str());
//   std::printf("%s\n", bmcclient::FailureJson(f).c_str());   // under --json
//
// The name is the status's own (StatusName) for an answer of the service,
// and one of the client's for a question that got none: NO_SERVICE,
// PERMISSION_DENIED, NO_ANSWER, BAD_RESPONSE, SYSTEM. Scripts match on the
// name; the sentence is for people and may change between releases.
#ifndef VANTIX_BMCCACHE_BMCEXPLAIN_H
#define VANTIX_BMCCACHE_BMCEXPLAIN_H

#include <string>

#include "bmcclient.h"
#include "pipedata.h"

namespace bmcclient {

struct Failure {
    std::string name;
    std::string sentence;
};

// An answer with a failure status to the question that `what` names
// ("package 2", "sensor 999 of package 0"): "WHAT: MEANING (NAME); WHAT TO
// DO", without a full stop. A caller that knows what the server does have
// may put that in place of the general advice after the name.
Failure ExplainStatus(ErrorType status, const std::string& what);

// The meaning of a controller's completion code ("node busy"); "" for one
// that IPMI does not define.
const char* CompletionCodeText(Byte bCode);

// How a client tells its user to wait longer for the service: the option
// and its default ("--timeout", "5000 ms").
struct TimeoutHint {
    const char* option;
    const char* fallback;
};

// A question that got no answer: what the link said (r) and the errno
// behind it, for the request pipe at pipe; timeoutMs is how long it was
// waited for.
Failure ExplainNoAnswer(const std::string& pipe, Result r, int err, int timeoutMs, const TimeoutHint& hint);

// {"status": NAME, "error": SENTENCE}.
std::string FailureJson(const Failure& f);

}  // namespace bmcclient

#endif
