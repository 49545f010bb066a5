#include "scrape.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "sensormap.h"

namespace bmcexport {

namespace {

using Clock = std::chrono::steady_clock;
using bmcclient::Result;
using prometheus::ClientMetric;
using prometheus::MetricFamily;

constexpr size_t kMaxIdleClients = 16;
// Far above any controller's sensor count; ends a walk of a service that
// never says "no such sensor".
constexpr Index kMaxSensorsPerPackage = 4096;

ClientMetric Sample(double value, std::vector<ClientMetric::Label> labels) {
    ClientMetric m;
    m.gauge.value = value;
    m.label = std::move(labels);
    return m;
}

// Families by name, so that sensors of one kind share one.
class Families {
public:
    void Add(const char* name, const char* help, ClientMetric sample) {
        MetricFamily& f = byName_[name];
        if (f.name.empty()) {
            f.name = name;
            f.help = help;
            f.type = prometheus::MetricType::Gauge;
        }
        f.metric.push_back(std::move(sample));
    }
    std::vector<MetricFamily> Take() {
        std::vector<MetricFamily> out;
        out.reserve(byName_.size());
        for (auto& entry : byName_) out.push_back(std::move(entry.second));
        return out;
    }

private:
    std::map<std::string, MetricFamily> byName_;
};

void AddSensor(Families* families, const SensorSeries& s) {
    const FamilyNames& names = NamesOf(s.family);
    std::vector<ClientMetric::Label> labels{{"controller", s.controller}, {"id", s.id}, {"name", s.name}};
    if (s.family == Family::kGeneric) labels.push_back({"type", s.type});
    families->Add(names.value, names.valueHelp, Sample(s.value, labels));
    families->Add(names.state, names.stateHelp, Sample(s.state, labels));
    if (s.fDiscrete)
        families->Add("ipmi_sensor_asserted_states",
                      "The discrete states a sensor asserts, bit n for state n (NaN when it gave no reading).",
                      Sample(s.assertedStates, labels));
}

bool HasFields(const PipeSDR& sdr) {
    // An IPMB owner address is never 0; a record carried over only by its
    // ID leaves every field zero.
    return sdr.sensorOwnerId != 0;
}

}  // namespace

// One question at a time in flight: a client of the service, or a test's
// ask function.
class Scraper::Link {
public:
    virtual ~Link() = default;
    virtual Result Send(const RequestBlock& rq, int timeoutMs) = 0;
    virtual Result Wait(ResponseBlock* rsp) = 0;
};

namespace {

class AskLink : public Scraper::Link {
public:
    explicit AskLink(const AskFn& ask) : ask_(ask) {}
    Result Send(const RequestBlock& rq, int timeoutMs) override {
        rq_ = rq;
        timeoutMs_ = timeoutMs;
        return Result::kOk;
    }
    Result Wait(ResponseBlock* rsp) override { return ask_(rq_, rsp, timeoutMs_); }

private:
    const AskFn& ask_;
    RequestBlock rq_{};
    int timeoutMs_ = 0;
};

}  // namespace

class Scraper::ClientLink : public Scraper::Link {
public:
    ClientLink(Scraper& owner, std::unique_ptr<bmcclient::Client> client) : owner_(owner), client_(std::move(client)) {}
    ~ClientLink() override { owner_.ReleaseClient(std::move(client_)); }
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;
    Result Send(const RequestBlock& rq, int timeoutMs) override {
        client_->SetTimeout(timeoutMs);
        const Result r = client_->Send(rq);
        if (r == Result::kNoService)
            owner_.lastServiceErrno_ = client_->LastErrno() != 0 ? client_->LastErrno() : ENXIO;
        return r;
    }
    Result Wait(ResponseBlock* rsp) override { return client_->Wait(rsp); }

private:
    Scraper& owner_;
    std::unique_ptr<bmcclient::Client> client_;
};

Scraper::Scraper(Options options) : Scraper(std::move(options), nullptr) {}

Scraper::Scraper(Options options, AskFn ask)
    : options_(std::move(options)), ask_(std::move(ask)), mapper_(std::make_unique<SensorMapper>()) {}

Scraper::~Scraper() = default;

std::unique_ptr<Scraper::Link> Scraper::MakeLink() {
    if (ask_) return std::make_unique<AskLink>(ask_);
    std::unique_ptr<bmcclient::Client> client;
    {
        std::lock_guard<std::mutex> lock(poolLock_);
        if (!pool_.empty()) {
            client = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    if (!client) {
        client = std::make_unique<bmcclient::Client>(options_.requestPipe, options_.requestTimeoutMs, options_.tmpBase);
        client->UseRequestDescriptor(options_.requestFd);
        client->SetCancelDescriptor(options_.cancelFd);
    }
    return std::make_unique<ClientLink>(*this, std::move(client));
}

void Scraper::ReleaseClient(std::unique_ptr<bmcclient::Client> client) {
    std::lock_guard<std::mutex> lock(poolLock_);
    if (pool_.size() < kMaxIdleClients) pool_.push_back(std::move(client));
}

namespace {

// What became of one question.
enum class Outcome {
    kAnswered,  // a whole response (see its status)
    kGone,      // the service is not running
    kHeldUp,    // no answer within the whole request timeout: the service
                // is waiting on a controller that does not answer
    kNoAnswer,  // anything else; a question cut short by the scrape's end too
    kNotAsked,  // nothing was sent
};

}  // namespace

std::vector<MetricFamily> Scraper::Scrape() {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(options_.scrapeTimeoutMs);
    Families families;
    bool fServiceUp = false;
    bool fServiceGone = false;

    // A question in flight on its link.
    struct Question {
        Link* link = nullptr;
        bool fSent = false;
        int timeoutMs = 0;
        Outcome early = Outcome::kNotAsked;
    };
    auto send = [&](Question* q, Link* link, Index op, Index p, Index s) {
        *q = Question{};
        q->link = link;
        if (fServiceGone) {
            q->early = Outcome::kGone;
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            q->early = Outcome::kNoAnswer;
            return;
        }
        q->timeoutMs = static_cast<int>(std::min<long long>(left, options_.requestTimeoutMs));
        const Result r = link->Send(bmcclient::MakeRequest(op, p, s), q->timeoutMs);
        if (r == Result::kOk) {
            q->fSent = true;
        } else if (r == Result::kNoService) {
            fServiceGone = true;
            q->early = Outcome::kGone;
        } else {
            q->early = Outcome::kNoAnswer;
        }
    };
    auto wait = [&](Question* q, ResponseBlock* rsp) -> Outcome {
        *rsp = ResponseBlock{};
        if (!q->fSent) return q->early;
        q->fSent = false;
        if (fServiceGone) return Outcome::kGone;
        switch (q->link->Wait(rsp)) {
        case Result::kOk: return Outcome::kAnswered;
        case Result::kNoService: fServiceGone = true; return Outcome::kGone;
        // Only a question that had the whole request timeout says that the
        // service is held up; one cut short by the scrape's end says nothing.
        case Result::kTimeout: return q->timeoutMs < options_.requestTimeoutMs ? Outcome::kNoAnswer : Outcome::kHeldUp;
        default: return Outcome::kNoAnswer;
        }
    };
    auto ask = [&](Link* link, Index op, Index p, Index s, ResponseBlock* rsp) {
        Question q;
        send(&q, link, op, p, s);
        return wait(&q, rsp);
    };
    auto controllerFailed = [](ErrorType status) {
        return bmcclient::StatusKindOf(status) == bmcclient::StatusKind::kControllerFailed;
    };

    // Records on one link, readings on two: while the service works on one
    // question the next is already queued, so it never waits for us.
    std::unique_ptr<Link> recordLink = MakeLink();
    std::unique_ptr<Link> readingLinks[2] = {MakeLink(), MakeLink()};

    ResponseBlock info;
    if (ask(recordLink.get(), OP_GET_IPMI_INFO, 0, 0, &info) == Outcome::kAnswered && info.status == 0) {
        fServiceUp = true;
        const IpmiInfoType& ipmi = info.data.IpmiData;
        families.Add("ipmi_bmc_info", "Constant metric with value '1' providing details about the BMC.",
                     Sample(1, {{"firmware_revision", FirmwareRevision(ipmi.bFWRev1, ipmi.bFWRev2)},
                                {"manufacturer_id", ""},
                                {"system_firmware_version", "N/A"}}));

        bool fBmcDead = false;
        Index recordOp = OP_GET_SENSOR_RECORD;
        // A package's sensors are walked until the service says there is no
        // such sensor: asking the package itself (opcode 2) would cost a
        // round trip to its controller, and the records name their owner.
        for (Index p = 0; p < ipmi.nPackages && !fServiceGone; ++p) {
            bool fDead = fBmcDead;
            auto markDead = [&] {
                fDead = true;
                // Every satellite is reached through the BMC.
                if (p == 0) fBmcDead = true;
            };
            // A second reading goes out before the first is in only once the
            // controller has answered in this scrape: a controller that does
            // not answer costs the service its whole timeout per question.
            bool fAnswering = false;
            bool fPackageAsked = false;
            Byte bPackageAddr = 0;
            Question record, reading[2];
            send(&record, recordLink.get(), recordOp, p, 0);
            if (!fDead) send(&reading[0], readingLinks[0].get(), OP_GET_SENSOR_READING, p, 0);
            for (Index s = 0; s < kMaxSensorsPerPackage && !fServiceGone; ++s) {
                Question& thisReading = reading[s % 2];
                Question& nextReading = reading[(s + 1) % 2];
                SensorInput in;
                ResponseBlock sdr;
                Outcome o = wait(&record, &sdr);
                if (o == Outcome::kAnswered && recordOp == OP_GET_SENSOR_RECORD && sdr.status == 0 && sdr.cbData == 0) {
                    // An older service: opcode 12 from now on.
                    recordOp = OP_GET_SENSOR_SDR;
                    o = ask(recordLink.get(), recordOp, p, s, &sdr);
                }
                if (o != Outcome::kAnswered || sdr.status == ERR_NO_SENSOR) {
                    ResponseBlock discard;
                    wait(&thisReading, &discard);
                    wait(&nextReading, &discard);
                    break;
                }
                if (sdr.status == 0) {
                    in.fRecord = true;
                    in.record = sdr.data.tSdr;
                    in.fRecordFields = HasFields(in.record);
                }
                if (in.fRecord && !in.fRecordFields && !fPackageAsked) {
                    // A record carried over by its ID only (an older
                    // service): the package names the controller, asking it.
                    fPackageAsked = true;
                    ResponseBlock pkg;
                    o = ask(recordLink.get(), OP_GET_PACKAGE_INFO, p, 0, &pkg);
                    if (o == Outcome::kAnswered && (pkg.status == 0 || controllerFailed(pkg.status)))
                        bPackageAddr = pkg.data.PkgData.bAddr;
                    if ((o == Outcome::kAnswered && controllerFailed(pkg.status)) || o == Outcome::kHeldUp) markDead();
                }
                in.controller = in.fRecordFields ? in.record.sensorOwnerId : bPackageAddr;
                send(&record, recordLink.get(), recordOp, p, s + 1);
                if (fAnswering && !fDead && !nextReading.fSent)
                    send(&nextReading, readingLinks[(s + 1) % 2].get(), OP_GET_SENSOR_READING, p, s + 1);

                ResponseBlock rd;
                o = wait(&thisReading, &rd);
                if (o == Outcome::kAnswered) {
                    in.fReading = true;
                    in.readingStatus = rd.status;
                    in.reading = rd.data.tReadings;
                    if (controllerFailed(rd.status)) {
                        markDead();
                    } else {
                        fAnswering = true;
                    }
                } else if (o == Outcome::kHeldUp) {
                    markDead();
                }
                // After a failure one reading may already be on its way
                // (sent while the controller still answered); no more go.
                if (!fDead && !nextReading.fSent) {
                    send(&nextReading, readingLinks[(s + 1) % 2].get(), OP_GET_SENSOR_READING, p, s + 1);
                }
                if (!in.fRecord) continue;
                SensorSeries series;
                bool fMapped;
                {
                    std::lock_guard<std::mutex> lock(mapperLock_);
                    fMapped = mapper_->Map(in, &series);
                }
                if (fMapped) AddSensor(&families, series);
            }
            ResponseBlock discard;
            wait(&record, &discard);
            wait(&reading[0], &discard);
            wait(&reading[1], &discard);
        }
        // Every sensor is behind the BMC: as for the field's exporter, whose
        // tools fail then, the scrape did not reach the controllers.
        if (fBmcDead) fServiceUp = false;
    }
    if (!fServiceGone) lastServiceErrno_ = 0;
    if (fServiceGone) {
        // The service went away mid-scrape: only the meta metrics are sure.
        families = Families();
        fServiceUp = false;
    }

    families.Add("ipmi_up", "'1' if a scrape of the IPMI device was successful, '0' otherwise.",
                 Sample(fServiceUp ? 1 : 0, {{"collector", "bmc"}}));
    families.Add("ipmi_up", "'1' if a scrape of the IPMI device was successful, '0' otherwise.",
                 Sample(fServiceUp ? 1 : 0, {{"collector", "ipmi"}}));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    families.Add("ipmi_scrape_duration_seconds", "Returns how long the scrape took to complete in seconds.",
                 Sample(seconds, {}));
    return families.Take();
}

std::vector<MetricFamily> ScrapeCollectable::Collect() const {
    std::vector<MetricFamily> families = scraper_.Scrape();
    const int err = scraper_.LastServiceErrno();
    if (reported_.exchange(err) != err) {
        if (err != 0) {
            std::fprintf(stderr, "bmcexporter: no service at %s: %s\n", pipe_.c_str(), std::strerror(err));
        } else {
            std::fprintf(stderr, "bmcexporter: the service at %s answers again\n", pipe_.c_str());
        }
    }
    return families;
}

std::string RenderText(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace bmcexport
