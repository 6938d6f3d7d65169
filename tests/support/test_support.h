// Shared helpers of the test suites.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"

namespace cullkit_test {

// A fixture that resets the host and initialises the library under test before each test.
// LinkedLibraryTest drives the library linked into the test program.
class LinkedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        cullkit_host::ResetHostState();
        *cullkit_host::FrameHeadCell() = nullptr;
        exports_ = cullkit_host::LinkedExports();
        ASSERT_FALSE(cullkit_host::InitializeLibrary(exports_));
    }
    const cullkit_host::Exports& exports() const { return exports_; }

    cullkit_host::Exports exports_;
};

}  // namespace cullkit_test
