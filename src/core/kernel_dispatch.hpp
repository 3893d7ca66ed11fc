// For sources that hold kernels: what core/kernels_per_target.inc needs at
// file scope, and the call of a kernel in the active set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel_sets.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

// Calls a kernel of the kernels source included through
// core/kernels_per_target.inc in the active set: KORVANE_DISPATCH(f(a, b)).
#if KORVANE_HAS_AVX2_KERNELS
#define KORVANE_DISPATCH(...)                                                 \
    (::korvane::core::active_kernel_set() == ::korvane::core::KernelSet::Avx2 \
         ? kernels_avx2::__VA_ARGS__                                          \
         : kernels_portable::__VA_ARGS__)
#else
#define KORVANE_DISPATCH(...) (kernels_portable::__VA_ARGS__)
#endif
