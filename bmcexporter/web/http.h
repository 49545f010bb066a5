// http: what bmcexporter makes of a request's bytes, apart from the
// connections that carry them: the head read with the server's limits, the
// credentials of basic auth, and the routes.
//
//   bmcexport::Router router;
//   router.Add("GET", "/metrics", handler);    // HEAD comes with GET
//   const bmcexport::Handler* h = router.Find(request, &refusal);  // null: 404 or 405 in refusal
//
//   std::vector<bmcexport::HttpRequest> got;
//   bmcexport::HttpResponse refusal;
//   bool fClean = bmcexport::ParseRequests(bytes, maxHeaderBytes, &got, &refusal);
//
// A request that carries a body is refused (413), whatever its framing
// says: nothing here takes one, and reading one would let a client hold
// the connection with as much as it likes.
#ifndef VANTIX_BMCCACHE_EXPORTER_HTTP_H
#define VANTIX_BMCCACHE_EXPORTER_HTTP_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

namespace bmcexport {

struct HttpRequest {
    std::string method;         // as sent, e.g. "GET"
    std::string path;           // the target without its query
    std::string query;          // what follows '?', as sent ("" for none)
    std::string scrapeTimeout;  // X-Prometheus-Scrape-Timeout-Seconds, "" when not sent
    bool fHead = false;         // answered as GET, without the body
    bool fKeepAlive = false;
    bool fGzip = false;         // Accept-Encoding takes gzip
    bool fCredentials = false;  // an Authorization: Basic header that decoded
    std::string user, password;
    std::string source;  // the peer's address, for limits per client
    // When the request was whole (its headers read): where a scrape's
    // deadline and duration count from, however long it waited for a thread.
    std::chrono::steady_clock::time_point arrived{};
};

struct HttpResponse {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool fClose = false;  // the connection ends after it
};

// A plain-text answer of status with body (a newline is added).
HttpResponse TextResponse(unsigned status, const std::string& body);

using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// A parser with the server's limit on the request line and headers.
void LimitParser(RequestParser* parser, std::uint32_t maxHeaderBytes);

// The request of a parsed head; false with the refusal when the head is
// one the server does not take.
bool Interpret(const RequestParser::value_type& head, HttpRequest* out, HttpResponse* pRefusal);

// The answer to a parse that failed with ec, or fClose-only (status 0) when
// the client only went away.
HttpResponse RefusalFor(const boost::system::error_code& ec);

// Whether an Accept-Encoding value takes gzip (a q of 0 refuses it).
bool AcceptsGzip(const std::string& acceptEncoding);

// r's body in gzip's format, said in its headers, when the client takes it
// and the body is worth it; else r as it is.
void CompressFor(const HttpRequest& request, HttpResponse* r);

// "Basic BASE64(user:password)" into its parts; false for anything else.
bool DecodeBasicAuth(const std::string& header, std::string* pUser, std::string* pPassword);

// Every request in bytes, one after another as on a kept-alive
// connection; false, with the refusal that ends the connection, at the
// first that the server does not take. Bytes that end mid-request are no
// refusal. For the tests and the fuzzer: the server reads the same way.
bool ParseRequests(const std::string& bytes, std::uint32_t maxHeaderBytes, std::vector<HttpRequest>* out,
                   HttpResponse* pRefusal);

// Answers through respond, exactly once, on the server's event loop.
using Respond = std::function<void(HttpResponse)>;
using Handler = std::function<void(const HttpRequest&, Respond)>;

// Path and method to handler. A route of GET also takes HEAD.
class Router {
public:
    void Add(const std::string& method, const std::string& path, Handler handler);
    // Null with 404 (no such path) or 405 (with Allow) in *pRefusal.
    const Handler* Find(const HttpRequest& request, HttpResponse* pRefusal) const;

private:
    struct Route {
        std::string method, path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The small page at / that points to the metrics.
std::string LandingPage(const std::string& telemetryPath);

}  // namespace bmcexport

#endif
