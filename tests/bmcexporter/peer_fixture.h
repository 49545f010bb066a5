// The exporter's peers in a test: bmcexporter itself, a Prometheus server,
// ipmi_exporter, an HTTP GET, and a parser of the text
// exposition. Every process is our child and is stopped by its PID.
#ifndef VANTIX_TESTS_EXPORTER_PEER_FIXTURE_H
#define VANTIX_TESTS_EXPORTER_PEER_FIXTURE_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace peer {

// A child process: started with argv and extra environment, output to a
// log file; SIGTERM, then SIGKILL, and reaped when it goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Its wait status; -1 when it was stopped already.
    int Stop();

private:
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int FreePort();

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    double seconds = 0;
};
// GET path from 127.0.0.1:port, waiting at most timeoutMs; headers are
// extra header lines ("X-Prometheus-Scrape-Timeout-Seconds: 4"), each
// without its line end.
HttpAnswer Get(int port, const std::string& path, int timeoutMs = 15000, const std::vector<std::string>& headers = {});
// Polls until the port answers path with 200.
bool WaitHttp(int port, const std::string& path, int ms);

// One sample of the text exposition.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
    std::string text;  // the value as written
};
std::vector<Sample> Parse(const std::string& exposition);
// The samples of name whose labels include all of want.
std::vector<Sample> Select(const std::vector<Sample>& all, const std::string& name,
                           const std::map<std::string, std::string>& want = {});

// promtool check metrics on text: "" when clean, else its complaint; the
// lint of ipmi_exporter's ipmi_sel_logs_count name alone counts as clean.
std::string PromtoolCheck(const std::string& text);

}  // namespace peer

#endif
