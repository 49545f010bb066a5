// Controller bus: one connection to the management controllers of this
// server, and one IPMI request at a time sent over it to the BMC or, bridged
// over IPMB, to a satellite controller by its slave address.
//
// Calling sequence: LoadSettings() (or fill Settings yourself and check them
// with CheckSettings()); Bus::Open(); SetLimit() whenever the bound of the
// calls that follow changes; Send() as often as needed (calls from several
// threads take turns); destroy the Bus.
//
// Over LAN the session is the library's own, on FreeIPMI's packet layer
// (in band is FreeIPMI's ipmi_ctx). Every wait of a Send() ends by the
// limit's deadline, or by the settings' session timeout from the call's
// start when that comes first, and at once when the limit's cancel
// descriptor becomes readable. A request is sent again at the pace of the
// BMC's own round trip, and its answer is taken from whichever try it
// answers. The session outlives the bound: it stays open between calls
// however long they are apart, until it is closed or a call finds that the
// BMC dropped it (idle past its own inactivity time, or restarted); then
// that call opens a new one and sends again, within its own bound. So a
// long-lived caller never sees an idle timeout. Through the BMC's silence
// the session is kept, in doubt, until a new one is open.
//
// Results are 0 or a code of sysmgmt_errors.h. Nothing here prints or logs;
// the password never leaves the Settings object and the session's own
// copies, which are wiped when they are destroyed.
#ifndef VANTIX_CTLBUS_H
#define VANTIX_CTLBUS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sysmgmt_errors.h"

#define CTLBUS_API __attribute__((visibility("default")))

namespace ctlbus {

constexpr std::uint8_t kBmcAddress = 0x20;
// A LAN session idle this long gets its next request as a probe: sent twice
// at most, then the session is reopened and the request sent again, in the
// same call. BMCs drop idle sessions after tens of seconds and take longer
// than this to restart, so a session that answered within it is not one the
// BMC forgot.
constexpr std::chrono::milliseconds kProbeAfterIdle{1000};
// The fixed place of the library's settings; absent means "in band".
constexpr const char* kSettingsPath = "/usr/dozadive/etc/sysmgmt.conf";

// One request: to the controller at bAddress (8-bit IPMB slave address) on
// bChannel; anything but the BMC on channel 0 is bridged.
struct Request {
    std::uint8_t bAddress = kBmcAddress;
    std::uint8_t bChannel = 0;
    std::uint8_t bLun = 0;
    std::uint8_t bNetFn = 0;
    std::uint8_t bCmd = 0;
    const std::uint8_t* pbData = nullptr;
    std::size_t cbData = 0;
};

// What bounds one call: every wait of it ends by the deadline, and at once
// once cancelFd (an eventfd or a pipe's read end, the caller's) is readable.
struct CallLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    int cancelFd = -1;
};

// A LAN session as a pool of warm sessions sees it (Bus::GetSessionState).
struct CTLBUS_API SessionState {
    bool fOpen = false;
    // The last call on it heard the BMC; a session whose last call heard
    // nothing is in doubt, and the next call probes it.
    bool fAnswered = false;
    std::chrono::steady_clock::duration idle{};       // since the BMC last answered on it
    std::uint32_t opens = 0;                          // sessions opened so far, reopens included
    std::chrono::steady_clock::duration roundTrip{};  // smoothed; zero before the first answer
    std::uint32_t retransmitMs = 0;                   // the wait before a request goes again, as it stands
    std::uint32_t lastOpenError = 0;  // the code of the last call's open, if it tried one and failed; else 0
    std::string lastOpenWhy;          // and why, in words without the password
};

// What the system model needs of a bus; tests put a scripted one in its place.
// Send() fills *pResponse with the answer from the completion code on (the
// completion code is not checked here) and returns 0, or returns a failure
// code and leaves *pResponse empty. SetLimit() bounds the calls that follow
// (a transport without bounds of its own ignores it). A transport with a
// LAN session tells its state (false: none) and closes it on demand,
// keeping itself for the next call, which opens a new one
// (SYSMGMT_ERR_NOT_SUPPORTED: no session to close).
class CTLBUS_API Transport {
public:
    virtual ~Transport();
    virtual std::uint32_t Send(const Request& request, std::vector<std::uint8_t>* pResponse) = 0;
    virtual void SetLimit(const CallLimit& /*limit*/) {}
    virtual bool GetSessionState(SessionState* /*pState*/) { return false; }
    virtual std::uint32_t CloseSession() { return SYSMGMT_ERR_NOT_SUPPORTED; }
};

// kLan is a LAN 2.0 (RMCP+) session, kLan15 an IPMI 1.5 LAN session; the
// settings file names only the first two.
enum class Interface { kInband, kLan, kLan15 };

// The settings file, line by line: blank lines, lines starting with '#', and
// "key = value" (blanks around both trimmed; a value may be wrapped in double
// quotes to keep blanks at its ends). Keys:
//   interface                  inband (default) or lan
//   host                       BMC host name, IPv4 address or IPv6 address
//                              (without brackets) (lan: required)
//   port                       UDP port, default 623
//   user, password             at most 16 and 20 bytes
//   privilege                  user, operator or admin (default)
//   cipher_suite               0-3, 6-8, 11, 12, 15-17; default 3
//   workarounds                comma-separated FreeIPMI LAN 2.0 workaround
//                              names (authcap, intel20, supermicro20, sun20,
//                              opensesspriv, integritycheckvalue,
//                              nochecksumcheck) or a number
//   session_timeout_ms         the bound of one request (when no deadline is
//                              tighter), 500-60000, default 4000; it does
//                              not end an idle session
//   retransmission_timeout_ms  100 to session_timeout_ms, default 500: the
//                              longest wait before a request goes again;
//                              once the BMC answers, a few of its round
//                              trips (at least 50 ms)
// An unknown key, a key given twice or a bad value refuses the whole file.
struct CTLBUS_API Settings {
    Interface interface = Interface::kInband;
    std::string host;
    std::uint16_t port = 623;
    std::string user;
    std::string password;
    std::uint8_t privilege = 4;  // IPMI privilege level: 2 user, 3 operator, 4 admin
    std::uint8_t cipherSuite = 3;
    std::uint32_t workarounds = 0;
    std::uint32_t sessionTimeoutMs = 4000;
    std::uint32_t retransmissionTimeoutMs = 500;
    // The IPMI 1.5 session's authentication type (kLan15 only): FreeIPMI's
    // IPMI_AUTHENTICATION_TYPE_*, MD5 as its tools default.
    std::uint8_t authenticationType = 2;

    Settings() = default;
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
    ~Settings();
};

// Parses settings text; 0 or SYSMGMT_ERR_SETTINGS (then *pSettings is left
// as it was, and *pWhy, if given, names the line, its key and the rule it
// broke, never a value: an unknown key in quotes, escaped as \xNN outside
// printable ASCII and cut to 32 bytes, and not at all where it overlaps
// the file's password).
CTLBUS_API std::uint32_t ParseSettings(const std::string& text, Settings* pSettings, std::string* pWhy = nullptr);

// Checks settings made by a caller rather than read from the file, by the
// file's rules: a LAN host that is an IPv4 or IPv6 address (an IPv6 one
// without brackets, optionally with a %zone) or a DNS name, at most 255
// bytes, without blanks or control bytes; user at most 16 bytes,
// password at most 20 (16 for LAN 1.5), privilege 2-4, a cipher suite the
// file allows, an authentication type of none, MD2, MD5 or straight
// password, session timeout 500-60000 ms, retransmission timeout 100 ms to
// the session timeout. 0 or SYSMGMT_ERR_SETTINGS with *pWhy naming the
// field, never its value.
CTLBUS_API std::uint32_t CheckSettings(const Settings& settings, std::string* pWhy = nullptr);

// Workaround names as FreeIPMI's tools and their wrappers spell them
// (ipmi-sensors -W, a module's workaround_flags) into FreeIPMI's workaround
// flags for the session of `driver` (kLan or kLan15). Names that only the
// other driver's session or only the tools know (idzero and opensesspriv
// each belong to one driver; skipchecks, discretereading and the like to
// the tools) are accepted and left out of *pFlags, as the tools leave them
// out of the session they open; each such name is added to *pIgnored if
// given. 0, or SYSMGMT_ERR_SETTINGS for a name nobody knows (*pWhy names
// it) or a driver without a session; *pFlags is set only on success.
CTLBUS_API std::uint32_t ParseWorkaroundNames(Interface driver, const std::vector<std::string>& names,
                                              std::uint32_t* pFlags, std::vector<std::string>* pIgnored = nullptr,
                                              std::string* pWhy = nullptr);

// Reads the settings file at pszPath. A missing file gives the defaults (in
// band) and 0. The file holds a password, so it is used only if it is a
// regular file owned by root or by the effective user and neither group nor
// others may read or write it; otherwise, or if it is malformed,
// SYSMGMT_ERR_SETTINGS and *pSettings is left as it was; *pWhy, if given,
// then says which rule the file broke (link, owner, mode, or the line and
// key of a malformed entry, as ParseSettings names them), never a value of
// it.
CTLBUS_API std::uint32_t LoadSettings(const char* pszPath, Settings* pSettings, std::string* pWhy = nullptr);

namespace lan {
class Session;
}

// A connection to the management controllers: in band through FreeIPMI's
// discovery (OpenIPMI driver, KCS, SSIF), or a LAN 2.0 or IPMI 1.5 LAN
// session of the library's own. Destroying the Bus ends a LAN session with
// Close Session (its answer awaited for one retransmission timeout at most,
// within the last limit), so that the BMC frees its slot at once rather
// than at its idle timeout.
class CTLBUS_API Bus final : public Transport {
public:
    // 0 and *ppBus set, or SYSMGMT_ERR_NO_INTERFACE (no in-band device),
    // SYSMGMT_ERR_CONNECT (session refused, or no such host),
    // SYSMGMT_ERR_TIMEOUT (nothing answered within the session timeout or
    // before the limit's deadline), SYSMGMT_ERR_CANCELLED (the limit's
    // cancel descriptor became readable), SYSMGMT_ERR_TRANSPORT. *pWhy, if
    // given, then says where it tried and why it failed. The limit bounds
    // this open only (in band ignores it); the calls that follow have none
    // until SetLimit().
    static std::uint32_t Open(const Settings& settings, std::unique_ptr<Bus>* ppBus, std::string* pWhy = nullptr);
    static std::uint32_t Open(const Settings& settings, const CallLimit& limit, std::unique_ptr<Bus>* ppBus,
                              std::string* pWhy = nullptr);
    ~Bus() override;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Besides the codes of Bus::Open: SYSMGMT_ERR_TIMEOUT at once, nothing
    // sent, for a call whose deadline has passed; SYSMGMT_ERR_CANCELLED for
    // one whose cancel descriptor is readable, at once or as soon as it
    // becomes so; SYSMGMT_ERR_BRIDGE for a Send Message the BMC refused.
    std::uint32_t Send(const Request& request, std::vector<std::uint8_t>* pResponse) override;
    // The bound of every call from now on (LAN only; in band keeps
    // FreeIPMI's own). May be called from any thread; a call already
    // running keeps the limit it started with, and is ended early only by
    // its cancel descriptor.
    void SetLimit(const CallLimit& limit) override;

    // For a pool of warm sessions, which sends a cheap command through
    // Send() to keep one alive: whether a LAN session is open now (false in
    // band, and after a call found the BMC had dropped it and could not open
    // another), and how long since the BMC last answered on it (steady
    // clock; zero in band). Neither waits for a call in progress.
    bool IsSessionOpen() const;
    std::chrono::steady_clock::duration IdleFor() const;
    // The LAN session's whole state; false in band. Waits for a call in
    // progress to end.
    bool GetSessionState(SessionState* pState) override;
    // Close Session now, within the limit (its answer awaited for one
    // retransmission timeout at most); the next Send() opens a new session.
    // SYSMGMT_ERR_NOT_SUPPORTED in band.
    std::uint32_t CloseSession() override;

private:
    explicit Bus(const Settings& settings);
    std::uint32_t Connect(const CallLimit& limit, std::string* pWhy = nullptr);
    void Disconnect();
    std::uint32_t SendOnce(const Request& request, std::vector<std::uint8_t>* pResponse, int* pErrnum);
    CallLimit Limit();

    Settings settings_;
    void* ctx_ = nullptr;  // ipmi_ctx_t in band, kept out of this header
    bool open_ = false;
    // Declared after the settings it refers to, so destroyed before them.
    std::unique_ptr<lan::Session> lan_;
    std::mutex mutex_;
    std::mutex limitMutex_;
    CallLimit limit_;
};

}  // namespace ctlbus

#endif
