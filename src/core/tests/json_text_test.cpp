#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvane::core::append_json_int;
using korvane::core::append_json_string;
using korvane::core::is_json_object;

template <typename Unit>
std::string quoted(const std::vector<Unit>& units) {
    std::string out;
    append_json_string(out, std::span<const Unit>(units.data(), units.size()));
    return out;
}

std::vector<std::uint32_t> ucs4(std::u32string_view text) { return {text.begin(), text.end()}; }

struct Case {
    const char* label;
    std::u32string text;
    const char* json;
};

class JsonString : public ::testing::TestWithParam<Case> {};

TEST_P(JsonString, WritesEscapesAsAsciiJson) {
    const Case& c = GetParam();
    EXPECT_EQ(quoted(ucs4(c.text)), c.json);
    // The same characters stored in narrower units give the same text.
    bool fits16 = true, fits8 = true;
    for (char32_t ch : c.text) {
        fits16 = fits16 && ch <= 0xffff;
        fits8 = fits8 && ch <= 0xff;
    }
    if (fits16) {
        EXPECT_EQ(quoted(std::vector<std::uint16_t>(c.text.begin(), c.text.end())), c.json);
    }
    if (fits8) {
        EXPECT_EQ(quoted(std::vector<std::uint8_t>(c.text.begin(), c.text.end())), c.json);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonString,
    ::testing::Values(Case{"empty", U"", "\"\""},
                      Case{"plain", U"tests/test_a.py::test_b[1-2]",
                           "\"tests/test_a.py::test_b[1-2]\""},
                      Case{"quote_backslash", U"a\"b\\c", "\"a\\\"b\\\\c\""},
                      Case{"short_escapes", U"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
                      Case{"other_controls", std::u32string(U"\x01\x1f", 2), "\"\\u0001\\u001f\""},
                      Case{"nul", std::u32string(1, U'\0'), "\"\\u0000\""},
                      Case{"delete", U"\x7f", "\"\\u007f\""},
                      Case{"latin1", U"caf\u00e9", "\"caf\\u00e9\""},
                      Case{"basic_plane", U"\u03a9\uffff", "\"\\u03a9\\uffff\""},
                      Case{"beyond_basic_plane", U"x\U0001F600y", "\"x\\ud83d\\ude00y\""},
                      Case{"last_code_point", U"\U0010FFFF", "\"\\udbff\\udfff\""},
                      Case{"lone_surrogate", U"\xd800", "\"\\ud800\""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "[";
    const std::vector<std::uint8_t> a{'a'};
    append_json_string(out, std::span<const std::uint8_t>(a));
    EXPECT_EQ(out, "[\"a\"");
}

TEST(JsonInt, WritesDecimalDigits) {
    std::string out;
    append_json_int(out, 0);
    out += ' ';
    append_json_int(out, -42);
    out += ' ';
    append_json_int(out, LLONG_MIN);
    out += ' ';
    append_json_int(out, LLONG_MAX);
    EXPECT_EQ(out, "0 -42 -9223372036854775808 9223372036854775807");
}

struct ObjectCase {
    const char* id;
    std::string text;
    bool whole_object;
};

class JsonObject : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(JsonObject, TellsAWholeObjectFromAnythingElse) {
    EXPECT_EQ(is_json_object(GetParam().text), GetParam().whole_object) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonObject,
    ::testing::Values(
        ObjectCase{"empty_object", "{}", true},
        ObjectCase{"spaced", " \n{ \"a\" : 1 }\r\n", true},
        ObjectCase{"nested",
                   R"({"uid":"x","steps":[{"name":"s","steps":[]},{}],"n":-0.5e+3,"t":true,)"
                   R"("f":false,"z":null,"e":"\"\\\/\b\f\n\r\t\u00e9"})",
                   true},
        ObjectCase{"empty_text", "", false},
        ObjectCase{"white_space_only", " \n", false},
        ObjectCase{"array", "[]", false},
        ObjectCase{"string", "\"{}\"", false},
        ObjectCase{"unclosed", R"({"a":[1,2})", false},
        ObjectCase{"cut_off", R"({"name":"test_o)", false},
        ObjectCase{"trailing_comma", R"({"a":1,})", false},
        ObjectCase{"two_objects", "{} {}", false},
        ObjectCase{"bare_word", R"({"a":nul})", false},
        ObjectCase{"name_not_string", "{a:1}", false},
        ObjectCase{"missing_colon", R"({"a" 1})", false},
        ObjectCase{"leading_zero", R"({"a":01})", false},
        ObjectCase{"bad_fraction", R"({"a":1.})", false},
        ObjectCase{"bad_escape", R"({"a":"\x"})", false},
        ObjectCase{"short_unicode_escape", R"({"a":"\u12"})", false},
        ObjectCase{"control_character", "{\"a\":\"\t\"}", false},
        ObjectCase{"mismatched_close", R"({"a":[1}])", false},
        ObjectCase{"nul_inside", std::string("{\"a\":1}\0", 8), false}),
    [](const ::testing::TestParamInfo<ObjectCase>& info) { return std::string(info.param.id); });

TEST(JsonObject, DeepNestingIsFollowedWithoutRecursion) {
    const std::size_t depth = 1'000'000;
    const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_TRUE(is_json_object(deep));
    EXPECT_FALSE(is_json_object(deep.substr(0, deep.size() - 2) + "}"));
}

}  // namespace
