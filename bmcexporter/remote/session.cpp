#include "session.h"

#include <chrono>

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
    // Only made while the session is open: an unopened one answers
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

}  // namespace

bool Session::Open(std::chrono::steady_clock::time_point deadline) {
    std::string why;
    const CallBound bound = BoundOf(deadline);
    std::unique_ptr<CIPMSystemExport, Destroy> system(maker_(target_, module_, bound, &why));
    if (system == nullptr) {
        lastError_ = why;
        return false;
    }
    // The records are read within the same bound as the session's opening.
    system->SetCallLimit(bound.deadlineNs, bound.cancelFd);
    const ErrorType err = Initialise(*system, &inventory_);
    if (err != 0) {
        lastError_ = "its inventory failed: " + bmcclient::StatusName(err);
        return false;  // the system object goes, closing the session
    }
    system_ = std::move(system);
    lastError_.clear();
    fRecordInfo_ = false;
    CheckRecords();
    return true;
}

bool Session::CheckRecords() {
    CIPMPackageExport* pBmc = system_->GetPackageByIndex(0);
    CIPMControllerExport* pController = pBmc != nullptr ? pBmc->GetController() : nullptr;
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

void Session::Close() { system_.reset(); }

CallBound Session::BoundOf(std::chrono::steady_clock::time_point deadline) const {
    if (deadline == std::chrono::steady_clock::time_point::max()) return CallBound{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    return CallBound{static_cast<std::int64_t>(ns), cancelFd_};
}

void Session::Limit(std::chrono::steady_clock::time_point deadline) {
    if (system_ == nullptr) return;
    const CallBound bound = BoundOf(deadline);
    system_->SetCallLimit(bound.deadlineNs, bound.cancelFd);
}

ScrapeResult Session::Scrape(int deadlineMs, double secondsBefore) {
    const auto start = clock_();
    const auto deadline = start + std::chrono::milliseconds(deadlineMs);
    const auto left = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_()).count());
    };
    const auto taken = [&] { return secondsBefore + std::chrono::duration<double>(clock_() - start).count(); };
    // Whatever the session does in this scrape ends by its deadline; between
    // scrapes nothing bounds it.
    struct Unlimit {
        Session* s;
        ~Unlimit() { s->Limit(std::chrono::steady_clock::time_point::max()); }
    } unlimit{this};
    // A second open within the scrape is tried only where most of the
    // module's timeout is left: its handshakes' retransmissions need it,
    // and a BMC that failed a warm session and then cannot be opened in
    // what remains is better told as down now than after the deadline.
    const int openMs = static_cast<int>(module_.timeoutMs / 4 * 3);
    bool fWasOpen = IsOpen();
    Limit(deadline);
    if (fWasOpen && !CheckRecords()) {
        // The BMC did not answer the one command: a new session at once,
        // if there is time for one.
        Close();
        fWasOpen = false;
        if (left() < openMs) {
            lastError_ = "the BMC stopped answering its session";
            return UnaskedScrape(module_.collectors, taken());
        }
    }
    if (!fWasOpen && !Open(deadline)) return UnaskedScrape(module_.collectors, taken());
    Limit(deadline);
    // What is left of the deadline, and nothing asked once none is: a
    // bound of 0 would mean none to the scraper.
    const auto scrape = [&] {
        const int ms = left();
        if (ms > 0) return scraper_->Scrape(ms, taken());
        if (lastError_.empty()) lastError_ = "the scrape's deadline passed while the session opened";
        return UnaskedScrape(module_.collectors, taken());
    };
    ScrapeResult r = scrape();
    if (r.fUp || !fWasOpen || !r.fBmcFailed || left() < openMs) return r;
    // A warm session that failed: once more on a new one.
    Close();
    if (!Open(deadline)) return r;
    Limit(deadline);
    return scrape();
}

}  // namespace bmcexport
