// Former home of the object helpers, kept so that older binding sources
// still compile: the helpers are in pyglue/objects.hpp (Python-object
// chores) and korvane_glue/time_spans.hpp (time values in nanoseconds).
#pragma once

#include "korvane_glue/time_spans.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/objects.hpp"

namespace pyglue {

using korvane_glue::time_values_in_ns;

}  // namespace pyglue
