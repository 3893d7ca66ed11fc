#include "core/report_texts.hpp"

#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvane::core {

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
        if (c == '"' || c == '\n' || c == '\r' || c == '\0') {
            throw std::invalid_argument(
                "a results directory holding a double quote or a line break cannot be written "
                "into a cmd script");
        }
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    return quoted;
}

std::string opener_script_name(std::string_view dir_name, bool windows) {
    return fill_field(windows ? "open_{}.cmd" : "open_{}.sh", dir_name);
}

std::string opener_script_text(std::string_view results_dir, bool windows) {
    return windows ? fill_field(kOpenerTemplateWindows, cmd_quote(results_dir))
                   : fill_field(kOpenerTemplateLinux, sh_quote(results_dir));
}

std::vector<std::string> opener_command(std::string_view script_name) {
    return {"/bin/sh", "./" + std::string(script_name)};
}

std::vector<std::string> generate_command(std::string_view results_dir) {
    return {"korvane-allure", "generate", std::string(results_dir), "--clean", "-o", "allure-html"};
}

std::array<std::string, 3> verdict_explanation(std::string_view title, std::string_view verdict,
                                               std::string_view expected) {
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
                                              std::string_view project_root,
                                              std::string_view path_env, char path_separator,
                                              bool windows) {
    namespace fs = std::filesystem;
    const char* script = windows ? "allure.bat" : "allure";
    std::vector<std::string> candidates;
    if (!from_env.empty()) candidates.emplace_back(from_env);
    if (!project_root.empty()) {
        candidates.push_back((fs::path(project_root) / "tools" / "node_modules" /
                              "allure-commandline" / "dist" / "bin" / script)
                                 .string());
    }
    std::size_t start = 0;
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
    if (!std::filesystem::is_regular_file(candidate, error)) return false;
#ifdef _WIN32
    return true;
#else
    return ::access(candidate.c_str(), X_OK) == 0;
#endif
}

}  // namespace

std::optional<std::string> find_generator(std::string_view from_env, std::string_view project_root,
                                          std::string_view path_env, char path_separator,
                                          bool windows) {
    for (const std::string& candidate :
         generator_candidates(from_env, project_root, path_env, path_separator, windows)) {
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string generator_missing_message() {
    return "korvane-allure: the Allure 2 report generator was not found; install it with "
           "`npm install --prefix tools " +
           std::string(kGeneratorPackage) +
           "` in the project (scripts/setup does) and Java 17, put its `allure` command on PATH, "
           "or set " +
           std::string(kGeneratorEnvVariable) + " to its path";
}

}  // namespace korvane::core
