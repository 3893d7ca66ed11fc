#include "core/child_process.hpp"
#include "core/process_tree.hpp"
#include "core/report_texts.hpp"

#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace korvane::core {

namespace {

bool is_forwarded(int number) {
    for (int forwarded : kForwardedSignals) {
        if (forwarded == number) return true;
    }
    return false;
}

// Ctrl+\ asks a command to quit; a Java child would only print a thread
// dump, while SIGTERM ends it through its shutdown hooks (which remove the
// report server's temporary report).
int passed_on(int number) { return number == SIGQUIT ? SIGTERM : number; }

// What this process knows of the terminal's line (one terminal: stdout and
// stderr of a command at a terminal are the same one).
bool g_key_echoed = false;      // a signal key was echoed after the last write
bool g_written_open = false;    // the last write to the terminal ended mid-line

bool is_terminal_key(int number) { return number == SIGINT || number == SIGQUIT; }

// SIGCHLD ignored by whoever started this process would have the kernel
// reap the child itself, and its status would be lost.
struct sigaction g_child_action_before;
bool g_child_action_changed = false;

}  // namespace

ProcessWatch::ProcessWatch(pid_t pid) : pid_(pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd_ < 0 && errno == ESRCH) gone_ = true;
#endif
}

ProcessWatch::~ProcessWatch() {
    if (fd_ >= 0) close(fd_);
}

bool ProcessWatch::ended() {
    if (gone_) return true;
    if (fd_ >= 0) {
        pollfd readable{fd_, POLLIN, 0};
        gone_ = poll(&readable, 1, 0) > 0;
    } else {
        gone_ = kill(pid_, 0) != 0 && errno == ESRCH;
    }
    return gone_;
}

HeldSignals::HeldSignals() {
    sigemptyset(&held_);
    for (int number : kForwardedSignals) {
        struct sigaction current {};
        // A signal ignored from the start stays ignored, here and in the
        // child (a command started in the background by a shell).
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&held_, number);
        }
    }
    struct sigaction child_action {};
    if (sigaction(SIGCHLD, nullptr, &child_action) == 0 && child_action.sa_handler == SIG_IGN) {
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        g_child_action_before = child_action;
        g_child_action_changed = sigaction(SIGCHLD, &by_default, nullptr) == 0;
    }
    sigaddset(&held_, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &held_, &before_);
}

HeldSignals::~HeldSignals() {
    // A SIGCHLD still pending is dropped when it is let through (its default
    // is to be ignored); the callers take every other held signal first.
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    if (g_child_action_changed) {
        sigaction(SIGCHLD, &g_child_action_before, nullptr);
        g_child_action_changed = false;
    }
}

std::optional<HeldSignals::Arrived> HeldSignals::wait(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    siginfo_t info{};
    const int number = sigtimedwait(&held_, &info, &limit);
    if (number < 0) return std::nullopt;  // EAGAIN (none came) or EINTR
#ifdef SI_KERNEL
    if (is_terminal_key(number) && info.si_code == SI_KERNEL) g_key_echoed = true;
#endif
    const bool passed_on =
        info.si_code == SI_QUEUE && info.si_value.sival_int == kPassedOnSignalValue;
    return Arrived{number, info.si_code, passed_on};
}

std::optional<HeldSignals::Arrived> HeldSignals::take() {
    for (;;) {
        const std::optional<Arrived> arrived = wait(std::chrono::milliseconds(0));
        if (!arrived || arrived->number != SIGCHLD) return arrived;
    }
}

std::optional<HeldSignals::Arrived> wait_for_interruption(HeldSignals& held,
                                                          ProcessWatch* watched,
                                                          std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // A run that has ended passes nothing on: look at it now and then.
        const std::optional<HeldSignals::Arrived> arrived =
            held.wait(std::min(left, std::chrono::milliseconds(100)));
        if (arrived && is_forwarded(arrived->number)) return arrived;
        if (watched && watched->ended()) return HeldSignals::Arrived{SIGTERM, SI_USER};
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    }
}

OutputRelay::OutputRelay(int from, int to, std::string find, std::string replace)
    : from_(from), to_(to), find_(std::move(find)), replace_(std::move(replace)) {}

OutputRelay::~OutputRelay() {
    if (from_ >= 0) close(from_);
}

// Reads what is there; false once the pipe has no writer left.
bool OutputRelay::read_available() {
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(from_, buffer, sizeof buffer);
        if (got > 0) {
            pending_.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void OutputRelay::write_lines(bool all) {
    std::size_t end = all ? pending_.size() : pending_.rfind('\n');
    if (end == std::string::npos) {
        // A line longer than any a generator writes goes on as it is.
        if (pending_.size() < (1u << 20)) return;
        end = pending_.size();
    } else if (!all) {
        ++end;
    }
    std::string lines = pending_.substr(0, end);
    pending_.erase(0, end);
    if (lines.empty()) return;
    if (!find_.empty()) {
        for (std::size_t at = lines.find(find_); at != std::string::npos;
             at = lines.find(find_, at + replace_.size())) {
            lines.replace(at, find_.size(), replace_);
        }
    }
    // Ctrl+C at the terminal as the child writes: not "^CReport ...".
    if (terminal_echo_open(to_)) lines = '\n' + lines;
    note_written(to_, lines);
    const char* data = lines.data();
    std::size_t left = lines.size();
    while (left > 0) {
        const ssize_t written = write(to_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nobody reads this command's output any more
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void OutputRelay::pump() {
    if (ended_) return;
    ended_ = !read_available();
    write_lines(false);
}

void OutputRelay::finish(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        ended_ = !read_available();
        if (ended_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{from_, POLLIN, 0};
        poll(&readable, 1, static_cast<int>(left.count()));
    }
    write_lines(true);
}

Started start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const HeldSignals& held, bool pipe_output, int death_signal) {
    if (argv.empty()) throw std::invalid_argument("start_child: no command");
    // Everything the child needs is made before fork: after it the child
    // may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return Started{-1, StartFailure{errno}};
    int output[2] = {-1, -1};
    if (pipe_output && pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return Started{-1, StartFailure{error}};
    }
    const auto close_output = [&output] {
        for (int& fd : output) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    };
    const pid_t parent = getpid();
    sigset_t mask = held.before();
    for (int number : kForwardedSignals) sigdelset(&mask, number);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        close_output();
        return Started{-1, StartFailure{error}};
    }
    if (pid == 0) {
        close(report[0]);
        if (output[1] >= 0 && dup2(output[1], STDOUT_FILENO) < 0) {
            const int error = errno;
            ssize_t ignored = write(report[1], &error, sizeof error);
            (void)ignored;
            _exit(127);
        }
#ifdef __linux__
        // Ended along with this process, also when it is killed by SIGKILL,
        // which leaves it no chance to pass anything on; a parent already
        // gone is checked after the request, which does not look back.
        prctl(PR_SET_PDEATHSIG, death_signal);
        if (getppid() != parent) _exit(127);
#endif
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        sigaction(SIGPIPE, &by_default, nullptr);
        sigaction(SIGXFSZ, &by_default, nullptr);
        // A process group of its own: the terminal's Ctrl+C and Ctrl+\ reach
        // only the supervisor, which passes them on in a form the child ends
        // by (Java answers SIGQUIT with a thread dump and goes on).
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        execve(args[0], args.data(), envp.data());
        const int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    if (output[1] >= 0) {
        close(output[1]);
        output[1] = -1;
        fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
    }
    // Also here, so that no signal is passed on before the child is in its
    // group (fails harmlessly once the child has done it and run exec).
    setpgid(pid, pid);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_output();
        return Started{-1, StartFailure{error}};
    }
    return Started{pid, std::nullopt, output[0]};
}

ChildEnd supervise_child(pid_t pid, HeldSignals& held, std::chrono::milliseconds grace,
                         ProcessWatch* watched, OutputRelay* relay, const EndingWaitNotice& waiting) {
    using clock = std::chrono::steady_clock;
    ChildEnd end;
    std::optional<clock::time_point> kill_at;
    bool killed = false;
    bool told = false;
    for (;;) {
        // The held signals do not wake a poll of the output: its lines wait
        // at most a short while.
        std::chrono::milliseconds timeout(relay ? 20 : 100);
        if (kill_at && !killed) {
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *kill_at - clock::now()));
        }
        // Signals first, output after: a key pressed as the child writes is
        // known (and its echo ended) before that output goes on.
        std::optional<HeldSignals::Arrived> arrived = held.wait(timeout);
        if (!arrived && !end.received && watched && watched->ended()) {
            arrived = HeldSignals::Arrived{SIGTERM, SI_USER};
        }
        if (arrived && is_forwarded(arrived->number)) {
            if (!end.received) {
                end.received = arrived;
                kill(pid, passed_on(arrived->number));
                kill_at = clock::now() + grace;
            } else if (!killed && !arrived->passed_on) {
                // Told twice. A signal that the test run passed on is the one
                // its job got as well: the child keeps its time to end.
                kill(pid, SIGKILL);
                killed = true;
            }
        }
        if (kill_at && !killed && clock::now() >= *kill_at) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (relay) relay->pump();

        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            end.status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            if (relay) relay->finish(std::chrono::milliseconds(500));
            return end;
        }
        if (done < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        // Still running: a wait that lasts is said.
        const auto now = clock::now();
        if (waiting && kill_at && !killed && !told && now >= *kill_at - grace + kUnsaidWait) {
            told = true;
            waiting(std::chrono::ceil<std::chrono::seconds>(*kill_at - now));
        }
    }
}

namespace {

bool is_terminal(int fd) {
    termios terminal{};
    return isatty(fd) && tcgetattr(fd, &terminal) == 0;
}

}  // namespace

bool terminal_echo_open(int fd) {
    termios terminal{};
    if (!g_key_echoed || !isatty(fd) || tcgetattr(fd, &terminal) != 0) return false;
    return (terminal.c_lflag & ECHO) && (terminal.c_lflag & ECHOCTL);
}

bool starts_mid_line(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) {
        if (info.st_size <= 0) return false;
        char last = '\n';
        if (pread(fd, &last, 1, info.st_size - 1) == 1) return last != '\n';
        // A stream opened for writing only (`> file`) is read through a
        // descriptor of its own.
        const std::string again = "/proc/self/fd/" + std::to_string(fd);
        const int reader = open(again.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader < 0) return false;
        const bool mid_line = pread(reader, &last, 1, info.st_size - 1) == 1 && last != '\n';
        close(reader);
        return mid_line;
    }
    if (!is_terminal(fd)) return false;
    return g_written_open || terminal_echo_open(fd);
}

void note_keyboard_signal() { g_key_echoed = true; }

void note_written(int fd, std::string_view text) {
    if (text.empty() || !is_terminal(fd)) return;
    g_key_echoed = false;
    g_written_open = text.back() != '\n';
}

}  // namespace korvane::core

#endif  // _WIN32
