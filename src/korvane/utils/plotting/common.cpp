// The parts every figure of korvane.utils.plotting shares: reading the
// caller's values and the output convention.
#include <string>
#include <utility>
#include <vector>

#include "plotting.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"

using namespace pybind11::literals;

namespace korvane_plotting {

namespace {

constexpr const char* kCreatingDirectory =
    "Capture plot to file but directory does not exist. Creating it.";

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace

// Compares with Python's own ==, so the value may be of a type other than str: None or an ordinary
// file object simply compares unequal.
bool equals_text(py::handle value, const char* text) {
    py::str other(text);
    return pyglue::truthy(pyglue::rich_compare(value, other, Py_EQ));
}

// Converts through pyglue::to_double and rewords a TypeError so that it names the quantity: None
// given as "phasor mag" ends in "phasor mag must be a real number, not NoneType".
double real_number(py::handle value, const char* what) {
    try {
        return pyglue::to_double(value);
    } catch (py::error_already_set& error) {
        // Python errors of other kinds keep their own type and text.
        if (!error.matches(PyExc_TypeError)) throw;
        pyglue::raise(PyExc_TypeError,
                      std::string(what) + " must be a real number, not " + type_name(value));
    }
}

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(pair)) {
        // Fails on the third item without reading further, so an endless iterator ends here too.
        if (items.size() == 2)
            pyglue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() != 2) {
        pyglue::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                            std::to_string(items.size()) + ")");
    }
    return {items[0], items[1]};
}

// Settles where a figure goes before it is drawn: a named BytesIO for "memory", a path for "file",
// and None for all else, which finish_figure takes as the order to show it. `dir` is read only for
// "file".
py::object choose_output(py::handle dest, py::handle dir, py::handle plot_name,
                         const char* no_directory_text) {
    if (equals_text(dest, "memory")) {
        py::object buffer = g_module.global(PYGLUE_NAME("io")).attr("BytesIO")();
        buffer.attr("name") = plot_name;
        return buffer;
    }
    if (!equals_text(dest, "file")) return py::none();

    if (dir.is_none()) pyglue::raise(PyExc_Exception, no_directory_text);
    py::object os = g_module.global(PYGLUE_NAME("os"));
    if (!pyglue::truthy(os.attr("path").attr("exists")(dir))) {
        g_module.global(PYGLUE_NAME("warnings")).attr("warn")(kCreatingDirectory);
        os.attr("makedirs")(dir);
    }
    // Milliseconds since the epoch, taken now: a slow drawing does not move it.
    py::object now = g_module.global(PYGLUE_NAME("time")).attr("time")();
    // The later conversion to int truncates: 1700000000.1239 s becomes 1700000000123, and with the
    // plot name "df_plot" the file is 1700000000123_df_plot.png.
    py::object millis = pyglue::steal(PyNumber_Multiply(now.ptr(), py::int_(1000).ptr()));
    py::object timestr =
        g_module.global(PYGLUE_NAME("str"))(pyglue::steal(PyNumber_Long(millis.ptr())));
    py::object filename = py::str("{}_{}.png").attr("format")(timestr, plot_name);
    return os.attr("path").attr("join")(dir, filename);
}

// Shows the figure (left as drawn) or saves it and clears it.
void finish_figure(const py::object& output) {
    py::object plt = g_module.global(PYGLUE_NAME("plt"));
    if (output.is_none()) {
        plt.attr("show")();
        return;
    }
    plt.attr("savefig")(output, "bbox_inches"_a = "tight");
    plt.attr("clf")();
}

}  // namespace korvane_plotting
