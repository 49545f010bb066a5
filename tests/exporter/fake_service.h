// A fake bmccache service behind fake links, on a fake clock: packages of
// sensors, answers that a sensor can hold back (the service waiting on its
// controller), a service that goes away after so many questions, and a
// log of every Send and Wait so that a test can see what went out before
// which answer came in. Time passes only while an answer is held back.
#ifndef VANTIX_TESTS_EXPORTER_FAKE_SERVICE_H
#define VANTIX_TESTS_EXPORTER_FAKE_SERVICE_H

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bmcwalk.h"
#include "collector.h"
#include "sysmgmt_errors.h"

namespace fake {

struct Sensor {
    Byte owner = 0x20;
    Byte number = 1;
    ErrorType readingStatus = 0;  // what opcode 11 answers
    int holdMs = 0;               // how long the service takes over the reading
    bool fBareRecord = false;     // its record comes as the bare header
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
    bmcexport::LinkFactory Links() {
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
            rsp->cbData = 16;
            rsp->data.IpmiData.bFWRev1 = 0x02;
            rsp->data.IpmiData.bFWRev2 = 0x15;
            rsp->data.IpmiData.nPackages = static_cast<Index>(packages.size());
            break;
        case OP_GET_PACKAGE_INFO:
            rsp->cbData = 29;
            if (rq.iPackage >= packages.size()) {
                rsp->status = ERR_NO_PACKAGE;
                break;
            }
            rsp->status = packageStatus;
            rsp->data.PkgData.nSensors = static_cast<Index>(packages[rq.iPackage].size());
            rsp->data.PkgData.bAddr =
                rq.iPackage < addresses.size() ? addresses[rq.iPackage] : static_cast<Byte>(0x20 + 0x10 * rq.iPackage);
            break;
        case OP_GET_SENSOR_RECORD:
            if (!fKnowsRecordOpcode) break;  // unserved: status 0, cbData 0
            [[fallthrough]];
        case OP_GET_SENSOR_SDR:
            rsp->cbData = 41;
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
        case OP_GET_SENSOR_READING:
            rsp->cbData = 26;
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
        default:
            if (answerOther) answerOther(rq, rsp);
            break;
        }
        return true;
    }

    // Answers every other opcode; without it they come unserved (status 0,
    // cbData 0), as from an older service.
    std::function<void(const RequestBlock&, ResponseBlock*)> answerOther;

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
