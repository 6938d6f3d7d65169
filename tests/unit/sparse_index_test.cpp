// Instance-to-shared-record lookup through the two sparse index sets, on records laid by the scene
// builder; and the layout the builder gives those sets.
#include <algorithm>

#include "cullkit_host/scene.h"
#include "test_support.h"
#include "visibility/sparse_index.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// The job's copy of the record, as a range takes it.
cullkit::InstanceVisibilityJob Internal(const VisibilityJobBuffers& buffers) {
    // CopyRecord fills the library's job from the host record, and every lookup takes a fresh
    // copy, so edits made to the buffers in between (stale marks, rewritten sparse entries) reach
    // the next call.
    cullkit::InstanceVisibilityJob job;
    cullkit::CopyRecord(job, buffers.record());
    return job;
}

struct Lookup {
    // No expected answer takes this value, so a failed lookup that never assigned a result stands
    // out in the assertion messages.
    int32_t result = -12345;
    std::optional<Failure> failure;
};

Lookup SharedIndex(const VisibilityJobBuffers& buffers, int32_t instanceKey) {
    Lookup lookup;
    const auto& job = Internal(buffers);
    // Guarded returns the failure the call raised, if any; the result is assigned only when
    // SharedIndexOfInstance returns, so on failure it keeps its sentinel.
    lookup.failure = Guarded([&] { lookup.result = cullkit::SharedIndexOfInstance(job, instanceKey); });
    return lookup;
}

// `sparse`: the sparse view of a set or a map.
Lookup DenseIndex(const cullkit::BufferView<int32_t>& sparse, int32_t index) {
    Lookup lookup;
    lookup.failure = Guarded([&] { lookup.result = cullkit::DenseIndexOf(sparse, index); });
    return lookup;
}

void ExpectIndexFailure(const Lookup& lookup, const std::string& message) {
    ASSERT_TRUE(lookup.failure) << "no failure; answered " << lookup.result;
    // The type name and the exact message text must both match, bounds included.
    EXPECT_EQ(lookup.failure->typeName, "System.IndexOutOfRangeException");
    EXPECT_EQ(lookup.failure->message, message);
}

void ExpectResult(const Lookup& lookup, int32_t result) {
    // The failure is printed before the result is read, so an unexpected throw shows its type and
    // message rather than the sentinel.
    ASSERT_FALSE(lookup.failure) << lookup.failure->typeName << ": " << lookup.failure->message;
    EXPECT_EQ(lookup.result, result);
}

// Instances with keys 5, 2, 9 (job order) using shared keys 7, 3, 7; shared records 3 and 7 in
// dense order, so shared key 3 has shared index 0 and 7 has shared index 1.
VisibilityJobInput SparseKeys() {
    VisibilityJobInput input;
    // The shared records are given in dense order, so shared key 3 is shared index 0 and shared
    // key 7 is shared index 1.
    input.sharedRenderers = {SharedRendererInput{.key = 3}, SharedRendererInput{.key = 7}};
    // The instance keys are not contiguous, so the instance sparse array must reach key 9 with
    // gaps of -1.
    input.instances = {InstanceInput{.key = 5, .sharedKey = 7}, InstanceInput{.key = 2, .sharedKey = 3},
                       InstanceInput{.key = 9, .sharedKey = 7}};
    return input;
}

// Instance key k sits at dense position k, and every instance uses shared key 0, so each member's
// shared index is 0.
VisibilityJobInput DenseKeys(int instanceCount) {
    VisibilityJobInput input;
    input.sharedRenderers = {SharedRendererInput{.key = 0}};
    for (int k = 0; k < instanceCount; ++k) input.instances.push_back(InstanceInput{.key = k, .sharedKey = 0});
    return input;
}

class SparseIndexTest : public LinkedLibraryTest {};

TEST_F(SparseIndexTest, SparseKeysResolveToTheirSharedIndex) {
    VisibilityJobBuffers buffers(SparseKeys());
    const struct {
        int32_t key;
        int32_t shared;
    } cases[] = {{5, 1}, {2, 0}, {9, 1}};
    // Key 5 resolves in three reads: instance sparse[5] is 0, values[0] is 7, and shared sparse[7]
    // is 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ExpectResult(SharedIndex(buffers, c.key), c.shared);
    }
    // Instance key 9 sits at dense position 2 and shared key 7 at dense position 1.
    ExpectResult(DenseIndex(cullkit::InstanceSparse(Internal(buffers)), 9), 2);
    ExpectResult(DenseIndex(cullkit::SharedSparse(Internal(buffers)), 7), 1);
}

TEST_F(SparseIndexTest, DenseIndexOutsideSparseFailsWithMessageA) {
    VisibilityJobBuffers eight(DenseKeys(8));
    VisibilityJobBuffers empty(DenseKeys(0));
    const cullkit::InstanceVisibilityJob eightJob = Internal(eight), emptyJob = Internal(empty);
    const cullkit::BufferView<int32_t>& set = cullkit::InstanceSparse(eightJob);
    const cullkit::BufferView<int32_t>& emptySet = cullkit::InstanceSparse(emptyJob);
    // The upper bound in each message is the sparse length minus one, so the empty set reports -1
    // and rejects every index. INT32_MIN is printed in full.
    const struct {
        const cullkit::BufferView<int32_t>* set;
        int32_t index;
        const char* message;
    } cases[] = {
        {&set, -1, "Index -1 is out of range (must be between 0 and 7)."},
        {&set, 8, "Index 8 is out of range (must be between 0 and 7)."},
        {&set, INT32_MIN, "Index -2147483648 is out of range (must be between 0 and 7)."},
        {&emptySet, 0, "Index 0 is out of range (must be between 0 and -1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        ExpectIndexFailure(DenseIndex(*c.set, c.index), c.message);
    }
    // The last key of the eight resolves, at its own position.
    ExpectResult(DenseIndex(set, 7), 7);
}

TEST_F(SparseIndexTest, NonMemberWithSparseMinusOneFailsOnValues) {
    VisibilityJobInput input = DenseKeys(0);
    input.instances = {InstanceInput{.key = 0}, InstanceInput{.key = 2}, InstanceInput{.key = 5}};
    VisibilityJobBuffers buffers(input);
    // Key 1 lies inside the sparse array but is not a member, so its entry is -1.
    ASSERT_EQ(buffers.instanceSparse()[1], -1);
    // That -1 entry is not caught on the sparse read; it is then used as an index into the three
    // values and fails there. Key 6 is past the sparse length of 6 and fails on the first read.
    ExpectIndexFailure(SharedIndex(buffers, 1), "Index -1 is out of range (must be between 0 and 2).");
    ExpectIndexFailure(SharedIndex(buffers, 6), "Index 6 is out of range (must be between 0 and 5).");
}

TEST_F(SparseIndexTest, NonMemberInsideSparseYieldsItsEntryUnchecked) {
    VisibilityJobInput input = DenseKeys(0);
    input.instances = {InstanceInput{.key = 0}, InstanceInput{.key = 2}, InstanceInput{.key = 5}};
    VisibilityJobBuffers buffers(input);
    // Key 1 is no member: its entry points at dense position 0, which holds key 0.
    buffers.instanceSparse()[1] = 0;
    ExpectResult(DenseIndex(cullkit::InstanceSparse(Internal(buffers)), 1), 0);
    ExpectResult(SharedIndex(buffers, 1), 0);
}

TEST_F(SparseIndexTest, SharedKeyOutsideTheSharedSetFailsOnItsSparse) {
    VisibilityJobInput input = DenseKeys(2);
    input.sharedRenderers = {SharedRendererInput{.key = 7}};
    // Shared key 40 lies past the shared sparse array, whose length is 8 (largest shared key 7
    // plus one).
    input.instances[1].sharedKey = 40;
    VisibilityJobBuffers buffers(input);
    ExpectIndexFailure(SharedIndex(buffers, 1), "Index 40 is out of range (must be between 0 and 7).");
    // Shared key 0 lies inside the shared sparse array but is no member: its -1 entry comes back.
    ExpectResult(SharedIndex(buffers, 0), -1);
}

TEST_F(SparseIndexTest, SafetyChecksRunSparseThenValuesThenSharedSparse) {
    VisibilityJobBuffers buffers(SparseKeys());
    // Every buffer is made stale under the Return policy. The lookup still answers, and the
    // recorded checks show that the three reads are checked in order, each as a read, with no
    // check on either dense array.
    SetStalePolicy(StalePolicy::Return);
    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b) buffers.MakeStale(static_cast<JobBuffer>(b));
    ExpectResult(SharedIndex(buffers, 9), 1);
    std::vector<JobBuffer> checked;
    for (const SafetyCheckCall& call : SafetyCheckCalls()) {
        EXPECT_FALSE(call.write);
        checked.push_back(BufferOfHostTag(call.handle.hostTag));
    }
    EXPECT_EQ(checked, (std::vector<JobBuffer>{JobBuffer::InstanceSparse, JobBuffer::InstanceValues,
                                               JobBuffer::SharedSparse}));
}

TEST_F(SparseIndexTest, StaleHandleFailsThroughTheHostAfterTheBoundsCheck) {
    VisibilityJobBuffers buffers(SparseKeys());
    // Only the values buffer is stale, so the sparse read passes and the host raises the failure
    // on the second read.
    buffers.MakeStale(JobBuffer::InstanceValues);
    const Lookup lookup = SharedIndex(buffers, 5);
    ASSERT_TRUE(lookup.failure);
    EXPECT_EQ(lookup.failure->typeName, "System.InvalidOperationException");
    EXPECT_TRUE(lookup.failure->raisedByHost);
    // Out of range and stale: the bounds failure wins, and the host is not asked.
    buffers.MakeStale(JobBuffer::InstanceSparse);
    // The earlier lookup recorded checks; clearing them makes the empty list below apply to this
    // lookup alone.
    ClearSafetyCheckCalls();
    // Key 10 is out of range for a sparse length of 10, and that bounds failure is raised before
    // any safety check reaches the host.
    ExpectIndexFailure(SharedIndex(buffers, 10), "Index 10 is out of range (must be between 0 and 9).");
    EXPECT_TRUE(SafetyCheckCalls().empty());
}

// ---- The layout of the laid sets ------------------------------------------------------------------

TEST_F(SparseIndexTest, BuilderLaysSparseArraysToTheLargestKeyWithMinusOneForNonMembers) {
    VisibilityJobBuffers buffers(SparseKeys());
    const std::vector<int32_t> sparse(buffers.instanceSparse().begin(), buffers.instanceSparse().end());
    // The sparse length is the largest key plus one (9 + 1 = 10), and each member's entry holds
    // its dense position.
    EXPECT_EQ(sparse, (std::vector<int32_t>{-1, -1, 1, -1, -1, 0, -1, -1, -1, 2}));
    const std::vector<int32_t> dense(buffers.instanceDense().begin(), buffers.instanceDense().end());
    EXPECT_EQ(dense, (std::vector<int32_t>{5, 2, 9}));
    const std::vector<int32_t> values(buffers.instanceValues().begin(), buffers.instanceValues().end());
    EXPECT_EQ(values, (std::vector<int32_t>{7, 3, 7}));
    const std::vector<int32_t> sharedSparse(buffers.sharedSparse().begin(), buffers.sharedSparse().end());
    EXPECT_EQ(sharedSparse, (std::vector<int32_t>{-1, -1, -1, 0, -1, -1, -1, 1}));

    const CullkitInstanceVisibilityJob& r = buffers.record();
    EXPECT_EQ(r.instanceMap.sparse.length, 10u);
    EXPECT_EQ(r.instanceMap.dense.length, 3u);
    EXPECT_EQ(r.sharedSet.dense.length, 2u);
    EXPECT_EQ(r.sharedLayers.length, 2u);
    EXPECT_EQ(r.sharedRendererFlags.length, 2u);
    // Outputs cover every instance key, with unrestricted ranges.
    for (const CullkitRangedBufferView* output : {&r.visibilityMasks, &r.meshLodLevels, &r.crossFadeValues}) {
        EXPECT_EQ(output->length, 10);
        EXPECT_EQ(output->minIndex, 0);
        EXPECT_EQ(output->maxIndex, 9);
    }
    // The LOD state arrays follow the dense order, with one entry per instance.
    EXPECT_EQ(buffers.meshLodLastLevels().size(), 3u);
    EXPECT_EQ(buffers.meshLodFadeStates()[2], CULLKIT_MESH_LOD_NONE);
    // The mask accessor checks its bounds: key 10 is one past the last key.
    EXPECT_THROW(buffers.visibilityMask(10), std::out_of_range);
}

TEST_F(SparseIndexTest, BuilderGivesEveryBufferItsOwnVersionWord) {
    VisibilityJobBuffers buffers(SparseKeys());
    std::vector<uint32_t*> nodes;
    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b) {
        const JobBuffer buffer = static_cast<JobBuffer>(b);
        nodes.push_back(buffers.versionNode(buffer));
        EXPECT_EQ(BufferOfHostTag(HostTagOf(buffer)), buffer);
    }
    // After sorting, adjacent_find finds any two buffers that share a version word.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(std::adjacent_find(nodes.begin(), nodes.end()), nodes.end());
    const CullkitInstanceVisibilityJob& r = buffers.record();
    // The safety handles in the record point at the same words the buffers hand out, so MakeStale
    // on a buffer is seen through the record.
    EXPECT_EQ(r.sharedLayers.safety.versionNode, buffers.versionNode(JobBuffer::SharedLayers));
    EXPECT_EQ(r.crossFadeValues.safety.versionNode, buffers.versionNode(JobBuffer::CrossFadeValues));
    EXPECT_EQ(r.lodGroups.safety.versionNode, buffers.versionNode(JobBuffer::LodGroups));
}

TEST_F(SparseIndexTest, BuilderRejectsNegativeKeys) {
    VisibilityJobInput input = SparseKeys();
    input.instances[1].key = -1;
    // A negative key fails when the buffers are built, whether it is an instance key or a shared
    // record key.
    EXPECT_THROW(VisibilityJobBuffers{input}, std::invalid_argument);
    input = SparseKeys();
    input.sharedRenderers[0].key = -3;
    EXPECT_THROW(VisibilityJobBuffers{input}, std::invalid_argument);
}

}  // namespace
