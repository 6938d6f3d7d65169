// Base-2 logarithm in double precision, without libm: exact at powers of two, -inf at +-0, +inf at
// +inf, NaN for negatives and NaN, within 1 ulp of the correctly rounded result elsewhere.
#pragma once

#include "frame/platform.h"

namespace cullkit {

// The mesh LOD's logarithm: the same double as Log2Series for every square root of a positive
// finite float (all 2^31 checked by scripts/check-log2), correctly rounded wherever it does not
// give way to Log2Series, in about a quarter of the instructions.
double Log2(double x);

// The atanh-series logarithm the mesh LOD has always used (within 1 ulp; not always correctly
// rounded). Log2 falls back to it near rounding boundaries and for zero, subnormals, negatives,
// infinities and NaN.
double Log2Series(double x);

#if defined(CULLKIT_TEST_HOOKS)
// Log2's table-driven path alone: true with the result in `result` when it decides the rounding,
// false where Log2 gives way to Log2Series. In the static form only, for tools/log2-check.
bool Log2FastPath(double x, double& result);
#endif

}  // namespace cullkit
