#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bmcformat.h"
#include "collector.h"
#include "sysmgmt_errors.h"

namespace bmcexport {

Options OptionsOf(const RemoteModule& module) {
    Options o;
    o.scrapeTimeoutMs = static_cast<int>(module.timeoutMs);
    o.requestTimeoutMs = static_cast<int>(module.timeoutMs);
    for (const auto& entry : Collectors()) o.collectors[entry.first] = false;
    for (const std::string& name : module.collectors) o.collectors[name] = true;
    o.collect.exclude.ids = module.excludeSensorIds;
    o.collect.exclude.names = module.excludeSensorNames;
    o.collect.fBridgedSensors = module.fBridgeSensors;
    o.collect.fControllerLabel = module.fControllerLabel;
    o.collect.selEvents = module.selEvents;
    return o;
}

Session::Session(Target target, RemoteModule module, SystemMaker maker, bmcclient::SteadyClock clock, int cancelFd)
    : target_(std::move(target)),
      module_(std::move(module)),
      maker_(std::move(maker)),
      clock_(std::move(clock)),
      cancelFd_(cancelFd) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    // Only asked while the session is ready: an unready one answers
    // UnaskedScrape before its scraper is reached.
    scraper_ = std::make_unique<Scraper>(
        OptionsOf(module_),
        [this](int boundMs) {
            return std::make_unique<bmcclient::LibrarySource>(system_.get(), inventory_, boundMs, cancelFd_, clock_);
        },
        clock_);
}

Session::~Session() { Close(); }

namespace {

// The system's records read and its inventory taken: 0, or the library's
// code (ERR_SYSTEM_UNAVAILABLE for a BMC without packages or records).
ErrorType Initialise(CIPMSystemExport& system, IpmiInfoType* pInventory) {
    try {
        system.Initialize();
        if (system.GetPackageCount() == 0 || system.GetSdrCount() == 0) return ERR_SYSTEM_UNAVAILABLE;
    } catch (CIPMExceptionExport* pException) {
        return pException->GetErrorCode();
    }
    return bmcclient::TakeInventory(system, pInventory);
}

// The kind of a refused or failed open, from the library's words for it.
Cause CauseOfOpen(const std::string& why) {
    if (why.find(SYSMGMT_NO_SLOT_WORDS) != std::string::npos) return Cause::kNoSlot;
    if (why.find(SYSMGMT_NO_ANSWER_WORDS) != std::string::npos) return Cause::kSilent;
    return Cause::kRefused;
}

std::string Milliseconds(std::int64_t ms) { return std::to_string(ms) + " ms"; }

CIPMControllerExport* BmcOf(CIPMSystemExport* system) {
    CIPMPackageExport* pBmc = system != nullptr ? system->GetPackageByIndex(0) : nullptr;
    return pBmc != nullptr ? pBmc->GetController() : nullptr;
}

}  // namespace

bool Session::State(SessionStateStruct* pState, std::string* pOpenWhy) const {
    return system_ != nullptr && system_->GetSessionState(pState, pOpenWhy) == 0;
}

bool Session::Make(TimePoint deadline, ScrapeReport* pReport) {
    std::string why;
    std::unique_ptr<CIPMSystemExport, Destroy> system(maker_(target_, module_, BoundOf(deadline), &why));
    if (system == nullptr) {
        pReport->cause = CauseOfOpen(why);
        pReport->why = why;
        return false;
    }
    system_ = std::move(system);
    fInitialised_ = false;
    fRecordInfo_ = false;
    opensSeen_ = 0;
    return true;
}

bool Session::Ready(TimePoint deadline, ScrapeReport* pReport) {
    const TimePoint start = clock_();
    if (system_ == nullptr && !Make(deadline, pReport)) return false;
    Limit(deadline);
    if (!fInitialised_) {
        // The records within the same bound as the session's opening. A
        // failed read keeps the system, and its session, for the next
        // scrape to read them on.
        const ErrorType err = Initialise(*system_, &inventory_);
        if (err != 0) {
            if (bmcclient::ControllerFailed(err)) {
                SayUnanswered(start, pReport);
            } else {
                pReport->cause = Cause::kFailed;
                pReport->why = "its inventory failed: " + bmcclient::StatusName(err);
            }
            return false;
        }
        fInitialised_ = true;
        fRecordInfo_ = false;
        CheckRecords();
    } else if (!CheckRecords() && (clock_() >= deadline || !CheckRecords())) {
        // Twice, where time is left: a question that met silence leaves
        // the session in doubt, and the next one probes it and opens a new
        // one if the BMC dropped it (restarted, say).
        SayUnanswered(start, pReport);
        return false;
    }
    CheckTable(pReport);
    return true;
}

bool Session::CheckRecords() {
    CIPMControllerExport* pController = BmcOf(system_.get());
    if (pController == nullptr) return true;
    SdrRepositoryInfoStruct info{};
    const ErrorType err = pController->GetSdrRepositoryInfo(&info);
    if (err == SYSMGMT_ERR_NOT_SUPPORTED) return true;  // read once, then
    if (err != 0) return !bmcclient::ControllerFailed(err);
    const bool fChanged = fRecordInfo_ && (info.wRecordCount != recordInfo_.wRecordCount ||
                                           info.dwLastAddition != recordInfo_.dwLastAddition ||
                                           info.dwLastErase != recordInfo_.dwLastErase);
    // A failed read keeps the old records, and this info unrecorded, so
    // that the next scrape tries again.
    if (fChanged && (system_->Refresh() != 0 || bmcclient::TakeInventory(*system_, &inventory_) != 0)) return true;
    recordInfo_ = info;
    fRecordInfo_ = true;
    return true;
}

void Session::CheckTable(ScrapeReport* pReport) {
    SessionStateStruct s{};
    if (!State(&s) || s.fOpen == 0 || s.dwOpens == opensSeen_) return;
    CIPMControllerExport* pBmc = BmcOf(system_.get());
    SessionInfoStruct info{};
    if (pBmc == nullptr) return;
    const ErrorType err = pBmc->GetSessionInfo(&info);
    // A BMC without the command keeps its session as ever; one that did
    // not answer is asked again after the next open.
    if (err == SYSMGMT_ERR_NOT_SUPPORTED || err == 0) opensSeen_ = s.dwOpens;
    if (err == 0) TakeTable(info, pReport);
}

void Session::TakeTable(const SessionInfoStruct& info, ScrapeReport* pReport) {
    std::vector<std::string>& notes = pReport != nullptr ? pReport->notes : notes_;
    const bool fFull = info.bMaxSessions != 0 && info.bActiveSessions >= info.bMaxSessions;
    char sz[48];
    std::snprintf(sz, sizeof sz, "%u of %u sessions", static_cast<unsigned>(info.bActiveSessions),
                  static_cast<unsigned>(info.bMaxSessions));
    if (fFull && !fPerScrape_) {
        fPerScrape_ = true;
        notes.push_back(std::string("the BMC's session table is full with ours (") + sz +
                        "): a session of its own each scrape from now on, closed after it, so that other clients "
                        "can get in");
    } else if (!fFull && fPerScrape_) {
        fPerScrape_ = false;
        notes.push_back(std::string("the BMC's session table has room again (") + sz +
                        " with ours): its session kept between scrapes again");
    }
}

void Session::LearnDrop(std::uint32_t idleMs) {
    const auto half = std::chrono::milliseconds(idleMs / 2);
    keepAliveAfter_ = std::max(kMinKeepAliveAfter, std::min(keepAliveAfter_, half));
}

void Session::SayUnanswered(TimePoint start, ScrapeReport* pReport) const {
    SessionStateStruct s{};
    std::string openWhy;
    const bool fState = State(&s, &openWhy);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start).count();
    if (fState && s.dwLastOpenError != 0 && !openWhy.empty()) {
        pReport->cause = CauseOfOpen(openWhy);
        pReport->why = openWhy;
    } else if (fState && s.fOpen != 0 && s.dwIdleMs < static_cast<std::uint64_t>(took)) {
        pReport->cause = Cause::kUnfinished;
        pReport->why = "the BMC answered, but the scrape's " + Milliseconds(took) +
                       " ran out before every question was: it answers too slowly, or over too lossy a wire, for "
                       "the deadline";
    } else {
        pReport->cause = Cause::kSilent;
        pReport->why = "the BMC stopped answering its session: nothing within the scrape's " + Milliseconds(took);
    }
}

void Session::Close() {
    system_.reset();
    fInitialised_ = false;
}

CallBound Session::BoundOf(TimePoint deadline) const {
    // Between scrapes only the process's stop bounds a call (a session's
    // Close Session on eviction or at the end, say).
    if (deadline == TimePoint::max()) return CallBound{0, cancelFd_};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    return CallBound{static_cast<std::int64_t>(ns), cancelFd_};
}

void Session::Limit(TimePoint deadline) {
    if (system_ == nullptr) return;
    const CallBound bound = BoundOf(deadline);
    system_->SetCallLimit(bound.deadlineNs, bound.cancelFd);
}

bool Session::Keepable(SessionStateStruct* pState) const {
    return fInitialised_ && !fPerScrape_ && State(pState) && pState->fOpen != 0 && pState->fAnswered != 0;
}

std::chrono::steady_clock::time_point Session::KeepAliveDue() const {
    SessionStateStruct s{};
    if (!Keepable(&s)) return TimePoint::max();
    const auto idle = std::chrono::milliseconds(std::uint32_t{s.dwIdleMs});
    return clock_() + std::max(keepAliveAfter_ - idle, std::chrono::milliseconds(0));
}

bool Session::KeepAlive(TimePoint deadline, int cancelFd) {
    CIPMControllerExport* pBmc = BmcOf(system_.get());
    SessionStateStruct before{};
    if (pBmc == nullptr || !Keepable(&before) ||
        std::chrono::milliseconds(std::uint32_t{before.dwIdleMs}) < keepAliveAfter_)
        return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    system_->SetCallLimit(static_cast<std::int64_t>(ns), cancelFd);
    // Any question in the session resets the BMC's inactivity timer, one
    // it does not know (C1h) too.
    SessionInfoStruct info{};
    const ErrorType err = pBmc->GetSessionInfo(&info);
    SessionStateStruct after{};
    if (State(&after) && after.dwOpens != before.dwOpens) {
        // The BMC had dropped it already; the keepalive's own probe opened
        // the new one, which the answer's table is of.
        LearnDrop(before.dwIdleMs);
        opensSeen_ = after.dwOpens;
    }
    if (err == 0) TakeTable(info, nullptr);
    if (fPerScrape_) system_->CloseSession();
    Limit(TimePoint::max());
    return true;
}

ScrapeResult Session::Scrape(int deadlineMs, double secondsBefore, ScrapeReport* pReport) {
    const auto start = clock_();
    const auto deadline = start + std::chrono::milliseconds(deadlineMs);
    const auto left = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_()).count());
    };
    const auto taken = [&] { return secondsBefore + std::chrono::duration<double>(clock_() - start).count(); };
    ScrapeReport report;
    report.notes.swap(notes_);
    // Whatever the session does in this scrape ends by its deadline; between
    // scrapes only the cancel descriptor bounds it.
    struct Between {
        Session* s;
        ~Between() { s->Limit(TimePoint::max()); }
    } between{this};
    Limit(deadline);
    SessionStateStruct before{};
    const bool fBefore = State(&before);
    ScrapeResult r;
    if (!Ready(deadline, &report)) {
        r = UnaskedScrape(module_.collectors, taken());
    } else if (left() <= 0) {
        r = UnaskedScrape(module_.collectors, taken());
        report.cause = Cause::kUnfinished;
        report.why = "the scrape's " + Milliseconds(deadlineMs) + " ran out while its session opened";
    } else {
        r = scraper_->Scrape(left(), taken());
        // The BMC failed the scrape and time is left: once more, on the
        // session the library has opened meanwhile or opens at the first
        // question.
        if (!r.fUp && r.fBmcFailed && left() > 0) r = scraper_->Scrape(left(), taken());
        if (r.fBmcFailed) {
            SayUnanswered(start, &report);
        } else if (r.fBoundSpent) {
            report.cause = Cause::kUnfinished;
            report.why = "the scrape's " + Milliseconds(deadlineMs) + " ran out before every question was answered";
        }
    }
    SessionStateStruct after{};
    if (fBefore && before.fOpen != 0 && before.dwIdleMs >= 1000 && State(&after) && after.dwOpens != before.dwOpens)
        LearnDrop(before.dwIdleMs);
    if (fPerScrape_ && system_ != nullptr) system_->CloseSession();
    lastCause_ = report.cause;
    lastError_ = report.why;
    if (pReport != nullptr) *pReport = std::move(report);
    return r;
}

}  // namespace bmcexport
