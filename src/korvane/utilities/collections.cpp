// korvane.utilities.collections: renaming a key of an ordered dictionary in
// place, keeping the entry's position.
#include <pybind11/pybind11.h>

#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;

namespace {

py::tuple keys_of(py::handle ord_dict) {
    py::object keys = pyglue::call_method(ord_dict, PYGLUE_NAME("keys"));
    return py::reinterpret_steal<py::tuple>(
        pyglue::steal(PySequence_Tuple(keys.ptr())).release());
}

void update_ordered_dict_key(py::handle ord_dict, py::handle old_key, py::handle new_key) {

    const Py_ssize_t old_key_index =
        keys_of(ord_dict).attr(PYGLUE_NAME("index"))(old_key).cast<Py_ssize_t>();

    // Storing the value under a key that another entry already holds would
    // overwrite that entry: refuse before anything is changed. The key may
    // be the old key itself (or equal to it), which renames the entry to
    // itself.
    const int present = PySequence_Contains(ord_dict.ptr(), new_key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present && !pyglue::compare(new_key, old_key, Py_EQ)) {
        PyErr_Format(PyExc_KeyError,
                     "update_ordered_dict_key(): the new key %R is already a key of the dictionary",
                     new_key.ptr());
        throw py::error_already_set();
    }

    py::object value = ord_dict.attr(PYGLUE_NAME("pop"))(old_key);
    if (PyObject_SetItem(ord_dict.ptr(), new_key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
    py::tuple new_keys = keys_of(ord_dict);
    const Py_ssize_t count = PyObject_Length(ord_dict.ptr());
    if (count < 0) throw py::error_already_set();
    for (Py_ssize_t i = old_key_index; i < count - 1; ++i) {
        ord_dict.attr(PYGLUE_NAME("move_to_end"))(new_keys[static_cast<std::size_t>(i)]);
    }
}

constexpr const char* kUpdateDoc =
    R"(Updates a key of an ordered dictionary with a new one, preserving the order.

The value moves from the old key to the new key, which takes the old key's
place among the keys.

Args:
    ord_dict: the ordered dictionary object, changed in place
    old_key: the old key value
    new_key: the new key value

Returns:
    None

Raises:
    ValueError: old_key is not a key of the dictionary
    KeyError: new_key is already a key of another entry; nothing is changed
)";

}  // namespace

PYBIND11_MODULE(collections, m) {
    m.doc() = "Helpers for collections.";
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "update_ordered_dict_key",
                                             .parameters = {"ord_dict", "old_key", "new_key"},
                                             .doc = kUpdateDoc},
                         &update_ordered_dict_key);
}
