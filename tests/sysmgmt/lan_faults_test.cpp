// The library's LAN sessions against a private ipmi_sim at their bounds: a
// silent BMC ending each call by its deadline, a call cancelled from another
// thread, the open and the repository under duplicates, reordering and loss
// through the relay (tests/support/udp_relay.h), what a session costs in
// memory, and (slow) a session idle past the sim's own 30 s drop.
//
// Runs inside the sandbox: /usr/dozadive/etc/sysmgmt.conf and /tmp are the
// test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caught_code.h"
#include "lan_sim_fixture.h"
#include "udp_relay.h"

namespace lantest {
namespace {

TEST(LanLimits, ASilentBmcEndsEachCallByItsBound) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    RelayFaults silence;
    silence.silence = true;
    for (const Peer& p : {kLan20, kLan15}) {
        SCOPED_TRACE(p.name);
        ctlbus::Settings s = SettingsFor(sim, p, relay.port());
        s.sessionTimeoutMs = 1000;
        relay.SetFaults(RelayDirection::kToBmc, RelayFaults());
        std::unique_ptr<Bus> bus = MustOpen(s);
        ASSERT_NE(nullptr, bus);
        relay.SetFaults(RelayDirection::kToBmc, silence);
        struct Case {
            const char* name;
            milliseconds deadline;  // from the call's start; 0: none
            milliseconds bound;     // what ends the call
        } cases[] = {
            {"a deadline tighter than the session timeout", milliseconds(300), milliseconds(300)},
            {"no deadline: the session timeout", milliseconds(0), milliseconds(1000)},
            {"a deadline past the session timeout", milliseconds(5000), milliseconds(1000)},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            const Clock::time_point start = Clock::now();
            CallLimit limit;
            if (k.deadline.count() != 0) limit.deadline = start + k.deadline;
            bus->SetLimit(limit);
            Bytes rs;
            EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, bus->Send(GetDeviceId(), &rs));
            const Clock::duration took = Clock::now() - start;
            EXPECT_GE(took, k.bound);
            EXPECT_LT(took, k.bound + kMargin) << Ms(took) << " ms";
        }

        // Past its deadline a call fails at once and sends nothing.
        const long before = relay.Requests();
        bus->SetLimit(Within(milliseconds(-1)));
        const Clock::time_point start = Clock::now();
        Bytes rs;
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, bus->Send(GetDeviceId(), &rs));
        EXPECT_LT(Clock::now() - start, kMargin);
        EXPECT_EQ(before, relay.Requests());

        // An open within 300 ms, as Bus::Open and the library take it.
        const Clock::time_point openStart = Clock::now();
        std::unique_ptr<Bus> none;
        std::string why;
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, Bus::Open(s, Within(milliseconds(300)), &none, &why)) << why;
        EXPECT_LT(Clock::now() - openStart, milliseconds(300) + kMargin);
        EXPECT_NE(std::string::npos, why.find("before the caller's deadline")) << why;
    }

    // The library interface's deadlines: CreateIPMSystemFor's open and
    // SetCallLimit's calls.
    RegisterWithAPI();
    relay.SetFaults(RelayDirection::kToBmc, RelayFaults());
    SysmgmtSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(relay.port());
    s.user = SettingsFor(sim, kLan20).user;
    s.password = SettingsFor(sim, kLan20).password;
    ASSERT_EQ(0u, SysMgmtParseWorkaroundFlags(SYSMGMT_DRIVER_LAN_2_0, {"opensesspriv"}, &s.workarounds));
    System system(CreateIPMSystemFor(s));
    ASSERT_NE(nullptr, system);
    ASSERT_EQ(0u, system->Initialize());
    relay.SetFaults(RelayDirection::kToBmc, silence);
    auto nsOf = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    Clock::time_point start = Clock::now();
    system->SetCallLimit(nsOf(start + milliseconds(300)), -1);
    SensorReadingStruct r;
    EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, system->GetPackageByIndex(0)->GetSensorByIndex(0)->GetReading(&r));
    EXPECT_LT(Clock::now() - start, milliseconds(300) + kMargin);
    start = Clock::now();
    s.openDeadlineNs = nsOf(start + milliseconds(300));
    SysmgmtError error;
    EXPECT_EQ(nullptr, System(CreateIPMSystemFor(s, &error)));
    EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, error.code) << error.text;
    EXPECT_LT(Clock::now() - start, milliseconds(300) + kMargin);
    system.reset();
    UnRegisterWithAPI();
}

TEST(LanLimits, CancelFromAnotherThreadEndsACallAtOnce) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    RelayFaults silence;
    silence.silence = true;
    const int efd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    const std::uint64_t one = 1;
    for (const Peer& p : {kLan20, kLan15}) {
        SCOPED_TRACE(p.name);
        ctlbus::Settings s = SettingsFor(sim, p, relay.port());
        s.sessionTimeoutMs = 10000;
        relay.SetFaults(RelayDirection::kToBmc, RelayFaults());
        std::unique_ptr<Bus> bus = MustOpen(s);
        ASSERT_NE(nullptr, bus);
        relay.SetFaults(RelayDirection::kToBmc, silence);
        bus->SetLimit(Within(milliseconds(10000), efd));
        const long before = relay.Requests();
        auto done = std::async(std::launch::async, [&] {
            Bytes rs;
            const std::uint32_t err = bus->Send(GetDeviceId(0x30), &rs);
            return std::make_pair(err, Clock::now());
        });
        // The call is waiting once its request is on the wire.
        ASSERT_TRUE(relay.WaitForRequests(before + 1, milliseconds(5000)));
        const Clock::time_point cancelled = Clock::now();
        ASSERT_EQ(static_cast<ssize_t>(sizeof one), write(efd, &one, sizeof one));
        const auto [err, ended] = done.get();
        EXPECT_EQ(SYSMGMT_ERR_CANCELLED, err);
        EXPECT_LT(ended - cancelled, kMargin) << Ms(ended - cancelled) << " ms";

        // While it stays readable, every call ends at once, sending nothing.
        const long now = relay.Requests();
        Bytes rs;
        EXPECT_EQ(SYSMGMT_ERR_CANCELLED, bus->Send(GetDeviceId(), &rs));
        EXPECT_EQ(now, relay.Requests());
        std::uint64_t drained;
        ASSERT_EQ(static_cast<ssize_t>(sizeof drained), read(efd, &drained, sizeof drained));
    }

    // An open, cancelled through a pipe's read end.
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    RegisterWithAPI();
    SysmgmtSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(relay.port());
    s.user = SettingsFor(sim, kLan20).user;
    s.password = SettingsFor(sim, kLan20).password;
    s.sessionTimeoutMs = 10000;
    s.cancelFd = pipeFds[0];
    const long before = relay.Requests();
    auto opened = std::async(std::launch::async, [&] {
        SysmgmtError error;
        CIPMSystemExport* p = CreateIPMSystemFor(s, &error);
        if (p != nullptr) DestroyIPMSystem(p);
        return std::make_pair(error, Clock::now());
    });
    ASSERT_TRUE(relay.WaitForRequests(before + 1, milliseconds(5000)));
    const Clock::time_point cancelled = Clock::now();
    ASSERT_EQ(1, write(pipeFds[1], "x", 1));
    const auto [error, ended] = opened.get();
    EXPECT_EQ(SYSMGMT_ERR_CANCELLED, error.code) << error.text;
    EXPECT_LT(ended - cancelled, kMargin);
    UnRegisterWithAPI();
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(efd);
}

TEST(LanFaults, TheOpenAndTheRepositorySurviveASpoiledWire) {
    Sim sim;
    auto faults = [](double duplicated, unsigned reorderEvery, double lost, unsigned dropEvery = 0) {
        RelayFaults f;
        f.duplicateFraction = duplicated;
        f.reorderEvery = reorderEvery;
        f.dropFraction = lost;
        f.dropEvery = dropEvery;
        return f;
    };
    struct Case {
        const char* name;
        RelayFaults faults;  // in both directions
        unsigned seeds;      // runs, each with faults of its own seed
    } cases[] = {
        {"10% duplicated", faults(0.10, 0, 0), 3},
        {"every third held back", faults(0, 3, 0), 1},
        {"10% duplicated and every fourth held back", faults(0.10, 4, 0), 2},
        {"5% lost", faults(0, 0, 0.05), 3},
        {"every seventh lost", faults(0, 0, 0, 7), 1},
    };
    const milliseconds kCallDeadline(2000);
    for (const Case& k : cases) {
        for (const Peer& p : {kLan20, kLan15}) {
            for (std::uint32_t seed = 1; seed <= k.seeds; ++seed) {
                SCOPED_TRACE(std::string(k.name) + ", " + p.name + ", seed " + std::to_string(seed));
                UdpRelay relay(std::stoi(sim.port()), 0);
                RelayFaults toBmc = k.faults, fromBmc = k.faults;
                toBmc.seed = seed;
                fromBmc.seed = seed + 1000;
                relay.SetFaults(RelayDirection::kToBmc, toBmc);
                relay.SetFaults(RelayDirection::kFromBmc, fromBmc);
                ctlbus::Settings s = SettingsFor(sim, p, relay.port());
                s.retransmissionTimeoutMs = 100;
                Bus* bus = nullptr;
                Clock::time_point start = Clock::now();
                System system = SystemOn(MustOpen(s, Within(kCallDeadline)), &bus);
                ASSERT_NE(nullptr, system);
                EXPECT_LT(Clock::now() - start, kCallDeadline);
                // The whole repository (some thirty requests) within one
                // deadline, then each reading within its own.
                bus->SetLimit(Within(kCallDeadline * 5));
                ASSERT_EQ(0u, testsupport::CaughtCode([&] { system->Initialize(); }));
                EXPECT_EQ(10u, system->GetSdrCount());
                const int expected[][5] = {{0x2d, 0xc9, 0x60, -1, 0x19}, {0x26}};
                for (int round = 0; round < 2; ++round) {
                    for (std::uint32_t i = 0; i < system->GetPackageCount(); ++i) {
                        CIPMPackageExport* package = system->GetPackageByIndex(i);
                        for (std::uint32_t n = 0; n < package->GetSensorCount(); ++n) {
                            SensorReadingStruct r;
                            start = Clock::now();
                            bus->SetLimit(Within(kCallDeadline));
                            EXPECT_EQ(0u, package->GetSensorByIndex(n)->GetReading(&r))
                                << "package " << i << " sensor " << n;
                            EXPECT_LT(Clock::now() - start, kCallDeadline);
                            // The sensor's own answer, not a stray one.
                            if (expected[i][n] >= 0) {
                                EXPECT_EQ(expected[i][n], r.tAnalog.bRawReading);
                            }
                        }
                    }
                }
                // The wire was as bad as the case says.
                EXPECT_EQ(k.faults.duplicateFraction > 0, relay.Duplicated() > 0);
                EXPECT_EQ(k.faults.reorderEvery > 0, relay.HeldBack() > 0);
                EXPECT_EQ(k.faults.dropFraction > 0 || k.faults.dropEvery > 0, relay.Dropped() > 0);
            }
        }
    }
}

TEST(LanFootprint, ASessionTakesAFewKiB) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator counts differently";
#else
    Sim sim;
    constexpr int kSessions = 20;
    for (const Peer& p : {kLan20, kLan15}) {
        SCOPED_TRACE(p.name);
        const ctlbus::Settings s = SettingsFor(sim, p);
        std::vector<std::unique_ptr<Bus>> buses;
        buses.reserve(kSessions + 1);
        // One first, so that the process's one-time set-up is not counted.
        buses.push_back(MustOpen(s));
        ASSERT_EQ(0x2d, RawReading(*buses.back(), ctlbus::kBmcAddress, 0x01));
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kSessions; ++i) {
            buses.push_back(MustOpen(s));
            ASSERT_NE(nullptr, buses.back());
            ASSERT_EQ(0x2d, RawReading(*buses.back(), ctlbus::kBmcAddress, 0x01));
        }
        const std::size_t perSession = (mallinfo2().uordblks - before) / kSessions;
        EXPECT_LT(perSession, 8u * 1024) << perSession << " bytes";
        RecordProperty(std::string(p.driver == Interface::kLan ? "lan20" : "lan15") + "_bytes_per_session",
                       static_cast<int>(perSession));
    }
#endif
}

// A session idle past the sim's own idle drop (30 s: this test waits for it
// in earnest) is reopened inside the next call's deadline, and that call
// answers as if nothing had happened.
TEST(LanIdle, ASessionTheBmcDroppedIsReopenedWithinTheNextCallsDeadline) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    std::unique_ptr<Bus> observer = MustOpen(SettingsFor(sim, kLan20));
    ASSERT_NE(nullptr, observer);
    std::vector<std::unique_ptr<Bus>> buses;
    for (const Peer& p : {kLan20, kLan15}) {
        ctlbus::Settings s = SettingsFor(sim, p, relay.port());
        s.sessionTimeoutMs = 4000;
        s.retransmissionTimeoutMs = 500;
        buses.push_back(MustOpen(s));
        ASSERT_NE(nullptr, buses.back());
    }
    const int active = ActiveSessions(*observer);
    // Idle past the probe's threshold, but not dropped: the probe's first
    // try is answered and nothing is reopened.
    const long opens = relay.Opens();
    for (auto& bus : buses) {
        while (bus->IdleFor() < ctlbus::kProbeAfterIdle) std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
    }
    EXPECT_EQ(opens, relay.Opens());

    // Until the sim drops the two idle sessions (after 30 s); the
    // observer's own questions keep its session alive meanwhile.
    const Clock::time_point idleFrom = Clock::now();
    while (ActiveSessions(*observer) >= active && Clock::now() - idleFrom < std::chrono::seconds(90))
        std::this_thread::sleep_for(milliseconds(250));
    EXPECT_LT(ActiveSessions(*observer), active) << "the sim dropped the idle sessions";
    for (std::size_t i = 0; i < buses.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "LAN 2.0" : "LAN 1.5");
        Bus& bus = *buses[i];
        EXPECT_TRUE(bus.IsSessionOpen()) << "ours stays open until a call finds it gone";
        // The sim looks for idle sessions on a tick of its own: it drops
        // them at about 30 s of our idle time, a little before or after.
        EXPECT_GE(bus.IdleFor(), std::chrono::seconds(28));
        const milliseconds deadline(3000);
        bus.SetLimit(Within(deadline));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(0x26, RawReading(bus, 0x30, 0x10));
        EXPECT_LT(Clock::now() - start, deadline);
        EXPECT_LT(bus.IdleFor(), deadline);
    }
    EXPECT_EQ(opens + 2, relay.Opens()) << "one new session each";
}

}  // namespace
}  // namespace lantest
