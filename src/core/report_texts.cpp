/*
 * Builds the commands, scripts and messages around making and opening an Allure report, looks for
 * the generator to run, and judges from the disk what a generation left behind. Paths meant for a
 * script pass through path_argument and then the quoting of its shell. To judge a generation,
 * report_summary_stamp is taken before it starts and handed in afterwards, where a changed stamp
 * proves a new report. No function keeps state between calls. A status of zero or more is an exit
 * status, and a negative one, -n, means an end by signal n.
 */
#include "core/report_texts.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/json_text.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvane::core {

// The field takes a path that is already quoted. The serve command has to start a line exactly as
// written here, in both templates, because the opener_script_text that takes a report command
// searches for that text to put another command in its place.
const std::string_view kOpenerTemplateWindows =
    "\n"
    "@echo off\n"
    "echo KorvaneTest pytest plugin.\n"
    "echo This window should remain opened for the report browser page to work.\n"
    "echo After you close the browser page you can close this window.\n"
    "echo ---\n"
    "korvane-allure serve {}\n";

const std::string_view kOpenerTemplateLinux =
    "\n"
    "echo KorvaneTest pytest plugin.\n"
    "echo This window should remain opened for the report browser page to work.\n"
    "echo After you close the browser page you can close this window.\n"
    "echo ---\n"
    "korvane-allure serve {}\n";

// Fills the first field and leaves later ones for another call; the value just put in is not
// searched. A text without a field comes back unchanged. For example, "open_{}.sh" with "res"
// gives "open_res.sh".
std::string fill_field(std::string_view text, std::string_view value) {
    const std::size_t at = text.find("{}");
    if (at == std::string_view::npos) return std::string(text);
    std::string filled;
    filled.reserve(text.size() + value.size());
    filled.append(text.substr(0, at));
    filled.append(value);
    filled.append(text.substr(at + 2));
    return filled;
}

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters that a POSIX shell reads literally in an unquoted word.
bool is_sh_plain(char c) {
    return is_ascii_alnum(c) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// The same for cmd ("%" expands variables even there, so it is not plain).
bool is_cmd_plain(char c) {
    return is_ascii_alnum(c) || std::string_view("_@+=:,./-\\").find(c) != std::string_view::npos;
}

template <typename Plain>
bool all_plain(std::string_view value, Plain plain) {
    // An empty value has to be quoted: written bare, it would vanish from the command line instead
    // of being an empty argument.
    if (value.empty()) return false;
    for (char c : value) {
        if (!plain(c)) return false;
    }
    return true;
}

}  // namespace

std::string sh_quote(std::string_view value) {
    if (all_plain(value, is_sh_plain)) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoted part is closed, the quote
            // is added within double quotes, and a new part is opened: it's becomes 'it'"'"'s'.
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string cmd_quote(std::string_view value) {
    if (all_plain(value, is_cmd_plain)) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        // A double quote would end the quoted word early, and a line break would end the command.
        // Such values are refused with an exception, so a caller that writes a cmd script has to
        // be ready for it.
        if (c == '"' || c == '\n' || c == '\r' || c == '\0') {
            throw std::invalid_argument(
                "a results directory holding a double quote or a line break cannot be written "
                "into a cmd script");
        }
        quoted += c;
        // Inside a cmd script two percent signs stand for one, while a single one could start a
        // variable: 50% is written as "50%%".
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    return quoted;
}

std::string opener_script_name(std::string_view dir_name, bool windows) {
    return fill_field(windows ? "open_{}.cmd" : "open_{}.sh", dir_name);
}

std::string opener_script_text(std::string_view results_dir, bool windows) {
    // The leading dash is dealt with before quoting, because quotes are gone by the time the
    // program sees its arguments and would not stop it from reading -res as an option.
    const std::string path = path_argument(results_dir);
    return windows ? fill_field(kOpenerTemplateWindows, cmd_quote(path))
                   : fill_field(kOpenerTemplateLinux, sh_quote(path));
}

std::vector<std::string> opener_command(std::string_view script_name) {
    // The path is relative, so the command has to run in the folder that holds the script. Naming
    // the shell means the script needs no execute permission.
    return {"/bin/sh", "./" + std::string(script_name)};
}

std::string path_argument(std::string_view results_dir) {
    // Both spellings name the same folder, but ./-res cannot be taken for an option. Absolute
    // paths and an empty one pass unchanged.
    if (!results_dir.empty() && results_dir.front() == '-') return "./" + std::string(results_dir);
    return std::string(results_dir);
}

std::vector<std::string> generate_command(std::string_view results_dir) {
    // The words are separate arguments and not a shell line, so the path gets its dash guard but
    // no quoting, which would become part of the name.
    return {"korvane-allure", "generate", path_argument(results_dir), "--clean", "-o", "allure-html"};
}

namespace {

// The tail both judgements' failure texts share.
std::string share_of_time(std::string_view inside_percent, std::string_view required_percent) {
    // The percentages arrive as finished text and are not rounded or compared here. With 95.2 and
    // 99 the tail reads "95.2% of the time. Required 99%", without a full stop.
    std::string text(inside_percent);
    text += "% of the time. Required ";
    text += required_percent;
    text += "%";
    return text;
}

}  // namespace

std::string band_failure_message(std::string_view inside_percent,
                                 std::string_view required_percent) {
    return "The signal is not within required boundaries. It stays inside region for " +
           share_of_time(inside_percent, required_percent);
}

std::string step_failure_message(std::string_view signal_name, std::string_view inside_percent,
                                 std::string_view required_percent) {
    std::string text = "The signal ";
    text += signal_name;
    text +=
        " does not conform to required step characteristics for given strictness. It stays "
        "inside the tolerance for ";
    text += share_of_time(inside_percent, required_percent);
    return text;
}

std::array<std::string, 3> verdict_explanation(std::string_view title, std::string_view verdict,
                                               std::string_view expected) {
    // The three strings are parts of one sentence. The inner call fills the first field with the
    // verdict and leaves the second for the outer call: "failed" and "passed" give "is failed,
    // expected passed."
    return {"Analysis result for", fill_field("'{}'", title),
            fill_field(fill_field("is {}, expected {}.", verdict), expected)};
}

std::string passed_step_title(std::string_view source) {
    return fill_field("[Assertion Passed] {}", source);
}

std::string details_step_title(std::string_view explanation) {
    return fill_field("[Assertion Details] {}", explanation);
}

std::vector<std::string> generator_candidates(std::string_view from_env,
                                              std::string_view working_dir,
                                              std::string_view project_root,
                                              std::string_view path_env, char path_separator,
                                              bool windows) {
    namespace fs = std::filesystem;
    const char* script = windows ? "allure.bat" : "allure";
    const auto package_script = [script](const fs::path& node_modules) {
        return (node_modules / "allure-commandline" / "dist" / "bin" / script).string();
    };
    std::vector<std::string> candidates;
    // The order of the list is the order of preference, since find_generator takes the first entry
    // that can be run: the variable's path, the folders from working_dir upwards, the project's
    // tools, then PATH. Nothing is looked up on disk here, so entries may not exist.
    if (!from_env.empty()) candidates.emplace_back(from_env);
    if (!working_dir.empty()) {
        fs::path folder = fs::path(working_dir);
        while (true) {
            candidates.push_back(package_script(folder / "node_modules"));
            candidates.push_back(package_script(folder / "tools" / "node_modules"));
            const fs::path parent = folder.parent_path();
            // The root is its own parent, and a relative path ends in an empty one. Without both
            // tests the climb would not stop. From /a/b it visits /a/b, /a and /.
            if (parent == folder || parent.empty()) break;
            folder = parent;
        }
    }
    if (!project_root.empty()) {
        candidates.push_back(package_script(fs::path(project_root) / "tools" / "node_modules"));
    }
    std::size_t start = 0;
    // The comparison includes the size itself, and the last piece sets start one past it, which
    // ends the loop. With ":" as separator, "/a::/b" is cut at 2, 3 and 6: /a, an empty piece that
    // is skipped, and /b.
    while (start <= path_env.size()) {
        std::size_t end = path_env.find(path_separator, start);
        if (end == std::string_view::npos) end = path_env.size();
        const std::string_view directory = path_env.substr(start, end - start);
        if (!directory.empty()) candidates.push_back((fs::path(directory) / script).string());
        start = end + 1;
    }
    return candidates;
}

namespace {

bool is_executable_file(const std::string& candidate) {
    std::error_code error;
    // Follows links, so a link to a script counts. Folders have to be ruled out here, since on
    // POSIX they commonly pass the X_OK test below as well.
    if (!std::filesystem::is_regular_file(candidate, error)) return false;
#ifdef _WIN32
    // Windows has no execute permission bit to ask for, so being a regular file is enough.
    return true;
#else
    return ::access(candidate.c_str(), X_OK) == 0;
#endif
}

}  // namespace

// Swaps a package's launcher for the script in its dist folder. The link
// /p/node_modules/.bin/allure, leading to /p/node_modules/allure-commandline/bin/allure, gives
// /p/node_modules/allure-commandline/dist/bin/allure. Where a check fails, the candidate comes
// back as it was given, with its links unresolved.
std::string direct_generator(const std::string& candidate, bool windows) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path real = fs::canonical(candidate, error);
    if (error || real.parent_path().filename() != "bin") return candidate;
    const fs::path package = real.parent_path().parent_path();
    const fs::path script = package / "dist" / "bin" / (windows ? "allure.bat" : "allure");
    // The package.json shows that the folder above bin is a package. For /usr/bin/allure that
    // folder would be /usr, and without the file the candidate is left alone.
    if (real == script || !fs::exists(package / "package.json", error)) return candidate;
    // The replacement has to pass the same test as the candidate did, so the swap cannot turn a
    // generator that can be run into one that cannot.
    if (!is_executable_file(script.string())) return candidate;
    return script.string();
}

std::optional<std::string> find_generator(std::string_view from_env, std::string_view working_dir,
                                          std::string_view project_root, std::string_view path_env,
                                          char path_separator, bool windows) {
    for (const std::string& candidate : generator_candidates(from_env, working_dir, project_root,
                                                             path_env, path_separator, windows)) {
        // A path from the variable that cannot be run is passed over here without a word, and the
        // search goes on. generator_variable_problem is what reports it, so ask that first if the
        // user's choice has to be honoured.
        if (is_executable_file(candidate)) return direct_generator(candidate, windows);
    }
    return std::nullopt;
}

std::string generator_missing_message() {
    return "korvane-allure: the Allure 2 report generator was not found; in the project folder "
           "run `npm install --prefix tools " +
           std::string(kGeneratorPackage) +
           "` (needs Node.js; the generator needs Java 17 on PATH), or set " +
           std::string(kGeneratorEnvVariable) + " to the path of its `allure` script";
}

std::optional<std::string> generator_variable_problem(std::string_view from_env) {
    // Uses the same test as find_generator, so the two agree on which path is usable. An empty
    // value counts as unset and is no problem.
    if (from_env.empty() || is_executable_file(std::string(from_env))) return std::nullopt;
    std::error_code error;
    // Merely picks the wording; a failed lookup reads as "does not exist".
    const bool exists = std::filesystem::exists(from_env, error);
    return "korvane-allure: " + std::string(kGeneratorEnvVariable) + " names '" +
           std::string(from_env) + "', which " +
           (exists ? "is not an executable file" : "does not exist") +
           "; set it to the path of the generator's `allure` script, or unset it";
}

// Reads a command line to learn which folders a generate would use. It gives nothing when the line
// has no generate command, asks for something in the stopping list, or ends where an option's
// value should be.
std::optional<GenerateTarget> generate_target(const std::vector<std::string>& arguments) {
    // Each of these takes the next word as its value. An option missing from this list would have
    // its value counted as a results folder: in "generate res --name x" that would happen to x.
    static constexpr std::array<std::string_view, 10> with_value = {
        "-o",        "--report-dir",  "--output", "--config",      "--configDirectory",
        "--profile", "--report-name", "--name",   "--report-language", "--lang"};
    static constexpr std::array<std::string_view, 4> stopping = {"-h", "--help", "--version",
                                                                 "--single-file"};
    const auto one_of = [](const auto& list, std::string_view word) {
        for (std::string_view item : list) {
            if (item == word) return true;
        }
        return false;
    };
    std::size_t at = 0;
    // Options of the command line as a whole come before the command.
    while (at < arguments.size() && arguments[at] != "generate") {
        // A word without a dash before generate is taken as some other command, so there is no
        // target to report.
        if (arguments[at].empty() || arguments[at].front() != '-') return std::nullopt;
        if (one_of(stopping, arguments[at])) return std::nullopt;
        ++at;
    }
    if (at == arguments.size()) return std::nullopt;
    GenerateTarget target{{}, "allure-report"};
    bool options_end = false;
    for (++at; at < arguments.size(); ++at) {
        // A reference to the option's own element: it still names the option after the index has
        // moved on to the value below.
        const std::string& word = arguments[at];
        if (!options_end && word == "--") {
            options_end = true;
        } else if (!options_end && one_of(stopping, word)) {
            return std::nullopt;
        } else if (!options_end && one_of(with_value, word)) {
            // Steps onto the value, so the loop does not read it as a word of its own. For
            // "generate res -o out" the index moves from 2 to 3, report_dir becomes "out" and
            // report_dir_argument 3, the place of the folder in the arguments. When the option is
            // repeated, the last one wins.
            if (++at == arguments.size()) return std::nullopt;
            if (word == "-o" || word == "--report-dir" || word == "--output") {
                target.report_dir = arguments[at];
                target.report_dir_argument = at;
            }
        } else if (!options_end && (word == "-c" || word == "--clean")) {
            target.clean = true;
        } else if (options_end || word.empty() || word.front() != '-') {
            target.results_dirs.push_back(word);
        }
    }
    // The defaults, here and for the report folder above, are those of the Allure command line
    // itself.
    if (target.results_dirs.empty()) target.results_dirs.emplace_back("allure-results");
    return target;
}

std::size_t count_result_files(const std::string& results_dir) {
    return result_file_names(results_dir).size();
}

std::size_t count_report_test_cases(const std::string& report_dir) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::size_t count = 0;
    // A folder that is missing or cannot be listed counts as zero cases. report_problem_in then
    // reports a shortfall if there were any results.
    for (fs::directory_iterator it(fs::path(report_dir) / "data" / "test-cases", error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        // An empty, cut-off or unreadable file is no test case the report
        // can show.
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        // The whole text is parsed, so the count covers files that hold a complete object and not
        // merely those with the right name.
        if (is_json_object(text)) ++count;
    }
    return count;
}

ReportStamp report_summary_stamp(const std::string& report_dir) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path summary = fs::path(report_dir) / "widgets" / "summary.json";
    // A missing summary and one whose time cannot be read both give an empty stamp, which the
    // callers treat as no finished report.
    if (!fs::is_regular_file(summary, error)) return std::nullopt;
    const fs::file_time_type written = fs::last_write_time(summary, error);
    if (error) return std::nullopt;
    return written;
}

std::string report_shortfall_message(std::string_view who, std::string_view report_dir,
                                     std::size_t test_cases, std::size_t results,
                                     std::string_view results_dirs) {
    return std::string(who) + ": the report in '" + std::string(report_dir) + "' holds " +
           std::to_string(test_cases) + " of the " + std::to_string(results) +
           " test results in " + std::string(results_dirs);
}

std::string generator_end_text(int status) {
    // Status 1 reads "ended with exit status 1", and -15 becomes signal 15, "(SIGTERM)". A signal
    // that signal_name does not know is given by number alone.
    if (status >= 0) return "the report generator ended with exit status " + std::to_string(status);
    const std::string name = signal_name(-status);
    return "the report generator was ended by signal " + std::to_string(-status) +
           (name.empty() ? std::string() : " (" + name + ")");
}

std::string generator_status_message(std::string_view who, int status) {
    return std::string(who) + ": " + generator_end_text(status) +
           "; the report is missing or incomplete";
}

std::string report_not_written_message(std::string_view who, std::string_view report_dir) {
    return std::string(who) + ": the report generator succeeded but wrote no report into '" +
           std::string(report_dir) + "'";
}

std::optional<std::string> generated_report_problem(std::string_view who, int status,
                                                    const std::string& report_dir,
                                                    const ReportStamp& before, std::size_t results,
                                                    std::string_view results_dirs) {
    // The folder that is examined and the folder named in the messages are the same here.
    // report_problem_in takes them separately, for a report that is examined in one place and
    // named by another.
    return report_problem_in(who, status, report_dir, report_dir, before, results, results_dirs);
}

std::string signal_name(int number) {
    // Built from the platform's constants, because several signals have different numbers on
    // different systems. The second group is left out on Windows, whose csignal does not define
    // it.
    static const std::pair<int, const char*> names[] = {
        {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},
        {SIGINT, "SIGINT"},   {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"},
#ifndef _WIN32
        {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGHUP, "SIGHUP"},
        {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"},
        {SIGSYS, "SIGSYS"},   {SIGTRAP, "SIGTRAP"}, {SIGUSR1, "SIGUSR1"},
        {SIGUSR2, "SIGUSR2"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
#endif
    };
    for (const auto& [value, name] : names) {
        if (value == number) return name;
    }
    // An unknown number gives an empty text, on which the callers drop the parentheses.
    return {};
}

bool holds_only_report_history(const std::string& history_dir) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(history_dir, error);
    // A folder that does not exist holds nothing else, so the answer is true, as it is for an
    // empty one. After any other failure the content is unknown and the answer is false.
    if (error) return error == std::errc::no_such_file_or_directory;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return false;
        const std::string name = it->path().filename().string();
        bool known = false;
        for (std::string_view file : kReportHistoryFiles) known = known || name == file;
        std::error_code kind_error;
        // The entry itself is asked and links are not followed: a real folder is refused even
        // under a known name, while a link with such a name is accepted.
        if (!known || it->symlink_status(kind_error).type() == fs::file_type::directory) {
            return false;
        }
    }
    // A failed increment turns the iterator into the end and so leaves the loop. Without this test
    // a listing that broke off halfway would pass as complete.
    return !error;
}

std::string opener_script_text(std::string_view results_dir, bool windows,
                               std::string_view report_command) {
    std::string text = opener_script_text(results_dir, windows);
    constexpr std::string_view kName = "korvane-allure";
    // The template already holds this name, so nothing has to be replaced or quoted.
    if (report_command == kName) return text;
    std::string serve_line = "\n";
    serve_line.append(kName).append(" serve ");
    // The line break in front ties the match to the start of a line, so the echo lines cannot
    // match. The search runs from the back because the serve command is the template's last line.
    const std::size_t at = text.rfind(serve_line);
    if (at == std::string::npos) return text;
    const std::string command = windows ? cmd_quote(report_command) : sh_quote(report_command);
    // Starts one past the match to keep the line break, and covers the name alone, so " serve "
    // and the quoted path after it stay as they are.
    text.replace(at + 1, kName.size(), command);
    return text;
}

std::string interrupted_run_message(std::string_view who) {
    return std::string(who) +
           ": the test run was interrupted; the report holds only the tests that ran, and a "
           "test that was interrupted is shown as broken";
}

std::string report_not_opened_message(std::string_view who) {
    return std::string(who) + ": the report was not opened, since the test run was interrupted";
}

std::string interrupted_test_message(std::string_view what) {
    return "The test run was interrupted (" + std::string(what) +
           ") while this test ran; it did not finish";
}

ReportFolderContent report_folder_content(const std::string& report_dir,
                                          const ReportStamp& before) {
    namespace fs = std::filesystem;
    const ReportStamp now = report_summary_stamp(report_dir);
    // The stamp decides by the summary's time: the same time as before means the generation did
    // not replace it, and a folder without an earlier stamp counts as new.
    if (now) return now == before ? ReportFolderContent::Previous : ReportFolderContent::New;
    // There was a summary before and there is none now, so the earlier report has been at least
    // partly removed.
    if (before) return ReportFolderContent::Damaged;
    // The summary is written last: a folder with anything in it but no
    // summary holds a report that was never finished.
    std::error_code error;
    const bool empty = !fs::exists(report_dir, error) || fs::is_empty(report_dir, error);
    // A missing folder is no error for exists(), so it counts as nothing. If the folder cannot be
    // read, is_empty sets the error and the result is Damaged, because emptiness was not shown.
    return empty && !error ? ReportFolderContent::Nothing : ReportFolderContent::Damaged;
}

std::string report_folder_text(ReportFolderContent content, std::string_view report_dir) {
    // These two are the words for Damaged, which is why its case below changes nothing.
    std::string_view before = "the report in ";
    std::string_view after = " is missing or incomplete";
    switch (content) {
        case ReportFolderContent::New:
            before = "the new report in ";
            after = " was already in place";
            break;
        case ReportFolderContent::Previous:
            before = "no new report was made, and the previous one in ";
            after = " is left as it was";
            break;
        case ReportFolderContent::Nothing:
            before = "no report was made in ";
            after = "";
            break;
        case ReportFolderContent::Damaged:
            break;
    }
    std::string text(before);
    text.append("'").append(report_dir).append("'").append(after);
    return text;
}

// Like the three functions after it, this puts a cause before the semicolon and the state of the
// folder after it. The content is passed in and not looked up, so it has to be determined once
// nothing writes to the folder any more.
std::string generation_interrupted_message(std::string_view who, ReportFolderContent content,
                                           std::string_view report_dir) {
    return std::string(who) + ": the report generation was interrupted; " +
           report_folder_text(content, report_dir);
}

std::string generator_failed_message(std::string_view who, int status,
                                     ReportFolderContent content, std::string_view report_dir) {
    return std::string(who) + ": " + generator_end_text(status) + "; " +
           report_folder_text(content, report_dir);
}

std::string interrupted_before_tests_message(std::string_view who, ReportFolderContent content,
                                             std::string_view report_dir) {
    return std::string(who) + ": the test run was interrupted before any test ran; " +
           report_folder_text(content, report_dir);
}

std::string report_skipped_message(std::string_view who, ReportFolderContent content,
                                   std::string_view report_dir) {
    return std::string(who) + ": the test run was interrupted before its report was made; " +
           report_folder_text(content, report_dir);
}

namespace {

// "worker gw0" or "workers gw0, gw1".
std::string workers_text(const std::vector<std::string>& workers) {
    std::string text = workers.size() == 1 ? "pytest-xdist worker " : "pytest-xdist workers ";
    for (std::size_t i = 0; i < workers.size(); ++i) text += (i ? ", " : "") + workers[i];
    return text;
}

}  // namespace

std::string workers_waiting_message(std::string_view who, const std::vector<std::string>& workers,
                                    int seconds) {
    return std::string(who) + ": waiting up to " + std::to_string(seconds) + " s for the " +
           workers_text(workers) + " to end, before the report is made";
}

std::string ending_wait_message(std::string_view who, std::string_view what, int seconds) {
    return std::string(who) + ": waiting up to " + std::to_string(seconds) + " s for " +
           std::string(what) + " to end, before it is killed";
}

std::string workers_stopped_message(std::string_view who, const std::vector<std::string>& workers,
                                    int seconds, const std::vector<std::string>& tests,
                                    bool report_made) {
    // For worker gw0, 30 seconds, test t and a report that was made, the whole line reads, after
    // the caller's name: "the pytest-xdist worker gw0 has not ended within 30 s and was stopped;
    // its test t is in the report as broken".
    std::string line = std::string(who) + ": the " + workers_text(workers) +
                       (workers.size() == 1 ? " has" : " have") + " not ended within " +
                       std::to_string(seconds) + " s and " +
                       (workers.size() == 1 ? "was" : "were") + " stopped";
    // A worker can be stopped between tests, and then there is no test to name.
    if (tests.empty()) return line;
    line += tests.size() == 1 ? "; its test " : "; their tests ";
    for (std::size_t i = 0; i < tests.size(); ++i) line += (i ? ", " : "") + tests[i];
    return line + (tests.size() == 1 ? " is" : " are") +
           (report_made ? " in the report as broken" : " in the results as broken");
}

std::string stopped_test_message(std::string_view worker, int seconds) {
    return "The test run's pytest-xdist worker " + std::string(worker) + " had not ended within " +
           std::to_string(seconds) +
           " s after the run was interrupted and was stopped while this test ran; it did not "
           "finish";
}

// Splits a pytest node id into a display name and a full name. For
// "tests/test_a.py::TestX::test_y[1-2]" the first is "test_y[1-2]" and the second
// "tests.test_a.TestX#test_y": the parameters stay in the first and are left out of the second.
std::pair<std::string, std::string> allure_test_names(std::string_view nodeid) {
    // The parameters' ids end the node id, and may hold anything.
    const std::string_view base = nodeid.substr(0, nodeid.find('['));
    const std::string_view parameters = nodeid.substr(base.size());
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t next = base.find("::", at);
        // The last part has no separator after it, so npos is passed on as the length and takes
        // the rest.
        parts.emplace_back(base.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos) break;
        at = next + 2;
    }
    const std::string function = parts.back();
    std::string module = parts.front();
    // The ending goes before the slashes are turned into dots: tests/test_a.py becomes
    // tests/test_a and then tests.test_a.
    if (module.ends_with(".py")) module.resize(module.size() - 3);
    for (char& c : module) {
        if (c == '/') c = '.';
    }
    std::string full = module;
    // Adds the parts between the module and the function, which are the classes, nested ones in
    // order. A plain function has two parts, and the loop does not run.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) full += "." + parts[i];
    return {function + std::string(parameters), full + "#" + function};
}

std::vector<std::string> result_file_names(const std::string& results_dir) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(results_dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_error;
        // The name is tested first, which spares a look at the file type for other entries. A
        // folder with such a name is not counted.
        if (name.ends_with("-result.json") && it->is_regular_file(kind_error)) {
            names.push_back(name);
        }
    }
    // A directory is listed in no fixed order, and has_new_results needs sorted names.
    std::sort(names.begin(), names.end());
    return names;
}

bool has_new_results(const std::string& results_dir, const std::vector<std::string>& before) {
    const std::vector<std::string> now = result_file_names(results_dir);
    // Both lists have to be sorted the same way, so before should come from result_file_names. It
    // asks whether a name is there now that was not there earlier: from {a, b} to {b} the answer
    // is false, to {b, c} true. A file rewritten under its old name does not count.
    return !std::includes(before.begin(), before.end(), now.begin(), now.end());
}

// Ctrl-C is a usual way to end a server in a terminal, so it is not an error. SIGINT is 2, so both
// -2, when the signal ended the shell itself, and 130, when the shell passes on its command's end,
// are accepted.
bool opener_stopped_normally(int status) {
    // 128 + n: a shell's status for a command that the signal n ended.
    return status == 0 || status == -SIGINT || status == 128 + SIGINT
#ifndef _WIN32
           || status == -SIGQUIT || status == 128 + SIGQUIT
#endif
        ;
}

std::string opener_status_message(std::string_view who, std::string_view script, int status) {
    std::string how = "ended with exit status " + std::to_string(status);
    if (status < 0) {
        const std::string name = signal_name(-status);
        how = "was ended by signal " + std::to_string(-status) +
              (name.empty() ? std::string() : " (" + name + ")");
    }
    return std::string(who) + ": the report opener script '" + std::string(script) + "' " + how +
           "; the report was not served";
}

std::optional<std::string> relayed_reason(std::string_view line, std::string_view from,
                                          std::string_view who) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::string prefix = std::string(from) + ": ";
    // At least one character has to follow the prefix, so a line with no reason gives nothing.
    // With from "a" and who "b", the line "a: no Java" becomes "b: no Java".
    if (line.size() <= prefix.size() || line.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(who) + ": " + std::string(line.substr(prefix.size()));
}


std::optional<int> run_pid(std::string_view value) {
    // Nine digits make at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow. Longer texts are refused even when they merely have leading zeros.
    if (value.empty() || value.size() > 9) return std::nullopt;
    int pid = 0;
    for (char digit : value) {
        // Signs and spaces are refused as well, so the text has to be digits from end to end.
        if (digit < '0' || digit > '9') return std::nullopt;
        pid = pid * 10 + (digit - '0');
    }
    // The loop can yield zero, from "0" or "000", and that is no process id a run could have.
    if (pid <= 0) return std::nullopt;
    return pid;
}

// ---------------------------------------------------------------------------
// korvane-allure's lines about its report folder and results folders.

std::string results_folder_text(std::string_view results_dir, std::string_view problem) {
    return "the results folder '" + std::string(results_dir) + "' " + std::string(problem);
}

std::string quoted_folders(const std::vector<std::string>& folders) {
    std::string named;
    // The separator depends on whether something is already there: a and b give 'a', 'b', and an
    // empty list gives an empty text.
    for (const std::string& folder : folders) named += (named.empty() ? "'" : ", '") + folder + "'";
    return named;
}

std::string no_test_results_text(const std::vector<std::string>& results_dirs) {
    const std::string named = quoted_folders(results_dirs);
    return results_dirs.size() == 1 ? "the results folder " + named + " holds no test results"
                                    : "the results folders " + named + " hold no test results";
}

std::string waiting_for_generation_message(std::string_view who, std::string_view report_dir) {
    return std::string(who) + ": waiting for another report generation into '" +
           std::string(report_dir) + "' to end";
}

std::string generated_in_place_message(std::string_view who, std::string_view report_dir) {
    return std::string(who) + ": the new report cannot be made beside '" + std::string(report_dir) +
           "', whose parent folder is not writable, so it is generated in place; an interruption "
           "would not keep the previous report";
}

std::string new_folder_waiting_message(std::string_view who, std::string_view report_dir) {
    std::string parent = std::filesystem::path(report_dir).parent_path().string();
    // A bare name such as rep has an empty parent path; the message shows the current folder as
    // "." instead of empty quotes.
    if (parent.empty()) parent = ".";
    return std::string(who) + ": waiting for another report generation into a new folder of '" +
           parent + "' to end; '" + std::string(report_dir) +
           "' does not exist yet, and new report folders there are made one at a time";
}

std::string report_folder_refused_message(std::string_view who, std::string_view report_dir,
                                          std::string_view problem) {
    return std::string(who) + ": the report folder '" + std::string(report_dir) + "' " +
           std::string(problem) + "; it is left as it was, and no report was made";
}

std::string results_inside_report_text(std::string_view results_dir) {
    return "the results folder '" + std::string(results_dir) +
           "' lies inside the report folder, which the new report replaces";
}

std::string report_folder_not_made_message(std::string_view who, std::string_view report_dir) {
    return std::string(who) + ": the report folder '" + std::string(report_dir) +
           "' cannot be made: its parent folder is not writable";
}

std::optional<std::string> report_problem_in(std::string_view who, int status,
                                             const std::filesystem::path& report_folder,
                                             std::string_view report_dir, const ReportStamp& before,
                                             std::size_t results, std::string_view results_dirs) {
    // The status is judged first: after a failed generator, a missing or short report is a
    // consequence, and the message should name the cause.
    if (status != 0) return generator_status_message(who, status);
    // A report left from an earlier run is no proof of this one: its summary
    // must be one this generation wrote.
    const ReportStamp after = report_summary_stamp(report_folder.string());
    // No summary, or one with the same time as before, means this run finished no report. The
    // stamp has to be taken from the same folder before the generation starts, or the comparison
    // says nothing.
    if (!after || after == before) return report_not_written_message(who, report_dir);
    const std::size_t cases = count_report_test_cases(report_folder.string());
    // More cases than results is no problem; fewer is. With 5 results and 3 readable cases the
    // message says "3 of the 5".
    if (cases >= results) return std::nullopt;
    return report_shortfall_message(who, report_dir, cases, results, results_dirs);
}

std::string new_report_kept_message(std::string_view who, std::string_view what,
                                    std::string_view report_dir) {
    return std::string(who) + ": " + std::string(what) + " after the new report was made; it is in '" +
           std::string(report_dir) + "'";
}

std::string report_incomplete_message(std::string_view who, std::string_view what,
                                      std::string_view report_dir) {
    return std::string(who) + ": " + std::string(what) + "; " +
           report_folder_text(ReportFolderContent::Damaged, report_dir);
}

}  // namespace korvane::core
