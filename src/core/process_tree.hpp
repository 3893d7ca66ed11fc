// The process tree of a command that korvane started on behalf of a test run
// (the report opener and generator), so that a signal that ends the run
// reaches every process of the command, not only the one that was started.
#pragma once

#include <string>
#include <vector>

namespace korvane::core {

// The processes below `pid` (children, their children and so on), read
// from /proc; empty where there is none.
std::vector<int> descendant_processes(int pid);

// Sends `signal` to `pid` and to every process below it, the deepest first.
void signal_process_tree(int pid, int signal);

}  // namespace korvane::core
