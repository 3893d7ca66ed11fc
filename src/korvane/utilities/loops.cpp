// korvane.utilities.loops: is an object the very last element of a sequence?
#include <pybind11/pybind11.h>

#include "pyglue/annotated.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;

namespace {

py::handle g_module;

py::object is_last_element(py::handle sequence, py::handle el) {
    static py::handle name_sequence = pyglue::interned("Sequence");
    if (sequence.is_none() ||
        !pyglue::is_instance(sequence, pyglue::module_global(g_module, name_sequence))) {
        pyglue::raise(PyExc_TypeError, "last_iteration(): sequence arg must be a sequence.");
    }
    const Py_ssize_t length = PyObject_Length(sequence.ptr());
    if (length < 0) throw py::error_already_set();
    py::object last_index = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(length - 1));
    PyObject* last = PyObject_GetItem(sequence.ptr(), last_index.ptr());
    if (last == nullptr) throw py::error_already_set();
    const bool same = last == el.ptr();
    Py_DECREF(last);
    return py::bool_(same);
}

constexpr const char* kIsLastElementDoc = R"(Determine if provided object is last in a sequence.

Args:
    sequence: sequence to look at
    el: object to look for, compared by identity

Returns:
    bool: True when el is the very object that stands last in sequence
)";

}  // namespace

PYBIND11_MODULE(loops, m) {
    m.doc() = "Loop helpers.";
    g_module = m.inc_ref();
    pyglue::import_from(m, "typing", "Sequence");
    py::object type_var = pyglue::import_from(m, "typing", "TypeVar");
    m.attr("T") = type_var("T");
    py::object impl = pyglue::fast_function<2>({"is_last_element", {"sequence", "el"}},
                                               &is_last_element, m.attr("__name__"));
    pyglue::def_annotated(m, {"is_last_element", {"sequence", "el"}, false, kIsLastElementDoc},
                          impl, {{"sequence", "Sequence[T]"}, {"el", "T"}, {"return", "bool"}});
}
