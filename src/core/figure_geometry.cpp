#include "core/figure_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/engineering.hpp"

namespace korvane::core {

double sum_ns(std::int64_t a, std::int64_t b) {
    return static_cast<double>(static_cast<__int128>(a) + static_cast<__int128>(b));
}

double midpoint_ns(std::int64_t a, std::int64_t b) {
    // Halving is exact in binary floating point (far from the subnormals), so
    // rounding the exact sum once and halving it rounds the exact midpoint.
    return sum_ns(a, b) / 2.0;
}

double view_right_edge(std::int64_t last_ns) { return static_cast<double>(last_ns) * 1.001; }

bool is_falling_step(double initial_value, double final_value) {
    return (final_value - initial_value) < 0;
}

double steady_state_arrow_height(double bottom, double top, bool falling) {
    return falling ? top - 0.03 * (top - bottom) : bottom + 0.03 * (top - bottom);
}

bool inside_view(double x, double y, double x0, double x1, double y0, double y1) {
    return std::min(x0, x1) <= x && x <= std::max(x0, x1) && std::min(y0, y1) <= y &&
           y <= std::max(y0, y1);
}

double midpoint(double a, double b) { return (a + b) / 2; }

std::string harmonic_peak_text(double freq, double mag, double phase_radians) {
    const double phase_degrees = phase_radians * 180 / std::numbers::pi;
    return "Freq: " + fixed_text(freq, 2) + "\nMag: " + fixed_text(mag, 2) +
           "\nPhase: " + fixed_text(phase_degrees, 2) + "\xC2\xB0";
}

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// Exact `whole > value`, as Python compares an int with a float: converting
// the whole number to a double would round it above 2^53.
bool whole_exceeds(std::int64_t whole, double value) {
    if (std::isnan(value)) return false;
    if (value >= kTwoTo63) return false;
    if (value < -kTwoTo63) return true;
    // For a whole number, whole > value exactly when whole > floor(value);
    // floor(value) lies in [-2^63, 2^63) and converts exactly.
    return whole > static_cast<std::int64_t>(std::floor(value));
}

}  // namespace

ScaleStep next_scale(std::int64_t scale, double magnitude) {
    // NaN fails the comparison and so is taken, and then cannot become a
    // whole number.
    if (whole_exceeds(scale, magnitude)) return {ScaleStep::Status::ok, scale};
    if (std::isnan(magnitude)) return {ScaleStep::Status::not_a_number, scale};
    if (!(magnitude < kTwoTo63)) return {ScaleStep::Status::too_large, scale};
    return {ScaleStep::Status::ok, static_cast<std::int64_t>(std::trunc(magnitude))};
}

double phasor_arrow_width(std::int64_t scale) {
    // The product is a whole number first (it may exceed int64_t) and is
    // rounded to a double once, before the division.
    return static_cast<double>(static_cast<__int128>(scale) * 7) / 277.0;
}

double degrees_to_radians(double degrees) { return degrees * std::numbers::pi / 180; }

}  // namespace korvane::core
