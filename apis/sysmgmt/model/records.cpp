// SDR repository walk, record sorting and answer decoding.
#include "records.h"

#include <freeipmi/freeipmi.h>

#include <cstring>
#include <limits>
#include <set>

#include "wirebytes.h"

namespace sysmgmt {

namespace {

constexpr std::size_t kHeaderSize = 5;
// Small enough for any BMC and for bridged answers.
constexpr std::uint8_t kPieceSize = 16;
// A reservation is cancelled by the next one, and on a lossy or reordering
// wire the BMC may see a Reserve sent again after the answer we took: each
// such try costs one more, and the call's deadline bounds them all.
constexpr int kReservationTries = 10;

// The SDR parser context, only a parser: it opens nothing and writes no cache.
class SdrParser {
public:
    // Creation can fail and leave a null context. LayOutPackages checks get() once, and the Parse
    // functions below rely on that check.
    SdrParser() : ctx_(ipmi_sdr_ctx_create()) {}
    ~SdrParser() {
        if (ctx_ != nullptr) ipmi_sdr_ctx_destroy(ctx_);
    }
    // A copy would destroy the same context a second time.
    SdrParser(const SdrParser&) = delete;
    SdrParser& operator=(const SdrParser&) = delete;
    ipmi_sdr_ctx_t get() const { return ctx_; }

private:
    ipmi_sdr_ctx_t ctx_;
};

// One Get SDR; *pNext and the data bytes (no more than asked) on success.
std::uint32_t GetSdrPiece(ctlbus::Transport& bus, std::uint16_t reservation, std::uint16_t id, std::uint8_t offset,
                          std::uint8_t count, std::uint16_t* pNext, Bytes* pData) {
    Fiid rq(tmpl_cmd_get_sdr_rq), rs(tmpl_cmd_get_sdr_rs);
    if (fill_cmd_get_sdr(reservation, id, offset, count, rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    // Only the next ID must come: past the end of what is stored, a
    // controller answers with no data, and that is where a record is cut.
    std::uint32_t err = Exchange(bus, Target(), IPMI_NET_FN_STORAGE_RQ, rq, rs, Family::kPlain, "next_record_id");
    if (err != 0) return err;
    *pNext = static_cast<std::uint16_t>(rs.Field("next_record_id"));
    std::uint8_t data[IPMI_SDR_MAX_RECORD_LENGTH];
    int n = fiid_obj_get_data(rs.get(), "record_data", data, sizeof data);
    if (n < 0) return SYSMGMT_ERR_BAD_RESPONSE;
    if (n > count) n = count;
    pData->assign(data, data + n);
    return 0;
}

// Reads one record whole (or cut) with the reservation given; *pNext gets
// the following record's ID. The header comes first, then the body in
// pieces sized from its length byte; an answer shorter than asked is
// continued where it stopped.
std::uint32_t ReadRecord(ctlbus::Transport& bus, std::uint16_t reservation, std::uint16_t id, std::uint16_t* pNext,
                         Bytes* pRecord) {
    pRecord->clear();
    bool fFirst = true;
    for (;;) {
        std::size_t want = pRecord->size() < kHeaderSize ? kHeaderSize : kHeaderSize + (*pRecord)[4];
        if (pRecord->size() >= want) break;
        // Get SDR's offset is one byte: what lies beyond cannot be asked for.
        if (pRecord->size() > 0xff) break;
        std::size_t left = want - pRecord->size();
        std::uint8_t count = static_cast<std::uint8_t>(left < kPieceSize ? left : kPieceSize);
        std::uint16_t next = 0xffff;
        Bytes piece;
        std::uint32_t err =
            GetSdrPiece(bus, reservation, id, static_cast<std::uint8_t>(pRecord->size()), count, &next, &piece);
        if (err != 0) return err;
        if (fFirst) *pNext = next;
        fFirst = false;
        if (piece.empty()) break;  // cut where the answers stopped
        pRecord->insert(pRecord->end(), piece.begin(), piece.end());
    }
    return 0;
}

// 8-bit IPMB address from FreeIPMI's 7-bit field.
std::uint8_t Address8(std::uint8_t address7) { return static_cast<std::uint8_t>(address7 << 1); }

// Fills *pSensor only after the required fields have all parsed, so false leaves it untouched.
// iRecord is left for the caller to set.
bool ParseSensor(const SdrParser& parser, const Bytes& rec, SensorRecord* pSensor) {
    ipmi_sdr_ctx_t ctx = parser.get();
    const void* p = rec.data();
    unsigned int n = static_cast<unsigned int>(rec.size());
    std::uint16_t id;
    std::uint8_t type, ownerType, owner, lun, channel, number, sensorType, readingType;
    if (ipmi_sdr_parse_record_id_and_type(ctx, p, n, &id, &type) < 0) return false;
    if (type != SDR_RECORD_FULL_SENSOR && type != SDR_RECORD_COMPACT_SENSOR) return false;
    if (ipmi_sdr_parse_sensor_owner_id(ctx, p, n, &ownerType, &owner) < 0 ||
        ipmi_sdr_parse_sensor_owner_lun(ctx, p, n, &lun, &channel) < 0 ||
        ipmi_sdr_parse_sensor_number(ctx, p, n, &number) < 0 ||
        ipmi_sdr_parse_sensor_type(ctx, p, n, &sensorType) < 0 ||
        ipmi_sdr_parse_event_reading_type_code(ctx, p, n, &readingType) < 0)
        return false;
    std::uint8_t percentage, modifier, rate, base, modifierUnit;
    if (ipmi_sdr_parse_sensor_units(ctx, p, n, &percentage, &modifier, &rate, &base, &modifierUnit) < 0) return false;
    // Bit 0 marks an owner that is not an IPMB address: 10h becomes 20h with owner type 0 and 21h
    // otherwise. Locator addresses come from Address8 and are even, so an odd owner cannot match a
    // package made from one.
    pSensor->bOwner = static_cast<std::uint8_t>(Address8(owner) | (ownerType ? 1 : 0));
    pSensor->bChannel = channel;
    pSensor->bLun = lun;
    pSensor->bNumber = number;
    pSensor->bSensorType = sensorType;
    pSensor->bReadingType = readingType;
    pSensor->bUnitsBase = base;
    pSensor->bUnitsModifier = modifierUnit;
    pSensor->fFull = type == SDR_RECORD_FULL_SENSOR;
    pSensor->fDecodable = false;
    // A full record whose factors do not parse is still listed as a sensor. fDecodable stays
    // false, and DecodeReading refuses to convert its values.
    if (pSensor->fFull) {
        pSensor->fDecodable =
            ipmi_sdr_parse_sensor_decoding_data(ctx, p, n, &pSensor->rExponent, &pSensor->bExponent, &pSensor->m,
                                                &pSensor->b, &pSensor->linearization, &pSensor->analogDataFormat) == 0;
    }
    return true;
}

// The parser hands back every field of the locator; those not needed land in u. The outputs are
// written only on success.
bool ParseMcLocator(const SdrParser& parser, const Bytes& rec, std::uint8_t* pAddress, std::uint8_t* pChannel) {
    std::uint8_t address, channel, u[14];
    if (ipmi_sdr_parse_management_controller_device_locator_parameters(
            parser.get(), rec.data(), static_cast<unsigned int>(rec.size()), &address, &channel, &u[0], &u[1], &u[2],
            &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &u[9], &u[10], &u[11], &u[12], &u[13]) < 0)
        return false;
    *pAddress = Address8(address);
    *pChannel = channel;
    return true;
}

bool ParseFruLocator(const SdrParser& parser, const Bytes& rec, FruLocator* pFru) {
    std::uint8_t address, device, bus, lun, logical, channel;
    if (ipmi_sdr_parse_fru_device_locator_parameters(parser.get(), rec.data(), static_cast<unsigned int>(rec.size()),
                                                     &address, &device, &bus, &lun, &logical, &channel) < 0)
        return false;
    pFru->bAddress = Address8(address);
    pFru->bChannel = channel;
    pFru->bLun = lun;
    pFru->bDeviceId = device;
    pFru->fLogical = logical != 0;
    return true;
}

}  // namespace

std::uint32_t ReadRepository(ctlbus::Transport& bus, std::vector<Bytes>* pRecords) {
    std::vector<Bytes> records;
    // Taken before the first record is read, and kept for the whole walk.
    Reservation reservation(bus, Target(), Reserve::kSdrRepository, Renewal::kAtOnce);
    std::set<std::uint16_t> seen;
    std::uint16_t id = 0;
    while (id != 0xffff && records.size() < kMaxRecords) {
        // A next ID that points back would walk in a circle.
        if (!seen.insert(id).second) break;
        std::uint16_t next = 0xffff;
        Bytes record;
        // A lost reservation is renewed and the record read again from its
        // start.
        std::uint32_t err = reservation.Run(kReservationTries, [&](std::uint16_t wReservation) {
            return ReadRecord(bus, wReservation, id, &next, &record);
        });
        if (err != 0) return err;
        // ID 0 stands for the first record: remember its own ID too.
        if (id == 0 && record.size() >= 2) seen.insert(LoadLe16(record.data()));
        if (record.size() >= kHeaderSize) records.push_back(std::move(record));
        id = next;
    }
    *pRecords = std::move(records);
    return 0;
}

std::vector<PackageLayout> LayOutPackages(const std::vector<Bytes>& records) {
    SdrParser parser;
    std::vector<PackageLayout> packages(1);
    if (parser.get() == nullptr) return packages;
    auto find = [&packages](std::uint8_t address, std::uint8_t channel) -> PackageLayout* {
        for (auto& p : packages)
            if (p.bAddress == address && p.bChannel == channel) return &p;
        return nullptr;
    };
    for (const Bytes& rec : records) {
        std::uint8_t address, channel;
        if (rec.size() > 3 && rec[3] == SDR_RECORD_MC_LOCATOR && ParseMcLocator(parser, rec, &address, &channel) &&
            find(address, channel) == nullptr) {
            PackageLayout p;
            p.bAddress = address;
            p.bChannel = channel;
            packages.push_back(p);
        }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Bytes& rec = records[i];
        if (rec.size() < kHeaderSize) continue;
        FruLocator fru;
        if (rec[3] == SDR_RECORD_FULL_SENSOR || rec[3] == SDR_RECORD_COMPACT_SENSOR) {
            SensorRecord s;
            if (!ParseSensor(parser, rec, &s)) continue;
            s.iRecord = i;
            if (PackageLayout* p = find(s.bOwner, s.bChannel)) p->sensors.push_back(s);
        } else if (rec[3] == SDR_RECORD_FRU_LOCATOR && ParseFruLocator(parser, rec, &fru)) {
            fru.iRecord = i;
            if (PackageLayout* p = find(fru.bAddress, fru.bChannel)) p->frus.push_back(fru);
        }
    }
    return packages;
}

// Gives a fixed-size image: a longer record loses its tail and a shorter one is padded with zeros,
// so a 48-byte record ends in 16 zero bytes.
Sdr MakeSdr(const Bytes& record) {
    Sdr sdr;
    std::memset(&sdr, 0, sizeof sdr);
    std::memcpy(&sdr, record.data(), record.size() < sizeof sdr ? record.size() : sizeof sdr);
    return sdr;
}

std::uint32_t DecodeReading(const SensorRecord& sensor, const Bytes& response, SensorReadingStruct* pReading) {
    std::memset(pReading, 0, sizeof *pReading);
    pReading->ReadingType = SYSMGMT_READING_UNAVAILABLE;
    pReading->SensorType = sensor.bSensorType;
    Fiid rs(tmpl_cmd_get_sensor_reading_rs);
    // The state bytes may be absent: a sensor with no states to tell may
    // stop after its flags, though FreeIPMI's template requires the first.
    std::uint32_t err = Decode(IPMI_CMD_GET_SENSOR_READING, response, Family::kPlain, rs, "all_event_messages");
    if (err != 0) return err;
    const std::uint8_t raw = rs.Byte("sensor_reading");
    const std::uint8_t states1 = rs.Byte("sensor_event_bitmask1");
    const std::uint8_t states2 = rs.Byte("sensor_event_bitmask2");  // bit 15 of the states is reserved
    if (rs.Field("reading_state") == IPMI_SENSOR_READING_STATE_UNAVAILABLE) return SYSMGMT_ERR_READING_UNAVAILABLE;
    if (rs.Field("sensor_scanning") != IPMI_SENSOR_SCANNING_ON_THIS_SENSOR_ENABLE) return SYSMGMT_ERR_SCANNING_DISABLED;
    if (sensor.bReadingType != IPMI_EVENT_READING_TYPE_CODE_THRESHOLD) {
        pReading->ReadingType = SYSMGMT_READING_DISCRETE;
        pReading->tDiscrete.wStateAssertions = static_cast<std::uint16_t>(states1 | states2 << 8);
        return 0;
    }
    // A compact record carries no conversion factors, and analog data
    // format 3 says that a full one has none: the reading has no value in
    // the record's units (FreeIPMI's tools say N/A), and the raw byte is no
    // such value.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (sensor.fFull && sensor.analogDataFormat != 3) {
        if (!sensor.fDecodable ||
            ipmi_sensor_decode_value(sensor.rExponent, sensor.bExponent, sensor.m, sensor.b, sensor.linearization,
                                     sensor.analogDataFormat, raw, &value) < 0)
            return SYSMGMT_ERR_BAD_RECORD;
    }
    pReading->ReadingType = SYSMGMT_READING_ANALOG;
    pReading->tAnalog.bRawReading = raw;
    pReading->tAnalog.bThresholdStatus = static_cast<std::uint8_t>(states1 & 0x3f);
    pReading->tAnalog.SensorUnitsBase = sensor.bUnitsBase;
    pReading->tAnalog.SensorUnitsModifier = sensor.bUnitsModifier;
    pReading->tAnalog.rConvertedReading = value;
    return 0;
}

}  // namespace sysmgmt
