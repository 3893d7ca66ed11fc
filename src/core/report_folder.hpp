// The report folder of a `generate` as the file system has it, and what a
// generation needs before it may start: the folder however it is spelt or
// linked to, one generation at a time into it, and results to report from.
#pragma once

#ifndef _WIN32

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::core {

// The folder that `report_dir` names, seen from `working_dir`: absolute,
// with every link (the last component's too) followed and every "." and
// ".." taken as the file system takes them, without a trailing separator.
// A part that does not exist yet is taken as written; a link that points
// where nothing is yet gives the place it points to. So "-o .", "./",
// "../rep/." and the absolute spelling of a folder are one folder, and a
// link is the folder it points to.
std::filesystem::path physical_report_folder(std::string_view report_dir,
                                             const std::filesystem::path& working_dir);

// What keeps `folder` (as physical_report_folder gives it) from being a
// report folder: "is not a folder" (a file, say), "cannot be reached
// (<reason>)" (a loop of links); nothing for a folder, or for none yet.
std::optional<std::string> report_folder_problem(const std::filesystem::path& folder);

// Whether `inner` is `outer` or lies inside it; both as
// physical_report_folder gives them.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// One generation at a time per report folder. The lock is flock(2) on the
// folder itself, or on its parent while the folder does not exist: it needs
// no write permission and dies with its holder. The folder is swapped for
// the new report, so a lock on it may be left on a folder that is no longer
// there: a lock counts only once the path still names the locked folder,
// and the new report is locked before it is moved into place.
class ReportLock {
public:
    enum class Attempt {
        locked,
        busy,         // another process holds it
        unavailable,  // neither the folder nor its parent can be opened or locked
    };

    ReportLock() = default;
    ~ReportLock();
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

    // One attempt, without waiting, to lock `folder` (a physical path). A
    // lock held before is let go first.
    Attempt try_lock(const std::filesystem::path& folder);
    // Whether what is held is the parent (the folder did not exist).
    bool holds_parent() const { return parent_; }
    // Also locks `folder`, the new report before it is moved into place.
    // False when it cannot be locked.
    bool also_lock(const std::filesystem::path& folder);
    void release();

private:
    std::vector<int> fds_;
    bool parent_ = false;
};

// What keeps `results_dir` from being read as a results folder: "does not
// exist", "is not a folder", "cannot be read (<reason>)"; nothing when it
// can be read.
std::optional<std::string> results_folder_problem(const std::string& results_dir);

// Whether a results folder holds anything the generator reads as test
// results: Allure results ("*-result.json") or the reports of other tools
// that it also reads ("*.xml", "*.trx", "*-testsuite.json").
bool holds_test_results(const std::string& results_dir);

// Whether a results folder holds the figure pool's marker of a figure that
// may be left undrawn ("<attachment file>.pending").
bool holds_pending_figures(const std::string& results_dir);

}  // namespace korvane::core

#endif  // _WIN32
