// A UDP relay on the loopback between IPMI clients and ipmi_sim, standing
// in for the wire to a real BMC: it holds every datagram for a set delay in
// each direction, counts the datagrams it takes in, and does to each
// direction what a bad network does: drop every Nth datagram or a random
// fraction of them, send some twice, hold one back until the next has
// passed, or pass nothing at all; or change each datagram of a direction
// as the caller's function says (a BMC's known bugs). It can also play a
// BMC that forgot the
// sessions it had: an in-session request of one of them (IPMI 1.5, or
// RMCP+ in the clear, as cipher suite 0 sends it) is then answered by the
// relay itself with an error outside any session, as such a BMC may
// answer, and not passed on; sessions opened later pass.
//
//   UdpRelay relay(simPort, 2500);      // 2.5 ms each way
//   ... point the clients at 127.0.0.1:relay.port() ...
//   RelayFaults loss;
//   loss.dropFraction = 0.05;
//   relay.SetFaults(RelayDirection::kToBmc, loss);
//   long n = relay.Requests();
//
// Each client address gets an upstream socket of its own, so that the sim
// answers each session where it came from. One thread; the delay and the
// faults can be changed while it runs, and the wire cut after so many more
// datagrams towards the BMC (a BMC that dies in the middle of a walk), then
// mended. The random choices come from a seed of the caller's, so a run can
// be repeated. The benchmarks' delays and the tests' faults share it.
#ifndef VANTIX_TESTS_SUPPORT_UDP_RELAY_H
#define VANTIX_TESTS_SUPPORT_UDP_RELAY_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <thread>
#include <vector>

enum class RelayDirection { kToBmc, kFromBmc };

// What the relay does to the datagrams of one direction, in this order:
// silence drops all; then every dropEvery-th is dropped, and of the rest a
// dropFraction at random; of what passes, a duplicateFraction is sent
// twice, and every reorderEvery-th is held back until the next datagram
// of the direction has gone (or 100 ms have passed).
struct RelayFaults {
    bool silence = false;
    unsigned dropEvery = 0;
    double dropFraction = 0;
    double duplicateFraction = 0;
    unsigned reorderEvery = 0;
    std::uint32_t seed = 1;
};

class UdpRelay {
public:
    UdpRelay(int upstreamPort, int delayUs);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    int port() const { return port_; }
    void SetDelayUs(int delayUs) { delayUs_ = delayUs; }
    void SetFaults(RelayDirection direction, const RelayFaults& faults);
    // Every datagram of the direction goes through fn before the faults
    // (null: none), on the relay's thread.
    using Mangle = std::function<void(std::vector<unsigned char>* pBytes)>;
    void SetMangle(RelayDirection direction, Mangle fn);
    // From the next datagram on, in-session requests of the sessions seen
    // so far are not passed on: answered by the relay as a BMC that knows
    // no such session may answer (fAnswer, where the relay can read them),
    // or dropped, as most such BMCs do.
    void ForgetSessions(bool fAnswer = true) {
        fForgetAnswers_ = fAnswer;
        fForgetNow_ = true;
    }

    // Datagrams taken in from clients towards the BMC (whatever the faults
    // then do with them; not those the cut wire dropped), and datagrams
    // taken in from the BMC.
    long Requests() const { return requests_.load(); }
    long Replies() const { return replies_.load(); }
    // Session opens seen from clients: RMCP+ Open Session Requests and
    // IPMI 1.5 Activate Session requests.
    long Opens() const { return opens_.load(); }
    // In-session requests of forgotten sessions, answered or dropped.
    long Forgotten() const { return forgotten_.load(); }
    // What the faults did, both directions together: datagrams dropped,
    // sent twice, held back.
    long Dropped() const { return dropped_.load(); }
    long Duplicated() const { return duplicated_.load(); }
    long HeldBack() const { return heldBack_.load(); }
    // Client sockets seen: each session (each process of ipmi_exporter's)
    // comes from one of its own.
    long Clients() const { return clients_.load(); }
    // Waits until Requests() reaches n; false when it has not within the
    // timeout.
    bool WaitForRequests(long n, std::chrono::milliseconds timeout) const;
    // Drops every datagram, both ways, once n more have gone towards the
    // BMC; Mend passes them again.
    void CutAfter(long n) { cutAt_ = requests_.load() + n; }
    void Mend() { cutAt_ = -1; }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        std::uint64_t order;  // ties keep their arrival order
        int hFrom;            // the socket it leaves by
        sockaddr_in to;
        std::vector<unsigned char> bytes;
        bool operator>(const Held& other) const { return due != other.due ? due > other.due : order > other.order; }
    };
    // One direction's faults and its state.
    struct Lane {
        RelayFaults faults;
        Mangle mangle;
        std::mt19937 random{1};
        unsigned long count = 0;
        std::optional<Held> heldBack;
        Clock::time_point heldSince;
    };
    void Run();
    int UpstreamFor(const sockaddr_in& client);
    void Take(RelayDirection direction, Held h);
    void Queue(Held h);
    // For an in-session request of a forgotten session, the answer of a
    // BMC that forgot it (empty: none, the request is dropped); nothing for
    // any other datagram.
    std::optional<std::vector<unsigned char>> ForgottenAnswer(const std::vector<unsigned char>& bytes);
    static bool IsOpen(const std::vector<unsigned char>& bytes);

    int hListen_ = -1;
    int hStop_[2] = {-1, -1};
    int port_ = 0;
    sockaddr_in upstream_{};
    std::atomic<int> delayUs_;
    std::atomic<long> requests_{0};
    std::atomic<long> replies_{0};
    std::atomic<long> opens_{0};
    std::atomic<long> forgotten_{0};
    std::atomic<long> dropped_{0};
    std::atomic<long> duplicated_{0};
    std::atomic<long> heldBack_{0};
    std::atomic<long> clients_{0};
    std::atomic<long> cutAt_{-1};
    std::atomic<bool> fForgetNow_{false};
    std::atomic<bool> fForgetAnswers_{true};
    std::set<std::uint32_t> seenSessions_;       // in-session requests' session IDs
    std::set<std::uint32_t> forgottenSessions_;  // those ForgetSessions() forgot
    std::mutex lanesMutex_;                      // the lanes' faults, set by the test's thread
    Lane lanes_[2];
    mutable std::mutex countMutex_;
    mutable std::condition_variable counted_;
    std::uint64_t order_ = 0;
    // Client (address, port) -> its upstream socket, and back.
    std::map<std::pair<unsigned, unsigned>, int> upstreamOf_;
    std::map<int, sockaddr_in> clientOf_;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
    std::thread thread_;
};

#endif
