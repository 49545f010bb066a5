// How the system model puts a command to a controller: the request made by
// FreeIPMI's fill_cmd_* function into its request template, sent over a
// Transport (so that bridging, the session's reopen and its bound, and the
// tests' scripted bus apply to every command alike), the completion code
// judged in one place, and the answer read through FreeIPMI's response
// template. Beside it, the reservation that reads of the SDR repository and
// of the event log go with.
//
// A command of the model is then one small function:
//     Fiid rq(tmpl_cmd_X_rq), rs(tmpl_cmd_X_rs);
//     if (fill_cmd_X(..., rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
//     std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_..._RQ, rq, rs);
//     if (err != 0) return err;
//     ... rs.Field("name") ...
// A caller that acts on a particular completion code (a busy controller, a
// request too long, a lost reservation) compares the result with
// Completion(IPMI_COMP_CODE_...).
//
// Results are 0 or a code of sysmgmt_errors.h: a transport code, a
// completion code as its Family says, SYSMGMT_ERR_BAD_RESPONSE for an answer
// without the fields it needs, or SYSMGMT_ERR_TRANSPORT when FreeIPMI could
// not make an object.
#ifndef VANTIX_SYSMGMT_COMMAND_H
#define VANTIX_SYSMGMT_COMMAND_H

#include <freeipmi/freeipmi.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "ctlbus.h"

namespace sysmgmt {

using Bytes = std::vector<std::uint8_t>;

// Where a command goes: the controller's 8-bit IPMB address, its channel,
// and the LUN within it.
struct Target {
    std::uint8_t bAddress = ctlbus::kBmcAddress;
    std::uint8_t bChannel = 0;
    std::uint8_t bLun = 0;
};

// Which completion codes say that the controller lacks a command; the
// caller's documented results decide.
enum class Family {
    // None: every code comes back as SYSMGMT_ERR_COMPLETION_BASE|CC
    // (readings, the repository walk and GetDeviceId promise that).
    kPlain,
    // C1h, "invalid command", as SYSMGMT_ERR_NOT_SUPPORTED.
    kIpmi,
    // C1h and the codes by which controllers without DCMI answer its group.
    kDcmi,
};

// A controller's completion code as a result.
std::uint32_t Completion(std::uint8_t cc);

// Judges an answer from its completion code on: 0 for success,
// SYSMGMT_ERR_NOT_SUPPORTED for the family's "no such command",
// SYSMGMT_ERR_COMPLETION_BASE|CC for any other code, SYSMGMT_ERR_BAD_RESPONSE
// for an answer without even the code.
std::uint32_t Classify(const Bytes& answer, Family family);

// One FreeIPMI object of a command template, freed with the scope.
class Fiid {
public:
    explicit Fiid(fiid_field_t* tmpl) : tmpl_(tmpl), obj_(fiid_obj_create(tmpl)) {}
    ~Fiid() {
        if (obj_ != nullptr) fiid_obj_destroy(obj_);
    }
    Fiid(const Fiid&) = delete;
    Fiid& operator=(const Fiid&) = delete;
    fiid_obj_t get() const { return obj_; }

    // A field's value; 0 when the answer did not carry it.
    std::uint64_t Field(const char* pszName) const;
    std::uint8_t Byte(const char* pszName) const { return static_cast<std::uint8_t>(Field(pszName)); }
    std::uint8_t Flag(const char* pszName) const { return Field(pszName) != 0 ? 1 : 0; }
    // The byte that fields pszFirst to pszLast make up, bits where the
    // controller sent them.
    std::uint8_t Block(const char* pszFirst, const char* pszLast) const;
    // True when the answer carried every bit of pszName.
    bool Whole(const char* pszName) const;

private:
    fiid_field_t* tmpl_;
    fiid_obj_t obj_;
};

// Sends the request that a fill_cmd_* function has put into rq; *pAnswer
// gets the answer from the completion code on, not judged. 0 or the
// transport's code.
std::uint32_t Send(ctlbus::Transport& bus, const Target& target, std::uint8_t bNetFn, const Fiid& rq, Bytes* pAnswer);

// Judges an answer to command bCmd (Classify) and reads it into rs, the
// command's response template, cleared first. The answer must carry whole
// every field up to pszNeeded, or with null every field the template
// requires; a field after those is read as 0 when it did not come.
std::uint32_t Decode(std::uint8_t bCmd, const Bytes& answer, Family family, Fiid& rs, const char* pszNeeded = nullptr);

// Send, then Decode: one whole command.
std::uint32_t Exchange(ctlbus::Transport& bus, const Target& target, std::uint8_t bNetFn, const Fiid& rq, Fiid& rs,
                       Family family = Family::kIpmi, const char* pszNeeded = nullptr);

// What a reservation reserves: the BMC's SDR repository, or a controller's
// event log.
enum class Reserve { kSdrRepository, kSel };

// When a cancelled reservation is replaced.
enum class Renewal {
    // Right after the loss, after the last try's too: a walk that cannot
    // reserve again then fails with the controller's refusal, which says
    // more than one more C5h.
    kAtOnce,
    // Before the next read that needs one: a caller that gives up leaves no
    // reservation behind that nobody reads with.
    kWhenNeeded,
};

// A reservation, taken before the first read that needs one and kept from
// one read to the next, so that a walk costs one command a read. The holder
// is not locked: one caller at a time.
class Reservation {
public:
    Reservation(ctlbus::Transport& bus, const Target& target, Reserve what, Renewal renewal)
        : bus_(bus), target_(target), what_(what), renewal_(renewal) {}

    // Runs read(reservation ID) with a reservation held, taking one first
    // when none is; a controller that keeps no reservations (it answers C1h
    // to the reserve command) is read with 0. When the read answers C5h (the
    // reservation was cancelled: another client reserved, the log or
    // repository changed), a new one is taken and the read run again,
    // `tries` reads in all; after the last, SYSMGMT_ERR_COMPLETION_BASE|C5h.
    // Any other result of the read comes back as it is, the reservation
    // kept; a failure to reserve comes back instead of the read's.
    std::uint32_t Run(int tries, const std::function<std::uint32_t(std::uint16_t)>& read);

private:
    std::uint32_t Take();

    ctlbus::Transport& bus_;
    Target target_;
    Reserve what_;
    Renewal renewal_;
    bool fHeld_ = false;
    std::uint16_t wId_ = 0;
};

}  // namespace sysmgmt

#endif
