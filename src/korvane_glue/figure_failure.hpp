// What a figure function leaves behind when it fails part-way.
//
// The figures draw on pyplot's current figure, which outlives the call. A
// drawing that stops half-way would stay there for the next figure to draw
// onto: its artists show up in the next image, and an axis the failed
// drawing left with a date or category scale makes every later time-axis
// figure of the process fail as well. So a figure that fails is cleared, as
// a saved figure is, and the failure itself passes on unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace korvane_glue {

namespace py = pybind11;

// Clears pyplot's current figure when the scope it guards is left by an
// exception. Made where the function starts drawing: a failure before that
// leaves the figure as the caller left it.
class ClearFigureOnFailure {
public:
    explicit ClearFigureOnFailure(py::object plt)
        : plt_(std::move(plt)), exceptions_(std::uncaught_exceptions()) {}
    ClearFigureOnFailure(const ClearFigureOnFailure&) = delete;
    ClearFigureOnFailure& operator=(const ClearFigureOnFailure&) = delete;

    ~ClearFigureOnFailure() {
        if (std::uncaught_exceptions() > exceptions_) clear();
    }

private:
    void clear() noexcept {
        // An error still pending in the interpreter is the one to report:
        // it is set aside while pyplot is called and put back afterwards.
        py::error_scope pending;
        try {
            // No figure means nothing was drawn; clf() would create one.
            if (py::len(plt_.attr("get_fignums")()) > 0) plt_.attr("clf")();
        } catch (...) {
            // The drawing's own failure is what the caller needs to see; a
            // figure that cannot even be cleared adds nothing to it.
        }
    }

    py::object plt_;
    int exceptions_;
};

}  // namespace korvane_glue
