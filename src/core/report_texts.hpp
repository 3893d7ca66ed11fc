// Texts of the analysis verdicts and of the pytest plugin's report
// housekeeping and assertion hooks: the verdict texts of the band and step
// judgements, the report opener script, quoting of a results directory for
// the shell that runs the script, the argument lists of the commands the
// plugin starts, the explanation of a failed comparison of an analysis
// verdict, the titles of the passed-assertion steps, where the Allure report
// generator is found, whether a generated report is new and holds every test
// of its results, and which history folder is the generator's own.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::core {

// Verdict texts of the judgements. The shares are given already written in
// percent (four decimals for a band, two for a step).
inline constexpr std::string_view kBandPassMessage = "Signal conforms to specified requirement.";
std::string band_failure_message(std::string_view inside_percent,
                                 std::string_view required_percent);

inline constexpr std::string_view kStepPassMessage =
    "Signal is a step with desired characteristics.";
inline constexpr std::string_view kStepNeverStartsMessage =
    "The signal never reaches 'from_value' region";
// `signal_name` is the signal's name as text.
std::string step_failure_message(std::string_view signal_name, std::string_view inside_percent,
                                 std::string_view required_percent);

// The opener scripts, each with one "{}" field for the results directory.
extern const std::string_view kOpenerTemplateWindows;
extern const std::string_view kOpenerTemplateLinux;

// `text` with its first "{}" replaced by `value` (as str.format fills a
// template that has one plain field and no other braces).
std::string fill_field(std::string_view text, std::string_view value);

// A word for a POSIX shell that stands for `value` exactly: unchanged when it
// holds only characters no shell treats specially, else in single quotes
// (an embedded single quote written as '"'"').
std::string sh_quote(std::string_view value);

// A word for a cmd batch line that stands for `value`: unchanged when it
// holds only plain characters, else in double quotes with every "%" doubled.
// A double quote, a line break or a NUL cannot stand inside such a word (and
// in no Windows path): std::invalid_argument.
std::string cmd_quote(std::string_view value);

// "open_{}.cmd" (Windows) or "open_{}.sh" (elsewhere) for the last component
// of the results directory.
std::string opener_script_name(std::string_view dir_name, bool windows);

// The opener script for `results_dir`: the platform's template with the
// directory quoted for the shell that runs the script.
std::string opener_script_text(std::string_view results_dir, bool windows);

// The command that runs the opener script from the working directory; the
// script has no interpreter line, so the POSIX shell is named explicitly.
std::vector<std::string> opener_command(std::string_view script_name);

// A results directory as a command argument that cannot be taken for an
// option: one that begins with "-" gets "./" before it.
std::string path_argument(std::string_view results_dir);

// The report generator's command line: the results directory is one argument.
std::vector<std::string> generate_command(std::string_view results_dir);

// The three lines explaining `result == expected` for an analysis verdict.
std::array<std::string, 3> verdict_explanation(std::string_view title, std::string_view verdict,
                                               std::string_view expected);

std::string passed_step_title(std::string_view source);
std::string details_step_title(std::string_view explanation);

// Where the Allure report generator is looked for, in this order: the path
// that the environment variable names (`from_env`, empty when unset); the npm
// installs of the user's project, node_modules and tools/node_modules of
// `working_dir` and of each of its parents, nearest first; the npm install of
// korvane's own checkout under `project_root` (empty for an installed
// korvane); then every directory of `path_env` (separated by
// `path_separator`). Returns the first candidate that is an executable file,
// npm's launcher replaced by the package's own script (direct_generator).
inline constexpr std::string_view kGeneratorEnvVariable = "KORVANE_ALLURE_GENERATOR";
// The test run that started a report command names its process here; the
// command ends its generator when that process ends (killed, it could not
// say so). Only a plain decimal process id counts.
inline constexpr std::string_view kRunPidEnvVariable = "KORVANE_RUN_PID";
std::optional<int> run_pid(std::string_view value);
inline constexpr std::string_view kGeneratorPackage = "allure-commandline@2.34.1";
std::vector<std::string> generator_candidates(std::string_view from_env,
                                              std::string_view working_dir,
                                              std::string_view project_root,
                                              std::string_view path_env, char path_separator,
                                              bool windows);
std::optional<std::string> find_generator(std::string_view from_env, std::string_view working_dir,
                                          std::string_view project_root, std::string_view path_env,
                                          char path_separator, bool windows);

// npm's launcher of the generator (the package's bin/allure, also reached as
// node_modules/.bin/allure) hands its arguments to a shell that splits them
// at blanks, so a results directory with a blank arrives in pieces. For such
// a launcher this is the package's own dist/bin/allure script beside it,
// which keeps every argument whole; any other candidate is returned as it is.
std::string direct_generator(const std::string& candidate, bool windows);

// The one line printed when no generator is found: the command to paste in
// the project folder, and what else works.
std::string generator_missing_message();

// The one line printed when the environment variable names no executable
// file: a variable the user set is not passed over for another generator.
// Nothing when it is unset (`from_env` empty) or names one.
std::optional<std::string> generator_variable_problem(std::string_view from_env);

// What a `generate` command line of the generator reads and writes: the
// results directories and the report directory ("allure-report" unless
// given). Empty when the arguments are not a `generate` that writes a report
// folder (another command, help, version or a single-file report).
struct GenerateTarget {
    std::vector<std::string> results_dirs;
    std::string report_dir;
    // Where in the arguments the report folder's value stands (nothing for
    // the default), and whether --clean (-c) is given.
    std::optional<std::size_t> report_dir_argument = std::nullopt;
    bool clean = false;
};
std::optional<GenerateTarget> generate_target(const std::vector<std::string>& arguments);

// Test results in an Allure results folder (its files "*-result.json"); 0
// for a folder that cannot be read.
std::size_t count_result_files(const std::string& results_dir);

// Test cases in a generated report folder (one file in data/test-cases for
// each test result), counting only files that hold a JSON object; 0 when the
// report has none.
std::size_t count_report_test_cases(const std::string& report_dir);

// When a report folder's summary (widgets/summary.json, which the generator
// writes last) was written; nothing when there is none. Taken before a
// generation, it tells the report that generation wrote from one left over.
using ReportStamp = std::optional<std::filesystem::file_time_type>;
ReportStamp report_summary_stamp(const std::string& report_dir);

// One line for a report that holds fewer test cases than its results.
std::string report_shortfall_message(std::string_view who, std::string_view report_dir,
                                     std::size_t test_cases, std::size_t results,
                                     std::string_view results_dirs);

// How the generator ended, for the lines about it: "the report generator
// ended with exit status 3", or, for a negative `status` (a process status
// as Python gives it), "the report generator was ended by signal 9 (SIGKILL)".
std::string generator_end_text(int status);

// One line for a generator that ended with a failing exit status, or was
// ended by a signal (`status` as generator_end_text reads it).
std::string generator_status_message(std::string_view who, int status);

// One line for a generator that succeeded without writing a report.
std::string report_not_written_message(std::string_view who, std::string_view report_dir);

// The one line that says what is wrong with the report that a generator
// ended with `status` was to write into `report_dir`: the status, no new
// summary since `before` was taken, or fewer test cases than the `results`
// test results in `results_dirs` (their names for the message). Nothing when
// the report is new and whole.
std::optional<std::string> generated_report_problem(std::string_view who, int status,
                                                    const std::string& report_dir,
                                                    const ReportStamp& before, std::size_t results,
                                                    std::string_view results_dirs);

// "SIGKILL" and so on for the signals of this platform; empty when unknown.
std::string signal_name(int number);

// The files the generator writes into a report's history folder.
inline constexpr std::array<std::string_view, 5> kReportHistoryFiles = {
    "history.json", "history-trend.json", "duration-trend.json", "categories-trend.json",
    "retry-trend.json"};

// Whether the folder `history_dir` holds nothing but the generator's history
// files (none of them a folder), so that removing it loses nothing else. True
// for a folder that is gone; false for one that cannot be read.
bool holds_only_report_history(const std::string& history_dir);

// The opener script for `results_dir` that starts the report server through
// `report_command`: the template as it is for the plain command name
// "korvane-allure", else with the command's name replaced by that path,
// quoted for the shell that runs the script (std::invalid_argument as
// cmd_quote throws).
std::string opener_script_text(std::string_view results_dir, bool windows,
                               std::string_view report_command);

// Lines for the terminal summary of a run whose test loop was interrupted:
// what the report holds, and that it was not opened.
std::string interrupted_run_message(std::string_view who);
std::string report_not_opened_message(std::string_view who);

// The status message of a test that was running when the run was
// interrupted (`what`: the interruption, such as "KeyboardInterrupt").
std::string interrupted_test_message(std::string_view what);

// What a report folder holds once a generation into it has ended, however it
// ended, judged by the stamp of the folder's summary taken before it began
// (report_summary_stamp) and by what the folder holds now.
enum class ReportFolderContent {
    New,       // a report that this generation wrote
    Previous,  // the report that was there before, as it was
    Nothing,   // no report, as before
    Damaged,   // no whole report: the previous one gone or emptied, or one half written
};
ReportFolderContent report_folder_content(const std::string& report_dir,
                                          const ReportStamp& before);

// What `content` means for the report folder, as the end of a line.
std::string report_folder_text(ReportFolderContent content, std::string_view report_dir);

// One line for a report generation stopped by Ctrl+C, with what the report
// folder holds.
std::string generation_interrupted_message(std::string_view who, ReportFolderContent content,
                                           std::string_view report_dir);

// One line for a generator that failed (`status` as generator_end_text
// reads it) without saying why, with what the report folder holds.
std::string generator_failed_message(std::string_view who, int status,
                                     ReportFolderContent content, std::string_view report_dir);

// One line for a test run interrupted before any test ran: no report is made
// from the results of earlier runs, and the folder holds what it held.
std::string interrupted_before_tests_message(std::string_view who, ReportFolderContent content,
                                             std::string_view report_dir);

// One line for a test run interrupted (once more) after its test loop and
// before its report was made: no report is made, and the folder holds what
// it held.
std::string report_skipped_message(std::string_view who, ReportFolderContent content,
                                   std::string_view report_dir);

// How long a wait may go on unsaid: a longer one is said, in one of the
// lines below, once it has lasted this long.
inline constexpr std::chrono::seconds kUnsaidWait{1};

// One line as a wait of at most `seconds` for the pytest-xdist workers
// `workers` (their ids: "gw0") to end begins.
std::string workers_waiting_message(std::string_view who, const std::vector<std::string>& workers,
                                    int seconds);

// One line as a wait of at most `seconds` for `what` ("the report
// generator"), told to end, to end begins: it is killed after that.
std::string ending_wait_message(std::string_view who, std::string_view what, int seconds);

// One line for the pytest-xdist workers `workers` that had not ended within
// `seconds` and were stopped, so that none runs a test after the report is
// made; the tests that had not ended there (their pytest node ids) are in the
// report as broken, or, when no report is made (`report_made` false), in the
// results that the next report is made of.
std::string workers_stopped_message(std::string_view who, const std::vector<std::string>& workers,
                                    int seconds, const std::vector<std::string>& tests,
                                    bool report_made = true);

// The status message of a test whose pytest-xdist worker `worker` was
// stopped while it ran.
std::string stopped_test_message(std::string_view worker, int seconds);

// What Allure's pytest plugin names a test of the pytest node id `nodeid`
// ("dir/test_x.py::TestC::test_y[1]"): its name ("test_y[1]") and its full
// name ("dir.test_x.TestC#test_y").
std::pair<std::string, std::string> allure_test_names(std::string_view nodeid);

// The names of the test results (the "*-result.json" files) in an Allure
// results folder, sorted; none for a folder that cannot be read.
std::vector<std::string> result_file_names(const std::string& results_dir);

// Whether the results folder holds a test result that is not among `before`
// (its result_file_names taken earlier): a test has run since.
bool has_new_results(const std::string& results_dir, const std::vector<std::string>& before);

// Whether an opener script that ended with `status` (negative: ended by the
// signal -status) was stopped the way a report server is meant to be
// stopped: Ctrl+C or Ctrl+\ at the terminal, or a normal end.
bool opener_stopped_normally(int status);

// One line for an opener script that failed: the report was not served.
std::string opener_status_message(std::string_view who, std::string_view script, int status);

// The reason that `line`, a line the report command wrote on stderr, gives
// under its own prefix `from` ("korvane-allure: ..."), under the prefix
// `who` instead; nothing when the line is no such line.
std::optional<std::string> relayed_reason(std::string_view line, std::string_view from,
                                          std::string_view who);

// ---------------------------------------------------------------------------
// korvane-allure's lines about its report folder and results folders.

// "the results folder '<dir>' <problem>" (problem as results_folder_problem
// gives it).
std::string results_folder_text(std::string_view results_dir, std::string_view problem);

// The results folders as the lines name them: 'a', 'b'.
std::string quoted_folders(const std::vector<std::string>& folders);

// "the results folder 'a' holds no test results", or for several folders
// "the results folders 'a', 'b' hold no test results".
std::string no_test_results_text(const std::vector<std::string>& results_dirs);

// One line while this generation waits for another one into the same
// report folder.
std::string waiting_for_generation_message(std::string_view who, std::string_view report_dir);

// The same while `report_dir` does not exist yet: the generations into new
// folders of its parent take turns, and which one is awaited is not known.
std::string new_folder_waiting_message(std::string_view who, std::string_view report_dir);

// One line before a generation into a folder whose parent does not let the
// new report be made beside it: it is made in place instead.
std::string generated_in_place_message(std::string_view who, std::string_view report_dir);

// One line for a report folder that is none (`problem` as
// report_folder_problem gives it): nothing of it is touched.
std::string report_folder_refused_message(std::string_view who, std::string_view report_dir,
                                          std::string_view problem);

// The part of a line for a results folder that lies inside the report folder
// that its report replaces.
std::string results_inside_report_text(std::string_view results_dir);

// One line for a report folder that does not exist and cannot be made.
std::string report_folder_not_made_message(std::string_view who, std::string_view report_dir);

// As generated_report_problem for the report read in `report_folder`,
// named `report_dir` in the line (the folder as the user spelt it).
std::optional<std::string> report_problem_in(std::string_view who, int status,
                                             const std::filesystem::path& report_folder,
                                             std::string_view report_dir, const ReportStamp& before,
                                             std::size_t results, std::string_view results_dirs);

// One line for a generation stopped (`what`: "interrupted by SIGINT") once
// its report was whole and in place.
std::string new_report_kept_message(std::string_view who, std::string_view what,
                                    std::string_view report_dir);

// One line for a generation into its folder in place that was stopped
// (`what`) before its report was whole.
std::string report_incomplete_message(std::string_view who, std::string_view what,
                                      std::string_view report_dir);

}  // namespace korvane::core
