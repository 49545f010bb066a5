// A UDP relay on the loopback between IPMI clients and ipmi_sim, standing
// in for the wire to a real BMC: it holds every datagram for a set delay in
// each direction and counts the datagrams it passes towards the BMC (about
// one per IPMI command, session set-up included).
//
//   UdpRelay relay(simPort, 2500);      // 2.5 ms each way
//   ... point the clients at 127.0.0.1:relay.port() ...
//   long n = relay.Requests();
//
// Each client address gets an upstream socket of its own, so that the sim
// answers each session where it came from. One thread; the delay can be
// changed while it runs, and the wire cut after so many more datagrams
// towards the BMC (a BMC that dies in the middle of a walk), then mended.
// The benchmark's delays and the tests' cut wire share it.
#ifndef VANTIX_TESTS_EXPORTER_UDP_RELAY_H
#define VANTIX_TESTS_EXPORTER_UDP_RELAY_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <map>
#include <queue>
#include <thread>
#include <vector>

class UdpRelay {
public:
    UdpRelay(int upstreamPort, int delayUs);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    int port() const { return port_; }
    void SetDelayUs(int delayUs) { delayUs_ = delayUs; }
    // Datagrams passed from clients towards the BMC, and back.
    long Requests() const { return requests_.load(); }
    long Replies() const { return replies_.load(); }
    // Client sockets seen: each FreeIPMI session (each process of
    // ipmi_exporter's) comes from one of its own.
    long Clients() const { return clients_.load(); }
    // Drops every datagram, both ways, once n more have gone towards the
    // BMC; Mend passes them again.
    void CutAfter(long n) { cutAt_ = requests_.load() + n; }
    void Mend() { cutAt_ = -1; }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        int hFrom;  // the socket it leaves by
        sockaddr_in to;
        std::vector<unsigned char> bytes;
        bool operator>(const Held& other) const { return due > other.due; }
    };
    void Run();
    int UpstreamFor(const sockaddr_in& client);

    int hListen_ = -1;
    int hStop_[2] = {-1, -1};
    int port_ = 0;
    sockaddr_in upstream_{};
    std::atomic<int> delayUs_;
    std::atomic<long> requests_{0};
    std::atomic<long> replies_{0};
    std::atomic<long> clients_{0};
    std::atomic<long> cutAt_{-1};
    // Client (address, port) -> its upstream socket, and back.
    std::map<std::pair<unsigned, unsigned>, int> upstreamOf_;
    std::map<int, sockaddr_in> clientOf_;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
    std::thread thread_;
};

#endif
