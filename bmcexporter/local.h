// local: the local host's scrapes, at the telemetry path: the bmccache
// service's Scraper, and a line on standard error each time the cause of
// partial scrapes changes (ExplainDown), and when they are whole again:
// once per change, not per scrape.
//
//   bmcexport::LocalScrapes local(options);
//   std::string text = local.Text();      // from any thread
#ifndef VANTIX_BMCEXPORTER_LOCAL_H
#define VANTIX_BMCEXPORTER_LOCAL_H

#include <mutex>
#include <string>

#include "scrape.h"

namespace bmcexport {

class LocalScrapes {
public:
    explicit LocalScrapes(Options options) : options_(options), scraper_(std::move(options)) {}

    // One scrape, in the text exposition.
    std::string Text();

private:
    const Options options_;
    Scraper scraper_;
    std::mutex reportLock_;
    std::string reported_;  // the name of the cause last told; "" while whole
};

}  // namespace bmcexport

#endif
