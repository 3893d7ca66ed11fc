/*
 * Picks the set of kernels to run and keeps the choice in one process-wide atomic byte. The byte
 * starts as unchosen; choose_kernel_set fills it from the processor's features and the
 * KORVANE_KERNELS variable, while use_kernel_set and use_default_kernel_set overwrite whatever it
 * holds. Relaxed ordering is enough because no other data is published through the byte.
 */
#include "core/kernel_sets.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvane::core {

namespace detail {
std::atomic<std::uint8_t> g_kernel_set{kKernelSetUnchosen};
}  // namespace detail

namespace {

bool processor_has(KernelSet set) {
    switch (set) {
        case KernelSet::Portable: return true;
        case KernelSet::Avx2:
#if KORVANE_HAS_AVX2_KERNELS
            // Both features are required, so a processor with AVX2 but no FMA stays on the
            // portable set.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
            return false;
#endif
    }
    return false;
}

// The widest available set, or the one KORVANE_KERNELS names when the
// processor has it.
KernelSet default_kernel_set() {
    const std::vector<KernelSet> sets = available_kernel_sets();
    if (const char* wanted = std::getenv("KORVANE_KERNELS")) {
        for (KernelSet set : sets) {
            if (kernel_set_name(set) == wanted) return set;
        }
    }
    // The list runs from Portable, which is always in it, to the widest set, so back() has an
    // element to return. An unknown or unavailable name in the variable also ends here, without an
    // error.
    return sets.back();
}

}  // namespace

std::string_view kernel_set_name(KernelSet set) {
    switch (set) {
        case KernelSet::Portable: return "portable";
        case KernelSet::Avx2: return "avx2";
    }
    return "unknown";
}

std::vector<KernelSet> available_kernel_sets() {
    std::vector<KernelSet> sets;
    for (KernelSet set : {KernelSet::Portable, KernelSet::Avx2}) {
        if (processor_has(set)) sets.push_back(set);
    }
    return sets;
}

void use_kernel_set(KernelSet set) {
    if (!processor_has(set)) {
        throw std::invalid_argument("kernel set not available here: " +
                                    std::string(kernel_set_name(set)));
    }
    detail::g_kernel_set.store(static_cast<std::uint8_t>(set), std::memory_order_relaxed);
}

void use_default_kernel_set() {
    detail::g_kernel_set.store(static_cast<std::uint8_t>(default_kernel_set()),
                               std::memory_order_relaxed);
}

KernelSet detail::choose_kernel_set() {
    // Threads that get here together all store the same choice.
    const KernelSet set = default_kernel_set();
    // The exchange succeeds only while the byte is still unchosen, so a set stored meanwhile by
    // use_kernel_set survives, and the reload returns whichever value stands.
    std::uint8_t expected = kKernelSetUnchosen;
    g_kernel_set.compare_exchange_strong(expected, static_cast<std::uint8_t>(set),
                                         std::memory_order_relaxed);
    return static_cast<KernelSet>(g_kernel_set.load(std::memory_order_relaxed));
}

}  // namespace korvane::core
