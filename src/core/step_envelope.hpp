// Judging a step: where the judged part starts, the top and bottom envelopes
// that switch from the "from" band to the "to" band at given instants, and
// the count of samples between them (the verdict texts are in
// report_texts.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::core {

// Position of the first sample that lies neither above `high` nor below `low`
// (a NaN sample compares false both ways and so counts as inside); the size
// of `values` when there is none.
std::size_t first_in_band(std::span<const double> values, double low, double high);

// Position of the first time at or after `t` in a non-decreasing grid (the
// first row that a label slice starting at `t` keeps).
std::size_t first_at_or_after(std::span<const int64_t> times, int64_t t);

// Envelopes over a judged signal: rows before `top_switch` are capped by
// from_high, later ones by to_high; rows before `bottom_switch` are floored
// by from_low, later ones by to_low.
struct StepEnvelope {
    double from_low;
    double from_high;
    double to_low;
    double to_high;
    std::size_t top_switch;
    std::size_t bottom_switch;
};

// Whether a step from the band [from_low, from_high] to [to_low, to_high]
// goes up (equal bands count as up): the "to" band's centre is at or above
// the "from" band's. Bands that reach to infinity are compared where their
// centres cannot be: two bands open above by their lower edges, two open
// below by their upper edges, and a band open on both sides by both edges.
bool step_rises(double from_low, double from_high, double to_low, double to_high);

// Samples with bottom <= value <= top (a NaN sample is outside).
std::size_t count_inside_step_envelope(std::span<const double> values,
                                       const StepEnvelope& envelope);

}  // namespace korvane::core
