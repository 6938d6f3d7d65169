// The split plane test of one PlanePacket (the rule: rules.inc, PlaneSide and PlaneRejects) over
// its four planes, laid out as seven rows of four lanes; and the packets' copies the lane pipeline
// reads.
#pragma once

#include "visibility/rules.h"
#include "visibility/trace.h"
#include "visibility/visibility_record.h"

namespace cullkit {

// A PlanePacket is its seven rows back to back: its floats, row after row (the packet as a whole,
// not its first row, whose bounds end after four floats).
static_assert(sizeof(PlanePacket) == 7 * 4 * sizeof(float), "a packet is seven rows of four lanes");
CK_INLINE const float* PacketRows(const PlanePacket& p) { return reinterpret_cast<const float*>(&p); }

// Bit k set: plane k of the packet rejects the box, one plane after the other (the trace names
// each plane's signed distance).
CK_INLINE uint32 PacketRejects(const PlanePacket& p, const BoxLanes<float>& b) {
    const float* const rows = PacketRows(p);
    uint32 rejects = 0;
    for (int32 k = 0; k < 4; ++k) {
        const float v = PlaneSide(b, rows[k], rows[4 + k], rows[8 + k], rows[12 + k], rows[16 + k], rows[20 + k],
                                  rows[24 + k]);
        CK_TRACE(PlaneSide(k, v));
        rejects |= LaneBits(PlaneRejects(v)) << k;
    }
    return rejects;
}

// Packets copied for a range of instances (the lane pipeline's planes), two to a pair: row r of
// the pair holds row r of the first packet in lanes 0..3 and of the second in lanes 4..7, so the
// front end takes a plane's seven numbers from fixed offsets.
struct alignas(16) PacketPair {
    float rows[7][8];  // normalX, normalY, normalZ, distance, absNormalX, absNormalY, absNormalZ
};

CK_INLINE void StorePacket(PacketPair& pair, int32 half, const PlanePacket& p) {
    for (int32 r = 0; r < 7; ++r) __builtin_memcpy(&pair.rows[r][4 * half], PacketRows(p) + 4 * r, 4 * sizeof(float));
}

}  // namespace cullkit
