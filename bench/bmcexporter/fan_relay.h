// A relay that gives thousands of simulated BMCs addresses of their own
// from a few simulators: each front port is one BMC's address for its
// client, and passes its datagrams to one simulator channel's port (many
// front ports share a channel, each of whose sessions then comes from an
// upstream socket of its own), holding every datagram delayUs in each
// direction, as the wire to a real BMC would (tests/support/udp_relay.h
// does the same for one BMC, with faults). A front port can be silenced: a
// BMC that answers nothing.
//
//   FanRelay relay(channelPortOfEach, 2500, 2);   // 2.5 ms each way, 2 threads
//   ... point target i at 127.0.0.1:relay.Port(i) ...
//   relay.Silence(3, true);
//
// The ports are split over the threads, each an epoll loop with a timer for
// its held datagrams: since every datagram is held as long, a queue in
// arrival order is also the order they are due. An upstream socket idle for
// a minute is closed (each of ipmi_exporter's tools opens a session from a
// socket of its own, thousands a minute).
#ifndef VANTIX_BENCH_EXPORTER_FAN_RELAY_H
#define VANTIX_BENCH_EXPORTER_FAN_RELAY_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class FanRelay {
public:
    // upstreamOf[i]: the loopback UDP port that front port i relays to.
    FanRelay(const std::vector<int>& upstreamOf, int delayUs, int threads);
    ~FanRelay();
    FanRelay(const FanRelay&) = delete;
    FanRelay& operator=(const FanRelay&) = delete;

    std::size_t Size() const { return ports_.size(); }
    int Port(std::size_t i) const { return ports_.at(i); }
    // Front port i drops everything, both ways, from now on (or passes
    // again).
    void Silence(std::size_t i, bool fSilent);
    // Datagrams taken in towards the simulators, and RMCP+ Open Session
    // Requests among them (each a session's opening).
    long Datagrams() const;
    long Opens() const;
    // Datagrams dropped for want of a descriptor for their upstream socket.
    long Lost() const;

private:
    class Shard;
    std::vector<int> ports_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::vector<std::size_t> shardOf_, indexInShard_;
};

#endif
