#include "bmcsel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>

#include "bmcformat.h"
#include "sysmgmt_errors.h"
#include "wirebytes.h"

#ifdef CLIENTKIT_HAVE_FREEIPMI
#include <freeipmi/freeipmi.h>

#include "bmcunitnames.h"
#include "freeipmi_dl.h"
#endif

namespace bmcclient {

namespace {

// What a controller answers for a record ID that is not in its log, and
// for any ID of an empty one.
constexpr ErrorType kNotPresent = SYSMGMT_ERR_COMPLETION_BASE | 0xCB;

// Record types: system event; the first OEM type with a time stamp, and
// the first without one.
constexpr std::uint8_t kSelSystemEvent = 0x02, kSelOemTimestamped = 0xC0, kSelOemPlain = 0xE0;

// The event/reading type code of a threshold sensor.
constexpr Byte kThresholdReadingType = 0x01;

// Far above any controller's sensor count; ends a walk of a service that
// never says "no such sensor".
constexpr Index kMaxSensorsPerPackage = 4096;

enum class Step {
    kEnd,           // the log's last entry was read
    kStartMissing,  // the first ID asked is not in the log
    kFailed,        // a question failed, or the IDs looped: the result says which
};

// Reads entries from wStart on, each next ID in turn, until the log's end;
// appends them to r->entries.
Step Follow(Dialog* dialog, Link* link, Index iPackage, std::uint16_t wStart, SelWalkResult* r) {
    // A record ID is 16 bits: a log whose next IDs lead back to an entry
    // already read would be walked for ever.
    std::vector<bool> seen(0x10000, false);
    const std::size_t nBefore = r->entries.size();
    std::uint16_t wId = wStart;
    for (;;) {
        const ControllerAnswer<SelEntryStruct> a = Ask<SelEntryStruct>(dialog, link, iPackage, wId);
        ++r->nAsked;
        if (!a.Ok()) {
            if (a.outcome == Outcome::kAnswered && a.status == kNotPresent && r->entries.size() == nBefore)
                return Step::kStartMissing;
            r->outcome = a.outcome;
            r->status = a.status;
            r->fServed = !(a.outcome == Outcome::kAnswered && a.status == 0 && !a.fServed);
            r->wAskedId = wId;
            return Step::kFailed;
        }
        SelRecord entry{};
        std::memcpy(entry.abRecord, a.value.abRecord, sizeof entry.abRecord);
        seen[entry.RecordId()] = true;
        r->entries.push_back(entry);
        const std::uint16_t wNext = a.value.wNextRecordId;
        if (wNext == SYSMGMT_SEL_LAST_ENTRY) return Step::kEnd;
        // ID 0 asks for the first entry again: a loop as well.
        if (wNext == SYSMGMT_SEL_FIRST_ENTRY || seen[wNext]) {
            r->fLooped = true;
            r->outcome = Outcome::kAnswered;
            r->wAskedId = wNext;
            return Step::kFailed;
        }
        wId = wNext;
    }
}

void KeepLast(std::vector<SelRecord>* entries, std::size_t nLast) {
    if (nLast != 0 && entries->size() > nLast)
        entries->erase(entries->begin(), entries->end() - static_cast<std::ptrdiff_t>(nLast));
}

}  // namespace

std::uint16_t SelRecord::RecordId() const { return LoadLe16(abRecord); }

bool SelRecord::Timestamp(std::uint32_t* pSeconds) const { return SelTimestamp(abRecord, pSeconds); }

bool SelTimestamp(const std::uint8_t* pbRecord, std::uint32_t* pSeconds) {
    const std::uint8_t type = pbRecord[2];
    if (type != kSelSystemEvent && (type < kSelOemTimestamped || type >= kSelOemPlain)) return false;
    *pSeconds = LoadLe32(pbRecord + 3);
    return true;
}

SelWalkResult WalkSel(Dialog* dialog, Link* link, Index iPackage, std::size_t nLast) {
    SelWalkResult r;
    if (nLast > 0) {
        const ControllerAnswer<SelEntryStruct> a = Ask<SelEntryStruct>(dialog, link, iPackage, SYSMGMT_SEL_LAST_ENTRY);
        ++r.nAsked;
        if (!a.Ok()) {
            if (a.outcome == Outcome::kAnswered && a.status == kNotPresent) {
                r.fComplete = true;  // an empty log
                return r;
            }
            r.outcome = a.outcome;
            r.status = a.status;
            r.fServed = !(a.outcome == Outcome::kAnswered && a.status == 0 && !a.fServed);
            r.wAskedId = SYSMGMT_SEL_LAST_ENTRY;
            return r;
        }
        SelRecord last{};
        std::memcpy(last.abRecord, a.value.abRecord, sizeof last.abRecord);
        if (nLast == 1) {
            r.entries.push_back(last);
            r.fComplete = true;
            return r;
        }
        // Where IDs count up one by one, the entry N - 1 IDs before the last
        // starts the last N. Whatever the numbering, the entries from any ID
        // on to the end are the log's tail: if there are N of them or more,
        // their last N are the log's.
        const std::uint16_t wLast = last.RecordId();
        if (wLast >= nLast && wLast != SYSMGMT_SEL_LAST_ENTRY) {
            const auto wStart = static_cast<std::uint16_t>(wLast - (nLast - 1));
            const Step s = Follow(dialog, link, iPackage, wStart, &r);
            if (s == Step::kFailed) {
                KeepLast(&r.entries, nLast);
                return r;
            }
            if (s == Step::kEnd && r.entries.size() >= nLast) {
                KeepLast(&r.entries, nLast);
                r.fComplete = true;
                return r;
            }
            // Fewer IDs than entries between there and the end: the whole log.
            r.entries.clear();
        }
    }
    const Step s = Follow(dialog, link, iPackage, SYSMGMT_SEL_FIRST_ENTRY, &r);
    KeepLast(&r.entries, nLast);
    // The first entry missing: the log is empty.
    r.fComplete = s != Step::kFailed;
    return r;
}

namespace {

// More than a log can hold: ends a walk of a controller whose next IDs go
// round.
constexpr std::uint32_t kMaxCursorWalk = 0x10000;

bool PlaceGone(const ControllerAnswer<SelEntryStruct>& a) {
    return a.outcome == Outcome::kAnswered && a.status == kNotPresent;
}

}  // namespace

void SelCursor::Reset(const SelInfoStruct& info, Sink* sink) {
    fBaseline_ = true;
    dwErase_ = info.dwLastErase;
    dwAddition_ = 0;
    fComplete_ = false;
    fCursor_ = false;
    wCursor_ = 0;
    wNext_ = SYSMGMT_SEL_FIRST_ENTRY;
    nEntries_ = 0;
    if (sink != nullptr) sink->OnReset();
}

void SelCursor::StartAfter(const SelInfoStruct& info, const SelRecord* pLast) {
    Reset(info, nullptr);
    fComplete_ = true;
    dwAddition_ = info.dwLastAddition;
    nEntries_ = info.wEntries;
    if (pLast != nullptr) {
        fCursor_ = true;
        wCursor_ = pLast->RecordId();
    }
}

bool SelCursor::Walk(const EntryAsker& ask, std::uint16_t wNext, bool* pfGone, Result* r, Sink* sink) {
    *pfGone = false;
    for (std::uint32_t n = 0; wNext != SYSMGMT_SEL_LAST_ENTRY && n < kMaxCursorWalk; ++n) {
        const auto a = ask(wNext);
        if (!a.Ok()) {
            wNext_ = wNext;
            *pfGone = PlaceGone(a);
            if (!*pfGone) {
                r->fFailed = true;
                r->failure = a;
            }
            return false;
        }
        SelRecord entry{};
        std::memcpy(entry.abRecord, a.value.abRecord, sizeof entry.abRecord);
        if (!sink->OnEntry(entry)) {
            // Not handed on: asked again from here.
            wNext_ = wNext;
            r->fRefused = true;
            return false;
        }
        ++nEntries_;
        fCursor_ = true;
        wCursor_ = entry.RecordId();
        wNext = a.value.wNextRecordId;
    }
    return true;
}

SelCursor::Result SelCursor::Update(Dialog* dialog, Link* link, Index iPackage, const SelInfoStruct& info, Sink* sink) {
    return Update([&](std::uint16_t wId) { return Ask<SelEntryStruct>(dialog, link, iPackage, wId); }, info, sink);
}

SelCursor::Result SelCursor::Update(const EntryAsker& ask, const SelInfoStruct& info, Sink* sink) {
    Result r;
    if (!fBaseline_ || info.dwLastErase != dwErase_ || info.wEntries < nEntries_) Reset(info, sink);
    if (fComplete_ && info.wEntries == nEntries_ && info.dwLastAddition == dwAddition_) {
        r.fComplete = true;
        return r;
    }
    // Once, where the walk finds its place gone (the log cleared after its
    // info was asked, the last entry deleted): from the first entry again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint16_t wFrom = wNext_;
        bool fGone = false;
        if (info.wEntries == 0 && !fCursor_) {
            wFrom = SYSMGMT_SEL_LAST_ENTRY;
        } else if (fComplete_ && fCursor_) {
            // Where the last entry handed on points now.
            const auto a = ask(wCursor_);
            if (!a.Ok()) {
                fGone = PlaceGone(a);
                if (!fGone) {
                    r.fFailed = true;
                    r.failure = a;
                    return r;
                }
            }
            wFrom = a.value.wNextRecordId;
        }
        if (!fGone) {
            fComplete_ = false;
            if (Walk(ask, wFrom, &fGone, &r, sink)) {
                fComplete_ = true;
                dwAddition_ = info.dwLastAddition;
                r.fComplete = true;
                return r;
            }
        }
        if (!fGone) return r;
        Reset(info, sink);
    }
    return r;
}

void SensorNames::Add(const PipeSDR& record) {
    const std::string name = RecordName(record);
    if (name.empty()) return;
    // The first record of an owner's sensor number names it, as FreeIPMI's
    // search through its records does.
    names_.emplace(std::make_pair(record.sensorOwnerId, record.sensorNumber), name);
}

void SensorNames::AddConversion(const SensorConversionStruct& conversion) {
    conversions_.emplace(std::make_pair(conversion.bOwnerId, conversion.bSensorNumber), conversion);
}

const SensorConversionStruct* SensorNames::FindConversion(Byte bOwnerId, Byte bNumber) const {
    auto it = conversions_.find(std::make_pair(bOwnerId, bNumber));
    return it == conversions_.end() ? nullptr : &it->second;
}

const std::string* SensorNames::Find(Byte bOwnerId, Byte bNumber) const {
    auto it = names_.find(std::make_pair(bOwnerId, bNumber));
    return it == names_.end() ? nullptr : &it->second;
}

Outcome CollectSensorNames(Dialog* dialog, Link* link, Index nPackages, SensorNames* names, ErrorType* pStatus) {
    *pStatus = 0;
    bool fConversions = true;  // until a service says it does not know them
    for (Index p = 0; p < nPackages; ++p) {
        for (Index s = 0; s < kMaxSensorsPerPackage; ++s) {
            ResponseBlock rsp;
            const Outcome o = dialog->AskRecord(link, p, s, &rsp);
            if (o != Outcome::kAnswered) return o;
            if (rsp.status == ERR_NO_SENSOR) break;  // the package's end
            SensorRecord record;
            if (DecodeRecord(rsp, &record)) {
                // A bare header names no owner or number.
                if (record.fFields) names->Add(record.sdr);
                if (record.fFields && fConversions && record.sdr.eventReadingBaseType == kThresholdReadingType) {
                    const auto c = Ask<SensorConversionStruct>(dialog, link, p, s);
                    if (c.outcome != Outcome::kAnswered) return c.outcome;
                    if (c.Ok()) names->AddConversion(c.value);
                    if (c.status == 0 && !c.fServed) fConversions = false;
                }
            } else if (*pStatus == 0) {
                // One record that cannot be had leaves its sensor unnamed;
                // the others still count.
                *pStatus = rsp.status;
            }
        }
    }
    return Outcome::kAnswered;
}

std::string SelRecordHex(const SelRecord& entry) {
    std::string out;
    char sz[4];
    for (std::size_t i = 0; i < sizeof entry.abRecord; ++i) {
        std::snprintf(sz, sizeof sz, "%02x", entry.abRecord[i]);
        if (i) out += ' ';
        out += sz;
    }
    return out;
}

#ifdef CLIENTKIT_HAVE_FREEIPMI

// The few calls of FreeIPMI's SEL formatting, typed by its own header.
struct SelFormatter::Api {
    decltype(&ipmi_sel_ctx_create) create = nullptr;
    decltype(&ipmi_sel_ctx_destroy) destroy = nullptr;
    decltype(&ipmi_sel_ctx_set_separator) setSeparator = nullptr;
    decltype(&ipmi_sel_ctx_errormsg) errormsg = nullptr;
    decltype(&ipmi_sel_parse_read_record_string) format = nullptr;
    decltype(&ipmi_sel_record_type_class) typeClass = nullptr;
    decltype(&ipmi_sel_parse_read_event_type_code) eventTypeCode = nullptr;
    decltype(&ipmi_sel_parse_read_event_data1_event_data2_flag) data2Flag = nullptr;
    decltype(&ipmi_sel_parse_read_event_data1_event_data3_flag) data3Flag = nullptr;
    decltype(&ipmi_sel_parse_read_event_data2) data2 = nullptr;
    decltype(&ipmi_sel_parse_read_event_data3) data3 = nullptr;
    decltype(&ipmi_sensor_decode_value) decode = nullptr;
    decltype(&ipmi_sel_ctx_set_manufacturer_id) setManufacturer = nullptr;
    decltype(&ipmi_sel_ctx_set_product_id) setProduct = nullptr;
    decltype(&ipmi_sel_ctx_set_ipmi_version) setIpmiVersion = nullptr;
};

namespace {

// As ipmi-sel prints: "N/A" for a field the record type does not have, and
// the month by its name.
constexpr unsigned kStringFlags = IPMI_SEL_STRING_FLAGS_IGNORE_UNAVAILABLE_FIELD |
                                  IPMI_SEL_STRING_FLAGS_OUTPUT_NOT_AVAILABLE | IPMI_SEL_STRING_FLAGS_DATE_MONTH_STRING;

}  // namespace

SelFormatter::SelFormatter() {
    // Loaded here, not at the program's start: a command that prints no
    // event log text never pays for it.
    hLibrary_ = OpenFreeIpmi(&error_);
    if (hLibrary_ == nullptr) return;
    api_ = std::make_unique<Api>();
    if (!BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_create", &api_->create, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_destroy", &api_->destroy, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_set_separator", &api_->setSeparator, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_errormsg", &api_->errormsg, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_parse_read_record_string", &api_->format, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_record_type_class", &api_->typeClass, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_parse_read_event_type_code", &api_->eventTypeCode, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_parse_read_event_data1_event_data2_flag", &api_->data2Flag, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_parse_read_event_data1_event_data3_flag", &api_->data3Flag, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_parse_read_event_data2", &api_->data2, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_parse_read_event_data3", &api_->data3, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sensor_decode_value", &api_->decode, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_set_manufacturer_id", &api_->setManufacturer, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_set_product_id", &api_->setProduct, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_sel_ctx_set_ipmi_version", &api_->setIpmiVersion, &error_))
        return;
    // No controller and no SDR cache: the records come from the service,
    // the names from the records it holds.
    ipmi_sel_ctx_t ctx = api_->create(nullptr, nullptr);
    if (ctx == nullptr) {
        error_ = "FreeIPMI could not make a SEL context";
        return;
    }
    // The separator within the event text, as ipmi-sel sets it.
    if (api_->setSeparator(ctx, " ; ") < 0) {
        error_ = std::string("FreeIPMI: ") + api_->errormsg(ctx);
        api_->destroy(ctx);
        return;
    }
    ctx_ = ctx;
    flags_ = kStringFlags;
}

SelFormatter::~SelFormatter() {
    if (ctx_ != nullptr) api_->destroy(static_cast<ipmi_sel_ctx_t>(ctx_));
    if (hLibrary_ != nullptr) dlclose(hLibrary_);
}

bool SelFormatter::Field(const char* fmt, const SelRecord& entry, std::string* out) {
    auto ctx = static_cast<ipmi_sel_ctx_t>(ctx_);
    char buf[1024];
    const int n = api_->format(ctx, fmt, entry.abRecord, sizeof entry.abRecord, buf, sizeof buf, flags_);
    if (n < 0) {
        error_ = std::string("FreeIPMI: ") + api_->errormsg(ctx);
        return false;
    }
    out->assign(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
    return true;
}

// A raw value in the sensor's units, as ipmi-sel gives it: two decimals,
// then the abbreviated unit, if the record names one.
bool SelFormatter::Converted(const SensorConversionStruct& c, std::uint8_t raw, std::string* out) {
    double value = 0;
    if (api_->decode(c.cRExponent, c.cBExponent, c.sM, c.sB, c.bLinearization, c.bAnalogDataFormat, raw, &value) < 0)
        return false;
    char sz[64];
    std::snprintf(sz, sizeof sz, "%.2f", value);
    *out = sz;
    const std::string units = UnitsLabel(SensorUnits{c.bUnits1, c.bUnitsBase, c.bUnitsModifier}, true);
    if (!units.empty()) *out += " " + units;
    return true;
}

// A threshold event's text with its trigger reading and threshold in the
// sensor's units: FreeIPMI's own words for each part, the values converted
// where the event says that event data 2 and 3 carry them. False when it is
// no such event, or FreeIPMI cannot read or convert it: the caller keeps
// FreeIPMI's text with the raw bytes.
bool SelFormatter::ConvertedEvent(const SelRecord& entry, const SensorConversionStruct& c, std::string* out) {
    auto ctx = static_cast<ipmi_sel_ctx_t>(ctx_);
    const std::uint8_t* rec = entry.abRecord;
    const unsigned n = sizeof entry.abRecord;
    std::uint8_t type = 0, flag2 = 0, flag3 = 0, data2 = 0, data3 = 0;
    if (!c.fConvertible || api_->eventTypeCode(ctx, rec, n, &type) < 0 || type != kThresholdReadingType ||
        api_->data2Flag(ctx, rec, n, &flag2) < 0 || api_->data3Flag(ctx, rec, n, &flag3) < 0 ||
        api_->data2(ctx, rec, n, &data2) < 0 || api_->data3(ctx, rec, n, &data3) < 0)
        return false;
    std::string text, part;
    if (!Field("%e", entry, &text)) return false;
    // Each part as FreeIPMI words it, unless it is a value to convert.
    auto add = [&](bool fValue, const char* label, std::uint8_t raw, const char* fmt) {
        if (fValue) {
            if (!Converted(c, raw, &part)) return false;
            part = std::string(label) + part;
        } else if (!Field(fmt, entry, &part)) {
            return false;
        }
        if (!part.empty() && part != "N/A") text += " ; " + part;
        return true;
    };
    if (!add(flag2 == IPMI_SEL_EVENT_DATA_TRIGGER_READING, "Sensor Reading = ", data2, "%f") ||
        !add(flag3 == IPMI_SEL_EVENT_DATA_TRIGGER_THRESHOLD_VALUE, "Threshold = ", data3, "%h"))
        return false;
    *out = std::move(text);
    return true;
}

bool SelFormatter::SetOemData(const SelOemData* pOem) {
    if (!Loaded()) return false;
    flags_ = kStringFlags;
    if (pOem == nullptr) return true;
    auto ctx = static_cast<ipmi_sel_ctx_t>(ctx_);
    if (api_->setManufacturer(ctx, pOem->dwManufacturerId) < 0 || api_->setProduct(ctx, pOem->wProductId) < 0 ||
        api_->setIpmiVersion(ctx, pOem->bIpmiVersionMajor, pOem->bIpmiVersionMinor) < 0) {
        error_ = std::string("FreeIPMI: ") + api_->errormsg(ctx);
        return false;
    }
    flags_ |= IPMI_SEL_STRING_FLAGS_INTERPRET_OEM_DATA;
    return true;
}

bool SelFormatter::Format(const SelRecord& entry, const SensorNames& names, SelText* out) {
    if (!Loaded()) return false;
    const int cls = api_->typeClass(entry.RecordType());
    const bool fEvent = cls == IPMI_SEL_RECORD_TYPE_CLASS_SYSTEM_EVENT_RECORD;
    if (!Field("%i", entry, &out->id) || !Field("%d", entry, &out->date) || !Field("%t", entry, &out->time) ||
        !Field("%T", entry, &out->type) || !Field("%k", entry, &out->direction) ||
        !Field(fEvent ? "%E" : "%o", entry, &out->event))
        return false;
    // Bytes 7 and 11 of a system event: its generator (the sensor's owner)
    // and the sensor's number.
    const SensorConversionStruct* pConversion =
        fEvent ? names.FindConversion(entry.abRecord[7], entry.abRecord[11]) : nullptr;
    if (pConversion != nullptr) {
        std::string converted;
        if (ConvertedEvent(entry, *pConversion, &converted)) out->event = std::move(converted);
    }
    const std::string* pName = fEvent ? names.Find(entry.abRecord[7], entry.abRecord[11]) : nullptr;
    if (pName != nullptr) {
        out->name = *pName;
        return true;
    }
    return Field("%s", entry, &out->name);
}

#else

struct SelFormatter::Api {};

SelFormatter::SelFormatter() : error_("built without FreeIPMI: no event log texts") {}
SelFormatter::~SelFormatter() { (void)hLibrary_; }
bool SelFormatter::Field(const char*, const SelRecord&, std::string*) { return false; }
bool SelFormatter::Format(const SelRecord&, const SensorNames&, SelText*) { return false; }
bool SelFormatter::SetOemData(const SelOemData*) { return false; }
bool SelFormatter::ConvertedEvent(const SelRecord&, const SensorConversionStruct&, std::string*) { return false; }
bool SelFormatter::Converted(const SensorConversionStruct&, std::uint8_t, std::string*) { return false; }

#endif

}  // namespace bmcclient
