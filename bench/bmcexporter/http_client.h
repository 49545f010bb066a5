// A client of bmcexporter for the benchmarks: one HTTP/1.1 connection,
// with TLS or without, kept across requests, as Prometheus keeps its own.
// Every failure ends the benchmark with its reason.
#ifndef VANTIX_BENCH_EXPORTER_HTTP_CLIENT_H
#define VANTIX_BENCH_EXPORTER_HTTP_CLIENT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <openssl/ssl.h>

namespace benchweb {

[[noreturn]] void Die(const std::string& why);

// A TLS client context that trusts the CA of caFile alone and checks the
// server against it; the caller frees it (SSL_CTX_free).
SSL_CTX* ClientTls(const std::string& caFile);

// The header of the benchmarks' basic auth user, prom:s3cret-pass.
extern const char kAuthHeader[];

class Connection {
public:
    // To 127.0.0.1:port; tls null for plain HTTP.
    Connection(int port, SSL_CTX* tls);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One GET of path with the extra header lines more ("Name: value\r\n"
    // each); the body's size. Anything but 200 ends the benchmark.
    std::size_t Get(const std::string& more, const std::string& path = "/metrics");

private:
    long Write(const char* p, std::size_t n);
    long Read(char* p, std::size_t n);
    int h_ = -1;
    SSL* ssl_ = nullptr;
};

// bmcexporter started with args on a free port of 127.0.0.1, its output in
// log; returns once it listens.
struct Exporter {
    Exporter(const std::vector<std::string>& args, const std::string& log);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;
    pid_t pid() const;
    int port;

    struct Child;

private:
    std::unique_ptr<Child> child_;
};

// ipmi_exporter, the Prometheus community's IPMI exporter, on the sim of
// simDir with the collectors given (its configuration's list), on a free
// port of 127.0.0.1; returns once it answers a scrape.
struct IpmiExporter {
    IpmiExporter(const std::string& simDir, const std::string& collectors);
    ~IpmiExporter();
    IpmiExporter(const IpmiExporter&) = delete;
    IpmiExporter& operator=(const IpmiExporter&) = delete;
    // The path of a scrape of the sim's BMC at bmcPort.
    std::string Target(const std::string& bmcPort) const;
    void Stop();

    std::string home;
    int port = 0;

private:
    std::unique_ptr<Exporter::Child> child_;
};

}  // namespace benchweb

#endif
