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
// interpreter's errors for a value sent into a generator not yet started, for
// a call that comes while it runs and for a generator that has finished. The
// garbage collector sees it (through the objects its body says it holds), so
// a cycle through it is collected, closing it first; it takes weak references.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <utility>

#include "pyglue/errors.hpp"
#include "pyglue/stack.hpp"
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
    // Calls `visit` on every Python object the callables hold a reference to
    // (kept in state they share, not in copies of their own), so that the
    // garbage collector can collect a generator in a reference cycle; see
    // visit_objects. An object it leaves out only keeps the generator alive.
    std::function<int(visitproc visit, void* arg)> traverse;
};

// What a `traverse` returns: each of `objects` (null ones skipped) passed to
// `visit`, up to the first non-zero result.
template <typename... Objects>
int visit_objects(visitproc visit, void* arg, const Objects&... objects) {
    int result = 0;
    ((result = result != 0 || !objects ? result : visit(objects.ptr(), arg)), ...);
    return result;
}

namespace detail {

class OneYield {
public:
    explicit OneYield(OneYieldBody body) : body_(std::move(body)) {}

    py::object resume(py::handle sent) {
        if (state_ == State::created && !sent.is_none()) {
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        }
        refuse_running();
        if (state_ == State::created) {
            // Starting the body is where a recursion through generators goes
            // deeper; resuming it or throwing in (its clean-up) must still
            // run, at the depth where it started.
            check_stack_room();
            Running running(state_);
            py::object value = in_body([&] { return body_.before ? body_.before() : py::none(); });
            running.end(State::suspended);
            return value;
        }
        if (state_ == State::suspended) {
            Running running(state_);
            in_body([&] {
                if (body_.after) body_.after(sent);
            });
        }
        stop();
    }

    py::object throw_in(py::handle type, py::handle value, py::handle traceback) {
        refuse_unthrowable(type, value, traceback);
        refuse_running();
        if (state_ == State::finished) raise_thrown(type, value, traceback);
        const bool at_yield = state_ == State::suspended;
        Running running(state_);
        in_body([&] {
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
                if (!swallowed) throw;
            }
        });
        stop();
    }

    bool suspended() const { return state_ == State::suspended; }

    void close() {
        if (state_ == State::created || state_ == State::finished) {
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

    int traverse(visitproc visit, void* arg) const {
        return body_.traverse ? body_.traverse(visit, arg) : 0;
    }

    // Drops the body and with it every reference it holds (what the garbage
    // collector calls to break a cycle; a finalised generator is no longer
    // suspended). Left alone while it runs.
    void clear() {
        if (state_ == State::running) return;
        state_ = State::finished;
        OneYieldBody dropped = std::move(body_);
        body_ = OneYieldBody{};
    }

private:
    enum class State { created, running, suspended, finished };

    // The body runs between a generator's states: a call that comes back in
    // meanwhile (from the body itself or another thread) is refused, and an
    // exception that leaves the body ends the generator, as for a Python one
    // (where a StopIteration that leaves it becomes a RuntimeError).
    class Running {
    public:
        explicit Running(State& state) : state_(state) { state_ = State::running; }
        void end(State next) { next_ = next; }
        ~Running() { state_ = next_; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        State& state_;
        State next_ = State::finished;
    };

    // The body's result; a StopIteration that leaves it would read as the
    // generator's return, so it becomes the interpreter's RuntimeError, caused
    // by it.
    template <typename Body>
    static auto in_body(Body&& body) -> decltype(body()) {
        try {
            return body();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_StopIteration)) throw;
            py::raise_from(error, PyExc_RuntimeError, "generator raised StopIteration");
            throw py::error_already_set();
        }
    }

    void refuse_running() const {
        if (state_ == State::running) raise(PyExc_ValueError, "generator already executing");
    }

    [[noreturn]] static void stop() {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }

    OneYieldBody body_;
    State state_ = State::created;
};

struct OneYieldObject {
    PyObject_HEAD OneYield* generator;
    PyObject* weakrefs;
};

inline OneYield& generator_of(PyObject* self) {
    return *reinterpret_cast<OneYieldObject*>(self)->generator;
}

// A generator dropped at its yield is closed first, as the interpreter closes
// a Python generator it collects (its clean-up runs; an error is unraisable).
// The collector calls this too, for a generator in an unreachable cycle,
// before it clears anything.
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

inline int one_yield_traverse(PyObject* self, visitproc visit, void* arg) {
    OneYield* generator = reinterpret_cast<OneYieldObject*>(self)->generator;
    return generator == nullptr ? 0 : generator->traverse(visit, arg);
}

inline int one_yield_clear(PyObject* self) {
    OneYield* generator = reinterpret_cast<OneYieldObject*>(self)->generator;
    if (generator != nullptr) generator->clear();
    return 0;
}

inline void one_yield_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<OneYieldObject*>(self);
    PyObject_GC_UnTrack(self);
    if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    // The finaliser may keep it alive (the clean-up stored it somewhere); it
    // is then a tracked object again.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    delete object->generator;
    object->generator = nullptr;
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
        made->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        made->tp_traverse = &one_yield_traverse;
        made->tp_clear = &one_yield_clear;
        made->tp_weaklistoffset = offsetof(OneYieldObject, weakrefs);
        made->tp_free = PyObject_GC_Del;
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
    auto* object = PyObject_GC_New(detail::OneYieldObject, detail::one_yield_type());
    if (object == nullptr) throw py::error_already_set();
    object->generator = nullptr;
    object->weakrefs = nullptr;
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
    PyObject_GC_Track(object);
    object->generator = new detail::OneYield(std::move(body));
    return owned;
}

}  // namespace pyglue
