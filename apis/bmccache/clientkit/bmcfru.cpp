/*
 * Asks the service for the FRU devices of each package and turns their raw areas into text with
 * FreeIPMI's parser, bound at run time. ReadFruDevices takes a package's FRU count, asks for each
 * device's info and lets ReadArea gather the bytes, so that a FruDevice carries either its area or
 * the cause of its failure. FruDecoder then works on one such device at a time: Decode opens the
 * bytes in the context that the constructor made, steps from area to area, and hands each to
 * AreaReader, which uses FieldText for the strings. The two halves share only FruDevice, so
 * reading works without FreeIPMI; a build without it keeps the class, whose Decode then returns
 * false.
 */
#include "bmcfru.h"

#include <cstring>

#include <dlfcn.h>

#include "bmcformat.h"
#include "sysmgmt_errors.h"

#ifdef CLIENTKIT_HAVE_FREEIPMI
#include <freeipmi/freeipmi.h>

#include "bmcunitnames.h"
#include "freeipmi_dl.h"
#endif

namespace bmcclient {

namespace {

// Reads the device's area piece after piece into device->area; false when
// a question failed (the device then keeps its cause).
bool ReadArea(Dialog* dialog, Link* link, FruDevice* device) {
    // Gathered apart from the device and moved into it only at the end, so a read that fails half
    // way leaves device->area as it was and fRead false.
    std::vector<std::uint8_t> area;
    Index offset = 0;
    Word wSize = 0, wReadId = 0;
    for (int nRestarts = 0;;) {
        ResponseBlock rsp;
        const ParamsType params{offset, kFruDataPiece, 0};
        device->outcome = dialog->Ask(link, OP_READ_FRU_DATA, device->iPackage, device->iFru, &rsp, params);
        if (device->outcome != Outcome::kAnswered) return false;
        device->status = rsp.status;
        if (rsp.status != 0) return false;
        // An answer with status 0 but another size is no FRU piece: the service does not know the
        // question. The check also has to come before the memcpy, which takes the whole structure.
        if (rsp.cbData != sizeof(PipeFruData)) {
            device->fServed = false;
            return false;
        }
        PipeFruData piece;
        std::memcpy(&piece, &rsp.data, sizeof(piece));
        // The count comes from the answer, so it is held to the array's size before it serves as
        // the end of a copy.
        const std::size_t cb = std::min<std::size_t>(piece.cbCount, sizeof(piece.abData));
        // The service's copy expired mid-area and was read again: the
        // pieces so far may be of another content, so start over (a
        // bounded number of times).
        if (offset != 0 && (piece.wReadId != wReadId || piece.wAreaSize != wSize) && ++nRestarts < 3) {
            area.clear();
            offset = 0;
            continue;
        }
        // The first piece, also the first after a restart, sets the size and read ID that the
        // later ones are compared with.
        if (offset == 0) {
            wSize = piece.wAreaSize;
            wReadId = piece.wReadId;
        }
        area.insert(area.end(), piece.abData, piece.abData + cb);
        offset += static_cast<Index>(cb);
        // With pieces of 128 bytes, say, an area of 300 is asked for at offsets 0, 128 and 256,
        // and ends when the offset reaches 300. A piece of no bytes ends the loop too, since the
        // offset would no longer move and the same question would repeat for ever.
        if (cb == 0 || offset >= wSize) break;
    }
    device->area = std::move(area);
    device->fRead = true;
    return true;
}

}  // namespace

// Only 8-bit ASCII (type 11b), the one type that the locators of today's
// controllers use; others are left unnamed rather than shown as bytes.
std::string FruLocatorName(const PipeFruInfo& info) {
    // The top two bits are the type, the low five the length: C8h is 8-bit ASCII of 8 bytes, while
    // 88h has type 10b and gives "".
    if ((info.nameTypeLength & 0xC0) != 0xC0) return "";
    // Five bits can say up to 31, which may be more than the field holds, hence the smaller of the
    // two.
    std::size_t n = std::min<std::size_t>(info.nameTypeLength & 0x1F, sizeof(info.name));
    std::string name(reinterpret_cast<const char*>(info.name), n);
    // A name padded with zero bytes ends at the first of them.
    const std::size_t end = name.find('\0');
    if (end != std::string::npos) name.resize(end);
    return name;
}

// *pFailure is written only when a package's info fails, so a caller that passes one must start
// with its status at 0 to tell the cases apart.
Outcome ReadFruDevices(Dialog* dialog, Link* link, Index nPackages, std::vector<FruDevice>* devices,
                       FruPackageFailure* pFailure) {
    devices->clear();
    FruPackageFailure failure;
    for (Index p = 0; p < nPackages; ++p) {
        ResponseBlock rsp;
        const Outcome o = dialog->Ask(link, OP_GET_PACKAGE_INFO, p, 0, &rsp);
        if (o != Outcome::kAnswered) return o;
        // ERR_NO_CONTROLLER does not count as a failure here: the walk goes on to the FRU count in
        // the same answer.
        if (rsp.status != 0 && rsp.status != ERR_NO_CONTROLLER) {
            // Later failures do not replace the first, so the package reported is the
            // lowest-numbered one that failed.
            if (failure.status == 0) failure = {p, rsp.status};
            if (pFailure != nullptr) *pFailure = failure;
            if (p == 0 && ControllerFailed(rsp.status)) return Outcome::kAnswered;
            continue;
        }
        const Index nFrus = rsp.data.PkgData.nFRUs;
        for (Index i = 0; i < nFrus; ++i) {
            FruDevice d;
            d.iPackage = p;
            d.iFru = i;
            const ControllerAnswer<PipeFruInfo> info = Ask<PipeFruInfo>(dialog, link, p, i);
            d.outcome = info.outcome;
            d.status = info.status;
            // False only for an answer with status 0 that the service did not serve. A question
            // that got no answer, or an error status, says nothing about what the service knows,
            // so the flag stays true.
            d.fServed = info.fServed || info.outcome != Outcome::kAnswered || info.status != 0;
            if (info.Ok()) {
                d.info = info.value;
                d.name = FruLocatorName(d.info);
                // Where the controller refused the area info, the area is not asked for; status is
                // then 0 and Failure() falls through to dwAreaStatus. ReadArea's result can be
                // dropped because it leaves the cause in d.
                if (d.info.dwAreaStatus == 0) ReadArea(dialog, link, &d);
            }
            devices->push_back(std::move(d));
            // Checked after the push, so the device whose question went unanswered is in the list
            // as well; d has been moved from by now, hence back().
            if (devices->back().outcome != Outcome::kAnswered) return devices->back().outcome;
        }
    }
    return Outcome::kAnswered;
}

// No default label, so that a compiler's switch warning can point out a new enumerator without a
// name; the last return covers a value outside the enumeration.
const char* FruFaultName(FruInventory::Fault fault) {
    switch (fault) {
    case FruInventory::Fault::kNone: return "";
    case FruInventory::Fault::kChecksum: return "checksum";
    case FruInventory::Fault::kTruncated: return "truncated";
    case FruInventory::Fault::kFormat: return "format";
    case FruInventory::Fault::kBadData: return "bad-data";
    case FruInventory::Fault::kUnreadable: return "unreadable";
    }
    return "";
}

#ifdef CLIENTKIT_HAVE_FREEIPMI

// The calls of FreeIPMI's FRU parser, typed by its own header.
struct FruDecoder::Api {
    // decltype takes only the function's type from the header and does not use the function, so
    // these members need no linking against the library.
    decltype(&ipmi_fru_ctx_create) create = nullptr;
    decltype(&ipmi_fru_ctx_destroy) destroy = nullptr;
    decltype(&ipmi_fru_ctx_errnum) errnum = nullptr;
    decltype(&ipmi_fru_ctx_errormsg) errormsg = nullptr;
    decltype(&ipmi_fru_open_device_id_with_buffer) open = nullptr;
    decltype(&ipmi_fru_close_device_id) close = nullptr;
    decltype(&ipmi_fru_first) first = nullptr;
    decltype(&ipmi_fru_next) next = nullptr;
    decltype(&ipmi_fru_read_data_area) readArea = nullptr;
    decltype(&ipmi_fru_chassis_info_area) chassis = nullptr;
    decltype(&ipmi_fru_board_info_area) board = nullptr;
    decltype(&ipmi_fru_product_info_area) product = nullptr;
    decltype(&ipmi_fru_type_length_field_to_string) text = nullptr;
    decltype(&ipmi_timestamp_string) timestamp = nullptr;
    // A table of strings and not a call; Chassis indexes it by the chassis type.
    const char* const* chassisTypes = nullptr;
};

namespace {

// Both the capacity told to the parser and the bound of the loop in Custom, so the array, the
// calls and the loop must go on sharing it.
constexpr unsigned kCustomFields = 16;

using Fault = FruInventory::Fault;

// Anything not listed becomes kBadData and nothing becomes kNone, so a refusal by the parser
// cannot pass for a clean decode.
Fault FaultOf(int errnum) {
    switch (errnum) {
    case IPMI_FRU_ERR_COMMON_HEADER_CHECKSUM_INVALID:
    case IPMI_FRU_ERR_CHASSIS_INFO_AREA_CHECKSUM_INVALID:
    case IPMI_FRU_ERR_BOARD_INFO_AREA_CHECKSUM_INVALID:
    case IPMI_FRU_ERR_PRODUCT_INFO_AREA_CHECKSUM_INVALID:
    case IPMI_FRU_ERR_MULTIRECORD_AREA_CHECKSUM_INVALID: return Fault::kChecksum;
    case IPMI_FRU_ERR_FRU_AREA_LENGTH_INVALID:
    case IPMI_FRU_ERR_FRU_SENTINEL_VALUE_NOT_FOUND: return Fault::kTruncated;
    case IPMI_FRU_ERR_COMMON_HEADER_FORMAT_INVALID:
    case IPMI_FRU_ERR_CHASSIS_INFO_AREA_FORMAT_INVALID:
    case IPMI_FRU_ERR_BOARD_INFO_AREA_FORMAT_INVALID:
    case IPMI_FRU_ERR_PRODUCT_INFO_AREA_FORMAT_INVALID:
    case IPMI_FRU_ERR_MULTIRECORD_AREA_FORMAT_INVALID: return Fault::kFormat;
    default: return Fault::kBadData;
    }
}

}  // namespace

// Each early return leaves ctx_ null, which is what Loaded() tests; the library handle, if there
// is one, stays for the destructor to close.
FruDecoder::FruDecoder() {
    hLibrary_ = OpenFreeIpmi(&error_);
    if (hLibrary_ == nullptr) return;
    api_ = std::make_unique<Api>();
    void* types = nullptr;
    // The chain stops at the first name that cannot be bound. The members after it are still null,
    // so no call may go through api_ until the whole chain has passed.
    if (!BindFreeIpmi(hLibrary_, "ipmi_fru_ctx_create", &api_->create, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_ctx_destroy", &api_->destroy, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_ctx_errnum", &api_->errnum, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_ctx_errormsg", &api_->errormsg, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_open_device_id_with_buffer", &api_->open, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_close_device_id", &api_->close, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_first", &api_->first, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_next", &api_->next, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_read_data_area", &api_->readArea, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_chassis_info_area", &api_->chassis, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_board_info_area", &api_->board, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_product_info_area", &api_->product, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_type_length_field_to_string", &api_->text, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_timestamp_string", &api_->timestamp, &error_) ||
        !BindFreeIpmi(hLibrary_, "ipmi_fru_chassis_types", &types, &error_))
        return;
    // The symbol of an array is the address of its first element, so the cast alone gives the
    // table, with no further dereference.
    api_->chassisTypes = static_cast<const char* const*>(types);
    // No controller: the areas come from the service.
    ipmi_fru_ctx_t ctx = api_->create(nullptr);
    if (ctx == nullptr) {
        error_ = "FreeIPMI could not make a FRU context";
        return;
    }
    // Set last: a context that is not null means that every call and the table are bound.
    ctx_ = ctx;
}

FruDecoder::~FruDecoder() {
    // The context goes before the library, because destroy is code inside it. A context implies
    // that api_ exists, so only ctx_ needs the test.
    if (ctx_ != nullptr) api_->destroy(static_cast<ipmi_fru_ctx_t>(ctx_));
    if (hLibrary_ != nullptr) dlclose(hLibrary_);
}

namespace {

// One area's fields turned into text by FreeIPMI, in the area's language.
class FieldText {
public:
    FieldText(const FruDecoder::Api* api, ipmi_fru_ctx_t ctx, std::uint8_t language)
        : api_(api), ctx_(ctx), language_(language) {}
    // A field that is empty or that FreeIPMI cannot turn into text gives "" and does not fail its
    // area.
    std::string operator()(const ipmi_fru_field_t& f) const {
        if (f.type_length_field_length == 0) return "";
        char sz[IPMI_FRU_AREA_STRING_MAX + 1] = {};
        // Goes in as the room in sz and comes back as the text's length. The array has one byte
        // more, so the text stays terminated, and the length is capped again before it is used.
        unsigned len = IPMI_FRU_AREA_STRING_MAX;
        if (api_->text(ctx_, f.type_length_field, f.type_length_field_length, language_, sz, &len) < 0) return "";
        return std::string(sz, std::min<unsigned>(len, IPMI_FRU_AREA_STRING_MAX));
    }
    // Expects kCustomFields entries. Empty ones are dropped, so a place in the result is not the
    // place in the area: "A", "", "B" gives two strings, "A" and "B".
    std::vector<std::string> Custom(const ipmi_fru_field_t* fields) const {
        std::vector<std::string> out;
        for (unsigned i = 0; i < kCustomFields; ++i) {
            std::string s = (*this)(fields[i]);
            if (!s.empty()) out.push_back(std::move(s));
        }
        return out;
    }

private:
    const FruDecoder::Api* api_;
    ipmi_fru_ctx_t ctx_;
    std::uint8_t language_;
};

// One area of the device, its fields as FreeIPMI reads them; false when
// FreeIPMI refuses it (its context then says why).
class AreaReader {
public:
    AreaReader(const FruDecoder::Api& api, ipmi_fru_ctx_t ctx, const std::uint8_t* buf, unsigned length)
        : api_(api), ctx_(ctx), buf_(buf), length_(length) {}

    bool Chassis(FruInventory::Chassis* c) {
        std::uint8_t chassisType = 0;
        if (api_.chassis(ctx_, buf_, length_, &chassisType, &f_[0], &f_[1], custom_, kCustomFields) < 0) return false;
        // The parser's chassis call reports no language, unlike the board and product calls, so
        // English is given.
        const FieldText text(&api_, ctx_, IPMI_FRU_LANGUAGE_CODE_ENGLISH);
        // Set only once the parser has accepted the area; a refused one stays absent, with its
        // strings empty.
        c->fPresent = true;
        // The type byte comes from the device, so it is tested before it indexes the table; one
        // out of range gets the name of the unknown type.
        c->type = IPMI_FRU_CHASSIS_TYPE_VALID(chassisType) ? api_.chassisTypes[chassisType]
                                                           : api_.chassisTypes[IPMI_FRU_CHASSIS_TYPE_UNKNOWN];
        c->partNumber = text(f_[0]);
        c->serialNumber = text(f_[1]);
        c->custom = text.Custom(custom_);
        return true;
    }

    bool Board(FruInventory::Board* b) {
        std::uint8_t language = IPMI_FRU_LANGUAGE_CODE_ENGLISH;
        std::uint32_t mfg = 0;
        if (api_.board(ctx_, buf_, length_, &language, &mfg, &f_[0], &f_[1], &f_[2], &f_[3], &f_[4], custom_,
                       kCustomFields) < 0)
            return false;
        const FieldText text(&api_, ctx_, language);
        b->fPresent = true;
        b->dwMfgTime = mfg;
        // Kept as it stands when the time is 0. Otherwise the format writes month/day/two-digit
        // year and the time of day, well within 64 bytes.
        char sz[64] = "unspecified";
        if (mfg != 0) api_.timestamp(mfg, 0, IPMI_TIMESTAMP_FLAG_DEFAULT, "%D - %T", sz, sizeof(sz));
        b->mfgDate = sz;
        // The indexes follow the order of the call's arguments. The board has its serial number
        // before its part number, the chassis and the product the other way round, so these lines
        // cannot be copied from one to another.
        b->manufacturer = text(f_[0]);
        b->productName = text(f_[1]);
        b->serialNumber = text(f_[2]);
        b->partNumber = text(f_[3]);
        b->fileId = text(f_[4]);
        b->custom = text.Custom(custom_);
        return true;
    }

    bool Product(FruInventory::Product* p) {
        std::uint8_t language = IPMI_FRU_LANGUAGE_CODE_ENGLISH;
        if (api_.product(ctx_, buf_, length_, &language, &f_[0], &f_[1], &f_[2], &f_[3], &f_[4], &f_[5], &f_[6],
                         custom_, kCustomFields) < 0)
            return false;
        const FieldText text(&api_, ctx_, language);
        p->fPresent = true;
        p->manufacturer = text(f_[0]);
        p->name = text(f_[1]);
        p->partNumber = text(f_[2]);
        p->version = text(f_[3]);
        p->serialNumber = text(f_[4]);
        p->assetTag = text(f_[5]);
        p->fileId = text(f_[6]);
        p->custom = text.Custom(custom_);
        return true;
    }

private:
    const FruDecoder::Api& api_;
    ipmi_fru_ctx_t ctx_;
    const std::uint8_t* buf_;
    unsigned length_;
    // Zeroed, so a field that the parser leaves alone has length 0 and reads as "". The product
    // area needs the most, seven.
    ipmi_fru_field_t f_[8] = {};
    ipmi_fru_field_t custom_[kCustomFields] = {};
};

}  // namespace

// True does not mean that the area was good: a refused area also returns true, with the reason in
// out->fault and out->error. The one context holds the open device, so calls on the same decoder
// must not overlap.
bool FruDecoder::Decode(const FruDevice& device, FruInventory* out) {
    *out = FruInventory{};
    if (!Loaded()) return false;
    if (!device.fRead) {
        out->fault = Fault::kUnreadable;
        // Failure() is 0 for an unread device when no status came back at all, and the text then
        // says so.
        out->error = device.Failure() != 0 ? StatusName(device.Failure()) : std::string("no answer from the service");
        return true;
    }
    ipmi_fru_ctx_t ctx = static_cast<ipmi_fru_ctx_t>(ctx_);
    // The number and the message belong to the context's last call, so both are taken before
    // close, which is a call on the same context. Returning true lets each step end Decode with
    // "return fail()".
    auto fail = [&] {
        const int errnum = api_->errnum(ctx);
        out->fault = FaultOf(errnum);
        const char* msg = api_->errormsg(ctx);
        out->error = msg != nullptr ? msg : "FRU data invalid";
        api_->close(ctx);
        return true;
    };
    if (api_->open(ctx, device.area.data(), static_cast<unsigned>(device.area.size())) < 0) return fail();
    if (api_->first(ctx) < 0) return fail();
    // An area may be as long as the whole device: on the heap, not on a
    // scrape thread's stack.
    std::vector<std::uint8_t> area(IPMI_FRU_AREA_SIZE_MAX + 1);
    std::uint8_t* buf = area.data();
    for (;;) {
        // Past the last area the iterator still says it can go on, and the
        // read then fills nothing: an area of length 0 is no area.
        unsigned type = IPMI_FRU_AREA_TYPE_RAW_DATA, length = 0;
        if (api_->readArea(ctx, &type, &length, buf, static_cast<unsigned>(area.size())) < 0) return fail();
        if (length == 0) type = IPMI_FRU_AREA_TYPE_RAW_DATA;
        AreaReader reader(*api_, ctx, buf, length);
        // Other kinds of area, and the empty one marked as raw above, count as read and are passed
        // over.
        const bool read = type == IPMI_FRU_AREA_TYPE_CHASSIS_INFO_AREA   ? reader.Chassis(&out->chassis)
                          : type == IPMI_FRU_AREA_TYPE_BOARD_INFO_AREA   ? reader.Board(&out->board)
                          : type == IPMI_FRU_AREA_TYPE_PRODUCT_INFO_AREA ? reader.Product(&out->product)
                                                                         : true;
        if (!read) return fail();
        // Negative is an error, 0 the end, and anything else means that there is another area to
        // read.
        const int more = api_->next(ctx);
        if (more < 0) return fail();
        if (more == 0) break;
    }
    // Closed on success as in fail, so that the same context can open the next device.
    api_->close(ctx);
    return true;
}

#else

// Empty but still needed: the unique_ptr member can only be destroyed where Api is a complete
// type.
struct FruDecoder::Api {};
FruDecoder::FruDecoder() : error_("built without FreeIPMI") {}
// Defaulted here and not in the header, where Api is only declared and the unique_ptr could not
// delete it.
FruDecoder::~FruDecoder() = default;
// Clears the result before it refuses, as the other build does, so a caller that reuses one
// inventory does not see the last device's fields.
bool FruDecoder::Decode(const FruDevice&, FruInventory* out) {
    *out = FruInventory{};
    return false;
}

#endif

}  // namespace bmcclient
