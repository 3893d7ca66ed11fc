// korvane.utils.plotting: the figures of korvane (data frames, captures,
// step-response records, frequency content, phasor diagrams), drawn through
// pyplot's current figure, and the compact time-span texts of time axes.
//
// This source declares what Python sees of the module; the other sources of
// the folder draw the figures (figures.cpp, stepinfo.cpp, phasors.cpp) and
// write the time axes (time_axis.cpp).
#include <pybind11/pybind11.h>

#include "plotting.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/lazy.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace korvane_plotting {

// The Python module object, assigned at the start of the module's initialisation. The drawing
// functions fetch plt, np, os and the like through it, so they must not run before that
// assignment.
pyglue::ModuleRef g_module;

}  // namespace korvane_plotting

namespace {

// The three meanings of `dest` described here are the three branches of choose_output, and the
// quoted message is the text df_plot hands to it. A change there has to be repeated here.
constexpr const char* kDfPlotDoc =
    R"(Draws data frames and series one below the other over a shared time axis.

Parameters
----------
df_list : pandas.DataFrame, pandas.Series, or a list of them
    Each is drawn in its own subplot, every column of a frame as a line;
    the x axis is the time index in seconds.
dest : str, default "memory"
    "memory": the figure is saved into an in-memory PNG buffer named
    "df_plot"; "file": into a PNG file in `dir`; anything else: shown.
dir : str, optional
    Directory of the file for dest "file" (created, with a warning, when it
    does not exist).

Returns
-------
io.BytesIO, str or None
    The buffer, the file's path, or None when the figure was shown.

Raises
------
Exception
    "Plot to file but no directory was provided." for dest "file" without dir.)";

// Unlike df_plot, the default `dest` here is None, so a call without it shows the figure and
// returns None.
constexpr const char* kStepinfoPlotDoc =
    R"(Draws a step-response record: the signal, its settling band, steady-state
window, rise time, overshoot, undershoot, ripple and settling time.

Parameters
----------
stepinfo : StepInfo
    The record the step-response measurement returns; its times are time
    spans (read in nanoseconds), its levels numbers in the signal's unit.
dest : str, optional
    "memory": an in-memory PNG buffer named "signal_stepinfo"; "file": a PNG
    file in `dir`; anything else (the default None): the figure is shown.
dir : str, optional
    Directory of the file for dest "file".

Returns
-------
io.BytesIO, str or None
    The buffer, the file's path, or None when the figure was shown.

Raises
------
Exception
    "Plot to file but no directory was provided." for dest "file" without dir.
TypeError
    When a level of the record is not a real number, or a time not a time
    span of whole nanoseconds.
OverflowError
    When a time lies outside the range of time spans.)";

// The list is empty for shown figures because capture_plot appends only what it saved; a capture
// without signals gives an empty list as well.
constexpr const char* kCapturePlotDoc = R"(Draws every signal of a capture in a figure of its own.

Parameters
----------
capture : mapping of name to pandas.Series
    The signals, each over a time index; the time axis is labelled with
    compact time-span texts.
dest : str, optional
    "memory": each figure goes into an in-memory PNG buffer named after its
    signal; "file": into a PNG file in `dir`; anything else: each is shown.
dir : str, optional
    Directory of the files for dest "file".

Returns
-------
list
    The buffers or file paths, in the capture's order; empty when shown.

Raises
------
Exception
    "Capture plot to file but no directory was provided." for dest "file"
    without dir.)";

// The TypeError described here comes from real_number, which runs only while peaks are annotated.
// With `annotate` false, or with no peaks found, these checks do not take place.
constexpr const char* kHarmonicPlotDoc =
    R"(Draws the frequency content of a signal as a stem plot of |fft| over the
frequencies, with the peaks annotated.

Parameters
----------
content : object with `freqs` and `fft`
    Frequencies (Hz) and the complex spectrum at them.
output : str or writable file object, default "plot"
    "plot" shows the figure; anything else is where it is saved, and gets
    the name "Frequency Content".
annotate : bool, default True
    Annotate each peak with its frequency, magnitude and phase (degrees).

Returns
-------
None

Raises
------
TypeError
    When a peak's frequency, magnitude or phase is not a real number.)";

// The example text stands for the position 1500000000: one second is 1000000000 ns and 500 ms are
// another 500000000 ns.
constexpr const char* kTdLabelsDoc = R"(Compact time-span texts of time-axis positions.

Parameters
----------
x : iterable of numbers
    Positions in nanoseconds.

Returns
-------
list of str
    One text per position, such as "1s 500ms".

Raises
------
ValueError, OverflowError
    For a position that is no time span (NaN, beyond the nanosecond range).)";

// The ValueError and OverflowError arise while plot_phasors works out one common scale over both
// sets, before it draws. A NaN magnitude in `phasors_before` therefore stops the call too. A
// `type` other than the three sequence names leaves the sets as they were passed, just as "abc"
// does.
constexpr const char* kPlotPhasorsDoc =
    R"(Draws a phasor diagram: each phasor an arrow from the origin, labelled with
its alias.

Parameters
----------
phasors : Phasors3ph or iterable of Phasor
    The set to draw; arrow length is the magnitude (in the phasors' unit),
    its direction the angle in degrees.
phasors_before : Phasors3ph or iterable of Phasor, optional
    An earlier set, drawn beneath as dashed outlines.
type : str, default "abc"
    "abc" draws the phases; "pos_seq", "neg_seq" or "zero_seq" the sequence
    sets of the same name.
output : str or writable file object, optional
    Where the figure is saved.
plot : bool, default False
    Show the figure.

Returns
-------
None

Raises
------
TypeError
    When a magnitude or angle is not a real number.
ValueError
    When a magnitude is NaN.
OverflowError
    When a magnitude is too large for the diagram's scale.)";

}  // namespace

// Runs once on import: it first binds the names the drawing functions look up, then declares the
// functions. An import that fails here makes the import of the whole module fail.
PYBIND11_MODULE(plotting, m) {
    using namespace korvane_plotting;
    // The setting lasts as long as this object, so it must stay alive while functions are
    // declared. It keeps pybind11 from putting its generated signatures in front of the
    // docstrings.
    py::options options;
    options.disable_function_signatures();
    // Has to come before anything that reads g_module; from here on the lookups in the other
    // sources find this module.
    g_module = m;

    // `str` builds the time stamp in choose_output and the title in plot_phasors; `dict` builds
    // the box around the peak labels in harmonic_plot.
    pyglue::import_from(m, "builtins", "str");
    pyglue::import_from(m, "builtins", "dict");
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    // Bound under the short name that every drawing function asks for. Since they all use pyplot's
    // current figure, they share that state with each other and with the caller's own pyplot code.
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    pyglue::import_module(m, "warnings");
    pyglue::import_module(m, "io");
    pyglue::import_module(m, "time");
    pyglue::import_module(m, "os");
    // PeakUtils brings scipy, which only the harmonic figure needs.
    pyglue::bind_on_first_read(m, {{"peakutils", "peakutils", nullptr}});
    m.attr("np") = py::module_::import("numpy");
    // df_plot reaches the Series type through this name to tell a series from a frame.
    m.attr("pd") = py::module_::import("pandas");
    py::object durspan = py::module_::import("korvane.types.durspan").attr("Durspan");
    m.attr("td") = durspan;
    // Read by plot_phasors, which converts the title with an explicit encoding only when this is
    // true.
    pyglue::import_from(m, "korvane.utils", "PY2");

    // One None object shared by the declarations below as a default value.
    const py::object none = py::none();
    // The defaults belong to the last parameters, as in Python: two values for three names leave
    // `df_list` required and give `dest` "memory" and `dir` None. The order of the names must
    // match the C++ arguments of df_plot.
    pyglue::def_function(m,
                         Declaration{.name = "df_plot",
                                     .parameters = {"df_list", "dest", "dir"},
                                     .defaults = {py::str("memory"), none},
                                     .doc = kDfPlotDoc,
                                     .annotations = {"Any", "str | None", "str | None"},
                                     .returns = "Any"},
                         &df_plot);
    pyglue::def_function(m,
                         Declaration{.name = "stepinfo_plot",
                                     .parameters = {"stepinfo", "dest", "dir"},
                                     .defaults = {none, none},
                                     .doc = kStepinfoPlotDoc,
                                     .annotations = {"Any", "str | None", "str | None"},
                                     .returns = "Any"},
                         &stepinfo_plot);
    // The return annotation is a list even for a single signal, since capture_plot collects one
    // entry per saved figure.
    pyglue::def_function(m,
                         Declaration{.name = "capture_plot",
                                     .parameters = {"capture", "dest", "dir"},
                                     .defaults = {none, none},
                                     .doc = kCapturePlotDoc,
                                     .annotations = {"Any", "str | None", "str | None"},
                                     .returns = "list[Any]"},
                         &capture_plot);
    // Only `content` is required; the two defaults show the figure with its peaks annotated.
    pyglue::def_function(m,
                         Declaration{.name = "harmonic_plot",
                                     .parameters = {"content", "output", "annotate"},
                                     .defaults = {py::str("plot"), py::bool_(true)},
                                     .doc = kHarmonicPlotDoc,
                                     .annotations = {"Any", "Any", "bool"},
                                     .returns = "None"},
                         &harmonic_plot);
    // Has no defaults, so `x` must be given.
    pyglue::def_function(m,
                         Declaration{.name = "td_labels",
                                     .parameters = {"x"},
                                     .doc = kTdLabelsDoc,
                                     .annotations = {"Iterable[Any]"},
                                     .returns = "list[str]"},
                         &td_labels);
    // Four defaults for five names leave only `phasors` required. With `output` None and `plot`
    // False, a call draws the diagram and clears it again without showing or saving it.
    pyglue::def_function(
        m,
        Declaration{.name = "plot_phasors",
                    .parameters = {"phasors", "phasors_before", "type", "output", "plot"},
                    .defaults = {none, py::str("abc"), none, py::bool_(false)},
                    .doc = kPlotPhasorsDoc,
                    .annotations = {"Any", "Any", "str", "Any", "bool"},
                    .returns = "None"},
        &plot_phasors);

    // Receives the same Durspan type that is bound as `td` above, so it can only run after that
    // import has succeeded.
    capture_compact_text_route(durspan);
}
