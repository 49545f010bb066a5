// bmcsel: the controller's event log through the service: a walk over its
// entries (all, or the last N), the sensor names that the controller's
// records give, and each entry's text in FreeIPMI's own words.
//
//   bmcclient::Dialog dialog(5000);
//   bmcclient::SelWalkResult log = bmcclient::WalkSel(&dialog, &link, 0, 5);
//   bmcclient::SensorNames names;
//   bmcclient::CollectSensorNames(&dialog, &link, nPackages, &names);
//   bmcclient::SelFormatter freeipmi;           // loads libfreeipmi here
//   bmcclient::SelText text;
//   if (freeipmi.Format(log.entries[0], names, &text)) ...
//
// The walk asks entry after entry (opcode 17), the first by
// SYSMGMT_SEL_FIRST_ENTRY and then each next ID until
// SYSMGMT_SEL_LAST_ENTRY; each costs the controller one Get SEL Entry (the
// reservation is the library's, kept between entries). For the last N it
// asks the last entry first and starts N - 1 record IDs before it: that
// reads N + 1 entries where the IDs count up one by one, as nearly every
// controller numbers them, instead of the whole log; where they do not
// (deleted entries, IDs that step by more), it reads the whole log and
// keeps the last N. It ends at the first question that fails, with what it
// read and why; a dead controller therefore costs one library timeout, and
// the dialog's bound holds over the whole walk.
//
// Only SelFormatter loads FreeIPMI (dlopen of the soname the build found),
// so that a client that does not print event log texts never pays for
// loading it.
#ifndef VANTIX_BMCCACHE_BMCSEL_H
#define VANTIX_BMCCACHE_BMCSEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bmcwalk.h"
#include "pipedata.h"

namespace bmcclient {

// One entry as the controller stores it: 16 bytes that begin with its own
// record ID (little-endian) and its record type.
struct SelRecord {
    std::uint8_t abRecord[16];
    std::uint16_t RecordId() const;
    std::uint8_t RecordType() const { return abRecord[2]; }
    // SelTimestamp of these bytes.
    bool Timestamp(std::uint32_t* pSeconds) const;
};

// The time stamp of a 16-byte entry: seconds since 1970 (or since the
// controller started, up to 0x20000000) in bytes 3 to 6 of system event
// records (type 02h) and timestamped OEM records (C0h to DFh). False for
// OEM records without one (E0h to FFh) and for the reserved types (00h,
// 01h, 03h to BFh), whose layout nothing defines: their bytes 3 to 6 are
// not trusted to be a time.
bool SelTimestamp(const std::uint8_t* pbRecord, std::uint32_t* pSeconds);

struct SelWalkResult {
    std::vector<SelRecord> entries;  // in the log's order
    // Whether the whole log, or its last N entries, was read. When not, the
    // walk ended early for the reason below and entries holds what it read.
    bool fComplete = false;
    // Of the question that ended the walk early: kAnswered with a failure
    // status (the library's code: SYSMGMT_ERR_TIMEOUT for a controller that
    // died, completion code C5h for a reservation cancelled twice running),
    // or no answer from the service.
    Outcome outcome = Outcome::kNotAsked;
    ErrorType status = 0;
    bool fServed = true;         // false: the service does not know opcode 17
    bool fLooped = false;        // the next IDs came round to an entry already read
    std::uint16_t wAskedId = 0;  // the record ID asked when it ended early
    int nAsked = 0;              // entries asked of the service
};

// Reads the event log of package iPackage's controller: every entry when
// nLast is 0, else the last nLast. An empty log is complete with no entry.
SelWalkResult WalkSel(Dialog* dialog, Link* link, Index iPackage, std::size_t nLast = 0);

// Where an incremental read of the event log stands between two looks at
// it (the exporter's scrapes, bmcquery sel --follow): the record ID of the
// last entry handed on, whether that was the log's end, and the log's
// erase time and count then. It keeps no entry. At each Update it compares
// the log's info with what it saw:
//   - erase time changed, or fewer entries than it handed on: the log was
//     cleared (or entries deleted); it starts again from the first entry;
//   - same count and same last addition time after a whole read: nothing
//     new, and nothing is asked;
//   - otherwise it reads the last entry again for its next record ID (an
//     entry added since makes it point further) and every entry from there.
// A walk cut short (the dialog's bound, a reservation cancelled, the BMC
// gone, a sink that could not take an entry) goes on from where it stopped
// at the next Update.
class SelCursor {
public:
    // What Update hands on, in the log's order.
    class Sink {
    public:
        // The log was found cleared (or first seen): entries handed on
        // before no longer stand.
        virtual void OnReset() = 0;
        // False when the sink cannot take the entry now (what it needs to
        // make sense of it could not be had): the walk stops before it, and
        // the next Update asks it again, so that no entry is skipped.
        virtual bool OnEntry(const SelRecord& entry) = 0;

    protected:
        ~Sink() = default;
    };

    struct Result {
        bool fComplete = false;  // every entry up to the log's end was handed on
        // Of the question that cut the walk short, when it was not a place
        // in the log gone missing.
        bool fFailed = false;
        ControllerAnswer<SelEntryStruct> failure;
        bool fRefused = false;  // the sink would not take an entry
    };

    // One entry of the log by its record ID, however it is asked.
    using EntryAsker = std::function<ControllerAnswer<SelEntryStruct>(std::uint16_t wRecordId)>;

    // Brings the cursor up to the log that info (a Get SEL Info of this
    // look) describes, asking ask for the entries it lacks.
    Result Update(const EntryAsker& ask, const SelInfoStruct& info, Sink* sink);
    // The same, asking package iPackage's controller through the service.
    Result Update(Dialog* dialog, Link* link, Index iPackage, const SelInfoStruct& info, Sink* sink);

    // Starts after the entry pLast (null: before an empty log) of the log
    // that info describes, as if every entry up to it had been handed on,
    // info.wEntries of them.
    void StartAfter(const SelInfoStruct& info, const SelRecord* pLast);

private:
    void Reset(const SelInfoStruct& info, Sink* sink);
    bool Walk(const EntryAsker& ask, std::uint16_t wNext, bool* pfGone, Result* r, Sink* sink);

    bool fBaseline_ = false;  // a log has been seen: dwErase_ is its erase time
    std::uint32_t dwErase_ = 0;
    std::uint32_t dwAddition_ = 0;  // the last addition time at the last whole read
    bool fComplete_ = false;        // handed on up to the log's end as of dwAddition_
    bool fCursor_ = false;          // wCursor_ is the last entry handed on
    std::uint16_t wCursor_ = 0;
    std::uint16_t wNext_ = SYSMGMT_SEL_FIRST_ENTRY;  // where a walk cut short goes on
    std::uint32_t nEntries_ = 0;                     // entries handed on since the last reset
};

// Sensor names and threshold sensors' conversions by the owner and number
// that an event names, as the controller's records give them.
class SensorNames {
public:
    // Keeps the record's name if it carries its fields and has one.
    void Add(const PipeSDR& record);
    void AddConversion(const SensorConversionStruct& conversion);
    // The name of sensor bNumber of the owner bOwnerId (an event's
    // generator ID); null when no record names it.
    const std::string* Find(Byte bOwnerId, Byte bNumber) const;
    // Its conversion; null when the service gave none.
    const SensorConversionStruct* FindConversion(Byte bOwnerId, Byte bNumber) const;
    bool Empty() const { return names_.empty(); }

private:
    std::map<std::pair<Byte, Byte>, std::string> names_;
    std::map<std::pair<Byte, Byte>, SensorConversionStruct> conversions_;
};

// Asks every record of packages 0 to nPackages - 1 (opcode 13, or 12 of an
// older service) and keeps their names, and the conversion (opcode 20) of
// each threshold sensor. Records are the service's own copy: this costs no
// controller a command. A service too old to know opcode 20 leaves the
// readings unconverted, and is not asked it again. kAnswered when every
// package was walked to its end; otherwise the outcome of the question that
// failed (*pStatus then its status, when it was answered).
Outcome CollectSensorNames(Dialog* dialog, Link* link, Index nPackages, SensorNames* names, ErrorType* pStatus);

// One entry's fields in FreeIPMI's words, as ipmi-sel prints them; "N/A"
// where a record type has no such field.
struct SelText {
    std::string id;         // the record ID in decimal
    std::string date;       // "Nov-14-2023", or "PostInit" for a time since start
    std::string time;       // "22:13:20", or "PostInit"
    std::string name;       // the sensor's name from its record, else FreeIPMI's "Sensor #N"
    std::string type;       // "Temperature"
    std::string direction;  // "Assertion Event"
    // "Upper Non-critical - going high ; Sensor Reading = 82.00 C ; Threshold = 80.00 C"
    std::string event;
};

// Who made the controller, as its Get Device ID says: what FreeIPMI reads
// an OEM event's meaning by.
struct SelOemData {
    std::uint32_t dwManufacturerId = 0;
    std::uint16_t wProductId = 0;
    Byte bIpmiVersionMajor = 0;
    Byte bIpmiVersionMinor = 0;
};

// FreeIPMI's SEL formatting, loaded on construction. A threshold event's
// trigger reading and threshold are converted with the sensor's factors
// and given with its units; without them (a compact record, an older
// service) they stand as their raw bytes, "Sensor Reading = 51h".
class SelFormatter {
public:
    SelFormatter();
    ~SelFormatter();
    SelFormatter(const SelFormatter&) = delete;
    SelFormatter& operator=(const SelFormatter&) = delete;

    // False when FreeIPMI could not be loaded; Error() says why.
    bool Loaded() const { return ctx_ != nullptr; }
    const std::string& Error() const { return error_; }

    // False (Error() saying why) when FreeIPMI cannot format the entry.
    bool Format(const SelRecord& entry, const SensorNames& names, SelText* out);

    // From now on the entries' texts as ipmi-sel --interpret-oem-data gives
    // them: events that FreeIPMI knows for this manufacturer and product in
    // their maker's words ("Absent" for "OEM Event Offset = 00h"); null, as
    // at the start, without. False (Error() saying why) when FreeIPMI
    // refuses them; the texts are then as without.
    bool SetOemData(const SelOemData* pOem);

private:
    struct Api;
    bool Field(const char* fmt, const SelRecord& entry, std::string* out);
    bool ConvertedEvent(const SelRecord& entry, const SensorConversionStruct& conversion, std::string* out);
    bool Converted(const SensorConversionStruct& conversion, std::uint8_t raw, std::string* out);

    void* hLibrary_ = nullptr;
    std::unique_ptr<Api> api_;
    void* ctx_ = nullptr;
    unsigned flags_ = 0;  // FreeIPMI's string flags, as ipmi-sel passes them
    std::string error_;
};

// The record's 16 bytes as hex pairs, "01 00 02 ...".
std::string SelRecordHex(const SelRecord& entry);

}  // namespace bmcclient

#endif
