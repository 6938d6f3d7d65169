// Float lanes of the visibility rules: one float (the exact per-instance path and the traced
// build), four in an SSE register, and the eight lanes of the lane pipeline's group: two SSE
// registers on the x86-64 baseline (F32x4x2), one 256-bit register for AVX2 and AVX-512 (F32x8). The rules (rules.inc) are written once as templates over the lane type F;
// their arithmetic is the operators of F, which the compiler's vector extensions give every type
// here, so each lane takes the scalar rule's operations in its order and rounds as it does.
//
// Each operation the operators do not give stands here once per type, the scalar twin first:
// the splat, the unaligned load and store, the lane masks (`bool` for one lane, all-ones words for
// the vectors), select, square root, the lane bits and the shuffles of the box transpose. The eight-lane forms carry the AVX target, so
// they are inlined only into functions compiled for AVX or wider (the kernels), and a 256-bit value
// never crosses a call between functions of different targets.
//
// Built on the compiler's vector types and builtins rather than <immintrin.h>, whose GCC version
// drags in <stdlib.h> through mm_malloc.h.
#pragma once

#include "frame/platform.h"

namespace cullkit {

typedef float F32x4 __attribute__((vector_size(16)));
typedef int M32x4 __attribute__((vector_size(16)));
typedef float F32x8 __attribute__((vector_size(32)));
typedef int M32x8 __attribute__((vector_size(32)));
// Loads through these carry no alignment: host rows are only 4-byte aligned, and the Windows ABI
// aligns the stack to 16 bytes only.
typedef float F32x4Unaligned __attribute__((vector_size(16), aligned(4)));
typedef float F32x8Unaligned __attribute__((vector_size(32), aligned(4)));
typedef int M32x8Unaligned __attribute__((vector_size(32), aligned(4)));
// Integer lanes: 32-bit ones share the mask types (uint32 the one-lane twin), 64-bit ones for the
// scene masks (uint64 the twin).
typedef long long I64x4 __attribute__((vector_size(32)));
// Its lane mask: the compiler's type for a compare of two I64x4 (long lanes on Linux, long long
// on Windows).
template <class V>
V LaneValue();  // never defined: names a value for the type below
using M64x4 = decltype(LaneValue<I64x4>() == LaneValue<I64x4>());

#define CK_LANES8 inline __attribute__((always_inline, target("avx")))

// Eight lanes in two SSE registers, for the baseline's lane group: lane k is lane k % 4 of half
// k / 4, as in the halves of an F32x8. Each operator is the four-lane one on either half, so every
// lane rounds as the scalar rule does.
struct F32x4x2 {
    F32x4 lo, hi;
};
struct M32x4x2 {
    M32x4 lo, hi;
};

#define CK_PAIR_OPERATOR(T, R, op) \
    CK_INLINE R operator op(T a, T b) { return R{a.lo op b.lo, a.hi op b.hi}; }
CK_PAIR_OPERATOR(F32x4x2, F32x4x2, +)
CK_PAIR_OPERATOR(F32x4x2, F32x4x2, -)
CK_PAIR_OPERATOR(F32x4x2, F32x4x2, *)
CK_PAIR_OPERATOR(F32x4x2, F32x4x2, /)
CK_PAIR_OPERATOR(F32x4x2, M32x4x2, <)
CK_PAIR_OPERATOR(F32x4x2, M32x4x2, >)
CK_PAIR_OPERATOR(F32x4x2, M32x4x2, !=)
CK_PAIR_OPERATOR(M32x4x2, M32x4x2, &)
CK_PAIR_OPERATOR(M32x4x2, M32x4x2, |)
CK_PAIR_OPERATOR(M32x4x2, M32x4x2, >>)
CK_PAIR_OPERATOR(M32x4x2, M32x4x2, ==)
CK_PAIR_OPERATOR(M32x4x2, M32x4x2, <)
CK_PAIR_OPERATOR(M32x4x2, M32x4x2, >)
#undef CK_PAIR_OPERATOR
CK_INLINE M32x4x2 operator~(M32x4x2 a) { return M32x4x2{~a.lo, ~a.hi}; }
CK_INLINE M32x4x2& operator|=(M32x4x2& a, M32x4x2 b) { return a = a | b; }

template <class F>
struct LaneTraits;
template <>
struct LaneTraits<float> {
    using Mask = bool;
    static constexpr int32 kLanes = 1;
};
template <>
struct LaneTraits<F32x4> {
    using Mask = M32x4;
    static constexpr int32 kLanes = 4;
};
template <>
struct LaneTraits<F32x8> {
    using Mask = M32x8;
    static constexpr int32 kLanes = 8;
};
template <>
struct LaneTraits<F32x4x2> {
    using Mask = M32x4x2;
    static constexpr int32 kLanes = 8;
};
template <class F>
using MaskOf = typename LaneTraits<F>::Mask;

// x in every lane.
template <class F>
F Splat(float x);
template <>
CK_INLINE float Splat<float>(float x) {
    return x;
}
template <>
CK_INLINE F32x4 Splat<F32x4>(float x) {
    return F32x4{x, x, x, x};
}
template <>
CK_LANES8 F32x8 Splat<F32x8>(float x) {
    return F32x8{x, x, x, x, x, x, x, x};
}
template <>
CK_INLINE F32x4x2 Splat<F32x4x2>(float x) {
    return F32x4x2{Splat<F32x4>(x), Splat<F32x4>(x)};
}

// An integer in every integer lane.
template <class I>
I SplatInt(uint64 x);
template <>
CK_INLINE uint32 SplatInt<uint32>(uint64 x) {
    return static_cast<uint32>(x);
}
template <>
CK_INLINE uint64 SplatInt<uint64>(uint64 x) {
    return x;
}
template <>
CK_LANES8 M32x8 SplatInt<M32x8>(uint64 x) {
    const auto v = static_cast<int>(static_cast<uint32>(x));
    return M32x8{v, v, v, v, v, v, v, v};
}
template <>
CK_LANES8 I64x4 SplatInt<I64x4>(uint64 x) {
    const auto v = static_cast<long long>(x);
    return I64x4{v, v, v, v};
}
template <>
CK_INLINE M32x4x2 SplatInt<M32x4x2>(uint64 x) {
    const auto v = static_cast<int>(static_cast<uint32>(x));
    return M32x4x2{M32x4{v, v, v, v}, M32x4{v, v, v, v}};
}

// The lanes' count of floats from p, unaligned.
template <class F>
F Load(const float* p);
template <>
CK_INLINE float Load<float>(const float* p) {
    return *p;
}
template <>
CK_INLINE F32x4 Load<F32x4>(const float* p) {
    return *reinterpret_cast<const F32x4Unaligned*>(p);
}
template <>
CK_LANES8 F32x8 Load<F32x8>(const float* p) {
    return *reinterpret_cast<const F32x8Unaligned*>(p);
}
template <>
CK_INLINE F32x4x2 Load<F32x4x2>(const float* p) {
    return F32x4x2{Load<F32x4>(p), Load<F32x4>(p + 4)};
}

// The eight lanes to p, unaligned.
CK_LANES8 void Store(F32x8 x, float* p) { *reinterpret_cast<F32x8Unaligned*>(p) = x; }
CK_INLINE void Store(F32x4x2 x, float* p) {
    *reinterpret_cast<F32x4Unaligned*>(p) = x.lo;
    *reinterpret_cast<F32x4Unaligned*>(p + 4) = x.hi;
}

// Eight 32-bit integers from p and to p, unaligned, in integer lanes.
typedef int M32x4Unaligned __attribute__((vector_size(16), aligned(4)));
template <class M>
M LoadInts(const int32* p);
template <>
CK_LANES8 M32x8 LoadInts<M32x8>(const int32* p) {
    return *reinterpret_cast<const M32x8Unaligned*>(p);
}
template <>
CK_INLINE M32x4x2 LoadInts<M32x4x2>(const int32* p) {
    return M32x4x2{*reinterpret_cast<const M32x4Unaligned*>(p), *reinterpret_cast<const M32x4Unaligned*>(p + 4)};
}
CK_LANES8 void StoreInts(M32x8 x, int32* p) { *reinterpret_cast<M32x8Unaligned*>(p) = x; }
CK_INLINE void StoreInts(M32x4x2 x, int32* p) {
    *reinterpret_cast<M32x4Unaligned*>(p) = x.lo;
    *reinterpret_cast<M32x4Unaligned*>(p + 4) = x.hi;
}

// The same from p aligned to the vector's size (a memory operand of an SSE multiply must be).
template <class F>
F LoadAligned(const float* p);
template <>
CK_INLINE float LoadAligned<float>(const float* p) {
    return *p;
}
template <>
CK_INLINE F32x4 LoadAligned<F32x4>(const float* p) {
    return *reinterpret_cast<const F32x4*>(p);
}

// Lane masks: a compare of two F gives MaskOf<F>; these combine them. Every ordered compare with a
// NaN is false in every lane type, as in the scalar rule.
CK_INLINE bool And(bool a, bool b) { return a & b; }
CK_INLINE M32x4 And(M32x4 a, M32x4 b) { return a & b; }
CK_LANES8 M32x8 And(M32x8 a, M32x8 b) { return a & b; }
CK_INLINE M32x4x2 And(M32x4x2 a, M32x4x2 b) { return a & b; }

CK_INLINE bool Or(bool a, bool b) { return a | b; }
CK_INLINE M32x4 Or(M32x4 a, M32x4 b) { return a | b; }
CK_LANES8 M32x8 Or(M32x8 a, M32x8 b) { return a | b; }
CK_INLINE M32x4x2 Or(M32x4x2 a, M32x4x2 b) { return a | b; }

CK_INLINE bool AndNot(bool a, bool b) { return a & !b; }  // a and not b
CK_INLINE M32x4 AndNot(M32x4 a, M32x4 b) { return a & ~b; }
CK_LANES8 M32x8 AndNot(M32x8 a, M32x8 b) { return a & ~b; }
CK_INLINE M32x4x2 AndNot(M32x4x2 a, M32x4x2 b) { return M32x4x2{a.lo & ~b.lo, a.hi & ~b.hi}; }

// a where m is set, else b.
CK_INLINE float Select(bool m, float a, float b) { return m ? a : b; }
CK_INLINE F32x4 Select(M32x4 m, F32x4 a, F32x4 b) { return m ? a : b; }
CK_LANES8 F32x8 Select(M32x8 m, F32x8 a, F32x8 b) { return m ? a : b; }
CK_INLINE F32x4x2 Select(M32x4x2 m, F32x4x2 a, F32x4x2 b) {
    return F32x4x2{Select(m.lo, a.lo, b.lo), Select(m.hi, a.hi, b.hi)};
}

// Correctly rounded square root (sqrtss, sqrtps): the same bits in every lane type.
CK_INLINE float Sqrt(float x) { return __builtin_sqrtf(x); }
CK_INLINE F32x4 Sqrt(F32x4 x) { return __builtin_ia32_sqrtps(x); }
CK_LANES8 F32x8 Sqrt(F32x8 x) { return __builtin_ia32_sqrtps256(x); }
CK_INLINE F32x4x2 Sqrt(F32x4x2 x) { return F32x4x2{Sqrt(x.lo), Sqrt(x.hi)}; }

// Bit k set: lane k of the mask is set.
CK_INLINE uint32 LaneBits(bool m) { return m ? 1u : 0u; }
CK_INLINE uint32 LaneBits(M32x4 m) { return static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<F32x4>(m))); }
CK_LANES8 uint32 LaneBits(M32x8 m) {
    return static_cast<uint32>(__builtin_ia32_movmskps256(reinterpret_cast<F32x8>(m)));
}
CK_LANES8 uint32 LaneBits(M64x4 m) {
    typedef double F64x4 __attribute__((vector_size(32)));
    return static_cast<uint32>(__builtin_ia32_movmskpd256(reinterpret_cast<F64x4>(m)));
}
CK_INLINE uint32 LaneBits(M32x4x2 m) { return LaneBits(m.lo) | LaneBits(m.hi) << 4; }

// Lane k set where bit k of `bits` is.
template <class M>
M LanesOfBits(uint32 bits);
template <>
CK_LANES8 M32x8 LanesOfBits<M32x8>(uint32 bits) {
    return (SplatInt<M32x8>(bits) & M32x8{1, 2, 4, 8, 16, 32, 64, 128}) != SplatInt<M32x8>(0);
}
template <>
CK_INLINE M32x4x2 LanesOfBits<M32x4x2>(uint32 bits) {
    const M32x4x2 b = SplatInt<M32x4x2>(bits);
    const M32x4 zero{};
    return M32x4x2{(b.lo & M32x4{1, 2, 4, 8}) != zero, (b.hi & M32x4{16, 32, 64, 128}) != zero};
}

// Eight lanes from two four-lane halves (lanes 0..3, lanes 4..7), float or integer.
template <class V, class H>
V JoinHalves(H lo, H hi);
template <>
CK_LANES8 F32x8 JoinHalves<F32x8, F32x4>(F32x4 lo, F32x4 hi) {
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
template <>
CK_INLINE F32x4x2 JoinHalves<F32x4x2, F32x4>(F32x4 lo, F32x4 hi) {
    return F32x4x2{lo, hi};
}
template <>
CK_LANES8 M32x8 JoinHalves<M32x8, M32x4>(M32x4 lo, M32x4 hi) {
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
template <>
CK_INLINE M32x4x2 JoinHalves<M32x4x2, M32x4>(M32x4 lo, M32x4 hi) {
    return M32x4x2{lo, hi};
}

// The box transpose's steps (the lane group's TransposeBoxes) within each four-lane half: the
// unpack and move-half shuffles of SSE.
CK_LANES8 F32x8 UnpackLow(F32x8 a, F32x8 b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13); }
CK_INLINE F32x4x2 UnpackLow(F32x4x2 a, F32x4x2 b) {
    return F32x4x2{__builtin_shufflevector(a.lo, b.lo, 0, 4, 1, 5), __builtin_shufflevector(a.hi, b.hi, 0, 4, 1, 5)};
}
CK_LANES8 F32x8 UnpackHigh(F32x8 a, F32x8 b) { return __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15); }
CK_INLINE F32x4x2 UnpackHigh(F32x4x2 a, F32x4x2 b) {
    return F32x4x2{__builtin_shufflevector(a.lo, b.lo, 2, 6, 3, 7), __builtin_shufflevector(a.hi, b.hi, 2, 6, 3, 7)};
}
CK_LANES8 F32x8 MoveLow(F32x8 a, F32x8 b) { return __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13); }
CK_INLINE F32x4x2 MoveLow(F32x4x2 a, F32x4x2 b) {
    return F32x4x2{__builtin_shufflevector(a.lo, b.lo, 0, 1, 4, 5), __builtin_shufflevector(a.hi, b.hi, 0, 1, 4, 5)};
}
CK_LANES8 F32x8 MoveHigh(F32x8 a, F32x8 b) { return __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15); }
CK_INLINE F32x4x2 MoveHigh(F32x4x2 a, F32x4x2 b) {
    return F32x4x2{__builtin_shufflevector(a.lo, b.lo, 2, 3, 6, 7), __builtin_shufflevector(a.hi, b.hi, 2, 3, 6, 7)};
}

}  // namespace cullkit
