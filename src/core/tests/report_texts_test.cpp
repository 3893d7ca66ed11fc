/*
 * Checks the texts, command lines and file lookups around report generation: quoting for two
 * shells, the opener script, the search for the generator, the reading of its arguments, and the
 * judgement of what it left behind. A stamp of the report's summary is taken before a generation
 * and compared afterwards, which tells a new report from an old one. Result file names are
 * compared in the same before-and-after way. Statuses below zero stand for signals throughout.
 * Messages are compared mostly as whole sentences, so their wording is fixed here. The
 * GeneratorFiles tests work on real files in a scratch folder.
 */
#include "core/report_texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace {

using namespace korvane::core;

// One value with the word expected for a POSIX shell and the word expected for a Windows batch
// file.
struct QuoteCase {
    const char* id;
    std::string value;
    std::string sh;
    std::string cmd;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.id; }

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, ShAndCmdWords) {
    EXPECT_EQ(sh_quote(GetParam().value), GetParam().sh);
    EXPECT_EQ(cmd_quote(GetParam().value), GetParam().cmd);
}

// Words that need no quotes stay bare, and an empty value needs them or it would vanish from the
// command. Inside single quotes sh has no escape, so "it's" closes the quote, adds the apostrophe
// in double quotes and opens it again: 'it'"'"'s'. A batch file expands percent signs even inside
// double quotes, so "100%done" becomes "100%%done" there but stays bare in sh. A backslash is the
// reverse: special to sh, plain to cmd.
INSTANTIATE_TEST_SUITE_P(
    Words, Quoting,
    ::testing::Values(QuoteCase{"plain", "results", "results", "results"},
                      QuoteCase{"relative_path", "out/res-1.2", "out/res-1.2", "out/res-1.2"},
                      QuoteCase{"empty", "", "''", "\"\""},
                      QuoteCase{"blank", "my results", "'my results'", "\"my results\""},
                      QuoteCase{"semicolon_command", "res; touch PWNED", "'res; touch PWNED'",
                                "\"res; touch PWNED\""},
                      QuoteCase{"command_substitution", "$(rm -rf x)", "'$(rm -rf x)'",
                                "\"$(rm -rf x)\""},
                      QuoteCase{"single_quote", "it's", "'it'\"'\"'s'", "\"it's\""},
                      QuoteCase{"percent", "100%done", "100%done", "\"100%%done\""},
                      QuoteCase{"ampersand", "a&b", "'a&b'", "\"a&b\""},
                      QuoteCase{"windows_path", "C:\\res", "'C:\\res'", "C:\\res"}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.id); });

// A double quote would end the quoted word, and a line break would end the command. Neither can be
// written inside a batch word, so the value is refused instead of altered.
TEST(Quoting, CmdRefusesWhatNoBatchWordCanHold) {
    EXPECT_THROW(cmd_quote("a\"b"), std::invalid_argument);
    EXPECT_THROW(cmd_quote("a\nb"), std::invalid_argument);
    EXPECT_THROW(cmd_quote("a\rb"), std::invalid_argument);
}

TEST(OpenerScript, LinuxTextIsTheTemplateWithTheQuotedDirectory) {
    // Spelled out in full so that a change to the template shows up here; the check after it
    // relies on the template alone.
    EXPECT_EQ(opener_script_text("results", false),
              "\necho KorvaneTest pytest plugin.\n"
              "echo This window should remain opened for the report browser page to work.\n"
              "echo After you close the browser page you can close this window.\n"
              "echo ---\nkorvane-allure serve results\n");
    EXPECT_EQ(opener_script_text("a b", false), fill_field(kOpenerTemplateLinux, "'a b'"));
}

TEST(OpenerScript, WindowsTextStartsWithEchoOff) {
    const std::string text = opener_script_text("my res", true);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. Without "@echo off" the window would show each command as well as its output.
    EXPECT_EQ(text.rfind("\n@echo off\n", 0), 0u);
    EXPECT_NE(text.find("korvane-allure serve \"my res\"\n"), std::string::npos);
    // The text uses bare line feeds for Windows too.
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(OpenerScript, NamesAndCommands) {
    EXPECT_EQ(opener_script_name("results", false), "open_results.sh");
    EXPECT_EQ(opener_script_name("results", true), "open_results.cmd");
    // The script is handed to /bin/sh as an argument, so it needs no execute permission and its
    // name needs no quoting. The blank and the semicolon stay part of one word.
    EXPECT_EQ(opener_command("open_a; b.sh"),
              (std::vector<std::string>{"/bin/sh", "./open_a; b.sh"}));
    // This is an argument list and not shell text, so the folder appears unquoted. The shell words
    // are made separately, in opener_script_text.
    EXPECT_EQ(generate_command("res; touch X"),
              (std::vector<std::string>{"korvane-allure", "generate", "res; touch X", "--clean",
                                        "-o", "allure-html"}));
}

TEST(OpenerScript, ResultsDirectoryThatLooksLikeAnOptionStaysAPath) {
    // A leading "-" would make the generator read the folder as an option. Putting "./" before it
    // names the same folder; other paths, including "/abs/-x" with its inner dash, stay as they
    // are.
    EXPECT_EQ(path_argument("--version"), "./--version");
    EXPECT_EQ(path_argument("-o"), "./-o");
    EXPECT_EQ(path_argument("results-1"), "results-1");
    EXPECT_EQ(path_argument("/abs/-x"), "/abs/-x");
    // Index 2 is the results folder, after the program and "generate".
    EXPECT_EQ(generate_command("--version")[2], "./--version");
    EXPECT_EQ(opener_script_text("--version", false),
              fill_field(kOpenerTemplateLinux, "./--version"));
    // The "./" is added before quoting, so it ends up inside the quotes.
    EXPECT_NE(opener_script_text("-a b", true).find("korvane-allure serve \"./-a b\"\n"),
              std::string::npos);
}

TEST(FillField, ReplacesTheFirstFieldOnly) {
    EXPECT_EQ(fill_field("a {} b", "x"), "a x b");
    // Text without a field comes back unchanged instead of raising an error.
    EXPECT_EQ(fill_field("no field", "x"), "no field");
    // The inserted value is not searched again. A loop that went on replacing would never finish
    // with this one.
    EXPECT_EQ(fill_field("{}", "{}"), "{}");
}

TEST(Explanations, VerdictAndSteps) {
    // The explanation comes as separate lines, with the expression on a line of its own in quotes.
    const auto lines = verdict_explanation("is_step signal=V", "False", "True");
    EXPECT_EQ(lines[0], "Analysis result for");
    EXPECT_EQ(lines[1], "'is_step signal=V'");
    EXPECT_EQ(lines[2], "is False, expected True.");
    EXPECT_EQ(passed_step_title("x == 1"), "[Assertion Passed] x == 1");
    EXPECT_EQ(details_step_title("1 == 1"), "[Assertion Details] 1 == 1");
}

TEST(VerdictTexts, BandCarriesBothShares) {
    // The shares arrive as finished text and are inserted as they are, here with four decimals and
    // for the step below with two. Rounding is the caller's task.
    EXPECT_EQ(band_failure_message("66.6667", "100.0000"),
              "The signal is not within required boundaries. It stays inside region for 66.6667% "
              "of the time. Required 100.0000%");
    EXPECT_EQ(kBandPassMessage, "Signal conforms to specified requirement.");
}

TEST(VerdictTexts, StepCarriesNameAndShares) {
    EXPECT_EQ(step_failure_message("Vout", "85.00", "90.00"),
              "The signal Vout does not conform to required step characteristics for given "
              "strictness. It stays inside the tolerance for 85.00% of the time. Required 90.00%");
    EXPECT_EQ(kStepPassMessage, "Signal is a step with desired characteristics.");
    EXPECT_EQ(kStepNeverStartsMessage, "The signal never reaches 'from_value' region");
}

TEST(Generator, CandidatesInOrder) {
    // Path of the script inside an npm install, appended to each folder that is tried.
    const std::string package = "node_modules/allure-commandline/dist/bin/allure";
    // The order is the priority: the explicit path, then the working directory and each of its
    // parents up to "/", then the tools folder of the fourth-to-last argument "/korvane", then the
    // search path. Each folder of the walk is tried directly and with "tools" below it, which
    // gives 1 + 4 * 2 + 1 + 2 = 12 entries. The empty entry in "/usr/bin::/bin" adds none, though
    // a shell would take it as the current directory.
    const auto candidates = generator_candidates("/opt/a/allure", "/home/u/proj", "/korvane",
                                                 "/usr/bin::/bin", ':', false);
    EXPECT_EQ(candidates, (std::vector<std::string>{
                              "/opt/a/allure",
                              "/home/u/proj/" + package,
                              "/home/u/proj/tools/" + package,
                              "/home/u/" + package,
                              "/home/u/tools/" + package,
                              "/home/" + package,
                              "/home/tools/" + package,
                              "/" + package,
                              "/tools/" + package,
                              "/korvane/tools/" + package,
                              "/usr/bin/allure",
                              "/bin/allure",
                          }));
    // Empty arguments are skipped; they must not turn into candidates such as "/tools/...".
    EXPECT_EQ(generator_candidates("", "", "", "", ':', false), std::vector<std::string>{});
}

// A scratch folder that is removed again.
class GeneratorFiles : public ::testing::Test {
protected:
    // The folder is named after the line on which the test is declared, so tests in this source do
    // not share one. A folder left by an earlier run is removed first, since leftover files would
    // change the counts and lookups.
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("korvane_generator_test_" + std::to_string(::testing::UnitTest::GetInstance()
                                                               ->current_test_info()
                                                               ->line()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Makes the parent folders and a small stub, and returns its full path. The stub is also used
    // for result files, where the name matters and the content does not.
    std::filesystem::path file(const std::filesystem::path& relative, bool executable = false) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        if (executable) {
            // The add option keeps the existing permissions. Without it the call would replace
            // them, leaving the file executable but no longer readable or writable.
            std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add);
        }
        return path;
    }

    // As file(), but with content that the test chooses. Writing to an existing path replaces what
    // it held.
    std::filesystem::path text(const std::filesystem::path& relative, const std::string& content) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return path;
    }

    std::filesystem::path root;
};

TEST_F(GeneratorFiles, FindsTheFirstExecutable) {
    const std::filesystem::path script = file("bin/allure");
    const std::string bin = (root / "bin").string();
    // The script exists but may not be executed yet, so it is passed over. The same call succeeds
    // once the permission is added.
    EXPECT_EQ(find_generator("", "", "", bin, ':', false), std::nullopt);
    std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // A folder that does not exist is skipped and the search goes on to the next place.
    EXPECT_EQ(find_generator("", "", "/nowhere", bin, ':', false), script.string());
    EXPECT_EQ(find_generator("", "", "", "/nowhere", ':', false), std::nullopt);
    EXPECT_NE(generator_missing_message().find("allure-commandline@"), std::string::npos);
}

TEST_F(GeneratorFiles, FindsTheNpmInstallOfTheWorkingDirectoryOrAParent) {
    const std::filesystem::path script =
        file("proj/tools/node_modules/allure-commandline/dist/bin/allure", true);
    std::filesystem::create_directories(root / "proj" / "tests" / "deep");
    // The walk goes from "deep" to "tests" to "proj", and finds the package in the "tools" folder
    // of "proj".
    EXPECT_EQ(find_generator("", (root / "proj" / "tests" / "deep").string(), "", "", ':', false),
              script.string());
    // From "elsewhere" the walk goes up through root. It does not go down into "proj", so the
    // install there is not found.
    EXPECT_EQ(find_generator("", (root / "elsewhere").string(), "", "", ':', false), std::nullopt);
}

TEST_F(GeneratorFiles, NpmLauncherIsReplacedByThePackageScript) {
    namespace fs = std::filesystem;
    const fs::path package = root / "node_modules" / "allure-commandline";
    file("node_modules/allure-commandline/package.json");
    // The package has two scripts named "allure": a launcher in bin and the real script in
    // dist/bin. Both are made executable, so permissions cannot decide between them.
    const fs::path launcher = file("node_modules/allure-commandline/bin/allure", true);
    const fs::path script = file("node_modules/allure-commandline/dist/bin/allure", true);
    fs::create_directories(root / "node_modules" / ".bin");
    // As npm does, the command in ".bin" is a link into the package. The search path leads to this
    // link, which has to be followed to learn which package it belongs to.
    fs::create_symlink("../allure-commandline/bin/allure", root / "node_modules" / ".bin" / "allure");
    const std::string on_path = (root / "node_modules" / ".bin").string();
    EXPECT_EQ(find_generator("", "", "", on_path, ':', false), script.string());
    EXPECT_EQ(direct_generator(launcher.string(), false), script.string());
    // A path that is already the package's script is kept, so applying the function twice does no
    // harm.
    EXPECT_EQ(direct_generator(script.string(), false), script.string());
    // An "allure" outside such a package has no script to switch to and is returned as given.
    const fs::path other = file("usr/bin/allure", true);
    EXPECT_EQ(direct_generator(other.string(), false), other.string());
}

// An empty target means that the command line makes no report folder that could be worked out.
struct TargetCase {
    const char* id;
    std::vector<std::string> arguments;
    std::optional<GenerateTarget> target;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.id; }

class Generate : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Generate, ResultsAndReportOfTheCommandLine) {
    const std::optional<GenerateTarget> target = generate_target(GetParam().arguments);
    // Comparing presence first lets the expected value be dereferenced below. Cases that expect no
    // target end at the return.
    ASSERT_EQ(target.has_value(), GetParam().target.has_value());
    if (!target) return;
    // Only the folders are compared here; the position of the report argument and the clean flag
    // have a test of their own further down.
    EXPECT_EQ(target->results_dirs, GetParam().target->results_dirs);
    EXPECT_EQ(target->report_dir, GetParam().target->report_dir);
}

using Args = std::vector<std::string>;
// Options that take a value use up the next word, so in "several_and_values" the words N, en and
// c.yml are not results folders and just a and b remain. After "--" even "--version" is a folder.
// Missing folders fall back to "allure-results" and "allure-report". Other commands, help,
// version, a single-file report and an option without its value give no target.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Generate,
    ::testing::Values(
        TargetCase{"housekeeping", Args{"generate", "my res", "--clean", "-o", "allure-html"},
                   GenerateTarget{{"my res"}, "allure-html"}},
        TargetCase{"defaults", Args{"generate"}, GenerateTarget{{"allure-results"}, "allure-report"}},
        TargetCase{"several_and_values",
                   Args{"-v", "generate", "a", "--name", "N", "--report-dir", "out", "b", "--lang",
                        "en", "--config", "c.yml"},
                   GenerateTarget{{"a", "b"}, "out"}},
        TargetCase{"after_double_dash", Args{"generate", "-o", "r", "--", "--version"},
                   GenerateTarget{{"--version"}, "r"}},
        TargetCase{"serve", Args{"serve", "res"}, std::nullopt},
        TargetCase{"help", Args{"generate", "--help"}, std::nullopt},
        TargetCase{"version", Args{"--version"}, std::nullopt},
        TargetCase{"single_file", Args{"generate", "res", "--single-file"}, std::nullopt},
        TargetCase{"value_missing", Args{"generate", "res", "-o"}, std::nullopt},
        TargetCase{"nothing", Args{}, std::nullopt}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.id); });

TEST_F(GeneratorFiles, CountsResultsAndReportTestCases) {
    file("res/a-result.json");
    file("res/b-result.json");
    file("res/c-container.json");
    file("res/d-attachment.png");
    std::filesystem::create_directories(root / "res" / "e-result.json");  // not a file
    // Counts a and b. The container and the attachment have other name endings, and
    // "e-result.json" is a folder.
    EXPECT_EQ(count_result_files((root / "res").string()), 2u);
    EXPECT_EQ(count_result_files((root / "missing").string()), 0u);
    text("report/data/test-cases/1.json", R"({"uid":"1","name":"test_a"})");
    text("report/data/test-cases/2.json", "{}");
    // This one is complete JSON but lies outside data/test-cases, so it must not be counted.
    text("report/data/attachments/3.json", "{}");
    // Empty and cut-off files are no test cases.
    text("report/data/test-cases/4.json", "");
    text("report/data/test-cases/5.json", R"({"uid":"5","name":"te)");
    // Files 1 and 2 count. An empty object is enough, since the check is for a complete file and
    // not for particular fields.
    EXPECT_EQ(count_report_test_cases((root / "report").string()), 2u);
    EXPECT_EQ(count_report_test_cases((root / "missing").string()), 0u);
    EXPECT_EQ(report_shortfall_message("korvane-allure", "out", 0, 4, "'my res'"),
              "korvane-allure: the report in 'out' holds 0 of the 4 test results in 'my res'");
    // Checks the start of the line alone; the rest of the sentence is compared in the
    // GeneratorStatus test.
    EXPECT_EQ(generator_status_message("korvane", 7).rfind("korvane: ", 0), 0u);
}

TEST_F(GeneratorFiles, ReportMustBeWrittenByThisGeneration) {
    namespace fs = std::filesystem;
    const std::string report = (root / "report").string();
    // Fixes the arguments that do not change, leaving the exit status, the stamp from before and
    // the number of results.
    const auto problem = [&report](int status, const ReportStamp& before, std::size_t results) {
        return generated_report_problem("korvane", status, report, before, results, "'res'");
    };
    const std::string not_written =
        "korvane: the report generator succeeded but wrote no report into '" + report + "'";
    // No report at all, before or after.
    EXPECT_EQ(report_summary_stamp(report), std::nullopt);
    // Even with no results to show, a successful generator must have written a report.
    EXPECT_EQ(problem(0, std::nullopt, 0), not_written);
    // An old report left in place: the generator wrote nothing.
    const fs::path summary = text("report/widgets/summary.json", "{}");
    text("report/data/test-cases/1.json", "{}");
    const ReportStamp before = report_summary_stamp(report);
    ASSERT_TRUE(before.has_value());
    // The report is complete and holds the one test expected, yet its stamp is the one from
    // before, so it is not this generation's work.
    EXPECT_EQ(problem(0, before, 1), not_written);
    // Written anew (by this generation): whole, or short of tests.
    fs::last_write_time(summary, *before + std::chrono::seconds(2));
    // The summary's time was moved two seconds ahead instead of writing it again, because a
    // rewrite within the clock's resolution could leave the stamp unchanged.
    EXPECT_EQ(problem(0, before, 1), std::nullopt);
    // Without a stamp from before, whatever summary is found now must be new.
    EXPECT_EQ(problem(0, std::nullopt, 1), std::nullopt);
    // The folder holds one test case file against three results. A shortfall is reported even
    // though the summary is new.
    EXPECT_EQ(problem(0, before, 3),
              "korvane: the report in '" + report + "' holds 1 of the 3 test results in 'res'");
    // A failed generator is said as such, whatever the folder holds.
    EXPECT_EQ(problem(7, before, 1), generator_status_message("korvane", 7));
}

TEST_F(GeneratorFiles, ReportFolderIsSaidAsItIs) {
    namespace fs = std::filesystem;
    const std::string report = (root / "report").string();
    const auto content = [&report](const ReportStamp& before) {
        return report_folder_content(report, before);
    };
    // No folder, or an empty one, before and after.
    EXPECT_EQ(content(std::nullopt), ReportFolderContent::Nothing);
    // An empty folder counts the same as none, so making the folder in advance does not look like
    // a broken report.
    fs::create_directories(report);
    EXPECT_EQ(content(std::nullopt), ReportFolderContent::Nothing);
    // Something, but no summary (written last): a report never finished.
    text("report/data/test-cases/1.json", "{}");
    // There was no report before, but a test case file without a summary is enough to call this
    // one damaged.
    EXPECT_EQ(content(std::nullopt), ReportFolderContent::Damaged);
    const fs::path summary = text("report/widgets/summary.json", "{}");
    const ReportStamp before = report_summary_stamp(report);
    ASSERT_TRUE(before.has_value());
    // The same folder is judged twice: with its own stamp it is the previous report, and with no
    // stamp from before it is a new one. The answer depends on the stamp taken earlier as much as
    // on the folder.
    EXPECT_EQ(content(before), ReportFolderContent::Previous);
    EXPECT_EQ(content(std::nullopt), ReportFolderContent::New);
    fs::last_write_time(summary, *before + std::chrono::seconds(2));
    EXPECT_EQ(content(before), ReportFolderContent::New);
    // The previous report emptied, or gone.
    fs::remove(summary);
    // The test case file is still there, but without the summary neither the old nor a new report
    // is whole.
    EXPECT_EQ(content(before), ReportFolderContent::Damaged);
    fs::remove_all(report);
    // A missing folder means Nothing at the top of this test and Damaged here. The stamp makes the
    // difference: it proves that a report was there and has been lost.
    EXPECT_EQ(content(before), ReportFolderContent::Damaged);
}

TEST(ReportFolderLines, SayWhatTheFolderHolds) {
    using C = ReportFolderContent;
    // Each of the four states has its own ending, and the same endings serve an interrupted
    // generation, a failed generator and a run interrupted before its tests.
    EXPECT_EQ(generation_interrupted_message("korvane", C::Previous, "allure-html"),
              "korvane: the report generation was interrupted; no new report was made, and the "
              "previous one in 'allure-html' is left as it was");
    EXPECT_EQ(generation_interrupted_message("korvane", C::New, "allure-html"),
              "korvane: the report generation was interrupted; the new report in 'allure-html' "
              "was already in place");
    EXPECT_EQ(generation_interrupted_message("korvane", C::Nothing, "out"),
              "korvane: the report generation was interrupted; no report was made in 'out'");
    EXPECT_EQ(generation_interrupted_message("korvane", C::Damaged, "out"),
              "korvane: the report generation was interrupted; the report in 'out' is missing or "
              "incomplete");
    // The status is the negated signal number, which the message turns back into the number and
    // the name.
    EXPECT_EQ(generator_failed_message("korvane", -SIGKILL, C::Previous, "allure-html"),
              "korvane: the report generator was ended by signal " + std::to_string(SIGKILL) +
                  " (SIGKILL); no new report was made, and the previous one in 'allure-html' "
                  "is left as it was");
    // A failure does not rule out a new report in the folder, so the sentence states both.
    EXPECT_EQ(generator_failed_message("korvane", 7, C::New, "out"),
              "korvane: the report generator ended with exit status 7; the new report in 'out' "
              "was already in place");
    EXPECT_EQ(interrupted_before_tests_message("korvane", C::Nothing, "allure-html"),
              "korvane: the test run was interrupted before any test ran; no report was made in "
              "'allure-html'");
}

TEST_F(GeneratorFiles, NewResultsAreThoseNotThereBefore) {
    namespace fs = std::filesystem;
    const std::string results = (root / "results").string();
    // A missing folder has no results; it is not an error, since the first run may not have made
    // it yet.
    EXPECT_TRUE(result_file_names(results).empty());
    EXPECT_FALSE(has_new_results(results, {}));
    text("results/b-result.json", "{}");
    text("results/a-result.json", "{}");
    text("results/c-container.json", "{}");
    text("results/d-attachment.png", "");
    fs::create_directories(root / "results" / "e-result.json");
    const std::vector<std::string> before = result_file_names(results);
    // The files were written b first and are listed a first, so the names come back sorted. The
    // folder named like a result is left out.
    EXPECT_EQ(before, (std::vector<std::string>{"a-result.json", "b-result.json"}));
    EXPECT_TRUE(has_new_results(results, {}));
    // With the list just taken as the starting point, nothing is new.
    EXPECT_FALSE(has_new_results(results, before));
    // Attachments and containers of a run are no test that ran.
    text("results/f-container.json", "{}");
    EXPECT_FALSE(has_new_results(results, before));
    text("results/0-result.json", "{}");
    // "0-result.json" sorts before the names already known, so looking only past the last known
    // name would miss it.
    EXPECT_TRUE(has_new_results(results, before));
    // Results removed meanwhile are no new ones.
    fs::remove(root / "results" / "0-result.json");
    fs::remove(root / "results" / "a-result.json");
    // Only "b-result.json" remains, and it is in the earlier list. The number of files has
    // changed, so a comparison of counts or of whole lists would give the wrong answer.
    EXPECT_FALSE(has_new_results(results, before));
}

TEST(GeneratorStatus, ExitStatusOrSignal) {
    // A positive status is what the generator returned. A negative one is the signal that ended
    // it, with the sign turned.
    EXPECT_EQ(generator_status_message("korvane", 7),
              "korvane: the report generator ended with exit status 7; the report is missing or "
              "incomplete");
    EXPECT_EQ(generator_status_message("korvane-allure", -SIGTERM),
              "korvane-allure: the report generator was ended by signal " +
                  std::to_string(SIGTERM) + " (SIGTERM); the report is missing or incomplete");
    // Signal 200 has no name, so the brackets are left out instead of standing empty.
    EXPECT_EQ(generator_status_message("k", -200),
              "k: the report generator was ended by signal 200; the report is missing or "
              "incomplete");
    EXPECT_EQ(signal_name(SIGINT), "SIGINT");
#ifndef _WIN32
    // Windows does not define SIGKILL, so the check would not compile there.
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
#endif
    EXPECT_EQ(signal_name(0), "");
}

TEST_F(GeneratorFiles, VariableThatNamesNoGeneratorIsSaid) {
    // An empty variable counts as not set, which is a normal state and not a mistake.
    EXPECT_EQ(generator_variable_problem(""), std::nullopt);
    const std::string missing = (root / "no" / "allure").string();
    EXPECT_EQ(generator_variable_problem(missing),
              "korvane-allure: KORVANE_ALLURE_GENERATOR names '" + missing +
                  "', which does not exist; set it to the path of the generator's `allure` "
                  "script, or unset it");
    const std::string plain = file("plain/allure").string();
    // The file exists but lacks the execute permission, which gives a different reason from a
    // missing file.
    EXPECT_NE(generator_variable_problem(plain)->find("which is not an executable file;"),
              std::string::npos);
    // A folder usually has execute permission too, so the check must also ask for a regular file.
    EXPECT_NE(generator_variable_problem(root.string())->find("which is not an executable file;"),
              std::string::npos);
    EXPECT_EQ(generator_variable_problem(file("bin/allure", true).string()), std::nullopt);
}

TEST_F(GeneratorFiles, OnlyTheGeneratorsHistoryFolderIsRemovable) {
    namespace fs = std::filesystem;
    const auto history = [this](const char* name) { return (root / name).string(); };
    fs::create_directories(root / "empty");
    // Nothing in the folder, or no folder at all, means that nothing of the user's could be lost.
    EXPECT_TRUE(holds_only_report_history(history("empty")));
    EXPECT_TRUE(holds_only_report_history(history("gone")));
    // Makes each file the generator is known to write, so a name added to the list is covered here
    // too.
    for (std::string_view name : kReportHistoryFiles) text(fs::path("generated") / name, "[]");
    EXPECT_TRUE(holds_only_report_history(history("generated")));
    text("with_notes/history.json", "{}");
    text("with_notes/notes.txt", "mine");
    // One file of another name is enough to keep the folder, even beside a genuine history file.
    EXPECT_FALSE(holds_only_report_history(history("with_notes")));
    fs::create_directories(root / "with_folder" / "history.json");
    // The name is a known one, but it belongs to a folder, whose content is not looked at by name.
    EXPECT_FALSE(holds_only_report_history(history("with_folder")));
    // The path is a file and not a folder, so there is no history in it to remove.
    EXPECT_FALSE(holds_only_report_history(text("a_file", "x").string()));
}

TEST(OpenerScript, NamesTheReportCommandByPathOnlyWhenGivenOne) {
    EXPECT_EQ(opener_script_text("res", false, "korvane-allure"), opener_script_text("res", false));
    // Only the command's name changes; the echo lines keep their text.
    std::string expected = fill_field(kOpenerTemplateLinux, "'my res'");
    // Searches from the end to reach the command and not an earlier mention. The 14 characters
    // replaced are "korvane-allure", so " serve" and the folder stay as they are.
    expected.replace(expected.rfind("korvane-allure serve"), 14, "'/opt/my env/bin/korvane-allure'");
    EXPECT_EQ(opener_script_text("my res", false, "/opt/my env/bin/korvane-allure"), expected);
    // The command is quoted for its blank, while "res" stays bare. Each word is quoted for itself.
    EXPECT_NE(opener_script_text("res", true, "C:\\my env\\korvane-allure.exe")
                  .find("\n\"C:\\my env\\korvane-allure.exe\" serve res\n"),
              std::string::npos);
    // The command path goes through the same batch quoting as the folder, so a double quote in it
    // is refused too.
    EXPECT_THROW(opener_script_text("res", true, "C:\\a\"b"), std::invalid_argument);
}

TEST(InterruptedRun, TextsAndOpenerStatuses) {
    EXPECT_EQ(interrupted_test_message("KeyboardInterrupt"),
              "The test run was interrupted (KeyboardInterrupt) while this test ran; it did not "
              "finish");
    EXPECT_EQ(report_not_opened_message("korvane"),
              "korvane: the report was not opened, since the test run was interrupted");
    // Ctrl+C is the usual way to end the server, so it is not a failure. It can show up as the
    // signal itself or as the status a shell reports for it, 128 + 2 = 130.
    for (int status : {0, -SIGINT, 128 + SIGINT}) EXPECT_TRUE(opener_stopped_normally(status));
#ifndef _WIN32
    // Ending with the quit key counts as normal as well, but being killed does not.
    EXPECT_TRUE(opener_stopped_normally(-SIGQUIT));
    EXPECT_FALSE(opener_stopped_normally(-SIGKILL));
#endif
    // 127 is what a shell returns when it cannot find the command, so the report was never served.
    // A termination signal is not taken as the user's own way of closing it either.
    for (int status : {1, 127, -SIGTERM}) EXPECT_FALSE(opener_stopped_normally(status));
    EXPECT_EQ(opener_status_message("korvane", "./open_res.sh", 127),
              "korvane: the report opener script './open_res.sh' ended with exit status 127; the "
              "report was not served");
    EXPECT_EQ(opener_status_message("korvane", "./o.sh", -SIGTERM),
              "korvane: the report opener script './o.sh' was ended by signal " +
                  std::to_string(SIGTERM) + " (SIGTERM); the report was not served");
}

TEST(InterruptedRun, RelayedReasonIsTheCommandsOwnLineUnderAnotherName) {
    // The name before the colon is replaced and the line break at the end is dropped, so the
    // caller can print the line as its own.
    EXPECT_EQ(relayed_reason("korvane-allure: the report in 'x' holds 0 of the 2 test results\n",
                             "korvane-allure", "korvane"),
              "korvane: the report in 'x' holds 0 of the 2 test results");
    EXPECT_EQ(relayed_reason("korvane-allure: x\r\n", "korvane-allure", "korvane"), "korvane: x");
    // A line is passed on only if it begins with the exact name, a colon and a blank, and has some
    // text after them. Other output of the command gives no reason.
    for (const char* other : {"Report successfully generated to allure-html", "korvane-allure: ",
                              "korvane-allure:x", " korvane-allure: x", ""}) {
        EXPECT_EQ(relayed_reason(other, "korvane-allure", "korvane"), std::nullopt) << other;
    }
}

}  // namespace

namespace {

using namespace korvane::core;

TEST(GenerateReportArgument, WhereTheReportFolderStandsAndWhetherItIsCleaned) {
    using Args = std::vector<std::string>;
    const auto target = generate_target(Args{"generate", "res", "--clean", "-o", "allure-html"});
    // The index is that of the value, not of the option: "generate" is 0, "-o" is 3 and
    // "allure-html" is 4. A caller can use it to put another folder in that place.
    EXPECT_EQ(target->report_dir_argument, std::optional<std::size_t>(4));
    EXPECT_TRUE(target->clean);
    const auto short_form = generate_target(Args{"-v", "generate", "-c", "--output", "out", "res"});
    // Counted from the start of the whole list, so the "-v" before the command is included: "out"
    // is again at 4.
    EXPECT_EQ(short_form->report_dir_argument, std::optional<std::size_t>(4));
    EXPECT_TRUE(short_form->clean);
    const auto defaults = generate_target(Args{"generate", "res", "--", "--clean"});
    // The default folder stands nowhere in the arguments, so there is no position to give.
    EXPECT_EQ(defaults->report_dir_argument, std::nullopt);
    // After "--" the word "--clean" is a results folder and must not switch cleaning on.
    EXPECT_FALSE(defaults->clean);
    EXPECT_EQ(defaults->results_dirs, (Args{"res", "--clean"}));
}

}  // namespace

TEST(RunPid, OnlyAPlainPositiveDecimalProcessIdCounts) {
    EXPECT_EQ(run_pid("4242"), 4242);
    EXPECT_EQ(run_pid("1"), 1);
    // Signs, blanks, trailing letters and the hexadecimal form are refused, although common
    // conversion functions accept several of them. Zero and negative numbers matter because kill()
    // takes them as groups of processes. 9999999999 has nothing but digits, yet exceeds
    // 2147483647, the largest signed 32-bit number.
    for (std::string_view refused : {"", "0", "-1", "+7", " 7", "7 ", "12ab", "0x10", "9999999999"}) {
        EXPECT_EQ(run_pid(refused), std::nullopt) << refused;
    }
}

// A pytest node id with the short name and the full name expected for it.
struct NodeIdCase {
    const char* nodeid;
    const char* name;
    const char* full_name;
};

class AllureTestNames : public ::testing::TestWithParam<NodeIdCase> {};

TEST_P(AllureTestNames, AsAllurePytestNamesTheTest) {
    const auto [name, full_name] = allure_test_names(GetParam().nodeid);
    EXPECT_EQ(name, GetParam().name);
    EXPECT_EQ(full_name, GetParam().full_name);
}

// For "dir/sub/test_x.py::TestC::test_y" the path loses ".py", its slashes become dots, the class
// follows after a dot and the function after "#". Parameters stay in the short name and are
// dropped from the full one. The "::" inside "[a::b]" belongs to a parameter, so the id must not
// be split there.
INSTANTIATE_TEST_SUITE_P(
    NodeIds, AllureTestNames,
    ::testing::Values(NodeIdCase{"test_x.py::test_y", "test_y", "test_x#test_y"},
                      NodeIdCase{"test_x.py::test_y[1-a]", "test_y[1-a]", "test_x#test_y"},
                      NodeIdCase{"dir/sub/test_x.py::TestC::test_y", "test_y",
                                 "dir.sub.test_x.TestC#test_y"},
                      NodeIdCase{"test_x.py::TestC::Inner::test_y[a::b]", "test_y[a::b]",
                                 "test_x.TestC.Inner#test_y"}));

TEST(EndingWait, OneLineSaysWhatIsAwaitedAndForHowLong) {
    EXPECT_EQ(ending_wait_message("korvane-allure", "the report generator", 2),
              "korvane-allure: waiting up to 2 s for the report generator to end, before it is "
              "killed");
}

TEST(StoppedWorkers, OneLineNamesTheWorkersAndTheirTests) {
    // One worker takes the singular and several are joined with commas. The verbs in the messages
    // below change along with them.
    EXPECT_EQ(workers_waiting_message("korvane", {"gw1"}, 29),
              "korvane: waiting up to 29 s for the pytest-xdist worker gw1 to end, before the "
              "report is made");
    // With no test to name, the sentence ends after the workers.
    EXPECT_EQ(
        workers_stopped_message("korvane", {"gw0", "gw1"}, 30, {}),
        "korvane: the pytest-xdist workers gw0, gw1 have not ended within 30 s and were stopped");
    // The last argument is left out here, and the text then speaks of the report. Passing false
    // changes it to the results.
    EXPECT_EQ(workers_stopped_message("korvane", {"gw1"}, 30, {"t.py::a"}),
              "korvane: the pytest-xdist worker gw1 has not ended within 30 s and was stopped; its "
              "test t.py::a "
              "is in the report as broken");
    // No report after a second Ctrl+C: the results hold it for the next one.
    EXPECT_EQ(workers_stopped_message("korvane", {"gw1"}, 30, {"t.py::a"}, false),
              "korvane: the pytest-xdist worker gw1 has not ended within 30 s and was stopped; its "
              "test t.py::a is in the results as broken");
}
