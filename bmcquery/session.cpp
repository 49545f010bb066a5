// session: the run's questions to the service and its failures (session.h).
#include "session.h"

#include <cstdio>

namespace bmcquery {

using bmcclient::Outcome;

namespace {

// "2 packages, 0 to 1", "1 package, 0", "no package".
std::string Range(Index n, const char* one, const char* many) {
    // Counts of 0 and 1 are dealt with first, so n - 1 below is at least 1 and the range names two
    // different indexes.
    if (n == 0) return std::string("no ") + one;
    if (n == 1) return std::string("one ") + one + ", 0";
    return std::to_string(n) + " " + many + ", 0 to " + std::to_string(n - 1);
}

}  // namespace

// The links take the addresses of elements of clients_, so clients_ must stay declared before
// links_: members are built in declaration order and destroyed in reverse.
Session::Session(int timeoutMs, bool json)
    : clients_{bmcclient::Client(bmcclient::kRequestPipe, timeoutMs),
               bmcclient::Client(bmcclient::kRequestPipe, timeoutMs),
               bmcclient::Client(bmcclient::kRequestPipe, timeoutMs)},
      links_{bmcclient::ClientLink(&clients_[0]), bmcclient::ClientLink(&clients_[1]),
             bmcclient::ClientLink(&clients_[2])},
      dialog_(timeoutMs),
      json_(json) {}

bmcclient::Failure Session::NoAnswer() const {
    // Reads what the dialog kept of its last failure, so call it before the dialog asks anything
    // else.
    return bmcclient::ExplainNoAnswer(clients_[0].RequestPipe(), dialog_.LastFailure(), dialog_.LastFailureErrno(),
                                      dialog_.RequestTimeoutMs(), {"--timeout", "5000 ms"});
}

int Session::Report(const bmcclient::Failure& f, int exit) const {
    std::fprintf(stderr, "bmcquery: %s\n", f.sentence.c_str());
    if (gathered_ != nullptr) {
        gathered_->push_back(f);
    } else if (json_) {
        std::printf("%s\n", bmcclient::FailureJson(f).c_str());
    }
    return exit;
}

int Session::ReportStatus(ErrorType status, const std::string& what, Index iPackage) const {
    // The left test keeps other failures out of the set, which ToldControllerFailure relies on. A
    // second insert of the same package and status yields false, so nothing is printed, yet the
    // exit status still tells of the failure.
    if (bmcclient::ControllerFailed(status) && !toldControllerFailures_.insert({iPackage, status}).second)
        return kExitStatus;
    return Report(bmcclient::ExplainStatus(status, what), kExitStatus);
}

bool Session::ToldControllerFailure(Index iPackage) const {
    // Pairs sort by package first, so this finds the package's first entry or one of a later
    // package. With only packages 0 and 2 in the set, asking for 1 lands on 2, and the comparison
    // below gives false.
    const auto next = toldControllerFailures_.lower_bound({iPackage, 0});
    return next != toldControllerFailures_.end() && next->first == iPackage;
}

int Session::Check(Outcome o, const ResponseBlock& rsp, const std::string& what, Index iPackage) {
    if (o != Outcome::kAnswered) return Report(NoAnswer(), kExitNoAnswer);
    if (rsp.status != 0) {
        bmcclient::Failure f = bmcclient::ExplainStatus(rsp.status, what);
        // What this server has says more than the general advice.
        const std::string there = WhatThereIs(rsp.status, iPackage);
        // Searching from the bracketed name on skips a "; " inside `what`. If the name is not
        // found, the outer search starts at npos and also gives npos, leaving the sentence whole.
        const size_t advice = f.sentence.find("; ", f.sentence.find(" (" + f.name + ")"));
        if (!there.empty() && advice != std::string::npos) f.sentence.replace(advice, std::string::npos, there);
        return Report(f, kExitStatus);
    }
    return kExitOk;
}

int Session::Ask(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp, const std::string& what) {
    // Check takes *rsp by reference, so it sees the filled block whichever argument is evaluated
    // first.
    return Check(dialog_.Ask(link(), opCode, iPackage, iUnit, rsp), *rsp, what, iPackage);
}

bmcclient::Failure Session::NotServed(const std::string& what) const {
    return {"NOT_SERVED", what + ": the service at " + clients_[0].RequestPipe() +
                              " does not know this question (a bmccache of an earlier release); upgrade bmccache"};
}

std::string Session::WhatThereIs(ErrorType status, Index iPackage) {
    ResponseBlock rsp;
    if (status == ERR_NO_PACKAGE) {
        // Asks the dialog directly, since Ask would go through Check and could come back here; a
        // failed follow-up just leaves the general advice standing.
        if (dialog_.Ask(link(), OP_GET_IPMI_INFO, 0, 0, &rsp) != Outcome::kAnswered || rsp.status != 0) return "";
        return "; this server has " + Range(rsp.data.IpmiData.nPackages, "package", "packages") + " (bmcquery info)";
    }
    if (status == ERR_NO_SENSOR) {
        // For package 7 on a server with two, the text becomes "; there is no package 7; this
        // server has 2 packages, 0 to 1 (bmcquery info)".
        if (dialog_.Ask(link(), OP_GET_PACKAGE_INFO, iPackage, 0, &rsp) != Outcome::kAnswered) return "";
        // A sensor of a package that is not there.
        if (rsp.status == ERR_NO_PACKAGE)
            return "; there is no package " + std::to_string(iPackage) + WhatThereIs(ERR_NO_PACKAGE, 0);
        if (rsp.status != 0 && rsp.status != ERR_NO_CONTROLLER) return "";
        return "; package " + std::to_string(iPackage) + " has " +
               Range(rsp.data.PkgData.nSensors, "sensor index", "sensor indexes") +
               " (the IDX column of bmcquery sensors); a sensor is also found by its name or --id RECORD_ID";
    }
    return "";
}

}  // namespace bmcquery
