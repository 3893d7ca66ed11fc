// Positions, sizes and annotation texts of the plotting module's figures.
// Times are nanosecond counts (the x data of time axes); everything else is
// in data units of the figure.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::core {

// ---- step-response figure --------------------------------------------------

// Sum of two nanosecond times, exact before it is rounded once to a double
// (no int64 overflow near the ends of the span range).
double sum_ns(std::int64_t a, std::int64_t b);

// Midpoint of two nanosecond times, correctly rounded from the exact sum.
double midpoint_ns(std::int64_t a, std::int64_t b);

// Right edge of the view: the last sample time times 1.001, so the view ends
// 0.1 % of the absolute last time after it.
double view_right_edge(std::int64_t last_ns);

// A step is falling when the final value lies below the initial one; equal
// values and differences that are not a number count as rising.
bool is_falling_step(double initial_value, double final_value);

// Height of the steady-state arrow: 3 % of the y range inside the bottom edge
// for a rising step, inside the top edge for a falling one.
double steady_state_arrow_height(double bottom, double top, bool falling);

// Whether a point lies in the view [x0, x1] x [y0, y1] (edges included, limits
// in either order); a point with a NaN coordinate lies nowhere.
bool inside_view(double x, double y, double x0, double x1, double y0, double y1);

// (a + b) / 2 for data values.
double midpoint(double a, double b);

// ---- frequency-content figure ----------------------------------------------

// Text box of one spectrum peak: frequency, magnitude and phase (given in
// radians, shown in degrees), each with two decimals, on three lines.
std::string harmonic_peak_text(double freq, double mag, double phase_radians);

// ---- phasor diagram ----------------------------------------------------------

// One step of the diagram's scale: the whole number that stays (when it
// exceeds the magnitude) or the magnitude truncated toward zero. A magnitude
// that cannot be held as a signed 64-bit whole number is reported instead.
struct ScaleStep {
    enum class Status { ok, not_a_number, too_large };
    Status status = Status::ok;
    std::int64_t scale = 0;
};
ScaleStep next_scale(std::int64_t scale, double magnitude);

// Arrow width shared by every arrow of a diagram: 7 * scale / 277, so a
// largest magnitude of 277 draws arrows 7 data units wide.
double phasor_arrow_width(std::int64_t scale);

// Degrees to radians as angle * pi / 180.
double degrees_to_radians(double degrees);

// Label direction: 7 degrees counter-clockwise from the phasor's own angle.
inline constexpr double kLabelTurnDegrees = 7.0;

}  // namespace korvane::core
