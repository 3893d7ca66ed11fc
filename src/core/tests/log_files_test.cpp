/*
 * Checks the helpers behind log files: appending text to a file, the templates for traceback
 * headers, and two small text tests. The append tests work in a temporary directory of their own,
 * and failures are expected as errno values returned by the call.
 */
#include "core/log_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace korvane::core {
namespace {

// Binary mode keeps line ends as they are in the file, so an added or changed byte would show.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AppendToFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane_log_files_XXXXXX";
        // mkdtemp writes the final name into the array it is given, so the pattern must be a
        // writable array and is copied only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // rmdir removes only an empty directory, so the file goes first. In tests that never made it,
    // the failed unlink is ignored.
    void TearDown() override {
        ::unlink((dir_ + "/out.log").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(AppendToFile, CreatesThenAppendsWithoutAddingAnything) {
    const std::string path = dir_ + "/out.log";
    EXPECT_EQ(append_to_file(path.c_str(), "abc"), 0);
    EXPECT_EQ(append_to_file(path.c_str(), "def\n"), 0);
    // An empty text succeeds as well and leaves the contents alone.
    EXPECT_EQ(append_to_file(path.c_str(), ""), 0);
    EXPECT_EQ(read_all(path), "abcdef\n");
}

TEST_F(AppendToFile, ReportsTheErrnoOfAMissingDirectory) {
    const std::string path = dir_ + "/missing/out.log";
    EXPECT_EQ(append_to_file(path.c_str(), "abc"), ENOENT);
}

TEST_F(AppendToFile, ReportsTheErrnoOfADirectory) {
    EXPECT_EQ(append_to_file(dir_.c_str(), "abc"), EISDIR);
}

TEST(TracebackHeader, FiveLinesBeginningWithANewline) {
    EXPECT_EQ(std::string(kTracebackHeader),
              "\n-----------------------------------\nException occurred: {0}\n"
              "-----------------------------------\n{1}");
    // The version takes placeholder {1}, which moves the text below the rule to {2}; the two
    // templates need their arguments in different order.
    EXPECT_EQ(std::string(kTracebackHeaderWithVersion),
              "\n-----------------------------------\nException occurred: {0} (SW version: {1})\n"
              "-----------------------------------\n{2}");
    EXPECT_EQ(std::string(35, '-'), "-----------------------------------");
}

// Only the start of the chunk counts, and the case must match: a leading space or a shortened word
// is enough to refuse it.
TEST(TracebackHeader, OnlyAChunkBeginningWithTheWordOpensATraceback) {
    EXPECT_TRUE(begins_traceback("Traceback (most recent call last):\n"));
    EXPECT_TRUE(begins_traceback("Traceback"));
    EXPECT_FALSE(begins_traceback(" Traceback"));
    EXPECT_FALSE(begins_traceback("traceback"));
    EXPECT_FALSE(begins_traceback("Trace"));
    EXPECT_FALSE(begins_traceback(""));
}

TEST(ConsoleEcho, WindowedInterpreterIsACaseSensitiveSuffix) {
    EXPECT_TRUE(is_windowed_interpreter("C:\\Python\\pythonw.exe"));
    EXPECT_TRUE(is_windowed_interpreter("pythonw.exe"));
    EXPECT_FALSE(is_windowed_interpreter("C:\\Python\\PYTHONW.EXE"));
    EXPECT_FALSE(is_windowed_interpreter("C:\\Python\\python.exe"));
    EXPECT_FALSE(is_windowed_interpreter("/usr/bin/python3"));
    EXPECT_FALSE(is_windowed_interpreter(""));
}

}  // namespace
}  // namespace korvane::core
