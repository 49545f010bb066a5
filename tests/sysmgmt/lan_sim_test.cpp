// The library's own LAN sessions against a private ipmi_sim, directly and
// through the relay (tests/support/udp_relay.h): both drivers with the
// cipher suites and authentication types the sim takes, reading the
// repository and bridging to the satellite; refusals in words; Close
// Session freeing the BMC's slot; IPv6 and names; a session the BMC forgot,
// dropped or kept through a silence; an answer to an earlier try. The
// bounds of a call (silence, cancel, a spoiled wire, a long idle) are
// lan_faults_test.cpp's.
//
// Runs inside the sandbox: /usr/dozadive/etc/sysmgmt.conf and /tmp are the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caught_code.h"
#include "lan_sim_fixture.h"
#include "udp_relay.h"

namespace lantest {
namespace {

TEST(LanSession, EachDriverSuiteAndAuthenticationTypeReadsTheRepositoryAndBridges) {
    Sim sim;
    // The cipher suites and authentication types the sim takes; 7, 8 and
    // 12 it does not answer once the session is up (FreeIPMI's own tools
    // fail on them likewise), 15 to 17 it refuses. Authentication type
    // none comes first: ipmi_sim 2.0.33 dies at the next open after a
    // session of that type once half a dozen sessions came before it
    // (ipmitool -I lan -A NONE kills it the same way).
    const Peer peers[] = {
        {"LAN 1.5, none", Interface::kLan15, 0, IPMI_AUTHENTICATION_TYPE_NONE},
        {"LAN 1.5, MD2", Interface::kLan15, 0, IPMI_AUTHENTICATION_TYPE_MD2},
        {"LAN 1.5, MD5", Interface::kLan15, 0, IPMI_AUTHENTICATION_TYPE_MD5},
        {"LAN 1.5, straight password", Interface::kLan15, 0, IPMI_AUTHENTICATION_TYPE_STRAIGHT_PASSWORD_KEY},
        {"LAN 2.0, cipher suite 0", Interface::kLan, 0},
        {"LAN 2.0, cipher suite 1", Interface::kLan, 1},
        {"LAN 2.0, cipher suite 2", Interface::kLan, 2},
        {"LAN 2.0, cipher suite 3", Interface::kLan, 3},
        {"LAN 2.0, cipher suite 6", Interface::kLan, 6},
        {"LAN 2.0, cipher suite 11", Interface::kLan, 11},
    };
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.name);
        Bus* bus = nullptr;
        System system = SystemOn(MustOpen(SettingsFor(sim, p)), &bus);
        ASSERT_NE(nullptr, system);
        EXPECT_TRUE(bus->IsSessionOpen());
        ASSERT_EQ(0u, testsupport::CaughtCode([&] { system->Initialize(); }));
        EXPECT_EQ(10u, system->GetSdrCount());
        ASSERT_EQ(2u, system->GetPackageCount());
        SensorReadingStruct r;
        ASSERT_EQ(0u, system->GetPackageByIndex(0)->GetSensorByIndex(0)->GetReading(&r));
        EXPECT_EQ(0x2d, r.tAnalog.bRawReading) << "CPU Temp";
        ASSERT_EQ(0u, system->GetPackageByIndex(1)->GetSensorByIndex(0)->GetReading(&r)) << "bridged";
        EXPECT_EQ(0x26, r.tAnalog.bRawReading) << "Sat Temp";
        DeviceInfoStruct d;
        ASSERT_EQ(0u, system->GetPackageByIndex(1)->GetController()->GetDeviceInfo(&d)) << "bridged";
        EXPECT_EQ(0x31, d.bDeviceId);
    }
}

TEST(LanSession, RefusalsNameTheHostAndTheCause) {
    Sim sim;
    const std::string password = SettingsFor(sim, kLan20).password;
    struct Case {
        const char* name;
        Peer peer;
        void (*change)(ctlbus::Settings*);
        std::uint32_t code;
        const char* cause;
    } cases[] = {
        {"wrong password, LAN 2.0", kLan20, [](ctlbus::Settings* s) { s->password = "not-the-password"; },
         SYSMGMT_ERR_CONNECT, "password invalid"},
        {"unknown user, LAN 2.0", kLan20, [](ctlbus::Settings* s) { s->user = "nobody"; }, SYSMGMT_ERR_CONNECT,
         "user name invalid"},
        {"cipher suite the sim refuses",
         {"LAN 2.0, cipher suite 17", Interface::kLan, 17},
         nullptr,
         SYSMGMT_ERR_CONNECT,
         "cipher suite 17 unavailable"},
        {"no open-session-privilege workaround", kLan20, [](ctlbus::Settings* s) { s->workarounds = 0; },
         SYSMGMT_ERR_CONNECT, "privilege level admin cannot be obtained"},
        {"wrong password, LAN 1.5", kLan15,
         [](ctlbus::Settings* s) {
             s->password = "not-the-password";
             s->sessionTimeoutMs = 700;
         },
         SYSMGMT_ERR_CONNECT, "wrong password"},
        {"unknown user, LAN 1.5", kLan15, [](ctlbus::Settings* s) { s->user = "nobody"; }, SYSMGMT_ERR_CONNECT,
         "user name invalid"},
        {"no such host", kLan20, [](ctlbus::Settings* s) { s->host = "no-such-bmc.invalid"; }, 0, "cannot resolve"},
        {"nothing listening", kLan20,
         [](ctlbus::Settings* s) {
             s->port = static_cast<std::uint16_t>(s->port + 1);
             s->sessionTimeoutMs = 700;
         },
         SYSMGMT_ERR_TIMEOUT, "no answer to Get Channel Authentication Capabilities"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ctlbus::Settings s = SettingsFor(sim, k.peer);
        if (k.change != nullptr) k.change(&s);
        std::unique_ptr<Bus> bus;
        std::string why;
        const std::uint32_t err = Bus::Open(s, &bus, &why);
        // A name nobody resolves: "not known" where DNS answers, a failed
        // lookup where there is none (the sandbox's own network).
        if (k.code != 0)
            EXPECT_EQ(k.code, err) << why;
        else
            EXPECT_TRUE(err == SYSMGMT_ERR_CONNECT || err == SYSMGMT_ERR_TRANSPORT) << std::hex << err << " " << why;
        EXPECT_EQ(nullptr, bus);
        const std::string where = (s.interface == Interface::kLan ? "LAN 2.0" : "LAN 1.5") +
                                  std::string(" session to ") + s.host + ":" + std::to_string(s.port) + ": ";
        EXPECT_EQ(0u, why.find(where)) << why;
        EXPECT_NE(std::string::npos, why.find(k.cause)) << why;
        EXPECT_EQ(std::string::npos, why.find(password)) << why;
        EXPECT_EQ(std::string::npos, why.find("not-the-password")) << why;
    }
}

TEST(LanSession, CloseSessionFreesTheSlotAtOnce) {
    Sim sim;
    std::unique_ptr<Bus> observer = MustOpen(SettingsFor(sim, kLan20));
    ASSERT_NE(nullptr, observer);
    const int alone = ActiveSessions(*observer);
    ASSERT_GE(alone, 1) << "the observer's own";
    for (const Peer& p : {kLan20, kLan15}) {
        SCOPED_TRACE(p.name);
        std::unique_ptr<Bus> bus = MustOpen(SettingsFor(sim, p));
        ASSERT_NE(nullptr, bus);
        EXPECT_EQ(alone + 1, ActiveSessions(*observer));
        bus.reset();
        // Close Session was answered before the destructor returned; the
        // sim would otherwise hold the slot until its idle drop, 30 s.
        EXPECT_EQ(alone, ActiveSessions(*observer));
    }
}

TEST(LanSession, HostsByIpv6AddressAndByName) {
    testsupport::SimOptions options;
    options.fIpv6 = true;
    Sim sim(options);
    for (const char* host : {"::1", "localhost", "127.0.0.1"}) {
        for (const Peer& p : {kLan20, kLan15}) {
            SCOPED_TRACE(std::string(host) + ", " + p.name);
            ctlbus::Settings s = SettingsFor(sim, p);
            s.host = host;
            std::string why;
            EXPECT_EQ(0u, ctlbus::CheckSettings(s, &why)) << why;
            std::unique_ptr<Bus> bus = MustOpen(s);
            ASSERT_NE(nullptr, bus);
            EXPECT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
            EXPECT_EQ(0x26, RawReading(*bus, 0x30, 0x10)) << "bridged";
        }
    }
}

TEST(LanSession, AnOpenCostsOneDatagramAStep) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    struct Case {
        Peer peer;
        long datagrams;  // the handshake's requests, then Set Session Privilege Level
    } cases[] = {
        {kLan20, 5},  // Get Channel Authentication Capabilities, Open Session, RAKP 1, RAKP 3
        {kLan15, 4},  // Get Channel Authentication Capabilities, Get Session Challenge, Activate Session
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peer.name);
        const long before = relay.Requests();
        std::unique_ptr<Bus> bus = MustOpen(SettingsFor(sim, k.peer, relay.port()));
        ASSERT_NE(nullptr, bus);
        EXPECT_EQ(k.datagrams, relay.Requests() - before);
        EXPECT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
        EXPECT_EQ(k.datagrams + 1, relay.Requests() - before) << "one a request";
        bus.reset();
        EXPECT_EQ(k.datagrams + 2, relay.Requests() - before) << "and Close Session";
    }
}

// Where an answer's LAN message lies in an IPMI 1.5 packet or an RMCP+
// one in the clear, and its length; false when it holds none.
bool MessageOf(const std::vector<unsigned char>& b, std::size_t* pAt, std::size_t* pLength) {
    if (b.size() < 14) return false;
    if (b[4] == 0x06) {
        if (b.size() < 16 || (b[5] & 0xbf) != 0) return false;
        *pAt = 16;
        *pLength = b[14] | b[15] << 8;
    } else {
        const std::size_t lengthAt = 13 + (b[4] != 0 ? 16 : 0);
        if (b.size() <= lengthAt) return false;
        *pAt = lengthAt + 1;
        *pLength = b[lengthAt];
    }
    return *pLength >= 8 && *pAt + *pLength <= b.size();
}

// The message's second checksum made right again after a change.
void Rechecked(std::vector<unsigned char>* p, std::size_t at, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = at + 3; i < at + length - 1; ++i) sum += (*p)[i];
    (*p)[at + length - 1] = static_cast<unsigned char>(-sum);
}

// Get Channel Authentication Capabilities' answer, changed by fn.
UdpRelay::Mangle InCapabilities(void (*fn)(unsigned char* body)) {
    return [fn](std::vector<unsigned char>* p) {
        std::size_t at, length;
        if (!MessageOf(*p, &at, &length) || (*p)[at + 5] != 0x38 || (*p)[at + 6] != 0) return;
        fn(p->data() + at + 5);
        Rechecked(p, at, length);
    };
}

// An RMCP+ set-up answer of payloadType made n bytes longer, as some BMCs
// send their codes.
UdpRelay::Mangle Lengthened(unsigned char payloadType, std::size_t n) {
    return [payloadType, n](std::vector<unsigned char>* p) {
        if (p->size() < 16 || (*p)[4] != 0x06 || ((*p)[5] & 0x3f) != payloadType) return;
        const std::size_t length = ((*p)[14] | (*p)[15] << 8) + n;
        p->insert(p->end(), n, 0xa5);
        (*p)[14] = static_cast<unsigned char>(length & 0xff);
        (*p)[15] = static_cast<unsigned char>(length >> 8);
    };
}

TEST(LanWorkarounds, EachFlagMakesItsBmcBugHarmless) {
    Sim shared;
    // The relay plays each bug on the sim's answers; the straight password
    // signs nothing of the message, so the changes keep it valid.
    const Peer straight{"LAN 1.5, straight password", Interface::kLan15, 0,
                        IPMI_AUTHENTICATION_TYPE_STRAIGHT_PASSWORD_KEY};
    const Peer clear{"LAN 2.0, cipher suite 0", Interface::kLan, 0};
    struct Case {
        const char* workaround;
        Peer peer;
        UdpRelay::Mangle bug;
        // A sim of its own: unsigned requests in a session make ipmi_sim
        // 2.0.33 die at the next open (ipmitool -I lan -A NONE does too).
        bool fOwnSim = false;
    } cases[] = {
        {"nochecksumcheck", straight,
         [](std::vector<unsigned char>* p) {
             std::size_t at, length;
             if (MessageOf(*p, &at, &length)) (*p)[at + length - 1] ^= 0x5a;
         }},
        {"nochecksumcheck", clear,
         [](std::vector<unsigned char>* p) {
             std::size_t at, length;
             if (MessageOf(*p, &at, &length)) (*p)[at + length - 1] ^= 0x5a;
         }},
        {"noauthcodecheck", kLan15,
         [](std::vector<unsigned char>* p) {
             if (p->size() > 29 && (*p)[4] == IPMI_AUTHENTICATION_TYPE_MD5) (*p)[13] ^= 0x5a;
         }},
        // Cipher suite 0's RAKP 4 with a check value it should not have.
        {"integritycheckvalue", clear, Lengthened(0x15, 12)},
        // RAKP 2's HMAC-SHA1 code a byte too long.
        {"supermicro20", kLan20, Lengthened(0x13, 1)},
        {"sun20", kLan20, Lengthened(0x13, 1)},
        {"endianseq", straight,
         [](std::vector<unsigned char>* p) {
             if (p->size() > 9 && (*p)[4] != 0x06) std::reverse(p->begin() + 5, p->begin() + 9);
         }},
        {"idzero", straight,
         [](std::vector<unsigned char>* p) {
             if (p->size() > 13 && (*p)[4] != 0x06) std::fill(p->begin() + 9, p->begin() + 13, 0);
         }},
        // Capabilities that deny the straight password and every kind of
        // login, as some BMCs answer wrongly.
        {"authcap", straight, InCapabilities([](unsigned char* body) {
             body[3] &= static_cast<unsigned char>(~0x10);
             body[4] &= static_cast<unsigned char>(~0x07);
         })},
        // Per-message authentication said to be off, and the session
        // activated as one of type none, which the sim does not mean: it
        // drops the unsigned requests that would follow.
        {"forcepermsg", straight,
         [](std::vector<unsigned char>* p) {
             std::size_t at, length;
             if (!MessageOf(*p, &at, &length) || (*p)[at + 6] != 0) return;
             if ((*p)[at + 5] == 0x38) (*p)[at + 9] |= 0x10;
             if ((*p)[at + 5] == 0x3a) (*p)[at + 7] = IPMI_AUTHENTICATION_TYPE_NONE;
             Rechecked(p, at, length);
         },
         true},
    };
    for (const Case& k : cases) {
        // With the workaround first: without it, the session is the one
        // the bug spoils.
        std::unique_ptr<Sim> own = k.fOwnSim ? std::make_unique<Sim>() : nullptr;
        const Sim& sim = own ? *own : shared;
        UdpRelay relay(std::stoi(sim.port()), 0);
        for (bool fWorkaround : {true, false}) {
            SCOPED_TRACE(std::string(k.workaround) + (fWorkaround ? " set" : " not set") + ", " + k.peer.name);
            relay.SetMangle(RelayDirection::kFromBmc, k.bug);
            ctlbus::Settings s = SettingsFor(sim, k.peer, relay.port());
            s.sessionTimeoutMs = 700;
            s.retransmissionTimeoutMs = 100;
            std::vector<std::string> names;
            if (k.peer.driver == Interface::kLan) names.push_back("opensesspriv");
            if (fWorkaround) names.push_back(k.workaround);
            std::string why;
            ASSERT_EQ(0u, ctlbus::ParseWorkaroundNames(k.peer.driver, names, &s.workarounds, nullptr, &why)) << why;
            std::unique_ptr<Bus> bus;
            const std::uint32_t err = Bus::Open(s, &bus, &why);
            const bool fWorks =
                err == 0 && RawReading(*bus, ctlbus::kBmcAddress, 0x01) == 0x2d && RawReading(*bus, 0x30, 0x10) == 0x26;
            EXPECT_EQ(fWorkaround, fWorks) << std::hex << err << " " << why;
            bus.reset();
            relay.SetMangle(RelayDirection::kFromBmc, nullptr);
        }
    }
}

TEST(LanSession, ASessionTheBmcForgotIsReopenedWithinTheCall) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    // In the clear, so that the relay can answer as the BMC: LAN 1.5, and
    // LAN 2.0 with cipher suite 0.
    for (const Peer& p : {kLan15, Peer{"LAN 2.0, cipher suite 0", Interface::kLan, 0}}) {
        SCOPED_TRACE(p.name);
        std::unique_ptr<Bus> bus = MustOpen(SettingsFor(sim, p, relay.port()));
        ASSERT_NE(nullptr, bus);
        ASSERT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
        const long opens = relay.Opens();
        const long forgotten = relay.Forgotten();
        relay.ForgetSessions();
        for (std::uint8_t address : {ctlbus::kBmcAddress, std::uint8_t{0x30}}) {
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(address == 0x30 ? 0x26 : 0x2d, RawReading(*bus, address, address == 0x30 ? 0x10 : 0x01));
            // No probe's silence waited for: the answer said it all.
            EXPECT_LT(Clock::now() - start, milliseconds(200)) << Ms(Clock::now() - start) << " ms";
            relay.ForgetSessions();
        }
        EXPECT_EQ(opens + 2, relay.Opens()) << "one new session for each forgotten one";
        EXPECT_EQ(forgotten + 2, relay.Forgotten());
        relay.ForgetSessions();
        bus.reset();
    }
}

TEST(LanSession, ASessionTheBmcDroppedSilentlyIsFoundByTheProbeWithinTheDeadline) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    for (const Peer& p : {kLan20, kLan15}) {
        SCOPED_TRACE(p.name);
        ctlbus::Settings s = SettingsFor(sim, p, relay.port());
        s.sessionTimeoutMs = 4000;
        s.retransmissionTimeoutMs = 500;
        std::unique_ptr<Bus> bus = MustOpen(s);
        ASSERT_NE(nullptr, bus);
        ASSERT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));

        // Idle for the probe's while, then dropped as most BMCs drop a
        // session: its requests go unanswered. The probe's tries go at the
        // BMC's own pace (a few of its round trips, not the settings' 500
        // ms), so that the probe, the new session and the request take less
        // than the half of the deadline that the probe may.
        while (bus->IdleFor() < ctlbus::kProbeAfterIdle) std::this_thread::sleep_for(milliseconds(10));
        long opens = relay.Opens();
        relay.ForgetSessions(false);
        const milliseconds deadline(2000);
        bus->SetLimit(Within(deadline));
        Clock::time_point start = Clock::now();
        EXPECT_EQ(0x26, RawReading(*bus, 0x30, 0x10));
        const Clock::duration took = Clock::now() - start;
        EXPECT_LT(took, deadline / 2) << "the probe's tries took " << Ms(took) << " ms";
        EXPECT_EQ(opens + 1, relay.Opens());

        // A session busy a moment ago is not probed: its silence costs the
        // call's whole bound, and leaves the session in doubt; the next
        // call probes it and opens a new one.
        opens = relay.Opens();
        relay.ForgetSessions(false);
        bus->SetLimit(Within(milliseconds(600)));
        start = Clock::now();
        EXPECT_EQ(-1, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
        EXPECT_GE(Clock::now() - start, milliseconds(600));
        ctlbus::SessionState state;
        ASSERT_TRUE(bus->GetSessionState(&state));
        EXPECT_TRUE(state.fOpen && !state.fAnswered) << "kept, in doubt";
        bus->SetLimit(CallLimit());
        EXPECT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
        EXPECT_EQ(opens + 1, relay.Opens());
    }
}

// A wire that goes silent and mends: the session is kept through the
// silence, in doubt, and answers again on itself, with no new session and
// nothing more held at the BMC. However many tries the silence took: ipmi_sim
// drops a session's requests that run some 15 (LAN 1.5) or 30 (LAN 2.0)
// numbers ahead of the last it took, and our window would drop the BMC's
// answers past a gap of 8 that lost answers leave.
TEST(LanSession, ASessionKeptThroughTheWiresSilenceAnswersAgainOnItself) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    std::unique_ptr<Bus> observer = MustOpen(SettingsFor(sim, kLan20));
    ASSERT_NE(nullptr, observer);
    struct Case {
        const char* name;
        RelayDirection silent;
    } cases[] = {{"requests lost", RelayDirection::kToBmc}, {"answers lost", RelayDirection::kFromBmc}};
    for (const Peer& p : {kLan20, kLan15}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.name);
            std::unique_ptr<Bus> bus = MustOpen(SettingsFor(sim, p, relay.port()));
            ASSERT_NE(nullptr, bus);
            const int active = ActiveSessions(*observer);
            const long opens = relay.Opens();
            RelayFaults silence;
            silence.silence = true;
            relay.SetFaults(c.silent, silence);
            const long before = relay.Requests();
            while (relay.Requests() - before < 40) {
                bus->SetLimit(Within(milliseconds(300)));
                EXPECT_EQ(-1, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
            }
            relay.SetFaults(c.silent, RelayFaults());
            bus->SetLimit(Within(milliseconds(2000)));
            EXPECT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
            EXPECT_EQ(opens, relay.Opens()) << "answered on the session it had";
            EXPECT_EQ(active, ActiveSessions(*observer));
            ctlbus::SessionState state;
            ASSERT_TRUE(bus->GetSessionState(&state));
            EXPECT_TRUE(state.fOpen && state.fAnswered);
            EXPECT_EQ(1u, state.opens);
        }
    }
}

// A BMC slower than the retransmission timeout: its answer to the first try
// is the request's answer, whatever tries went after it.
TEST(LanSession, AnAnswerToAnEarlierTryIsTheAnswer) {
    Sim sim;
    UdpRelay relay(std::stoi(sim.port()), 0);
    for (const Peer& p : {kLan20, kLan15}) {
        SCOPED_TRACE(p.name);
        relay.SetDelayUs(0);
        ctlbus::Settings s = SettingsFor(sim, p, relay.port());
        s.retransmissionTimeoutMs = 100;
        std::unique_ptr<Bus> bus = MustOpen(s);
        ASSERT_NE(nullptr, bus);
        // 300 ms there and back, three retransmission timeouts.
        relay.SetDelayUs(150000);
        const long before = relay.Requests();
        bus->SetLimit(Within(milliseconds(2000)));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(0x2d, RawReading(*bus, ctlbus::kBmcAddress, 0x01));
        const Clock::duration took = Clock::now() - start;
        EXPECT_LT(took, milliseconds(450)) << Ms(took) << " ms: the first try's answer";
        EXPECT_GE(relay.Requests() - before, 2) << "sent again before the answer came";
        relay.SetDelayUs(0);
    }
}

}  // namespace
}  // namespace lantest
