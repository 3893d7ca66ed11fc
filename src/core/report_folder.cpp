/*
 * Resolves a report folder to one physical path, checks that it and the results folder can be
 * used, and lets one generation at a time into it. The path from physical_report_folder is the
 * form that report_folder_problem, lies_within and ReportLock expect, since they compare or open
 * it as it stands. ReportLock keeps open descriptors whose flock lasts until release() closes
 * them, and a lock on the folder counts once the path is seen to lead to it still. Failures of the
 * file system calls come back as a text, a false or an Attempt.
 */
#include "core/report_folder.hpp"

#ifndef _WIN32

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::core {

namespace fs = std::filesystem;

namespace {

// Where the part of `path` that exists leads, links and dot-dots included;
// the rest as written.
fs::path followed(const fs::path& path) {
    std::error_code error;
    // This fails on a loop of links, for example. The path is then tidied as text alone, so the
    // caller still gets one to examine.
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

}  // namespace

fs::path physical_report_folder(std::string_view report_dir, const fs::path& working_dir) {
    const fs::path given{std::string(report_dir)};
    fs::path folder = followed(given.is_absolute() || working_dir.empty() ? given : working_dir / given);
    // A link at the end whose target is not there yet: weakly_canonical
    // leaves it as it is, and the generator would replace the link.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(folder, error)) || error) break;
        const fs::path to = fs::read_symlink(folder, error);
        if (error) break;
        // A relative target counts from the folder that holds the link: /w/rep pointing to new
        // gives /w/new. The target may be a link again, and the hop limit ends a loop.
        folder = followed(to.is_absolute() ? to : folder.parent_path() / to);
    }
    // A trailing separator leaves an empty last component, which parent_path drops: /w/rep/
    // becomes /w/rep. The first test spares the root, which has no file name either.
    if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
    return folder;
}

std::optional<std::string> report_folder_problem(const fs::path& folder) {
    std::error_code error;
    // Asks about the entry itself, so a looping link counts as present and the call that follows
    // links can report it.
    if (!fs::exists(fs::symlink_status(folder, error))) return std::nullopt;
    const fs::file_status status = fs::status(folder, error);
    if (error) return "cannot be reached (" + error.message() + ")";
    if (!fs::is_directory(status)) return std::string("is not a folder");
    return std::nullopt;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto outer_part = outer.begin();
    for (auto inner_part = inner.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
        // Whole components are compared, so /w/rep2 does not lie within /w/rep. If inner runs out
        // first, it is a folder above outer.
        if (inner_part == inner.end() || *inner_part != *outer_part) return false;
    }
    return true;
}

namespace {

int open_folder(const fs::path& folder) {
    // A flock belongs to the open file description. Without O_CLOEXEC a program started meanwhile
    // would inherit it and keep the folder locked after close() here.
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool names(const fs::path& path, int fd) {
    struct stat by_fd {};
    struct stat by_path {};
    return fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_path) == 0 &&
           by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// LOCK_EX without waiting: locked, busy, or unavailable (a file system
// without flock).
ReportLock::Attempt lock_now(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return ReportLock::Attempt::locked;
    return errno == EWOULDBLOCK ? ReportLock::Attempt::busy : ReportLock::Attempt::unavailable;
}

}  // namespace

ReportLock::~ReportLock() { release(); }

void ReportLock::release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    parent_ = false;
}

ReportLock::Attempt ReportLock::try_lock(const fs::path& folder) {
    release();
    // Each round that finds the folder swapped or made meanwhile starts
    // again; another generation does that at most once or twice.
    for (int round = 0; round < 100; ++round) {
        const int fd = open_folder(folder);
        if (fd >= 0) {
            const Attempt attempt = lock_now(fd);
            // The folder may have been swapped between open and flock. Such a lock guards a folder
            // the path no longer leads to, so it is dropped and the next round opens the new one.
            if (attempt == Attempt::locked && names(folder, fd)) {
                fds_.push_back(fd);
                return attempt;
            }
            close(fd);
            if (attempt != Attempt::locked) return attempt;
            continue;
        }
        if (errno != ENOENT) return Attempt::unavailable;
        const int parent = open_folder(folder.parent_path());
        if (parent < 0) return Attempt::unavailable;
        const Attempt attempt = lock_now(parent);
        struct stat info {};
        // The folder may have been made before the parent was locked. Then the parent's lock is
        // given up and the next round locks the folder itself.
        if (attempt == Attempt::locked && lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
            fds_.push_back(parent);
            parent_ = true;
            return attempt;
        }
        close(parent);
        if (attempt != Attempt::locked) return attempt;
    }
    return Attempt::busy;
}

bool ReportLock::also_lock(const fs::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return false;
    if (lock_now(fd) != Attempt::locked) {
        close(fd);
        return false;
    }
    // Joins the locks already held, which stay until release().
    fds_.push_back(fd);
    return true;
}

std::optional<std::string> results_folder_problem(const std::string& results_dir) {
    std::error_code error;
    const fs::file_status status = fs::status(results_dir, error);
    if (!fs::exists(status)) {
        if (error && error != std::errc::no_such_file_or_directory) {
            return "cannot be read (" + error.message() + ")";
        }
        return std::string("does not exist");
    }
    if (!fs::is_directory(status)) return std::string("is not a folder");
    // Opening the listing tests the read permission, which status() does not need.
    fs::directory_iterator it(results_dir, error);
    if (error) return "cannot be read (" + error.message() + ")";
    return std::nullopt;
}

bool holds_test_results(const std::string& results_dir) {
    std::error_code error;
    for (fs::directory_iterator it(results_dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with("-result.json") && !name.ends_with(".xml") &&
            !name.ends_with(".trx") && !name.ends_with("-testsuite.json")) {
            continue;
        }
        std::error_code kind_error;
        if (it->is_regular_file(kind_error)) return true;
    }
    return false;
}

bool holds_pending_figures(const std::string& results_dir) {
    std::error_code error;
    for (fs::directory_iterator it(results_dir, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().ends_with(".pending")) return true;
    }
    return false;
}

}  // namespace korvane::core

#endif  // _WIN32
