/*
 * Builds a report in a hidden sibling folder and swaps it for the previous one, so that a failed
 * or interrupted run does not cost the old report. A StagedReport carries the three paths through
 * the whole sequence, and the state between steps lives only in which of those folders exist on
 * disk. The expected order is recover_staged_report, make_staging_folder, the generation,
 * staged_report_problem, replace_report, then remove_set_aside. The remaining functions check
 * permissions beforehand, compare folder contents and word the messages.
 */
#include "core/staged_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/report_texts.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::core {

namespace fs = std::filesystem;

std::optional<StagedReport> staged_report(std::string_view report_dir) {
    std::string text(report_dir);
    // A trailing separator would make filename() empty, so "out/report/" is cut to "out/report".
    // The last character always stays, which keeps "/" as the root, to be refused below for its
    // empty name.
    while (text.size() > 1 && (text.back() == '/' || text.back() == fs::path::preferred_separator)) {
        text.pop_back();
    }
    const fs::path target(text);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const fs::path parent = target.parent_path();
    // Both hidden folders share the target's parent because a rename cannot cross file systems.
    // For "out/report" they are "out/.report.korvane-new" and "out/.report.korvane-old".
    return StagedReport{target, parent / ("." + name + ".korvane-new"),
                        parent / ("." + name + ".korvane-old")};
}

namespace {

// The link itself is looked at, so a dangling symbolic link counts as present. Errors other than a
// missing path throw, so that an unreadable parent is not taken for an absent report.
bool present(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot look at the report folder", path, error);
    }
    return fs::exists(status);
}

// True when the two folders were exchanged; false where the file system or
// the C library cannot exchange them (the caller then renames one by one).
bool exchange(const fs::path& first, const fs::path& second) {
#if defined(RENAME_EXCHANGE) && !defined(_WIN32)
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    const int error = errno;
    // These codes mean that the exchange is not supported here, and replace_report falls back to
    // two renames. Any other code is a real failure and throws.
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return false;
    throw fs::filesystem_error("cannot move the new report into place", first, second,
                               std::error_code(error, std::generic_category()));
#else
    (void)first;
    (void)second;
    return false;
#endif
}

#ifndef _WIN32
// Whether this process may list `folder` and add and remove its entries.
bool changeable(const fs::path& folder) {
    // AT_EACCESS checks the effective user and group, which decide the later file operations,
    // where the default would check the real ones.
    return faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

bool is_folder(const fs::directory_entry& entry) {
    std::error_code error;
    // symlink_status keeps a link to a folder from counting as a folder, so the recursive walks
    // stay inside the report. An entry that cannot be examined counts as no folder.
    return entry.symlink_status(error).type() == fs::file_type::directory;
}

// Gives this user's folders in `folder` (itself included) their owner's
// permissions back, so that what they hold can be removed.
void make_own_folders_writable(const fs::path& folder) {
    struct stat info{};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (info.st_uid == geteuid() && (info.st_mode & S_IRWXU) != S_IRWXU) {
        // This comes before the listing below, which needs the permissions just restored. Mode
        // 0555, for example, becomes 0755; group and other bits stay as they are.
        chmod(folder.c_str(), info.st_mode | S_IRWXU);
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_folder(*it)) make_own_folders_writable(it->path());
    }
}
#endif

void remove_folder(const fs::path& folder) {
    if (!present(folder)) return;
    std::error_code error;
    // The first attempt only records its error. Permissions are changed only when it fails, and
    // the second attempt then throws if something still remains.
    fs::remove_all(folder, error);
    if (!error) return;
#ifndef _WIN32
    make_own_folders_writable(folder);
#endif
    fs::remove_all(folder);
}

}  // namespace

void recover_staged_report(const StagedReport& report) {
    // An old report aside with no target means a run ended between the two renames of
    // replace_report. It must go back before remove_set_aside runs, which would otherwise delete
    // the only whole report.
    if (present(report.aside) && !present(report.target)) fs::rename(report.aside, report.target);
    remove_set_aside(report);
}

void remove_set_aside(const StagedReport& report) {
    // The previous report may be under either name: aside after two renames, staging after an
    // exchange.
    remove_folder(report.aside);
    remove_folder(report.staging);
}

#ifndef _WIN32
namespace {

// As unremovable_part, for `folder` (`top`: the report folder itself, which
// is emptied or moved as a whole). A folder must be listed to remove what it
// holds, and changed to remove that; an empty one is removed through its
// parent alone.
std::optional<fs::path> unremovable_within(const fs::path& folder, bool top) {
    if (faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return folder;
    // Subfolders are collected first and visited after the iterator is closed, so deep trees do
    // not hold one open directory per level.
    std::vector<fs::path> folders;
    bool holds_anything = false;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        holds_anything = true;
        if (is_folder(*it)) folders.push_back(it->path());
    }
    if (error) return folder;
    // An empty read-only subfolder passes, while the same folder as `top` is reported. A parent is
    // tested before its children, so the outermost obstacle is returned.
    if ((top || holds_anything) && !changeable(folder)) return folder;
    for (const fs::path& inner : folders) {
        if (std::optional<fs::path> part = unremovable_within(inner, false)) return part;
    }
    return std::nullopt;
}

}  // namespace
#endif

std::optional<fs::path> unremovable_part(const fs::path& report_dir) {
#ifndef _WIN32
    return unremovable_within(report_dir, true);
#else
    (void)report_dir;
    return std::nullopt;
#endif
}

bool make_staging_folder(const StagedReport& report) {
    std::error_code error;
    if (fs::create_directory(report.staging, error)) return true;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system) {
        return false;
    }
    // create_directory returns false without an error when the folder already exists. That becomes
    // file_exists and throws, so a new report is never mixed with leftovers.
    if (!error) error = std::make_error_code(std::errc::file_exists);
    throw fs::filesystem_error("cannot make the folder for the new report", report.staging, error);
}

void replace_report(const StagedReport& report) {
    if (!present(report.target)) {
        fs::rename(report.staging, report.target);
        return;
    }
    if (exchange(report.staging, report.target)) return;
    fs::rename(report.target, report.aside);
    try {
        fs::rename(report.staging, report.target);
    } catch (const fs::filesystem_error&) {
        std::error_code ignored;
        // A failure to move the old report back is ignored so that the original error is the one
        // rethrown. The old report then stays aside, where recover_staged_report finds it.
        fs::rename(report.aside, report.target, ignored);
        throw;
    }
}

std::optional<std::string> staged_report_problem(int status, const fs::path& staging_dir,
                                                 std::size_t results,
                                                 std::string_view results_dirs) {
    if (status != 0) return generator_end_text(status);
    if (!report_summary_stamp(staging_dir.string())) {
        return std::string("the report generator succeeded but wrote no report");
    }
    const std::size_t cases = count_report_test_cases(staging_dir.string());
    // More cases than results is accepted; only a shortfall is a problem. With 8 cases for 10
    // results the text says "holds 8 of the 10 test results".
    if (cases >= results) return std::nullopt;
    return "the new report holds " + std::to_string(cases) + " of the " + std::to_string(results) +
           " test results in " + std::string(results_dirs);
}

std::string report_kept_message(std::string_view who, std::string_view what,
                                 std::string_view report_dir, bool previous) {
    return std::string(who) + ": " + std::string(what) +
           (previous ? "; the previous report in '" : "; no report was written to '") +
           std::string(report_dir) + (previous ? "' is left as it was" : "'");
}

std::string unreplaceable_text(const fs::path& part) {
    return "the report cannot be replaced, because this user may not change '" + part.string() +
           "'";
}

std::string previous_report_left_message(std::string_view who, std::string_view report_dir,
                                         std::string_view reason) {
    return std::string(who) + ": the new report is in '" + std::string(report_dir) +
           "', but the previous one, swapped out beside it, could not be removed: " +
           std::string(reason);
}

std::vector<ListedFile> folder_listing(const fs::path& folder) {
    std::vector<ListedFile> listing;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        // Paths are relative to `folder`, and entries that are not regular files keep size 0. An
        // unreadable time does not stop the listing.
        ListedFile file{it->path().lexically_relative(folder).string(), 0,
                        it->last_write_time(ignored)};
        if (it->is_regular_file(ignored)) file.size = it->file_size(ignored);
        listing.push_back(std::move(file));
    }
    // Directory iteration has no guaranteed order, so without sorting two listings of an unchanged
    // folder could compare unequal.
    std::sort(listing.begin(), listing.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    return listing;
}

std::string interrupted_text(int signal_number) {
    const std::string name = signal_name(signal_number);
    // A signal without a name is given by number, as in "interrupted by signal 64".
    return "interrupted by " + (name.empty() ? "signal " + std::to_string(signal_number) : name);
}

}  // namespace korvane::core
