// The split plane test of one PlanePacket: four planes at once, the rule (rules.inc, PlaneSide and
// PlaneRejects) over four planes laid out as seven rows of four lanes. One lane at a time for the
// traced build, which names each plane's signed distance; four in an SSE register otherwise (SSE2
// baseline: movups/mulps/addps/cmpltps/movmskps).
#pragma once

#include "visibility/rules.h"
#include "visibility/trace.h"
#include "visibility/visibility_record.h"

namespace cullkit {

// Bit k set: plane k rejects the box. `rows` holds the planes' seven rows (normalX, normalY,
// normalZ, distance, absNormalX, absNormalY, absNormalZ) `stride` floats apart, lane k of each row
// plane k; kAligned: every row lies at a multiple of 16 bytes, so the multiplies take it from memory.
template <class F, bool kAligned>
CK_INLINE F PlaneRow(const float* rows, int32 stride, int32 row, int32 lane) {
    return kAligned ? LoadAligned<F>(rows + row * stride + lane) : Load<F>(rows + row * stride + lane);
}

template <class F, bool kAligned = false>
CK_INLINE uint32 FourPlanesReject(const float* rows, int32 stride, const BoxLanes<F>& b) {
    constexpr int32 kLanes = LaneTraits<F>::kLanes;
    static_assert(4 % kLanes == 0, "one or four lanes");
    uint32 rejects = 0;
    for (int32 k = 0; k < 4; k += kLanes) {
        const F v = PlaneSide(b, PlaneRow<F, kAligned>(rows, stride, 0, k), PlaneRow<F, kAligned>(rows, stride, 1, k),
                              PlaneRow<F, kAligned>(rows, stride, 2, k), PlaneRow<F, kAligned>(rows, stride, 3, k),
                              PlaneRow<F, kAligned>(rows, stride, 4, k), PlaneRow<F, kAligned>(rows, stride, 5, k),
                              PlaneRow<F, kAligned>(rows, stride, 6, k));
        if constexpr (kLanes == 1) CK_TRACE(PlaneSide(k, v));
        rejects |= LaneBits(PlaneRejects(v)) << k;
    }
    return rejects;
}

// A PlanePacket is its seven rows back to back: its floats, row after row (the packet as a whole,
// not its first row, whose bounds end after four floats).
static_assert(sizeof(PlanePacket) == 7 * 4 * sizeof(float), "a packet is seven rows of four lanes");
CK_INLINE const float* PacketRows(const PlanePacket& p) { return reinterpret_cast<const float*>(&p); }

// Bit k set: plane k of the packet rejects the box; F float (the traced build) or F32x4.
template <class F>
CK_INLINE uint32 PacketRejects(const PlanePacket& p, const BoxLanes<F>& b) {
    return FourPlanesReject<F>(PacketRows(p), 4, b);
}

// Packets copied for a range of instances, two to a pair: row r of the pair holds row r of the
// first packet in lanes 0..3 and of the second in lanes 4..7. Each half is 16-byte aligned, so the
// four-lane test folds the rows into its multiplies as memory operands (SSE needs aligned ones),
// and an eight-lane kernel takes a plane's numbers from fixed offsets.
struct alignas(16) PacketPair {
    float rows[7][8];  // normalX, normalY, normalZ, distance, absNormalX, absNormalY, absNormalZ
};

CK_INLINE void StorePacket(PacketPair& pair, int32 half, const PlanePacket& p) {
    for (int32 r = 0; r < 7; ++r) __builtin_memcpy(&pair.rows[r][4 * half], PacketRows(p) + 4 * r, 4 * sizeof(float));
}

// Reject bits of `pairCount` pairs: bits 8j..8j+3 for the first packet of pair j, 8j+4..8j+7 for
// the second. At most four pairs. Four lanes at a time.
CK_INLINE uint32 PairsReject(const PacketPair* pairs, int32 pairCount, const AABB& box) {
    const BoxLanes<F32x4> lanes = SplatBox<F32x4>(box);
    uint32 rejects = 0;
    for (int32 j = 0; j < pairCount; ++j) {
        const uint32 low = FourPlanesReject<F32x4, true>(&pairs[j].rows[0][0], 8, lanes);
        const uint32 high = FourPlanesReject<F32x4, true>(&pairs[j].rows[0][4], 8, lanes);
        rejects |= (low | (high << 4)) << (8 * j);
    }
    return rejects;
}

}  // namespace cullkit
