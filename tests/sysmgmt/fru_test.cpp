// FRU inventory reads on a scripted device: the area read whole in chunks,
// each chunk's size halved when the controller refuses it (C7h, C8h, CAh),
// shorter answers continued, a busy device asked again a bounded number of
// times, word access, and the codes of what cannot be read.
#include <gtest/gtest.h>

#include <algorithm>

#include "fru.h"

using namespace sysmgmt;

namespace {

// One FRU device behind a Transport: Get FRU Inventory Area Info and Read
// FRU Data served from `area`, with the faults a controller shows.
class FruDevice : public ctlbus::Transport {
public:
    // The info reply carries the size in two bytes, low byte first, so an area here must stay
    // below 65536 bytes.
    Bytes area;
    bool fByWords = false;
    std::size_t maxCount = 255;  // a count above this is refused with `refusal`
    std::uint8_t refusal = 0xc8;
    std::size_t maxReturned = 255;    // answers bring at most this many units
    int busy = 0;                     // this many reads answer 81h first
    std::uint8_t readCompletion = 0;  // every read answers this code instead
    // Refused and busy attempts are recorded too, so the list shows retries as well as progress.
    // Area info requests are not.
    std::vector<std::size_t> counts;  // the count of every read, in units

    // Two kinds of failure are kept apart: a malformed or unknown request fails the call itself,
    // while a scripted fault returns 0 and puts a nonzero completion code in the response's first
    // byte.
    std::uint32_t Send(const ctlbus::Request& rq, Bytes* pResponse) override {
        pResponse->clear();
        if (rq.bNetFn != IPMI_NET_FN_STORAGE_RQ) return SYSMGMT_ERR_TRANSPORT;
        if (rq.bCmd == IPMI_CMD_GET_FRU_INVENTORY_AREA_INFO) {
            *pResponse = {0x00, static_cast<std::uint8_t>(area.size() & 0xff),
                          static_cast<std::uint8_t>(area.size() >> 8), static_cast<std::uint8_t>(fByWords ? 1 : 0)};
            return 0;
        }
        if (rq.bCmd != IPMI_CMD_READ_FRU_DATA || rq.cbData != 4) return SYSMGMT_ERR_TRANSPORT;
        const std::size_t unit = fByWords ? 2 : 1;
        // The shift binds tighter than the OR, so bytes 1 and 2 form a low-byte-first offset. With
        // word access an offset of 32 means byte 64.
        const std::size_t offset = (rq.pbData[1] | rq.pbData[2] << 8) * unit;
        const std::size_t count = rq.pbData[3];
        // Recorded before any fault is applied. The faults then rank: fixed code, busy, count too
        // large.
        counts.push_back(count);
        if (readCompletion != 0) {
            *pResponse = {readCompletion};
            return 0;
        }
        // Each busy answer uses up one, so busy = 2 with a 10-byte area gives reads of 10, 10, 10:
        // the retry keeps its count.
        if (busy > 0) {
            --busy;
            *pResponse = {0x81};
            return 0;
        }
        if (count > maxCount) {
            *pResponse = {refusal};
            return 0;
        }
        // A maxReturned of 0 still answers completion 0, but with a count of zero and no data.
        std::size_t n = std::min(count, maxReturned) * unit;
        if (offset >= area.size()) n = 0;
        // Cuts the last read to what is left. In the 71-byte word case, 4 words at byte 64 bring 7
        // bytes, and the count rounds up to 4.
        n = std::min(n, area.size() - std::min(offset, area.size()));
        *pResponse = {0x00, static_cast<std::uint8_t>((n + unit - 1) / unit)};
        pResponse->insert(pResponse->end(), area.begin() + static_cast<std::ptrdiff_t>(offset),
                          area.begin() + static_cast<std::ptrdiff_t>(offset + n));
        return 0;
    }
};

// Successive bytes differ by 7 modulo 256, so values repeat only after 256 bytes, and a chunk
// lost, doubled or misplaced in these small areas shows up in the comparison.
Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST(FruRead, WholeAreaComesBackThroughEveryFaultItCanOutlast) {
    struct Case {
        const char* name;
        std::size_t size;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*script)(FruDevice*);
        std::vector<std::size_t> counts;  // the reads' counts, in order
    } cases[] = {
        {"one chunk", 20, [](FruDevice*) {}, {20}},
        {"chunks of the first size", 80, [](FruDevice*) {}, {32, 32, 16}},
        {"C8h halves the chunk, and the smaller size is kept",
         60,
         [](FruDevice* d) { d->maxCount = 20; },
         {32, 16, 16, 16, 12}},
        {"C7h likewise",
         40,
         [](FruDevice* d) {
             d->maxCount = 20;
             d->refusal = 0xc7;
         },
         {32, 16, 16, 8}},
        {"CAh down to a few bytes",
         10,
         [](FruDevice* d) {
             // 10 and 5 are refused, 5 halves to 2 by integer division, and five reads of 2 bring
             // the 10 bytes.
             d->maxCount = 3;
             d->refusal = 0xca;
         },
         {10, 5, 2, 2, 2, 2, 2}},
        {"shorter answers are continued where they stopped",
         30,
         [](FruDevice* d) { d->maxReturned = 12; },
         {30, 18, 6}},
        {"busy twice, then answers", 10, [](FruDevice* d) { d->busy = 2; }, {10, 10, 10}},
        {"word access: offsets and counts in words, the odd byte cut",
         71,
         [](FruDevice* d) { d->fByWords = true; },
         {16, 16, 4}},
        {"an empty area needs no read", 0, [](FruDevice*) {}, {}},
    };
    for (const Case& k : cases) {
        FruDevice device;
        device.area = Pattern(k.size);
        // Must run before the area info is asked for, since fByWords is reported in that answer.
        k.script(&device);
        Bytes data;
        FruAreaInfoStruct info;
        ASSERT_EQ(0u, GetFruAreaInfo(device, Target(), 0, &info)) << k.name;
        // The unary plus yields a temporary, so the macro's reference parameter does not bind to
        // the struct's field itself.
        EXPECT_EQ(k.size, +info.wSizeBytes) << k.name;
        EXPECT_EQ(0u, ReadFruArea(device, Target(), 0, info, &data)) << k.name;
        EXPECT_EQ(device.area, data) << k.name;
        EXPECT_EQ(k.counts, device.counts) << k.name;
    }
}

TEST(FruRead, WhatCannotBeReadGivesItsCodeAndNoData) {
    struct Case {
        const char* name;
        void (*script)(FruDevice*);
        std::uint32_t err;
        // Refusal at every size takes six reads: 32, 16, 8, 4, 2 and 1.
        std::size_t reads;
    } cases[] = {
        {"refused even at one byte", [](FruDevice* d) { d->maxCount = 0; }, SYSMGMT_ERR_COMPLETION_BASE | 0xc8, 6},
        {"busy every time", [](FruDevice* d) { d->busy = 1000; }, SYSMGMT_ERR_COMPLETION_BASE | 0x81,
         static_cast<std::size_t>(kFruBusyTries)},
        {"answers that bring nothing", [](FruDevice* d) { d->maxReturned = 0; }, SYSMGMT_ERR_BAD_RESPONSE, 1},
        {"any other code at once", [](FruDevice* d) { d->readCompletion = 0xcb; }, SYSMGMT_ERR_COMPLETION_BASE | 0xcb,
         1},
        {"no FRU commands", [](FruDevice* d) { d->readCompletion = 0xc1; }, SYSMGMT_ERR_NOT_SUPPORTED, 1},
    };
    for (const Case& k : cases) {
        FruDevice device;
        // Larger than the first chunk of 32, so halving starts from the full size.
        device.area = Pattern(40);
        k.script(&device);
        FruAreaInfoStruct info;
        // Succeeds in every case, because the scripted faults touch only the reads.
        ASSERT_EQ(0u, GetFruAreaInfo(device, Target(), 0, &info)) << k.name;
        // A recognisable earlier content, to show that a failed read does not clear or partly fill
        // the caller's buffer.
        Bytes data = {1, 2, 3};
        EXPECT_EQ(k.err, ReadFruArea(device, Target(), 0, info, &data)) << k.name;
        EXPECT_EQ(Bytes({1, 2, 3}), data) << k.name << ": left as it was";
        EXPECT_EQ(k.reads, device.counts.size()) << k.name;
    }
}

TEST(FruRead, ReadAreaAsksForTheSizeFirstAndADeviceBehindAPrivateBusIsNotRead) {
    FruDevice device;
    device.area = Pattern(50);
    Sdr record{};
    FruLocator logical;
    logical.bDeviceId = 3;
    logical.fLogical = true;
    Fru fru(device, logical, record);
    Bytes data;
    EXPECT_EQ(0u, fru.ReadArea(&data));
    EXPECT_EQ(device.area, data);
    EXPECT_EQ(3u, fru.GetFruDeviceId());

    // Left at its defaults, in contrast to the logical locator above.
    FruLocator physical;
    Fru behind(device, physical, record);
    // Drops the reads made for the logical device, so that the last check sees only those of the
    // second one.
    device.counts.clear();
    FruAreaInfoStruct info;
    EXPECT_EQ(SYSMGMT_ERR_NOT_SUPPORTED, behind.GetAreaInfo(&info));
    EXPECT_EQ(SYSMGMT_ERR_NOT_SUPPORTED, behind.ReadArea(&data));
    // The buffer still held the 50 bytes of the first read: Fru::ReadArea empties it on this
    // failure, whereas ReadFruArea leaves it alone in the cases above.
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(device.counts.empty());
}

}  // namespace
