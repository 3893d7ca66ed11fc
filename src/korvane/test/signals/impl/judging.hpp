// Shared by the judging sources of korvane.test.signals.impl:
//   band_judging.cpp       the band of a judgement (samples, tolerance window,
//                          verdict) and the references made from parameters:
//                          is_ramp, is_first_order, is_constant
//   reference_judging.cpp  follows_reference and its core _follows_reference
//   step_judging.cpp       is_step and _calc_transition_region
//   judging.cpp            assert_analysis, the assertion functions, and the
//                          order in which the module defines the judging names
//   judging_docs.hpp       the docstrings
//
// Each judging function is declared once (pyglue::Declaration); the same
// declaration gives its title's parameter names and its assertion function.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "analysis.hpp"

namespace korvane::analysis {

using pyglue::Declaration;

namespace texts {
constexpr const char* kReference = "Reference";
constexpr const char* kUpperRef = "upper_ref";
constexpr const char* kLowerRef = "lower_ref";
constexpr const char* kSignalColumn = "signal";
}  // namespace texts

inline py::object pandas_module() { return g_module.global(PYGLUE_NAME("pd")); }

// ---------------------------------------------------------------------------
// The band of a judgement (band_judging.cpp)

// A new float64 array of `length` entries for the core to fill.
struct DoubleArray {
    py::array_t<double> array;
    std::span<double> values;
};

DoubleArray new_double_array(std::size_t length);

// Samples the band kernels take as doubles with the outcome pandas gives
// (`is_signal`: the judged signal, else the reference); nothing otherwise.
std::optional<pyglue::Float64Samples> band_samples(py::handle series, std::size_t length,
                                                   bool is_signal);

// The ticks of a nanosecond TimedeltaIndex; nothing for any other index.
std::optional<pyglue::TimeTicks> nanosecond_grid(py::handle index);

// pandas' is_monotonic_increasing and is_unique; is_monotonic_increasing.
bool strictly_increasing(py::handle index);
bool nondecreasing(py::handle index);

// Rows of the time-tolerance window over the work table's index.
std::size_t tolerance_rows(py::handle table_index, py::handle time_tol);

// result.refsig: the band edges as Series over the work table's rows.
void store_band(py::handle result, py::handle table_index, py::handle upper, py::handle lower);

// The percent text of a share: "{:3.Nf}".format(value * 100).
std::string percent_text(double share, int decimals);
py::object percent_text(py::handle share, int decimals);

// inside_ratio < strictness, strictly: an equal share passes.
bool below_strictness(double ratio, py::handle strictness);

// The verdict of a band judgement on `result`.
void band_verdict(py::handle result, std::size_t inside, std::size_t rows, py::handle strictness);

// A band filled by a core kernel on the signal's own rows.
template <typename Kernel>
void judge_own_rows(py::handle result, py::handle table_index, std::size_t length,
                    py::handle strictness, Kernel kernel) {
    DoubleArray upper = new_double_array(length);
    DoubleArray lower = new_double_array(length);
    std::size_t inside = 0;
    {
        py::gil_scoped_release release;
        inside = kernel(upper.values, lower.values);
    }
    store_band(result, table_index, upper.array, lower.array);
    band_verdict(result, inside, length, strictness);
}

// ---------------------------------------------------------------------------
// The module's _follows_reference (reference_judging.cpp): the reference
// builders hand their reference to it as it is now, and fill the band
// themselves only while it is the module's own.

py::object current_follows_reference();
bool own_follows_reference(py::handle current);

// ---------------------------------------------------------------------------
// Assertions (judging.cpp)

// assert_analysis(analysis, True), the module's function as it is now.
void assert_verdict(py::handle analysis);

// The analysis function `name` as the companion package holds it now.
py::object package_function(py::handle name);

// ---------------------------------------------------------------------------
// Declaring a judging function and its assertion

// A judging function and its assert_<name>, made from one declaration; the
// module defines them in its own order (judging.cpp).
struct Judging {
    py::object function;
    py::object assertion;
};

namespace detail {

template <std::size_t>
using Argument = py::object;

// The judging function's body: the call frame's steps (see open_frame) run
// first, then `judge` gets the titled result and the arguments as the frame
// left them.
template <std::size_t N, typename Judge, std::size_t... I>
auto framed(const Declaration<N>& declaration, const FrameRules& rules, Judge judge,
            std::index_sequence<I...>) {
    std::array<const char*, N> names{};
    std::copy_n(declaration.parameters, N, names.begin());
    return [function = declaration.name, names, rules, judge](Argument<I>... args) {
        const std::array<py::object*, N> values{&args...};
        py::object result = open_frame(function, names, values, rules);
        return judge(std::move(result), std::move(args)...);
    };
}

// assert_<name>'s body: the arguments passed on positionally to the
// package's function of the judging function's name, as it is at call time.
template <std::size_t... I>
auto asserting(py::handle judged, std::index_sequence<I...>) {
    return [judged](Argument<I>... args) {
        assert_verdict(package_function(judged)(std::move(args)...));
    };
}

}  // namespace detail

// The judging function of `declaration` with the frame `rules`, and its
// assertion: the same parameters and defaults, `assertion_doc` as __doc__.
template <std::size_t N, typename Judge>
Judging declare_judging(const Declaration<N>& declaration, const FrameRules& rules, Judge judge,
                        const char* assertion_doc, py::handle module_name) {
    Judging made;
    made.function = pyglue::function(
        declaration, detail::framed(declaration, rules, judge, std::make_index_sequence<N>()),
        module_name);
    const std::string assertion_name = std::string("assert_") + declaration.name;
    Declaration<N> assertion = declaration;
    assertion.name = assertion_name.c_str();
    assertion.doc = assertion_doc;
    made.assertion = pyglue::function(
        assertion,
        detail::asserting(pyglue::interned(declaration.name), std::make_index_sequence<N>()),
        module_name);
    return made;
}

// The judging functions, each with its assertion, in the sources above.
Judging declare_is_constant(py::handle module_name);
Judging declare_is_first_order(py::handle module_name);
Judging declare_is_ramp(py::handle module_name);
Judging declare_follows_reference(py::handle module_name);
Judging declare_is_step(py::handle module_name);

// _follows_reference, kept as the module's own (reference_judging.cpp).
py::object declare_follows_reference_core(py::handle module_name);

}  // namespace korvane::analysis
