// What both LAN drivers build their packets from: FreeIPMI's objects held
// for a scope, the LAN message of a request and of an answer, the
// sequence-number window of a session, and random numbers.
#ifndef VANTIX_CTLBUS_LANPACKET_H
#define VANTIX_CTLBUS_LANPACKET_H

#include <freeipmi/freeipmi.h>

#include <cstddef>
#include <cstdint>

namespace ctlbus {
namespace lan {

// The largest message body either driver takes or gives (command byte,
// completion code, data): FreeIPMI's own bound for a raw message.
constexpr std::size_t kMaxBody = 1024;
// The largest datagram read: a body, its headers, RMCP+ padding and codes.
constexpr std::size_t kMaxPacket = 2048;

// A command template of FreeIPMI's that takes any bytes: the command byte
// and its data of a request, or an answer from its command byte on.
extern fiid_field_t tmplRawMessage[];

// One FreeIPMI object, freed with the scope; get() is null when FreeIPMI
// could not make it.
class Fiid {
public:
    explicit Fiid(fiid_field_t* tmpl) : obj_(fiid_obj_create(tmpl)) {}
    ~Fiid() {
        if (obj_ != nullptr) fiid_obj_destroy(obj_);
    }
    Fiid(const Fiid&) = delete;
    Fiid& operator=(const Fiid&) = delete;
    fiid_obj_t get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

    // A field's value; false when the object holds none.
    bool Get(const char* pszField, std::uint64_t* pValue) const;
    // A field's value, or 0 when the object holds none.
    std::uint64_t Value(const char* pszField) const;
    // A field's bytes; their count, or -1 when the object holds none.
    int Data(const char* pszField, std::uint8_t* pb, std::size_t cap) const;

private:
    fiid_obj_t obj_;
};

// A request to the BMC as its LAN message carries it.
struct Outgoing {
    std::uint8_t netFn = 0;
    std::uint8_t lun = 0;
    std::uint8_t rqSeq = 0;
    const std::uint8_t* pbBody = nullptr;  // the command byte and its data
    std::size_t cbBody = 0;
};

// A LAN message from the BMC, once its session layer let it through.
struct Incoming {
    std::uint8_t netFn = 0;  // the response's (the request's + 1)
    std::uint8_t rqSeq = 0;
    std::uint8_t rsAddr = 0;
    std::uint8_t body[kMaxBody] = {};  // command byte, completion code, data
    std::size_t cbBody = 0;
};

// The LAN message header of a request to the BMC.
bool FillRequestHeader(const Outgoing& out, fiid_obj_t hdr);
// The body as a raw message object.
bool FillBody(const Outgoing& out, fiid_obj_t body);
// An answer's header fields and its body, read from FreeIPMI's objects.
bool ReadAnswer(const Fiid& hdr, const Fiid& body, Incoming* pIn);

// The window of session sequence numbers a session has received, so that a
// duplicate or a replayed datagram is dropped.
struct SequenceWindow {
    std::uint32_t highest = 0;
    std::uint32_t received = 0;  // FreeIPMI's bit list of the numbers below
};

// Whether an answer that passed the session's other checks comes with a
// sequence number to take (FreeIPMI's window of the LAN 1.5 or the RMCP+
// session), the window moved if so. One ahead of the window's front is
// taken too, and the window moved up to it: the BMC numbers every answer it
// sends, so a burst of lost answers (to tries sent again meanwhile) leaves
// a gap that FreeIPMI's window alone would take for a forgery, and shut
// every later answer out; a gap of more than 256 is taken for one still.
// Replays come with old numbers, which it still drops.
bool TakeSequence(SequenceWindow* pWindow, std::uint32_t seq, bool fRmcpPlus);

// Random bytes from the kernel; false when it gave none.
bool RandomBytes(void* pv, std::size_t cb);

// The next requester sequence number (6 bits).
inline std::uint8_t NextRqSeq(std::uint8_t rqSeq) {
    return static_cast<std::uint8_t>((rqSeq + 1) % (IPMI_LAN_REQUESTER_SEQUENCE_NUMBER_MAX + 1));
}

// Once per process, before any packet: FreeIPMI's crypto set-up, which is
// not safe to run on two threads at once.
bool InitCrypto();

}  // namespace lan
}  // namespace ctlbus

#endif
