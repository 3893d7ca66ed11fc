// A value kept per live Python object, for facts about objects that do not
// change (a pandas index, say) and cost a pass over their data to find out.
//
// Entries are keyed by identity and dropped by a weak reference's callback
// when the object goes away, so a later object at the same address never
// sees an old answer. Objects that refuse weak references are simply not
// remembered. Use with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <unordered_map>
#include <utility>

namespace pyglue {

namespace py = pybind11;

template <typename Value>
class IdentityMemo {
public:
    std::optional<Value> find(py::handle obj) const {
        const auto it = entries_.find(obj.ptr());
        if (it == entries_.end()) return std::nullopt;
        return it->second.second;
    }

    void remember(py::handle obj, Value value) {
        PyObject* key = obj.ptr();
        if (entries_.count(key) != 0) return;
        // The callback holds its own reference to the weak reference that it
        // receives, which erasing the entry would otherwise free under it.
        py::cpp_function forget(
            [this, key](py::object /*weak reference*/) { entries_.erase(key); });
        PyObject* ref = PyWeakref_NewRef(key, forget.ptr());
        if (ref == nullptr) {
            PyErr_Clear();
            return;
        }
        entries_.emplace(key,
                         std::make_pair(py::reinterpret_steal<py::object>(ref), std::move(value)));
    }

private:
    // The weak reference (which holds the callback) and the value.
    std::unordered_map<PyObject*, std::pair<py::object, Value>> entries_;
};

}  // namespace pyglue
