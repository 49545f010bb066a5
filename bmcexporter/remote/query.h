// query: what the /ipmi path reads of its request, apart from the
// endpoint: the query's parameters and Prometheus's scrape timeout.
#ifndef VANTIX_BMCEXPORTER_REMOTE_QUERY_H
#define VANTIX_BMCEXPORTER_REMOTE_QUERY_H

#include <cstddef>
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

// A client's text in double quotes, as an answer or a log line may show
// it: a byte that is not printable ASCII (a NUL, a line break, an escape
// sequence for a terminal, a byte past 0x7E), '"' and '\' escaped as C
// writes them, and past kShownBytes cut with "...", so that nothing a
// client sends is echoed as it came.
constexpr std::size_t kShownBytes = 80;
std::string Quoted(const std::string& text);

}  // namespace bmcexport

#endif
