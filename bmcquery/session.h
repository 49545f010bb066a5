// session: the questions of one bmcquery run to the bmccache service, and
// how each failure is told and becomes the exit status.
//
//   Session session(timeoutMs, json);      // main makes the one of the run
//   ResponseBlock rsp;
//   if (int e = session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
//   // or session.dialog() and session.link() for bmcwalk/bmcsel/bmcfru,
//   // then session.Check / CheckController / Report on what they gave
//
// The session owns three clients (each makes its reply FIFO at its first
// question and removes it when destroyed, so a command that asks one thing
// makes one) and one dialog over them, without a bound on the whole run;
// each answer waits at most timeoutMs. Every failure is told once, by
// Report: a sentence on standard error, and under --json its object on
// standard output, or into the list a command handed to Gather (borrowed
// until Gather(nullptr)). Every checking call returns the exit status.
#ifndef VANTIX_BMCQUERY_SESSION_H
#define VANTIX_BMCQUERY_SESSION_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bmcclient.h"
#include "bmcexplain.h"
#include "bmcwalk.h"
#include "pipedata.h"

namespace bmcquery {

// 0 on success; 1 when the service answered with a failure status (for
// sensors: when any package's or sensor's request failed), 2 on a usage
// error, 3 when no answer came.
enum Exit { kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoAnswer = 3 };

class Session {
public:
    Session(int timeoutMs, bool json);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bmcclient::Dialog& dialog() { return dialog_; }
    bmcclient::Link* link() { return &links_[0]; }
    bmcclient::WalkLinks walkLinks() { return {&links_[0], &links_[1], &links_[2]}; }

    // Why the last question got no answer, naming the pipe it went to.
    bmcclient::Failure NoAnswer() const;

    // Tells a failure: its sentence on standard error, and under --json its
    // object on standard output, unless a command gathers them into its
    // own (Gather). Returns exit.
    int Report(const bmcclient::Failure& f, int exit) const;
    void Gather(std::vector<bmcclient::Failure>* failures) { gathered_ = failures; }

    // Tells the service's failure status of a question about package
    // iPackage, `what` naming the question, as Report does; a controller's
    // failure (bmcclient::ControllerFailed: the controller or the way to
    // it) once per package and status in the run, since every later
    // question to that controller met the same cause. Returns kExitStatus.
    int ReportStatus(ErrorType status, const std::string& what, Index iPackage) const;
    // Whether ReportStatus told a failure of package iPackage's controller.
    bool ToldControllerFailure(Index iPackage) const;

    // Tells a question's failure, `what` naming it, and gives the exit
    // status for it: 0 when a response with status 0 arrived. A package or
    // sensor that is not there is told with the ones that are.
    int Check(bmcclient::Outcome o, const ResponseBlock& rsp, const std::string& what, Index iPackage = 0);

    int Ask(Index opCode, Index iPackage, Index iUnit, ResponseBlock* rsp, const std::string& what);

    // As Check, for one of a controller's own questions, which `what`
    // names: a service too old to know the question is said plainly.
    template <typename Answer>
    int CheckController(const char* what, const bmcclient::ControllerAnswer<Answer>& a) const {
        if (a.outcome != bmcclient::Outcome::kAnswered) return Report(NoAnswer(), kExitNoAnswer);
        if (a.status != 0) return Report(bmcclient::ExplainStatus(a.status, what), kExitStatus);
        if (!a.fServed) return Report(NotServed(what), kExitStatus);
        return kExitOk;
    }

    bmcclient::Failure NotServed(const std::string& what) const;

    // The packages the server has, or the sensors of package iPackage, as
    // the end of a sentence ("; this server has ..."); "" when that cannot
    // be learnt.
    std::string WhatThereIs(ErrorType status, Index iPackage);

private:
    bmcclient::Client clients_[3];
    bmcclient::ClientLink links_[3];
    bmcclient::Dialog dialog_;
    bool json_;
    std::vector<bmcclient::Failure>* gathered_ = nullptr;
    // The controller failures told so far: package and status.
    mutable std::set<std::pair<Index, ErrorType>> toldControllerFailures_;
};

}  // namespace bmcquery

#endif
