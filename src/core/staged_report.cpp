#include "core/staged_report.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/report_texts.hpp"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace korvane::core {

namespace fs = std::filesystem;

std::optional<StagedReport> staged_report(std::string_view report_dir) {
    std::string text(report_dir);
    while (text.size() > 1 && (text.back() == '/' || text.back() == fs::path::preferred_separator)) {
        text.pop_back();
    }
    const fs::path target(text);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const fs::path parent = target.parent_path();
    return StagedReport{target, parent / ("." + name + ".korvane-new"),
                        parent / ("." + name + ".korvane-old")};
}

namespace {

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
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return false;
    throw fs::filesystem_error("cannot move the new report into place", first, second,
                               std::error_code(error, std::generic_category()));
#else
    (void)first;
    (void)second;
    return false;
#endif
}

}  // namespace

void recover_staged_report(const StagedReport& report) {
    if (present(report.aside)) {
        if (present(report.target)) {
            fs::remove_all(report.aside);
        } else {
            fs::rename(report.aside, report.target);
        }
    }
    if (present(report.staging)) fs::remove_all(report.staging);
}

bool make_staging_folder(const StagedReport& report) {
    std::error_code error;
    if (fs::create_directory(report.staging, error)) return true;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system) {
        return false;
    }
    if (!error) error = std::make_error_code(std::errc::file_exists);
    throw fs::filesystem_error("cannot make the folder for the new report", report.staging, error);
}

void replace_report(const StagedReport& report) {
    if (!present(report.target)) {
        fs::rename(report.staging, report.target);
        return;
    }
    if (exchange(report.staging, report.target)) {
        fs::remove_all(report.staging);
        return;
    }
    fs::rename(report.target, report.aside);
    try {
        fs::rename(report.staging, report.target);
    } catch (const fs::filesystem_error&) {
        std::error_code ignored;
        fs::rename(report.aside, report.target, ignored);
        throw;
    }
    fs::remove_all(report.aside);
}

std::optional<std::string> staged_report_problem(int status, const fs::path& staging_dir,
                                                 std::size_t results,
                                                 std::string_view results_dirs) {
    if (status != 0) return generator_end_text(status);
    if (!report_summary_stamp(staging_dir.string())) {
        return std::string("the report generator succeeded but wrote no report");
    }
    const std::size_t cases = count_report_test_cases(staging_dir.string());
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

std::string interrupted_text(int signal_number) {
    const std::string name = signal_name(signal_number);
    return "interrupted by " + (name.empty() ? "signal " + std::to_string(signal_number) : name);
}

}  // namespace korvane::core
