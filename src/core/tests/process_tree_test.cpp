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
    // They say they are there in any order: the child has the most below it.
    std::sort(pids.begin(), pids.end(), [](int a, int b) {
        return descendant_processes(a).size() > descendant_processes(b).size();
    });
    return pids;
}

// Kills what is left of a chain when a test ends, also by a failed assertion:
// a process left behind would hold the test runner's output open.
struct ChainGuard {
    std::vector<int> pids;
    ~ChainGuard() {
        for (int pid : pids) kill(pid, SIGKILL);
        if (!pids.empty()) waitpid(pids.front(), nullptr, WNOHANG);
    }
};

TEST(ProcessTree, FindsEveryDescendantAndSignalsThemAll) {
    const std::vector<int> chain = start_chain();
    const ChainGuard guard{chain};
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

TEST(ProcessTree, KnowsItsProcessesUntilEachHasEnded) {
    const std::vector<int> chain = start_chain();
    const ChainGuard guard{chain};
    ASSERT_EQ(chain.size(), 3u);
    std::vector<ProcessIdentity> known;
    add_process_tree(known, chain[0]);
    std::vector<int> pids;
    for (const ProcessIdentity& process : known) pids.push_back(process.pid);
    std::sort(pids.begin(), pids.end());
    std::vector<int> expected = chain;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(pids, expected);
    // Known once: adding the tree again (or a part of it) adds nothing.
    add_process_tree(known, chain[0]);
    add_process_tree(known, chain[1]);
    EXPECT_EQ(known.size(), 3u);
    for (const ProcessIdentity& process : known) EXPECT_TRUE(still_running(process));

    // The child ends first and is not reaped yet: a zombie has ended. Its
    // orphans are no longer below it, but still known.
    kill(chain[0], SIGKILL);
    const auto identity_of = [&known](int pid) {
        return *std::find_if(known.begin(), known.end(),
                             [pid](const ProcessIdentity& process) { return process.pid == pid; });
    };
    for (int attempt = 0; attempt < 500 && still_running(identity_of(chain[0])); ++attempt) {
        usleep(10000);
    }
    EXPECT_FALSE(still_running(identity_of(chain[0])));
    EXPECT_TRUE(descendant_processes(chain[0]).empty());
    EXPECT_TRUE(still_running(identity_of(chain[1])));
    ASSERT_EQ(waitpid(chain[0], nullptr, 0), chain[0]);

    // Another process under a known id is not the one that was known.
    ProcessIdentity reused = identity_of(chain[1]);
    reused.start_time += 1;
    EXPECT_FALSE(still_running(reused));

    kill(chain[2], SIGKILL);
    kill(chain[1], SIGKILL);
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (!still_running(identity_of(chain[1])) && !still_running(identity_of(chain[2]))) break;
        usleep(10000);
    }
    EXPECT_FALSE(still_running(identity_of(chain[1])));
    EXPECT_FALSE(still_running(identity_of(chain[2])));
}

#endif

TEST(ProcessTree, NoProcessHasNoDescendants) {
    EXPECT_TRUE(descendant_processes(-1).empty());
    std::vector<ProcessIdentity> known;
    add_process_tree(known, -1);
    add_process_tree(known, 0);
    EXPECT_TRUE(known.empty());
    EXPECT_FALSE(still_running(ProcessIdentity{}));
}

}  // namespace
