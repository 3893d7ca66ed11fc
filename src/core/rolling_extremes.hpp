// Centred rolling extremes of a column: the rolling maximum and minimum (NaNs
// skipped), the window geometry they share with the band judging, and the
// window-extreme method by doubling that its short-window pass runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace korvane::core {

// Centred rolling extremes over `window` rows (window >= 1), centred as
// pandas centres a window: row i sees rows i - (window - 1 - h) .. i + h with
// h = (window - 1) / 2, cut at both ends. NaNs are skipped; a window without
// any number gives NaN.
void rolling_max_centred(std::span<const double> in, std::size_t window, std::span<double> out);
void rolling_min_centred(std::span<const double> in, std::size_t window, std::span<double> out);

namespace detail {

// The rows a centred window of `window` rows reaches over a column of `n`
// rows; rows whose window reaches past the end or start are cut there.
struct CentredWindow {
    std::size_t before;  // rows before the centre row
    std::size_t after;   // rows after it

    CentredWindow(std::size_t window, std::size_t n) {
        // Beyond 2n + 1 rows every window already covers the whole column.
        const std::size_t w = std::min(window, 2 * n + 1);
        after = (w - 1) / 2;
        before = w - 1 - after;
    }
};

// Rows per stretch of window extremes (rounded to whole windows).
inline constexpr std::size_t kWindowStretch = 2048;

// The better of two values. Function objects rather than function pointers,
// so the loops inline them.
struct PickMax {
    double operator()(double a, double b) const { return std::max(a, b); }
};
struct PickMin {
    double operator()(double a, double b) const { return std::min(a, b); }
};

// Window extremes by doubling: `column` holds rows + length - 1 values, and
// on return its first `rows` entries hold the extreme of each run of
// `length` values starting there. After the pass with `run`, entry i holds
// the extreme of the 2 * run values from i; two overlapping powers of two
// then cover any length. Each pass reads ahead of what it writes, so it can
// work in place, and it vectorises.
template <typename Pick>
void doubling_extremes(double* column, std::size_t rows, std::size_t length, Pick pick) {
    std::size_t run = 1;
    std::size_t valid = rows + length - 1;
    for (; 2 * run <= length; run *= 2) {
        valid -= run;
        for (std::size_t i = 0; i < valid; ++i) column[i] = pick(column[i], column[i + run]);
    }
    const std::size_t offset = length - run;
    for (std::size_t i = 0; i < rows; ++i) column[i] = pick(column[i], column[i + offset]);
}

}  // namespace detail

}  // namespace korvane::core
