// Kernel sets: the instruction sets the sample loops are built for, and the
// one run-time choice among them.
//
// A kernels source (core/*_kernels.inc) is written once on GCC/Clang vector
// types and compiled once per kernel set by core/kernels_per_target.inc:
//   portable  the build's baseline (two doubles per vector: SSE2 on x86-64)
//   avx2      AVX2 with FMA (four doubles per vector), x86-64 only
// The process uses the widest set the processor has. KORVANE_KERNELS=portable
// in the environment forces the portable kernels (read once, at the first
// kernel call), so that a result can be reproduced on any host; tests choose
// a set with use_kernel_set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_HAS_AVX2_KERNELS 1
#else
#define KORVANE_HAS_AVX2_KERNELS 0
#endif

namespace korvane::core {

enum class KernelSet : std::uint8_t { Portable, Avx2 };

// "portable" or "avx2".
std::string_view kernel_set_name(KernelSet set);

// The sets this build has and the processor can run, narrowest first.
std::vector<KernelSet> available_kernel_sets();

// Makes every following kernel call of the process use `set`; throws
// std::invalid_argument for a set that is not available.
void use_kernel_set(KernelSet set);

// Back to the choice made from the processor and the environment.
void use_default_kernel_set();

namespace detail {
inline constexpr std::uint8_t kKernelSetUnchosen = 0xff;
extern std::atomic<std::uint8_t> g_kernel_set;
KernelSet choose_kernel_set();
}  // namespace detail

// The set the kernels run on now.
inline KernelSet active_kernel_set() {
    const std::uint8_t set = detail::g_kernel_set.load(std::memory_order_relaxed);
    if (set == detail::kKernelSetUnchosen) [[unlikely]] {
        return detail::choose_kernel_set();
    }
    return static_cast<KernelSet>(set);
}

}  // namespace korvane::core
