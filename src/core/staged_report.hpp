// A report generated beside the one it replaces: the generator's --clean
// empties its report folder before it writes anything, so a generation that
// is interrupted or fails in place loses the previous report, history and
// all. The new report is written into a hidden folder beside the target and
// moved into place only once it is whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// After recover_staged_report: makes the folder for the new report. False
// when the report folder's parent does not let it be made there (not
// writable, or on a read-only file system); std::filesystem::filesystem_error
// when it fails otherwise.
bool make_staging_folder(const StagedReport& report);

// Moves the new report into place. Where the file system can, the two
// folders are exchanged in one step; elsewhere the old one is renamed aside
// first, so that at every moment one whole report is found (in place, or
// aside for recover_staged_report). The old report is then removed.
// std::filesystem::filesystem_error when a rename fails (the previous report
// is then back in place).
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

// "interrupted by SIGINT" and so on.
std::string interrupted_text(int signal_number);

}  // namespace korvane::core
