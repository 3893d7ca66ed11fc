// Room left on the C stack of the calling thread.
//
// Under a raised recursion limit the interpreter lets Python code recurse
// through C callables (functools.partial, a C++ function that calls back)
// until the C stack overflows and the process dies. Code that Python can
// drive deeper and deeper checks the room left here instead of relying on
// the limit, and refuses with RecursionError while unwinding is still safe.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace pyglue {

namespace detail {

struct StackBounds {
    std::uintptr_t low = 0;     // the lowest usable address (the stack grows down)
    std::uintptr_t margin = 0;  // room kept free for unwinding and error handling
};

// The calling thread's stack, read once per thread; low = 0 where it cannot
// be known (no check is made there).
inline const StackBounds& stack_bounds() {
    thread_local const StackBounds bounds = [] {
        StackBounds found;
#if defined(__linux__)
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* address = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0 && size > 0) {
                found.low = reinterpret_cast<std::uintptr_t>(address);
                found.margin = std::clamp<std::uintptr_t>(size / 8, 32 * 1024, 512 * 1024);
            }
            pthread_attr_destroy(&attributes);
        }
#endif
        return found;
    }();
    return bounds;
}

}  // namespace detail

// Raises RecursionError when less than a safe margin of the C stack is left.
inline void check_stack_room() {
    const detail::StackBounds& bounds = detail::stack_bounds();
    if (bounds.low == 0) return;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < bounds.low || here - bounds.low >= bounds.margin) return;
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded: the C stack is nearly exhausted");
    throw pybind11::error_already_set();
}

}  // namespace pyglue
