// The "fru" collector's settings. FRU data rarely changes and some BMCs
// read it slowly, so the collector reads every device at its first scrape
// and again only once the refresh interval has passed since; the scrapes
// between answer from that read.
#ifndef VANTIX_BMCCACHE_EXPORTER_COLLECTORS_FRU_H
#define VANTIX_BMCCACHE_EXPORTER_COLLECTORS_FRU_H

#include "bmcwalk.h"

namespace bmcexport {

constexpr int kDefaultFruRefreshMs = 3600000;  // 1 hour

// --collector.fru.refresh-interval; set before the first scrape.
void SetFruRefreshInterval(int ms);
// For tests: the clock that the interval is kept by (null: the steady
// clock).
void SetFruClock(bmcclient::SteadyClock clock);

}  // namespace bmcexport

#endif
