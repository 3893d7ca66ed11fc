/*
 * Checks how a report folder is replaced through two hidden siblings, one for the new report and
 * one for the old. The parameterized cases cover how those sibling names are derived from a folder
 * path. The fixture cases build real folders under a temporary root, run the swap, cleanup or
 * recovery, then compare a marker file and the number of entries left in the root. The remaining
 * checks pin the exact wording of the problem and interruption messages.
 */
#include "core/staged_report.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <unistd.h>

namespace {

using namespace korvane::core;
namespace fs = std::filesystem;

// An empty staged value means the folder must be refused, not that the expectation is unknown.
struct NameCase {
    const char* id;
    std::string report_dir;
    std::optional<StagedReport> staged;
};

// GoogleTest finds this overload by argument lookup and shows the id when it prints a parameter.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.id; }

class StagedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(StagedNames, BesideTheReportFolder) {
    const std::optional<StagedReport> staged = staged_report(GetParam().report_dir);
    // ASSERT ends the test on a mismatch, so past the early return both optionals hold a value and
    // can be dereferenced.
    ASSERT_EQ(staged.has_value(), GetParam().staged.has_value());
    if (!staged) return;
    EXPECT_EQ(staged->target, GetParam().staged->target);
    EXPECT_EQ(staged->staging, GetParam().staged->staging);
    EXPECT_EQ(staged->aside, GetParam().staged->aside);
}

// Siblings need a parent and a last name: "out/rep//" loses its slashes and gives
// "out/.rep.korvane-new". A dot is added even to a hidden name, so ".r" gives "..r.korvane-new".
// Paths ending in "." or "..", the root and the empty path give no names.
INSTANTIATE_TEST_SUITE_P(
    Folders, StagedNames,
    ::testing::Values(
        NameCase{"plain", "allure-html",
                 StagedReport{"allure-html", ".allure-html.korvane-new", ".allure-html.korvane-old"}},
        NameCase{"trailing_slashes", "out/rep//",
                 StagedReport{"out/rep", "out/.rep.korvane-new", "out/.rep.korvane-old"}},
        NameCase{"absolute", "/tmp/x", StagedReport{"/tmp/x", "/tmp/.x.korvane-new", "/tmp/.x.korvane-old"}},
        NameCase{"hidden", ".r", StagedReport{".r", "..r.korvane-new", "..r.korvane-old"}},
        NameCase{"working_directory", ".", std::nullopt},
        NameCase{"working_directory_slash", "./", std::nullopt},
        NameCase{"parent", "a/..", std::nullopt},
        NameCase{"root", "/", std::nullopt},
        NameCase{"root_twice", "//", std::nullopt},
        NameCase{"empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.id); });

class Swap : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests running in parallel out of each other's folders.
        root = fs::temp_directory_path() /
               ("korvane_staged_report_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run can leave its folder behind, and process ids are reused.
        fs::remove_all(root);
        fs::create_directories(root);
        // Dereferencing relies on the path ending in an ordinary name. Target, staging and aside
        // all land directly in root, which is what makes entries() meaningful.
        report = *staged_report((root / "allure-html").string());
    }
    void TearDown() override { fs::remove_all(root); }

    static void write_report(const fs::path& folder, const std::string& mark) {
        fs::create_directories(folder / "widgets");
        // The temporary stream closes at the end of the statement, so the mark is on disk before
        // the caller goes on.
        std::ofstream(folder / "widgets" / "summary.json") << mark;
    }
    // Yields an empty string if the file can't be opened, so a missing report fails a comparison
    // with any mark.
    static std::string mark_of(const fs::path& folder) {
        std::ifstream in(folder / "widgets" / "summary.json");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Counts direct children only, including dot names, so a leftover staging or aside folder
    // shows up.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
    }

    fs::path root;
    StagedReport report;
};

TEST_F(Swap, NewReportTakesThePlaceOfThePreviousOne) {
    write_report(report.target, "old");
    write_report(report.staging, "new");
    replace_report(report);
    EXPECT_EQ(mark_of(report.target), "new");
    remove_set_aside(report);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Swap, OwnReadOnlyFoldersSetAsideAreRemoved) {
    write_report(report.staging, "old");
    // Without write permission a folder's entries can't be unlinked by an ordinary user, so
    // cleanup has to deal with the modes first. The staging folder is used here, which shows that
    // remove_set_aside covers it too.
    fs::permissions(report.staging / "widgets", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(report.staging, fs::perms::owner_read | fs::perms::owner_exec);
    remove_set_aside(report);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(Swap, FirstFolderThatCannotBeChangedIsTheUnremovablePart) {
    if (geteuid() == 0) GTEST_SKIP() << "root may change any folder";
    write_report(report.target, "old");
    fs::create_directories(report.target / "data" / "test-cases");
    fs::permissions(report.target / "data", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(unremovable_part(report.target), report.target / "data");
    // Gives write permission back so that TearDown can delete the tree; the EXPECT above lets this
    // run even after a mismatch.
    fs::permissions(report.target / "data", fs::perms::owner_all);
}

TEST_F(Swap, EmptyReadOnlyFolderIsRemovedThroughItsParent) {
    if (geteuid() == 0) GTEST_SKIP() << "root may change any folder";
    write_report(report.target, "old");
    fs::create_directories(report.target / "extra");
    fs::permissions(report.target / "extra", fs::perms::owner_read | fs::perms::owner_exec);
    // Removing an empty folder needs write permission on its parent, not on itself.
    EXPECT_EQ(unremovable_part(report.target), std::nullopt);
    // Once it holds something, it is what keeps the report.
    fs::permissions(report.target / "extra", fs::perms::owner_all);
    fs::create_directories(report.target / "extra" / "inner");
    fs::permissions(report.target / "extra", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(unremovable_part(report.target), report.target / "extra");
    fs::permissions(report.target / "extra", fs::perms::owner_all);
}

TEST_F(Swap, ReportThatCanBeRemovedHasNoUnremovablePart) {
    write_report(report.target, "old");
    fs::create_directories(report.target / "data" / "test-cases");
    // The link must count as a plain entry: following it would lead the search out of the report
    // and into the whole file system.
    fs::create_symlink("/", report.target / "data" / "root");
    EXPECT_EQ(unremovable_part(report.target), std::nullopt);
}

TEST_F(Swap, NewReportWithoutAPreviousOne) {
    write_report(report.staging, "new");
    replace_report(report);
    remove_set_aside(report);
    EXPECT_EQ(mark_of(report.target), "new");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Swap, MissingNewReportLeavesThePreviousOne) {
    write_report(report.target, "old");
    EXPECT_THROW(replace_report(report), fs::filesystem_error);
    EXPECT_EQ(mark_of(report.target), "old");
    // One entry means the old report was not left under its aside name.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Swap, RecoveryPutsBackAReportLeftAside) {
    write_report(report.aside, "old");
    write_report(report.staging, "half");
    // With no target present, the aside copy is moved back and the half-written staging folder is
    // dropped.
    recover_staged_report(report);
    EXPECT_EQ(mark_of(report.target), "old");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Swap, RecoveryDropsTheAsideCopyOnceTheNewReportIsInPlace) {
    write_report(report.aside, "old");
    write_report(report.target, "new");
    // When both exist, the target wins and the aside copy is deleted.
    recover_staged_report(report);
    EXPECT_EQ(mark_of(report.target), "new");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Swap, ProblemsOfTheNewReport) {
    // A positive status is an exit code and a negative one a signal number, so -SIGKILL reads as
    // signal 9.
    EXPECT_EQ(staged_report_problem(3, report.staging, 0, "'r'"),
              "the report generator ended with exit status 3");
    EXPECT_EQ(staged_report_problem(-SIGKILL, report.staging, 0, "'r'"),
              "the report generator was ended by signal 9 (SIGKILL)");
    // Staging doesn't exist yet at this point, so a zero status alone is not enough.
    EXPECT_EQ(staged_report_problem(0, report.staging, 0, "'r'"),
              "the report generator succeeded but wrote no report");
    write_report(report.staging, "{}");
    fs::create_directories(report.staging / "data" / "test-cases");
    std::ofstream(report.staging / "data" / "test-cases" / "1.json") << "{}";
    // One file in data/test-cases against two expected results gives "1 of the 2"; the quoted
    // sources go into the text as passed.
    EXPECT_EQ(staged_report_problem(0, report.staging, 2, "'r', 's'"),
              "the new report holds 1 of the 2 test results in 'r', 's'");
    EXPECT_EQ(staged_report_problem(0, report.staging, 1, "'r'"), std::nullopt);
}

TEST(StagedReportTexts, OneLineSaysWhatHappenedAndWhereTheReportIs) {
    EXPECT_EQ(report_kept_message("korvane-allure", interrupted_text(SIGINT), "allure-html", true),
              "korvane-allure: interrupted by SIGINT; the previous report in 'allure-html' is left as "
              "it was");
    EXPECT_EQ(report_kept_message("korvane-allure", interrupted_text(SIGHUP), "out", false),
              "korvane-allure: interrupted by SIGHUP; no report was written to 'out'");
    // A number without a known signal name is printed as it is.
    EXPECT_EQ(interrupted_text(200), "interrupted by signal 200");
}

}  // namespace
