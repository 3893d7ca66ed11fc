// The figures of signals in korvane.utils.plotting: data frames one below
// the other, each signal of a capture on its own, and the frequency content
// of a signal.
#include <optional>
#include <string>
#include <utility>

#include "core/figure_geometry.hpp"
#include "korvane_glue/figure_failure.hpp"
#include "korvane_glue/figure_series.hpp"
#include "korvane_glue/time_spans.hpp"
#include "plotting.hpp"
#include "pyglue/objects.hpp"

using namespace pybind11::literals;

namespace korvane_plotting {

namespace {

// (x, y) of one data-frame line: x in seconds, thinned by the time index's
// own ticks when the figure is saved (a shown figure keeps every sample, so
// zooming in shows them).
// `samples` are the line's values as one column (a frame's column is drawn
// from a one-column frame, `values`).
std::pair<py::object, py::object> thinned_for(py::handle figure, bool saving, py::object seconds,
                                              py::object values, py::handle index,
                                              py::handle samples) {
    if (!saving) return {std::move(seconds), std::move(values)};
    py::object ticks = korvane_glue::time_values_in_ns(index.attr("values"));
    std::optional<py::array> positions = korvane_glue::thinned_positions(figure, ticks, samples);
    // No positions means that nothing is to be left out, so the full line is handed back.
    if (!positions) return {std::move(seconds), std::move(values)};
    py::object np = py::module_::import("numpy");
    // Both go through asarray because the brackets must pick rows by position; on a one-column
    // frame they would look for column labels instead. Positions 0, 4 and 9 of a 10 x 1 column
    // give a 3 x 1 array, matching three x values.
    return {np.attr("asarray")(seconds)[*positions], np.attr("asarray")(values)[*positions]};
}

}  // namespace

// ---------------------------------------------------------------------------
// df_plot

py::object df_plot(py::object df_list, py::handle dest, py::handle dir) {
    // Comes before any drawing, so a missing `dir` raises while pyplot's current figure is still
    // untouched.
    py::object output = choose_output(dest, dir, py::str("df_plot"), kPlotWithoutDirectory);
    // Only a list counts as several items. Anything else, a single frame or series above all,
    // becomes a list of one, so that the code below has one case to handle.
    if (!PyList_Check(df_list.ptr())) {
        py::list wrapped;
        wrapped.append(df_list);
        df_list = wrapped;
    }
    py::object plt = g_module.global(PYGLUE_NAME("plt"));
    const Py_ssize_t count = py::len(df_list);
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    auto [fig, axs] = unpack_pair(plt.attr("subplots")(count, "sharex"_a = true));
    // For a single row pyplot returns the bare axes object and not an array of them. Wrapping it
    // keeps the lookup by position in the loop valid.
    if (py::len(df_list) == 1) {
        py::list single;
        single.append(axs);
        axs = single;
    }

    py::object series_type =
        g_module.global(PYGLUE_NAME("pd")).attr("core").attr("series").attr("Series");
    const bool saving = !output.is_none();
    Py_ssize_t n = 0;
    for (py::handle item : py::iter(df_list)) {
        py::object ax = axs[py::int_(n)];
        if (pyglue::is_instance(item, series_type)) {
            py::object values = item.attr("values");
            // The values of a series are already one column, so they serve both as the line and as
            // the samples that decide the thinning.
            auto [x, y] = thinned_for(fig, saving, item.attr("index").attr("total_seconds")(),
                                      values, item.attr("index"), values);
            ax.attr("plot")(x, y, "label"_a = item.attr("name"));
        } else {
            // Worked out once per frame and shared by its columns. Each call of thinned_for gets
            // its own reference, so its moves do not empty this one for the next column.
            py::object seconds = item.attr("index").attr("total_seconds")();
            for (py::handle signal : py::iter(item.attr("columns"))) {
                py::list selection;
                selection.append(signal);
                // Selecting with a list of one label gives a one-column frame, which is what gets
                // drawn; the plain label below gives the column itself for the thinning.
                py::object column = item[selection];
                auto [x, y] =
                    thinned_for(fig, saving, seconds, column, item.attr("index"), item[signal]);
                ax.attr("plot")(x, y, "label"_a = signal);
            }
        }
        ax.attr("grid")();
        ax.attr("legend")("loc"_a = "upper right");
        ++n;
    }
    // Each subplot gets 2.4 inches of height, so three items make a figure 7.2 inches high. The
    // height has to be set before tight_layout, which fits the spacing to the current size.
    fig.attr("set_figheight")(static_cast<double>(py::len(df_list)) * 2.4);
    plt.attr("tight_layout")();
    // Does nothing but show the figure when `output` is None; otherwise it fills the buffer or
    // writes the path that is returned next.
    finish_figure(output);
    return output;
}

// ---------------------------------------------------------------------------
// capture_plot

py::list capture_plot(py::handle capture, py::handle dest, py::handle dir) {
    py::list files;
    for (py::handle name : py::iter(capture)) {
        const py::object signal_name = py::reinterpret_borrow<py::object>(name);
        // Asked anew for each signal, so every one gets its own buffer or file name. With "file",
        // the directory made for the first signal is normally found by the following ones, which
        // then give no warning.
        py::object output = choose_output(dest, dir, signal_name, kCaptureWithoutDirectory);
        py::object plt = g_module.global(PYGLUE_NAME("plt"));
        py::object signal = capture[signal_name];
        py::object times = korvane_glue::time_values_in_ns(signal.attr("index").attr("values"));
        const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
        // A shown figure gets every sample. For a saved one, figure_series chooses the points with
        // the current figure at hand; gcf creates that figure if there is none.
        auto [x, y] = output.is_none()
                          ? std::pair{times, signal}
                          : korvane_glue::figure_series(plt.attr("gcf")(), times, signal);
        plt.attr("plot")(x, y, "label"_a = signal_name);
        plt.attr("title")(signal_name, "fontsize"_a = 7);
        plt.attr("grid")();
        plt.attr("margins")("x"_a = 0.1, "y"_a = 0.1);
        plt.attr("tight_layout")();
        // The x values here stem from nanosecond ticks, not from seconds as in df_plot, so the
        // plain axis numbers would be hard to read.
        relabel_time_axis(plt.attr("gca")());
        if (!output.is_none()) {
            plt.attr("savefig")(output, "bbox_inches"_a = "tight");
            // Added only once savefig has returned, so the list holds finished figures in the
            // capture's order.
            files.append(output);
        } else {
            plt.attr("show")();
        }
        // Cleared in both cases, so that the next signal starts on an empty figure.
        plt.attr("clf")();
    }
    return files;
}

// ---------------------------------------------------------------------------
// harmonic_plot

void harmonic_plot(py::handle content, py::handle output, py::handle annotate) {
    py::object plt = g_module.global(PYGLUE_NAME("plt"));
    // Reads `fft` and takes its absolute value anew on each call, so the stem plot and the peak
    // search work on separate results.
    auto magnitudes = [&] { return pyglue::steal(PyNumber_Absolute(content.attr("fft").ptr())); };
    py::object freqs = content.attr("freqs");
    py::object stem_heights = magnitudes();
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    plt.attr("stem")(freqs, stem_heights);
    plt.attr("title")("Frequency Content");
    // Runs even when `annotate` is false, so every call that gets this far needs peakutils.
    py::object peak_indexes =
        g_module.global(PYGLUE_NAME("peakutils")).attr("indexes")(magnitudes());

    if (pyglue::truthy(annotate)) {
        for (py::handle peak_index : py::iter(peak_indexes)) {
            // A peak index counts positions in the magnitudes, so `freqs` and `fft` must run in
            // the same order for the label to name the right frequency.
            py::object freq = content.attr("freqs")[peak_index];
            py::object mag =
                pyglue::steal(PyNumber_Absolute(content.attr("fft")[peak_index].ptr()));
            py::object phase =
                g_module.global(PYGLUE_NAME("np")).attr("angle")(content.attr("fft")[peak_index]);
            const std::string annotstr = korvane::core::harmonic_peak_text(
                real_number(freq, "frequency"), real_number(mag, "magnitude"),
                real_number(phase, "phase"));
            // The text sits 10 points right of and 10 points below the peak, whatever the scale of
            // the axes, because the offset is in points and not in data units.
            plt.attr("annotate")(
                py::str(annotstr), "xy"_a = py::make_tuple(freq, mag),
                "xytext"_a = py::make_tuple(10, -10), "textcoords"_a = "offset points",
                "bbox"_a =
                    g_module.global(PYGLUE_NAME("dict"))("boxstyle"_a = "square", "fc"_a = "w"),
                "fontsize"_a = 7);
        }
    }

    // A shown figure is left uncleared, as in finish_figure; only the saving path below reaches
    // clf.
    if (equals_text(output, "plot")) {
        plt.attr("show")();
        return;
    }
    plt.attr("savefig")(output);
    py::setattr(output, "name", py::str("Frequency Content"));
    plt.attr("clf")();
}

}  // namespace korvane_plotting
