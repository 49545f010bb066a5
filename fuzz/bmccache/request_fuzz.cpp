// The request path on arbitrary input: a request block, the bytes of the
// sensor record the fake library hands over, and a byte that picks the
// library's behaviour (failures, missing objects, device ID layout).
//
// Input: [0, 32) request block, [32, 96) Sdr bytes, [96] behaviour.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_sysmgmt.h"
#include "ipmicachesvc.h"

namespace {

// Built on the first call and kept for the whole process: release() gives up ownership, and every
// g_create call returns this same object. State therefore carries over between inputs unless it is
// set again.
fakelib::FakeSystem* Sample() {
    static fakelib::FakeSystem* system = [] {
        fakelib::FakeSystem* s = fakelib::MakeSampleSystem().release();
        fakelib::g_create = [s] { return s; };
        if (gIpmiSystem.InitSystem() != 0) std::abort();
        return s;
    }();
    return system;
}

// Aborts by itself, so the checks still hold in builds where assert is compiled out.
void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fakelib::FakeSystem* system = Sample();
    unsigned char szIn[256] = {};
    std::memcpy(szIn, data, size < 32 ? size : 32);
    RequestBlock rq;
    RequestParser(szIn, static_cast<Index>(size), &rq);

    fakelib::FakeSensor& sensor = *system->packages[0]->sensors[0];
    std::memset(&sensor.sdr, 0, sizeof(sensor.sdr));
    if (size > 32) std::memcpy(&sensor.sdr, data + 32, size - 32 < sizeof(Sdr) ? size - 32 : sizeof(Sdr));
    const std::uint8_t behaviour = size > 96 ? data[96] : 0;
    sensor.hasSdr = !(behaviour & 0x01);
    sensor.throwCode = (behaviour & 0x02) ? 0x00210000u | behaviour : 0;
    sensor.readingStatus = (behaviour & 0x04) ? 0x00200008u : 0;
    fakelib::FakeController& controller = system->packages[0]->controller;
    controller.throwCode = (behaviour & 0x08) ? 0x00200005u : 0;
    controller.queryStatus = (behaviour & 0x04) ? 0x0020000Eu : 0;
    controller.devId.bVersion = static_cast<std::uint8_t>(behaviour >> 4);
    controller.address = behaviour * 0x0101u;
    system->packages[0]->hasController = !(behaviour & 0x10);

    ResponseBlock rsp;
    std::memset(&rsp, 0, sizeof(rsp));
    rsp.opCode = rq.opCode;
    RequestHandler(rq, &rsp);
    Check(rsp.opCode == rq.opCode);
    if (rsp.status == ERR_BUFFER_TOO_SMALL) Check(rsp.cbData == rq.cbMaxSize && rq.cbMaxSize < 41);
    // Whatever came of the question: its record's size, or the client's
    // limit; an unserved opcode keeps the caller's 0.
    Check(rsp.cbData == (rsp.status == ERR_BUFFER_TOO_SMALL ? rq.cbMaxSize : AnswerSize(rq.opCode)));
    if (rq.opCode == OP_GET_PACKAGE_INFO && rsp.status == 0 && (behaviour >> 4) >= 9)
        Check(std::memchr(rsp.data.PkgData.szFWVersion, 0, sizeof(rsp.data.PkgData.szFWVersion)) != nullptr);

    PipeSDR out;
    Check(BuildPipeSDR(&sensor.sdr, &out) == 0);
    Check(out.sdrVersion == 1 && out.recordLength == 17 && out.recordId == sensor.sdr.recordId);
    // Opcode 13 differs from 12 only for version 51h records.
    PipeSDR modern;
    Check(BuildSensorRecord(&sensor.sdr, &modern) == 0);
    if (sensor.sdr.sdrVersion != 0x51) Check(std::memcmp(&out, &modern, sizeof(out)) == 0);
    return 0;
}
