// The system model's work on the SDR repository: reading it over a
// Transport, sorting its records into packages, and turning Get Sensor
// Reading answers into the library's structure. Everything here checks
// sizes before it reads; record fields are parsed by FreeIPMI.
#ifndef VANTIX_SYSMGMT_RECORDS_H
#define VANTIX_SYSMGMT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "command.h"
#include "ctlbus.h"
#include "fru.h"
#include "sysmgmt.h"

namespace sysmgmt {

// A repository walk gives up after this many records: a BMC whose record IDs
// never reach the end must not hold the caller forever.
constexpr std::size_t kMaxRecords = 4096;

// Reads every record of the BMC's SDR repository, in repository order, each
// as the controller stores it (header included). Records are read in pieces
// sized from their own header; a lost reservation is renewed and the record
// read again. A record answered shorter than its header says is kept cut
// where the answer stopped; one whose header never arrived whole is skipped.
// 0, or the failure code (a completion code as SYSMGMT_ERR_COMPLETION_BASE|CC).
std::uint32_t ReadRepository(ctlbus::Transport& bus, std::vector<Bytes>* pRecords);

// What the model needs of a full or compact sensor record.
struct SensorRecord {
    std::size_t iRecord = 0;  // index in the repository
    std::uint8_t bOwner = 0;  // 8-bit IPMB address; odd for a software owner
    std::uint8_t bChannel = 0;
    std::uint8_t bLun = 0;
    std::uint8_t bNumber = 0;
    std::uint8_t bSensorType = 0;
    std::uint8_t bReadingType = 0;  // event/reading type code
    std::uint8_t bUnitsBase = 0;
    std::uint8_t bUnitsModifier = 0;
    bool fFull = false;
    bool fDecodable = false;  // the full record's conversion factors parsed
    std::int8_t rExponent = 0;
    std::int8_t bExponent = 0;
    std::int16_t m = 0;
    std::int16_t b = 0;
    std::uint8_t linearization = 0;
    std::uint8_t analogDataFormat = 0;
};

struct PackageLayout {
    std::uint8_t bAddress = ctlbus::kBmcAddress;
    std::uint8_t bChannel = 0;
    std::vector<SensorRecord> sensors;  // repository order
    std::vector<FruLocator> frus;       // repository order
};

// Package 0 is the BMC; then one package per MC device locator naming a
// controller not already a package, in repository order. Sensor records go
// to the package of their owner; FRU device locators to the package of
// their access controller. Records that cannot be parsed, of other types, or
// owned by no package are left out.
std::vector<PackageLayout> LayOutPackages(const std::vector<Bytes>& records);

// The 64-byte image of a record: cut at 64 bytes, zero-filled below.
Sdr MakeSdr(const Bytes& record);

// Get Sensor Reading answer (from the completion code on) into *pReading,
// which is cleared first and always gets SensorType; ReadingType stays
// SYSMGMT_READING_UNAVAILABLE on failure. 0, SYSMGMT_ERR_COMPLETION_BASE|CC,
// SYSMGMT_ERR_BAD_RESPONSE, or the reading's own codes.
std::uint32_t DecodeReading(const SensorRecord& sensor, const Bytes& response, SensorReadingStruct* pReading);

}  // namespace sysmgmt

#endif
