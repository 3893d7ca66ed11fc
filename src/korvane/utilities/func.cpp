// korvane.utilities.func: identity, composition of one-argument functions,
// calling a function for every element, and the name of the calling
// function.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/shim.hpp"
#include "pyglue/stack.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

pyglue::ModuleRef g_module;
py::handle g_combiner;  // (f1, f2) -> the function x -> f2(f1(x))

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
// lambda inside `compose` would give them. A composition of n functions is a
// chain of n - 1 links; calling each inner link in turn would nest n calls,
// beyond the recursion limit for a long chain. So a link opens the links it
// meets and applies their functions in a loop. That loop is Python code: a
// link called from Python, and the functions it calls, then take no C stack
// (a function between compositions that calls the next one nests as it would
// in plain Python), and where C callables do nest the calls, the room left
// on the C stack is checked at every link.
constexpr const char* kCombinerSource = R"(def compose(*funcs):
    return lambda f1, f2: lambda x: _apply_pair(f1, f2, x)


def _apply_pair(f1, f2, x):
    _check_stack()
    pending = [f2, f1]
    while pending:
        f = pending.pop()
        if type(f) is _function and f.__code__ is _link_code:
            cells = f.__closure__
            try:
                first = cells[_f1_cell].cell_contents
                second = cells[_f2_cell].cell_contents
            except ValueError:
                pass  # a link without its functions fails as it is called
            else:
                pending.append(second)
                pending.append(first)
                continue
        x = f(x)
    return x
)";

py::object make_combiner(py::module_& m) {
    py::dict scope;
    scope["_check_stack"] =
        pyglue::function(Declaration{.name = "check_stack"}, [] { pyglue::check_stack_room(); });
    scope["_function"] = py::module_::import("types").attr("FunctionType");
    scope = pyglue::run_shim(kCombinerSource, m.attr("__name__"), scope);
    py::object combiner = scope["compose"]();
    py::object code = pyglue::call2(combiner, py::none(), py::none()).attr("__code__");
    py::tuple free_names = code.attr("co_freevars");
    if (free_names.size() != 2) throw std::logic_error("a link of compose closes over f1 and f2");
    const bool f1_first = py::str(free_names[0]).cast<std::string>() == "f1";
    scope["_f1_cell"] = py::int_(f1_first ? 0 : 1);
    scope["_f2_cell"] = py::int_(f1_first ? 1 : 0);
    scope["_link_code"] = code;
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
