// The library's own LAN sessions against a private ipmi_sim, directly and
// through the relay (tests/support/udp_relay.h): both drivers with the
// cipher suites and authentication types the sim takes, reading the
// repository and bridging to the satellite; refusals in words; Close
// Session freeing the BMC's slot; IPv6 and names; a silent BMC ending each
// call by its deadline; a call cancelled from another thread; a session the
// BMC forgot; the open and the repository under duplicates, reordering and
// loss; and (slow) a session idle past the sim's own 30 s drop.
//
// Runs inside the sandbox: /usr/dozadive/etc/sysmgmt.conf and /tmp are the
// test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "caught_code.h"
#include "ctlbus.h"
#include "session_count.h"
#include "sim_fixture.h"
#include "sysmgmt.h"
#include "system.h"
#include "udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using ctlbus::Bus;
using ctlbus::CallLimit;
using ctlbus::Interface;
using testsupport::Sim;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// What a call may overrun its deadline by here: the wake-up of a loaded
// machine, not the engine's own slack (under a millisecond when idle).
constexpr milliseconds kMargin{50};

std::string ReadFile(const std::string& path) {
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
ctlbus::Settings SettingsFor(const Sim& sim, const Peer& peer, int port = 0) {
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

const Peer kLan20{"LAN 2.0, cipher suite 3", Interface::kLan, 3};
const Peer kLan15{"LAN 1.5, MD5", Interface::kLan15, 0, IPMI_AUTHENTICATION_TYPE_MD5};

std::unique_ptr<Bus> MustOpen(const ctlbus::Settings& s, const CallLimit& limit = CallLimit()) {
    std::unique_ptr<Bus> bus;
    std::string why;
    const std::uint32_t err = Bus::Open(s, limit, &bus, &why);
    EXPECT_EQ(0u, err) << why;
    return bus;
}

CallLimit Within(milliseconds ms, int cancelFd = -1) {
    CallLimit limit;
    limit.deadline = Clock::now() + ms;
    limit.cancelFd = cancelFd;
    return limit;
}

ctlbus::Request GetDeviceId(std::uint8_t address = ctlbus::kBmcAddress) {
    ctlbus::Request rq;
    rq.bAddress = address;
    rq.bNetFn = 0x06;
    rq.bCmd = 0x01;
    return rq;
}

// The raw reading of sensor `number` of controller `address`; -1 on failure.
int RawReading(Bus& bus, std::uint8_t address, std::uint8_t number) {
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
System SystemOn(std::unique_ptr<Bus> bus, Bus** ppBus = nullptr) {
    if (ppBus != nullptr) *ppBus = bus.get();
    if (!bus) return System();
    return System(sysmgmt::CreateIPMSystemOn(std::move(bus)));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
