// A report generated beside the one it replaces: the generator's --clean
// empties its report folder before it writes anything, so a generation that
// is interrupted or fails in place loses the previous report, history and
// all. The new report is written into a hidden folder beside the target and
// moved into place only once it is whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::core {

struct StagedReport {
    std::filesystem::path target;   // the report folder, as given, without a trailing separator
    std::filesystem::path staging;  // ".<name>.korvane-new" beside it: the new report
    std::filesystem::path aside;    // ".<name>.korvane-old" beside it: the old one while swapped
};

// The folders for a report to be written into `report_dir`; nothing for a
// folder without a name of its own (".", "..", the root), which has no
// "beside": give it as physical_report_folder (report_folder.hpp) finds it.
std::optional<StagedReport> staged_report(std::string_view report_dir);

// Before a generation: a previous report that a run killed between its two
// renames left aside goes back into place (or, when the new one made it
// there, is removed), and a half-written new report of a killed run is
// removed. std::filesystem::filesystem_error when that fails.
void recover_staged_report(const StagedReport& report);

// Where the report in `report_dir` cannot be emptied by this process: the
// first folder in it (itself included) that it may not list, or may not
// change while it holds anything (an empty folder is removed through its
// parent; `report_dir` itself is always changed), as
// `report_dir` followed by the folders that lead there; nothing when all of it can be removed, and
// so the report be replaced. Links are not followed.
std::optional<std::filesystem::path> unremovable_part(const std::filesystem::path& report_dir);

// Removes the report folders left beside the report folder (the new one of
// a generation that did not finish, the previous one once swapped out).
// Folders of this user that a report brought in read-only are made
// writable first. std::filesystem::filesystem_error when one stays.
void remove_set_aside(const StagedReport& report);

// After recover_staged_report: makes the folder for the new report. False
// when the report folder's parent does not let it be made there (not
// writable, or on a read-only file system); std::filesystem::filesystem_error
// when it fails otherwise.
bool make_staging_folder(const StagedReport& report);

// Moves the new report into place. Where the file system can, the two
// folders are exchanged in one step; elsewhere the old one is renamed aside
// first, so that at every moment one whole report is found (in place, or
// aside for recover_staged_report). The old report is left beside for
// remove_set_aside. std::filesystem::filesystem_error when a rename fails
// (the previous report is then back in place).
void replace_report(const StagedReport& report);

// The part of a failed generation's line that says what happened, when the
// report generator ended with `status` (as generator_end_text reads it)
// after writing into `staging_dir`: its status, no summary written, or
// fewer test cases than the `results` test results in `results_dirs`.
// Nothing when the new report is whole.
std::optional<std::string> staged_report_problem(int status,
                                                 const std::filesystem::path& staging_dir,
                                                 std::size_t results,
                                                 std::string_view results_dirs);

// The one line for a generation whose report was not moved into place:
// "<who>: <what>; the previous report in '<dir>' is left as it was", or,
// without a previous report, "...; no report was written to '<dir>'".
std::string report_kept_message(std::string_view who, std::string_view what,
                                 std::string_view report_dir, bool previous);

// What keeps the report in a folder from being replaced, for
// report_kept_message: `part` (as unremovable_part gives it, named from the
// report folder as the user spelt it) may not be changed by this user.
std::string unreplaceable_text(const std::filesystem::path& part);

// One line for a new report that took its place while the previous one,
// swapped out beside it, could not be removed (`reason`).
std::string previous_report_left_message(std::string_view who, std::string_view report_dir,
                                         std::string_view reason);

// Every file and folder under `folder` with its size and time of change,
// sorted: taken before a generation in place and again after it, equal
// listings say that the folder holds what it held.
struct ListedFile {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type changed;
    bool operator==(const ListedFile&) const = default;
};
std::vector<ListedFile> folder_listing(const std::filesystem::path& folder);

// "interrupted by SIGINT" and so on.
std::string interrupted_text(int signal_number);

}  // namespace korvane::core
