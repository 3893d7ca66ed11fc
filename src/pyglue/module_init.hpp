// The exceptions that a compiled module's initialisation lets out.
//
// A module whose initialisation fails raises ImportError "initialization
// failed" from pybind11's module function, with the cause chained. Ctrl+C
// while a module loads (its imports of pandas or matplotlib take a while)
// would so become an ImportError, which pytest reports as an internal error
// with a long traceback instead of an interrupted run: KeyboardInterrupt
// passes through unchanged, through every compiled module that imports
// another one. PYBIND11_MODULE expands this at each module's definition;
// every pyglue header includes this one (through objects.hpp), so every
// module sees it.
#pragma once

#include <pybind11/pybind11.h>

#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                       \
    catch (pybind11::error_already_set & e) {                                \
        if (e.matches(PyExc_KeyboardInterrupt)) {                            \
            e.restore();                                                     \
            return nullptr;                                                  \
        }                                                                    \
        pybind11::raise_from(e, PyExc_ImportError, "initialization failed"); \
        return nullptr;                                                      \
    }                                                                        \
    catch (const std::exception& e) {                                        \
        ::pybind11::set_error(PyExc_ImportError, e.what());                  \
        return nullptr;                                                      \
    }
