/*
 * Forwards the counting and band-writing loops to the active kernel set and supplies the two
 * helpers that streamed stores need. A caller asks stream_edges, which probes the middle of both
 * edge arrays through page_resident, hands the answer on as `stream`, and calls stream_done once
 * the rows are written. Counts and NaN sightings travel back through the caller's RowTally.
 */
#include "core/band_count.hpp"

#include "core/kernel_dispatch.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace korvane::core::detail {

#define KORVANE_KERNELS_SOURCE "core/band_count_kernels.inc"
#include "core/kernels_per_target.inc"

bool has_nan(const double* x, std::size_t n) { return KORVANE_DISPATCH(has_nan(x, n)); }

std::size_t count_within(const double* x, std::size_t n, double low, double high) {
    return KORVANE_DISPATCH(count_within(x, n, low, high));
}

std::size_t count_within(const double* x, const double* low, const double* high, std::size_t n) {
    return KORVANE_DISPATCH(count_within(x, low, high, n));
}

bool page_resident(const void* at) {
#if defined(__linux__)
    // Asked once and kept for later calls. A failed sysconf gives -1, which becomes all ones here;
    // the power-of-two test below rejects that, so the answer is then true.
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || (page & (page - 1)) != 0) return true;
    // mincore takes only a page-aligned address. Clearing the low bits gives it: with 4096-byte
    // pages, 0x12345 becomes 0x12000.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
    unsigned char state = 0;
    if (mincore(reinterpret_cast<void*>(start), 1, &state) != 0) return true;
    // Only the lowest bit of the state byte tells residency; the other bits are masked off.
    return (state & 1) != 0;
#else
    (void)at;
    return true;
#endif
}

void stream_done() {
#if defined(__x86_64__)
    // Non-temporal stores on x86 are weakly ordered, so without this fence a later store could
    // become visible to another thread before the edges do.
    _mm_sfence();
#endif
}

void band_rows(const double* x, const double* reference, std::size_t n, double tol, double* upper,
               double* lower, RowTally& tally, bool stream) {
    // The run-time flag picks one of two template instantiations here, once per call, so it need
    // not be tested for each row.
    if (stream) {
        KORVANE_DISPATCH(band_rows<true>(x, reference, n, tol, upper, lower, tally));
    } else {
        KORVANE_DISPATCH(band_rows<false>(x, reference, n, tol, upper, lower, tally));
    }
}

void constant_band_rows(const double* x, std::size_t n, double upper_value, double lower_value,
                        double* upper, double* lower, RowTally& tally, bool stream) {
    if (stream) {
        KORVANE_DISPATCH(
            constant_band_rows<true>(x, n, upper_value, lower_value, upper, lower, tally));
    } else {
        KORVANE_DISPATCH(
            constant_band_rows<false>(x, n, upper_value, lower_value, upper, lower, tally));
    }
}

void widen_rows(const double* x, std::size_t n, double tol, double* upper, double* lower,
                RowTally& tally) {
    // The same arrays serve as extremes and as edges, so a kernel has to read a row's extremes
    // before it stores that row's edges.
    KORVANE_DISPATCH(widen_rows_to<false>(x, n, tol, upper, lower, upper, lower, tally));
}

void widen_rows_to(const double* x, std::size_t n, double tol, const double* high,
                   const double* low, double* upper, double* lower, RowTally& tally, bool stream) {
    if (stream) {
        KORVANE_DISPATCH(widen_rows_to<true>(x, n, tol, high, low, upper, lower, tally));
    } else {
        KORVANE_DISPATCH(widen_rows_to<false>(x, n, tol, high, low, upper, lower, tally));
    }
}

void ramp_band_rows(const double* x, std::size_t first, std::size_t n, std::ptrdiff_t upper_shift,
                    std::ptrdiff_t lower_shift, double step, double start, double tol,
                    double* upper, double* lower, RowTally& tally, bool stream) {
    if (stream) {
        KORVANE_DISPATCH(ramp_band_rows<true>(x, first, n, upper_shift, lower_shift, step, start,
                                              tol, upper, lower, tally));
    } else {
        KORVANE_DISPATCH(ramp_band_rows<false>(x, first, n, upper_shift, lower_shift, step, start,
                                               tol, upper, lower, tally));
    }
}

void ramp_rows(std::size_t first, std::size_t rows, double step, double start, double* out) {
    KORVANE_DISPATCH(ramp_rows(first, rows, step, start, out));
}

}  // namespace korvane::core::detail
