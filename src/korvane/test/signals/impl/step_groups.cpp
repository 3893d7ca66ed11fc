// The measurement groups of stepinfo (korvane.test.signals.impl): rise,
// settling, peak and overshoot, and the steady state with its ripple. Each
// group but the steady-state average is guarded: an Exception in it, or a
// measurement the core could not make, becomes a warning and the group's
// substitutes.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "step_response.hpp"

namespace korvane::analysis::step_measurement {

namespace {

using namespace pybind11::literals;

constexpr const char* kRiseProblem = "Problem finding rise time: ";
constexpr const char* kSettlingProblem = "Problem finding settling time: ";
constexpr const char* kPeakProblem = "Problem finding peak and overshoot: ";
constexpr const char* kRippleProblem = "Problem finding ripple: ";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A measurement the core could not make; ends its group as an exception would.
struct MeasurementFailed {
    std::string text;
};

// The value is copied out: a measurement is often a temporary that ends with
// the full expression, so a reference into it would dangle.
template <typename T>
T value_or_fail(const core::Measured<T>& measured) {
    if (!measured.ok()) throw MeasurementFailed{measured.error()};
    return measured.value();
}

// Runs one guarded group; the text of what ended it, if anything did.
// Anything that is not an Exception (KeyboardInterrupt, SystemExit) passes.
template <typename Body>
std::optional<std::string> guarded(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::str(error.value()).cast<std::string>();
    } catch (const MeasurementFailed& failed) {
        return failed.text;
    }
}

std::string format_text(py::handle value) {
    return py::str("{}").format(value).cast<std::string>();
}

py::object validated_band(py::handle band) {
    return g_module.global(PYGLUE_NAME("utils")).attr("validate_range")(band);
}

py::object missing() { return py::int_(kMissing); }

// Positions [begin, end) of the window (start, end), both included, in the
// evaluated part, as its label slice selects them.
core::PositionRange window_positions(const Stretch& evaluated, py::handle start, py::handle end) {
    const std::optional<std::int64_t> start_ns = span_nanoseconds(start);
    const std::optional<std::int64_t> end_ns = span_nanoseconds(end);
    if (!evaluated.ticks.is_none() && start_ns && end_ns) {
        const pyglue::TimeTicks ticks = *pyglue::time_ticks(evaluated.index);
        return core::label_range(ticks.ticks.subspan(evaluated.offset, evaluated.length), start_ns,
                                 end_ns);
    }
    py::object index = label_slice(evaluated.index, py::int_(evaluated.offset), py::none());
    py::object rows = index.attr("slice_indexer")(start, end);
    auto bound = [&](const char* name, std::size_t open) {
        py::object at = rows.attr(name);
        return at.is_none() ? open : at.cast<std::size_t>();
    };
    const std::size_t begin = bound("start", 0);
    const std::size_t stop = bound("stop", evaluated.length);
    return core::PositionRange{begin, stop < begin ? begin : stop};
}

}  // namespace

const core::EvaluatedPart& EvaluatedScan::against(double band_low, double band_high) {
    py::gil_scoped_release unlocked;
    part_.emplace(evaluated_.span(), band_low, band_high);
    return *part_;
}

const core::EvaluatedPart& EvaluatedScan::any() {
    if (!part_) against(kNaN, kNaN);
    return *part_;
}

// Rise: the first samples beyond the two levels, in the step's direction.
Rise measure_rise_group(const Stretch& evaluated, const Step& step, py::handle levels) {
    Rise rise;
    const auto problem = guarded([&] {
        py::object start_value = add(step.initial, item(levels, 0));
        py::object end_value = add(step.initial, item(levels, 1));
        // Each level as the band (v, v) the region search takes.
        const Py_ssize_t side = step.falling ? 0 : 1;
        const double start_level = pyglue::to_double(item(validated_band(start_value), side));
        const double end_level = pyglue::to_double(item(validated_band(end_value), side));
        const std::string name =
            format_text(evaluated.samples->series.attr(PYGLUE_NAME("name")));
        const std::string start_text = format_text(start_value);
        const std::string end_text = format_text(end_value);
        std::optional<core::Measured<core::RisePositions>> found;
        {
            py::gil_scoped_release unlocked;
            found = core::measure_rise(evaluated.span(), step.falling, start_level, end_level,
                                       core::RiseTexts{name, start_text, end_text});
        }
        const core::RisePositions at = value_or_fail(*found);
        py::object td = g_module.global(PYGLUE_NAME("td"));
        rise.start = td(evaluated.label(at.start), "alias"_a = py::none());
        rise.end = td(evaluated.label(at.end), "alias"_a = py::none());
        rise.time = subtract(rise.end, rise.start);
    });
    if (problem) {
        warn(kRiseProblem + *problem);
        rise.start = rise.end = rise.time = evaluated.last_label();
    }
    return rise;
}

// Settling: to the last entry into the band, from the first evaluated time.
py::object measure_settling_group(const Stretch& evaluated, EvaluatedScan& scan,
                                  py::handle band) {
    py::object settling_time;
    const auto problem = guarded([&] {
        py::object bounds = validated_band(band);
        const core::EvaluatedPart& part =
            scan.against(pyglue::to_double(item(bounds, 0)), pyglue::to_double(item(bounds, 1)));
        const std::size_t entry = value_or_fail(part.settling());
        settling_time = subtract(evaluated.label(entry), evaluated.label(0));
    });
    if (problem) {
        warn(kSettlingProblem + *problem);
        settling_time = subtract(evaluated.last_label(), evaluated.label(0));
    }
    return settling_time;
}

namespace {

// 100 * part / amplitude; near the float range, where 100 * part would
// overflow though the share itself is finite, the share times 100.
py::object percent_of_amplitude(py::handle part, py::handle amplitude) {
    py::object hundred = py::int_(100);
    constexpr double kLargestSafe = std::numeric_limits<double>::max() / 100.0;
    if (PyFloat_Check(part.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(part.ptr())) &&
        std::fabs(PyFloat_AS_DOUBLE(part.ptr())) > kLargestSafe) {
        return multiply(divide(part, amplitude), hundred);
    }
    return divide(multiply(hundred, part), amplitude);
}

}  // namespace

// Peak and overshoot over the whole evaluated part.
Peak measure_peak_group(const Stretch& evaluated, EvaluatedScan& scan, const Step& step) {
    Peak peak;
    const auto problem = guarded([&] {
        const core::PeakPositions at = value_or_fail(scan.any().peak(step.falling));
        peak.peak = evaluated.value(at.peak);
        peak.peak_time = evaluated.label(at.peak);
        peak.low_peak = evaluated.value(at.low_peak);
        peak.low_peak_time = evaluated.label(at.low_peak);
        peak.overshoot_abs = subtract(evaluated.number(at.peak), step.final);
        peak.overshoot = percent_of_amplitude(peak.overshoot_abs, step.amplitude);
        peak.undershoot_abs = subtract(step.initial, evaluated.number(at.low_peak));
        peak.undershoot = percent_of_amplitude(peak.undershoot_abs, step.amplitude);
    });
    if (problem) {
        peak.peak = missing();
        peak.peak_time = evaluated.last_label();
        peak.low_peak = py::int_(-kMissing);
        peak.low_peak_time = peak.peak_time;
        peak.overshoot_abs = peak.overshoot = peak.undershoot_abs = peak.undershoot = missing();
        warn(kPeakProblem + *problem);
    }
    return peak;
}

SteadyState measure_steady_state_group(const Stretch& evaluated, EvaluatedScan& scan,
                                       py::handle window_start, py::handle window_end) {
    const core::PositionRange range = window_positions(evaluated, window_start, window_end);
    const Stretch window = evaluated.part(range.begin, range.end);
    const core::EvaluatedPart& part = scan.any();
    std::optional<core::SteadyState> steady;
    {
        py::gil_scoped_release unlocked;
        steady.emplace(part.steady_state(range.begin, range.end));
    }
    SteadyState state;
    // The average over the window, both ends included: pandas' own mean of
    // integers (it sums them in its own way), the core's of float64 numbers,
    // which is pandas' to the last bit.
    const MeasuredSamples& samples = *evaluated.samples;
    const bool integers = samples.own_arithmetic &&
                          py::dtype(samples.series.attr(PYGLUE_NAME("dtype"))).kind() != 'f';
    if (integers) {
        py::object rows = py::slice(static_cast<Py_ssize_t>(window.offset),
                                    static_cast<Py_ssize_t>(window.offset + window.length), 1);
        state.average = samples.series.attr("iloc")[rows].attr("mean")();
    } else {
        state.average = g_module.global(PYGLUE_NAME("np")).attr("float64")(steady->mean);
    }

    // Ripple: the highest and lowest sample of the window.
    const auto problem = guarded([&] {
        const core::RipplePositions at = value_or_fail(steady->ripple);
        state.ripple_high = window.value(at.high);
        state.ripple_high_time = window.label(at.high);
        state.ripple_low = window.value(at.low);
        state.ripple_low_time = window.label(at.low);
        state.ripple_abs = pyglue::steal(
            PyNumber_Absolute(subtract(window.number(at.high), window.number(at.low)).ptr()));
    });
    if (problem) {
        state.ripple_high = missing();
        // A window without a sample has no last time: its end stands in.
        state.ripple_high_time =
            window.length ? window.last_label() : py::reinterpret_borrow<py::object>(window_end);
        state.ripple_low = missing();
        state.ripple_low_time = state.ripple_high_time;
        state.ripple_abs = multiply(
            divide(subtract(state.ripple_high, state.ripple_low), state.average), py::int_(100));
        warn(kRippleProblem + *problem);
    }
    return state;
}

}  // namespace korvane::analysis::step_measurement
