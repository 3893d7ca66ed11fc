/*
 * Runs the report folder functions against real folders, links and files below the temporary
 * directory, since most answers depend on what the file system holds. A report path goes through
 * several steps here: it is resolved to a physical folder, given a staging folder beside it,
 * locked, and replaced. Two ReportLock objects stand for two generations that want the same
 * folder. Tables of values drive the checks that map an input to an answer. The message tests
 * compare whole sentences, so a change of wording has to be made here too.
 */
#include "core/report_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/report_texts.hpp"
#include "core/staged_report.hpp"

namespace {

using namespace korvane::core;
namespace fs = std::filesystem;

// A folder of its own for each test, found as the file system has it.
class InFolder : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart, and the test name keeps the tests of one run
    // apart. The name of a parameterized test contains a slash, as in
    // "NameTheFolderTheFileSystemFinds/plain", so the path gains a level and create_directories is
    // needed instead of create_directory.
    void SetUp() override {
        const fs::path made = fs::temp_directory_path() /
                              ("korvane_report_folder_test_" + std::to_string(getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(made);
        fs::create_directories(made);
        // The temporary directory may itself be reached through a link. Expected paths are built
        // from root and compared with resolved ones, so root has to be resolved first.
        root = fs::canonical(made);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

// ---------------------------------------------------------------------------
// Every spelling of a folder, and a link, is the folder

struct Spelling {
    const char* id;
    // The placeholder is needed because the table is built before SetUp has made a folder to name.
    const char* given;     // "{root}" stands for the test's folder
    // An empty string means the test's folder itself.
    const char* expected;  // under the test's folder
};

// GoogleTest finds this by overload and prints the id, not the bytes of the struct, when a case
// fails.
void PrintTo(const Spelling& s, std::ostream* os) { *os << s.id; }

class Spellings : public InFolder, public ::testing::WithParamInterface<Spelling> {};

// root/work is the working directory; root/work/rep a report folder;
// root/www/target a folder that links point to; root/work/up links to root/www.
TEST_P(Spellings, NameTheFolderTheFileSystemFinds) {
    fs::create_directories(root / "work" / "rep");
    fs::create_directories(root / "www" / "target");
    // A relative link target is read from the folder that holds the link, so "../www/target" leads
    // from root/work to root/www/target.
    fs::create_directory_symlink("../www/target", root / "work" / "link");
    fs::create_directory_symlink("link", root / "work" / "chain");
    fs::create_directory_symlink(root / "www" / "target", root / "work" / "absolute_link");
    // Nothing creates root/www/later. The link must still resolve to that path, because a report
    // folder may be named before it exists.
    fs::create_directory_symlink("../www/later", root / "work" / "dangling");
    fs::create_directory_symlink("../www", root / "work" / "up");
    std::string given = GetParam().given;
    if (const std::size_t at = given.find("{root}"); at != std::string::npos) {
        // Six is the length of "{root}".
        given.replace(at, 6, root.string());
    }
    const std::string expected = GetParam().expected;
    // The empty case is kept apart because root / "" ends in a slash, and such a path does not
    // compare equal to root.
    EXPECT_EQ(physical_report_folder(given, root / "work"),
              expected.empty() ? root : root / expected);
}

// The ids become parts of test names, so they must be unique and hold just letters, digits and
// underscores. The case "up/../work/rep" tells real resolution from text editing: "up" leads to
// root/www, its parent is root, and the result is root/work/rep. Cancelling "up/.." as text would
// give root/work/work/rep.
INSTANTIATE_TEST_SUITE_P(
    Folders, Spellings,
    ::testing::Values(Spelling{"plain", "rep", "work/rep"},
                      Spelling{"trailing_slashes", "rep//", "work/rep"},
                      Spelling{"dot", ".", "work"},
                      Spelling{"dot_slash", "./", "work"},
                      Spelling{"up_and_back", "../work/.", "work"},
                      Spelling{"inner_dot", "rep/.", "work/rep"},
                      Spelling{"absolute", "{root}/work/rep/", "work/rep"},
                      Spelling{"parent", "..", ""},
                      // ".." after a link is the link target's parent, as the file system has it.
                      Spelling{"up_through_a_link", "up/../work/rep", "work/rep"},
                      Spelling{"link", "link", "www/target"},
                      Spelling{"link_slash", "link/", "www/target"},
                      Spelling{"link_to_a_link", "chain", "www/target"},
                      Spelling{"absolute_link", "absolute_link", "www/target"},
                      Spelling{"link_to_nothing_yet", "dangling", "www/later"},
                      Spelling{"not_made_yet", "new/./report/.", "work/new/report"}),
    [](const ::testing::TestParamInfo<Spelling>& info) { return std::string(info.param.id); });

TEST(StagedBeside, TheFolderTheFileSystemFinds) {
    // The working directory's report is built in its parent.
    const std::optional<StagedReport> staged = staged_report("/srv/www/rep");
    // Stops here on an empty result, since the next check dereferences it.
    ASSERT_TRUE(staged);
    // The staging name is the folder's own name with a dot before it and ".korvane-new" after it,
    // in the same parent. The lock tests below spell this name out by hand, so they have to change
    // with it.
    EXPECT_EQ(staged->staging, "/srv/www/.rep.korvane-new");
    // The root of the file system has no parent to build a new report in.
    EXPECT_FALSE(staged_report("/"));
}

// ---------------------------------------------------------------------------
// One generation at a time per report folder

TEST_F(InFolder, SecondLockOfAFolderIsRefusedUntilTheFirstIsLetGo) {
    fs::create_directory(root / "rep");
    ReportLock first;
    // Both locks live in one process, so the lock has to refuse a second holder there as well. A
    // POSIX record lock, which belongs to the whole process, would let the second one through.
    ReportLock second;
    ASSERT_EQ(first.try_lock(root / "rep"), ReportLock::Attempt::locked);
    // The folder exists, so it is locked itself and its parent stays free. That is why the
    // neighbouring folder can be locked below.
    EXPECT_FALSE(first.holds_parent());
    // A refused attempt returns at once with busy, and the same object can try again later.
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::busy);
    // Another folder beside it is free.
    fs::create_directory(root / "other");
    EXPECT_EQ(second.try_lock(root / "other"), ReportLock::Attempt::locked);
    first.release();
    // The second lock still holds "other" at this point; trying a new folder needs no release
    // first.
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::locked);
}

TEST_F(InFolder, FolderNotMadeYetIsLockedThroughItsParent) {
    ReportLock first;
    ReportLock second;
    ASSERT_EQ(first.try_lock(root / "rep"), ReportLock::Attempt::locked);
    // There is no folder to lock yet, so the parent stands in for it, and a second attempt on the
    // same missing folder meets that lock.
    EXPECT_TRUE(first.holds_parent());
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::busy);
    // The first makes the folder, locked before it is in place.
    fs::create_directory(root / ".rep.korvane-new");
    // The order matters: once the rename is done, others find a folder at "rep" and try that one
    // instead of the parent. A lock taken only afterwards would leave a gap in which a second
    // generation could get in.
    ASSERT_TRUE(first.also_lock(root / ".rep.korvane-new"));
    fs::rename(root / ".rep.korvane-new", root / "rep");
    // The lock was taken under the staging name and must still count under the new one.
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::busy);
    first.release();
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::locked);
    // The folder exists by now, so the parent is no longer needed.
    EXPECT_FALSE(second.holds_parent());
}

TEST_F(InFolder, SwappedFolderStaysLockedByItsGeneration) {
    fs::create_directory(root / "rep");
    fs::create_directory(root / ".rep.korvane-new");
    ReportLock first;
    ASSERT_EQ(first.try_lock(root / "rep"), ReportLock::Attempt::locked);
    // Both folders are locked before the swap, so "rep" is held whichever of the two stands in its
    // place.
    ASSERT_TRUE(first.also_lock(root / ".rep.korvane-new"));
    // The result can be dereferenced unchecked because a path below root has a parent.
    replace_report(*staged_report((root / "rep").string()));
    ReportLock second;
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::busy);
    first.release();
    EXPECT_EQ(second.try_lock(root / "rep"), ReportLock::Attempt::locked);
}

TEST_F(InFolder, LinkAndTargetAreOneFolderToLock) {
    fs::create_directories(root / "www" / "target");
    fs::create_directory_symlink("www/target", root / "link");
    ReportLock first;
    ReportLock second;
    // The lock is given resolved paths. Both "link" and "www/target/" become root/www/target, so
    // the second attempt is busy.
    ASSERT_EQ(first.try_lock(physical_report_folder("link", root)), ReportLock::Attempt::locked);
    EXPECT_EQ(second.try_lock(physical_report_folder("www/target/", root)), ReportLock::Attempt::busy);
}

TEST_F(InFolder, FileInThePlaceOfTheFolderCannotBeLocked) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the lock is tried.
    std::ofstream(root / "rep") << "not a folder";
    ReportLock lock;
    // The answer differs from busy, so a caller can tell a path that cannot be locked from one
    // that is in use.
    EXPECT_EQ(lock.try_lock(root / "rep"), ReportLock::Attempt::unavailable);
}

struct Within {
    const char* inner;
    const char* outer;
    bool within;
};

class LiesWithin : public ::testing::TestWithParam<Within> {};

// Compares paths as given; none of them has to exist. A folder lies within itself.
TEST_P(LiesWithin, ByWholeFolderNames) {
    EXPECT_EQ(lies_within(GetParam().inner, GetParam().outer), GetParam().within);
}

// "/w/rep2" starts with the text "/w/rep" but is another folder, so a plain prefix comparison
// would fail here.
INSTANTIATE_TEST_SUITE_P(
    Folders, LiesWithin,
    ::testing::Values(Within{"/w/rep", "/w/rep", true}, Within{"/w/rep/res", "/w/rep", true},
                      Within{"/w/rep/a/b", "/w/rep", true}, Within{"/w/rep2", "/w/rep", false},
                      Within{"/w/re", "/w/rep", false}, Within{"/w", "/w/rep", false},
                      Within{"/x/rep/res", "/w/rep", false}));

TEST_F(InFolder, FolderThatIsNoneIsAProblem) {
    // A missing folder is no problem, since a generation can make it.
    EXPECT_EQ(report_folder_problem(root / "none-yet"), std::nullopt);
    fs::create_directory(root / "rep");
    EXPECT_EQ(report_folder_problem(root / "rep"), std::nullopt);
    std::ofstream(root / "file") << "mine";
    EXPECT_EQ(report_folder_problem(root / "file"), "is not a folder");
    // The link points to itself, so following it ends in the error for too many links.
    fs::create_symlink("loop", root / "loop");
    // The reason is taken from the error code because its wording depends on the platform's
    // library.
    EXPECT_EQ(report_folder_problem(root / "loop"),
              "cannot be reached (" +
                  std::make_error_code(std::errc::too_many_symbolic_link_levels).message() + ")");
}

TEST_F(InFolder, ListingOfAFolderChangesWithWhatItHolds) {
    fs::create_directories(root / "rep" / "data");
    std::ofstream(root / "rep" / "data" / "1.json") << "{}";
    const std::vector<ListedFile> before = folder_listing(root / "rep");
    // The two entries are the folder "data" and the file in it, so folders are listed as well as
    // files.
    EXPECT_EQ(before.size(), 2u);
    // Vectors compare element by element, so an unchanged folder has to be listed in the same
    // order again.
    EXPECT_EQ(folder_listing(root / "rep"), before);
    fs::remove(root / "rep" / "data" / "1.json");
    EXPECT_NE(folder_listing(root / "rep"), before);
}

// ---------------------------------------------------------------------------
// Results to report from

TEST_F(InFolder, ResultsFolderThatCannotBeRead) {
    fs::create_directory(root / "results");
    std::ofstream(root / "file") << "";
    fs::create_directory_symlink("gone", root / "dangling");
    EXPECT_EQ(results_folder_problem((root / "results").string()), std::nullopt);
    EXPECT_EQ(results_folder_problem((root / "missing").string()), "does not exist");
    // The link is there but its target is not. Links are followed, so this reads the same as a
    // missing folder.
    EXPECT_EQ(results_folder_problem((root / "dangling").string()), "does not exist");
    EXPECT_EQ(results_folder_problem((root / "file").string()), "is not a folder");
    if (geteuid() != 0) {  // root reads every folder
        fs::create_directory(root / "locked");
        fs::permissions(root / "locked", fs::perms::none);
        EXPECT_EQ(results_folder_problem((root / "locked").string()),
                  "cannot be read (Permission denied)");
        // The permissions are given back so that TearDown can remove the folder.
        fs::permissions(root / "locked", fs::perms::owner_all);
    }
}

struct ResultsCase {
    const char* id;
    std::vector<std::string> files;  // a trailing "/" makes a folder
    bool holds;
};

void PrintTo(const ResultsCase& c, std::ostream* os) { *os << c.id; }

class Results : public InFolder, public ::testing::WithParamInterface<ResultsCase> {};

TEST_P(Results, TestResultsAreWhatTheGeneratorReads) {
    for (const std::string& name : GetParam().files) {
        if (name.back() == '/') {
            fs::create_directories(root / name);
        } else {
            // An output stream does not make missing folders, so the parent comes first.
            fs::create_directories((root / name).parent_path());
            std::ofstream(root / name) << "{}";
        }
    }
    EXPECT_EQ(holds_test_results(root.string()), GetParam().holds);
}

// Files that accompany results do not count as results, and neither does a folder with a result's
// name. Any one file of the four accepted kinds is enough.
INSTANTIATE_TEST_SUITE_P(
    Folders, Results,
    ::testing::Values(
        ResultsCase{"empty", {}, false},
        ResultsCase{"by_products",
                    {"history/history.json", "a-container.json", "b-attachment.png",
                     "environment.properties", "executor.json"},
                    false},
        ResultsCase{"folder_named_as_a_result", {"a-result.json/"}, false},
        ResultsCase{"allure_result", {"a-result.json"}, true},
        ResultsCase{"junit_xml", {"TEST-suite.xml"}, true},
        ResultsCase{"trx", {"run.trx"}, true},
        ResultsCase{"allure_1", {"x-testsuite.json"}, true}),
    [](const ::testing::TestParamInfo<ResultsCase>& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------------------
// The lines about the report folder

TEST_F(InFolder, StagingFolderIsMadeBesideTheReportFolder) {
    const StagedReport report = *staged_report((root / "rep").string());
    // The report folder itself is not there; the staging folder needs just its parent.
    EXPECT_TRUE(make_staging_folder(report));
    EXPECT_TRUE(fs::is_directory(report.staging));
    // Left by a run that was not cleared first: refused, not reused.
    EXPECT_THROW(make_staging_folder(report), fs::filesystem_error);
}

TEST(ReportFolderTexts, OneLineEach) {
    EXPECT_EQ(results_folder_text("res", "does not exist"), "the results folder 'res' does not exist");
    EXPECT_EQ(no_test_results_text({"a"}), "the results folder 'a' holds no test results");
    // Two folders switch the sentence to the plural, and each name is quoted separately so that "b
    // c" reads as one.
    EXPECT_EQ(no_test_results_text({"a", "b c"}), "the results folders 'a', 'b c' hold no test results");
    EXPECT_EQ(waiting_for_generation_message("korvane-allure", "allure-html"),
              "korvane-allure: waiting for another report generation into 'allure-html' to end");
    // The message names the parent, 'www', because a folder that does not exist yet is locked
    // through it.
    EXPECT_EQ(
        new_folder_waiting_message("korvane-allure", "www/rep2"),
        "korvane-allure: waiting for another report generation into a new folder of 'www' to "
        "end; 'www/rep2' does not exist yet, and new report folders there are made one at a time");
    EXPECT_EQ(
        report_folder_refused_message("korvane-allure", "rep", "is not a folder"),
        "korvane-allure: the report folder 'rep' is not a folder; it is left as it was, and no "
        "report was made");
    EXPECT_EQ(new_report_kept_message("korvane-allure", "interrupted by SIGINT", "allure-html"),
              "korvane-allure: interrupted by SIGINT after the new report was made; it is in "
              "'allure-html'");
    EXPECT_EQ(report_incomplete_message("korvane-allure", "interrupted by SIGTERM", "./"),
              "korvane-allure: interrupted by SIGTERM; the report in './' is missing or incomplete");
}

TEST_F(InFolder, ReportProblemNamesTheFolderAsSpelt) {
    // The folder is passed twice, as the path to look in and as the spelling to show, so messages
    // say '.' and not the long path.
    const fs::path folder = root / "rep";
    EXPECT_EQ(report_problem_in("k", 0, folder, ".", std::nullopt, 1, "'r'"),
              "k: the report generator succeeded but wrote no report into '.'");
    fs::create_directories(folder / "widgets");
    std::ofstream(folder / "widgets" / "summary.json") << "{}";
    // A summary exists now, so a report counts as written, but it has no test case files: 0 of 1.
    EXPECT_EQ(report_problem_in("k", 0, folder, ".", std::nullopt, 1, "'r'"),
              "k: the report in '.' holds 0 of the 1 test results in 'r'");
    EXPECT_EQ(report_problem_in("k", 0, folder, ".", std::nullopt, 0, "'r'"), std::nullopt);
    // The stamp taken just now equals the one found, so the summary counts as left over from
    // before.
    EXPECT_EQ(report_problem_in("k", 0, folder, ".", report_summary_stamp(folder.string()), 0, "'r'"),
              "k: the report generator succeeded but wrote no report into '.'");
}

}  // namespace
