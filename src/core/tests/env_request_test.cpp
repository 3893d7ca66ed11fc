#include "core/env_request.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace korvane::core;

struct NameCase {
    std::string_view name;
    bool expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << "'" << c.name << "'"; }

class SpecialName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SpecialName, OnlyDoubleUnderscoresOnBothSidesAroundAName) {
    EXPECT_EQ(is_special_name(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, SpecialName,
                         ::testing::Values(NameCase{"__deepcopy__", true},
                                           NameCase{"__array__", true}, NameCase{"__x__", true},
                                           NameCase{"____", false}, NameCase{"_____", true},
                                           NameCase{"__init", false}, NameCase{"init__", false},
                                           NameCase{"_private", false}, NameCase{"_ping_", false},
                                           NameCase{"start_sim", false}, NameCase{"", false}));

class SecretKey : public ::testing::TestWithParam<NameCase> {};

TEST_P(SecretKey, SecretWordsAsWholeWordsInAnyCase) {
    EXPECT_EQ(is_secret_key(GetParam().name), GetParam().expected);
    EXPECT_EQ(is_secret_operation(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SecretKey,
    ::testing::Values(
        NameCase{"password", true}, NameCase{"PASSWORD", true}, NameCase{"db_Password_2", true},
        NameCase{"token", true}, NameCase{"accessToken", true}, NameCase{"client_secret", true},
        NameCase{"key", true}, NameCase{"apiKey", true}, NameCase{"KEYS", true},
        NameCase{"credential", true}, NameCase{"Credentials", true}, NameCase{"user", false},
        NameCase{"tok", false}, NameCase{"", false}, NameCase{"ke", false},
        NameCase{"api_key", true}, NameCase{"private-key", true},
        NameCase{"sessionToken", true}, NameCase{"session_token", true},
        NameCase{"APIKey", true}, NameCase{"API_KEY", true}, NameCase{"set_password", true},
        NameCase{"getAuthToken2", true},
        // Other spellings of the secret words, and secret words run together
        // with the words that commonly join them.
        NameCase{"passwd", true}, NameCase{"pwd", true}, NameCase{"pass", true},
        NameCase{"pass_word", true}, NameCase{"set_passwd", true}, NameCase{"set_pwd", true},
        NameCase{"auth", true}, NameCase{"Authorization", true},
        NameCase{"setAuthorization", true}, NameCase{"apikey", true}, NameCase{"APIKEY", true},
        NameCase{"getAPIKEY", true}, NameCase{"accesstoken", true},
        NameCase{"sessiontoken", true}, NameCase{"setpassword", true},
        NameCase{"user2pass", true}, NameCase{"apikeys", true},
        // Secret words inside other words are not secret.
        NameCase{"monkey", false}, NameCase{"keyboard_layout", false},
        NameCase{"turkey_count", false}, NameCase{"tokenizer", false},
        NameCase{"secretary", false}, NameCase{"passenger", false}, NameCase{"keysmith", false},
        NameCase{"compass", false}, NameCase{"bypass", false}, NameCase{"author", false},
        NameCase{"getpassenger", false}, NameCase{"api", false}, NameCase{"session_id", false}));

TEST(SecretOperation, LoginIsSecretAsAnOperationOnly) {
    EXPECT_TRUE(is_secret_operation("login"));
    EXPECT_TRUE(is_secret_operation("Login"));
    EXPECT_TRUE(is_secret_operation("user_login"));
    EXPECT_FALSE(is_secret_key("login"));
    EXPECT_FALSE(is_secret_operation("loginfo"));
}

struct UrlCase {
    std::string_view text;
    bool cut;
    std::string_view expected;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class UrlPasswords : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlPasswords, AreMasked) {
    EXPECT_EQ(masked_url_passwords(GetParam().text, GetParam().cut), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlPasswords,
    ::testing::Values(
        UrlCase{"amqp://bob:hunter2@broker:5672/vhost", false, "amqp://bob:******@broker:5672/vhost"},
        UrlCase{"see http://u:p@h and ftp://v:q@i/x", false, "see http://u:******@h and ftp://v:******@i/x"},
        UrlCase{"db://u:p@ss@host/", false, "db://u:******@host/"},
        UrlCase{"https://:token@host", false, "https://:******@host"},
        UrlCase{"http://host:8080/path", false, "http://host:8080/path"},
        UrlCase{"http://bob@host/a:b@c", false, "http://bob@host/a:b@c"},
        UrlCase{"no url: a@b", false, "no url: a@b"}, UrlCase{"", false, ""},
        UrlCase{"x://", false, "x://"},
        UrlCase{"tcp://h\xc3\xa9:p\xe2\x82\xac@h", false, "tcp://h\xc3\xa9:******@h"},
        // The start of a longer text: what follows the colon may be a
        // password whose "@" was cut off.
        UrlCase{"go to http://bob:hunt", true, "go to http://bob:******"},
        UrlCase{"go to http://bob:hunt", false, "go to http://bob:hunt"},
        UrlCase{"http://h:80/ and x", true, "http://h:80/ and x"}));

TEST(ReplyDepth, CountsBracketsOutsideStrings) {
    EXPECT_FALSE(json_nested_deeper_than(R"({"result": [[1]]})", 3));
    EXPECT_TRUE(json_nested_deeper_than(R"({"result": [[[1]]]})", 3));
    EXPECT_FALSE(json_nested_deeper_than(R"({"result": "[[[[[[[[{{{{{{"})", 1));
    EXPECT_FALSE(json_nested_deeper_than(R"({"a": "\"[[[[", "b": [1]})", 2));
    EXPECT_TRUE(json_nested_deeper_than(R"({"a": "\\", "b": [[1]]})", 2));
    EXPECT_FALSE(json_nested_deeper_than("[][][][]", 1));
    EXPECT_FALSE(json_nested_deeper_than("]]]][[", 2));
    EXPECT_FALSE(json_nested_deeper_than("", 0));
    const std::string deep = "{\"result\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(json_nested_deeper_than(deep, kMaxReplyDepth));
    const std::string allowed = "{\"result\": " + std::string(kMaxReplyDepth - 1, '[') +
                                std::string(kMaxReplyDepth - 1, ']') + "}";
    EXPECT_FALSE(json_nested_deeper_than(allowed, kMaxReplyDepth));
}

TEST(NameWords, SplitAtNonLettersAndCaseChanges) {
    using Words = std::vector<std::string_view>;
    EXPECT_EQ(name_words("sessionToken"), (Words{"session", "Token"}));
    EXPECT_EQ(name_words("APIKey"), (Words{"API", "Key"}));
    EXPECT_EQ(name_words("__db-password_2x"), (Words{"db", "password", "x"}));
    EXPECT_EQ(name_words("HTTPServerURL"), (Words{"HTTP", "Server", "URL"}));
    EXPECT_EQ(name_words("ABC"), (Words{"ABC"}));
    EXPECT_TRUE(name_words("_-_9").empty());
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
    EXPECT_EQ(
        bad_port_text("tcp://h:None", "'5555'"),
        "The ping reply of tcp://h:None gives server_rep_port '5555', which is not a port number "
        "(1 to 65535)");
}

}  // namespace
