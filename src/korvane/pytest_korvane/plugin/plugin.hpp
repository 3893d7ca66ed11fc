// Shared by the sources of the compiled module korvane.pytest_korvane.plugin,
// korvane's main pytest plugin: the module, the text helpers between Python
// and the core, and each source's register_* function.
//
// The sources:
//   module.cpp           the module table: imports, then each source's
//                        register_* function in order of definition
//   options.cpp          the command-line options; configuring the run and
//                        undoing it
//   instrumentation.cpp  PytestKorvane: the companion HIL and test interfaces
//                        wrapped in Allure steps and plots
//   assertions.cpp       the assertion hooks, the test_info fixture and the
//                        collection filter around the runner file
//   housekeeping.cpp     the Allure report around the test loop
//
// Hooks and the fixture are declared as hooks (pyglue/functions.hpp) so that
// pluggy and pytest see Python functions; every body reads the module's names
// (os, sys, korvane, step, ...) when it runs, so a replacement assigned on the
// module takes effect at once.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace korvane::pytest_plugin {

namespace py = pybind11;

extern pyglue::ModuleRef g_module;

// Runs `action` (a callable without arguments) now when one of `modules` is
// loaded already, else right after the first of them is imported
// (pyglue/import_watch.hpp).
void after_import(std::vector<std::string> modules, py::object action);

// Text in and out of the core exactly, lone surrogates of file names included.
std::string to_utf8(py::handle text);
py::str from_utf8(const std::string& text);

// "{}".format(value) as text for the core.
std::string formatted(py::handle value);

bool on_windows();

// `korvane.<path>` walked from the module's `korvane` now.
py::object companion(std::initializer_list<const char*> path);

// Each source's part of the module, in the order the module binds them.
void register_options(py::module_& m);          // pytest_addoption
void register_assertion_hooks(py::module_& m);  // collection filter, assertions, test_info
void register_configure(py::module_& m);        // pytest_configure
void register_report_housekeeping(py::module_& m);
void register_unconfigure(py::module_& m);      // pytest_unconfigure
void register_instrumentation(py::module_& m);  // PytestKorvane

}  // namespace korvane::pytest_plugin
