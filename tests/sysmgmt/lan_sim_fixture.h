// What the library's LAN tests against a private ipmi_sim share: the
// sim's settings over each driver, opening a bus or a system model on it,
// a raw reading and a call's bound.
#ifndef VANTIX_TESTS_SYSMGMT_LAN_SIM_FIXTURE_H
#define VANTIX_TESTS_SYSMGMT_LAN_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ctlbus.h"
#include "session_count.h"
#include "sim_fixture.h"
#include "sysmgmt.h"
#include "system.h"

namespace lantest {

using Clock = std::chrono::steady_clock;
using ctlbus::Bus;
using ctlbus::CallLimit;
using ctlbus::Interface;
using testsupport::Sim;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// What a call may overrun its deadline by here: the wake-up of a loaded
// machine, not the engine's own slack (under a millisecond when idle).
inline constexpr milliseconds kMargin{50};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a case names of a session.
struct Peer {
    const char* name;
    Interface driver;
    std::uint8_t cipherSuite = 3;
    std::uint8_t authType = IPMI_AUTHENTICATION_TYPE_MD5;
};

// The sim's user and password over `driver`, at 127.0.0.1:port (the sim's
// own port unless another, a relay's, is given), with short bounds.
inline ctlbus::Settings SettingsFor(const Sim& sim, const Peer& peer, int port = 0) {
    ctlbus::Settings s;
    s.interface = peer.driver;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(port != 0 ? port : std::stoi(sim.port()));
    s.user = ReadFile(sim.dir() + "/user");
    s.user.resize(s.user.find('\n'));
    s.password = ReadFile(sim.dir() + "/password");
    s.cipherSuite = peer.cipherSuite;
    s.authenticationType = peer.authType;
    std::uint32_t flags = 0;
    std::string why;
    if (ctlbus::ParseWorkaroundNames(peer.driver, {"opensesspriv"}, &flags, nullptr, &why) != 0) ADD_FAILURE() << why;
    s.workarounds = flags;
    s.sessionTimeoutMs = 2000;
    s.retransmissionTimeoutMs = 200;
    return s;
}

inline const Peer kLan20{"LAN 2.0, cipher suite 3", Interface::kLan, 3};
inline const Peer kLan15{"LAN 1.5, MD5", Interface::kLan15, 0, IPMI_AUTHENTICATION_TYPE_MD5};

inline std::unique_ptr<Bus> MustOpen(const ctlbus::Settings& s, const CallLimit& limit = CallLimit()) {
    std::unique_ptr<Bus> bus;
    std::string why;
    const std::uint32_t err = Bus::Open(s, limit, &bus, &why);
    EXPECT_EQ(0u, err) << why;
    return bus;
}

inline CallLimit Within(milliseconds ms, int cancelFd = -1) {
    CallLimit limit;
    limit.deadline = Clock::now() + ms;
    limit.cancelFd = cancelFd;
    return limit;
}

inline ctlbus::Request GetDeviceId(std::uint8_t address = ctlbus::kBmcAddress) {
    ctlbus::Request rq;
    rq.bAddress = address;
    rq.bNetFn = 0x06;
    rq.bCmd = 0x01;
    return rq;
}

// The raw reading of sensor `number` of controller `address`; -1 on failure.
inline int RawReading(Bus& bus, std::uint8_t address, std::uint8_t number) {
    ctlbus::Request rq;
    rq.bAddress = address;
    rq.bNetFn = 0x04;
    rq.bCmd = 0x2d;
    rq.pbData = &number;
    rq.cbData = 1;
    Bytes rs;
    if (bus.Send(rq, &rs) != 0 || rs.size() < 2 || rs[0] != 0) return -1;
    return rs[1];
}

using testsupport::ActiveSessions;

struct Destroy {
    void operator()(CIPMSystemExport* p) const { DestroyIPMSystem(p); }
};
using System = std::unique_ptr<CIPMSystemExport, Destroy>;

// The library's system model on a bus of the test's; *ppBus keeps a
// pointer to it for limits.
inline System SystemOn(std::unique_ptr<Bus> bus, Bus** ppBus = nullptr) {
    if (ppBus != nullptr) *ppBus = bus.get();
    if (!bus) return System();
    return System(sysmgmt::CreateIPMSystemOn(std::move(bus)));
}

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace lantest

#endif
