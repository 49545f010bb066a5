#include "scrape.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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

Scraper::Scraper(Options options) : Scraper(std::move(options), nullptr) {}

Scraper::Scraper(Options options, AskFn ask)
    : options_(std::move(options)), ask_(std::move(ask)), mapper_(std::make_unique<SensorMapper>()) {
    if (!ask_) {
        ask_ = [this](const RequestBlock& rq, ResponseBlock* rsp, int timeoutMs) {
            return AskService(rq, rsp, timeoutMs);
        };
    }
}

Scraper::~Scraper() = default;

Result Scraper::AskService(const RequestBlock& rq, ResponseBlock* rsp, int timeoutMs) {
    std::unique_ptr<bmcclient::Client> client;
    {
        std::lock_guard<std::mutex> lock(poolLock_);
        if (!pool_.empty()) {
            client = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    if (!client)
        client = std::make_unique<bmcclient::Client>(options_.requestPipe, options_.requestTimeoutMs, options_.tmpBase);
    client->SetTimeout(timeoutMs);
    Result r = client->Query(rq, rsp);
    std::lock_guard<std::mutex> lock(poolLock_);
    if (pool_.size() < kMaxIdleClients) pool_.push_back(std::move(client));
    return r;
}

std::vector<MetricFamily> Scraper::Scrape() {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(options_.scrapeTimeoutMs);
    Families families;
    bool fServiceUp = false;
    bool fServiceGone = false;

    // What became of one question.
    enum class Outcome {
        kAnswered,  // a whole response (see its status)
        kGone,      // the service is not running
        kHeldUp,    // no answer within the whole request timeout: the
                    // service is waiting on a controller that does not answer
        kNoAnswer,  // anything else, a question cut short by the scrape's end too
    };
    auto ask = [&](Index op, Index p, Index s, ResponseBlock* rsp) -> Outcome {
        if (fServiceGone) return Outcome::kGone;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Outcome::kNoAnswer;
        const int timeoutMs = static_cast<int>(std::min<long long>(left, options_.requestTimeoutMs));
        *rsp = ResponseBlock{};
        switch (ask_(bmcclient::MakeRequest(op, p, s), rsp, timeoutMs)) {
        case Result::kOk: return Outcome::kAnswered;
        case Result::kNoService: fServiceGone = true; return Outcome::kGone;
        case Result::kTimeout: return timeoutMs < options_.requestTimeoutMs ? Outcome::kNoAnswer : Outcome::kHeldUp;
        default: return Outcome::kNoAnswer;
        }
    };
    auto controllerFailed = [](ErrorType status) {
        return bmcclient::StatusKindOf(status) == bmcclient::StatusKind::kControllerFailed;
    };

    ResponseBlock info;
    if (ask(OP_GET_IPMI_INFO, 0, 0, &info) == Outcome::kAnswered && info.status == 0) {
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
            bool fPackageAsked = false;
            Byte bPackageAddr = 0;
            for (Index s = 0; s < kMaxSensorsPerPackage && !fServiceGone; ++s) {
                SensorInput in;
                ResponseBlock sdr;
                Outcome o = ask(recordOp, p, s, &sdr);
                if (o == Outcome::kAnswered && recordOp == OP_GET_SENSOR_RECORD && sdr.status == 0 &&
                    sdr.cbData == 0) {
                    recordOp = OP_GET_SENSOR_SDR;
                    o = ask(recordOp, p, s, &sdr);
                }
                if (o != Outcome::kAnswered || sdr.status == ERR_NO_SENSOR) break;
                if (sdr.status != 0) continue;
                in.fRecord = true;
                in.record = sdr.data.tSdr;
                in.fRecordFields = HasFields(in.record);
                if (in.fRecordFields) {
                    in.controller = in.record.sensorOwnerId;
                } else {
                    // A record carried over by its ID only (an older
                    // service): the package names the controller, asking it.
                    if (!fPackageAsked) {
                        fPackageAsked = true;
                        ResponseBlock pkg;
                        o = ask(OP_GET_PACKAGE_INFO, p, 0, &pkg);
                        if (o == Outcome::kAnswered && (pkg.status == 0 || controllerFailed(pkg.status)))
                            bPackageAddr = pkg.data.PkgData.bAddr;
                        if ((o == Outcome::kAnswered && controllerFailed(pkg.status)) || o == Outcome::kHeldUp)
                            markDead();
                    }
                    in.controller = bPackageAddr;
                }
                if (!fDead) {
                    ResponseBlock rd;
                    o = ask(OP_GET_SENSOR_READING, p, s, &rd);
                    if (o == Outcome::kAnswered) {
                        in.fReading = true;
                        in.readingStatus = rd.status;
                        in.reading = rd.data.tReadings;
                        if (controllerFailed(rd.status)) markDead();
                    } else if (o == Outcome::kHeldUp) {
                        markDead();
                    }
                }
                SensorSeries series;
                bool fMapped;
                {
                    std::lock_guard<std::mutex> lock(mapperLock_);
                    fMapped = mapper_->Map(in, &series);
                }
                if (fMapped) AddSensor(&families, series);
            }
        }
        // Every sensor is behind the BMC: as for the field's exporter, whose
        // tools fail then, the scrape did not reach the controllers.
        if (fBmcDead) fServiceUp = false;
    }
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

std::string RenderText(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace bmcexport
