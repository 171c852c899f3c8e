// The gas evaluation keeps intermediate values in x87 extended precision (a 64-bit
// significand) and only rounds where a value is stored; the results are defined bit
// for bit by that arithmetic. A target whose long double is narrower would print
// different numbers, so it is refused at compile time.
#pragma once

#include <cfloat>
#include <limits>

static_assert(
    std::numeric_limits<long double>::digits == 64 && LDBL_MANT_DIG == 64,
    "kesto-eval needs x86-64 extended precision: long double must have a 64-bit "
    "significand (x87 80-bit format). Build for x86/x86-64 with GCC, Clang or MinGW-w64.");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "kesto-eval needs IEEE 754 float and double");
#if defined(__FAST_MATH__)
#error "kesto-eval must not be built with -ffast-math: its results depend on exact IEEE rounding"
#endif

// Extended-precision value of the same type throughout the evaluation code.
using ext_t = long double;
