// What the library adds to one sensor reading: CSensorExport::GetReading
// against the same Get Sensor Reading sent straight through libfreeipmi on
// the same kind of LAN 2.0 session, for a BMC sensor and a bridged one.
//
// Reads the library's settings from /usr/dozadive/etc/sysmgmt.conf, so it
// runs inside the sandbox with a sim's settings there (see run.sh).
#include <benchmark/benchmark.h>
#include <freeipmi/freeipmi.h>

#include <cstdio>
#include <string>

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

void FreeipmiReading(benchmark::State& state, std::uint8_t bAddress, std::uint8_t bNumber) {
    ctlbus::Settings s;
    if (ctlbus::LoadSettings(ctlbus::kSettingsPath, &s) != 0 || s.interface != ctlbus::Interface::kLan) {
        state.SkipWithError("no LAN settings: run through run.sh");
        return;
    }
    ipmi_ctx_t ctx = ipmi_ctx_create();
    std::string host = s.host + ":" + std::to_string(s.port);
    if (ipmi_ctx_open_outofband_2_0(ctx, host.c_str(), s.user.c_str(), s.password.c_str(), nullptr, 0,
                                    s.privilege, s.cipherSuite, s.sessionTimeoutMs, s.retransmissionTimeoutMs,
                                    s.workarounds, 0) < 0) {
        state.SkipWithError("session refused");
        ipmi_ctx_destroy(ctx);
        return;
    }
    std::uint8_t rq[2] = {0x2d, bNumber};
    std::uint8_t rs[64];
    for (auto _ : state) {
        int n = bAddress == 0x20 ? ipmi_cmd_raw(ctx, 0, 0x04, rq, sizeof rq, rs, sizeof rs)
                                 : ipmi_cmd_raw_ipmb(ctx, 0, bAddress, 0, 0x04, rq, sizeof rq, rs, sizeof rs);
        if (n < 3 || rs[1] != 0) {
            state.SkipWithError("reading failed");
            break;
        }
        benchmark::DoNotOptimize(rs);
    }
    ipmi_ctx_close(ctx);
    ipmi_ctx_destroy(ctx);
}

BENCHMARK_CAPTURE(FreeipmiReading, bmc, 0x20, 0x01)->MinTime(0.5);
BENCHMARK_CAPTURE(LibraryReading, bmc, 0)->MinTime(0.5);
BENCHMARK_CAPTURE(FreeipmiReading, bridged, 0x30, 0x10)->MinTime(0.5);
BENCHMARK_CAPTURE(LibraryReading, bridged, 1)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
