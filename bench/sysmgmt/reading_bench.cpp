// What the library adds to one sensor reading: CSensorExport::GetReading
// against the same Get Sensor Reading sent straight through libfreeipmi on
// the same kind of LAN 2.0 session, for a BMC sensor and a bridged one; and
// to a chassis status and an event log entry, against FreeIPMI's own
// ipmi_cmd_get_chassis_status and ipmi_cmd_get_sel_entry.
//
// Reads the library's settings from /usr/dozadive/etc/sysmgmt.conf, so it
// runs inside the sandbox with a sim's settings there (see run.sh).
#include <benchmark/benchmark.h>
#include <freeipmi/freeipmi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ctlbus.h"
#include "sysmgmt.h"

namespace {

CIPMSystemExport* OpenSystem() {
    static CIPMSystemExport* system = [] {
        RegisterWithAPI();
        CIPMSystemExport* s = CreateIPMSystem();
        if (s) s->Initialize();
        return s;
    }();
    return system;
}

void LibraryReading(benchmark::State& state, std::uint32_t iPackage) {
    CIPMSystemExport* system = OpenSystem();
    if (system == nullptr || system->GetPackageByIndex(iPackage) == nullptr) {
        state.SkipWithError("no system: run through run.sh");
        return;
    }
    CSensorExport* sensor = system->GetPackageByIndex(iPackage)->GetSensorByIndex(0);
    SensorReadingStruct r;
    for (auto _ : state) {
        if (sensor->GetReading(&r) != 0) {
            state.SkipWithError("reading failed");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}

// A plain libfreeipmi session with the library's own settings.
ipmi_ctx_t OpenRawSession() {
    ctlbus::Settings s;
    if (ctlbus::LoadSettings(ctlbus::kSettingsPath, &s) != 0 || s.interface != ctlbus::Interface::kLan) return nullptr;
    ipmi_ctx_t ctx = ipmi_ctx_create();
    std::string host = s.host + ":" + std::to_string(s.port);
    if (ctx != nullptr && ipmi_ctx_open_outofband_2_0(ctx, host.c_str(), s.user.c_str(), s.password.c_str(), nullptr, 0,
                                                      s.privilege, s.cipherSuite, s.sessionTimeoutMs,
                                                      s.retransmissionTimeoutMs, s.workarounds, 0) < 0) {
        ipmi_ctx_destroy(ctx);
        ctx = nullptr;
    }
    return ctx;
}

bool RawReading(ipmi_ctx_t ctx, std::uint8_t bAddress, std::uint8_t bNumber) {
    std::uint8_t rq[2] = {0x2d, bNumber};
    std::uint8_t rs[64];
    int n = bAddress == 0x20 ? ipmi_cmd_raw(ctx, 0, 0x04, rq, sizeof rq, rs, sizeof rs)
                             : ipmi_cmd_raw_ipmb(ctx, 0, bAddress, 0, 0x04, rq, sizeof rq, rs, sizeof rs);
    benchmark::DoNotOptimize(rs);
    return n >= 3 && rs[1] == 0;
}

void FreeipmiReading(benchmark::State& state, std::uint8_t bAddress, std::uint8_t bNumber) {
    ipmi_ctx_t ctx = OpenRawSession();
    if (ctx == nullptr) {
        state.SkipWithError("no LAN session: run through run.sh");
        return;
    }
    for (auto _ : state) {
        if (!RawReading(ctx, bAddress, bNumber)) {
            state.SkipWithError("reading failed");
            break;
        }
    }
    ipmi_ctx_close(ctx);
    ipmi_ctx_destroy(ctx);
}

// Both ways in turn, so that both see the same load on a busy machine: raw
// (straight through libfreeipmi) then lib (the library), once an iteration.
// The counters are the medians of each way's times and their ratio.
template <typename Raw, typename Lib>
void RunPaired(benchmark::State& state, ipmi_ctx_t ctx, Raw raw, Lib lib) {
    std::vector<double> rawUs, libUs;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = raw();
        auto t1 = std::chrono::steady_clock::now();
        ok = lib() && ok;
        auto t2 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("question failed");
            break;
        }
        rawUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        libUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    ipmi_ctx_close(ctx);
    ipmi_ctx_destroy(ctx);
    if (rawUs.empty()) return;
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double mRaw = median(rawUs), mLib = median(libUs);
    state.counters["freeipmi_us"] = mRaw;
    state.counters["library_us"] = mLib;
    state.counters["ratio"] = mLib / mRaw;
}

// The library and a plain session, or a skip when either cannot be had.
bool OpenBoth(benchmark::State& state, CIPMSystemExport** pSystem, ipmi_ctx_t* pCtx) {
    *pSystem = OpenSystem();
    *pCtx = OpenRawSession();
    if (*pSystem != nullptr && *pCtx != nullptr) return true;
    state.SkipWithError("no system: run through run.sh");
    if (*pCtx) ipmi_ctx_destroy(*pCtx);
    return false;
}

void Paired(benchmark::State& state, std::uint32_t iPackage, std::uint8_t bAddress, std::uint8_t bNumber) {
    CIPMSystemExport* system;
    ipmi_ctx_t ctx;
    if (!OpenBoth(state, &system, &ctx)) return;
    CSensorExport* sensor = system->GetPackageByIndex(iPackage)->GetSensorByIndex(0);
    SensorReadingStruct r;
    RunPaired(
        state, ctx, [&] { return RawReading(ctx, bAddress, bNumber); }, [&] { return sensor->GetReading(&r) == 0; });
}

// One of the controller's other questions, both ways in turn as above: the
// library's call (FreeIPMI's templates over the library's bus) against
// FreeIPMI's own ipmi_cmd_* call on a plain session.
enum class Question { kChassis, kSelEntry };

bool RawQuestion(ipmi_ctx_t ctx, Question q, std::uint16_t reservation) {
    fiid_obj_t rs =
        fiid_obj_create(q == Question::kChassis ? tmpl_cmd_get_chassis_status_rs : tmpl_cmd_get_sel_entry_rs);
    int rc = q == Question::kChassis ? ipmi_cmd_get_chassis_status(ctx, rs)
                                     : ipmi_cmd_get_sel_entry(ctx, reservation, 0, 0, 0xff, rs);
    fiid_obj_destroy(rs);
    return rc >= 0;
}

void PairedQuestion(benchmark::State& state, Question q) {
    CIPMSystemExport* system;
    ipmi_ctx_t ctx;
    if (!OpenBoth(state, &system, &ctx)) return;
    CIPMControllerExport* bmc = system->GetPackageByIndex(0)->GetController();
    // Whole entries read with reservation 0, which the sim accepts: the
    // library's own reservation is never cancelled by the other side.
    const std::uint16_t reservation = 0;
    ChassisStatusStruct chassis;
    SelEntryStruct entry;
    RunPaired(
        state, ctx, [&] { return RawQuestion(ctx, q, reservation); },
        [&] {
            return (q == Question::kChassis ? bmc->GetChassisStatus(&chassis)
                                            : bmc->GetSelEntry(SYSMGMT_SEL_FIRST_ENTRY, &entry)) == 0;
        });
}

BENCHMARK_CAPTURE(FreeipmiReading, bmc, 0x20, 0x01)->MinTime(0.5);
BENCHMARK_CAPTURE(LibraryReading, bmc, 0)->MinTime(0.5);
BENCHMARK_CAPTURE(FreeipmiReading, bridged, 0x30, 0x10)->MinTime(0.5);
BENCHMARK_CAPTURE(LibraryReading, bridged, 1)->MinTime(0.5);
BENCHMARK_CAPTURE(Paired, bmc, 0, 0x20, 0x01)->MinTime(3.0);
BENCHMARK_CAPTURE(Paired, bridged, 1, 0x30, 0x10)->MinTime(3.0);
BENCHMARK_CAPTURE(PairedQuestion, chassis, Question::kChassis)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(PairedQuestion, sel_entry, Question::kSelEntry)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
