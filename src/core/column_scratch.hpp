// What the column kernels share: the size check of the spans they are handed
// and uninitialised scratch columns.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace korvane::core::detail {

// Throws std::invalid_argument with `what` when the sizes differ.
inline void require_same_size(std::size_t a, std::size_t b, const char* what) {
    if (a != b) throw std::invalid_argument(what);
}

// Uninitialised scratch column: the kernels write every entry before reading.
inline std::unique_ptr<double[]> scratch(std::size_t n) {
    return std::unique_ptr<double[]>(new double[n]);
}

}  // namespace korvane::core::detail
