// korvane.utilities.loops: is an object the very last element of a sequence?
#include <pybind11/pybind11.h>

#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

// Offers one function that fetches the last item of a Python sequence and compares it by pointer
// with the given object.
pyglue::ModuleRef g_module;

py::object is_last_element(py::handle sequence, py::handle el) {
    // A list, tuple, str or range passes this check; a set or a generator raises TypeError.
    if (sequence.is_none() ||
        !pyglue::is_instance(sequence, g_module.global(PYGLUE_NAME("Sequence")))) {
        pyglue::raise(PyExc_TypeError, "last_iteration(): sequence arg must be a sequence.");
    }
    const Py_ssize_t length = PyObject_Length(sequence.ptr());
    if (length < 0) throw py::error_already_set();
    // Length 3 gives index 2. An empty sequence gives -1, which a list or tuple answers with
    // IndexError, and that error goes to the caller.
    py::object last_index = pyglue::steal(PyLong_FromSsize_t(length - 1));
    py::object last = pyglue::steal(PyObject_GetItem(sequence.ptr(), last_index.ptr()));
    // Identity, not equality: an equal but separate object gives False, so a sequence that builds
    // its items on access may not match.
    return py::bool_(last.ptr() == el.ptr());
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
    g_module = m;
    pyglue::import_from(m, "typing", "Sequence");
    py::object type_var = pyglue::import_from(m, "typing", "TypeVar");
    // `T` is the name used in the annotation texts below, so it must exist in the module for them
    // to be resolved.
    m.attr("T") = type_var("T");
    pyglue::def_function(m,
                         Declaration{.name = "is_last_element",
                                     .parameters = {"sequence", "el"},
                                     .doc = kIsLastElementDoc,
                                     .annotations = {"Sequence[T]", "T"},
                                     .returns = "bool"},
                         &is_last_element);
}
