// A child process that a command runs in its place and answers for (POSIX):
// the signals that end a command at the terminal or from `kill` are passed on
// to the child, which is waited for and, when it does not end, killed; and on
// Linux the child is killed when its parent dies without being able to.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace korvane::core {

// The signals passed on to the child: Ctrl+C, Ctrl+\, a hang-up and `kill`'s
// default.
inline constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While it lives, the forwarded signals that this process does not ignore
// (and SIGCHLD) wait as pending instead of being delivered, so that no
// handler of the caller (such as Python's KeyboardInterrupt) runs while a
// child is supervised; the signal mask is restored on destruction. One per
// thread at a time.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // The first held signal that arrived (and its siginfo code, to tell a
    // signal of the terminal from one sent by a process), taken from the
    // pending ones; nothing when none is pending.
    struct Arrived {
        int number;
        int code;
        // Passed on by the test run that started this command, which its
        // job's signal may have reached as well (kPassedOnSignalValue).
        bool passed_on = false;
    };
    std::optional<Arrived> take();
    // As take(), waiting at most `timeout` for one (SIGCHLD included, which
    // is given back as such). A signal key of the terminal (Ctrl+C, Ctrl+\)
    // taken here is noted for starts_mid_line: the terminal echoed it.
    std::optional<Arrived> wait(std::chrono::milliseconds timeout);

    const sigset_t& before() const { return before_; }

private:
    sigset_t before_;
    sigset_t held_;
};

// Whether a process has ended, through a pidfd where the kernel has them
// (so that a reused process id is not taken for it), else by its id.
class ProcessWatch {
public:
    explicit ProcessWatch(pid_t pid);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    bool ended();

private:
    pid_t pid_;
    int fd_ = -1;
    bool gone_ = false;
};

// Waits at most `timeout` for a forwarded signal, or for the end of
// `watched` (when given), which counts as a SIGTERM sent by a process.
// Nothing when neither came.
std::optional<HeldSignals::Arrived> wait_for_interruption(HeldSignals& held,
                                                          ProcessWatch* watched,
                                                          std::chrono::milliseconds timeout);

// The child could not be started: what execve (or fork) said.
struct StartFailure {
    int error;  // errno
};

// Passes what a child writes on to `to`, whole lines at a time, with every
// `find` in them written as `replace`: a generator that names the folder it
// was told to write into, where that folder is only a stand-in for the one
// the user asked for. Owns `from` (the read end of the child's pipe).
class OutputRelay {
public:
    OutputRelay(int from, int to, std::string find, std::string replace);
    ~OutputRelay();
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    int from() const { return from_; }
    // Passes on the whole lines that are there to read, without waiting.
    void pump();
    // Once the child has ended: passes on the rest, the last line also
    // without its line break, waiting at most `timeout` for writers the child
    // left behind.
    void finish(std::chrono::milliseconds timeout);

private:
    bool read_available();
    void write_lines(bool all);

    int from_;
    int to_;
    std::string find_;
    std::string replace_;
    std::string pending_;
    bool ended_ = false;
};

// Starts `argv[0]` with `argv` and the environment `env` ("NAME=value"), in
// a process group of its own (so that the terminal's signal keys reach only
// this process, which passes them on), with the signal mask from before `held`
// except that the forwarded signals are let through (whoever started this
// process may have blocked them), and the default handling of SIGPIPE and
// SIGXFSZ (which interpreters ignore); on Linux it is sent `death_signal`
// when this process dies (SIGTERM lets a Java child run its shutdown hooks).
// Either the child's id or why it did not start.
// With `pipe_output`, the child's stdout is a pipe whose read end (not
// blocking) is `output`, for an OutputRelay.
struct Started {
    pid_t pid = -1;
    std::optional<StartFailure> failure;
    int output = -1;
};
Started start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const HeldSignals& held, bool pipe_output = false,
                    int death_signal = SIGKILL);

// How a supervised child ended: `status` as Python gives a process status
// (the exit status, or -N for a child ended by signal N), and the first
// forwarded signal this process received meanwhile, if any.
struct ChildEnd {
    int status = 0;
    std::optional<HeldSignals::Arrived> received;
};

// Waits for the child `pid`. A forwarded signal that arrives is passed on to
// the child, SIGQUIT as SIGTERM (a Java child answers SIGQUIT with a thread
// dump and goes on); a child still alive `grace` later, or when a second
// such signal arrives (other than one the test run passed on), is killed
// (SIGKILL). With `watched`, the end of that
// process (the test run that started this command, when nothing would pass
// its end on) counts as a SIGTERM sent to this one.
// With `relay`, the child's output is passed on meanwhile. When the child
// has not ended a second after the signal was passed on, `waiting` is called
// once with the seconds left until it is killed (rounded up), so that the
// caller can say the wait.
using EndingWaitNotice = std::function<void(std::chrono::seconds left)>;
ChildEnd supervise_child(pid_t pid, HeldSignals& held, std::chrono::milliseconds grace,
                         ProcessWatch* watched = nullptr, OutputRelay* relay = nullptr,
                         const EndingWaitNotice& waiting = nullptr);

// Whether a line written to `fd` now would not start a line of its own: the
// file behind it ends inside a line (a child's output without its line
// break), or it is a terminal whose line this process's last write left
// open, or which echoed a signal key ("^C") since this process last wrote
// to a terminal.
bool starts_mid_line(int fd);
// The same for the terminal's echo of a signal key alone: what a relayed
// line that comes after the key needs a line break before it for.
bool terminal_echo_open(int fd);
// To be called after this process wrote `text` to `fd`, for starts_mid_line.
void note_written(int fd, std::string_view text);
// To be called when this process took a signal key from the terminal by
// other means than HeldSignals (Python's own handler), for starts_mid_line.
void note_keyboard_signal();

}  // namespace korvane::core

#endif  // _WIN32
