// The service's pipe protocol, its one home: the request pipe's path, the
// framing, one 32-byte RequestBlock in, one 53-byte ResponseBlock out
// (byte-packed and little-endian), the opcodes, the service's status codes
// and the firmware version text. The service, the client library and
// third-party clients include this and nothing of the service's logic.
//
// On the request pipe each RequestBlock is preceded by the client's reply
// pipe path in a 27-byte field (kReplyPathField), 59 bytes in one write; the
// response is always the whole 53-byte block, whatever cbData says. Statuses
// outside the 0x0010xxxx family are the management access library's codes
// (sysmgmt_errors.h), handed on unchanged.
#ifndef VANTIX_BMCCACHE_PIPEDATA_H
#define VANTIX_BMCCACHE_PIPEDATA_H

#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "svccomn.h"
#include "sysmgmt_records.h"  // SensorReadingStruct and Sdr are the library's records

// The request pipe: a FIFO of the service's user, mode 0700.
constexpr const char* kRequestPipePath = "/var/dozadive/pipe.in";

enum : Index {
    OP_GET_IPMI_INFO = 1,
    OP_GET_PACKAGE_INFO = 2,
    OP_GET_SENSOR_READING = 11,
    OP_GET_SENSOR_SDR = 12,
    // As 12, but records of SDR version 51h (IPMI 1.5 and 2.0) are carried
    // over in the IPMI 1.0 layout they keep, not left as a bare header. An
    // older service answers it with status 0 and cbData 0.
    OP_GET_SENSOR_RECORD = 13,
    // The controller of package iPackage, asked afresh each time; an older
    // service answers each of them with status 0 and cbData 0.
    OP_GET_DEVICE_INFO = 14,     // the whole Get Device ID answer: tDeviceInfo
    OP_GET_CHASSIS_STATUS = 15,  // tChassisStatus
    OP_GET_SEL_INFO = 16,        // the event log's counts and times: tSelInfo
    // One event log entry by its record ID in iUnit (SYSMGMT_SEL_FIRST_ENTRY
    // for the first, SYSMGMT_SEL_LAST_ENTRY for the last), with the ID of
    // the next: tSelEntry.
    OP_GET_SEL_ENTRY = 17,
    OP_GET_POWER_READING = 18,   // DCMI power statistics: tPowerReading
    OP_GET_WATCHDOG_TIMER = 19,  // tWatchdogTimer
    // Sensor iUnit of package iPackage: its record's conversion factors and
    // units (SensorConversionStruct), from the record the service holds; no
    // controller is asked.
    OP_GET_SENSOR_FACTORS = 20,
    // FRU device iUnit of package iPackage (GetFruCount order): what its
    // locator record names and Get FRU Inventory Area Info (PipeFruInfo).
    OP_GET_FRU_INFO = 21,
    // Up to kFruDataPiece bytes of the same device's inventory area from
    // the offset in params.param1, params.param2 bytes (0: as many as fit):
    // PipeFruData. The service reads the area whole and answers from that
    // read for kFruAreaKeptSeconds (the area info of 21 likewise), so that
    // a client reading piece after piece costs the controller one read of
    // the area, and clients within that time none.
    OP_READ_FRU_DATA = 22,
};

// The SDR versions that each record opcode carries over into a PipeSDR,
// with the layout each is read in. The two opcodes differ in this set
// alone. A record of another version, or of a type other than a full or
// compact sensor record, leaves only the PipeSDR header (recordId,
// sdrVersion 1, recordLength 17) and zeros.
constexpr SdrVersionLayout kPipeSdrVersions[] = {
    {SDR_VERSION_IPMI10, SdrLayout::kIpmi10},
    {SDR_VERSION_IPMI09, SdrLayout::kIpmi09},
    {SDR_VERSION_IPMI09_B, SdrLayout::kIpmi09},
};
constexpr SdrVersionLayout kSensorRecordVersions[] = {
    {SDR_VERSION_IPMI10, SdrLayout::kIpmi10},
    {SDR_VERSION_IPMI09, SdrLayout::kIpmi09},
    {SDR_VERSION_IPMI09_B, SdrLayout::kIpmi09},
    {SDR_VERSION_IPMI15, SdrLayout::kIpmi10},
};

enum : ErrorType {
    ERR_BUFFER_TOO_SMALL = 0x00100012,
    ERR_SYSTEM_UNAVAILABLE = 0x00100102,  // a start-up result, never sent
    ERR_NO_CONTROLLER = 0x00100103,
    ERR_NO_SENSOR = 0x00100201,
    ERR_NO_PACKAGE = 0x00100202,
    ERR_NO_ENTRY = 0x00100203,  // opcode 17: a record ID above 0xFFFF
    ERR_NO_FRU = 0x00100204,    // opcodes 21 and 22: no such FRU device
};

// The FRU data that one answer carries, and how long the service keeps
// what a controller answered of a FRU device.
constexpr Index kFruDataPiece = 32;
constexpr Index kFruAreaKeptSeconds = 30;

// Framing on the request pipe.
constexpr Index kReplyPathField = 27;
constexpr Index kRequestBlockSize = 32;
constexpr Index kResponseBlockSize = 53;
constexpr Index kRequestMessageSize = kReplyPathField + kRequestBlockSize;  // 59

// Threshold status bits of an analog reading (SensorReadingStruct's
// bThresholdStatus), as the controller's Get Sensor Reading gives them.
enum : Byte {
    THRESHOLD_LOWER_NON_CRITICAL = 0x01,
    THRESHOLD_LOWER_CRITICAL = 0x02,
    THRESHOLD_LOWER_NON_RECOVERABLE = 0x04,
    THRESHOLD_UPPER_NON_CRITICAL = 0x08,
    THRESHOLD_UPPER_CRITICAL = 0x10,
    THRESHOLD_UPPER_NON_RECOVERABLE = 0x20,
};

// The firmware version text of opcode 2's szFWVersion (and of the revision
// bytes of opcode 1): the device revision as a letter (0 gives A, 15 P), the
// major firmware revision with at least two digits, the two BCD digits of
// the minor one, as in "B.02.15". szOut holds at least 20 characters; the
// longest text has ten.
inline void FormatFirmwareVersion(Byte bDevRev, Byte bFWRev1, Byte bFWRev2, char* szOut) {
    std::snprintf(szOut, 20, "%c.%.2d.%.1d%.1d", 'A' + (bDevRev & 0x0F), bFWRev1 & 0x7F, bFWRev2 >> 4, bFWRev2 & 0x0F);
}

#pragma pack(push, 1)

struct ParamsType {
    Index param1;
    Index param2;
    Index param3;
};

struct RequestBlock {
    Index opCode;
    Index status;     // not read by the service
    Index cbMaxSize;  // largest answer the client accepts
    Index iPackage;
    Index iUnit;
    ParamsType params;  // read by opcode 22 alone
};

struct IpmiInfoType {
    Byte bVersion;
    Byte bFWRev1;
    Byte bFWRev2;
    Byte bDevRev;
    Index nPackages;
    Index nSensors;
    Index nFRUs;
};

struct PkgInfoType {
    Index nSensors;
    Index nFRUs;
    char szFWVersion[20];
    Byte bAddr;
};

// One sensor data record in one layout whatever the controller's IPMI
// version (the answer to opcodes 12 and 13); masks and sharing bytes keep
// the record's byte order.
struct PipeSDR {
    Word recordId;
    Byte sdrVersion;    // always 1
    Byte recordLength;  // always 17
    Byte sensorOwnerId;
    Byte sensorOwnerLUN;
    Byte sensorNumber;
    Byte entityId;
    Byte entityInstance;
    Byte sensorInitialization;
    Byte sensorType;
    Byte eventReadingBaseType;
    Byte eventAssertionMask[2];
    Byte eventDeassertionMask[2];
    Byte eventReadingMask[2];
    Byte sensorUnits1;
    Byte sensorUnits2;
    Byte sensorUnits3;
    Byte sensorRecordSharing[2];
    Byte oem;
    Byte nameTypeLength;
    Byte name[16];  // not terminated
};

// A FRU device (opcode 21). The locator's fields are the record's bytes;
// dwAreaStatus is the status of Get FRU Inventory Area Info (the library's
// code: SYSMGMT_ERR_NOT_SUPPORTED for a device behind a private bus), the
// size and access fields valid only when it is 0.
struct PipeFruInfo {
    Word wRecordId;            // 0: the locator record's ID
    Byte bDeviceId;            // 2: the device's ID at its controller
    Byte bAddress;             // 3: its access controller, 8-bit IPMB address
    Byte bAccessLun;           // 4: the record's byte: logical bit 7, LUN bits 4-3, bus bits 2-0
    Byte bChannel;             // 5: the record's channel byte (channel in bits 7-4)
    Byte bDeviceType;          // 6
    Byte bDeviceTypeModifier;  // 7
    Byte bEntityId;            // 8
    Byte bEntityInstance;      // 9
    Byte nameTypeLength;       // 10: the device ID string's type/length byte
    Byte name[16];             // 11: not terminated
    ErrorType dwAreaStatus;    // 27
    Word wAreaSize;            // 31: the area's size in bytes
    Byte fByWords;             // 33: the device is accessed in 16-bit words
};

// A piece of a FRU device's inventory area (opcode 22).
struct PipeFruData {
    Word wOffset;    // 0: the piece's offset, as asked
    Word wAreaSize;  // 2: the whole area's size, as read
    // 4: which of the service's reads of the area the piece comes from;
    // a reader that sees it change mid-area starts over.
    Word wReadId;
    Byte cbCount;                // 6: bytes in abData; 0 at or past the end
    Byte abData[kFruDataPiece];  // 7
};

struct ResponseBlock {
    Index opCode;  // the request's, echoed
    Index status;
    Index cbData;  // bytes of data the answer fills, or cbMaxSize if too large
    union {
        IpmiInfoType IpmiData;
        PkgInfoType PkgData;
        SensorReadingStruct tReadings;
        PipeSDR tSdr;
        DeviceInfoStruct tDeviceInfo;
        ChassisStatusStruct tChassisStatus;
        SelInfoStruct tSelInfo;
        SelEntryStruct tSelEntry;
        PowerReadingStruct tPowerReading;
        WatchdogTimerStruct tWatchdogTimer;
    } data;
};

#pragma pack(pop)

static_assert(sizeof(ParamsType) == 12, "ParamsType layout");
static_assert(sizeof(RequestBlock) == kRequestBlockSize, "RequestBlock layout");
static_assert(offsetof(RequestBlock, status) == 4 && offsetof(RequestBlock, cbMaxSize) == 8 &&
                  offsetof(RequestBlock, iPackage) == 12 && offsetof(RequestBlock, iUnit) == 16 &&
                  offsetof(RequestBlock, params) == 20,
              "RequestBlock offsets");
static_assert(sizeof(IpmiInfoType) == 16, "IpmiInfoType layout");
static_assert(offsetof(IpmiInfoType, bDevRev) == 3 && offsetof(IpmiInfoType, nPackages) == 4 &&
                  offsetof(IpmiInfoType, nSensors) == 8 && offsetof(IpmiInfoType, nFRUs) == 12,
              "IpmiInfoType offsets");
static_assert(sizeof(PkgInfoType) == 29, "PkgInfoType layout");
static_assert(offsetof(PkgInfoType, szFWVersion) == 8 && offsetof(PkgInfoType, bAddr) == 28, "PkgInfoType offsets");
static_assert(sizeof(SensorReadingStruct) == 26, "SensorReadingStruct layout");
static_assert(offsetof(SensorReadingStruct, tAnalog) == 8, "SensorReadingStruct union");
static_assert(sizeof(PipeSDR) == 41, "PipeSDR layout");
static_assert(offsetof(PipeSDR, sensorOwnerId) == 4 && offsetof(PipeSDR, entityId) == 7 &&
                  offsetof(PipeSDR, sensorInitialization) == 9 && offsetof(PipeSDR, eventAssertionMask) == 12 &&
                  offsetof(PipeSDR, eventDeassertionMask) == 14 && offsetof(PipeSDR, eventReadingMask) == 16 &&
                  offsetof(PipeSDR, sensorUnits1) == 18 && offsetof(PipeSDR, sensorRecordSharing) == 21 &&
                  offsetof(PipeSDR, oem) == 23 && offsetof(PipeSDR, nameTypeLength) == 24 &&
                  offsetof(PipeSDR, name) == 25,
              "PipeSDR offsets");
static_assert(sizeof(PipeFruInfo) == 34, "PipeFruInfo layout");
static_assert(offsetof(PipeFruInfo, bDeviceId) == 2 && offsetof(PipeFruInfo, nameTypeLength) == 10 &&
                  offsetof(PipeFruInfo, name) == 11 && offsetof(PipeFruInfo, dwAreaStatus) == 27 &&
                  offsetof(PipeFruInfo, wAreaSize) == 31 && offsetof(PipeFruInfo, fByWords) == 33,
              "PipeFruInfo offsets");
static_assert(sizeof(PipeFruData) == 39, "PipeFruData layout");
static_assert(offsetof(PipeFruData, wReadId) == 4 && offsetof(PipeFruData, cbCount) == 6 &&
                  offsetof(PipeFruData, abData) == 7,
              "PipeFruData offsets");
static_assert(sizeof(ResponseBlock) == kResponseBlockSize, "ResponseBlock layout");
static_assert(offsetof(ResponseBlock, status) == 4 && offsetof(ResponseBlock, cbData) == 8 &&
                  offsetof(ResponseBlock, data) == 12,
              "ResponseBlock offsets");
static_assert(sizeof(ResponseBlock::data) == 41, "ResponseBlock data union");

// ---- The questions the service answers

// One question: its opcode and the record that answers it. The service
// answers it with cbData sizeof(Answer), whatever comes of the question,
// and the record at the start of data; a client asks by the record it
// wants (OpcodeOf) and reads it from there. A record need not join the
// data union.
template <Index kOp, typename Answer>
struct PipeQuestion {
    static_assert(sizeof(Answer) <= sizeof(ResponseBlock::data), "an answer fits the data field");
    static constexpr Index kOpCode = kOp;
    using Record = Answer;
};

// The row of opcode kOp among Rows; an opcode without one stops the build.
template <Index kOp, typename... Rows>
struct PipeQuestionRow {
    static_assert(sizeof...(Rows) != 0, "the opcode has a row in ServedQuestions");
};
template <Index kOp, typename Row, typename... Rest>
struct PipeQuestionRow<kOp, Row, Rest...>
    : std::conditional_t<Row::kOpCode == kOp, Row, PipeQuestionRow<kOp, Rest...>> {};

template <typename... Rows>
struct PipeQuestionTable {
    static constexpr Index kOpCodes[sizeof...(Rows)] = {Rows::kOpCode...};
    static constexpr Index kAnswerSizes[sizeof...(Rows)] = {static_cast<Index>(sizeof(typename Rows::Record))...};
    template <Index kOp>
    using Row = PipeQuestionRow<kOp, Rows...>;

    static constexpr int RowsOf(Index opCode) { return (0 + ... + int{Rows::kOpCode == opCode}); }
    static constexpr Index AnswerSizeOf(Index opCode) {
        for (std::size_t i = 0; i < sizeof...(Rows); ++i)
            if (kOpCodes[i] == opCode) return kAnswerSizes[i];
        return 0;
    }
    static constexpr bool OneRowEach() { return ((RowsOf(Rows::kOpCode) == 1) && ...); }
    template <typename Answer>
    static constexpr int RowsAnsweredBy() {
        return (0 + ... + int{std::is_same<Answer, typename Rows::Record>::value});
    }
    template <typename Answer>
    static constexpr Index OpcodeAnsweredBy() {
        constexpr bool fAnswers[] = {std::is_same<Answer, typename Rows::Record>::value...};
        for (std::size_t i = 0; i < sizeof...(Rows); ++i)
            if (fAnswers[i]) return kOpCodes[i];
        return 0;
    }
};

// Every opcode this service answers, with its record: the one list. Any
// other opcode is answered with status 0 and cbData 0, as a service of an
// earlier release answers one it does not know. A new question is its
// opcode in the enum above, a row here and the service's row that names
// how it is answered; the served set, OpcodeOf and the service's dispatch
// follow from the rows.
// clang-format off
using ServedQuestions = PipeQuestionTable<
    PipeQuestion<OP_GET_IPMI_INFO, IpmiInfoType>,
    PipeQuestion<OP_GET_PACKAGE_INFO, PkgInfoType>,
    PipeQuestion<OP_GET_SENSOR_READING, SensorReadingStruct>,
    PipeQuestion<OP_GET_SENSOR_SDR, PipeSDR>,
    PipeQuestion<OP_GET_SENSOR_RECORD, PipeSDR>,
    // The controller's own questions (iUnit the record ID for the event
    // log entry, 0 for the others).
    PipeQuestion<OP_GET_DEVICE_INFO, DeviceInfoStruct>,
    PipeQuestion<OP_GET_CHASSIS_STATUS, ChassisStatusStruct>,
    PipeQuestion<OP_GET_SEL_INFO, SelInfoStruct>,
    PipeQuestion<OP_GET_SEL_ENTRY, SelEntryStruct>,
    PipeQuestion<OP_GET_POWER_READING, PowerReadingStruct>,
    PipeQuestion<OP_GET_WATCHDOG_TIMER, WatchdogTimerStruct>,
    // A sensor's question (iUnit the sensor's index), asked and answered
    // as the controller's are.
    PipeQuestion<OP_GET_SENSOR_FACTORS, SensorConversionStruct>,
    // A FRU device's questions (iUnit the device's index).
    PipeQuestion<OP_GET_FRU_INFO, PipeFruInfo>,
    PipeQuestion<OP_READ_FRU_DATA, PipeFruData>>;
// clang-format on
static_assert(ServedQuestions::OneRowEach(), "each opcode is answered by one row");

// The served opcodes, in the rows' order.
inline constexpr const auto& kServedOpcodes = ServedQuestions::kOpCodes;

constexpr bool IsServedOpcode(Index opCode) { return ServedQuestions::RowsOf(opCode) != 0; }

// The cbData of a whole answer to opCode; 0 for an opcode the service does
// not answer.
constexpr Index AnswerSize(Index opCode) { return ServedQuestions::AnswerSizeOf(opCode); }

// The record that answers opcode kOp.
template <Index kOp>
using RecordOf = typename ServedQuestions::Row<kOp>::Record;

// The opcode that asks for Answer: OpcodeOf<ChassisStatusStruct>::value is
// OP_GET_CHASSIS_STATUS. Defined for a record that answers one opcode
// alone (PipeSDR answers two, which are asked by their opcodes).
template <typename Answer>
struct OpcodeOf {
    static_assert(ServedQuestions::RowsAnsweredBy<Answer>() == 1, "Answer answers exactly one opcode");
    static constexpr Index value = ServedQuestions::OpcodeAnsweredBy<Answer>();
};

#endif
