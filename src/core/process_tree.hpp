// The process tree of a command that korvane started on behalf of a test run
// (the report opener and generator), so that a signal that ends the run
// reaches every process of the command, not only the one that was started,
// and the run can wait until all of them have ended.
#pragma once

#include <string>
#include <vector>

namespace korvane::core {

// The processes below `pid` (children, their children and so on), read
// from /proc; empty where there is none.
std::vector<int> descendant_processes(int pid);

// Sends `signal` to `pid` and to every process below it, the deepest first.
void signal_process_tree(int pid, int signal);

// A process as it was found: its id and when it started (in clock ticks
// since boot), so that an id the system has since given to another process
// is not taken for it.
struct ProcessIdentity {
    int pid = 0;
    unsigned long long start_time = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

// Adds `pid` and every process below it that is not in `known` yet. The
// processes of a command are known by this before its first process ends:
// once a parent has ended, its children are no longer found below it.
void add_process_tree(std::vector<ProcessIdentity>& known, int pid);

// Whether the process still runs; a zombie, which only waits to be reaped,
// has ended.
bool still_running(const ProcessIdentity& process);

// Whether any of `processes` still runs.
bool any_running(const std::vector<ProcessIdentity>& processes);

// The value that a signal passed on by a test run carries (sigqueue), so that
// a command that got the same signal from its job already does not take it
// for a second one.
inline constexpr int kPassedOnSignalValue = 0x6b76;

// Sends `signal` to each of `processes` that still runs, the last added first
// (add_process_tree adds a process before those below it); with `passed_on`,
// marked as a signal passed on (kPassedOnSignalValue).
void signal_processes(const std::vector<ProcessIdentity>& processes, int signal,
                      bool passed_on = false);

}  // namespace korvane::core
