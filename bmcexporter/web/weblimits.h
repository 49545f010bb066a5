// weblimits: what one client may hold of bmcexporter's HTTP server, and
// all of them together (httpserver.h keeps them).
#ifndef VANTIX_BMCEXPORTER_WEB_WEBLIMITS_H
#define VANTIX_BMCEXPORTER_WEB_WEBLIMITS_H

#include <cstdint>

namespace bmcexport {

// The defaults suit Prometheus: it sends its request at once, keeps its
// connection between scrapes (its scrape interval is below a minute or a
// few), and its request is a few hundred bytes.
struct WebLimits {
    int headerTimeoutMs = 5000;            // accept (TLS handshake included) or first byte -> end of headers
    int idleTimeoutMs = 300000;            // a kept-alive connection between requests
    int writeTimeoutMs = 30000;            // one answer to a client that reads it
    std::uint32_t maxHeaderBytes = 16384;  // request line and headers
    std::uint32_t maxConnections = 512;    // past it the longest-idle one is closed
    // Scrapes in flight, each on a thread of its own (0: no limit). A
    // remote scrape holds its thread some 50 ms when warm, a few hundred
    // while its session opens, its whole deadline when its BMC is silent:
    // 1024 let 10,000 targets open their sessions in one 15 s interval
    // beside a thousand silent ones; a thread's stack takes up to some
    // 150 KiB, and a thread ends after a minute without work.
    std::uint32_t maxRequests = 1024;
};

}  // namespace bmcexport

#endif
