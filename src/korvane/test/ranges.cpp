// korvane.test.ranges: short ways for test scripts to write value bands
// (around) and time windows (before, after).
#include <pybind11/pybind11.h>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kAroundDoc =
    R"(Defines a range as a centre value with a tolerance around it, to make
automated tests more readable.

Parameters
----------
val : number or time span
    Value around which the range is defined.
tol : float, optional
    Absolute tolerance.
tol_p : float, default 0.05
    Relative tolerance.

Returns
-------
tuple
    ``(val-tol, val+tol)``

Notes
-----
When both tolerances are given, the absolute one is used.

Examples
--------
Instead of writing ``(5-1, 5+1)`` or ``(5 - 5*0.01, 5 + 5*0.01)`` by hand:

>>> at_val = around(5, tol=1)
>>> at_val = around(5, tol_p=0.01)
)";

constexpr const char* kBeforeDoc =
    R"(Defines a time range from the earliest possible time up to `t`, to make
automated tests more readable.

Parameters
----------
t : number or time span
    Times up to this value are in the range.

Returns
-------
tuple
    (-inf, t)

Notes
-----
The earliest time (-inf) is ``td.min``, the minimum time span, which the
analysis functions take as the first time point of the analysed series.

Examples
--------
Pure numbers are seconds:

>>> at_t = before(1)

A text carries its units:

>>> at_t = before('1ms')

See Also
--------
korvane.test.ranges.after
)";

constexpr const char* kAfterDoc =
    R"(Defines a time range from `t` to the latest possible time, to make
automated tests more readable.

Parameters
----------
t : number or time span
    Times from this value on are in the range.

Returns
-------
tuple
    (t, +inf)

Notes
-----
The latest time (+inf) is ``td.max``, the maximum time span, which the
analysis functions take as the last time point of the analysed series.

Examples
--------
Pure numbers are seconds:

>>> at_t = after(1)

A text carries its units:

>>> at_t = after('1ms')

See Also
--------
korvane.test.ranges.before
)";

// Set once while the module loads. The three range functions look up AliasTuple and td through it
// when they are called, so it must be assigned before any of them runs.
pyglue::ModuleRef g_module;

// Uses the object's own absolute value, so it serves time spans as well as plain numbers.
// PyNumber_Absolute returns a new reference, which steal takes over.
py::object absolute(py::handle value) { return pyglue::steal(PyNumber_Absolute(value.ptr())); }

// Both checks accept subclasses, so bool and numpy's float64 count as plain numbers, while numpy's
// integers and float32 do not and take the conversion in in_type_of.
bool is_int_or_float(py::handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// The tolerance in the value's own type, unless the value is an int or float.
py::object in_type_of(py::handle val, py::object tol) {
    // Converting to the type of an int would truncate: for 5 with a tolerance of 0.25, int(0.25)
    // is 0 and the range would shrink to a single point.
    if (is_int_or_float(val)) return tol;
    // Calls type(val)(tol), so the value's type must be constructible from the tolerance alone.
    return pyglue::call1(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(val.ptr()))), tol);
}

// Works out an absolute tolerance first, then builds both bounds from it: around(5, tol=1) gives
// (4, 6) and around(5, tol_p=0.01) gives (4.95, 5.05). The alias text records how the range was
// written.
py::object around(py::handle val_given, py::handle tol_given_as, py::handle tol_p_given) {
    // An int beyond the float range is the infinity it means beside floats
    // (float arithmetic and "{:g}" would raise OverflowError on it).
    py::object value = pyglue::int_within_float_range(val_given);
    py::object tol_given = pyglue::int_within_float_range(tol_given_as);
    py::object tol_p = pyglue::int_within_float_range(tol_p_given);
    py::handle val = value;
    py::object tol;
    py::object alias;
    // Only None selects the relative tolerance. An explicit 0 counts as given, so around(5, tol=0)
    // is (5, 5).
    if (tol_given.is_none()) {
        // A negative value makes the product negative: -100 * 0.05 is -5. Without the absolute
        // value the bounds would come out swapped instead of as (-105, -95).
        tol = absolute(value * tol_p);
        tol = in_type_of(val, tol);
        // The product is limited again because an int that fits a float may no longer fit once
        // multiplied by 100, as with 10**307.
        py::object percent = pyglue::int_within_float_range(tol_p * py::int_(100));
        // With the default tolerance, around(5) reads "5 ± 5% [0.25]".
        alias = py::str("{} \u00b1 {:g}% [{}]").format(value, percent, tol);
    } else {
        // The alias is read from the tolerance as given, since the absolute value and the type
        // conversion below can each produce a new object without it.
        py::object tol_alias = py::none();
        static py::handle name_alias = interned("alias");
        PyObject* found = PyObject_GetAttr(tol_given.ptr(), name_alias.ptr());
        if (found != nullptr) {
            tol_alias = py::reinterpret_steal<py::object>(found);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A tolerance without an alias is normal, so the pending error is cleared before more
            // Python calls are made. Any other error from the lookup is passed on.
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        tol = absolute(tol_given);
        tol = in_type_of(val, tol);
        // The sign is dropped again after the conversion, so the order of the bounds does not
        // depend on what the value type's constructor returns.
        tol = absolute(tol);
        // The tolerance's own alias is preferred. Without one the final tolerance is shown, so
        // tol=-1 around 5 still reads "5 ± 1".
        alias = py::str("{} \u00b1 {}").format(value, tol_alias.is_none() ? tol : tol_alias);
    }
    py::object low = value - tol;
    py::object high = value + tol;
    static py::handle name_alias_tuple = interned("AliasTuple");
    return g_module.global(name_alias_tuple)(py::make_tuple(low, high), py::arg("alias") = alias,
                                             py::arg("child_original_str") = true);
}

// Converts t through td, so both ends are time spans. The result is a plain tuple with no alias,
// unlike that of around.
py::object before(py::handle t) {
    py::object td = g_module.global(PYGLUE_NAME("td"));
    py::object earliest = td.attr("min");
    py::object end = pyglue::call1(td, t);
    return py::make_tuple(earliest, end);
}

// Mirrors before: the converted t is the lower end and td.max the upper one.
py::object after(py::handle t) {
    py::object td = g_module.global(PYGLUE_NAME("td"));
    py::object start = pyglue::call1(td, t);
    py::object latest = td.attr("max");
    return py::make_tuple(start, latest);
}

}  // namespace

PYBIND11_MODULE(ranges, m) {
    py::options options;
    options.disable_function_signatures();
    g_module = m;

    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    // Binds the name that before and after look up on each call; around depends in the same way on
    // AliasTuple, bound next.
    m.attr("td") = py::module_::import("korvane.types.durspan").attr("Durspan");
    pyglue::import_from(m, "korvane.types.alias", "AliasTuple");
    // The two defaults belong to the last two parameters, tol and tol_p, which leaves val
    // required.
    pyglue::def_function(m,
                         Declaration{.name = "around",
                                     .parameters = {"val", "tol", "tol_p"},
                                     .defaults = {py::none(), py::float_(0.05)},
                                     .doc = kAroundDoc,
                                     .annotations = {"Any", "Any", "float"},
                                     .returns = "AliasTuple"},
                         &around);
    pyglue::def_function(m,
                         Declaration{.name = "before",
                                     .parameters = {"t"},
                                     .doc = kBeforeDoc,
                                     .annotations = {"Any"},
                                     .returns = "tuple[Any, Any]"},
                         &before);
    pyglue::def_function(m,
                         Declaration{.name = "after",
                                     .parameters = {"t"},
                                     .doc = kAfterDoc,
                                     .annotations = {"Any"},
                                     .returns = "tuple[Any, Any]"},
                         &after);
}
