#include "local.h"

#include <cstdio>

namespace bmcexport {

std::string LocalScrapes::Text() {
    const ScrapeResult result = scraper_.Scrape();
    const bmcclient::Failure why = result.fUp ? bmcclient::Failure{} : ExplainDown(result, options_);
    {
        std::lock_guard<std::mutex> hold(reportLock_);
        if (why.name != reported_) {
            if (!why.name.empty()) {
                std::fprintf(stderr, "bmcexporter: %s (ipmi_up 0)\n", why.sentence.c_str());
            } else {
                std::fprintf(stderr, "bmcexporter: the service at %s and its BMC answer again\n",
                             options_.requestPipe.c_str());
            }
            reported_ = why.name;
        }
    }
    return RenderText(result.families);
}

}  // namespace bmcexport
