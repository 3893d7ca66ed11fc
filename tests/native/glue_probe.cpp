// A small extension module for tests/test_signatures.py, built with the
// package (CMakeLists.txt: the test-only modules), that throws each kind of
// C++ exception through a declared function and through pybind11's own
// dispatcher (the callbacks that modules hand to Python as py::cpp_function),
// and declares functions with keyword-only parameters, *args and **kwargs,
// annotations, and methods; and for tests/test_one_yield.py a one-yield
// generator that logs its steps.
#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/one_yield.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

// Throws the C++ exception named by `kind`.
py::object throw_kind(const std::string& kind) {
    // Kinds are compared one by one with exact spelling, and the first match leaves the function,
    // so the order of these tests does not affect the result.
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "invalid_argument") throw std::invalid_argument("bad argument");
    if (kind == "domain_error") throw std::domain_error("outside the domain");
    if (kind == "length_error") throw std::length_error("too long");
    if (kind == "out_of_range") throw std::out_of_range("past the end");
    // std::range_error and std::overflow_error derive from std::runtime_error, so a handler can
    // tell these kinds from "runtime_error" only by catching the derived types first.
    if (kind == "range_error") throw std::range_error("not representable");
    if (kind == "overflow_error") throw std::overflow_error("too large");
    if (kind == "runtime_error") throw std::runtime_error("something else");
    if (kind == "value_error") throw py::value_error("a value error");
    if (kind == "type_error") throw py::type_error("a type error");
    if (kind == "index_error") throw py::index_error("an index error");
    if (kind == "key_error") throw py::key_error("a key error");
    // "text" is not an integer, so the cast throws py::cast_error before py::int_ is built, and
    // nothing is returned.
    if (kind == "cast_error") return py::int_(py::str("text").cast<int>());
    if (kind == "python_error") {
        // The Python error must be set first, because error_already_set takes over the
        // interpreter's pending error when it is constructed.
        PyErr_SetString(PyExc_LookupError, "raised by the interpreter");
        throw py::error_already_set();
    }
    // An int does not derive from std::exception, so only a handler for int or a catch-all can
    // receive it.
    if (kind == "unknown") throw 42;
    // An unlisted or misspelt kind throws nothing and yields None.
    return py::none();
}

}  // namespace

PYBIND11_MODULE(glue_probe, m) {
    // The argument arrives as a plain handle and is converted in the body, so a failed conversion
    // throws from the same place as the kinds do.
    pyglue::def_function(m, Declaration{.name = "fast_throw", .parameters = {"kind"}},
                         [](py::handle kind) { return throw_kind(py::cast<std::string>(kind)); });
    pyglue::install_exception_mapping();
    // Runs the same throw_kind, but pybind11 converts the argument before the lambda is entered,
    // so an int argument is refused with TypeError by the dispatcher.
    m.attr("dispatched_throw") = py::cpp_function(
        [](const std::string& kind) { return throw_kind(kind); }, py::name("dispatched_throw"));

    // Two defaults serve three parameters and belong to the last ones: b is None, c is 1, and a
    // stays required.
    pyglue::def_function(
        m,
        Declaration{.name = "keywords",
                    .parameters = {"a", "b", "c"},
                    .defaults = {py::none(), py::int_(1)},
                    .doc = "Returns (a, b, c).",
                    .keyword_only = 1,
                    .annotations = {"int", "str | None", "int"},
                    .returns = "tuple[int, str | None, int]"},
        [](py::handle a, py::handle b, py::handle c) { return py::make_tuple(a, b, c); });
    // The annotations outnumber the parameters: "int" and "bool" are for a and flag, "float" and
    // "str" for the extra positional and keyword arguments.
    pyglue::def_function(m,
                         Declaration{.name = "rest",
                                     .parameters = {"a", "flag"},
                                     .defaults = {py::bool_(false)},
                                     .var_args = true,
                                     .var_kwargs = true,
                                     .keyword_only = 1,
                                     .annotations = {"int", "bool", "float", "str"}},
                         [](py::handle a, py::handle flag, pyglue::ExtraArguments& extra) {
                             return py::make_tuple(a, flag, extra.args, extra.kwargs);
                         });

    py::object cls =
        py::module_::import("builtins").attr("type")("Probe", py::make_tuple(), py::dict());
    // type() takes __module__ from the Python frame that is running, which here is not this
    // module's, so it is set by hand.
    cls.attr("__module__") = m.attr("__name__");
    pyglue::def_method(
        cls, Declaration{.name = "__init__", .parameters = {"self", "size"}, .returns = "None"},
        [](py::handle self, py::handle size) { py::setattr(self, "size", size); });
    pyglue::def_method(
        cls,
        Declaration{.name = "scaled", .parameters = {"self", "factor"}, .doc = "size * factor"},
        [](py::handle self, py::handle factor) {
            // The multiplication returns a new reference, which steal takes over. The temporary
            // py::object keeps size alive until then. Size 3 with factor 4 gives 12.
            return pyglue::steal(
                PyNumber_Multiply(py::object(self.attr("size")).ptr(), factor.ptr()));
        });
    m.attr("Probe") = cls;

    // The C++ form of tests/test_one_yield.py's Python generator.
    pyglue::def_function(
        m, Declaration{.name = "one_yield_probe", .parameters = {"log", "swallow", "fail_cleanup"}},
        [](py::object log, py::object swallow, py::object fail_cleanup) {
            struct Arguments {
                py::object log;
                py::object swallow;
                py::object fail_cleanup;
            };
            // The callbacks copy the pointer, not the objects, so they share one set of references
            // however often they are copied.
            auto held = std::make_shared<Arguments>(
                Arguments{std::move(log), std::move(swallow), std::move(fail_cleanup)});
            return pyglue::one_yield({
                .before =
                    [held] {
                        held->log.attr("append")("before");
                        return py::object(py::str("value"));
                    },
                .after =
                    [held](py::handle sent) {
                        held->log.attr("append")(py::make_tuple("after", sent));
                    },
                .on_thrown =
                    [held](const py::error_already_set& thrown) {
                        // Logs only the type's name, so a ValueError adds ("thrown", "ValueError")
                        // and the log does not keep the exception or its traceback alive.
                        held->log.attr("append")(
                            py::make_tuple("thrown", thrown.type().attr("__name__")));
                        // Tested before swallow: when both are true the runtime_error leaves and
                        // swallow is never consulted, though the log entry is already made.
                        if (pyglue::truthy(held->fail_cleanup))
                            throw std::runtime_error("cleanup failed");
                        return pyglue::truthy(held->swallow);
                    },
                .traverse =
                    [held](visitproc visit, void* arg) {
                        // Shows the garbage collector each held object once, matching the single
                        // reference in Arguments. A Python object added to that struct must be
                        // listed here too, or a cycle through it, such as a log that contains the
                        // generator, could not be collected.
                        return pyglue::visit_objects(visit, arg, held->log, held->swallow,
                                                     held->fail_cleanup);
                    },
            });
        });
}
