// Shared by the search sources of korvane.test.signals.impl: searches.cpp
// (find, find_all, find_edges over a Series' buffers) and region_walk.cpp
// (find_all_slow, the walk over any object's items()).
#pragma once

#include <optional>

#include "analysis.hpp"
#include "core/regions.hpp"

namespace korvane::analysis {

struct RegionArgs {
    core::Region region;
    std::optional<core::Region> from_region;
};

// region in ['at', 'above', 'below', 'outside'], from_region in it or None;
// ValueError otherwise.
RegionArgs checked_regions(py::handle region, py::handle from_region);

// find_all_slow (region_walk.cpp), which find uses for anything but a Series.
py::object find_all_slow(py::object signal, py::object region, py::object value,
                         py::object from_region, py::object during, py::object only_first_index);
void define_find_all_slow(py::module_& m);

}  // namespace korvane::analysis
