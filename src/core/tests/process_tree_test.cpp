#include "core/process_tree.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>
#endif

namespace {

using namespace korvane::core;

#ifdef __linux__

// A chain of three processes below this test: child, grandchild, great-grandchild,
// each waiting until it is signalled. Returns their pids (child first).
std::vector<int> start_chain() {
    int ready[2];
    if (pipe(ready) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        for (int depth = 0; depth < 2; ++depth) {
            const pid_t below = fork();
            if (below != 0) {
                const int me = static_cast<int>(getpid());
                (void)!write(ready[1], &me, sizeof me);
                if (below > 0) waitpid(below, nullptr, 0);
                pause();
                _exit(0);
            }
        }
        const int me = static_cast<int>(getpid());
        (void)!write(ready[1], &me, sizeof me);
        pause();
        _exit(0);
    }
    close(ready[1]);
    std::vector<int> pids;
    int pid;
    while (pids.size() < 3 && read(ready[0], &pid, sizeof pid) == sizeof pid) pids.push_back(pid);
    close(ready[0]);
    return pids;
}

TEST(ProcessTree, FindsEveryDescendantAndSignalsThemAll) {
    const std::vector<int> chain = start_chain();
    ASSERT_EQ(chain.size(), 3u);
    std::vector<int> below = descendant_processes(chain[0]);
    std::sort(below.begin(), below.end());
    std::vector<int> expected = {chain[1], chain[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(below, expected);
    EXPECT_TRUE(descendant_processes(chain[2]).empty());

    signal_process_tree(chain[0], SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(chain[0], &status, 0), chain[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The others were signalled too: none is left below the child's pid.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (kill(chain[1], 0) != 0 && kill(chain[2], 0) != 0) break;
        usleep(10000);
    }
    EXPECT_NE(kill(chain[1], 0), 0);
    EXPECT_NE(kill(chain[2], 0), 0);
}

#endif

TEST(ProcessTree, NoProcessHasNoDescendants) {
    EXPECT_TRUE(descendant_processes(-1).empty());
}

}  // namespace
