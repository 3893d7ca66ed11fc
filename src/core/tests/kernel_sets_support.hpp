// Runs a test body once per kernel set the processor has (kernel_sets.hpp).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/kernel_sets.hpp"

namespace korvane::core::testing {

template <typename Body>
void for_each_kernel_set(Body&& body) {
    for (KernelSet set : available_kernel_sets()) {
        SCOPED_TRACE("kernel set " + std::string(kernel_set_name(set)));
        use_kernel_set(set);
        body();
    }
    use_default_kernel_set();
}

}  // namespace korvane::core::testing
