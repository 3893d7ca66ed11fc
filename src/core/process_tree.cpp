/*
 * Finds the processes below a given one through /proc and sends them signals. A scan collects
 * parent links from the stat files into a map, which is then walked down from the starting id. To
 * follow a command over time, identities are gathered with add_process_tree while the parents
 * still live, and that list then goes to any_running and signal_processes, which read stat again
 * for each entry. On Windows the functions do nothing and report no processes.
 */
#include "core/process_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace korvane::core {

#ifndef _WIN32

namespace {

// The fields of /proc/<pid>/stat that the tree needs.
struct ProcessStat {
    char state = '?';
    int parent = 0;
    unsigned long long start_time = 0;
};

std::optional<ProcessStat> read_stat(const std::filesystem::path& process_dir) {
    // Read with the system's calls: a process that is reaped between the
    // open and the read makes the read fail (ESRCH), which a stream buffer
    // would throw as an exception.
    const int fd = open((process_dir / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string stat;
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Text from before a failed read is dropped, so the search for the parenthesis below
            // fails and the caller gets nothing instead of a truncated record.
            if (got < 0) stat.clear();
            break;
        }
        stat.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close_paren + 1));
    ProcessStat found;
    fields >> found.state >> found.parent;
    // The start time is the 22nd field; the state was the 3rd.
    std::string skipped;
    // The stream starts behind the name, so state and parent were fields 3 and 4; this skips the
    // 17 fields 5 to 21.
    for (int field = 5; field < 22 && fields; ++field) fields >> skipped;
    fields >> found.start_time;
    if (!fields) return std::nullopt;
    return found;
}

bool is_process_dir(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<int> descendant_processes(int pid) {
    namespace fs = std::filesystem;
    std::multimap<int, int> children;  // parent to child
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!is_process_dir(name)) continue;
        const std::optional<ProcessStat> stat = read_stat(it->path());
        if (!stat) continue;
        try {
            // A name of digits too large for an int makes stoi throw, and that entry is skipped.
            children.emplace(stat->parent, std::stoi(name));
        } catch (const std::exception&) {
            continue;
        }
    }
    std::vector<int> found;
    std::vector<int> pending = {pid};
    // A process enters the result before its own children do, though not strictly by depth: with 2
    // and 3 below 1, 4 below 2 and 5 below 3, the result is 2, 3, 5, 4. Read backwards, it gives
    // children before parents.
    while (!pending.empty()) {
        const int parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

void signal_process_tree(int pid, int signal) {
    const std::vector<int> below = descendant_processes(pid);
    for (auto it = below.rbegin(); it != below.rend(); ++it) kill(*it, signal);
    kill(pid, signal);
}

void add_process_tree(std::vector<ProcessIdentity>& known, int pid) {
    // The topmost processes have parent 0, so a walk from 0 would gather unrelated processes.
    if (pid <= 0) return;
    // A parent before the processes below it, so that signalling the last
    // added first reaches children before their parents.
    std::vector<int> tree = {pid};
    for (int below : descendant_processes(pid)) tree.push_back(below);
    for (int member : tree) {
        const std::optional<ProcessStat> stat =
            read_stat(std::filesystem::path("/proc") / std::to_string(member));
        if (!stat) continue;  // ended meanwhile
        const ProcessIdentity identity{member, stat->start_time};
        // Id and start time must both match, so repeated calls add only newcomers, and a reused id
        // gets its own entry.
        if (std::find(known.begin(), known.end(), identity) == known.end()) {
            known.push_back(identity);
        }
    }
}

bool still_running(const ProcessIdentity& process) {
    if (process.pid <= 0) return false;
    const std::optional<ProcessStat> stat =
        read_stat(std::filesystem::path("/proc") / std::to_string(process.pid));
    // The start time is compared first because a reused id would otherwise count as the old
    // process.
    return stat && stat->start_time == process.start_time && stat->state != 'Z' &&
           stat->state != 'X';
}

bool any_running(const std::vector<ProcessIdentity>& processes) {
    return std::any_of(processes.begin(), processes.end(), still_running);
}

void signal_processes(const std::vector<ProcessIdentity>& processes, int signal,
                      bool passed_on) {
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
        if (!still_running(*it)) continue;
        if (passed_on) {
            sigval value{};
            value.sival_int = kPassedOnSignalValue;
            // When queueing fails, for instance because the limit of queued signals is reached,
            // the plain kill below still sends the signal, without the mark.
            if (sigqueue(it->pid, signal, value) == 0) continue;
        }
        kill(it->pid, signal);
    }
}

#else

std::vector<int> descendant_processes(int) { return {}; }

void signal_process_tree(int, int) {}

void add_process_tree(std::vector<ProcessIdentity>&, int) {}

bool still_running(const ProcessIdentity&) { return false; }

bool any_running(const std::vector<ProcessIdentity>&) { return false; }

void signal_processes(const std::vector<ProcessIdentity>&, int, bool) {}

#endif

}  // namespace korvane::core
