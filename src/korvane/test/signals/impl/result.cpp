// AnalysisResult of korvane.test.signals.impl: the verdict object the
// judging functions return, and its plot.
#include <optional>
#include <utility>

#include "analysis.hpp"
#include "korvane_glue/figure_failure.hpp"
#include "korvane_glue/figure_series.hpp"
#include "korvane_glue/time_spans.hpp"

namespace korvane::analysis {

namespace {

constexpr const char* kAnalysisResultDoc = R"(This object is returned from the analysis functions.

Although the test result is obtainable from *result* attribute, this object can be used directly in comparisons.

Example:
    >>> result = is_step(...)
    >>> assert result.result == True, result.msg

As described above, the same result can be obtained by:
    >>> assert result == True, result.msg
)";

void result_init(py::handle self, py::handle series, py::handle title) {
    py::setattr(self, PYGLUE_NAME("series"), series);
    py::setattr(self, PYGLUE_NAME("title"), title);
    py::setattr(self, PYGLUE_NAME("refsig"), py::none());
    py::setattr(self, PYGLUE_NAME("spans"), py::dict());
    py::setattr(self, PYGLUE_NAME("duringspans"), py::dict());
    py::setattr(self, PYGLUE_NAME("vlines"), py::dict());
    py::setattr(self, PYGLUE_NAME("hlines"), py::dict());
    py::setattr(self, PYGLUE_NAME("msg"), py::none());
    py::setattr(self, PYGLUE_NAME("result"), py::none());
}

// The verdict itself: the host refuses anything but a bool here, so an
// unjudged result (None) cannot be truth-tested.
py::object result_bool(py::handle self) { return self.attr(PYGLUE_NAME("result")); }

py::object result_nonzero(py::handle self) {
    return pyglue::call_method(self, PYGLUE_NAME("__bool__"));
}

bool result_eq(py::handle self, py::handle other) {
    const bool mine = pyglue::truthy(self);
    return mine == pyglue::truthy(other);
}

py::object result_repr(py::handle self) {
    py::object verdict = self.attr(PYGLUE_NAME("result"));
    py::object title = self.attr(PYGLUE_NAME("title"));
    return py::str("{}: AnalysisResult({})").format(verdict, title);
}

// Blanks go before commas, so ", " becomes "_and__".
py::object result_filename_from_title(py::handle self) {
    py::object name = self.attr(PYGLUE_NAME("title"));
    const std::pair<const char*, const char*> replacements[] = {
        {"(", "["}, {")", "]"}, {" ", "_"}, {",", "_and_"}, {"=", "_"}};
    for (const auto& [from, to] : replacements) {
        name = name.attr(PYGLUE_NAME("replace"))(py::str(from), py::str(to));
    }
    return name;
}

// ===========================================================================
// Analysis result plot: AnalysisResult.plot(buffer=None, filename=None)
//
// Draws with pyplot on the current figure, in this order: the signal line,
// the reference band, the boxes of `spans`, the lines of `vlines`, the
// margins, the grey time outside each analysed window, the grid, the title,
// the legend and the time labels; then saves to the buffer or the file, or
// shows the figure. Every name is looked up when the method runs. A drawing
// that fails part-way is cleared, so that the next figure starts clean.
// ===========================================================================

namespace result_plot {

using namespace pybind11::literals;

constexpr const char* kPlotDoc =
    R"(Plots the analysis result. If given a filename or in memory file (buffer), saves figure instead of showing it in a window.

Parameters
----------
filename : string
    File name with path and extension of the figure to be saved.
buffer : io.BytesIO
    In memory file to store the plot to.

Returns
-------
None
    Creates plot window if no buffer or filename are provided.

Examples
--------
>>> result = is_step(...)
>>> result.plot() #shows plot in pop up window
>>> result.plot(filename="is_step_analysis.png") # saves as a file
)";

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The (label, value) pairs of a mapping, listed before any is drawn.
py::list entries(py::handle mapping) { return builtin("list")(mapping.attr("items")()); }

void plot(py::handle self, py::object buffer, py::object filename) {
    py::object plt = g_module.global(PYGLUE_NAME("plt"));
    py::object next = g_module.global(PYGLUE_NAME("next"));

    // 1. The colour cycle of the current property-cycle setting, read afresh.
    py::list clist;
    for (py::handle element : builtin("list")(plt.attr("rcParams")[py::str("axes.prop_cycle")])) {
        clist.append(element[py::str("color")]);
    }
    py::object cgen = g_module.global(PYGLUE_NAME("itertools")).attr("cycle")(clist);
    auto next_colour = [&] { return next(cgen); };

    // A saved figure (buffer or file) of a long signal is drawn through each
    // pixel column's extremes, which cover the same pixels; a shown figure
    // keeps every sample, so zooming in reveals them.
    const bool saving = !buffer.is_none() || !filename.is_none();

    // 2. The signal line.
    py::object series = self.attr("series");
    py::object x = korvane_glue::time_values_in_ns(series.attr("index").attr("values"));
    py::object y = series.attr("values");
    py::object name = series.attr("name");
    py::object colour = next_colour();

    // From the first drawing on, a failure clears the figure.
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    py::object thinned_times;  // the line's times, when it was thinned over them
    if (saving) {
        if (auto positions = korvane_glue::thinned_positions(plt.attr("gcf")(), x, y)) {
            py::object np = py::module_::import("numpy");
            thinned_times = x;
            x = np.attr("asarray")(x)[*positions];
            y = np.attr("asarray")(y)[*positions];
        }
    }
    plt.attr("plot")(x, y, "label"_a = name, "color"_a = colour);

    // 3. The reference band (opaque, matplotlib's default layer).
    py::object refsig = self.attr("refsig");
    if (!refsig.is_none()) {
        py::object upper_ref = refsig[py::str("upper_ref")];
        py::object times = korvane_glue::time_values_in_ns(upper_ref.attr("index").attr("values"));
        py::object upper = upper_ref.attr("values");
        py::object lower = refsig[py::str("lower_ref")].attr("values");
        py::object band_name = refsig[py::str("name")];
        std::optional<py::array> positions;
        if (saving) {
            positions = korvane_glue::thinned_band_positions(plt.attr("gcf")(), times, upper, lower,
                                                             thinned_times);
        }
        if (positions) {
            py::object np = py::module_::import("numpy");
            times = np.attr("asarray")(times)[*positions];
            upper = np.attr("asarray")(upper)[*positions];
            lower = np.attr("asarray")(lower)[*positions];
        }
        py::object band_x = times.attr("astype")(builtin("float"));
        plt.attr("fill_between")(band_x, upper, lower, "label"_a = band_name,
                                 "color"_a = next_colour());
    }

    // 4.
    py::object ax = plt.attr("gca")();

    // 5. Boxes: x start, x end, y low, y high.
    for (py::handle entry : entries(self.attr("spans"))) {
        py::object key = item(entry, 0);
        py::object box = item(entry, 1);
        py::object xs = py::make_tuple(item(box, 0), item(box, 1));
        py::object low = item(box, 2);
        py::object high = item(box, 3);
        py::object colour = next_colour();
        ax.attr("fill_between")(xs, low, high, "alpha"_a = 0.5, "lw"_a = 3, "label"_a = key,
                                "color"_a = colour);
    }

    // 6. Vertical lines.
    for (py::handle entry : entries(self.attr("vlines"))) {
        py::object key = item(entry, 0);
        py::object position = item(entry, 1);
        py::object colour = next_colour();
        ax.attr("axvline")(position, "lw"_a = 1, "label"_a = key, "color"_a = colour);
    }

    // 7.
    ax.attr("margins")("x"_a = 0.1, "y"_a = 0.1);

    // 8. Grey time outside each analysed window, behind everything; the view
    // limits are put back so that the spans never widen the view.
    for (py::handle entry : entries(self.attr("duringspans"))) {
        py::object key = item(entry, 0);
        py::object window = item(entry, 1);
        py::object ylimits = ax.attr("get_ylim")();
        py::object xlimits = ax.attr("get_xlim")();
        plt.attr("axvspan")(item(xlimits, 0), item(window, 0), "facecolor"_a = "k", "alpha"_a = 0.1,
                            "zorder"_a = -1, "label"_a = key);
        plt.attr("axvspan")(item(window, 1), item(xlimits, 1), "facecolor"_a = "k", "alpha"_a = 0.1,
                            "zorder"_a = -1, "label"_a = key);
        plt.attr("ylim")(ylimits);
        plt.attr("xlim")(xlimits);
    }

    // 9. Switches the grid over (on, under matplotlib's defaults).
    ax.attr("grid")();

    // 10. The call, wrapped at 100 characters, and the verdict.
    py::object lines =
        g_module.global(PYGLUE_NAME("textwrap")).attr("wrap")(self.attr("title"), 100);
    py::object titlestr = py::str("\n").attr("join")(lines);
    plt.attr("title")(py::str("{}\nResult: {}").format(titlestr, self.attr("result")),
                      "fontsize"_a = 7);

    // 11.
    if (!buffer.is_none()) buffer.attr("name") = self.attr("title");

    // 12. One legend entry per label, where it first occurs, with its last handle.
    py::tuple handles_labels = ax.attr("get_legend_handles_labels")();
    py::object pairs =
        g_module.global(PYGLUE_NAME("zip"))(item(handles_labels, 1), item(handles_labels, 0));
    py::object by_label = g_module.global(PYGLUE_NAME("collections")).attr("OrderedDict")(pairs);
    py::object list = builtin("list");
    py::dict prop;
    prop["size"] = 8;
    plt.attr("legend")(list(by_label.attr("values")()), list(by_label.attr("keys")()),
                       "loc"_a = "best", "prop"_a = prop);

    // 13.
    plt.attr("tight_layout")();

    // 14. Tick values are nanoseconds: duration texts, turned 45 degrees. The
    // texts belong to these positions, so the positions are pinned: zooming a
    // shown figure would otherwise slide new positions under the old texts.
    py::object xticks = ax.attr("get_xticks")().attr("tolist")();
    py::object fixed_locator = py::module_::import("matplotlib.ticker").attr("FixedLocator");
    ax.attr("xaxis").attr("set_major_locator")(fixed_locator(xticks));
    ax.attr("set_xticklabels")(g_module.global(PYGLUE_NAME("plotting")).attr("td_labels")(xticks));
    for (py::handle tick : ax.attr("get_xticklabels")()) tick.attr("set_rotation")(45);

    // 15. Output.
    if (!buffer.is_none()) {
        plt.attr("savefig")(buffer, "bbox_inches"_a = "tight");
        plt.attr("clf")();
    } else if (!filename.is_none()) {
        plt.attr("savefig")(filename, "bbox_inches"_a = "tight");
        plt.attr("clf")();
    } else {
        plt.attr("show")();
    }
}

void define(py::handle cls) {
    pyglue::def_method(cls,
                       pyglue::Declaration{.name = "plot",
                                           .parameters = {"self", "buffer", "filename"},
                                           .defaults = {py::none(), py::none()},
                                           .doc = kPlotDoc},
                       [](py::object self, py::object buffer, py::object filename) {
                           plot(self, std::move(buffer), std::move(filename));
                       });
}

}  // namespace result_plot

py::object make_analysis_result(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(kAnalysisResultDoc);
    // A class that defines __eq__ and no __hash__ is unhashable.
    ns["__hash__"] = py::none();
    py::object object_class = py::module_::import("builtins").attr("object");
    py::object cls = pyglue::make_class(py::type::of(object_class), "AnalysisResult",
                                        py::make_tuple(object_class), m, ns);
    pyglue::def_method(
        cls,
        pyglue::Declaration{
            .name = "__init__",
            .parameters = {"self", "series", "title"},
            .doc = "Stores the analysed signal (pandas Series) and the call's title (str);\n"
                   "every other field starts empty: refsig, msg and result None, spans,\n"
                   "duringspans, vlines and hlines empty dicts."},
        &result_init);
    pyglue::def_method(
        cls,
        pyglue::Declaration{
            .name = "__bool__",
            .parameters = {"self"},
            .doc = "The verdict, the field ``result``: True or False once judged. A result\n"
                   "not judged yet (None) raises TypeError."},
        &result_bool);
    pyglue::def_method(
        cls,
        pyglue::Declaration{
            .name = "__nonzero__", .parameters = {"self"}, .doc = "The same as __bool__."},
        &result_nonzero);
    pyglue::def_method(
        cls,
        pyglue::Declaration{
            .name = "__eq__",
            .parameters = {"self", "other"},
            .doc = "bool(self) == bool(other): compares verdicts by truth value only."},
        [](py::handle self, py::handle other) { return py::bool_(result_eq(self, other)); });
    pyglue::def_method(cls,
                       pyglue::Declaration{.name = "__repr__",
                                           .parameters = {"self"},
                                           .doc = "\"<result>: AnalysisResult(<title>)\"."},
                       &result_repr);
    pyglue::def_method(
        cls,
        pyglue::Declaration{
            .name = "_filename_from_title",
            .parameters = {"self"},
            .doc = "The title made fit for a file name: ( ) blank , = become [ ] _ _and_ _."},
        &result_filename_from_title);
    result_plot::define(cls);
    return cls;
}

}  // namespace

void register_result(py::module_& m) { m.attr("AnalysisResult") = make_analysis_result(m); }

}  // namespace korvane::analysis
