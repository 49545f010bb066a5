/*
 * Turns a request's bytes into an HttpRequest, finds its handler and shapes plain-text, refusal
 * and gzip answers, without touching a socket. A parser goes through LimitParser before it gets
 * any byte; once it is done, Interpret checks the target and fills the request from the head, and
 * Router matches path and method. A failure comes back as a ready HttpResponse, from RefusalFor
 * when the parse failed, otherwise from Interpret or Router. Router's table is the only state kept
 * between calls.
 */
#include "http.h"

#include <cstdlib>

#include <zlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace bmcexport {

namespace http = boost::beast::http;

HttpResponse TextResponse(unsigned status, const std::string& body) {
    HttpResponse r;
    r.status = status;
    r.body = body + "\n";
    return r;
}

void LimitParser(RequestParser* parser, std::uint32_t maxHeaderBytes) {
    parser->header_limit(maxHeaderBytes);
    // Nothing here takes a body: a length or a chunk above zero is refused
    // as soon as it is announced, before any of it is read.
    parser->body_limit(0);
}

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: length a multiple of 4, padding only at the end.
bool DecodeBase64(const std::string& in, std::string* out) {
    if (in.size() % 4 != 0) return false;
    out->clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int nPad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + k];
            // Padding counts only as the third or fourth character of the last group; once one is
            // seen, a digit after it is refused, as in YQ=a.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++nPad;
                continue;
            }
            if (nPad != 0) return false;
            v[k] = Base64Value(c);
            if (v[k] < 0) return false;
        }
        // Four 6-bit values make 24 bits: YTpi is 24, 19, 41, 34, so n is 0x613A62, the bytes of
        // a:b. Each '=' drops one byte from the end: YTo= gives a: and YQ== gives a.
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out->push_back(static_cast<char>((n >> 16) & 0xFF));
        if (nPad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
        if (nPad < 1) out->push_back(static_cast<char>(n & 0xFF));
    }
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool AcceptsGzip(const std::string& acceptEncoding) {
    size_t start = 0;
    // The last item sets start to size + 1, which ends the loop; an empty value makes one pass
    // with an empty item and ends as false.
    while (start <= acceptEncoding.size()) {
        size_t end = acceptEncoding.find(',', start);
        if (end == std::string::npos) end = acceptEncoding.size();
        std::string item = acceptEncoding.substr(start, end - start);
        start = end + 1;
        const size_t semi = item.find(';');
        std::string coding = item.substr(0, semi);
        while (!coding.empty() && IsSpace(coding.back())) coding.pop_back();
        size_t i = 0;
        while (i < coding.size() && IsSpace(coding[i])) ++i;
        coding = coding.substr(i);
        for (char& c : coding)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (coding != "gzip") continue;
        // The first gzip item decides: gzip without a q is taken, gzip;q=0.5 too, gzip;q=0 is not.
        // An item of * does not count as gzip.
        if (semi == std::string::npos) return true;
        const size_t q = item.find("q=", semi);
        return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    return false;
}

namespace {

// Below this a body gains less than gzip's own header and time cost.
constexpr size_t kMinGzipBytes = 1024;

bool Gzip(const std::string& in, std::string* out) {
    z_stream z{};
    // 16 + 15: gzip's wrapper around the largest window.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound is the most this stream can need, so the single Z_FINISH call below can end it;
    // total_out then cuts the buffer to the real length.
    out->resize(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

}  // namespace

// Body and headers change only after Gzip succeeded, so a failure sends the plain body. HEAD is
// compressed as well, since Session's Write takes its Content-Length from the body. A body of 1023
// bytes stays plain, one of 1024 is packed.
void CompressFor(const HttpRequest& request, HttpResponse* r) {
    if (!request.fGzip || r->body.size() < kMinGzipBytes) return;
    std::string packed;
    if (!Gzip(r->body, &packed)) return;
    r->body = std::move(packed);
    r->headers.emplace_back("Content-Encoding", "gzip");
    r->headers.emplace_back("Vary", "Accept-Encoding");
}

bool DecodeBasicAuth(const std::string& header, std::string* pUser, std::string* pPassword) {
    static const char kScheme[] = "basic";
    const size_t cbScheme = sizeof(kScheme) - 1;
    if (header.size() <= cbScheme || !IsSpace(header[cbScheme])) return false;
    for (size_t i = 0; i < cbScheme; ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
    }
    size_t begin = cbScheme, end = header.size();
    while (begin < end && IsSpace(header[begin])) ++begin;
    while (end > begin && IsSpace(header[end - 1])) --end;
    std::string decoded;
    if (!DecodeBase64(header.substr(begin, end - begin), &decoded)) return false;
    // The first colon divides, so a password may hold colons and a user name cannot: a:b:c is user
    // a, password b:c.
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    *pUser = decoded.substr(0, colon);
    *pPassword = decoded.substr(colon + 1);
    return true;
}

bool Interpret(const RequestParser::value_type& head, HttpRequest* out, HttpResponse* pRefusal) {
    HttpRequest r;
    r.method = std::string(head.method_string());
    r.fHead = head.method() == http::verb::head;
    r.fKeepAlive = head.keep_alive();
    const std::string target(head.target());
    // Origin form only: "*" and absolute URLs name nothing served here.
    if (target.empty() || target[0] != '/') {
        *pRefusal = TextResponse(400, "Bad Request: the target must be a path");
        pRefusal->fClose = true;
        return false;
    }
    // Only the first ? divides: /metrics?a=1?b gives path /metrics and query a=1?b.
    const std::string::size_type question = target.find('?');
    r.path = target.substr(0, question);
    if (question != std::string::npos) r.query = target.substr(question + 1);
    const auto timeout = head.find("X-Prometheus-Scrape-Timeout-Seconds");
    if (timeout != head.end()) r.scrapeTimeout = std::string(timeout->value());
    const auto encoding = head.find(http::field::accept_encoding);
    if (encoding != head.end()) r.fGzip = AcceptsGzip(std::string(encoding->value()));
    const auto auth = head.find(http::field::authorization);
    // A header that does not decode is no refusal here: fCredentials stays false, and the server's
    // Authenticate then says no, which ends in a 401.
    if (auth != head.end()) r.fCredentials = DecodeBasicAuth(std::string(auth->value()), &r.user, &r.password);
    r.source = out->source;
    *out = std::move(r);
    return true;
}

HttpResponse RefusalFor(const boost::system::error_code& ec) {
    HttpResponse r;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        r = TextResponse(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        r = TextResponse(413, "Payload Too Large: requests here carry no body");
    } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted ||
               ec == boost::beast::error::timeout || ec == boost::asio::error::connection_reset) {
        // Status 0 is a signal, not an answer: Session's OnHead closes on it without writing
        // anything.
        r.status = 0;
    } else {
        r = TextResponse(400, "Bad Request");
    }
    r.fClose = true;
    return r;
}

bool ParseRequests(const std::string& bytes, std::uint32_t maxHeaderBytes, std::vector<HttpRequest>* out,
                   HttpResponse* pRefusal) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        RequestParser parser;
        LimitParser(&parser, maxHeaderBytes);
        while (!parser.is_done()) {
            boost::system::error_code ec;
            // put may stop before the request is complete, so it is called again from the new
            // offset; need_more with nothing taken means that the rest is not in bytes.
            const size_t cb = parser.put(boost::asio::buffer(bytes.data() + offset, bytes.size() - offset), ec);
            offset += cb;
            if (ec == http::error::need_more) {
                if (cb == 0) return true;  // ends mid-request
                continue;
            }
            if (ec) {
                *pRefusal = RefusalFor(ec);
                return false;
            }
        }
        HttpRequest request;
        if (!Interpret(parser.get(), &request, pRefusal)) return false;
        out->push_back(std::move(request));
        // The server takes no further request after one that ends the connection, so bytes left
        // over are ignored rather than refused.
        if (!out->back().fKeepAlive) return true;
    }
    return true;
}

void Router::Add(const std::string& method, const std::string& path, Handler handler) {
    routes_.push_back(Route{method, path, std::move(handler)});
}

// Routes are tried in the order they were added and the first match wins, with the method compared
// case-sensitively. The pointer leads into routes_, so it holds only until the next Add.
const Handler* Router::Find(const HttpRequest& request, HttpResponse* pRefusal) const {
    std::string allow;
    for (const Route& route : routes_) {
        if (route.path != request.path) continue;
        if (route.method == request.method || (request.fHead && route.method == "GET")) return &route.handler;
        // Gathers the methods of a path that matched: with routes for GET and POST, a DELETE gets
        // "GET, HEAD, POST". An empty allow therefore means that no route has the path.
        allow += (allow.empty() ? "" : ", ") + route.method + (route.method == "GET" ? ", HEAD" : "");
    }
    if (allow.empty()) {
        *pRefusal = TextResponse(404, "Not Found");
    } else {
        *pRefusal = TextResponse(405, "Method Not Allowed");
        pRefusal->headers.emplace_back("Allow", allow);
    }
    return nullptr;
}

namespace {

// Both kinds of quote are replaced, so the result can stand inside an attribute. Going character
// by character keeps the & of an inserted entity from being replaced again.
std::string EscapeHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string LandingPage(const std::string& telemetryPath) {
    // Escaped because it goes into the double-quoted href below, which a quote in the path would
    // otherwise end early.
    const std::string path = EscapeHtml(telemetryPath);
    return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>bmcexporter</title></head>\n<body>\n"
           "<h1>bmcexporter</h1>\n<p>The controllers' sensors, as the bmccache service reads them.</p>\n"
           "<p><a href=\"" +
           path + "\">Metrics</a></p>\n</body>\n</html>\n";
}

}  // namespace bmcexport
