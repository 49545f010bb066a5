/*
 * Checks for the sandbox before GoogleTest runs any registry test.
 */
#include <gtest/gtest.h>

#include "regtest.h"

int main(int argc, char** argv) {
    regtest::RequireSandbox();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
