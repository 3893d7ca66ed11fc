/*
 * Checks the JSON text functions against tables of literal texts: the string and integer writers,
 * the check for one whole object, and the event reader. The writer table runs each text through up
 * to three unit widths, since the output must not depend on how the characters are stored. For the
 * reader, events_of flattens everything it reports into one line, so a single comparison covers
 * the order of events, their values and the place of an error. Two tests nest a million arrays to
 * show that depth does not consume the call stack.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvane::core::append_json_int;
using korvane::core::append_json_string;
using korvane::core::is_json_object;
using korvane::core::JsonEventReader;

// Unit is deduced from the vector, so one helper drives the writer for each storage width. The
// string starts empty, which makes the result exactly what a single append wrote.
template <typename Unit>
std::string quoted(const std::vector<Unit>& units) {
    std::string out;
    append_json_string(out, std::span<const Unit>(units.data(), units.size()));
    return out;
}

// A copy is needed because char32_t and std::uint32_t are distinct types: a span of std::uint32_t
// cannot view the text itself.
std::vector<std::uint32_t> ucs4(std::u32string_view text) { return {text.begin(), text.end()}; }

// One row of the writer table. The label ends up in the test's name, so it must be unique within
// the table and hold only letters, digits and underscores. The expected json includes the
// enclosing quotes, and a C string is enough for it because even a NUL character is written as an
// escape.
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
    // One wide character clears a flag for the whole text: U+00E9 keeps both, U+03A9 keeps only
    // fits16, U+1F600 keeps neither. An empty text keeps both, so it is written in all three
    // widths.
    for (char32_t ch : c.text) {
        fits16 = fits16 && ch <= 0xffff;
        fits8 = fits8 && ch <= 0xff;
    }
    // Without this guard the copy would cut the value down: U+1F600 would become 0xf600 and the
    // comparison would be about another character.
    if (fits16) {
        EXPECT_EQ(quoted(std::vector<std::uint16_t>(c.text.begin(), c.text.end())), c.json);
    }
    if (fits8) {
        EXPECT_EQ(quoted(std::vector<std::uint8_t>(c.text.begin(), c.text.end())), c.json);
    }
}

// Characters above U+FFFF become two escapes. For U+1F600, taking off 0x10000 leaves 0xf600; its
// upper ten bits, 0x3d, give d83d, and its lower ten, 0x200, give de00. A surrogate that stands
// alone is escaped as it is, not refused. The NUL row builds its string from a count, because a
// literal would end at the NUL and give an empty text.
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

// The writer must keep what the string already holds and add no separator of its own. This suite
// can share its name with the table tests because those are registered with the prefix Table/.
TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "[";
    const std::vector<std::uint8_t> a{'a'};
    append_json_string(out, std::span<const std::uint8_t>(a));
    EXPECT_EQ(out, "[\"a\"");
}

// LLONG_MIN is the hard value: its magnitude is one more than LLONG_MAX, so negating it as a long
// long before writing the digits would overflow.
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

// The text is a std::string and not a C string, so that a row can hold a NUL character. The id
// becomes part of the test's name.
struct ObjectCase {
    const char* id;
    std::string text;
    bool whole_object;
};

class JsonObject : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(JsonObject, TellsAWholeObjectFromAnythingElse) {
    EXPECT_EQ(is_json_object(GetParam().text), GetParam().whole_object) << GetParam().text;
}

// Raw literals pass their backslashes on to the JSON, so bad_escape holds a backslash and an x,
// while control_character uses an ordinary literal to get a real tab. In nul_inside the length 8
// counts the seven characters of a valid object and the NUL after it; without the length the
// string would stop at the NUL and the row would test a valid object.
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

// One call per level would need a million stack frames here, so the check has to keep its open
// brackets elsewhere.
TEST(JsonObject, DeepNestingIsFollowedWithoutRecursion) {
    const std::size_t depth = 1'000'000;
    const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_TRUE(is_json_object(deep));
    // Dropping the last two characters, a bracket and the brace, and putting the brace back leaves
    // 1,000,000 arrays opened and 999,999 closed. The mistake shows only at the very end of the
    // text.
    EXPECT_FALSE(is_json_object(deep.substr(0, deep.size() - 2) + "}"));
}

// The events of a text, one token each: brackets, "k:" for a member's name,
// strings quoted with their code points above 0x7e as <hex>, numbers as
// read, and "!message@offset" for an error.
std::string events_of(std::string_view text) {
    JsonEventReader reader(text);
    std::string out;
    // Reads the string of the event just returned, so it is called only for Key and String, before
    // the next call of next().
    auto string_text = [&reader] {
        std::string s;
        for (char32_t c : reader.string()) {
            if (c >= 0x20 && c <= 0x7e) {
                s += static_cast<char>(c);
            } else {
                // The code point is written in decimal, and control characters take this form too:
                // a newline gives <10> and U+00E9 gives <233>.
                s += '<';
                s += std::to_string(static_cast<unsigned long>(c));
                s += '>';
            }
        }
        return s;
    };
    auto put = [&out](std::string_view before, const std::string& text, std::string_view after) {
        out += before;
        out += text;
        out += after;
    };
    // Only End and Error leave the loop, so every result finishes with either $ or a message and
    // its offset.
    while (true) {
        using Event = JsonEventReader::Event;
        const Event event = reader.next();
        if (!out.empty()) out += ' ';
        switch (event) {
            case Event::BeginArray: out += '['; break;
            case Event::EndArray: out += ']'; break;
            case Event::BeginObject: out += '{'; break;
            case Event::EndObject: out += '}'; break;
            case Event::Key: put("", string_text(), ":"); break;
            case Event::String: put("'", string_text(), "'"); break;
            // The number is shown in its own spelling, so -0 and 1E+2 stay recognizable; the
            // letter in front tells whether the reader took it for an integer or a float.
            case Event::Integer: put("i", std::string(reader.number()), ""); break;
            case Event::Float: put("f", std::string(reader.number()), ""); break;
            case Event::True: out += "true"; break;
            case Event::False: out += "false"; break;
            case Event::Null: out += "null"; break;
            case Event::End: out += '$'; return out;
            case Event::Error:
                put("!", reader.error(), "@");
                out += std::to_string(reader.error_offset());
                return out;
        }
    }
}

struct EventCase {
    std::string_view id;
    std::string text;
    std::string_view events;
};

class JsonEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(JsonEvents, ReadAsALenientReaderReads) {
    EXPECT_EQ(events_of(GetParam().text), GetParam().events);
}

// Events before a mistake are still delivered, so a refused text lists them first: 01 gives i0,
// and the leftover 1 is extra data at offset 1. Offsets count from zero; a missing comma is
// reported after the white space, at the 2 of [1 2], but an unterminated string at its opening
// quote. An escaped pair is joined: d83d and de42 give 0x10000 + 0x3d * 0x400 + 0x242, which is
// 128578.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEvents,
    ::testing::Values(
        EventCase{"reply", R"( {"result": [1, -2.5e3, "x"], "error": null} )",
                  "{ result: [ i1 f-2.5e3 'x' ] error: null } $"},
        EventCase{"empty_containers", R"([[], {}, [{}]])", "[ [ ] { } [ { } ] ] $"},
        EventCase{"scalars", R"([true, false, null, 0, -0, 1E+2, 1e-2])",
                  "[ true false null i0 i-0 f1E+2 f1e-2 ] $"},
        EventCase{"special_floats", "[NaN, Infinity, -Infinity]",
                  "[ fNaN fInfinity f-Infinity ] $"},
        EventCase{"bare_scalar", "  17 ", "i17 $"},
        EventCase{"escapes", R"("a\"\\\/\b\f\n\r\t")", "'a\"\\/<8><12><10><13><9>' $"},
        EventCase{"surrogate_pair", R"("\ud83d\ude42")", "'<128578>' $"},
        EventCase{"lone_surrogates", R"(["\ud800", "\udcff x", "\ud800\u0041"])",
                  "[ '<55296>' '<56575> x' '<55296>A' ] $"},
        EventCase{"utf8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82\"", "'<233><8364><128578>' $"},
        EventCase{"raw_lone_surrogate", "\"\xed\xa0\x80\"", "'<55296>' $"},
        EventCase{"duplicate_names", R"({"a": 1, "a": 2})", "{ a: i1 a: i2 } $"},
        // Refusals, with the offset at which they are found.
        EventCase{"empty", "", "!Expecting value@0"},
        EventCase{"extra_data", "{} x", "{ } !Extra data@3"},
        EventCase{"trailing_comma", "[1,]", "[ i1 !Expecting value@3"},
        EventCase{"missing_comma", "[1 2]", "[ i1 !Expecting ',' delimiter@3"},
        EventCase{"missing_colon", R"({"a" 1})", "{ !Expecting ':' delimiter@5"},
        EventCase{"bare_name", "{a: 1}", "!Expecting property name enclosed in double quotes@1"},
        EventCase{"name_after_comma", R"({"a": 1, 2})",
                  "{ a: i1 !Expecting property name enclosed in double quotes@9"},
        EventCase{"unterminated", R"(["abc)", "[ !Unterminated string starting at@1"},
        EventCase{"control_character", "\"a\tb\"", "!Invalid control character at@2"},
        EventCase{"bad_escape", R"("\x")", "!Invalid \\escape@1"},
        EventCase{"short_unicode_escape", R"("\u12")", "!Invalid \\uXXXX escape@2"},
        // An escape must be followed by a character, and the second half of
        // a pair is read as such only when one follows it.
        EventCase{"escape_at_the_end", R"("\u1234)", "!Invalid \\uXXXX escape@2"},
        EventCase{"escape_then_end", R"("\u1234x)", "!Unterminated string starting at@0"},
        EventCase{"pair_at_the_end", R"("\ud800\udc00)", "!Invalid \\uXXXX escape@8"},
        EventCase{"pair_then_end", R"("\ud800\udc00x)", "!Unterminated string starting at@0"},
        EventCase{"pair_closed", R"(["\ud800\udc00"])", "[ '<65536>' ] $"},
        EventCase{"backslash_at_the_end", R"("\)", "!Unterminated string starting at@0"},
        EventCase{"leading_zero", "01", "i0 !Extra data@1"},
        EventCase{"bad_fraction", "1.", "i1 !Extra data@1"},
        EventCase{"bad_word", "nul", "!Expecting value@0"},
        EventCase{"unclosed", "[[1]", "[ [ i1 ] !Expecting ',' delimiter@4"},
        EventCase{"mismatched_close", "[1}", "[ i1 !Expecting ',' delimiter@2"}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.id); });

TEST(JsonEvents, DeepNestingIsReadWithoutRecursion) {
    const std::size_t depth = 1'000'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    JsonEventReader reader(deep);
    std::size_t deepest = 0;
    std::size_t events = 0;
    // Error differs from End too, so the assertion in the body is what stops the loop when the
    // text is refused.
    for (auto event = reader.next(); event != JsonEventReader::Event::End; event = reader.next()) {
        ASSERT_NE(event, JsonEventReader::Event::Error) << reader.error();
        deepest = std::max(deepest, reader.depth());
        ++events;
    }
    EXPECT_EQ(deepest, depth);
    // Each array gives one event when it opens and one when it closes. The final End is not
    // counted, as it stops the loop before the body.
    EXPECT_EQ(events, 2 * depth);
}

}  // namespace
