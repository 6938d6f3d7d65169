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

// ProductLibraryTest drives the product file, loaded by path as an engine loads it. Suites that
// define CULLKIT_PRODUCT_PATH (the build gives the product's path) use it.
#ifdef CULLKIT_PRODUCT_PATH
class ProductLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        cullkit_host::ResetHostState();
        *cullkit_host::FrameHeadCell() = nullptr;
        std::string error;
        library_ = cullkit_host::LoadedLibrary::Load(CULLKIT_PRODUCT_PATH, error);
        ASSERT_TRUE(library_) << error;
        ASSERT_FALSE(cullkit_host::InitializeLibrary(library_->exports()));
    }
    const cullkit_host::Exports& exports() const { return library_->exports(); }

    std::unique_ptr<cullkit_host::LoadedLibrary> library_;
};
#endif

}  // namespace cullkit_test
