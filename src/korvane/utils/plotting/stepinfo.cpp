// The figure of a step-response record in korvane.utils.plotting.
#include <cstdint>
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

// Reads the step-response record by attribute, afresh at every use, and the
// signal's value at a time span by index label.
struct StepRecord {
    // A borrowed handle that takes no reference, so the caller's record must outlive this object;
    // in stepinfo_plot the argument does.
    py::handle record;

    // Returns an owned object from a fresh attribute lookup; a property on the record is therefore
    // evaluated again at each use, and a missing field raises.
    py::object operator[](const char* field) const { return record.attr(field); }
    std::int64_t ns(const char* field) const {
        return korvane_glue::span_nanoseconds(record.attr(field), field);
    }
    double number(const char* field) const { return real_number(record.attr(field), field); }
    // The time is a Python label such as rec["rise_start"], not a nanosecond count, and the result
    // goes to the drawing calls unconverted.
    py::object signal_at(py::handle time) const { return record.attr("signal")[time]; }
    // For levels that enter arithmetic: real_number refuses a lookup that yields no single number,
    // for example the series pandas returns for a label that occurs twice.
    double signal_value_at(py::handle time, const char* what) const {
        return real_number(signal_at(time), what);
    }
    // Subscripts the index by position, not by label as signal_at does, so 0 is the first sample
    // and -1 the last; an empty index raises here.
    std::int64_t index_ns(Py_ssize_t position) const {
        py::object index = record.attr("signal").attr("index");
        return korvane_glue::span_nanoseconds(index[py::int_(position)], "signal.index entry");
    }
};

// The bounds may be lists matching x or single numbers, which fill_between spreads over x: the
// settling band passes lists, the two time windows pass numbers.
void draw_span(py::handle x, py::handle y1, py::handle y2, const char* color) {
    g_module.global(PYGLUE_NAME("plt"))
        .attr("fill_between")(x, y1, y2, "color"_a = color, "alpha"_a = 0.2);
}

void draw_guide(py::handle xs, py::handle ys) {
    g_module.global(PYGLUE_NAME("plt"))
        .attr("plot")(xs, ys, "alpha"_a = 0.5, "color"_a = "k", "ls"_a = ":");
}

// The annotation text is empty, so nothing but the arrow appears; both ends are (x, y) tuples in
// data coordinates, and any label is drawn separately.
void draw_double_arrow(py::handle start, py::handle end) {
    py::dict arrowprops;
    arrowprops["arrowstyle"] = "<->";
    arrowprops["alpha"] = 0.4;
    g_module.global(PYGLUE_NAME("plt"))
        .attr("annotate")("", "xy"_a = start, "xycoords"_a = "data", "xytext"_a = end,
                          "textcoords"_a = "data", "arrowprops"_a = arrowprops);
}

void draw_marker(py::handle x, py::handle y) {
    g_module.global(PYGLUE_NAME("plt")).attr("plot")(x, y, "ro", "ms"_a = 2);
}

py::object bbox_of_label() {
    return g_module.global(PYGLUE_NAME("dict"))("facecolor"_a = "white", "alpha"_a = 0.9,
                                                "lw"_a = 0.1, "boxstyle"_a = "round,pad=0.1");
}

// Returns the text object, because the caller collects the labels for hide_labels_outside_view
// once the final view is known.
py::object draw_label(py::handle x, py::handle y, const char* text, const char* horizontal,
                      const char* vertical) {
    return g_module.global(PYGLUE_NAME("plt"))
        .attr("text")(x, y, text, "color"_a = "r", "horizontalalignment"_a = horizontal,
                      "verticalalignment"_a = vertical, "bbox"_a = bbox_of_label());
}

// A label anchored outside the final view cannot be seen there, and the
// levels stored for a failed measurement (999999999) put theirs billions of
// pixels away: counted in the tight bounding box they stretch the saved image
// beyond what the figure library can render. Such labels are hidden.
void hide_labels_outside_view(const py::list& labels, double x0, double x1, double y0, double y1) {
    for (py::handle label : labels) {
        const auto [x, y] = unpack_pair(label.attr("get_position")());
        // Positions and limits share the data coordinates, nanoseconds on x and signal units on y.
        // With a y view from -0.05 to 1.05, a label at 999999999 lies outside and is hidden.
        if (!korvane::core::inside_view(real_number(x, "label x"), real_number(y, "label y"), x0,
                                        x1, y0, y1)) {
            label.attr("set_visible")(false);
        }
    }
}

}  // namespace

// Measures the signal's own view first, draws bands, guides, arrows, markers and labels over it,
// then restores that view, hides stray labels, rewrites the time ticks and shows or saves.
// Nanosecond numbers place things on the x axis, while Python time spans look up signal levels.
py::object stepinfo_plot(py::handle stepinfo, py::handle dest, py::handle dir) {
    using namespace korvane::core;
    const StepRecord rec{stepinfo};
    py::object output = choose_output(dest, dir, py::str("signal_stepinfo"), kPlotWithoutDirectory);

    const bool falling = is_falling_step(rec.number("initial_value"), rec.number("final_value"));

    py::object plt = g_module.global(PYGLUE_NAME("plt"));
    // Made before the first drawing call and alive until return or unwinding, so all the drawing
    // below falls within its scope.
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    // Invisible first, so that the y limits read below are the signal's own.
    py::object signal_times =
        korvane_glue::time_values_in_ns(rec["signal"].attr("index").attr("values"));
    // A line with alpha 0 still takes part in autoscaling, which is what makes the limits
    // measurable before the visible line exists.
    plt.attr("plot")(signal_times, rec["signal"], "label"_a = "signal", "alpha"_a = 0.0);

    const std::int64_t first_ns = rec.index_ns(0);
    const py::int_ x_first(first_ns);
    const py::float_ x_last(view_right_edge(rec.index_ns(-1)));
    // Shared by the settling band, the final-value guide and the closing xlim call, so those two
    // reach exactly from edge to edge of the view.
    const py::list x_lim = list_of(x_first, x_last);
    // Has to be read before the guides and markers are added, since autoscaling would stretch to
    // take in a level such as 999999999.
    const auto [bottom_obj, top_obj] = unpack_pair(plt.attr("gca")().attr("get_ylim")());
    const double bottom = real_number(bottom_obj, "y limit");
    const double top = real_number(top_obj, "y limit");
    const py::float_ y_bottom(bottom), y_top(top);

    plt.attr("title")("Step Info", "fontsize"_a = 7);
    // Margins affect autoscaling alone; the explicit xlim and ylim calls near the end override
    // them.
    plt.attr("margins")("x"_a = 0.1, "y"_a = 0.1);
    plt.attr("tight_layout")();
    py::object ax = plt.attr("gca")();

    // Settling band, steady-state window, time before evaluation.
    const auto [band_a, band_b] = unpack_pair(rec["settling_time_thresholds_abs"]);
    draw_span(x_lim, list_of(band_a, band_a), list_of(band_b, band_b), "g");
    const py::int_ ss_start(
        korvane_glue::span_nanoseconds(rec["ss_duration"][py::int_(0)], "ss_duration[0]"));
    const py::int_ ss_end(
        korvane_glue::span_nanoseconds(rec["ss_duration"][py::int_(1)], "ss_duration[1]"));
    draw_span(list_of(ss_start, ss_end), y_bottom, y_top, "y");
    draw_span(list_of(x_first, py::int_(rec.ns("evaluate_from_time"))), y_bottom, y_top, "k");

    const py::float_ x_ss_anno(
        midpoint_ns(ss_start.cast<std::int64_t>(), ss_end.cast<std::int64_t>()));
    // The height depends on the y view and the step's direction; the $ss$ label is centred on the
    // arrow at this same height.
    const py::float_ y_ss_anno(steady_state_arrow_height(bottom, top, falling));
    draw_double_arrow(py::make_tuple(ss_start, y_ss_anno), py::make_tuple(ss_end, y_ss_anno));
    py::list labels;
    labels.append(draw_label(x_ss_anno, y_ss_anno, "$ss$", "center", "center"));

    // Guides: final value, settling time, rise start and end, peak.
    draw_guide(x_lim, list_of(rec["final_value"], rec["final_value"]));
    // The settling time counts from evaluate_from_time: 0.25 s after an evaluation start of 1 s
    // gives the label 1.25 s. The sum is made with Python objects because signal_at needs an index
    // label, while x_settling holds the instant as a number for the axis.
    auto settled_at = [&] {
        return pyglue::steal(
            PyNumber_Add(rec["settling_time"].ptr(), rec["evaluate_from_time"].ptr()));
    };
    const py::float_ x_settling(sum_ns(rec.ns("settling_time"), rec.ns("evaluate_from_time")));
    draw_guide(list_of(x_settling, x_settling), list_of(y_bottom, rec.signal_at(settled_at())));
    // Halfway between the two signal levels: with 10 at rise_start and 90 at rise_end the arrow
    // lies at 50, and the two vertical guides below run from 10 up to 50 and from 90 down to 50,
    // meeting its ends.
    const py::float_ y_rise_time_anno(
        midpoint(rec.signal_value_at(rec["rise_start"], "signal at rise_start"),
                 rec.signal_value_at(rec["rise_end"], "signal at rise_end")));
    const py::int_ x_rise_start(rec.ns("rise_start"));
    draw_guide(list_of(x_rise_start, x_rise_start),
               list_of(rec.signal_at(rec["rise_start"]), y_rise_time_anno));
    const py::int_ x_rise_end(rec.ns("rise_end"));
    draw_guide(list_of(x_rise_end, x_rise_end),
               list_of(rec.signal_at(rec["rise_end"]), y_rise_time_anno));
    draw_guide(list_of(x_first, py::int_(rec.ns("peak_time"))), list_of(rec["peak"], rec["peak"]));

    // A figure to be shown gets the whole series; for a saved one figure_series supplies the data
    // to draw, given the current figure. The explicit py::object gives both branches the same pair
    // type.
    auto [signal_x, signal_y] =
        output.is_none()
            ? std::pair{signal_times, py::object(rec["signal"])}
            : korvane_glue::figure_series(plt.attr("gcf")(), signal_times, rec["signal"]);
    // The visible line comes after the bands and the guides above, so it is painted over those
    // guides.
    plt.attr("plot")(signal_x, signal_y, "b", "label"_a = "signal");

    draw_double_arrow(py::make_tuple(py::int_(rec.ns("rise_start")), y_rise_time_anno),
                      py::make_tuple(py::int_(rec.ns("rise_end")), y_rise_time_anno));

    // Steady-state ripple.
    const py::float_ x_rippe_anno(
        midpoint_ns(rec.ns("ss_ripple_high_time"), rec.ns("ss_ripple_low_time")));
    // The arrow stands at the middle of the two extreme times, and a horizontal guide joins each
    // end to its sample: with the high at 4 ms and the low at 6 ms, the arrow is at 5 ms and the
    // guides cover 4 to 5 and 5 to 6.
    draw_double_arrow(py::make_tuple(x_rippe_anno, rec["ss_ripple_high"]),
                      py::make_tuple(x_rippe_anno, rec["ss_ripple_low"]));
    draw_guide(list_of(x_rippe_anno, py::int_(rec.ns("ss_ripple_high_time"))),
               list_of(rec["ss_ripple_high"], rec["ss_ripple_high"]));
    draw_guide(list_of(x_rippe_anno, py::int_(rec.ns("ss_ripple_low_time"))),
               list_of(rec["ss_ripple_low"], rec["ss_ripple_low"]));

    const py::float_ x_rise(midpoint_ns(rec.ns("rise_start"), rec.ns("rise_end")));
    labels.append(draw_label(x_rise, y_rise_time_anno, "$t_r$", "center", "bottom"));

    draw_marker(py::int_(rec.ns("ss_ripple_low_time")), rec["ss_ripple_low"]);
    draw_marker(py::int_(rec.ns("ss_ripple_high_time")), rec["ss_ripple_high"]);
    // Read through number(), since a midpoint needs real numbers, whereas the arrow above hands
    // the levels on as they are.
    const py::float_ y_ripple_label(
        midpoint(rec.number("ss_ripple_high"), rec.number("ss_ripple_low")));
    labels.append(draw_label(x_rippe_anno, y_ripple_label, "$\\Delta_{r}$", "center", "center"));

    const py::int_ x_peak(rec.ns("peak_time"));
    const py::object y_peak = rec["peak"];
    draw_marker(x_peak, y_peak);
    // Left and bottom alignment anchor the text's lower left corner at the marker, so it extends
    // up and to the right.
    labels.append(draw_label(x_peak, y_peak, "$O_s$", "left", "bottom"));

    const py::int_ x_low_peak(rec.ns("low_peak_time"));
    const py::object y_low_peak = rec["low_peak"];
    draw_marker(x_low_peak, y_low_peak);
    labels.append(draw_label(x_low_peak, y_low_peak, "$U_s$", "left", "bottom"));

    const py::float_ x_settled(sum_ns(rec.ns("settling_time"), rec.ns("evaluate_from_time")));
    const py::object y_settled = rec.signal_at(settled_at());
    draw_marker(x_settled, y_settled);
    labels.append(draw_label(x_settled, y_settled, "$t_s$", "left", "bottom"));

    draw_marker(py::int_(rec.ns("rise_start")), rec.signal_at(rec["rise_start"]));
    draw_marker(py::int_(rec.ns("rise_end")), rec.signal_at(rec["rise_end"]));

    // The view is exactly the signal's time range by its own y range, whatever
    // was drawn outside it.
    plt.attr("grid")("alpha"_a = 0.2, "color"_a = "k", "linestyle"_a = ":", "lw"_a = 0.25);
    plt.attr("xlim")(x_lim);
    plt.attr("ylim")(py::make_tuple(y_bottom, y_top));
    // Uses the same four limits just set on the axes, and runs before tight_layout and saving
    // because both measure the visible artists.
    hide_labels_outside_view(labels, static_cast<double>(first_ns), x_last.cast<double>(), bottom,
                             top);
    plt.attr("tight_layout")();

    // Must follow the xlim call, because it pins the tick positions of this moment, and precede
    // finish_figure, which shows or saves the result.
    relabel_time_axis(ax);
    finish_figure(output);
    return output;
}

}  // namespace korvane_plotting
