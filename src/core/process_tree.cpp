#include "core/process_tree.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

namespace korvane::core {

#ifndef _WIN32

std::vector<int> descendant_processes(int pid) {
    namespace fs = std::filesystem;
    std::multimap<int, int> children;  // parent to child
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 4 >= stat.size()) continue;
        const std::size_t ppid_at = stat.find(' ', close_paren + 2);
        if (ppid_at == std::string::npos) continue;
        try {
            children.emplace(std::stoi(stat.substr(ppid_at + 1)), std::stoi(name));
        } catch (const std::exception&) {
            continue;
        }
    }
    std::vector<int> found;
    std::vector<int> pending = {pid};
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

#else

std::vector<int> descendant_processes(int) { return {}; }

void signal_process_tree(int, int) {}

#endif

}  // namespace korvane::core
