// What the exporter's server makes of a request's bytes: requests one after
// another, refusals, basic auth's credentials, and the routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "http.h"

namespace {

using bmcexport::HttpRequest;
using bmcexport::HttpResponse;

// Calls the HTTP helpers directly on fixed inputs, with no socket or running server, mostly
// through tables of rows. Bytes go into ParseRequests and come out as HttpRequest values or a
// filled refusal. The credential, compression and routing tests then exercise what is decided from
// such a request. They share no state, so they can run in any order. The limit below is passed
// wherever raw bytes are parsed.
constexpr std::uint32_t kLimit = 4096;

TEST(HttpParse, BytesGiveTheirRequestsOrOneRefusal) {
    const std::string get = "GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        // True also when the bytes stop partway through a request: get + "GET /met" yields the one
        // complete request, and the unfinished tail is no refusal.
        bool fClean;
        std::vector<std::string> paths;  // of the requests taken
        // Stays 0 in rows that parse, where it is not compared.
        unsigned status = 0;             // of the refusal
    } cases[] = {
        {"one request, its query dropped", get, true, {"/metrics"}},
        {"pipelined", get + get + "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", true, {"/metrics", "/metrics", "/"}},
        {"ends mid-request", get + "GET /met", true, {"/metrics"}},
        {"HTTP/1.0 ends after one", "GET / HTTP/1.0\r\n\r\n" + get, true, {"/"}},
        {"header past the limit", "GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'a') + "\r\n\r\n", false, {}, 431},
        {"request line past the limit", "GET /" + std::string(kLimit * 4, 'a'), false, {}, 431},
        {"a body by length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, {}, 413},
        {"a huge length", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false, {}, 400},
        {"a negative length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, {}, 400},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", false, {}, 413},
        {"an empty chunked body is none", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, {"/"}},
        {"junk", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false, {}, 400},
        {"not a path", "GET * HTTP/1.1\r\n\r\n", false, {}, 400},
        {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, {}, 400},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.what);
        std::vector<HttpRequest> got;
        HttpResponse refusal;
        // The limit reaches the parser as an argument, so the oversized rows are built from
        // kLimit: a header value of 4096 letters already exceeds it once its name is added.
        EXPECT_EQ(bmcexport::ParseRequests(c.bytes, kLimit, &got, &refusal), c.fClean);
        std::vector<std::string> paths;
        paths.reserve(got.size());
        for (const HttpRequest& r : got) paths.push_back(r.path);
        EXPECT_EQ(paths, c.paths);
        if (!c.fClean) {
            EXPECT_EQ(refusal.status, c.status) << refusal.body;
            // A refused connection must be marked for closing, because where a next request would
            // begin in the remaining bytes is no longer known.
            EXPECT_TRUE(refusal.fClose);
        }
    }
}

TEST(HttpParse, BasicAuthCredentials) {
    struct Case {
        std::string header;
        bool fOk;
        // The defaults let refused rows leave both out; the loop skips them before comparing.
        std::string user = "", password = "";
    } cases[] = {
        {"Basic cHJvbTpzM2NyZXQ=", true, "prom", "s3cret"},
        {"basic   cHJvbTpzM2NyZXQ=  ", true, "prom", "s3cret"},
        {"Basic cHJvbTo=", true, "prom", ""},
        {"Basic OmE6Yg==", true, "", "a:b"},  // ":a:b": the first colon splits
        {"Basic cHJvbQ==", false},            // no colon
        {"Basic cHJvbTpzM2NyZXQ", false},     // unpadded
        {"Basic cHJv=TpzM2NyZXQ=", false},    // padding inside
        {"Bearer cHJvbTpzM2NyZXQ=", false},
        {"Basic", false},
        {"Basicc cHJvbTpzM2NyZXQ=", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string user, password;
        // ASSERT ends the whole test at the first wrong verdict, so later rows and the parse below
        // don't run.
        ASSERT_EQ(bmcexport::DecodeBasicAuth(c.header, &user, &password), c.fOk);
        if (!c.fOk) continue;
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
    // The same credentials again, now through the parser, which has to find the Authorization
    // header and set the request's fields itself.
    std::vector<HttpRequest> got;
    HttpResponse refusal;
    ASSERT_TRUE(bmcexport::ParseRequests("GET / HTTP/1.1\r\nAuthorization: Basic cHJvbTpzM2NyZXQ=\r\n\r\n", kLimit,
                                         &got, &refusal));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].fCredentials);
    EXPECT_EQ(got[0].user, "prom");
}

TEST(HttpGzip, TakenWhereTheClientAsksAndTheBodyIsWorthIt) {
    struct Case {
        const char* header;
        bool fGzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate", true},
        {"deflate, GZIP;q=0.5", true},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip ; q=0.0", false},
        {"x-gzip", false},
        {"", false},
    };
    // The coding must match as a whole name in any letter case, so "x-gzip" fails and "GZIP;q=0.5"
    // passes. A weight of zero, written 0 or 0.0, is a refusal by the client.
    for (const Case& c : cases) EXPECT_EQ(bmcexport::AcceptsGzip(c.header), c.fGzip) << c.header;

    std::string text;
    // Repetitive on purpose: 200 lines of 35 characters plus the number's digits make 7490 bytes,
    // which shrink well.
    for (int i = 0; i < 200; ++i) text += "ipmi_temperature_celsius{id=\"" + std::to_string(i) + "\"} 45\n";
    HttpRequest asks;
    asks.fGzip = true;
    HttpResponse r;
    r.body = text;
    bmcexport::CompressFor(asks, &r);
    ASSERT_LT(r.body.size(), text.size());
    // Checked with ASSERT because the next line indexes the first header.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].second, "gzip");
    // Inflated again (gzip's wrapper: 16 + 15), it is the text.
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    // One byte more than expected, so output that is too long shows up as a mismatch instead of
    // being cut to fit.
    std::string back(text.size() + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(&r.body[0]);
    z.avail_in = static_cast<uInt>(r.body.size());
    z.next_out = reinterpret_cast<Bytef*>(&back[0]);
    z.avail_out = static_cast<uInt>(back.size());
    // A single call suffices, as the whole input and enough room are given. Z_STREAM_END also
    // means that gzip's trailing checksum and length matched.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    back.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(back, text);

    // The two cases that must stay as they were: a 10-byte body though gzip is asked for, and the
    // long text for a default request that doesn't ask.
    HttpResponse small, plain;
    small.body = "ipmi_up 1\n";
    plain.body = text;
    bmcexport::CompressFor(asks, &small);
    bmcexport::CompressFor(HttpRequest(), &plain);
    EXPECT_EQ(small.body, "ipmi_up 1\n") << "too small to gain";
    EXPECT_EQ(plain.body, text) << "not asked for";
}

TEST(HttpRouter, PathAndMethodToHandlerElse404Or405) {
    bmcexport::Router router;
    // Handlers write their name here through a reference, which shows which one Find picked.
    std::string ran;
    router.Add("GET", "/", [&](const HttpRequest&, const bmcexport::Respond&) { ran = "landing"; });
    router.Add("GET", "/metrics", [&](const HttpRequest&, const bmcexport::Respond&) { ran = "metrics"; });
    router.Add("POST", "/-/reload", [&](const HttpRequest&, const bmcexport::Respond&) { ran = "reload"; });
    struct Case {
        const char* method;
        const char* path;
        std::string ran;  // "" when refused
        // 0 marks a row where a handler is expected.
        unsigned status = 0;
        std::string allow = "";
    } cases[] = {
        {"GET", "/", "landing"},
        {"GET", "/metrics", "metrics"},
        {"HEAD", "/metrics", "metrics"},
        {"POST", "/-/reload", "reload"},
        {"POST", "/metrics", "", 405, "GET, HEAD"},
        {"GET", "/-/reload", "", 405, "POST"},
        {"GET", "/metrics/", "", 404},
        {"DELETE", "/nope", "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpRequest r;
        r.method = c.method;
        // Set by hand because this request doesn't come from the parser.
        r.fHead = r.method == "HEAD";
        r.path = c.path;
        HttpResponse refusal;
        // Without this, a refused row would still show the handler run by an earlier row.
        ran.clear();
        // Null means no route took the request, and the refusal then holds the status: 404 for an
        // unknown path, 405 for a known path with another method. HEAD finds the GET handler.
        const bmcexport::Handler* h = router.Find(r, &refusal);
        if (h != nullptr) (*h)(r, [](const HttpResponse&) {});
        EXPECT_EQ(ran, c.ran);
        if (c.status == 0) continue;
        EXPECT_EQ(refusal.status, c.status);
        // Stays empty when no Allow header is present, which is what the 404 rows expect.
        std::string allow;
        for (const auto& header : refusal.headers)
            if (header.first == "Allow") allow = header.second;
        EXPECT_EQ(allow, c.allow);
    }
    // The path lands inside a quoted HTML attribute, so its angle brackets must come out as
    // entities.
    EXPECT_NE(bmcexport::LandingPage("/m?a=<b>").find("href=\"/m?a=&lt;b&gt;\""), std::string::npos);
}

}  // namespace
