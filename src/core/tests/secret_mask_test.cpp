#include "core/secret_mask.hpp"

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
        NameCase{"key", false}, NameCase{"apiKey", true}, NameCase{"KEYS", false},
        NameCase{"credential", true}, NameCase{"Credentials", true}, NameCase{"user", false},
        NameCase{"tok", false}, NameCase{"", false}, NameCase{"ke", false},
        NameCase{"api_key", true}, NameCase{"private-key", true},
        NameCase{"sessionToken", true}, NameCase{"session_token", true},
        NameCase{"APIKey", true}, NameCase{"API_KEY", true}, NameCase{"set_password", true},
        NameCase{"getAuthToken2", true},
        // Other spellings of the secret words, and secret words run together
        // with the words that commonly join them.
        NameCase{"passwd", true}, NameCase{"pwd", true}, NameCase{"pass", false},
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
        NameCase{"getpassenger", false}, NameCase{"api", false}, NameCase{"session_id", false},
        // Names of test-bench quantities in which a secret word only
        // qualifies another noun, or "key" and "pass" mean something else.
        NameCase{"pass_count", false}, NameCase{"low_pass", false}, NameCase{"high_pass", false},
        NameCase{"band_pass", false}, NameCase{"pass_band", false},
        NameCase{"pass_through", false}, NameCase{"test_pass", false}, NameCase{"passed", false},
        NameCase{"auth_mode", false}, NameCase{"auth_status", false},
        NameCase{"auth_method", false}, NameCase{"key_press", false},
        NameCase{"key_count", false}, NameCase{"keys", false}, NameCase{"sort_key", false},
        NameCase{"primary_key", false}, NameCase{"hotkey", false}, NameCase{"key_name", false},
        NameCase{"max_tokens", false}, NameCase{"token_count", false}, NameCase{"pin", false},
        NameCase{"min_password_length", false}, NameCase{"OLDPWD", false},
        NameCase{"get_pass_count", false}, NameCase{"set_low_pass", false},
        NameCase{"set_pass_band", false}, NameCase{"run_pass", false},
        NameCase{"get_auth_status", false}, NameCase{"press_key", false},
        NameCase{"get_keys", false}, NameCase{"getkeys", false}, NameCase{"lowpass", false},
        // Credentials named in one word, or by a qualifier, or with a word
        // after them that still names the value.
        NameCase{"PGPASSWORD", true}, NameCase{"rootpassword", true},
        NameCase{"mypassword", true}, NameCase{"sshkey", true}, NameCase{"bearertoken", true},
        NameCase{"awssecretaccesskey", true}, NameCase{"passphrase", true},
        NameCase{"pass_phrase", true}, NameCase{"cookie", true}, NameCase{"db_pass", true},
        NameCase{"mqtt_pass", true}, NameCase{"rotate_key", true}, NameCase{"api_keys", true},
        NameCase{"password_hash", true}, NameCase{"auth_header", true},
        NameCase{"private_key_pem", true}, NameCase{"password_file", false},
        NameCase{"token_expiry", false}, NameCase{"secret_key_id", false},
        NameCase{"secret_key", true}, NameCase{"tokens", true}, NameCase{"oauth", true},
        NameCase{"basic_auth", true},
        // Short forms of the secret words, and a key or pass named by what
        // it is for.
        NameCase{"pw", true}, NameCase{"db_pw", true}, NameCase{"user_pw", true},
        NameCase{"psk", true}, NameCase{"wifi_psk", true}, NameCase{"preshared_key", true},
        NameCase{"pre_shared_key", true}, NameCase{"creds", true}, NameCase{"jwt", true},
        NameCase{"passw", true}, NameCase{"pword", true}, NameCase{"keypass", true},
        NameCase{"storepass", true}, NameCase{"key_pass", true}, NameCase{"ssh_key", true},
        NameCase{"AZURE_STORAGE_KEY", true}, NameCase{"AZURE_STORAGE_ACCOUNT_KEY", true},
        NameCase{"set_pw", true}, NameCase{"set_psk", true}, NameCase{"set_creds", true},
        NameCase{"set_jwt", true}, NameCase{"set_key", true}, NameCase{"get_pass", true},
        NameCase{"getkey", true}, NameCase{"verify_password", true}, NameCase{"verify_key", true},
        NameCase{"read_pass", true},
        NameCase{"check_password", true},
        // A key and a pass of a test: alone, after a test, step or filter
        // word, or after a verb of a test step.
        NameCase{"step_pass", false}, NameCase{"check_pass", false},
        NameCase{"eol_pass", false}, NameCase{"overall_pass", false},
        NameCase{"expected_pass", false}, NameCase{"sweep_pass", false},
        NameCase{"cycle_pass", false}, NameCase{"result_pass", false},
        NameCase{"smoke_pass", false}, NameCase{"regression_pass", false},
        NameCase{"filter_pass", false}, NameCase{"by_pass", false},
        NameCase{"verify_pass", false}, NameCase{"expect_pass", false},
        NameCase{"mark_pass", false}, NameCase{"send_key", false}, NameCase{"read_key", false},
        NameCase{"sendkey", false}, NameCase{"readkey", false}, NameCase{"verifypass", false},
        NameCase{"checkpass", false},
        // Short forms inside other words.
        NameCase{"pwm_duty", false}, NameCase{"sacred", false}, NameCase{"jwtish", false}));

TEST(SecretOperation, LoginIsSecretAsAnOperationOnly) {
    EXPECT_TRUE(is_secret_operation("login"));
    EXPECT_TRUE(is_secret_operation("Login"));
    EXPECT_TRUE(is_secret_operation("user_login"));
    EXPECT_FALSE(is_secret_key("login"));
    EXPECT_FALSE(is_secret_operation("loginfo"));
}

TEST(SecretOperation, LoginWrittenInTwoWords) {
    for (std::string_view name : {"log_in", "sign_in", "signIn", "Sign_In_User", "user_log_on"}) {
        EXPECT_TRUE(is_secret_operation(name)) << name;
        EXPECT_FALSE(is_secret_key(name)) << name;
    }
    for (std::string_view name : {"log_info", "catalog_in", "sign_off", "log"}) {
        EXPECT_FALSE(is_secret_operation(name)) << name;
    }
}

TEST(SecretOperation, LoginOnlyAsTheAction) {
    for (std::string_view name : {"login", "log_in", "login_user", "user_login", "log_in_db",
                                  "LoginAsAdmin", "do_login", "authenticate_user"}) {
        EXPECT_TRUE(is_secret_operation(name)) << name;
    }
    // What is read about logging in: an attribute after it, a reading verb
    // or an ordinal before it.
    for (std::string_view name : {"login_status", "login_count", "login_timeout", "get_last_login",
                                  "last_login", "read_login", "getLoginAttempts", "log_in_time"}) {
        EXPECT_FALSE(is_secret_operation(name)) << name;
    }
    EXPECT_TRUE(is_secret_operation("get_login_token"));  // a token, whatever the verb
}

TEST(SecretFlag, DashesAndASecretName) {
    EXPECT_TRUE(is_secret_flag("--password"));
    EXPECT_TRUE(is_secret_flag("-api-key"));
    EXPECT_TRUE(is_secret_flag("--db.password"));
    EXPECT_FALSE(is_secret_flag("password"));
    EXPECT_FALSE(is_secret_flag("--password=x"));  // the text itself holds the value
    EXPECT_FALSE(is_secret_flag("--low-pass"));
    EXPECT_FALSE(is_secret_flag("---password"));
    EXPECT_FALSE(is_secret_flag("-"));
    EXPECT_FALSE(is_secret_flag("--key"));
    EXPECT_TRUE(is_secret_flag("--psk"));
}

// A text, whether it is the start of a longer one, and how it is shown.
struct TextCase {
    std::string_view text;
    bool cut;
    std::string_view expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class UrlPasswords : public ::testing::TestWithParam<TextCase> {};

TEST_P(UrlPasswords, AreMasked) {
    EXPECT_EQ(masked_url_passwords(GetParam().text, GetParam().cut), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlPasswords,
    ::testing::Values(
        TextCase{"amqp://bob:hunter2@broker:5672/vhost", false,
                 "amqp://bob:******@broker:5672/vhost"},
        TextCase{"see http://u:p@h and ftp://v:q@i/x", false,
                 "see http://u:******@h and ftp://v:******@i/x"},
        TextCase{"db://u:p@ss@host/", false, "db://u:******@host/"},
        TextCase{"https://:token@host", false, "https://:******@host"},
        TextCase{"http://host:8080/path", false, "http://host:8080/path"},
        TextCase{"http://bob@host/a:b@c", false, "http://bob@host/a:b@c"},
        TextCase{"no url: a@b", false, "no url: a@b"}, TextCase{"", false, ""},
        TextCase{"x://", false, "x://"},
        TextCase{"tcp://h\xc3\xa9:p\xe2\x82\xac@h", false, "tcp://h\xc3\xa9:******@h"},
        // The start of a longer text: what follows the colon may be a
        // password whose "@" was cut off.
        TextCase{"go to http://bob:hunt", true, "go to http://bob:******"},
        TextCase{"go to http://bob:hunt", false, "go to http://bob:hunt"},
        TextCase{"http://h:80/ and x", true, "http://h:80/ and x"},
        // A password holding "/", "?", "#" or a blank as it is runs to the
        // last "@" of its line.
        TextCase{"postgres://user:hun/ter2@host/db", false, "postgres://user:******@host/db"},
        TextCase{"postgres://user:hun?ter2@host", false, "postgres://user:******@host"},
        TextCase{"postgres://user:hun#ter2@host", false, "postgres://user:******@host"},
        TextCase{"postgres://user:hun ter2@host", false, "postgres://user:******@host"},
        TextCase{"a://u:p/q@h\nb@c", false, "a://u:******@h\nb@c"},
        TextCase{"x://u:p/q@h and y://v:w@i", false, "x://u:******@h and y://v:******@i"},
        TextCase{"x://u:p/q and mail@h", false, "x://u:******@h"},
        TextCase{"x://u:p/q\nmail@h", false, "x://u:p/q\nmail@h"},
        TextCase{"http://host:8080/path and mail@host", false,
                "http://host:8080/path and mail@host"},
        // Endpoints with an "@" later on the line: a host in brackets, a
        // drive, a port of any length.
        TextCase{"http://[::1]:8080/api owner bob@example.com", false,
                "http://[::1]:8080/api owner bob@example.com"},
        TextCase{"tcp://[fe80::1]:5555 to admin@plant", false,
                "tcp://[fe80::1]:5555 to admin@plant"},
        TextCase{"tcp://[::1]:5555", true, "tcp://[::1]:5555"},
        TextCase{"file://C:/models/ctrl@v2.slx", false, "file://C:/models/ctrl@v2.slx"},
        TextCase{"http://host:123456/path and mail@host", false,
                "http://host:123456/path and mail@host"},
        TextCase{"http://user:pw@[::1]:8080/", false, "http://user:******@[::1]:8080/"},
        // An endpoint followed by punctuation, with an "@" later on: the
        // authority ends at the punctuation, and digits after its colon are
        // a port.
        TextCase{"connected to tcp://10.0.0.5:5555, operator ops@lab", false,
                "connected to tcp://10.0.0.5:5555, operator ops@lab"},
        TextCase{R"({"addr":"tcp://h:5555","owner":"ops@lab"})", false,
                R"({"addr":"tcp://h:5555","owner":"ops@lab"})"},
        TextCase{"(tcp://h:5555) ops@lab", false, "(tcp://h:5555) ops@lab"},
        TextCase{"[tcp://h:5555] ops@lab", false, "[tcp://h:5555] ops@lab"},
        TextCase{"on tcp://h:5555; ops@lab", false, "on tcp://h:5555; ops@lab"},
        TextCase{"on tcp://h:5555. ops@lab", false, "on tcp://h:5555. ops@lab"},
        TextCase{R"(file://C:\models\ctrl@v2.slx)", false, R"(file://C:\models\ctrl@v2.slx)"},
        // At a cut: a port stays, and so does the rest of the window when the
        // authority ended before the cut; an open user part is masked.
        TextCase{"Simulation started on tcp://10.0.0.5:5555. step0=ok step1", true,
                "Simulation started on tcp://10.0.0.5:5555. step0=ok step1"},
        TextCase{"started on tcp://h:5555", true, "started on tcp://h:5555"},
        TextCase{"see http://host:abc/x and more", true, "see http://host:******/x and more"},
        TextCase{"see http://host:abc/x and\nmore", true, "see http://host:abc/x and\nmore"},
        TextCase{"go to http://bob:hun ter2", true, "go to http://bob:****** ter2"},
        TextCase{"amqp://bob:hunter2hun", true, "amqp://bob:******"},
        // A password holding an end of the authority still runs to its "@".
        TextCase{"postgres://u:pa,ss@h", false, "postgres://u:******@h"},
        TextCase{"postgres://u:pa)ss@h", false, "postgres://u:******@h"}));

class TextSecrets : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextSecrets, AreMasked) {
    EXPECT_EQ(masked_text_secrets(GetParam().text, GetParam().cut), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextSecrets,
    ::testing::Values(
        TextCase{"--password=hunter2", false, "--password=******"},
        TextCase{"host=h user=u password=hunter2", false, "host=h user=u password=******"},
        TextCase{"Server=h;Uid=u;Pwd=hunter2;", false, "Server=h;Uid=u;Pwd=******;"},
        TextCase{"password = 'hun ter2' port=5", false, "password = '******' port=5"},
        TextCase{"Pwd={hun;ter2};Uid=u", false, "Pwd={******};Uid=u"},
        TextCase{"GET /x?user=u&token=abc&page=2", false, "GET /x?user=u&token=******&page=2"},
        TextCase{"mysql --password hunter2 db", false, "mysql --password ****** db"},
        TextCase{"mysql --password --verbose", false, "mysql --password --verbose"},
        TextCase{"db.password=x", false, "db.password=******"},
        TextCase{"password=hun", true, "password=******"},
        TextCase{"url=amqp://u:hunter2@h api_key=k", false, "url=amqp://u:******@h api_key=******"},
        TextCase{"tool --password\thunter2", false, "tool --password\t******"},
        // "name: value", and names in quotes, as headers, JSON, YAML and a
        // dict's repr write them.
        TextCase{"PASSWORD:x", false, "PASSWORD:******"},
        TextCase{"X-Api-Key: abc123\r\nHost: h", false, "X-Api-Key: ******\r\nHost: h"},
        TextCase{R"({"db": {"user": "bob", "password": "hunter2"}})", false,
                 R"({"db": {"user": "bob", "password": "******"}})"},
        TextCase{"db:\n  password: hunter2\n", false, "db:\n  password: ******\n"},
        TextCase{"{'token': 'abc', 'n': 1}", false, "{'token': '******', 'n': 1}"},
        TextCase{R"({\"token\": \"abc\"})", false, R"({\"token\": \"******\"})"},
        // A header's whole credential, to the end of its line.
        TextCase{"Authorization=Bearer eyJhbGciOiJIUzI1NiJ9.s3cr3t", false, "Authorization=******"},
        TextCase{"Authorization: Basic dXNlcjpwYXNz\nHost: h", false,
                 "Authorization: ******\nHost: h"},
        TextCase{R"(Proxy-Authorization: Digest username="bob", response="6629")", false,
                 "Proxy-Authorization: ******"},
        TextCase{"Cookie: theme=dark; sid=abc123", false, "Cookie: ******"},
        TextCase{"Set-Cookie: session=abc; Path=/; HttpOnly\r\nX: y", false,
                 "Set-Cookie: ******\r\nX: y"},
        TextCase{"token=Bearer abc def", false, "token=******"},
        TextCase{"auth_header = \"Bearer abc\" x=1", false, "auth_header = \"******\" x=1"},
        // PEM private keys under any name; other PEM blocks are not secret.
        TextCase{"-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAbC==\n-----END RSA PRIVATE KEY-----\n",
                 false, "-----BEGIN RSA PRIVATE KEY-----\n******\n-----END RSA PRIVATE KEY-----\n"},
        TextCase{"k=-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Bl\r\n-----END OPENSSH PRIVATE KEY-----",
                 false, "k=-----BEGIN OPENSSH PRIVATE KEY-----\r\n******\r\n-----END OPENSSH PRIVATE KEY-----"},
        TextCase{"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOY\n", true,
                 "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n******\n"},
        TextCase{R"({"pem": "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\n"})",
                 false, R"({"pem": "-----BEGIN EC PRIVATE KEY-----******-----END EC PRIVATE KEY-----\n"})"},
        TextCase{"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", false,
                 "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        // Test words stay plain, so do separators that assign nothing.
        TextCase{"Summary: pass=12 fail=0 skip=1", false, "Summary: pass=12 fail=0 skip=1"},
        TextCase{"key=F5 --key F1 key: F2 step_pass=1", false, "key=F5 --key F1 key: F2 step_pass=1"},
        TextCase{"password::x token://h password:\nx", false, "password::x token://h password:\nx"},
        // Plain names, comparisons and empty values stay as they are.
        TextCase{"low_pass=100 pass_count=3", false, "low_pass=100 pass_count=3"},
        TextCase{"password==x", false, "password==x"},
        TextCase{"password=", false, "password="},
        TextCase{"mypassword_hint=x", false, "mypassword_hint=x"},
        TextCase{"", false, ""}));

// Values read as their syntax gives them: exactly the value is masked and
// what follows it is kept byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Values, TextSecrets,
    ::testing::Values(
        // Compact records: an unquoted value ends at a separator, or at a
        // closing bracket or quote it did not open.
        TextCase{R"({"pin":1,"password":1234,"voltage":3.3})", false,
                 R"({"pin":1,"password":******,"voltage":3.3})"},
        TextCase{"password=x,voltage=3.3,current=1.2", false,
                 "password=******,voltage=3.3,current=1.2"},
        TextCase{"api_key=abc|channel=3|voltage=3.3", false,
                 "api_key=******|channel=3|voltage=3.3"},
        TextCase{"(password=x) done", false, "(password=******) done"},
        TextCase{R"(curl -H "X-Api-Key: x" https://h)", false,
                 R"(curl -H "X-Api-Key: ******" https://h)"},
        TextCase{R"(curl -H "Authorization: Bearer a.b" https://h)", false,
                 R"(curl -H "Authorization: ******" https://h)"},
        TextCase{R"(Authorization: Digest username="bob", response="66")", false,
                 "Authorization: ******"},
        TextCase{"token=f(a, b) next", false, "token=****** next"},
        // Quoted and bracketed values, nested, with quoted brackets, across
        // lines.
        TextCase{"{'api_keys': ['k1', 'hunter2']}", false, "{'api_keys': [******]}"},
        TextCase{"{'auth': ('bob', 'hunter2'), 'n': 1}", false, "{'auth': (******), 'n': 1}"},
        TextCase{R"({"secret": {"a": {"b": "}"}, "c": "hunter2"}, "v": 1})", false,
                 R"({"secret": {******}, "v": 1})"},
        TextCase{"\"tokens\": [\n  \"k1\",\n  \"hunter2\"\n],\n\"v\": 1", false,
                 "\"tokens\": [******],\n\"v\": 1"},
        TextCase{R"(password="a \" b", next=1)", false, R"(password="******", next=1)"},
        TextCase{"secret=[1, [2", true, "secret=[******"},
        // Line forms at the start of a line: to its end; not elsewhere.
        TextCase{"passphrase: correct horse battery staple\nnext: 1", false,
                 "passphrase: ******\nnext: 1"},
        TextCase{"[db]\npassword = my secret phrase\r\nport = 5", false,
                 "[db]\npassword = ******\r\nport = 5"},
        TextCase{"db:\n  - password: a b  \n", false, "db:\n  - password: ******  \n"},
        TextCase{"said passphrase: correct horse", false, "said passphrase: ****** horse"},
        // YAML blocks: their indented lines, blank ones inside included.
        TextCase{"key: |\n  a\napi_key: >-\n  hun\n\n  ter2\nvoltage: 3.3", false,
                 "key: |\n  a\napi_key: >-\n  ******\nvoltage: 3.3"},
        TextCase{"db:\n  token: |  # note\n    abc\n  port: 5", false,
                 "db:\n  token: |  # note\n    ******\n  port: 5"},
        TextCase{"token: |\nport: 5", false, "token: |\nport: 5"},
        // Booleans and null under any name.
        TextCase{"{'dut_pass': True, 'voltage_pass': False, 'password': None}", false,
                 "{'dut_pass': True, 'voltage_pass': False, 'password': None}"},
        TextCase{R"({"token":null,"voltage":3.3})", false, R"({"token":null,"voltage":3.3})"},
        TextCase{"password: false\n", false, "password: false\n"}));

// Secrets as serialisers write them, with the characters that passwords
// hold: each literal read whole and masked between its delimiters, each line
// form to the end of its line, whatever stands in the value.
INSTANTIATE_TEST_SUITE_P(
    Serialised, TextSecrets,
    ::testing::Values(
        // Python strings with a prefix, and triple-quoted strings.
        TextCase{"{'user': 'bob', 'password': b'hunter2'}", false,
                 "{'user': 'bob', 'password': b'******'}"},
        TextCase{"{'password': u'hunter2', 'n': 1}", false, "{'password': u'******', 'n': 1}"},
        TextCase{R"({'password': r'hun\ter2', 'n': 1})", false, "{'password': r'******', 'n': 1}"},
        TextCase{"{'password': rb'hunter2', 'n': 1}", false, "{'password': rb'******', 'n': 1}"},
        TextCase{"{'password': BR\"hunter2\", 'n': 1}", false, "{'password': BR\"******\", 'n': 1}"},
        TextCase{"Creds(user='bob', password=b'hunter2')", false,
                 "Creds(user='bob', password=b'******')"},
        TextCase{"password = \"\"\"hun\"ter2\"\"\"\nport = 5", false,
                 "password = \"\"\"******\"\"\"\nport = 5"},
        TextCase{"password = '''hunter2'''\nport = 5", false, "password = '''******'''\nport = 5"},
        // Line forms run to the end of their line, whatever it holds.
        TextCase{"[db]\npassword = Hq7a}}c\\&%\nport = 5", false, "[db]\npassword = ******\nport = 5"},
        TextCase{"password: it's-hunter2x\nport: 5", false, "password: ******\nport: 5"},
        TextCase{"password = Zq]Wk\nport = 5", false, "password = ******\nport = 5"},
        TextCase{"password = Zq\"Wk)x}y\nport = 5", false, "password = ******\nport = 5"},
        TextCase{"Authorization: Bearer Zq]Wk\nHost: h", false, "Authorization: ******\nHost: h"},
        TextCase{"Authorization: Bearer Zq\"Wk'(x\nHost: h", false, "Authorization: ******\nHost: h"},
        TextCase{"Authorization\\\": Bearer x", false, "Authorization\\\": ******"},
        // Quotes escaped by doubling, and shell words of several pieces.
        TextCase{"password: 'Zq9''Wk8-secret'\nport: 5", false, "password: '******'\nport: 5"},
        TextCase{"{password: 'Zq9\\''Wk8', port: 5}", false, "{password: '******', port: 5}"},
        TextCase{"export DB_PASSWORD='Hq79&b}.0'\"'\"'{-Zt9'\nexport PORT=5", false,
                 "export DB_PASSWORD='******'\nexport PORT=5"},
        TextCase{"export DB_PASSWORD=Zq9,Wk8\nexport PORT=5", false,
                 "export DB_PASSWORD=******\nexport PORT=5"},
        TextCase{"export DB_PASSWORD=Zq'9 x'\\ 8 PORT=5", false,
                 "export DB_PASSWORD=****** PORT=5"},
        TextCase{R"("{\"password\": \"Zq9'Wk8\", \"port\": 5}")", false,
                 R"("{\"password\": \"******\", \"port\": 5}")"},
        // Escapes counted at every depth: an escaped backslash does not escape
        // the quote after it.
        TextCase{R"("{\"password\": \"Zq9\\\"Wk8-secret\", \"port\": 5}")", false,
                 R"("{\"password\": \"******\", \"port\": 5}")"},
        TextCase{R"({"password": "Zq9\\", "port": 5})", false, R"({"password": "******", "port": 5})"},
        TextCase{R"("{\"password\": \"Zq9\\\\\", \"port\": 5}")", false,
                 R"("{\"password\": \"******\", \"port\": 5}")"},
        TextCase{R"("{\"cfg\": \"{\\\"token\\\": \\\"Zq\\\\\\\"9\\\"}\", \"port\": 5}")", false,
                 R"("{\"cfg\": \"{\\\"token\\\": \\\"******\\\"}\", \"port\": 5}")"},
        // YAML: a value on the next lines, a plain value continued, a quoted
        // key with a block.
        TextCase{"db:\n  password:\n    hunter2\n  port: 5", false,
                 "db:\n  password:\n    ******\n  port: 5"},
        TextCase{"password:\n  'hun ter2'\nport: 5", false, "password:\n  '******'\nport: 5"},
        TextCase{"password: abc\n    def\nport: 5", false, "password: ******\nport: 5"},
        TextCase{"\"password\": |-\n  hunter2\n\"port\": 5", false,
                 "\"password\": |-\n  ******\n\"port\": 5"},
        TextCase{"'password': >\n  hun\n  ter2\n'port': 5", false,
                 "'password': >\n  ******\n'port': 5"},
        // Config text inside a string, its line ends written as escapes.
        TextCase{R"({"config": "db:\n  password: correct horse battery\n  port: 5"})", false,
                 R"({"config": "db:\n  password: ******\n  port: 5"})"},
        TextCase{R"({"config": "db:\n  token: |\n    abc\n    def\nport: 5"})", false,
                 R"({"config": "db:\n  token: |\n    ******\nport: 5"})"},
        TextCase{R"({"config": "db:\n  password: correct horse"})", false,
                 R"({"config": "db:\n  password: ******"})"},
        TextCase{R"({"config": "password: correct horse\nport: 5", "n": 1})", false,
                 R"({"config": "password: ******\nport: 5", "n": 1})"},
        TextCase{R"({"note": "password: correct horse", "n": 1})", false,
                 R"({"note": "password: ****** horse", "n": 1})"},
        TextCase{R"(['db:\n  password: it\'s horse\n'])", false,
                 R"(['db:\n  password: ******\n'])"},
        // "=>" and ":=" assign as "=" and ":" do.
        TextCase{R"({"password"=>"hunter2x", "port"=>5})", false,
                 R"({"password"=>"******", "port"=>5})"},
        TextCase{"password := \"hunter2x\"; port := 5", false, "password := \"******\"; port := 5"},
        // A bracket or quote inside a word is a character of it, unless its
        // closing one follows on the line.
        TextCase{"password=a(b next=1\nvoltage=3.3\nstatus=ok", false,
                 "password=****** next=1\nvoltage=3.3\nstatus=ok"},
        TextCase{"token=abc{ rate=5", false, "token=****** rate=5"},
        TextCase{"password=:-( x=1", false, "password=****** x=1"},
        TextCase{"password=x:'y next=1\nv=2", false, "password=****** next=1\nv=2"},
        TextCase{"token=f(a, b) next", false, "token=****** next"},
        // A plain value of a YAML flow mapping holds blanks and quotes.
        TextCase{"{host: h, password: Zq9 it's a Wk8, port: 5}", false,
                 "{host: h, password: ******, port: 5}"},
        TextCase{"{host: h, password: Zq9 a\n    b Wk8, port: 5}", false,
                 "{host: h, password: ******, port: 5}"}));

TEST(PrivateKeyLines, TheEndLineIsMaskedUpToItsEnd) {
    EXPECT_EQ(masked_private_key_end("tail-----END RSA PRIVATE KEY-----"),
              "******-----END RSA PRIVATE KEY-----");
    EXPECT_EQ(masked_private_key_end("  tail\n-----END RSA PRIVATE KEY-----\n"),
              "  ******\n-----END RSA PRIVATE KEY-----\n");
    EXPECT_EQ(masked_private_key_end("-----END RSA PRIVATE KEY-----\n"),
              "-----END RSA PRIVATE KEY-----\n");
}

TEST(TextSecrets, FoundValuesAreTheValuesMasked) {
    std::vector<std::string> found;
    EXPECT_EQ(masked_text_secrets("user=bob password='hun ter2' http://u:pw@h", false, &found),
              "user=bob password='******' http://u:******@h");
    EXPECT_EQ(found, (std::vector<std::string>{"hun ter2"}));
}

TEST(PrivateKeyLines, ABlockOpensOnItsBeginLineAndClosesOnItsEnd) {
    EXPECT_TRUE(opens_private_key("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(opens_private_key("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_FALSE(opens_private_key("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_FALSE(
        opens_private_key("-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----"));
    EXPECT_TRUE(closes_private_key("-----END RSA PRIVATE KEY-----\n"));
    EXPECT_FALSE(closes_private_key("MIIEow\n"));
}

TEST(KnownValues, AreMaskedWhereverTheyShow) {
    const std::vector<std::string> values = {"hunter2", "bob", "s3cr3t"};
    // "bob" is too short to hunt.
    EXPECT_EQ(masked_known_values("invalid credentials for bob: hunter2 (hunter2hunter2)", values),
              "invalid credentials for bob: ****** (******)");
    EXPECT_EQ(masked_known_values("weak: s3cr3t3cr3t", {"s3cr3t", "t3cr3t"}), "weak: ******");
    EXPECT_EQ(masked_known_values("ends in hunt", values, /*cut=*/true), "ends in ******");
    EXPECT_EQ(masked_known_values("ends in hunt", values), "ends in hunt");
    EXPECT_EQ(masked_known_values("ends in h", values, /*cut=*/true), "ends in h");
    EXPECT_EQ(masked_known_values("caf\xc3\xa9 \xc3\xa9t\xc3\xa9s", {"\xc3\xa9t\xc3\xa9s"}),
              "caf\xc3\xa9 ******");
    EXPECT_EQ(masked_known_values("", values, true), "");
}

TEST(KnownValues, OneAutomatonHuntsEveryValueGiven) {
    // Values that are suffixes and prefixes of one another, and many of them.
    std::vector<std::string> values = {"abcd", "bcde", "cdefgh", "xabcdx", "4711.0815"};
    for (int i = 0; i < 10000; ++i) values.push_back("key-" + std::to_string(i) + "-k");
    const ValueHunter hunter(values);
    EXPECT_EQ(hunter.masked("1 abcdefgh 2 xabcdx 3 bcd 4"), "1 ****** 2 ****** 3 bcd 4");
    EXPECT_EQ(hunter.masked("PIN 4711.0815 rejected"), "PIN ****** rejected");
    EXPECT_EQ(hunter.masked("bad: key-0-k, key-9999-k; key-10000-k"),
              "bad: ******, ******; key-10000-k");
    EXPECT_EQ(hunter.masked("cut in key-12", /*cut=*/true), "cut in ******");
    EXPECT_EQ(hunter.masked("cut in key-12"), "cut in key-12");
    EXPECT_TRUE(ValueHunter({"abc", "x"}).empty());
    EXPECT_EQ(ValueHunter().masked("abcd", true), "abcd");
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

}  // namespace
