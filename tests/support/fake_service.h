// A fake bmccache service behind fake links, on a fake clock: packages of
// sensors, answers that a sensor can hold back (the service waiting on its
// controller), a service that goes away after so many questions, and a
// log of every Send and Wait so that a test can see what went out before
// which answer came in. Time passes only while an answer is held back.
// Its BMC (Bmc) answers opcodes 14 to 19: device info, chassis, an event
// log of entries a test adds and clears, DCMI and the watchdog, each of
// which can answer a status of the test's instead or be held back. Sizes
// and the records asked by type are the pipe's own pairing
// (ServedQuestions), so that a question the fake has no logic for is
// still answered whole, its record zeroed.
#ifndef VANTIX_TESTS_SUPPORT_FAKE_SERVICE_H
#define VANTIX_TESTS_SUPPORT_FAKE_SERVICE_H

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmcwalk.h"
#include "sysmgmt_errors.h"

namespace fake {

struct Sensor {
    Byte owner = 0x20;
    Byte number = 1;
    ErrorType readingStatus = 0;  // what opcode 11 answers
    int holdMs = 0;               // how long the service takes over the reading
    bool fBareRecord = false;     // its record comes as the bare header
    bool fConvertible = true;     // opcode 20 gives factors (M 1, B 0: the raw value in degrees C)
};

// The BMC behind package 0, for opcodes 14 to 19.
struct Bmc {
    bool fServed = true;                  // false: an older service, status 0 and cbData 0
    std::map<Index, ErrorType> statuses;  // opcode -> the status to answer instead
    std::map<Index, int> holdMs;          // opcode -> how long the service takes over it
    DeviceInfoStruct device{};
    ChassisStatusStruct chassis{};
    PowerReadingStruct power{};
    WatchdogTimerStruct watchdog{};
    // The event log, entries in order, each its 16 record bytes.
    std::vector<std::array<Byte, 16>> sel;
    std::uint32_t dwLastAddition = 0xFFFFFFFF;
    std::uint32_t dwLastErase = 0xFFFFFFFF;
    Word wNextId = 1;
    // Package 0's FRU devices (opcodes 21 and 22): each its locator name and
    // its area bytes; a device with a status answers its area reads with it.
    struct Fru {
        std::string name;
        std::vector<Byte> area;
        ErrorType readStatus = 0;
    };
    std::vector<Fru> frus;
    int nFruReads = 0;  // area pieces answered
    // Entry reads (opcode 17) answered so far, and from which one on they
    // answer entryStatus instead (-1: never).
    int nEntryReads = 0;
    int failEntryReadsFrom = -1;
    ErrorType entryStatus = 0;

    Bmc() {
        device.bFirmwareMajor = 2;
        device.bFirmwareMinor = 0x15;
        device.dwManufacturerId = 674;
        chassis.fPowerOn = 1;
        power.wCurrentWatts = 220;
        power.wMinimumWatts = 180;
        power.wMaximumWatts = 310;
        power.wAverageWatts = 232;
        power.dwPeriodMs = 60000;
        power.fMeasurementActive = 1;
        watchdog.bTimerUse = SYSMGMT_WATCHDOG_USE_SMS_OS;
        watchdog.fRunning = 1;
        watchdog.fLogging = 1;
        watchdog.bTimeoutAction = SYSMGMT_WATCHDOG_ACTION_HARD_RESET;
        watchdog.wInitialCountdown = 3000;
        watchdog.wPresentCountdown = 2500;
    }

    // Appends a system event record (type 02h) of sensor type and event
    // type/offset at time, or an OEM record of recordType; returns its ID.
    Word Add(std::uint32_t time, Byte sensorType, Byte eventType, Byte offset, Byte recordType = 0x02) {
        std::array<Byte, 16> r{};
        const Word id = wNextId++;
        r[0] = static_cast<Byte>(id);
        r[1] = static_cast<Byte>(id >> 8);
        r[2] = recordType;
        for (int i = 0; i < 4; ++i) r[3 + i] = static_cast<Byte>(time >> (8 * i));
        r[7] = 0x20;  // generator: the BMC
        r[9] = 0x04;  // event message format 2.0
        r[10] = sensorType;
        r[11] = 0x01;       // sensor number
        r[12] = eventType;  // assertion
        r[13] = offset;
        r[14] = 0xFF;
        r[15] = 0xFF;
        sel.push_back(r);
        dwLastAddition = time;
        return id;
    }
    void Clear(std::uint32_t time) {
        sel.clear();
        dwLastErase = time;
    }

    // The answer to one of opcodes 14 to 19, 21 and 22; to another
    // question of ServedQuestions its record zeroed, to one outside it
    // cbData 0.
    void Answer(const RequestBlock& rq, ResponseBlock* rsp) {
        if (!fServed) return;
        const auto st = statuses.find(rq.opCode);
        rsp->status = st != statuses.end() ? st->second : 0;
        if (rq.opCode == OP_GET_SEL_INFO) return PutSelInfo(rsp);
        if (rq.opCode == OP_GET_SEL_ENTRY) return PutSelEntry(rq, rsp);
        if (rq.opCode == OP_GET_FRU_INFO || rq.opCode == OP_READ_FRU_DATA) return PutFru(rq, rsp);
        // The answers held as they are, each under its own opcode.
        if (PutHeld(rq, rsp, device, chassis, power, watchdog)) return;
        rsp->cbData = AnswerSize(rq.opCode);
    }

private:
    template <typename T>
    static void Put(ResponseBlock* rsp, const T& value) {
        rsp->cbData = sizeof(T);
        if (rsp->status == 0) std::memcpy(&rsp->data, &value, sizeof(T));
    }
    template <typename... T>
    static bool PutHeld(const RequestBlock& rq, ResponseBlock* rsp, const T&... values) {
        return ((rq.opCode == OpcodeOf<T>::value && (Put(rsp, values), true)) || ...);
    }
    void PutFru(const RequestBlock& rq, ResponseBlock* rsp) {
        if (rq.iPackage != 0 || rq.iUnit >= frus.size()) {
            rsp->cbData = AnswerSize(rq.opCode);
            rsp->status = ERR_NO_FRU;
            return;
        }
        const Fru& f = frus[rq.iUnit];
        if (rq.opCode == OP_GET_FRU_INFO) {
            PipeFruInfo info{};
            info.bDeviceId = static_cast<Byte>(rq.iUnit);
            info.bAddress = 0x20;
            info.nameTypeLength = static_cast<Byte>(0xC0 | std::min<size_t>(f.name.size(), 16));
            std::memcpy(info.name, f.name.data(), std::min<size_t>(f.name.size(), 16));
            info.wAreaSize = static_cast<Word>(f.area.size());
            return Put(rsp, info);
        }
        ++nFruReads;
        PipeFruData d{};
        rsp->cbData = sizeof(d);
        if (rsp->status == 0 && f.readStatus != 0) rsp->status = f.readStatus;
        if (rsp->status != 0) return;
        const Index offset = rq.params.param1;
        d.wOffset = static_cast<Word>(offset);
        d.wAreaSize = static_cast<Word>(f.area.size());
        d.wReadId = 1;
        if (offset < f.area.size()) {
            d.cbCount = static_cast<Byte>(std::min<size_t>(kFruDataPiece, f.area.size() - offset));
            std::memcpy(d.abData, f.area.data() + offset, d.cbCount);
        }
        std::memcpy(&rsp->data, &d, sizeof(d));
    }
    void PutSelInfo(ResponseBlock* rsp) const {
        SelInfoStruct info{};
        info.bVersion = 0x51;
        info.wEntries = static_cast<Word>(sel.size());
        info.wFreeBytes = static_cast<Word>(16 * (1000 - sel.size()));
        info.dwLastAddition = dwLastAddition;
        info.dwLastErase = dwLastErase;
        Put(rsp, info);
    }
    void PutSelEntry(const RequestBlock& rq, ResponseBlock* rsp) {
        SelEntryStruct e{};
        rsp->cbData = sizeof(e);
        if (rsp->status != 0) return;
        if (failEntryReadsFrom >= 0 && nEntryReads++ >= failEntryReadsFrom) {
            rsp->status = entryStatus;
            return;
        }
        size_t i = 0;
        if (rq.iUnit == SYSMGMT_SEL_LAST_ENTRY) {
            i = sel.empty() ? 0 : sel.size() - 1;
        } else if (rq.iUnit != SYSMGMT_SEL_FIRST_ENTRY) {
            while (i < sel.size() && (sel[i][0] | sel[i][1] << 8) != static_cast<int>(rq.iUnit)) ++i;
        }
        if (i >= sel.size()) {
            rsp->status = SYSMGMT_ERR_COMPLETION_BASE | 0xCB;
            return;
        }
        std::memcpy(e.abRecord, sel[i].data(), 16);
        e.wNextRecordId = i + 1 < sel.size() ? static_cast<Word>(sel[i + 1][0] | sel[i + 1][1] << 8)
                                             : static_cast<Word>(SYSMGMT_SEL_LAST_ENTRY);
        std::memcpy(&rsp->data, &e, sizeof(e));
    }
};

struct Event {
    bool fSend;
    int link;
    Index opCode, iPackage, iUnit;
};

class Service {
public:
    std::vector<std::vector<Sensor>> packages;
    bool fKnowsRecordOpcode = true;  // answers opcode 13
    int stopAfter = -1;              // questions taken before the service goes away
    std::vector<Byte> addresses;     // each package's controller (opcode 2); 0x20 + 0x10 * p if absent
    ErrorType packageStatus = 0;     // what opcode 2 answers

    std::vector<RequestBlock> asked;  // every question sent, in order
    std::vector<int> timeouts;        // the timeout each was sent with
    std::vector<Event> events;
    std::chrono::steady_clock::time_point now{};

    bmcclient::SteadyClock Clock() {
        return [this] { return now; };
    }
    bmcclient::LinkFactory Links() {
        return [this] { return NewLink(); };
    }
    std::unique_ptr<bmcclient::Link> NewLink();

    int Count(Index op) const {
        return static_cast<int>(
            std::count_if(asked.begin(), asked.end(), [op](const RequestBlock& rq) { return rq.opCode == op; }));
    }
    // Readings asked of existing sensors (a pipelined walk may ask one past
    // a package's end, which costs the controller nothing).
    int Readings(Index package) const {
        return static_cast<int>(std::count_if(asked.begin(), asked.end(), [&](const RequestBlock& rq) {
            return rq.opCode == OP_GET_SENSOR_READING && rq.iPackage == package && Find(rq) != nullptr;
        }));
    }
    // Position in events of the first Send (or Wait) of this question; -1
    // when there is none.
    int At(bool fSend, Index op, Index p, Index s) const {
        for (size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (e.fSend == fSend && e.opCode == op && e.iPackage == p && e.iUnit == s) return static_cast<int>(i);
        }
        return -1;
    }

    bool Running() const { return stopAfter < 0 || static_cast<int>(asked.size()) <= stopAfter; }

    // What the service answers to a question whose asker gives up at
    // deadline; false when it holds the answer past that (the clock then
    // stands at the deadline).
    bool Answer(const RequestBlock& rq, std::chrono::steady_clock::time_point deadline, ResponseBlock* rsp) {
        *rsp = ResponseBlock{};
        rsp->opCode = rq.opCode;
        const Sensor* s = Find(rq);
        switch (rq.opCode) {
        case OP_GET_IPMI_INFO:
            rsp->cbData = AnswerSize(rq.opCode);
            rsp->data.IpmiData.bFWRev1 = 0x02;
            rsp->data.IpmiData.bFWRev2 = 0x15;
            rsp->data.IpmiData.nPackages = static_cast<Index>(packages.size());
            break;
        case OP_GET_PACKAGE_INFO:
            rsp->cbData = AnswerSize(rq.opCode);
            if (rq.iPackage >= packages.size()) {
                rsp->status = ERR_NO_PACKAGE;
                break;
            }
            rsp->status = packageStatus;
            rsp->data.PkgData.nSensors = static_cast<Index>(packages[rq.iPackage].size());
            rsp->data.PkgData.nFRUs = rq.iPackage == 0 ? static_cast<Index>(bmc.frus.size()) : 0;
            rsp->data.PkgData.bAddr =
                rq.iPackage < addresses.size() ? addresses[rq.iPackage] : static_cast<Byte>(0x20 + 0x10 * rq.iPackage);
            break;
        case OP_GET_SENSOR_RECORD:
            if (!fKnowsRecordOpcode) break;  // unserved: status 0, cbData 0
            [[fallthrough]];
        case OP_GET_SENSOR_SDR:
            rsp->cbData = AnswerSize(rq.opCode);
            if (s == nullptr) {
                rsp->status = ERR_NO_SENSOR;
                break;
            }
            rsp->data.tSdr.recordId = static_cast<Word>(s->number + 100);
            rsp->data.tSdr.sdrVersion = 1;
            rsp->data.tSdr.recordLength = 17;
            if (s->fBareRecord) break;
            rsp->data.tSdr.sensorOwnerId = s->owner;
            rsp->data.tSdr.sensorNumber = s->number;
            rsp->data.tSdr.sensorType = 0x01;
            rsp->data.tSdr.eventReadingBaseType = 0x01;
            rsp->data.tSdr.sensorUnits2 = 1;
            rsp->data.tSdr.nameTypeLength = 0xC4;
            std::memcpy(rsp->data.tSdr.name, "Temp", 4);
            break;
        case OP_GET_SENSOR_FACTORS: {
            rsp->cbData = AnswerSize(rq.opCode);
            if (s == nullptr) {
                rsp->status = ERR_NO_SENSOR;
                break;
            }
            SensorConversionStruct c{};
            c.wRecordId = static_cast<Word>(s->number + 100);
            c.bOwnerId = s->owner;
            c.bSensorNumber = s->number;
            c.bReadingType = 0x01;
            c.bUnitsBase = 1;
            c.fConvertible = s->fConvertible ? 1 : 0;
            c.sM = s->fConvertible ? 1 : 0;
            std::memcpy(&rsp->data, &c, sizeof c);
            break;
        }
        case OP_GET_SENSOR_READING:
            rsp->cbData = AnswerSize(rq.opCode);
            if (s == nullptr) {
                rsp->status = ERR_NO_SENSOR;
                break;
            }
            if (now + std::chrono::milliseconds(s->holdMs) > deadline) {
                now = std::max(now, deadline);
                return false;
            }
            now += std::chrono::milliseconds(s->holdMs);
            rsp->status = s->readingStatus;
            if (s->readingStatus == 0) {
                rsp->data.tReadings.ReadingType = SYSMGMT_READING_ANALOG;
                rsp->data.tReadings.SensorType = 0x01;
                rsp->data.tReadings.tAnalog.SensorUnitsBase = 1;
                rsp->data.tReadings.tAnalog.rConvertedReading = s->number;
            }
            break;
        default: {
            const auto hold = bmc.holdMs.find(rq.opCode);
            const int holdMs = hold != bmc.holdMs.end() ? hold->second : 0;
            if (now + std::chrono::milliseconds(holdMs) > deadline) {
                now = std::max(now, deadline);
                return false;
            }
            now += std::chrono::milliseconds(holdMs);
            if (answerOther) {
                answerOther(rq, rsp);
            } else {
                bmc.Answer(rq, rsp);
            }
            break;
        }
        }
        return true;
    }

    // Answers every other opcode in place of bmc; without either they come
    // unserved (status 0, cbData 0), as from an older service.
    std::function<void(const RequestBlock&, ResponseBlock*)> answerOther;
    Bmc bmc;

private:
    const Sensor* Find(const RequestBlock& rq) const {
        if (rq.iPackage >= packages.size() || rq.iUnit >= packages[rq.iPackage].size()) return nullptr;
        return &packages[rq.iPackage][rq.iUnit];
    }
    int nLinks_ = 0;
    friend class Link;
};

class Link : public bmcclient::Link {
public:
    Link(Service* service, int id) : service_(service), id_(id) {}
    bmcclient::Result Send(const RequestBlock& rq, int timeoutMs) override {
        service_->events.push_back({true, id_, rq.opCode, rq.iPackage, rq.iUnit});
        service_->asked.push_back(rq);
        service_->timeouts.push_back(timeoutMs);
        if (!service_->Running()) return bmcclient::Result::kNoService;
        rq_ = rq;
        deadline_ = service_->now + std::chrono::milliseconds(timeoutMs);
        fPending_ = true;
        return bmcclient::Result::kOk;
    }
    bmcclient::Result Wait(ResponseBlock* rsp) override {
        service_->events.push_back({false, id_, rq_.opCode, rq_.iPackage, rq_.iUnit});
        if (!fPending_) return bmcclient::Result::kSystem;
        fPending_ = false;
        if (!service_->Running()) return bmcclient::Result::kNoService;
        return service_->Answer(rq_, deadline_, rsp) ? bmcclient::Result::kOk : bmcclient::Result::kTimeout;
    }
    int LastErrno() const override { return 0; }

private:
    Service* service_;
    int id_;
    RequestBlock rq_{};
    std::chrono::steady_clock::time_point deadline_{};
    bool fPending_ = false;
};

inline std::unique_ptr<bmcclient::Link> Service::NewLink() { return std::make_unique<Link>(this, nLinks_++); }

}  // namespace fake

#endif
