#include "core/child_process.hpp"
#include "core/process_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace korvane::core;
using namespace std::chrono_literals;

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Runs `argv` under supervision; with `signal_to_self`, that signal reaches
// this process once `ready` exists (the child made it when it is ready).
ChildEnd run(const std::vector<std::string>& argv, int signal_to_self = 0,
             std::chrono::milliseconds grace = 5s, const std::filesystem::path& ready = {},
             const EndingWaitNotice& waiting = nullptr) {
    HeldSignals held;
    const Started started = start_child(argv, {"PATH=/usr/bin:/bin"}, held);
    EXPECT_FALSE(started.failure);
    if (started.failure) return {};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready.empty() && !std::filesystem::exists(ready) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Held, so it waits for the supervisor instead of ending the test.
    if (signal_to_self != 0) kill(getpid(), signal_to_self);
    return supervise_child(started.pid, held, grace, nullptr, nullptr, waiting);
}

TEST(ChildProcess, ExitStatusAndSignalOfTheChild) {
    EXPECT_EQ(run(shell("exit 7")).status, 7);
    EXPECT_EQ(run(shell("kill -9 $$")).status, -SIGKILL);
    EXPECT_FALSE(run(shell("exit 0")).received);
}

// What a child writes, relayed into a pipe with "NEW" written as "target".
std::string relayed(const std::string& script) {
    int into[2];
    EXPECT_EQ(pipe(into), 0);
    HeldSignals held;
    const Started started = start_child(shell(script), {"PATH=/usr/bin:/bin"}, held, true);
    EXPECT_FALSE(started.failure);
    EXPECT_GE(started.output, 0);
    {
        OutputRelay relay(started.output, into[1], "NEW", "target");
        EXPECT_EQ(supervise_child(started.pid, held, 5s, nullptr, &relay).status, 0);
    }
    close(into[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(into[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    close(into[0]);
    return got;
}

TEST(OutputRelay, LinesGoOnWithTheStandInNameReplaced) {
    EXPECT_EQ(relayed("echo generated to NEW; echo NEW and NEW/x"),
              "generated to target\ntarget and target/x\n");
    // A name split across two writes, and a last line without its break.
    EXPECT_EQ(relayed("printf 'to NE'; sleep 0.2; printf 'W\\nNEW'"), "to target\ntarget");
    EXPECT_EQ(relayed("true"), "");
}

TEST(ChildProcess, SignalToTheCommandIsPassedOn) {
    for (int number : kForwardedSignals) {
        // The child starts with the signal let through, and its default ends it.
        const ChildEnd end = run(shell("exec sleep 30"), number);
        ASSERT_TRUE(end.received);
        EXPECT_EQ(end.received->number, number);
        // Ctrl+\ as SIGTERM, which a Java child ends by.
        EXPECT_EQ(end.status, number == SIGQUIT ? -SIGTERM : -number);
    }
}

TEST(ChildProcess, SignalsBlockedByWhoeverStartedThisProcessReachTheChild) {
    // A test run starts the command with them blocked; the child must still
    // end by what is passed on, not be killed after the grace time.
    sigset_t forwarded, before;
    sigemptyset(&forwarded);
    for (int number : kForwardedSignals) sigaddset(&forwarded, number);
    pthread_sigmask(SIG_BLOCK, &forwarded, &before);
    const ChildEnd end = run(shell("exec sleep 30"), SIGTERM, 20s);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(end.status, -SIGTERM);
}

TEST(ChildProcess, ChildGetsItsDeathSignalWhenThisProcessIsKilled) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("korvane_death_signal_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string ready = (dir / "ready").string();
    const std::string noted = (dir / "noted").string();
    // The child notes SIGTERM (a Java server's shutdown hooks), which
    // SIGKILL would not let it do.
    const pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        HeldSignals held;
        const Started started = start_child(
            shell("trap 'echo TERM > " + noted + "; exit 0' TERM; touch " + ready +
                  "; while :; do sleep 0.05; done"),
            {"PATH=/usr/bin:/bin"}, held, false, SIGTERM);
        while (started.pid > 0 && !std::filesystem::exists(ready)) usleep(10000);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(supervisor, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(noted) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(noted);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "TERM");
    std::filesystem::remove_all(dir);
}

TEST(ChildProcess, ChildThatIgnoresTheSignalIsKilledAfterTheGraceTime) {
    const auto began = std::chrono::steady_clock::now();
    const std::filesystem::path ready = std::filesystem::temp_directory_path() /
                                        ("korvane_child_ready_" + std::to_string(getpid()));
    std::filesystem::remove(ready);
    const ChildEnd end =
        run(shell("trap '' TERM; touch '" + ready.string() + "'; exec sleep 30"), SIGTERM, 300ms, ready);
    std::filesystem::remove(ready);
    EXPECT_EQ(end.status, -SIGKILL);
    ASSERT_TRUE(end.received);
    EXPECT_EQ(end.received->number, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(ChildProcess, WaitForAChildToldToEndIsToldOnceAfterASecond) {
    std::vector<std::chrono::seconds> told;
    const auto note = [&told](std::chrono::seconds left) { told.push_back(left); };
    // Ending at once: nothing to say.
    EXPECT_EQ(run(shell("exec sleep 30"), SIGTERM, 3s, {}, note).status, -SIGTERM);
    EXPECT_TRUE(told.empty());
    const std::filesystem::path ready = std::filesystem::temp_directory_path() /
                                        ("korvane_child_lasts_" + std::to_string(getpid()));
    std::filesystem::remove(ready);
    const ChildEnd end =
        run(shell("trap '' TERM; touch '" + ready.string() + "'; exec sleep 30"), SIGTERM, 3s, ready, note);
    std::filesystem::remove(ready);
    EXPECT_EQ(end.status, -SIGKILL);
    ASSERT_EQ(told.size(), 1u);
    // About 2 s of the 3 are left; a busy machine may have taken one more.
    EXPECT_GE(told[0], 1s);
    EXPECT_LE(told[0], 2s);
}

// A child that takes a second to end after SIGTERM, told to end by SIGTERM
// and, once that is passed on, by a second SIGTERM: queued as a test run
// passes its signal on (`passed_on`), or plainly.
ChildEnd told_twice(bool passed_on) {
    const std::filesystem::path ready = std::filesystem::temp_directory_path() /
                                        ("korvane_child_twice_" + std::to_string(getpid()));
    std::filesystem::remove(ready);
    HeldSignals held;
    const Started started = start_child(
        shell("trap 'sleep 1; exit 3' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done"),
        {"PATH=/usr/bin:/bin"}, held);
    EXPECT_FALSE(started.failure);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    kill(getpid(), SIGTERM);
    // Born with the signals held: the second waits for the supervisor too.
    std::thread second([passed_on] {
        std::this_thread::sleep_for(300ms);
        if (passed_on) {
            sigval value{};
            value.sival_int = kPassedOnSignalValue;
            sigqueue(getpid(), SIGTERM, value);
        } else {
            kill(getpid(), SIGTERM);
        }
    });
    const ChildEnd end = supervise_child(started.pid, held, 5s);
    second.join();
    while (held.take()) {
    }
    std::filesystem::remove(ready);
    return end;
}

TEST(ChildProcess, SignalPassedOnByTheRunIsNoSecondOne) {
    // The job's SIGTERM reached the command and the run, which passed it on:
    // the child keeps its time to end (a server removing what it made).
    EXPECT_EQ(told_twice(true).status, 3);
    // Told twice: killed at once.
    EXPECT_EQ(told_twice(false).status, -SIGKILL);
}

TEST(ChildProcess, SignalMaskIsRestoredAfterwards) {
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    run(shell("exit 0"));
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int number : kForwardedSignals) {
        EXPECT_EQ(sigismember(&before, number), sigismember(&after, number)) << number;
    }
}

TEST(ChildProcess, CommandThatCannotStartSaysWhy) {
    HeldSignals held;
    const Started started = start_child({"/nonexistent/generator"}, {}, held);
    ASSERT_TRUE(started.failure);
    EXPECT_EQ(started.failure->error, ENOENT);
}

class MidLine : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(MidLine, LastByteOfAFileOpenedForWritingOnly) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("korvane_mid_line_" + std::to_string(getpid()));
    std::ofstream(path) << GetParam().first;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(starts_mid_line(fd), GetParam().second);
    close(fd);
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Files, MidLine,
                         ::testing::Values(std::make_pair("", false),
                                           std::make_pair("done\n", false),
                                           std::make_pair("Generating...", true)));

TEST(MidLinePipe, UnknownIsNotMidLine) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    note_written(ends[1], "no line break");
    EXPECT_FALSE(starts_mid_line(ends[1]));
    close(ends[0]);
    close(ends[1]);
}

TEST(MidLineTerminal, WhatThisProcessLastWroteToIt) {
    const int other = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(grantpt(other), 0);
    ASSERT_EQ(unlockpt(other), 0);
    const int terminal = open(ptsname(other), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    note_written(terminal, "Generating report...");
    EXPECT_TRUE(starts_mid_line(terminal));
    note_written(terminal, "done\n");
    EXPECT_FALSE(starts_mid_line(terminal));
    EXPECT_FALSE(terminal_echo_open(terminal));
    close(terminal);
    close(other);
}

}  // namespace
