// The host binds the product's exports by iterating the protocol header's export list: every cell
// of Exports must hold the export of its own name. The expected pairs are spelled out here from
// the individual name macros, apart from the list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "cullkit_host/exports.h"
#include "test_support.h"

using namespace cullkit_host;

namespace {

using ExportsBindingTest = cullkit_test::ProductLibraryTest;

TEST_F(ExportsBindingTest, EveryCellHoldsTheExportOfItsName) {
    void* handle = dlopen(CULLKIT_PRODUCT_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the fixture loaded the product";
    const Exports& e = exports();
    const char* jobs[CULLKIT_JOB_COUNT] = {CULLKIT_JOB_BLOCK_SORT_A, CULLKIT_JOB_BLOCK_SORT_B,
                                           CULLKIT_JOB_INSTANCE_VISIBILITY, CULLKIT_JOB_BLOCK_MERGE_A,
                                           CULLKIT_JOB_BLOCK_MERGE_B};
    struct Pair {
        std::string name;
        void* cell;
    };
    std::vector<Pair> pairs = {{CULLKIT_EXPORT_INITIALIZE, reinterpret_cast<void*>(e.initialize)},
                               {CULLKIT_EXPORT_SETUP_EXTRA, reinterpret_cast<void*>(e.setupExtra)}};
    for (int j = 0; j < CULLKIT_JOB_COUNT; ++j) {
        pairs.push_back({std::string(CULLKIT_EXTERNALS_PREFIX) + jobs[j], reinterpret_cast<void*>(e.externals[j])});
        pairs.push_back({std::string(CULLKIT_STATICS_PREFIX) + jobs[j], reinterpret_cast<void*>(e.statics[j])});
        pairs.push_back({jobs[j], reinterpret_cast<void*>(e.jobs[j])});
    }
    ASSERT_EQ(pairs.size(), 17u);
    std::set<void*> distinct;
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        void* found = dlsym(handle, p.name.c_str());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(p.cell, found);
        distinct.insert(found);
    }
    EXPECT_EQ(distinct.size(), 17u) << "no two exports share a function";
    const auto names = ExportNames();
    const std::set<std::string> listed(names.begin(), names.end());
    for (const Pair& p : pairs) EXPECT_EQ(listed.count(p.name), 1u) << p.name;
    dlclose(handle);
}

TEST(ExportsStore, RefusesAKindOrJobTheListDoesNotHave) {
    Exports e;
    int marker = 0;
    EXPECT_FALSE(e.Store("JobEntry", "NoSuchJob", &marker));
    EXPECT_FALSE(e.Store("NoSuchKind", "", &marker));
    EXPECT_FALSE(e.Store("JobEntry", "", &marker));
    EXPECT_TRUE(e.Store("JobEntry", "BlockMergeB", &marker));
    EXPECT_EQ(reinterpret_cast<void*>(e.jobs[4]), static_cast<void*>(&marker));
}

}  // namespace

TEST(LoadedLibraryTest, TwoFilesLoadedOneAfterTheOtherAreTwoLibraries) {
    // A copy of the product under another name is a library of its own, with its own functions and
    // its own host table; the second load must not answer the first file's library (the loader knows
    // a library by the name it was opened under, and both were opened through a descriptor).
    char folder[] = "/tmp/cullkit-two-libraries-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/libcullkit-copy.so";
    {
        std::ifstream from(CULLKIT_PRODUCT_PATH, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    std::string error;
    auto first = LoadedLibrary::Load(CULLKIT_PRODUCT_PATH, error);
    ASSERT_NE(first, nullptr) << error;
    auto second = LoadedLibrary::Load(copy, error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_NE(reinterpret_cast<void*>(first->exports().initialize),
              reinterpret_cast<void*>(second->exports().initialize));
    EXPECT_NE(reinterpret_cast<void*>(first->exports().job(JobId::BlockSortA)),
              reinterpret_cast<void*>(second->exports().job(JobId::BlockSortA)));
    second.reset();
    first.reset();
    std::remove(copy.c_str());
    rmdir(folder);
}
