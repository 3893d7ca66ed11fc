/*
 * Pins the text helpers around requests to an environment server: recognising special names,
 * preparing names and texts for a log, limiting how deeply a JSON reply may nest, and wording the
 * messages. Escapes link several of them: a name cut by logged_name must not end inside an escape,
 * which is the rule escape_safe_offset is tested for. Addresses are just text here; no test opens
 * a connection.
 */
#include "core/env_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace korvane::core;

TEST(SpecialName, OnlyDoubleUnderscoresOnBothSidesAroundAName) {
    // Five underscores count because one is left as the name between the two pairs; four leave
    // nothing between them.
    for (std::string_view name : {"__deepcopy__", "__array__", "__x__", "_____"}) {
        EXPECT_TRUE(is_special_name(name)) << name;
    }
    for (std::string_view name : {"____", "__init", "init__", "_private", "_ping_", "start_sim", ""}) {
        EXPECT_FALSE(is_special_name(name)) << name;
    }
}

TEST(LogEscapes, LoneSurrogatesAreWrittenAsEscapes) {
    // ED A0 80 and ED BF BF encode U+D800 and U+DFFF, the two ends of the surrogate range. The
    // literal is split before the b because the hex escape would otherwise take that letter as
    // another digit.
    EXPECT_EQ(escaped_lone_surrogates("a\xed\xa0\x80" "b\xed\xbf\xbf"), "a\\ud800b\\udfff");
    // ED 9F BF is U+D7FF, the last code point before the surrogates, so the lead byte ED alone
    // does not decide.
    EXPECT_EQ(escaped_lone_surrogates("\xc3\xa9\xed\x9f\xbf"), "\xc3\xa9\xed\x9f\xbf");
    EXPECT_EQ(escaped_lone_surrogates("\xed\xa0"), "\xed\xa0");  // cut short: left alone
}

TEST(LogEscapes, ACutNeverSplitsAnEscape) {
    EXPECT_EQ(escape_safe_offset("abc", 2), 2u);
    // The escape fills bytes 1 to 6, so a cut at 3 moves back to its start at 1, while 7 is
    // already past it.
    EXPECT_EQ(escape_safe_offset("a\\ud800b", 3), 1u);
    EXPECT_EQ(escape_safe_offset("a\\ud800b", 7), 7u);
    EXPECT_EQ(escape_safe_offset("\\x00\\x01", 5), 4u);
    EXPECT_EQ(escape_safe_offset("\\U0001f642x", 10), 10u);
    EXPECT_EQ(escape_safe_offset("\\U0001f642x", 9), 0u);
    EXPECT_EQ(escape_safe_offset("\\'x", 1), 0u);
    EXPECT_EQ(escape_safe_offset("\\\xc3\xa9x", 2), 3u);  // a backslash and a 2-byte character
    // Inside a multi-byte character the cut moves forward to the end of that character, so the
    // result can be larger than the offset asked for.
    EXPECT_EQ(escape_safe_offset("\xc3\xa9\xc3\xa9", 1), 2u);
    EXPECT_EQ(escape_safe_offset("ab\\", 5), 3u);  // a lone backslash at the end
}


TEST(ReplyDepth, CountsBracketsOutsideStrings) {
    // The outer object counts as a level, so this reply has exactly three.
    EXPECT_FALSE(json_nested_deeper_than(R"({"result": [[1]]})", 3));
    EXPECT_TRUE(json_nested_deeper_than(R"({"result": [[[1]]]})", 3));
    EXPECT_FALSE(json_nested_deeper_than(R"({"result": "[[[[[[[[{{{{{{"})", 1));
    // The escaped quote does not end the string, so the four brackets after it are still text.
    EXPECT_FALSE(json_nested_deeper_than(R"({"a": "\"[[[[", "b": [1]})", 2));
    // Here the backslash escapes another backslash, so the next quote does end the string and the
    // lists behind it count: three levels.
    EXPECT_TRUE(json_nested_deeper_than(R"({"a": "\\", "b": [[1]]})", 2));
    EXPECT_FALSE(json_nested_deeper_than("[][][][]", 1));
    // Closing brackets without an opener must not add depth; an unsigned count that wrapped below
    // zero would report a huge one.
    EXPECT_FALSE(json_nested_deeper_than("]]]][[", 2));
    EXPECT_FALSE(json_nested_deeper_than("", 0));
    const std::string deep = "{\"result\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(json_nested_deeper_than(deep, kMaxReplyDepth));
    // The object takes one level and the lists the rest, so the depth is exactly the limit.
    const std::string allowed = "{\"result\": " + std::string(kMaxReplyDepth - 1, '[') +
                                std::string(kMaxReplyDepth - 1, ']') + "}";
    EXPECT_FALSE(json_nested_deeper_than(allowed, kMaxReplyDepth));
}

TEST(LoggedName, IsCutWithANoteNeverInsideAnEscape) {
    EXPECT_EQ(logged_name("set_signal"), "set_signal");
    const std::string limit(kLoggedNameChars, 'a');
    EXPECT_EQ(logged_name(limit), limit);
    EXPECT_EQ(logged_name(std::string(10'000'000, 'a')),
              limit + " [cut: 10000000 characters in all]");
    // The six-character escape starts two before the limit, so a cut at the limit would fall
    // inside it and moves back by two. The note still counts the whole name: -2 + 6 + 4 is 8 above
    // the limit.
    const std::string escaped = std::string(kLoggedNameChars - 2, 'a') + "\\udc80" + "tail";
    EXPECT_EQ(logged_name(escaped), std::string(kLoggedNameChars - 2, 'a') +
                                        " [cut: " + std::to_string(kLoggedNameChars + 8) +
                                        " characters in all]");
}

TEST(CutNotes, GiveTheFullSize) {
    EXPECT_EQ(cut_text_note(50000000, "characters"), " [cut: 50000000 characters in all]");
    EXPECT_EQ(cut_items_note(12), "... [cut: 12 items in all]");
}

TEST(PortNumber, OneTo65535) {
    EXPECT_FALSE(is_port_number(-1));
    EXPECT_FALSE(is_port_number(0));
    EXPECT_TRUE(is_port_number(1));
    EXPECT_TRUE(is_port_number(5555));
    EXPECT_TRUE(is_port_number(65535));
    EXPECT_FALSE(is_port_number(65536));
}

TEST(ClientTexts, NameTheOperationTheAddressAndTheTimeout) {
    EXPECT_EQ(
        no_reply_text("start", "tcp://127.0.0.1:5555", 2.5),
        "Environment API operation 'start' on tcp://127.0.0.1:5555 got no reply within 2.5 s; "
        "is the server running?");
    // With a negative timeout the message names no time.
    EXPECT_EQ(
        no_reply_text("start", "tcp://h:1", -1),
        "Environment API operation 'start' on tcp://h:1 got no reply; is the server running?");
    EXPECT_EQ(
        not_sent_text("start", "tcp://h:1", 0.25),
        "Environment API operation 'start' on tcp://h:1 could not be sent: no connection within "
        "0.25 s; is the server running?");
    EXPECT_EQ(not_json_text("op", "tcp://h:1", "Expecting value"),
              "Environment API operation 'op' on tcp://h:1 got a reply that is not JSON: Expecting "
              "value");
    EXPECT_EQ(
        not_mapping_text("op", "tcp://h:1", "list"),
        "Environment API operation 'op' on tcp://h:1 got a reply that is not a mapping but list");
    EXPECT_EQ(server_error_text("op", "tcp://h:1", "no such model"),
              "Environment API operation 'op' on tcp://h:1 failed: no such model");
    EXPECT_EQ(server_warning_text("op", "slow"), "Environment API operation 'op' warns: slow");
    EXPECT_EQ(too_deep_argument_text("op", "x", 500),
              "Environment API operation 'op': argument 'x' is nested more than 500 levels deep "
              "(or contains itself); a request cannot carry it");
    EXPECT_EQ(unsendable_argument_text("op", "x", "frozenset"),
              "Environment API operation 'op': argument 'x' holds a value of type frozenset, "
              "which a request cannot carry (JSON takes dict, list, tuple, str, int, float, bool "
              "and None; dict keys str, int, float, bool or None)");
    EXPECT_EQ(too_deep_reply_reason(1000), "nested more than 1000 levels deep");
    EXPECT_EQ(too_deep_reply_text("op", "tcp://h:1", "maximum recursion depth exceeded"),
              "Environment API operation 'op' on tcp://h:1 got a reply nested too deeply to read: "
              "maximum recursion depth exceeded");
    // The quotes come in with the argument and tell the string '5555' from the number 5555, which
    // is a valid port.
    EXPECT_EQ(
        bad_port_text("tcp://h:None", "'5555'"),
        "The ping reply of tcp://h:None gives server_rep_port '5555', which is not a port number "
        "(1 to 65535)");
}

}  // namespace
