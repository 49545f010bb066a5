#include "session.h"

#include <chrono>

#include "bmcformat.h"
#include "collector.h"
#include "ipmicachesvc.h"
#include "sysmgmt_errors.h"

namespace bmcexport {

namespace {

// The service's answer to one question, made in this process on the
// session's system object: the same bytes bmccache would write to its
// client. A session that is not open answers nothing, as a service that is
// not there does, so that every collector's ipmi_up is 0.
class HandlerLink final : public bmcclient::Link {
public:
    explicit HandlerLink(const std::unique_ptr<CIpmi>* ipmi) : ipmi_(ipmi) {}
    bmcclient::Result Send(const RequestBlock& request, int /*timeoutMs*/) override {
        // The library bounds each command by the module's timeout.
        if (*ipmi_ == nullptr || (*ipmi_)->GetSystem() == nullptr) return bmcclient::Result::kNoService;
        response_ = ResponseBlock{};
        response_.opCode = request.opCode;
        HandleRequest(**ipmi_, request, &response_);
        fAnswer_ = true;
        return bmcclient::Result::kOk;
    }
    bmcclient::Result Wait(ResponseBlock* response) override {
        if (!fAnswer_) return bmcclient::Result::kNoService;
        fAnswer_ = false;
        *response = response_;
        return bmcclient::Result::kOk;
    }
    int LastErrno() const override { return 0; }

private:
    const std::unique_ptr<CIpmi>* ipmi_;
    ResponseBlock response_{};
    bool fAnswer_ = false;
};

}  // namespace

Options OptionsOf(const RemoteModule& module) {
    Options o;
    o.scrapeTimeoutMs = static_cast<int>(module.timeoutMs);
    o.requestTimeoutMs = static_cast<int>(module.timeoutMs);
    for (const auto& entry : Collectors()) o.collectors[entry.first] = false;
    for (const std::string& name : module.collectors) o.collectors[name] = true;
    o.exclude.ids = module.excludeSensorIds;
    o.exclude.names = module.excludeSensorNames;
    return o;
}

Session::Session(Target target, RemoteModule module, SystemMaker maker, bmcclient::SteadyClock clock)
    : target_(std::move(target)), module_(std::move(module)), maker_(std::move(maker)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    scraper_ = std::make_unique<Scraper>(
        OptionsOf(module_), [this] { return std::make_unique<HandlerLink>(&ipmi_); }, clock_);
}

Session::~Session() { Close(); }

bool Session::Open() {
    std::string why;
    CIPMSystemExport* pSystem = maker_(target_, module_, &why);
    if (pSystem == nullptr) {
        lastError_ = why;
        return false;
    }
    auto ipmi = std::make_unique<CIpmi>();
    ipmi->RegisterWithIpmiApi();  // balanced by its destructor
    const ErrorType err = ipmi->AdoptSystem(pSystem);
    if (err != 0) {
        lastError_ = "its inventory failed: " + bmcclient::StatusName(err);
        return false;  // ipmi destroys the system object, closing the session
    }
    ipmi_ = std::move(ipmi);
    lastError_.clear();
    fRecordInfo_ = false;
    CheckRecords();
    return true;
}

bool Session::CheckRecords() {
    CIPMPackageExport* pBmc = ipmi_->GetSystem()->GetPackageByIndex(0);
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
    if (fChanged && ipmi_->RefreshSystem() != 0) return true;
    recordInfo_ = info;
    fRecordInfo_ = true;
    return true;
}

void Session::Close() { ipmi_.reset(); }

ScrapeResult Session::Scrape(int deadlineMs) {
    const auto start = clock_();
    const auto left = [&] {
        return deadlineMs -
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start).count());
    };
    // What an open that nothing answers may take (maker.cpp): a second
    // open within the scrape is tried only where it fits.
    const int openMs = static_cast<int>(module_.timeoutMs / 4 * 3);
    bool fWasOpen = IsOpen();
    if (fWasOpen && !CheckRecords()) {
        // The BMC did not answer the one command: a new session at once,
        // if there is time for one.
        Close();
        fWasOpen = false;
        if (left() < openMs) {
            lastError_ = "the BMC stopped answering its session";
            return UnaskedScrape(module_.collectors);
        }
    }
    if (!fWasOpen) Open();
    // What is left of the deadline, and nothing asked once none is: a
    // bound of 0 would mean none to the scraper.
    const auto scrape = [&] {
        const int ms = left();
        if (ms > 0) return scraper_->Scrape(ms);
        if (lastError_.empty()) lastError_ = "the scrape's deadline passed while the session opened";
        return UnaskedScrape(module_.collectors);
    };
    ScrapeResult r = scrape();
    if (r.fUp || !fWasOpen || !r.fBmcFailed || left() < openMs) return r;
    // A warm session that failed: once more on a new one.
    Close();
    if (!Open()) return r;
    return scrape();
}

}  // namespace bmcexport
