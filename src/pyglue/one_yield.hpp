// A generator with one `yield`, its body two C++ callables: what Python
// would write as
//
//     def generator():
//         value = before()
//         try:
//             sent = yield value
//         except BaseException as thrown:   # throw(), or close()'s GeneratorExit
//             if not on_thrown(thrown):
//                 raise
//             return
//         after(sent)
//
// Hook wrappers (pluggy sends the outcome in at the yield) and
// contextlib.contextmanager functions are such generators. The object speaks
// the generator protocol: iter(), next(), send(), throw(), close(), with the
// interpreter's errors for a value sent into a generator not yet started and
// for a generator that has finished.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "pyglue/errors.hpp"
#include "pyglue/withblock.hpp"

namespace pyglue {

namespace py = pybind11;

struct OneYieldBody {
    // Runs at the first next() (or send(None)); its result is yielded.
    std::function<py::object()> before;
    // Runs when the generator is resumed at the yield with next() or send().
    std::function<void(py::handle sent)> after;
    // Runs when an exception is thrown in at the yield, as the exception being
    // handled (an error it raises carries the thrown one as __context__).
    // True ends the generator there (the exception is swallowed); false lets
    // the exception go on. Left empty, every exception goes on.
    std::function<bool(const py::error_already_set& thrown)> on_thrown;
};

namespace detail {

class OneYield {
public:
    explicit OneYield(OneYieldBody body) : body_(std::move(body)) {}

    py::object resume(py::handle sent) {
        if (state_ == State::created) {
            if (!sent.is_none()) {
                raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
            }
            state_ = State::finished;  // until `before` has succeeded
            py::object value = body_.before ? body_.before() : py::none();
            state_ = State::suspended;
            return value;
        }
        if (state_ == State::suspended) {
            state_ = State::finished;
            if (body_.after) body_.after(sent);
        }
        stop();
    }

    py::object throw_in(py::handle type, py::handle value, py::handle traceback) {
        refuse_unthrowable(type, value, traceback);
        const bool at_yield = state_ == State::suspended;
        state_ = State::finished;
        try {
            raise_thrown(type, value, traceback);
        } catch (py::error_already_set& thrown) {
            if (!at_yield || !body_.on_thrown) throw;
            bool swallowed = false;
            {
                // An error of the handler, C++ ones included, is raised while
                // the thrown exception is handled, so it becomes its context.
                ExceptionScope handling(thrown);
                try {
                    swallowed = body_.on_thrown(thrown);
                } catch (py::error_already_set&) {
                    throw;
                } catch (...) {
                    set_python_error();
                    throw py::error_already_set();
                }
            }
            if (swallowed) stop();
            throw;
        }
    }

    bool suspended() const { return state_ == State::suspended; }

    void close() {
        if (state_ != State::suspended) {
            state_ = State::finished;
            return;
        }
        try {
            throw_in(PyExc_GeneratorExit, py::none(), py::none());
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit) || error.matches(PyExc_StopIteration)) return;
            throw;
        }
    }

private:
    enum class State { created, suspended, finished };

    [[noreturn]] static void stop() {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }

    OneYieldBody body_;
    State state_ = State::created;
};

struct OneYieldObject {
    PyObject_HEAD OneYield* generator;
};

inline OneYield& generator_of(PyObject* self) {
    return *reinterpret_cast<OneYieldObject*>(self)->generator;
}

// A generator dropped at its yield is closed first, as the interpreter closes
// a Python generator it collects (its clean-up runs; an error is unraisable).
inline void one_yield_finalize(PyObject* self) {
    OneYield* generator = reinterpret_cast<OneYieldObject*>(self)->generator;
    if (generator == nullptr || !generator->suspended()) return;
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        generator->close();
    } catch (...) {
        set_python_error();
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, traceback);
}

inline void one_yield_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the clean-up kept it alive
    delete reinterpret_cast<OneYieldObject*>(self)->generator;
    Py_TYPE(self)->tp_free(self);
}

inline PyObject* one_yield_next(PyObject* self) {
    return guarded([&] { return generator_of(self).resume(py::none()).release().ptr(); });
}

inline PyObject* one_yield_send(PyObject* self, PyObject* value) {
    return guarded([&] { return generator_of(self).resume(value).release().ptr(); });
}

inline PyObject* one_yield_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3)
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    return guarded([&] {
        py::handle none = Py_None;
        return generator_of(self)
            .throw_in(args[0], nargs > 1 ? args[1] : none, nargs > 2 ? args[2] : none)
            .release()
            .ptr();
    });
}

inline PyObject* one_yield_close(PyObject* self, PyObject*) {
    return guarded([&] {
        generator_of(self).close();
        Py_RETURN_NONE;
    });
}

// One type per extension module, made on first use and kept for the process.
inline PyTypeObject* one_yield_type() {
    static PyTypeObject* const type = [] {
        static PyMethodDef methods[] = {
            {"send", &one_yield_send, METH_O, "send(value) -> the next yielded value"},
            {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_yield_throw)),
             METH_FASTCALL, "throw(typ[,val[,tb]]) -> raise the exception in the generator"},
            {"close", &one_yield_close, METH_NOARGS, "close() -> raise GeneratorExit inside"},
            {nullptr, nullptr, 0, nullptr},
        };
        auto* made = new PyTypeObject{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(made), 1);
        made->tp_name = "one_yield_generator";
        made->tp_basicsize = sizeof(OneYieldObject);
        made->tp_dealloc = &one_yield_dealloc;
        made->tp_finalize = &one_yield_finalize;
        made->tp_flags = Py_TPFLAGS_DEFAULT;
        made->tp_doc = "A generator with one yield, written in C++.";
        made->tp_iter = PyObject_SelfIter;
        made->tp_iternext = &one_yield_next;
        made->tp_methods = methods;
        if (PyType_Ready(made) < 0) throw py::error_already_set();
        return made;
    }();
    return type;
}

}  // namespace detail

// A new generator running `body`.
inline py::object one_yield(OneYieldBody body) {
    auto* object = PyObject_New(detail::OneYieldObject, detail::one_yield_type());
    if (object == nullptr) throw py::error_already_set();
    object->generator = nullptr;
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
    object->generator = new detail::OneYield(std::move(body));
    return owned;
}

}  // namespace pyglue
