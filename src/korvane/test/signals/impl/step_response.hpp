// Shared by the step-response sources of korvane.test.signals.impl:
//   step_response.cpp  StepInfo and stepinfo: the arguments, the evaluated
//                      part, the step and the record
//   step_groups.cpp    the measurement groups: rise, settling, peak and
//                      overshoot, the steady state and its ripple
//
// The samples are read by the shared reader (measured_samples): the core
// (core/step_response.hpp) measures their float64 numbers, the record
// reports the signal's own elements at the positions it finds, and the
// figures derived from them are computed as the float64 numbers are (numpy
// integers and float64 samples as their own elements).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "analysis.hpp"
#include "core/step_response.hpp"

namespace korvane::analysis::step_measurement {

// What a measurement that could not be made stores instead.
constexpr long kMissing = 999999999;

py::object add(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);
py::object multiply(py::handle a, py::handle b);
py::object divide(py::handle a, py::handle b);
bool less(py::handle a, py::handle b);

// A sample as the measurement computes with it (see step_response.cpp).
py::object measured_number(py::handle sample);

void warn(const std::string& text);

// A stretch of the measured signal: the positions [offset, offset + length)
// of its samples and of its time index.
struct Stretch {
    const MeasuredSamples* samples;
    py::object index;
    // The nanosecond ticks of `index` when it is a sorted nanosecond index: a
    // label is then the Timedelta of its tick, what index[k] gives, for half
    // the cost. None otherwise.
    py::object ticks;
    std::size_t offset;
    std::size_t length;

    py::object label(std::size_t k) const;
    // The last label; the host's IndexError on an empty stretch.
    py::object last_label() const;
    // The sample as the record reports it: the signal's own element, NaN for
    // a missing one.
    py::object value(std::size_t k) const;
    // The sample as the figures are computed with it.
    py::object number(std::size_t k) const;
    std::span<const double> span() const { return samples->values.subspan(offset, length); }
    Stretch part(std::size_t begin, std::size_t end) const {
        return Stretch{samples, index, ticks, offset + begin, end - begin};
    }
};

// The step the groups measure: its values as the record reports them and as
// the figures are computed with them.
struct Step {
    py::object initial_value;
    py::object final_value;
    py::object initial;
    py::object final;
    py::object amplitude;  // final - initial
    bool falling;
};

// The evaluated part, scanned by the core once: against the settling band
// when the settling group gets that far, else without a band.
class EvaluatedScan {
public:
    explicit EvaluatedScan(const Stretch& evaluated) : evaluated_(evaluated) {}
    const core::EvaluatedPart& against(double band_low, double band_high);
    const core::EvaluatedPart& any();

private:
    const Stretch& evaluated_;
    std::optional<core::EvaluatedPart> part_;
};

struct Rise {
    py::object start, end, time;
};
Rise measure_rise_group(const Stretch& evaluated, const Step& step, py::handle levels);

py::object measure_settling_group(const Stretch& evaluated, EvaluatedScan& scan,
                                  py::handle band);

struct Peak {
    py::object peak, peak_time, low_peak, low_peak_time;
    py::object overshoot, overshoot_abs, undershoot, undershoot_abs;
};
Peak measure_peak_group(const Stretch& evaluated, EvaluatedScan& scan, const Step& step);

struct SteadyState {
    py::object average;
    py::object ripple_abs, ripple_high, ripple_high_time, ripple_low, ripple_low_time;
};
// The steady state over the window (start, end) of the evaluated part: the
// average (not guarded) and the ripple (guarded).
SteadyState measure_steady_state_group(const Stretch& evaluated, EvaluatedScan& scan,
                                       py::handle window_start, py::handle window_end);

}  // namespace korvane::analysis::step_measurement
