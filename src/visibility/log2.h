// Base-2 logarithm in double precision, without libm: exact at powers of two, -inf at +-0, +inf at
// +inf, NaN for negatives and NaN, within 1 ulp of the correctly rounded result elsewhere.
#pragma once

#include "frame/platform.h"

namespace cullkit {

double Log2(double x);

}  // namespace cullkit
