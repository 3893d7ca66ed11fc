// Work that waits for a module's first import.
//
// A plugin that must change modules before anything uses them (wrap their
// functions, choose a drawing backend) but must not import them itself
// waits here until someone else does. While work waits, the watch stands
// first on sys.meta_path. It lets the finders behind it find the modules it
// follows (those that work waits for, and every module of its scope, a
// package and everything under it) and wraps the loader they return, so that
// it learns when each such module has been created and executed; the module
// gets the loader the finders gave it back before its code runs.
//
// Work runs once a module it waits for has been executed and no import of a
// followed module is still in progress on the thread. So the work finds the
// modules of the scope complete (a module of the scope that imports another
// is finished before the work begins), and it is done before the statement
// that imported the module gets hold of it. Work queued earlier runs first.
// Once nothing waits, the watch leaves sys.meta_path.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pyglue/objects.hpp"

namespace pyglue {

namespace py = pybind11;

class ImportWatch {
public:
    explicit ImportWatch(std::string scope) : scope_(std::move(scope)) {}

    // Calls `action` (no arguments) now when one of `modules` has been
    // imported already, else once one of them is.
    void after_import(py::handle self, std::vector<std::string> modules, py::object action) {
        if (any_imported(modules)) {
            action();
            return;
        }
        waiting_.push_back({std::move(modules), std::move(action)});
        py::list meta_path = py::module_::import("sys").attr("meta_path");
        if (!meta_path.contains(self)) meta_path.insert(0, self);
    }

    // What the finders behind the watch find for a followed module (None for
    // any other): the module spec whose loader the watch then wraps.
    py::object find_behind(py::handle self, const std::string& name, py::handle path,
                           py::handle target) {
        if (!follows(name) || finding_.count(name) != 0) return py::none();
        finding_.insert(name);
        py::object spec = py::none();
        try {
            py::list finders(py::module_::import("sys").attr("meta_path"));
            for (py::handle finder : finders) {
                if (finder.is(self)) continue;
                py::object find = getattr_or_null(finder, py::str("find_spec"));
                if (!find) continue;
                spec = find(name, path, target);
                if (!spec.is_none()) break;
            }
        } catch (...) {
            finding_.erase(name);
            throw;
        }
        finding_.erase(name);
        return spec;
    }

    // Around the loader's create_module and exec_module: an extension
    // module's code runs in the first, a Python module's in the second.
    void enter() { ++depth_; }

    void leave() { --depth_; }

    // After a followed module was executed: once no followed import is in
    // progress any more, the work waiting for a module that is imported by
    // now runs (also for a module that was imported past the watch).
    void executed(py::handle self) {
        if (depth_ == 0) run_due(self);
    }

private:
    struct Waiting {
        std::vector<std::string> modules;
        py::object action;
    };

    // A module that is blocked (None in sys.modules) does not count.
    static bool any_imported(const std::vector<std::string>& modules) {
        py::dict loaded = py::module_::import("sys").attr("modules");
        for (const std::string& name : modules) {
            PyObject* module = PyDict_GetItemString(loaded.ptr(), name.c_str());
            if (module != nullptr && module != Py_None) return true;
        }
        return false;
    }

    bool follows(const std::string& name) const {
        if (name == scope_ || name.rfind(scope_ + ".", 0) == 0) return true;
        for (const Waiting& waiting : waiting_) {
            if (std::find(waiting.modules.begin(), waiting.modules.end(), name) !=
                waiting.modules.end())
                return true;
        }
        return false;
    }

    // Work leaves the queue before it runs: work that fails is not tried
    // again, and imports that it makes find it gone.
    void run_due(py::handle self) {
        if (running_) return;
        running_ = true;
        try {
            for (;;) {
                auto due = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& waiting) {
                    return any_imported(waiting.modules);
                });
                if (due == waiting_.end()) break;
                py::object action = std::move(due->action);
                waiting_.erase(due);
                action();
            }
        } catch (...) {
            running_ = false;
            step_aside(self);
            throw;
        }
        running_ = false;
        step_aside(self);
    }

    void step_aside(py::handle self) {
        if (!waiting_.empty()) return;
        py::list meta_path = py::module_::import("sys").attr("meta_path");
        if (meta_path.contains(self)) meta_path.attr("remove")(self);
    }

    std::string scope_;
    std::vector<Waiting> waiting_;
    std::set<std::string> finding_;
    bool running_ = false;
    // Imports of followed modules in progress on this thread.
    static inline thread_local int depth_ = 0;
};

namespace detail {

// The loader that the watch hands out in place of a followed module's own.
struct WatchedLoader {
    py::object original;
    std::string name;
    py::object watch;

    ImportWatch& watcher() const { return watch.cast<ImportWatch&>(); }

    py::object create_module(py::handle spec) {
        py::object create = getattr_or_null(original, py::str("create_module"));
        if (!create) return py::none();
        ImportWatch& w = watcher();
        w.enter();
        try {
            py::object module = create(spec);
            w.leave();
            return module;
        } catch (...) {
            w.leave();
            throw;
        }
    }

    void exec_module(py::handle module) {
        // The module keeps the loader that found it, before any code of it runs.
        py::setattr(module, "__loader__", original);
        py::object spec = getattr_or_null(module, py::str("__spec__"));
        if (spec && !spec.is_none()) {
            py::object loader = getattr_or_null(spec, py::str("loader"));
            if (loader && py::isinstance<WatchedLoader>(loader)) spec.attr("loader") = original;
        }
        ImportWatch& w = watcher();
        w.enter();
        try {
            call(original.attr("exec_module"), module);
        } catch (...) {
            w.leave();
            throw;
        }
        w.leave();
        // Work that runs now reaches the module as its parent's attribute,
        // which the import system would set only once this returns.
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            py::dict loaded = py::module_::import("sys").attr("modules");
            py::str parent(name.substr(0, dot));
            if (loaded.contains(parent) && loaded.contains(name)) {
                py::setattr(loaded[parent], py::str(name.substr(dot + 1)), loaded[py::str(name)]);
            }
        }
        w.executed(watch);
    }
};

}  // namespace detail

// Defines the watch's classes in `module` (hidden from its namespace) and
// returns a new watch for modules under `scope`, kept for the whole process.
inline py::object make_import_watch(py::module_& module, const char* scope) {
    py::class_<detail::WatchedLoader>(module, "_WatchedLoader", py::module_local())
        .def("create_module", &detail::WatchedLoader::create_module)
        .def("exec_module", &detail::WatchedLoader::exec_module)
        .def("__getattr__", [](const detail::WatchedLoader& loader, py::str name) {
            return loader.original.attr(name);
        });
    py::class_<ImportWatch>(module, "_ImportWatch", py::module_local())
        .def(py::init<std::string>())
        .def(
            "find_spec",
            [](py::object self, const std::string& name, py::object path, py::object target) {
                check_stack_room();
                py::object spec =
                    self.cast<ImportWatch&>().find_behind(self, name, path, target);
                if (spec.is_none()) return spec;
                py::object loader = getattr_or_null(spec, py::str("loader"));
                if (!loader || loader.is_none() || !py::hasattr(loader, "exec_module"))
                    return spec;
                spec.attr("loader") = py::cast(detail::WatchedLoader{loader, name, self});
                return spec;
            },
            py::arg("fullname"), py::arg("path"), py::arg("target") = py::none());
    py::object watch = module.attr("_ImportWatch")(scope);
    // pybind11 forgets a class once its type object is gone.
    keep_forever(watch);
    keep_forever(module.attr("_WatchedLoader"));
    py::delattr(module, "_ImportWatch");
    py::delattr(module, "_WatchedLoader");
    return watch;
}

}  // namespace pyglue
