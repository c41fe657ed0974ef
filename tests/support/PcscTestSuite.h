// A test suite that shares one smart-card service (started when none runs) between its tests.
#pragma once

#include "support/PcscdProcess.h"

#include <gtest/gtest.h>

#include <memory>

namespace tal::testing {

class TPcscTestSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Pcscd = std::make_unique<TPcscdProcess>(); }
    static void TearDownTestSuite() { Pcscd.reset(); }
    void SetUp() override {
        // A test that stopped the service hands the next one a running service again.
        Pcscd->Start();
    }
    static inline std::unique_ptr<TPcscdProcess> Pcscd;
};

} // namespace tal::testing
