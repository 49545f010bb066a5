// A scripted controller bus for the model's tests: an SDR repository and a
// system event log served from byte arrays, with knobs for the faults a real
// BMC shows, plus canned answers per controller and command.
#ifndef VANTIX_TESTS_SYSMGMT_FAKE_BUS_H
#define VANTIX_TESTS_SYSMGMT_FAKE_BUS_H

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ctlbus.h"
#include "records.h"

namespace sysmgmt_test {

using sysmgmt::Bytes;

struct SentRequest {
    std::uint8_t bAddress, bChannel, bLun, bNetFn, bCmd;
    Bytes data;
};

class FakeBus : public ctlbus::Transport {
public:
    std::vector<Bytes> records;                                       // served with IDs 1, 2, 3...
    std::size_t maxPiece = 255;                                       // longest data part of a Get SDR answer
    int cancelReservationAtGetSdr = -1;                               // this Get SDR (0-based) answers C5h once
    bool pointBack = false;                                           // the last record's next ID is the first's
    std::uint8_t getSdrCompletion = 0;                                // a completion code for every Get SDR
    std::uint32_t failAll = 0;                                        // every request fails with this code
    std::map<std::uint8_t, Bytes> deviceIds;                          // by address
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> readings;  // by address, number
    std::vector<SentRequest> sent;
    int reservations = 0;
    // Any other command: the answer for (address, netfn, cmd).
    std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>, Bytes> answers;
    // The controller stops answering after this many requests: every later
    // one fails with SYSMGMT_ERR_TIMEOUT, as a BMC that died.
    int dieAfter = -1;

    // The event log: 16-byte entries found by the record ID in their first
    // two bytes, in this order.
    std::vector<Bytes> selEntries;
    bool selReserveUnsupported = false;  // Reserve SEL answers C1h
    int selCancelAt = -1;                // before this Get SEL Entry (0-based), another client reserves
    bool selCancelAlways = false;        // another client reserves before every Get SEL Entry
    int selReservations = 0;
    int selReads = 0;

    std::uint32_t Send(const ctlbus::Request& rq, Bytes* pResponse) override {
        pResponse->clear();
        sent.push_back(
            {rq.bAddress, rq.bChannel, rq.bLun, rq.bNetFn, rq.bCmd, Bytes(rq.pbData, rq.pbData + rq.cbData)});
        if (failAll != 0) return failAll;
        if (dieAfter >= 0 && sent.size() > static_cast<std::size_t>(dieAfter)) return SYSMGMT_ERR_TIMEOUT;
        auto canned = answers.find({rq.bAddress, rq.bNetFn, rq.bCmd});
        if (canned != answers.end()) {
            *pResponse = canned->second;
            return 0;
        }
        if (rq.bNetFn == 0x0a && rq.bCmd == 0x42) {
            if (selReserveUnsupported) {
                *pResponse = {0xc1};
                return 0;
            }
            ++selReservations;
            *pResponse = {0x00, static_cast<std::uint8_t>(selReservations), 0x01};
            return 0;
        }
        if (rq.bNetFn == 0x0a && rq.bCmd == 0x43) return GetSelEntry(rq, pResponse);
        if (rq.bNetFn == 0x0a && rq.bCmd == 0x22) {
            ++reservations;
            *pResponse = {0x00, static_cast<std::uint8_t>(reservations), 0x00};
            return 0;
        }
        if (rq.bNetFn == 0x0a && rq.bCmd == 0x23) return GetSdr(rq, pResponse);
        if (rq.bNetFn == 0x06 && rq.bCmd == 0x01) {
            auto it = deviceIds.find(rq.bAddress);
            *pResponse = it == deviceIds.end() ? Bytes{0xc1} : it->second;
            return 0;
        }
        if (rq.bNetFn == 0x04 && rq.bCmd == 0x2d && rq.cbData == 1) {
            auto it = readings.find({rq.bAddress, rq.pbData[0]});
            *pResponse = it == readings.end() ? Bytes{0xcb} : it->second;
            return 0;
        }
        *pResponse = {0xc1};
        return 0;
    }

private:
    int getSdrCalls_ = 0;

    std::uint32_t GetSelEntry(const ctlbus::Request& rq, Bytes* pResponse) {
        int call = selReads++;
        if (rq.cbData != 6) return SYSMGMT_ERR_BAD_RESPONSE;
        if (call == selCancelAt || selCancelAlways) ++selReservations;
        std::uint16_t reservation = static_cast<std::uint16_t>(rq.pbData[0] | rq.pbData[1] << 8);
        std::uint16_t current = selReserveUnsupported ? 0 : static_cast<std::uint16_t>(0x100 | selReservations);
        if (reservation != current) {
            *pResponse = {0xc5};
            return 0;
        }
        std::uint16_t id = static_cast<std::uint16_t>(rq.pbData[2] | rq.pbData[3] << 8);
        std::size_t i = 0;
        if (selEntries.empty()) {
            i = selEntries.size();
        } else if (id == 0xffff) {
            i = selEntries.size() - 1;
        } else if (id != 0) {
            while (i < selEntries.size() && (selEntries[i][0] | selEntries[i][1] << 8) != id) ++i;
        }
        if (i >= selEntries.size()) {
            *pResponse = {0xcb};
            return 0;
        }
        std::uint16_t next = i + 1 < selEntries.size()
                                 ? static_cast<std::uint16_t>(selEntries[i + 1][0] | selEntries[i + 1][1] << 8)
                                 : 0xffff;
        *pResponse = {0x00, static_cast<std::uint8_t>(next & 0xff), static_cast<std::uint8_t>(next >> 8)};
        pResponse->insert(pResponse->end(), selEntries[i].begin(), selEntries[i].end());
        return 0;
    }

    std::uint32_t GetSdr(const ctlbus::Request& rq, Bytes* pResponse) {
        int call = getSdrCalls_++;
        if (rq.cbData != 6) return SYSMGMT_ERR_BAD_RESPONSE;
        if (getSdrCompletion != 0) {
            *pResponse = {getSdrCompletion};
            return 0;
        }
        std::uint16_t reservation = static_cast<std::uint16_t>(rq.pbData[0] | rq.pbData[1] << 8);
        if (call == cancelReservationAtGetSdr || reservation != reservations) {
            *pResponse = {0xc5};
            return 0;
        }
        std::size_t id = static_cast<std::size_t>(rq.pbData[2] | rq.pbData[3] << 8);
        if (id == 0) id = 1;
        if (id > records.size()) {
            *pResponse = {0xcb};
            return 0;
        }
        std::size_t next = id + 1;
        if (next > records.size()) next = pointBack ? 1 : 0xffff;
        *pResponse = {0x00, static_cast<std::uint8_t>(next & 0xff), static_cast<std::uint8_t>(next >> 8)};
        const Bytes& rec = records[id - 1];
        std::size_t offset = rq.pbData[4], count = rq.pbData[5];
        if (count > maxPiece) count = maxPiece;
        // Past the end of what is stored nothing comes back.
        for (std::size_t i = offset; i < offset + count && i < rec.size(); ++i) pResponse->push_back(rec[i]);
        return 0;
    }
};

// Record builders. Names are plain ASCII ID strings.
inline Bytes WithName(Bytes body, const std::string& name) {
    body.push_back(static_cast<std::uint8_t>(0xc0 | name.size()));
    body.insert(body.end(), name.begin(), name.end());
    return body;
}

inline Bytes Record(std::uint8_t version, std::uint8_t type, const Bytes& body) {
    // Sized once and filled in place: GCC 12 at -O3 takes an insert into a
    // five-byte vector for a copy past its end (-Warray-bounds), which this
    // never is.
    Bytes rec(5 + body.size());
    rec[2] = version;
    rec[3] = type;
    rec[4] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), rec.begin() + 5);
    return rec;
}

struct FullSensor {
    std::uint8_t owner = 0x20, lun = 0, number = 1, sensorType = 0x01, readingType = 0x01;
    std::uint8_t units1 = 0x00, unitsBase = 0x01, unitsModifier = 0x00, linearization = 0;
    std::uint8_t m = 1, exponents = 0;  // R exponent in the high nibble
    std::uint8_t version = 0x51;
    std::string name = "Temp";
};

inline Bytes MakeFull(const FullSensor& s) {
    Bytes body = {s.owner,
                  s.lun,
                  s.number,
                  0x03,
                  0x01,
                  0x7f,
                  0x68,
                  s.sensorType,
                  s.readingType,
                  0x80,
                  0x0a,
                  0x80,
                  0x7a,
                  0x38,
                  0x38,
                  s.units1,
                  s.unitsBase,
                  s.unitsModifier,
                  s.linearization,
                  s.m,
                  0x00,
                  0x00,
                  0x00,
                  0x00,
                  s.exponents,
                  0x07,
                  0x28,
                  0x50,
                  0x0a,
                  0xff,
                  0x00,
                  0x64,
                  0x5a,
                  0x50,
                  0x00,
                  0x00,
                  0x00,
                  0x02,
                  0x02,
                  0x00,
                  0x00,
                  0x00};
    return Record(s.version, 0x01, WithName(body, s.name));
}

inline Bytes MakeCompact(std::uint8_t owner, std::uint8_t number, std::uint8_t sensorType, std::uint8_t readingType,
                         const std::string& name, std::uint8_t version = 0x51) {
    Bytes body = {owner, 0x00, number, 0x07, 0x01, 0x67, 0x40, sensorType, readingType, 0xff, 0x7f, 0xff, 0x7f,
                  0xff,  0x7f, 0x00,   0x01, 0x00, 0x01, 0x00, 0x00,       0x00,        0x00, 0x00, 0x00, 0x00};
    return Record(version, 0x02, WithName(body, name));
}

inline Bytes MakeMcLocator(std::uint8_t address, const std::string& name) {
    return Record(0x51, 0x12, WithName({address, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00}, name));
}

inline Bytes MakeFruLocator(std::uint8_t address, const std::string& name) {
    return Record(0x51, 0x11, WithName({address, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x07, 0x01, 0x00}, name));
}

}  // namespace sysmgmt_test

#endif
