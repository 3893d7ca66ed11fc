// The walk of korvane.test.signals.impl: find_all_slow, which reads any
// object's items() as (time, value) pairs one at a time, as a live source
// yields them, and stops at the first match when asked.
#include <cmath>
#include <optional>
#include <utility>

#include "pyglue/shim.hpp"
#include "searches.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace {

// (time, value) from one item of items(): a pair of two is the common case;
// anything else goes through the host's own unpacking, with its errors.
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1))};
    }
    static py::handle unpack = [] {
        py::dict scope =
            pyglue::run_shim("def unpack(item):\n    time, value = item\n    return time, value\n",
                             g_module.attr("__name__"));
        return pyglue::keep_forever(scope["unpack"]);
    }();
    py::tuple pair = unpack(entry);
    return {pair[0], pair[1]};
}

// The label list of one sample, as the walk asks: above first, then below.
class WalkClassifier {
public:
    explicit WalkClassifier(py::handle band) : band_(band) {}

    // Reads the band's bounds; an empty signal never touches the band.
    void read_bounds() {
        if (bounds_read_) return;
        low_ = item(band_, 0);
        high_ = item(band_, 1);
        low_d_ = exact_double(low_);
        high_d_ = exact_double(high_);
        bounds_read_ = true;
    }

    // The label of a plain number against exact double bounds: no Python
    // code runs.
    std::optional<core::WalkLabel> plain(py::handle sample) const {
        if (!low_d_ || !high_d_) return std::nullopt;
        const std::optional<double> x = plain_number(sample);
        if (!x) return std::nullopt;
        return core::walk_label(*x, core::Band{*low_d_, *high_d_});
    }

    // The label through Python's comparisons, whose errors pass through.
    core::WalkLabel compared(py::handle sample) const {
        py::object number = compared_as_number(sample);
        if (holds(rich_compare(number, high_, Py_GT))) return core::WalkLabel::Above;
        if (holds(rich_compare(number, low_, Py_LT))) return core::WalkLabel::Below;
        return core::WalkLabel::At;
    }

    core::WalkLabel operator()(py::handle sample) {
        read_bounds();
        if (std::optional<core::WalkLabel> label = plain(sample)) return *label;
        return compared(sample);
    }

private:
    // A comparison with pandas' missing value NA gives NA, which has no
    // truth value: a missing sample compares false, as NaN does.
    static bool holds(const py::object& outcome) {
        static py::handle missing =
            pyglue::keep_forever(py::module_::import("pandas").attr("NA"));
        if (outcome.is(missing)) return false;
        return pyglue::truthy(outcome);
    }

    // Samples whose comparison with an exact double bound is a double
    // comparison: Python floats, numpy float64, and integers within 2^53.
    static std::optional<double> plain_number(py::handle sample) {
        static PyTypeObject* numpy_float64 = reinterpret_cast<PyTypeObject*>(
            pyglue::keep_forever(py::module_::import("numpy").attr("float64")).ptr());
        PyObject* obj = sample.ptr();
        if (PyFloat_CheckExact(obj) || Py_TYPE(obj) == numpy_float64) {
            return PyFloat_AS_DOUBLE(obj);
        }
        if (PyLong_CheckExact(obj)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            const double d = static_cast<double>(v);
            if (std::fabs(d) < pyglue::kExactIntegerLimit) return d;
        }
        return std::nullopt;
    }

    py::handle band_;
    bool bounds_read_ = false;
    py::object low_;
    py::object high_;
    std::optional<double> low_d_;
    std::optional<double> high_d_;
};

// The walk over a plain dict: its items() are its entries in order, read
// here without making a pair per entry. Python code runs only for samples
// that are not plain numbers and for the truth of `only_first_index`; the
// entry is held meanwhile, and a dict that changes size fails as its own
// iteration would.
template <typename Record>
void walk_dict(py::handle dict, core::RegionWalk& walk, WalkClassifier& label_of, Record&& record) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    auto check_size = [&] {
        if (PyDict_GET_SIZE(dict.ptr()) != size) {
            pyglue::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    };
    if (size > 0) label_of.read_bounds();
    Py_ssize_t position = 0;
    PyObject* time = nullptr;
    PyObject* sample = nullptr;
    while (PyDict_Next(dict.ptr(), &position, &time, &sample)) {
        // The time object is touched only when it is recorded or held.
        std::optional<core::WalkLabel> label = label_of.plain(sample);
        py::object held_time;
        if (!label) {
            held_time = py::reinterpret_borrow<py::object>(time);
            const auto held_sample = py::reinterpret_borrow<py::object>(sample);
            label = label_of.compared(held_sample);
            check_size();
        }
        if (walk.push(*label)) {
            if (!held_time) held_time = py::reinterpret_borrow<py::object>(time);
            const bool go_on = record(held_time);
            check_size();
            if (!go_on) return;
        }
    }
}

}  // namespace

py::object find_all_slow(py::object signal, py::object region, py::object value,
                         py::object from_region, py::object during, py::object only_first_index) {
    signal = captured(signal);
    check_capture(signal, CaptureUse::Search);
    // The times found are returned as time spans.
    require_time_spans(signal);
    value = band_within_float_range(value_band(value, "value"));
    signal = cut_to_window(std::move(signal), during).signal;
    const RegionArgs regions = checked_regions(region, from_region);

    py::list return_values;
    core::RegionWalk walk(regions.region, regions.from_region);
    WalkClassifier label_of(value);
    // Records a time; false ends the walk.
    auto record = [&](py::handle time) {
        return_values.append(time);
        return !pyglue::truthy(only_first_index);
    };
    if (PyDict_CheckExact(signal.ptr())) {
        walk_dict(signal, walk, label_of, record);
    } else {
        // One pair at a time, and none after the walk ends.
        py::object pairs = pyglue::steal(
            PyObject_GetIter(pyglue::call_method(signal, PYGLUE_NAME("items")).ptr()));
        while (PyObject* raw = PyIter_Next(pairs.ptr())) {
            py::object entry = py::reinterpret_steal<py::object>(raw);
            auto [time, sample] = unpack_pair(entry);
            if (walk.push(label_of(sample)) && !record(time)) break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("to_timedelta"))(return_values);
}

void define_find_all_slow(py::module_& m) {
    pyglue::def_function(
        m,
        pyglue::Declaration{.name = "find_all_slow",
                            .parameters = {"signal", "region", "value", "from_region", "during",
                                           "only_first_index"},
                            .defaults = {py::none(), py::none(), py::bool_(false)},
                            .doc = "This is mostly only used for real-time wait_until function"},
        &find_all_slow);
}

}  // namespace korvane::analysis
