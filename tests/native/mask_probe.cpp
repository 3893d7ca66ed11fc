// A small extension module for bench/bench_secret_mask.py, built with the
// package (CMakeLists.txt: the test-only modules): the core's masking of a
// whole text, which the client itself only runs on the start of a text that
// its log can show, and its hunt of the values given to a call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/secret_mask.hpp"

namespace py = pybind11;

PYBIND11_MODULE(mask_probe, m) {
    m.def(
        "masked_text",
        [](const py::bytes& text, bool cut) {
            const std::string_view view(text);
            std::string masked;
            {
                py::gil_scoped_release released;
                masked = korvane::core::masked_text_secrets(view, cut);
            }
            return py::bytes(masked);
        },
        py::arg("text"), py::arg("cut") = false,
        "The UTF-8 bytes `text` with its secrets masked as the client log masks them; `cut`: "
        "the text is the start of a longer one.");
    m.def(
        "hunted_text",
        [](const py::bytes& text, const std::vector<std::string>& values, bool cut) {
            const std::string_view view(text);
            std::string masked;
            {
                py::gil_scoped_release released;
                masked = korvane::core::ValueHunter(values).masked(view, cut);
            }
            return py::bytes(masked);
        },
        py::arg("text"), py::arg("values"), py::arg("cut") = false,
        "The UTF-8 bytes `text` with every occurrence of the given `values` (bytes) masked, as "
        "the client hunts the values given to a call; the automaton is built in the call.");
}
