#include "core/report_texts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace {

using namespace korvane::core;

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

TEST(Quoting, CmdRefusesWhatNoBatchWordCanHold) {
    EXPECT_THROW(cmd_quote("a\"b"), std::invalid_argument);
    EXPECT_THROW(cmd_quote("a\nb"), std::invalid_argument);
    EXPECT_THROW(cmd_quote("a\rb"), std::invalid_argument);
}

TEST(OpenerScript, LinuxTextIsTheTemplateWithTheQuotedDirectory) {
    EXPECT_EQ(opener_script_text("results", false),
              "\necho KorvaneTest pytest plugin.\n"
              "echo This window should remain opened for the report browser page to work.\n"
              "echo After you close the browser page you can close this window.\n"
              "echo ---\nkorvane-allure serve results\n");
    EXPECT_EQ(opener_script_text("a b", false), fill_field(kOpenerTemplateLinux, "'a b'"));
}

TEST(OpenerScript, WindowsTextStartsWithEchoOff) {
    const std::string text = opener_script_text("my res", true);
    EXPECT_EQ(text.rfind("\n@echo off\n", 0), 0u);
    EXPECT_NE(text.find("korvane-allure serve \"my res\"\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(OpenerScript, NamesAndCommands) {
    EXPECT_EQ(opener_script_name("results", false), "open_results.sh");
    EXPECT_EQ(opener_script_name("results", true), "open_results.cmd");
    EXPECT_EQ(opener_command("open_a; b.sh"),
              (std::vector<std::string>{"/bin/sh", "./open_a; b.sh"}));
    EXPECT_EQ(generate_command("res; touch X"),
              (std::vector<std::string>{"korvane-allure", "generate", "res; touch X", "--clean",
                                        "-o", "allure-html"}));
}

TEST(FillField, ReplacesTheFirstFieldOnly) {
    EXPECT_EQ(fill_field("a {} b", "x"), "a x b");
    EXPECT_EQ(fill_field("no field", "x"), "no field");
    EXPECT_EQ(fill_field("{}", "{}"), "{}");
}

TEST(Explanations, VerdictAndSteps) {
    const auto lines = verdict_explanation("is_step signal=V", "False", "True");
    EXPECT_EQ(lines[0], "Analysis result for");
    EXPECT_EQ(lines[1], "'is_step signal=V'");
    EXPECT_EQ(lines[2], "is False, expected True.");
    EXPECT_EQ(passed_step_title("x == 1"), "[Assertion Passed] x == 1");
    EXPECT_EQ(details_step_title("1 == 1"), "[Assertion Details] 1 == 1");
}

TEST(Generator, CandidatesInOrder) {
    const auto candidates =
        generator_candidates("/opt/a/allure", "/proj", "/usr/bin::/bin", ':', false);
    EXPECT_EQ(candidates,
              (std::vector<std::string>{
                  "/opt/a/allure", "/proj/tools/node_modules/allure-commandline/dist/bin/allure",
                  "/usr/bin/allure", "/bin/allure"}));
}

TEST(Generator, FindsTheFirstExecutable) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / "korvane_generator_test";
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    const fs::path script = root / "bin" / "allure";
    std::ofstream(script) << "#!/bin/sh\n";
    EXPECT_EQ(find_generator("", "", (root / "bin").string(), ':', false), std::nullopt);
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(find_generator("", "/nowhere", (root / "bin").string(), ':', false), script.string());
    EXPECT_EQ(find_generator("", "", "/nowhere", ':', false), std::nullopt);
    fs::remove_all(root);
    EXPECT_NE(generator_missing_message().find("allure-commandline@"), std::string::npos);
}

}  // namespace
