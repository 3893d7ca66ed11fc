// Room left on the C stack of the calling thread.
//
// Under a raised recursion limit the interpreter lets Python code recurse
// through C callables (functools.partial, a C++ function that calls back)
// until the C stack overflows and the process dies. Every compiled callable
// checks the room left here when it is entered, and every call from compiled
// code back into Python goes through the helpers of pyglue/objects.hpp, which
// check it before they call: a recursion through compiled code then stops
// with RecursionError while unwinding is still safe, whatever the limit.
//
// The check is a thread-local read, a subtraction and a compare; the stack's
// bounds are read once per thread (and per module: each module has its own
// copy of this header's state).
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

#if defined(__SANITIZE_ADDRESS__)
// Instrumented frames carry redzones and are several times larger, so more
// room is kept for the code that runs between two checks and for unwinding.
inline constexpr std::uintptr_t kStackMarginShare = 4;
inline constexpr std::uintptr_t kStackMarginLeast = 128 * 1024;
inline constexpr std::uintptr_t kStackMarginMost = 1024 * 1024;
#else
inline constexpr std::uintptr_t kStackMarginShare = 8;
inline constexpr std::uintptr_t kStackMarginLeast = 32 * 1024;
inline constexpr std::uintptr_t kStackMarginMost = 512 * 1024;
#endif

struct StackBounds {
    std::uintptr_t low = 0;     // the lowest usable address (the stack grows down)
    std::uintptr_t margin = 0;  // room kept free for unwinding and error handling
    bool known = false;         // read for this thread
};

inline void read_stack_bounds(StackBounds& bounds) {
    bounds.known = true;
#if defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0 && size > 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(address);
        // A small stack (a thread made after threading.stack_size(32768))
        // keeps half of it for the calls themselves.
        bounds.margin = std::min<std::uintptr_t>(
            std::clamp<std::uintptr_t>(size / kStackMarginShare, kStackMarginLeast,
                                       kStackMarginMost),
            size / 2);
    }
    pthread_attr_destroy(&attributes);
#endif
}

// The calling thread's stack; low = margin = 0 where it cannot be known (no
// check is made there). Constant-initialised, so reading it costs no guard.
inline const StackBounds& stack_bounds() {
    thread_local StackBounds bounds;
    if (!bounds.known) [[unlikely]] read_stack_bounds(bounds);
    return bounds;
}

[[noreturn]] inline void raise_stack_exhausted() {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded: the C stack is nearly exhausted");
    throw pybind11::error_already_set();
}

}  // namespace detail

// True while more than the safe margin of the C stack is left. The address
// is the frame's own (the frame pointer), never a local variable's: under
// AddressSanitizer's detection of use after return, locals live on a fake
// stack on the heap. A frame outside the thread's stack (an alternate
// signal stack, a stack switched by a coroutine library) reads as far above
// the margin, so nothing is refused there.
inline bool stack_room_left() {
    const detail::StackBounds& bounds = detail::stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here - bounds.low >= bounds.margin;
}

// Raises RecursionError when less than a safe margin of the C stack is left.
inline void check_stack_room() {
    if (!stack_room_left()) [[unlikely]] detail::raise_stack_exhausted();
}

}  // namespace pyglue
