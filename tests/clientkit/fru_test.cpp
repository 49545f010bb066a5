// The FRU devices through a fake service: areas longer than a piece put
// together whole, a read ID that changes mid-area, a device that cannot be
// read, a service too old for the opcodes or gone; and FreeIPMI's decoding
// of areas sound, cut short and of an unknown format.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bmcfru.h"
#include "fake_service.h"
#include "fru_area.h"
#include "sysmgmt_errors.h"

using bmcclient::FruInventory;
using bmcclient::Outcome;

namespace {

// Reads FRU devices from a fake service and decodes FRU areas built in memory. A Rig holds the
// service, the dialog, the link and the devices read; a test fills svc.bmc.frus, plants a fault if
// it needs one, and then reads two packages. The checks look at the devices and, for whole areas,
// at the number of pieces asked, so needless reads show up too. The decoding test uses no service:
// it hands areas to FruDecoder directly, first a sound one and then spoiled copies of it.
std::vector<Byte> BoardArea(const std::vector<std::string>& fields) { return vantix_test::FruArea(fields); }

// In the order the board area stores them: manufacturer, product name, serial number, part number.
// The long product name helps the area to span several pieces.
const std::vector<std::string> kBoard = {"Vantix", "Mainboard X7 with a long name", "BSN0004711", "MB-7000-03"};

struct Rig {
    // Two packages, to match the count of 2 that Read passes on.
    Rig() { svc.packages = {{}, {}}; }
    Outcome Read() {
        link = svc.NewLink();
        return bmcclient::ReadFruDevices(&dialog, link.get(), 2, &devices);
    }
    // Must stay declared before the dialog: members are built in declaration order, and the
    // dialog's initializer takes the clock from this service.
    fake::Service svc;
    bmcclient::Dialog dialog{500, 0, svc.Clock()};
    std::unique_ptr<bmcclient::Link> link;
    std::vector<bmcclient::FruDevice> devices;
};

TEST(FruRead, AreasComeWholeFromTheirPiecesAndFailuresStayWithTheirDevice) {
    Rig rig;
    const std::vector<Byte> area = BoardArea(kBoard);
    // With more than two pieces there is a middle one, so an error in the offsets cannot hide
    // behind a first and a last piece alone.
    ASSERT_GT(area.size(), 2 * kFruDataPiece) << "the case needs several pieces";
    // The third value is the status the device's reads get: 0 for the first, completion code CCh
    // for the second.
    rig.svc.bmc.frus = {{"Main Board", area, 0}, {"Riser", {}, SYSMGMT_ERR_COMPLETION_BASE | 0xCC}};
    ASSERT_EQ(rig.Read(), Outcome::kAnswered);
    ASSERT_EQ(rig.devices.size(), 2u) << "package 1 has none";
    EXPECT_EQ(rig.devices[0].name, "Main Board");
    EXPECT_TRUE(rig.devices[0].fRead);
    EXPECT_EQ(rig.devices[0].area, area);
    // Every piece of the first device, and the one refused of the second.
    EXPECT_EQ(rig.svc.bmc.nFruReads, 1 + static_cast<int>((area.size() + kFruDataPiece - 1) / kFruDataPiece));
    // A refused device stays in the list with its own status and does not change the outcome of
    // the whole read.
    EXPECT_FALSE(rig.devices[1].fRead);
    EXPECT_EQ(rig.devices[1].Failure(), SYSMGMT_ERR_COMPLETION_BASE | 0xCC);
}

TEST(FruRead, APieceOfAnotherReadStartsTheAreaOver) {
    Rig rig;
    const std::vector<Byte> area = BoardArea(kBoard);
    rig.svc.bmc.frus = {{"Main Board", area, 0}};
    // The service's copy expires after the first piece: the next pieces
    // come from a new read.
    int nPieces = 0;
    // The hook lets the usual answer be made first and then alters only the read ID, so the data
    // of every piece stays right and the ID alone must trigger the new start.
    rig.svc.answerOther = [&](const RequestBlock& rq, ResponseBlock* rsp) {
        rig.svc.bmc.Answer(rq, rsp);
        if (rq.opCode != OP_READ_FRU_DATA) return;
        PipeFruData d;
        std::memcpy(&d, &rsp->data, sizeof d);
        // The first piece has ID 1 and all later ones ID 2. The second piece shows the change, and
        // the area read again then has one ID throughout; an ID that changed with every piece
        // would give no area to finish.
        d.wReadId = static_cast<Word>(++nPieces > 1 ? 2 : 1);
        std::memcpy(&rsp->data, &d, sizeof d);
    };
    ASSERT_EQ(rig.Read(), Outcome::kAnswered);
    ASSERT_EQ(rig.devices.size(), 1u);
    EXPECT_TRUE(rig.devices[0].fRead);
    EXPECT_EQ(rig.devices[0].area, area);
    // The first piece and the one of the new read that showed it, then the
    // whole area again.
    EXPECT_EQ(rig.svc.bmc.nFruReads, 2 + static_cast<int>((area.size() + kFruDataPiece - 1) / kFruDataPiece));
}

TEST(FruRead, AnOlderServiceAndAGoneOneAreTold) {
    Rig old;
    old.svc.bmc.frus = {{"Main Board", BoardArea(kBoard), 0}};
    old.svc.bmc.fServed = false;
    ASSERT_EQ(old.Read(), Outcome::kAnswered);
    ASSERT_EQ(old.devices.size(), 1u);
    // The service did answer, so the outcome is kAnswered, and the device is still listed. The
    // flag is what tells an old service from a package without FRU devices, which adds nothing to
    // the list.
    EXPECT_FALSE(old.devices[0].fServed);

    Rig gone;
    gone.svc.bmc.frus = {{"Main Board", BoardArea(kBoard), 0}};
    gone.svc.stopAfter = 3;  // package info and the device's info, then one piece
    EXPECT_EQ(gone.Read(), Outcome::kGone);
    // The device was already known from its info when the service went, so it stays in the list,
    // but its partial area is not passed off as read.
    ASSERT_EQ(gone.devices.size(), 1u);
    EXPECT_FALSE(gone.devices[0].fRead);
}

TEST(FruRead, APackageWhoseControllerFailedIsTold) {
    Rig silent;
    silent.svc.bmc.frus = {{"Main Board", BoardArea(kBoard), 0}};
    silent.svc.packageStatus = SYSMGMT_ERR_TIMEOUT;
    // The failure is an extra argument that Rig::Read leaves out, which is why this test makes the
    // link and the call itself. With an empty list and kAnswered, it alone tells a failed
    // controller from one without devices.
    bmcclient::FruPackageFailure failure;
    silent.link = silent.svc.NewLink();
    ASSERT_EQ(bmcclient::ReadFruDevices(&silent.dialog, silent.link.get(), 2, &silent.devices, &failure),
              Outcome::kAnswered);
    EXPECT_TRUE(silent.devices.empty());
    EXPECT_EQ(failure.iPackage, 0u);
    EXPECT_EQ(failure.status, static_cast<ErrorType>(SYSMGMT_ERR_TIMEOUT));
}

TEST(FruDecode, FieldsAndFaultsInFreeIpmisWords) {
    bmcclient::FruDecoder freeipmi;
    // A library that does not load fails this test, whereas the event log's formatter tests are
    // skipped in that case.
    ASSERT_TRUE(freeipmi.Loaded()) << freeipmi.Error();
    bmcclient::FruDevice d;
    d.fRead = true;
    d.area = BoardArea(kBoard);
    FruInventory inv;
    // True means that the decoder could do its work; what is wrong with the area itself is told in
    // inv.fault, also for the spoiled areas below.
    ASSERT_TRUE(freeipmi.Decode(d, &inv));
    EXPECT_EQ(inv.fault, FruInventory::Fault::kNone) << inv.error;
    EXPECT_TRUE(inv.board.fPresent);
    EXPECT_FALSE(inv.chassis.fPresent);
    EXPECT_EQ(inv.board.manufacturer, "Vantix");
    EXPECT_EQ(inv.board.productName, "Mainboard X7 with a long name");
    EXPECT_EQ(inv.board.serialNumber, "BSN0004711");
    EXPECT_EQ(inv.board.partNumber, "MB-7000-03");

    struct Case {
        const char* name;
        // Each row spoils one thing. Byte 7 is the header's checksum, so flipping a bit there
        // breaks the sum. For the unknown format byte 0 goes up by 1 to 2 and byte 7 down by 1:
        // the sum still holds, and the fault found is the format rather than the checksum.
        void (*spoil)(std::vector<Byte>*);
        FruInventory::Fault fault;
    } cases[] = {
        {"board checksum", [](std::vector<Byte>* a) { a->back() ^= 0x5A; }, FruInventory::Fault::kChecksum},
        {"header checksum", [](std::vector<Byte>* a) { (*a)[7] ^= 0x01; }, FruInventory::Fault::kChecksum},
        {"cut short", [](std::vector<Byte>* a) { a->resize(a->size() - 16); }, FruInventory::Fault::kTruncated},
        {"header of an unknown format",
         [](std::vector<Byte>* a) {
             (*a)[0] = 0x02;
             (*a)[7] = static_cast<Byte>((*a)[7] - 1);
         },
         FruInventory::Fault::kFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the sound area, so that the damage of one row does not carry into the
        // next.
        bmcclient::FruDevice bad = d;
        c.spoil(&bad.area);
        // inv is reused on purpose: it still holds the sound board's serial number in the first
        // round, so Decode has to clear old fields for the check below to pass.
        ASSERT_TRUE(freeipmi.Decode(bad, &inv));
        EXPECT_EQ(inv.fault, c.fault) << inv.error;
        EXPECT_FALSE(inv.error.empty());
        EXPECT_TRUE(inv.board.serialNumber.empty()) << "nothing of the bad area";
    }

    // No area and fRead not set: the decoder must report the failed read and not take the empty
    // area for a truncated one.
    bmcclient::FruDevice unread;
    unread.status = SYSMGMT_ERR_COMPLETION_BASE | 0x81;
    ASSERT_TRUE(freeipmi.Decode(unread, &inv));
    EXPECT_EQ(inv.fault, FruInventory::Fault::kUnreadable);
    EXPECT_FALSE(inv.error.empty());
}

}  // namespace
