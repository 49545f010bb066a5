// query: what the /ipmi path reads of its request, apart from the
// endpoint: the query's parameters and Prometheus's scrape timeout.
#ifndef VANTIX_BMCEXPORTER_REMOTE_QUERY_H
#define VANTIX_BMCEXPORTER_REMOTE_QUERY_H

#include <cstdint>
#include <map>
#include <string>

namespace bmcexport {

// A URL's query ("target=10.1.2.3%3A623&module=dcmi") as its parameters,
// decoded (%XX, '+' as a space); the first of a name given twice counts,
// as with Go's Query().Get that ipmi_exporter reads them with. A malformed
// %-escape is kept as written.
std::map<std::string, std::string> ParseQueryString(const std::string& query);

// Milliseconds a scrape may take: the module's timeout, or Prometheus's
// header (seconds, fractional) less 10% and at least 50 ms of it for the
// way back, whichever is shorter. 0 when the header is not a number.
int ScrapeDeadlineMs(std::uint32_t moduleTimeoutMs, const std::string& scrapeTimeoutHeader);

}  // namespace bmcexport

#endif
