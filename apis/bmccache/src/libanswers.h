// libanswers: the answers to the service's questions that a system object
// of the management library gives, apart from any transport: one row an
// opcode, naming the library call that fills the opcode's record
// (RecordOf<op>, pipedata.h). The service answers its clients with them,
// each in a response block; a program that reaches a BMC through the
// library itself (the exporter's library source) answers its own
// questions with the same rows, so that both read the same.
//
//   if (const LibraryAnswerRow* row = LibraryAnswerOf(op)) status = row->pfnAnswer(pSystem, {op, p, u}, &record);
//
// The opcodes that are not a library call of the system's objects (the
// service's inventory, its FRU answers kept between reads) have no row
// here; each user answers them itself. A library failure thrown by a call
// goes through to the caller.
#ifndef VANTIX_BMCCACHE_LIBANSWERS_H
#define VANTIX_BMCCACHE_LIBANSWERS_H

#include <functional>
#include <iterator>
#include <type_traits>

#include "pipedata.h"
#include "recordconv.h"
#include "svccomn.h"
#include "sysmgmt.h"

// What one question asks, whoever asks it.
struct LibraryQuestion {
    Index opCode;
    Index iPackage;
    Index iUnit;  // the sensor, FRU device or event log entry the opcode reads
};

// One opcode and the function that fills its record (RecordOf<opCode>, at
// pRecord) from the system's objects.
struct LibraryAnswerRow {
    Index opCode;
    // system may be null (none yet): then the question names no package.
    ErrorType (*pfnAnswer)(CIPMSystemExport* system, const LibraryQuestion& q, void* pRecord);
};

// The package's counts and address, and its controller's firmware text
// (Get Device ID tagged 9 or more), as opcode 2 answers them: 0,
// ERR_NO_PACKAGE for a null package, ERR_NO_CONTROLLER.
ErrorType DescribePackage(CIPMPackageExport* pPackage, PkgInfoType* pPkg);

namespace libanswers {

ErrorType AnswerPackage(CIPMSystemExport* system, const LibraryQuestion& q, void* pRecord);

// Package iPackage of system; null past the end or without a system.
inline CIPMPackageExport* PackageOf(CIPMSystemExport* system, Index iPackage) {
    return system != nullptr ? system->GetPackageByIndex(iPackage) : nullptr;
}
ErrorType PipeSdrOf(CSensorExport* pSensor, PipeSDR* pPipeSdr);
ErrorType SensorRecordOf(CSensorExport* pSensor, PipeSDR* pPipeSdr);
ErrorType SelEntryOf(CIPMControllerExport* pController, const LibraryQuestion& q, SelEntryStruct* pEntry);

// One of the sensor's questions (opcodes 11 to 13 and 20): the sensor
// answers with ask, a library call or a function of the sensor.
template <Index kOp, auto kAsk>
ErrorType AskSensor(CIPMSystemExport* system, const LibraryQuestion& q, void* pRecord) {
    static_assert(std::is_invocable_r_v<ErrorType, decltype(kAsk), CSensorExport*, RecordOf<kOp>*>,
                  "the sensor's call fills the opcode's record");
    CIPMPackageExport* pPackage = PackageOf(system, q.iPackage);
    CSensorExport* pSensor = pPackage != nullptr ? pPackage->GetSensorByIndex(q.iUnit) : nullptr;
    if (pSensor == nullptr) return ERR_NO_SENSOR;
    return std::invoke(kAsk, pSensor, static_cast<RecordOf<kOp>*>(pRecord));
}

// One of the controller's own questions (opcodes 14 to 19): the package's
// controller answers with ask, a library call that takes the record alone,
// or a function that also reads the question.
template <Index kOp, auto kAsk>
ErrorType AskController(CIPMSystemExport* system, const LibraryQuestion& q, void* pRecord) {
    using Answer = RecordOf<kOp>;
    constexpr bool fRecordAlone = std::is_invocable_r_v<ErrorType, decltype(kAsk), CIPMControllerExport*, Answer*>;
    static_assert(
        fRecordAlone ||
            std::is_invocable_r_v<ErrorType, decltype(kAsk), CIPMControllerExport*, const LibraryQuestion&, Answer*>,
        "the controller's call fills the opcode's record");
    CIPMPackageExport* pPackage = PackageOf(system, q.iPackage);
    if (pPackage == nullptr) return ERR_NO_PACKAGE;
    CIPMControllerExport* pController = pPackage->GetController();
    if (pController == nullptr) return ERR_NO_CONTROLLER;
    if constexpr (fRecordAlone) {
        return std::invoke(kAsk, pController, static_cast<Answer*>(pRecord));
    } else {
        return std::invoke(kAsk, pController, q, static_cast<Answer*>(pRecord));
    }
}

template <Index kOp, auto kAsk>
constexpr LibraryAnswerRow SensorRow() {
    return {kOp, &AskSensor<kOp, kAsk>};
}
template <Index kOp, auto kAsk>
constexpr LibraryAnswerRow ControllerRow() {
    return {kOp, &AskController<kOp, kAsk>};
}

}  // namespace libanswers

// Every opcode answered by a library call, one row each: a new controller
// question is one row here (beside its opcode and record in pipedata.h).
// clang-format off
inline constexpr LibraryAnswerRow kLibraryAnswers[] = {
    {OP_GET_PACKAGE_INFO, &libanswers::AnswerPackage},
    libanswers::SensorRow<OP_GET_SENSOR_READING, &CSensorExport::GetReading>(),
    libanswers::SensorRow<OP_GET_SENSOR_SDR, libanswers::PipeSdrOf>(),
    libanswers::SensorRow<OP_GET_SENSOR_RECORD, libanswers::SensorRecordOf>(),
    libanswers::ControllerRow<OP_GET_DEVICE_INFO, &CIPMControllerExport::GetDeviceInfo>(),
    libanswers::ControllerRow<OP_GET_CHASSIS_STATUS, &CIPMControllerExport::GetChassisStatus>(),
    libanswers::ControllerRow<OP_GET_SEL_INFO, &CIPMControllerExport::GetSelInfo>(),
    libanswers::ControllerRow<OP_GET_SEL_ENTRY, libanswers::SelEntryOf>(),
    libanswers::ControllerRow<OP_GET_POWER_READING, &CIPMControllerExport::GetPowerReading>(),
    libanswers::ControllerRow<OP_GET_WATCHDOG_TIMER, &CIPMControllerExport::GetWatchdogTimer>(),
    libanswers::SensorRow<OP_GET_SENSOR_FACTORS, &CSensorExport::GetConversion>(),
};
// clang-format on

// The rows that answer opCode: 1, or 0 for an opcode that is no library
// call. Counted by opcode rather than by a row's address, which GCC's
// sanitizers make no constant.
constexpr int LibraryRowsOf(Index opCode) {
    int n = 0;
    for (const LibraryAnswerRow& row : kLibraryAnswers) n += row.opCode == opCode ? 1 : 0;
    return n;
}

// The row of opCode; null for an opcode that is no library call.
constexpr const LibraryAnswerRow* LibraryAnswerOf(Index opCode) {
    for (const LibraryAnswerRow& row : kLibraryAnswers)
        if (row.opCode == opCode) return &row;
    return nullptr;
}

#endif
