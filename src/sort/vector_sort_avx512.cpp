// The vectorised block sort for processors with AVX-512 (F, VL, DQ, BW): the same sort, with a
// vector's keys arranged for the partition by compress and expand in registers instead of the
// table, and the networks compiled with the wider instruction set.
#define CK_SORT_TARGET "avx2,bmi,bmi2,popcnt,avx512f,avx512vl,avx512dq,avx512bw"
#include "sort/vector_sort_kernels.h"

namespace cullkit {

namespace {

// The same arrangement by compressing in registers (AVX-512 VL): the left keys compressed to the
// bottom, the right keys compressed and then expanded into the lanes above them. Compress straight
// to memory is far slower on the processors measured, so both stay in registers.
struct CompressInRegisters {
    CK_SORT_INLINE static Keys8 Arrange(Keys8 v, uint32 left) {
        const uint8 leftMask = static_cast<uint8>(left);
        const Keys8 low = __builtin_ia32_compresssi256_mask(v, v, leftMask);
        const Keys8 right = __builtin_ia32_compresssi256_mask(v, v, static_cast<uint8>(~leftMask));
        const uint8 upper = static_cast<uint8>(0xFFu << __builtin_popcount(left));
        return __builtin_ia32_expandsi256_mask(right, low, upper);
    }
};

}  // namespace

void VectorSortAvx512(int32* a, int32 n, int32 depthLimit) { VectorSort<CompressInRegisters>(a, n, depthLimit); }

}  // namespace cullkit
