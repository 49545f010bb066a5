// What TLS and basic authentication cost a scrape: bmcexporter on the
// six-sensor fixture, once with a web configuration that asks for nothing
// (plain HTTP, keep-alive) and once with TLS and basic auth, each scraped
// over one kept-alive connection as Prometheus does. Target: the secure
// scrape at most 1 ms slower (the median of many, the two taken in
// alternation so that a loaded machine slows both alike). A new connection
// per scrape (a TLS handshake each time) is printed beside it, for
// information.
//
// Runs inside the sandbox (bench/bmcexporter/run-tls.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <openssl/ssl.h>

#include "daemon_fixture.h"
#include "http_client.h"
#include "peer_fixture.h"
#include "vantix_test_paths.h"
#include "web_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchweb::Connection;
using benchweb::Die;
using benchweb::Exporter;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int scrapes = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 300;
    if (scrapes < 10) Die("usage: tls_bench [SCRAPES >= 10]");
    unlink(bb::kPipe);
    bb::Sim sim;
    bb::ForegroundService daemon;
    if (!bb::WaitServed(30000)) Die("bmccache did not start");

    webfix::Dir pki("tls-bench");
    webfix::MakePki(pki);
    const std::string plainConfig = pki.Write("plain.yml", "", 0600);
    const std::string secureConfig =
        pki.Write("secure.yml", webfix::WebYaml(pki, true, "prom", webfix::Bcrypt("s3cret-pass")), 0600);
    Exporter plain({"--web.config.file=" + plainConfig}, pki / "plain.log");
    Exporter secure({"--web.config.file=" + secureConfig}, pki / "secure.log");

    SSL_CTX* tls = benchweb::ClientTls(pki / "ca.crt");
    const std::string auth = benchweb::kAuthHeader;

    Connection plainConn(plain.port, nullptr), secureConn(secure.port, tls);
    // Warm: clients made, the bcrypt outcome remembered.
    for (int i = 0; i < 10; ++i) {
        plainConn.Get("");
        secureConn.Get(auth);
    }
    std::vector<double> plainMs, secureMs, plainNewMs, secureNewMs;
    for (int i = 0; i < scrapes; ++i) {
        auto t0 = Clock::now();
        plainConn.Get("");
        auto t1 = Clock::now();
        secureConn.Get(auth);
        auto t2 = Clock::now();
        plainMs.push_back(Ms(t1 - t0));
        secureMs.push_back(Ms(t2 - t1));
        if (i % 5 == 0) {
            t0 = Clock::now();
            Connection(plain.port, nullptr).Get("");
            t1 = Clock::now();
            Connection(secure.port, tls).Get(auth);
            t2 = Clock::now();
            plainNewMs.push_back(Ms(t1 - t0));
            secureNewMs.push_back(Ms(t2 - t1));
        }
    }
    SSL_CTX_free(tls);
    const double p = Median(plainMs), s = Median(secureMs);
    const double pn = Median(plainNewMs), sn = Median(secureNewMs);
    std::printf("scrape of six sensors, median of %d over one kept-alive connection:\n", scrapes);
    std::printf(
        "  plain HTTP %.3f ms, TLS and basic auth %.3f ms: ratio %.2f, difference %.3f ms, target <= 1 ms: %s\n", p, s,
        s / p, s - p, s - p <= 1.0 ? "met" : "MISSED");
    std::printf(
        "  (a new connection per scrape: plain %.3f ms, TLS handshake and basic auth %.3f ms, difference %.3f ms)\n",
        pn, sn, sn - pn);
    return s - p <= 1.0 ? 0 : 1;
}
