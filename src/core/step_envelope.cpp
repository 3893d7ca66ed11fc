/*
 * Judges a step signal against a pair of switching envelopes. Four independent, stateless helpers
 * find the first sample inside a band or the first row at a time, count the samples between the
 * envelopes, and tell a rising step from a falling one. The count cuts the signal at both switch
 * positions and adds up one band count per stretch.
 */
#include "core/step_envelope.hpp"

#include "core/band_count.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::core {

namespace {

std::size_t count_between(std::span<const double> values, std::size_t begin, std::size_t end,
                          double low, double high) {
    return detail::count_within(values.data() + begin, end - begin, low, high);
}

}  // namespace

std::size_t first_in_band(std::span<const double> values, double low, double high) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!(v > high) && !(v < low)) return i;
    }
    return values.size();
}

std::size_t first_at_or_after(std::span<const int64_t> times, int64_t t) {
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) -
                                    times.begin());
}

std::size_t count_inside_step_envelope(std::span<const double> values,
                                       const StepEnvelope& envelope) {
    const std::size_t n = values.size();
    // A switch past the end is cut to n, so the "from" bound holds to the last sample and no
    // stretch reads beyond the data.
    const std::size_t top = std::min(envelope.top_switch, n);
    const std::size_t bottom = std::min(envelope.bottom_switch, n);
    // Three stretches, each with one fixed pair of bounds.
    const std::size_t a = std::min(top, bottom);
    const std::size_t b = std::max(top, bottom);
    // With top_switch 3 and bottom_switch 5, rows 3 and 4 pair to_high with from_low. Equal
    // switches make this stretch empty, so its bounds then don't matter.
    const double middle_low = bottom <= a ? envelope.to_low : envelope.from_low;
    const double middle_high = top <= a ? envelope.to_high : envelope.from_high;
    return count_between(values, 0, a, envelope.from_low, envelope.from_high) +
           count_between(values, a, b, middle_low, middle_high) +
           count_between(values, b, n, envelope.to_low, envelope.to_high);
}

bool step_rises(double from_low, double from_high, double to_low, double to_high) {
    // Each edge is halved before adding, since the sum of two huge finite edges could overflow to
    // infinity.
    const double from_centre = from_low / 2 + from_high / 2;
    const double to_centre = to_low / 2 + to_high / 2;
    // -inf and +inf add up to NaN, so a band open on both sides lands here; a NaN edge does too,
    // and makes the comparisons it enters false.
    if (std::isnan(from_centre) || std::isnan(to_centre)) {
        return to_low >= from_low && to_high >= from_high;
    }
    if (from_centre == to_centre && std::isinf(from_centre)) {
        return from_centre > 0 ? to_low >= from_low : to_high >= from_high;
    }
    return to_centre >= from_centre;
}

}  // namespace korvane::core
