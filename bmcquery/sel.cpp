// sel: the controller's event log (commands.h): the whole log or its last
// N entries, as a table or one JSON object; and with --follow, each new
// entry as it arrives until SIGINT or SIGTERM, which are taken through a
// signalfd so that the run still ends through its destructors. FreeIPMI is
// loaded here, by this command alone.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "bmcexplain.h"
#include "bmcsel.h"
#include "bmcwalk.h"
#include "commands.h"
#include "output.h"
#include "sysmgmt_errors.h"

namespace bmcquery {

using bmcclient::Outcome;

namespace {

// Without FreeIPMI an entry is printed as its bytes; said once, with the
// package that gives the texts.
void SayNoTexts(const bmcclient::SelFormatter& freeipmi) {
    std::fprintf(stderr,
                 "bmcquery: no event texts, the entries' bytes instead: %s; FreeIPMI's library (libfreeipmi17) "
                 "gives the texts\n",
                 freeipmi.Error().c_str());
}

// Names the sensors that events may name, from the controller's records,
// with the threshold sensors' conversions; 0, or the exit status of a
// failure, which has been told.
int CollectNames(Call& c, bmcclient::SensorNames* names) {
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    ErrorType status = 0;
    const Outcome o = bmcclient::CollectSensorNames(&c.session.dialog(), c.session.link(), rsp.data.IpmiData.nPackages,
                                                    names, &status);
    if (o != Outcome::kAnswered) return c.session.Report(c.session.NoAnswer(), kExitNoAnswer);
    if (status != 0) {
        bmcclient::Failure f = bmcclient::ExplainStatus(status, "the sensor records that name the events' sensors");
        f.sentence += "; some sensors go unnamed";
        return c.session.Report(f, kExitStatus);
    }
    return kExitOk;
}

// The same for the sensors that these entries' events name: none are
// asked when no entry is an event.
int NameSensors(Call& c, const std::vector<bmcclient::SelRecord>& entries, bmcclient::SensorNames* names) {
    const bool fEvents = std::any_of(entries.begin(), entries.end(),
                                     [](const bmcclient::SelRecord& e) { return e.RecordType() == 0x02; });
    if (!fEvents) return kExitOk;
    return CollectNames(c, names);
}

Fields SelEntryFields(const bmcclient::SelRecord& e, const bmcclient::SelText* pText) {
    Fields f{Num("id", e.RecordId()), Num("record type", e.RecordType())};
    std::uint32_t seconds = 0;
    if (e.Timestamp(&seconds)) f.push_back(Num("timestamp", seconds));
    if (pText != nullptr) {
        f.push_back(Str("date", pText->date));
        f.push_back(Str("time", pText->time));
        f.push_back(Str("name", pText->name));
        f.push_back(Str("type", pText->type));
        f.push_back(Str("direction", pText->direction));
        f.push_back(Str("event", pText->event));
    }
    f.push_back(Str("record", bmcclient::SelRecordHex(e)));
    return f;
}

// Tells why the walk ended before the log's end; its exit status.
int SelFailure(const Session& session, const bmcclient::SelWalkResult& log) {
    const std::string read = "; " + std::to_string(log.entries.size()) + " entries read before it";
    char szId[16];
    std::snprintf(szId, sizeof(szId), "0x%04X", static_cast<unsigned>(log.wAskedId));
    const std::string entry = std::string("event log entry ") + szId;
    if (log.outcome != Outcome::kAnswered) {
        bmcclient::Failure f = session.NoAnswer();
        f.sentence = entry + ": " + f.sentence + read;
        return session.Report(f, kExitNoAnswer);
    }
    if (log.fLooped)
        return session.Report({"LOOPED", "the event log's next record IDs come back to " + std::string(szId) + read +
                                             "; the BMC's log is inconsistent: clear it or look at the BMC"},
                              kExitStatus);
    if (!log.fServed) return session.Report(session.NotServed("event log"), kExitStatus);
    if (log.status == SYSMGMT_ERR_NOT_SUPPORTED)
        return session.Report(bmcclient::ExplainStatus(log.status, "event log"), kExitStatus);
    bmcclient::Failure f = bmcclient::ExplainStatus(log.status, entry);
    f.sentence += read;
    return session.Report(f, kExitStatus);
}

// The table's header; made where it is used, so that no constructor runs
// at the start of every command.
std::vector<std::string> SelHeader() { return {"ID", "DATE", "TIME", "NAME", "TYPE", "DIRECTION", "EVENT"}; }

// One entry's row: FreeIPMI's texts, or its bytes where there are none.
std::vector<std::string> SelCells(const bmcclient::SelRecord& e, const bmcclient::SelText* pText) {
    if (pText != nullptr) {
        const bmcclient::SelText& t = *pText;
        return {t.id, t.date, t.time, t.name, t.type, t.direction, t.event};
    }
    std::uint32_t seconds = 0;
    return {std::to_string(e.RecordId()), "-", e.Timestamp(&seconds) ? std::to_string(seconds) : "-", "-", "-", "-",
            bmcclient::SelRecordHex(e)};
}

// How often --follow looks at the log: one Get SEL Info each time, and the
// new entries alone when there are any.
constexpr int kFollowIntervalMs = 1000;

// Widths of a followed log's columns, wide enough for most of FreeIPMI's
// texts: the rows come one by one and cannot be measured together.
constexpr size_t kFollowWidths[] = {5, 11, 8, 16, 24, 17};

// SIGINT and SIGTERM as a descriptor to wait on, held back from their
// default action while it lives, so that a follow that is told to stop ends
// through its destructors (the reply pipes removed) with status 0.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // A signal ignored from the start (a program started in the
        // background by a shell ignores SIGINT) is dropped before it could
        // be read.
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigaction(sig, &sa, nullptr);
        }
        if (sigprocmask(SIG_BLOCK, &set_, &old_) == 0) fBlocked_ = true;
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (fd_ >= 0) {
            // Any stop signal still pending is taken too: the mask given
            // back must not act on it.
            signalfd_siginfo info;
            while (read(fd_, &info, sizeof info) > 0) {}
            close(fd_);
        }
        if (fBlocked_) sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Waits up to ms; true once a stop signal has come.
    bool Wait(int ms) {
        pollfd p{fd_, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, ms);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        // Taken, so that it is not acted on when the mask is given back.
        signalfd_siginfo info;
        const ssize_t got = read(fd_, &info, sizeof info);
        (void)got;  // taken or not, the stop stands
        return true;
    }

private:
    sigset_t set_{}, old_{};
    bool fBlocked_ = false;
    int fd_ = -1;
};

// Prints each entry as it is handed on, and says when the log was found
// cleared under it.
class FollowPrinter final : public bmcclient::SelCursor::Sink {
public:
    FollowPrinter(bool json, bmcclient::SelFormatter* freeipmi, const bmcclient::SensorNames* names)
        : json_(json), freeipmi_(freeipmi), names_(names) {}

    void Header() {
        if (!json_) Row(SelHeader());
    }
    void OnReset() override {
        if (json_) {
            std::printf("{\"cleared\": true}\n");
        } else {
            std::printf("the event log was cleared; following the new log from its first entry\n");
        }
        std::fflush(stdout);
    }
    bool OnEntry(const bmcclient::SelRecord& e) override {
        bmcclient::SelText text;
        bool fText = freeipmi_->Loaded() && freeipmi_->Format(e, *names_, &text);
        if (freeipmi_->Loaded() && !fText)
            std::fprintf(stderr, "bmcquery: event log entry %u: %s\n", static_cast<unsigned>(e.RecordId()),
                         freeipmi_->Error().c_str());
        if (json_) {
            std::printf("%s\n", JsonObject(SelEntryFields(e, fText ? &text : nullptr)).c_str());
        } else {
            Row(SelCells(e, fText ? &text : nullptr));
        }
        std::fflush(stdout);
        return true;
    }

private:
    static void Row(const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 == cells.size()) break;
            const size_t width = i < sizeof kFollowWidths / sizeof kFollowWidths[0] ? kFollowWidths[i] : 0;
            line += std::string(cells[i].size() < width ? width - cells[i].size() : 0, ' ') + " ";
        }
        std::printf("%s\n", line.c_str());
    }

    bool json_;
    bmcclient::SelFormatter* freeipmi_;
    const bmcclient::SensorNames* names_;
};

// The last entry of the log now, into *pLast; false for an empty log. The
// exit status of a failure, which has been told, in *pExit.
bool LastSelEntry(Call& c, bmcclient::SelRecord* pLast, int* pExit) {
    *pExit = kExitOk;
    const bmcclient::SelWalkResult log = bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, 1);
    if (!log.fComplete) *pExit = SelFailure(c.session, log);
    if (log.entries.empty()) return false;
    *pLast = log.entries.back();
    return true;
}

// sel --follow: the last N entries first when --last N is given, then each
// new entry as it arrives, until SIGINT or SIGTERM (status 0). A log
// cleared under it is said so, and followed from its first entry on; a
// look that fails is told and the next one tried.
int RunSelFollow(Call& c) {
    StopSignals stop;
    if (!stop.Ok()) {
        std::fprintf(stderr, "bmcquery: cannot wait for signals: %s\n", std::strerror(errno));
        return kExitStatus;
    }
    bmcclient::SensorNames names;
    if (int e = CollectNames(c, &names)) return e;
    bmcclient::SelFormatter freeipmi;
    if (!freeipmi.Loaded()) SayNoTexts(freeipmi);
    FollowPrinter printer(c.json, &freeipmi, &names);
    printer.Header();

    // Where the cursor starts: after the last entry printed, or the log's
    // last now. The log's info is asked after it, so that an entry added
    // in between counts as new.
    bmcclient::SelRecord last{};
    bool fLast = false;
    if (c.fOption) {
        const bmcclient::SelWalkResult log = bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, c.option);
        if (!log.fComplete) return SelFailure(c.session, log);
        for (const bmcclient::SelRecord& e : log.entries) printer.OnEntry(e);
        fLast = !log.entries.empty();
        if (fLast) last = log.entries.back();
    } else {
        int exit = kExitOk;
        fLast = LastSelEntry(c, &last, &exit);
        if (exit != kExitOk) return exit;
    }
    const auto first = bmcclient::Ask<SelInfoStruct>(&c.session.dialog(), c.session.link(), kBmc);
    if (int e = c.session.CheckController("event log information", first)) return e;
    bmcclient::SelCursor cursor;
    cursor.StartAfter(first.value, fLast ? &last : nullptr);

    while (!stop.Wait(kFollowIntervalMs)) {
        const auto info = bmcclient::Ask<SelInfoStruct>(&c.session.dialog(), c.session.link(), kBmc);
        if (c.session.CheckController("event log information", info) != kExitOk) continue;
        const bmcclient::SelCursor::Result r =
            cursor.Update(&c.session.dialog(), c.session.link(), kBmc, info.value, &printer);
        if (r.fFailed) c.session.CheckController("event log entry", r.failure);
    }
    return kExitOk;
}

}  // namespace

int RunSel(Call& c) {
    if (c.fFollow) return RunSelFollow(c);
    const bmcclient::SelWalkResult log =
        bmcclient::WalkSel(&c.session.dialog(), c.session.link(), kBmc, c.fOption ? c.option : 0);
    // Under --json the failures go into the log's object.
    std::vector<bmcclient::Failure> failures;
    c.session.Gather(&failures);
    int exit = log.fComplete ? kExitOk : SelFailure(c.session, log);
    bmcclient::SensorNames names;
    if (int e = NameSensors(c, log.entries, &names)) exit = std::max(exit, e);
    c.session.Gather(nullptr);
    // FreeIPMI is loaded for this command alone.
    bmcclient::SelFormatter freeipmi;
    if (!log.entries.empty() && !freeipmi.Loaded()) SayNoTexts(freeipmi);
    std::vector<bmcclient::SelText> texts(log.entries.size());
    std::vector<bool> fTexts(log.entries.size(), false);
    for (size_t i = 0; i < log.entries.size() && freeipmi.Loaded(); ++i) {
        fTexts[i] = freeipmi.Format(log.entries[i], names, &texts[i]);
        if (!fTexts[i])
            std::fprintf(stderr, "bmcquery: event log entry %u: %s\n", static_cast<unsigned>(log.entries[i].RecordId()),
                         freeipmi.Error().c_str());
    }
    if (c.json) {
        std::printf("{\"package\": %u, \"complete\": %s, \"entries\": [", static_cast<unsigned>(kBmc),
                    log.fComplete ? "true" : "false");
        for (size_t i = 0; i < log.entries.size(); ++i)
            std::printf("%s%s", i ? ", " : "",
                        JsonObject(SelEntryFields(log.entries[i], fTexts[i] ? &texts[i] : nullptr)).c_str());
        std::printf("]");
        PrintFailures(failures);
        std::printf("}\n");
        return exit;
    }
    if (log.entries.empty()) {
        if (log.fComplete) std::printf("the event log is empty\n");
        return exit;
    }
    std::vector<Row> rows;
    for (size_t i = 0; i < log.entries.size(); ++i)
        rows.push_back({SelCells(log.entries[i], fTexts[i] ? &texts[i] : nullptr), {}});
    PrintColumns(SelHeader(), rows);
    return exit;
}

}  // namespace bmcquery
