// The exporter's peers in a test: bmcexporter itself, a Prometheus server,
// ipmi_exporter, an HTTP GET, a parser of the text exposition, and the
// event log counted from ipmi-sel's lines as ipmi_exporter counts it.
// Every process is our child and is stopped by its PID.
#ifndef VANTIX_TESTS_EXPORTER_PEER_FIXTURE_H
#define VANTIX_TESTS_EXPORTER_PEER_FIXTURE_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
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

// A Prometheus server on a free port of 127.0.0.1, with config as its
// prometheus.yml and its files (the data, the log) in dir.
class Prometheus {
public:
    Prometheus(const std::string& dir, const std::string& config);
    int port() const { return port_; }
    std::string Log() const;
    void Stop() { child_->Stop(); }

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Child> child_;
};

// A job's relabelling that sends each of its targets to /ipmi of the
// exporter at 127.0.0.1:port, the target in the instance label, as
// ipmi_exporter's documentation has it.
std::string RelabelToExporter(int port);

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

// ---- The event log as ipmi_exporter's sel-events collector counts it ----

// The arguments ipmi_exporter runs ipmi-sel with for that collector.
extern const char* const kIpmiSelArgs;

// One rule of a module's sel_events, and the same test in the test's own
// regular expressions (ECMAScript), so that what a test counts does not
// rest on the exporter's.
struct SelRule {
    std::string name;
    std::string regex;  // as the module file has it
    std::regex test;
};
// A plain word, classes, repeats and alternation, case folded, one that
// matches nothing and one that matches every entry.
const std::vector<SelRule>& SelRules();
// The rules as the YAML list of sel_events, each line after indent spaces.
std::string SelRulesYaml(int indent);

struct SelTally {
    std::map<std::string, double> states;                    // the states present
    std::map<std::string, std::pair<double, double>> rules;  // name -> count, latest time
    bool operator==(const SelTally& o) const { return states == o.states && rules == o.rules; }
};
std::ostream& operator<<(std::ostream& out, const SelTally& t);
// What ipmi_exporter makes of ipmi-sel's output: the lines its pattern
// takes, each one's State counted, each rule searched for in its Event and
// the latest of their Date and Time (UTC) kept, 0 where none parses.
SelTally IpmiSelTally(const std::string& ipmiSelOutput);
// The same of an exposition's samples.
SelTally OurSelTally(const std::vector<Sample>& all);

}  // namespace peer

#endif
