/*
 * Starts servers as child processes on loopback ports, asks them over plain HTTP, and turns their
 * text answers into samples that a test can compare. A caller takes a port from FreePort, passes
 * it in a Child's arguments, polls WaitHttp until the server answers, then feeds the body of a Get
 * to Parse and picks samples with Select. The event log is counted along two paths, from
 * ipmi-sel's lines and from an exposition's samples, and both end in a SelTally, so that the two
 * can be compared with ==. SelRules feeds both the module file's YAML and the count made here,
 * which keeps the rules on the two sides in step.
 */
#include "peer_fixture.h"

#include "daemon_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace peer {

using Clock = std::chrono::steady_clock;

// The fork happens in the initialiser, so the body runs in both processes: the parent has the
// child's pid and falls through, the child sees 0 and never leaves the inner block. A program that
// cannot be executed does not throw here; it shows as exit status 127 from Stop.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log)
    : pid_(fork()) {
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        const int h = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Without a log file the child still runs and writes to the output it inherited from the
        // test.
        if (h >= 0) {
            dup2(h, 1);
            dup2(h, 2);
        }
        // putenv keeps the pointer it is given instead of copying the text, so each entry needs a
        // copy of its own that lives until the exec.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(strdup(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffered output a second time.
        _exit(127);
    }
}

Child::~Child() { Stop(); }

// Asks with SIGTERM, looks every 10 ms for up to 5 seconds, then kills and waits without a limit.
// Clearing pid_ makes a later call, the destructor's included, return -1 at once, so no signal
// goes to a pid that the system may have given to another process.
int Child::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
}

// The temporary stream closes at the end of its statement, so the configuration is complete on
// disk before the server starts. The constructor does not wait for the server to listen; dir must
// exist already.
Prometheus::Prometheus(const std::string& dir, const std::string& config) : dir_(dir), port_(FreePort()) {
    std::ofstream(dir + "/prometheus.yml") << config;
    child_ =
        std::make_unique<Child>(std::vector<std::string>{"prometheus", "--config.file=" + dir + "/prometheus.yml",
                                                         "--storage.tsdb.path=" + dir + "/data",
                                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                                std::vector<std::string>{}, dir + "/log");
}

std::string Prometheus::Log() const { return bb::ReadFile(dir_ + "/log"); }

// The order of the rules matters, as Prometheus applies them in turn: the target must be copied
// out of __address__ before the last rule overwrites it. A target bmc1 is thus scraped at the
// exporter's port with target=bmc1 in the query and instance="bmc1" on its series.
std::string RelabelToExporter(int port) {
    return "    relabel_configs:\n"
           "      - source_labels: [__address__]\n        target_label: __param_target\n"
           "      - source_labels: [__param_target]\n        target_label: instance\n"
           "      - target_label: __address__\n        replacement: 127.0.0.1:" +
           std::to_string(port) + "\n";
}

// The port in the zeroed address is 0, which lets the kernel choose one, and getsockname reads the
// choice back. The port is not held after the return, so the server should be started on it soon.
int FreePort() {
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(h, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(h);
        throw std::runtime_error("no free port");
    }
    close(h);
    return ntohs(a.sin_port);
}

// The request is HTTP/1.0 without keep-alive, so the server's closing of the connection marks the
// end of the body and no length needs parsing. A failure to connect or send, or a reply without a
// complete header, leaves status 0.
HttpAnswer Get(int port, const std::string& path, int timeoutMs, const std::vector<std::string>& headers) {
    HttpAnswer answer;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0) return answer;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(h);
        return answer;
    }
    std::string rq = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    for (const std::string& h : headers) rq += h + "\r\n";
    rq += "\r\n";
    if (write(h, rq.data(), rq.size()) != static_cast<ssize_t>(rq.size())) {
        close(h);
        return answer;
    }
    std::string raw;
    char buf[8192];
    for (;;) {
        // Worked out anew each round, so timeoutMs bounds all the reads together and not each one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{h, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = read(h, buf, sizeof(buf));
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    close(h);
    answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return answer;
    // In "HTTP/1.0 200 OK" the number starts after the first space, and strtol stops at the next
    // one, giving 200.
    answer.status = static_cast<int>(std::strtol(raw.c_str() + raw.find(' ') + 1, nullptr, 10));
    answer.body = raw.substr(end + 4);
    return answer;
}

// A single try may take 2 seconds, so the wait can run past ms by about that much.
bool WaitHttp(int port, const std::string& path, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (Get(port, path, 2000).status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<Sample> Parse(const std::string& exposition) {
    std::vector<Sample> out;
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        Sample s;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        s.name = line.substr(0, i);
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const size_t eq = line.find('=', i);
                const std::string key = line.substr(i, eq - i);
                std::string value;
                size_t j = eq + 2;  // past ="
                for (; j < line.size() && line[j] != '"'; ++j) {
                    // The backslash is dropped and the character after it taken as it stands, so
                    // an escaped quote does not end the value.
                    if (line[j] == '\\' && j + 1 < line.size()) ++j;
                    value += line[j];
                }
                s.labels[key] = value;
                i = j + 1;
                if (i < line.size() && line[i] == ',') ++i;
            }
            ++i;
        }
        while (i < line.size() && line[i] == ' ') ++i;
        // The value ends at the next space, which leaves out a timestamp after it. strtod also
        // reads NaN and +Inf.
        s.text = line.substr(i, line.find(' ', i) - i);
        s.value = std::strtod(s.text.c_str(), nullptr);
        out.push_back(s);
    }
    return out;
}

std::vector<Sample> Select(const std::vector<Sample>& all, const std::string& name,
                           const std::map<std::string, std::string>& want) {
    std::vector<Sample> out;
    for (const Sample& s : all) {
        if (s.name != name) continue;
        bool fAll = true;
        for (const auto& w : want) {
            auto it = s.labels.find(w.first);
            if (it == s.labels.end() || it->second != w.second) fAll = false;
        }
        if (fAll) out.push_back(s);
    }
    return out;
}

std::string PromtoolCheck(const std::string& text) {
    char path[] = "/tmp/exposition.XXXXXX";
    const int h = mkstemp(path);
    if (h < 0) return "mkstemp failed";
    const bool fWritten = write(h, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(h);
    // The echo puts promtool's exit status behind its output, so one string carries both. The
    // comparisons below take the whole string: any further complaint beside the tolerated one
    // makes them fail, and everything is returned.
    std::string out =
        fWritten ? bb::Shell(std::string("promtool check metrics <") + path + " 2>&1; echo \"rc=$?\"") : "write failed";
    unlink(path);
    // ipmi_exporter's name for the event log's size, which dashboards use, is
    // the one name its linter finds fault with (a _count suffix outside a
    // histogram or summary): that lint alone is no complaint.
    const std::string fieldName =
        "ipmi_sel_logs_count non-histogram and non-summary metrics should not have \"_count\" suffix\n";
    if (out == fieldName + "rc=3\n") return "";
    return out == "rc=0\n" ? "" : out;
}

const char* const kIpmiSelArgs =
    "--quiet-cache --comma-separated-output --no-header-output --sdr-cache-recreate --output-event-state "
    "--interpret-oem-data --entity-sensor-names";

const std::vector<SelRule>& SelRules() {
    static const std::vector<SelRule> rules = {
        {"supply", "Power Supply", std::regex("Power Supply")},
        {"threshold", "^(Upper|Lower) (Non-)?[Cc]ritical - going (high|low)",
         std::regex("^(Upper|Lower) (Non-)?[Cc]ritical - going (high|low)")},
        // The readings converted with the records' factors, as ipmi-sel
        // has them from its SDR cache.
        {"celsius", "Sensor Reading = [0-9]+\\.[0-9]{2} C\\b", std::regex("Sensor Reading = [0-9]+\\.[0-9]{2} C\\b")},
        {"oem", "(?i)oem DEFINED", std::regex("oem DEFINED", std::regex::icase)},
        {"none", "no such event", std::regex("no such event")},
        {"every", "", std::regex("")},
    };
    return rules;
}

// With indent 6 the dash stands in column 6 and "regex" in column 8, below "name", so both belong
// to one list item. A rule's regex must hold no single quote, which would end the YAML string.
std::string SelRulesYaml(int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string yaml;
    // Single-quoted: YAML takes a backslash as it stands there.
    for (const SelRule& r : SelRules()) {
        yaml += pad;
        yaml += "- name: " + r.name + "\n";
        yaml += pad;
        yaml += "  regex: '" + r.regex + "'\n";
    }
    return yaml;
}

// The time is printed as an integer because a stream's default six digits would show 1700000000 as
// 1.7e+09, hiding small differences.
std::ostream& operator<<(std::ostream& out, const SelTally& t) {
    for (const auto& s : t.states) out << s.first << " " << s.second << "; ";
    for (const auto& r : t.rules)
        out << r.first << " " << r.second.first << " at " << static_cast<long long>(r.second.second) << "; ";
    return out;
}

SelTally IpmiSelTally(const std::string& ipmiSelOutput) {
    // ipmi_exporter's pattern of a line: a comma in a field loses the line.
    static const std::regex kLine("^([0-9]+),\\s*([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*)$");
    SelTally t;
    // Every rule gets an entry even if nothing matches it, so a tally equals this one only if it
    // too holds that rule, with zeros.
    for (const SelRule& r : SelRules()) t.rules[r.name] = {0, 0};
    std::istringstream lines(ipmiSelOutput);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) continue;
        // Counted before the time is parsed: an entry whose date does not parse still counts for
        // its state and rules, with time 0.
        t.states[m[6]] += 1;
        const std::string when = m[2].str() + " " + m[3].str();
        std::tm tm{};
        const char* end = strptime(when.c_str(), "%b-%d-%Y %H:%M:%S", &tm);
        // The whole text must be consumed for the time to count. timegm reads it as UTC whatever
        // the machine's zone: Jan-02-1970 00:00:00 gives 86400.
        const double seconds = end != nullptr && *end == '\0' ? static_cast<double>(timegm(&tm)) : 0;
        const std::string event = m[7];
        for (const SelRule& r : SelRules()) {
            if (!std::regex_search(event, r.test)) continue;
            auto& rule = t.rules[r.name];
            rule.first += 1;
            // The maximum, so the entries need not come in order of time.
            rule.second = std::max(rule.second, seconds);
        }
    }
    return t;
}

// A rule's count and latest time come from two series and are joined by the name label; one that
// is absent leaves its half at 0. A sample without the expected label makes at() throw.
SelTally OurSelTally(const std::vector<Sample>& all) {
    SelTally t;
    for (const Sample& s : Select(all, "ipmi_sel_events_count_by_state")) t.states[s.labels.at("state")] = s.value;
    for (const Sample& s : Select(all, "ipmi_sel_events_count_by_name")) t.rules[s.labels.at("name")].first = s.value;
    for (const Sample& s : Select(all, "ipmi_sel_events_latest_timestamp"))
        t.rules[s.labels.at("name")].second = s.value;
    return t;
}

}  // namespace peer
