// Runs inside the sandbox, with a memory image of model 75 at /dev/mem and
// the registry at /var/dozadive: the scan's real mapping path and the
// registry read-back, called directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "registry.h"
#include "sysidapi.h"

namespace {

// Descriptors of this process that are open on /dev/mem.
std::vector<int> DevMemDescriptors() {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == "/dev/mem") fds.push_back(std::stoi(e.path().filename()));
    }
    return fds;
}

TEST(DevMem, MappedThroughOneKeptCloseOnExecDescriptor) {
    for (int round = 0; round < 3; ++round) {
        unsigned long spu = 0;
        ASSERT_EQ(IdentifyVantix(&spu), 0u);
        EXPECT_EQ(spu, 75u);
        std::vector<int> fds = DevMemDescriptors();
        ASSERT_EQ(fds.size(), 1u) << "the descriptor is opened once and kept";
        EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(IsVantixId(), 1u);
}

TEST(Registry, IdentifyVantixRegReadsTheSecondValue) {
    std::remove("/var/dozadive/registry.ini");
    unsigned long spu = 7;
    EXPECT_EQ(IdentifyVantixReg(&spu), 1u) << "no registry file";

    char quillon[] = "SOFTWARE\\Norvane\\Quillon=SpuNum";
    char pathmark[] = "SOFTWARE\\Norvane\\Pathmark=SpuNum";
    unsigned char b75[4] = {75, 0, 0, 0};
    ASSERT_EQ(SetRegData(quillon, b75, 4), 0u);
    EXPECT_EQ(IdentifyVantixReg(&spu), 1u) << "only the first value is recorded";

    unsigned char b300[4] = {0x2C, 0x01, 0, 0};
    ASSERT_EQ(SetRegData(pathmark, b300, 4), 0u);
    spu = ULONG_MAX;  // every bit of a wider unsigned long must be set by the read
    EXPECT_EQ(IdentifyVantixReg(&spu), 0u);
    EXPECT_EQ(spu, 300u);
}

}  // namespace
