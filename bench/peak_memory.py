"""Peak resident memory of one call, for the benchmarks that print it.

Linux only: the peak is read from /proc/self/status after resetting it through
/proc/self/clear_refs; elsewhere nothing is measured.
"""
import ctypes
import gc


def fresh_mappings():
    """Large allocations as fresh mappings, returned to the system when freed,
    so that the peak resident size shows what a call allocates rather than
    what the allocator had kept. Set at the start of a process of its own."""
    try:
        ctypes.CDLL("libc.so.6").mallopt(-3, 16 * 1024)  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def _status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return None


def peak_extra_bytes(func):
    """Calls func(); returns its result and the peak resident memory of the
    call beyond what was held before it, in bytes (None where it cannot be
    measured)."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # reset the peak resident size
    except OSError:
        return func(), None
    before = _status("VmRSS:")
    result = func()
    peak = _status("VmHWM:")
    if before is None or peak is None:
        return result, None
    return result, max(0, peak - before)
