// korvane.utilities.func: identity, composition of one-argument functions,
// calling a function for every element, and the name of the calling
// function.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/shim.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

pyglue::ModuleRef g_module;
py::handle g_combiner;     // (f1, f2) -> the function x -> f2(f1(x))
py::handle g_link_code;    // the code of the functions that the combiner makes
Py_ssize_t g_f1_cell = 0;  // where f1 and f2 sit in a link's closure
Py_ssize_t g_f2_cell = 1;

py::object identity(py::handle x) { return py::reinterpret_borrow<py::object>(x); }

py::object compose(pyglue::ExtraArguments& extra) {
    const py::tuple& funcs = extra.args;
    if (funcs.empty()) {
        return g_module.global(PYGLUE_NAME("identity"));
    }
    if (funcs.size() == 1) return funcs[0];
    py::object reduce = g_module.global(PYGLUE_NAME("fn")).attr(PYGLUE_NAME("reduce"));
    py::object reversed = pyglue::call1(reinterpret_cast<PyObject*>(&PyReversed_Type), funcs);
    return pyglue::call2(reduce, g_combiner, reversed);
}

// The two functions that a link of a composition combines, when `f` is such
// a link with both of them still in its closure.
bool link_parts(py::handle f, py::object& first, py::object& second) {
    if (!PyFunction_Check(f.ptr()) || PyFunction_GET_CODE(f.ptr()) != g_link_code.ptr()) {
        return false;
    }
    PyObject* closure = PyFunction_GET_CLOSURE(f.ptr());
    if (closure == nullptr || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != 2) {
        return false;
    }
    PyObject* f1 = PyCell_GET(PyTuple_GET_ITEM(closure, g_f1_cell));
    PyObject* f2 = PyCell_GET(PyTuple_GET_ITEM(closure, g_f2_cell));
    if (f1 == nullptr || f2 == nullptr) return false;
    first = py::reinterpret_borrow<py::object>(f1);
    second = py::reinterpret_borrow<py::object>(f2);
    return true;
}

// f2(f1(x)): the body of each link of a composition. A composition of n
// functions is a chain of n - 1 links; calling each inner link through the
// interpreter would put two C frames per function on the stack, enough to
// overflow it for a long chain once the recursion limit is raised. So the
// links met on the way are opened here and their functions applied in a loop.
py::object apply_pair(py::handle f1, py::handle f2, py::handle x) {
    // Functions still to apply, the next one last.
    std::vector<py::object> pending;
    pending.push_back(py::reinterpret_borrow<py::object>(f2));
    pending.push_back(py::reinterpret_borrow<py::object>(f1));
    py::object value = py::reinterpret_borrow<py::object>(x);
    py::object first;
    py::object second;
    while (!pending.empty()) {
        py::object f = std::move(pending.back());
        pending.pop_back();
        if (link_parts(f, first, second)) {
            pending.push_back(std::move(second));
            pending.push_back(std::move(first));
            continue;
        }
        value = pyglue::call1(f, value);
    }
    return value;
}

void for_each(py::handle callable, py::handle iterable) {
    py::object iterator = pyglue::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
        py::object held = py::reinterpret_steal<py::object>(item);
        pyglue::call1(callable, held);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object get_calling_func_name() {
    // Called from C, this function puts no frame of its own on the stack:
    // record 0 is the code that called it, record 1 that code's caller.
    py::object stack = py::module_::import("inspect").attr("stack")();
    return stack[py::int_(1)][py::int_(3)];
}

// The links of a composition are Python functions with the names that a
// lambda inside `compose` would give them; this template only makes them,
// and each link's body forwards to apply_pair.
constexpr const char* kCombinerSource = R"(def compose(*funcs):
    return lambda f1, f2: lambda x: _apply_pair(f1, f2, x)
)";

py::object make_combiner(py::module_& m) {
    py::dict scope;
    scope["_apply_pair"] = pyglue::function(
        Declaration{.name = "apply_pair", .parameters = {"f1", "f2", "x"}}, &apply_pair);
    py::object combiner = pyglue::run_shim(kCombinerSource, m.attr("__name__"), scope)["compose"]();
    py::object code = pyglue::call2(combiner, py::none(), py::none()).attr("__code__");
    py::tuple free_names = code.attr("co_freevars");
    if (free_names.size() != 2) throw std::logic_error("a link of compose closes over f1 and f2");
    const bool f1_first = py::str(free_names[0]).cast<std::string>() == "f1";
    g_f1_cell = f1_first ? 0 : 1;
    g_f2_cell = f1_first ? 1 : 0;
    g_link_code = pyglue::keep_forever(code);
    return combiner;
}

constexpr const char* kComposeDoc = R"(Return composition of n functions.

compose(f,g,h) returns a function that executes h, g and f in that order:
compose(f, g, h)(x) == f(g(h(x))). With no function the identity function is
returned, and with one function that same function.
)";

constexpr const char* kForEachDoc = R"(Call `callable` for every element in `iterable` as argument.

Arguments:
    callable: function of one argument
    iterable: elements to call it with, in their own order

Returns:
    None
)";

}  // namespace

PYBIND11_MODULE(func, m) {
    m.doc() = "Helpers for working with functions.";
    g_module = m;
    m.attr("fn") = py::module_::import("functools");
    g_combiner = pyglue::keep_forever(make_combiner(m));
    pyglue::def_function(m, Declaration{.name = "identity", .parameters = {"x"}}, &identity);
    pyglue::def_function(m, Declaration{.name = "compose", .var_args = true, .doc = kComposeDoc},
                         &compose);
    pyglue::def_function(
        m,
        Declaration{.name = "for_each", .parameters = {"callable", "iterable"}, .doc = kForEachDoc},
        &for_each);
    pyglue::def_function(
        m,
        Declaration{.name = "get_calling_func_name", .doc = " Returns name of calling function. "},
        &get_calling_func_name);
}
