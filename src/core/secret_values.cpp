// The value that a name is given in a text, read as the rule at the top of
// secret_mask.hpp says: literals whole and between their delimiters, words,
// line forms, YAML blocks and flow mappings, shell words and header
// credentials, also in a text written inside a string.
#include "core/secret_text.hpp"

#include "core/secret_mask.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace korvane::core::secret_text {

namespace {

bool is_separator(char c) { return c == ',' || c == ';' || c == '&' || c == '|'; }

// How far an unquoted value reaches: a word to the first blank or separator,
// a line-form value to the end of its line.
enum class Reach { Word, Line };

// The nesting level at which a quote (or a line end written as "\n") that
// follows `run` backslashes is a delimiter: 0 when no backslash escapes it;
// 1 for \" (a string written inside a string); 2 for \\\" ... Writing a text
// into a string doubles its backslashes and escapes its quotes, so the run is
// halved while it is odd: \\" is an escaped backslash and a plain quote.
std::size_t level_of_run(std::size_t run) {
    std::size_t level = 0;
    while (run % 2 == 1) {
        run /= 2;
        ++level;
    }
    return level;
}

std::size_t backslashes_before(std::string_view text, std::size_t i, std::size_t floor = 0) {
    std::size_t run = 0;
    while (i > floor + run && text[i - 1 - run] == '\\') ++run;
    return run;
}

// Whether the unescaped quote at text[i] ends the string that holds a text
// written with escaped line ends ("db:\n  password: x"): what follows it is
// the end of the text or of its line, or what follows a string in a record.
bool closes_string_at(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size() || is_line_end(text[j])) return true;
    const char c = text[j];
    return c == ',' || c == ';' || c == ':' || is_closing_bracket(c);
}

// Where the line that holds text[from] ends: at its line end, or the end of
// the text. With `escaped` the text is written inside a string, and its line
// ends are also the escapes "\n" and "\r", and the quote that ends that string.
std::size_t line_end(std::string_view text, std::size_t from, bool escaped = false) {
    std::size_t run = 0;  // backslashes just before text[i]
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (is_line_end(c)) return i;
        if (escaped) {
            if ((c == 'n' || c == 'r') && run % 2 == 1) return i - 1;
            if (is_quote(c) && run % 2 == 0 && closes_string_at(text, i)) return i;
        }
        run = c == '\\' ? run + 1 : 0;
    }
    return text.size();
}

// Where the line after the one that line_end() ended at text[end] begins, or
// npos when the text (or the string that holds it) ends there.
std::size_t next_line(std::string_view text, std::size_t end, bool escaped) {
    if (end >= text.size()) return npos;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') return end + 2;
    if (is_line_end(text[end])) return end + 1;
    if (escaped && text[end] == '\\' && end + 1 < text.size()) {
        std::size_t next = end + 2;
        if (text[end + 1] == 'r' && text.substr(next, 2) == "\\n") next += 2;
        return next;
    }
    return npos;
}

// The lines after the line end at text[end] that are indented deeper than
// `indent` blanks (blank lines may stand among them): from the first
// character of the first to the end of the last, or npos when none is.
Span indented_lines(std::string_view text, std::size_t end, std::size_t indent, bool escaped) {
    Span lines{npos, npos};
    for (std::size_t line = next_line(text, end, escaped); line != npos;
         line = next_line(text, end, escaped)) {
        std::size_t content = line;
        while (content < text.size() && is_blank(text[content])) ++content;
        end = line_end(text, content, escaped);
        if (content == end) continue;
        if (content - line <= indent) break;
        if (lines.from == npos) lines.from = content;
        lines.to = end;
    }
    return lines;
}

// Python's string prefixes ("b", "rb", "u", "f", ... in any case): their
// length when one stands at text[from] right before a quote, else 0.
std::size_t string_prefix(std::string_view text, std::size_t from) {
    auto is_prefix_char = [](char c) {
        c = lower(c);
        return c == 'b' || c == 'r' || c == 'u' || c == 'f';
    };
    std::size_t i = from;
    while (i < text.size() && i - from < 2 && is_prefix_char(text[i])) ++i;
    if (i == from || i >= text.size() || !is_quote(text[i])) return 0;
    if (i - from == 2) {
        const char a = lower(text[from]);
        const char b = lower(text[from + 1]);
        // "rb", "br", "rf", "fr": one raw mark and one kind.
        if ((a == 'r') == (b == 'r')) return 0;
    }
    return i - from;
}

// Finds, for a quote or bracket inside an unquoted word, whether its closing
// character stands later on the same line. Each search is remembered, so a
// word full of openers is read in linear time.
class LineLookahead {
public:
    explicit LineLookahead(std::string_view text) : text_(text) {}

    // Where `closer` next stands at or after text[from] on its line, or npos.
    std::size_t next_on_line(std::size_t from, char closer) {
        Memo& memo = memo_[slot(closer)];
        if (!memo.valid || from < memo.from || from > memo.at) {
            std::size_t i = from;
            while (i < text_.size() && text_[i] != closer && !is_line_end(text_[i])) ++i;
            memo = Memo{true, from, i, i < text_.size() && text_[i] == closer};
        }
        return memo.found ? memo.at : npos;
    }

private:
    struct Memo {
        bool valid = false;
        std::size_t from = 0;
        std::size_t at = 0;  // where the search stopped
        bool found = false;
    };

    static std::size_t slot(char closer) {
        switch (closer) {
            case '\'': return 0;
            case '"': return 1;
            case ')': return 2;
            case ']': return 3;
            default: return 4;
        }
    }

    std::string_view text_;
    std::array<Memo, 5> memo_{};
};

// The end of the quoted piece whose opening quote stands at text[open],
// written at nesting `level`: the index of its closing quote, or the size of
// the text when it never closes. A quote escaped deeper than the piece does
// not close it, and an escaped backslash does not escape the quote after it;
// the other quote may stand unescaped in it ("{\"a\": \"it's\"}").
// A single quote at level 0 may also be YAML's or the shell's, which take a
// backslash as it is and double a quote ('it''s'): the later of the two
// readings is taken, so that neither leaves part of the text outside.
std::size_t piece_close(std::string_view text, std::size_t open, std::size_t level) {
    const char quote = text[open];
    std::size_t escaped_close = text.size();
    std::size_t run = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (is_quote(c)) {
            const std::size_t at = level_of_run(run);
            if (c == quote && at <= level) {
                escaped_close = i;
                break;
            }
        }
        run = c == '\\' ? run + 1 : 0;
    }
    if (quote != '\'' || level != 0) return escaped_close;
    std::size_t literal_close = text.size();
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '\'') continue;
        if (i + 1 < text.size() && text[i + 1] == '\'') {
            ++i;
            continue;
        }
        literal_close = i;
        break;
    }
    return std::max(escaped_close, literal_close);
}

// A value read: the span masked, and where its text ends (past a closing
// delimiter); `closed` when a delimited value found its closing delimiter.
struct Read {
    Span span;
    std::size_t end;
    bool closed;
};

// The value that opens with a quote (after `run` backslashes) at
// text[quote]: a piece, and the pieces that follow it without a gap (the
// shell's 'a'"'"'b', and YAML's and SQL's doubled quotes), or a triple-quoted
// string. What is between the first and the last delimiter is masked.
Read read_quoted(std::string_view text, std::size_t quote, std::size_t run) {
    const std::size_t level = level_of_run(run);
    const char q = text[quote];
    if (level == 0 && quote + 2 < text.size() && text[quote + 1] == q && text[quote + 2] == q) {
        const std::string_view triple = text.substr(quote, 3);
        std::size_t close = quote + 3;
        while ((close = text.find(triple, close)) != npos &&
               backslashes_before(text, close, quote + 2) % 2 == 1) {
            ++close;
        }
        if (close == npos) return {{quote + 3, text.size()}, text.size(), false};
        while (close + 3 < text.size() && text[close + 3] == q) ++close;  // """a""""
        return {{quote + 3, close}, close + 3, true};
    }
    std::size_t close = piece_close(text, quote, level);
    // A piece that follows without a gap and closes on its line goes on with
    // the value: a quote that opens nothing more is a neighbour's.
    while (level == 0 && close + 1 < text.size() && is_quote(text[close + 1])) {
        const std::size_t next = piece_close(text, close + 1, 0);
        if (next >= text.size() ||
            std::any_of(text.begin() + static_cast<std::ptrdiff_t>(close + 1),
                        text.begin() + static_cast<std::ptrdiff_t>(next), is_line_end)) {
            break;
        }
        close = next;
    }
    if (close >= text.size()) return {{quote + 1, text.size()}, text.size(), false};
    // The backslashes that escape the closing quote to its level are its own;
    // any before them are the value's.
    const std::size_t own = (std::size_t{1} << std::min<std::size_t>(level, 16)) - 1;
    const std::size_t closing_run = std::min(backslashes_before(text, close, quote), own);
    return {{quote + 1, close - closing_run}, close + 1, true};
}

// The value that opens with a bracket at text[open], to the bracket that
// closes it: nesting, and quoted pieces at nesting `level`, respected. Only
// what is between the brackets is masked. A bracket it did not open ends it.
Read read_bracketed(std::string_view text, std::size_t open, std::size_t level) {
    std::string awaited;  // the closing brackets awaited, innermost last
    std::size_t run = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (is_quote(c)) {
            if (level_of_run(run) == level) {
                const Read piece = read_quoted(text, i, run);
                if (!piece.closed) return {{open + 1, text.size()}, text.size(), false};
                i = piece.end - 1;
                run = 0;
                continue;
            }
        } else if (is_opening_bracket(c)) {
            awaited.push_back(closing_bracket_of(c));
        } else if (is_closing_bracket(c)) {
            if (awaited.back() != c) return {{open + 1, i}, i, false};
            awaited.pop_back();
            if (awaited.empty()) return {{open + 1, i}, i + 1, true};
        }
        run = c == '\\' ? run + 1 : 0;
    }
    return {{open + 1, text.size()}, text.size(), false};
}

// Where a quote or bracket that opens a value stands at text[from] (past a
// Python string prefix and the backslashes that escape a quote), or npos.
struct Opener {
    std::size_t at = npos;
    std::size_t run = 0;  // backslashes before a quote
};

Opener opener_at(std::string_view text, std::size_t from) {
    if (from >= text.size()) return {};
    if (is_opening_bracket(text[from])) return {from, 0};
    std::size_t i = from + string_prefix(text, from);
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    if (i + run < text.size() && is_quote(text[i + run]) && (run == 0 || i == from)) {
        return {i + run, run};
    }
    return {};
}

// An unquoted value that begins at text[from], read to the end of its
// reach. A word ends at a blank, a separator, a bracket or quote that closes
// what it did not open, or an escaped quote; a bracket or quote inside it
// opens a part of it only when its closing one follows on the same line
// (a bracket up to the first such one), else it is a character of the word. A line value runs to the end of its
// line whatever it holds, or to `stop` (the quote that opened the text it
// stands in, at `stop_level`).
Span read_unquoted(std::string_view text, std::size_t from, Reach reach, bool escaped,
                   LineLookahead& lookahead, char stop = 0, std::size_t stop_level = 0) {
    std::size_t i = from;
    if (reach == Reach::Line) {
        const std::size_t end = line_end(text, from, escaped);
        std::size_t run = 0;
        for (; i < end; ++i) {
            const char c = text[i];
            if (stop != 0 && c == stop && level_of_run(run) <= stop_level) {
                i -= run;
                break;
            }
            run = c == '\\' ? run + 1 : 0;
        }
    } else {
        std::size_t run = 0;
        std::size_t end_of_line = npos;  // found once, when a part needs it
        auto line_of_word_ends = [&] {
            if (end_of_line == npos) end_of_line = line_end(text, from, escaped);
            return end_of_line;
        };
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (is_space(c) || is_separator(c) || is_closing_bracket(c)) break;
            if (escaped && c == 'n' && run % 2 == 1) {
                --i;
                break;
            }
            if (is_quote(c)) {
                if (run > 0) {  // an escaped quote closes the string around the value
                    i -= run;
                    break;
                }
                const char before = i > from ? text[i - 1] : ' ';
                if (is_letter(before) || is_digit(before)) break;  // closes a quote
                if (lookahead.next_on_line(i + 1, c) != npos) {
                    // Read within the word's line; one that does not close
                    // there is a character of the word.
                    const Read piece = read_quoted(text.substr(0, line_of_word_ends()), i, 0);
                    if (piece.closed) i = piece.end - 1;
                }
            } else if (is_opening_bracket(c) && i > from) {
                // A part of the word up to the first bracket that closes it.
                const std::size_t close = lookahead.next_on_line(i + 1, closing_bracket_of(c));
                if (close != npos) i = close;
            }
            run = c == '\\' ? run + 1 : 0;
        }
    }
    i = std::min(i, text.size());
    while (i > from && is_space(text[i - 1])) --i;
    return {from, i};
}

// Where the YAML block indicator ("|", ">", "|-", ">+2", ..., and a comment)
// that begins at text[from] ends its line, or npos when none begins there.
std::size_t block_indicator_end(std::string_view text, std::size_t from, bool escaped) {
    if (from >= text.size() || (text[from] != '|' && text[from] != '>')) return npos;
    std::size_t i = from + 1;
    while (i < text.size() && (text[i] == '+' || text[i] == '-' || is_digit(text[i]))) ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '#') i = line_end(text, i, escaped);
    return i < text.size() && line_end(text, i, escaped) != i ? npos : i;
}

// The indentation of a name (or of the quote before it) that begins at
// text[key] at the start of a line, or npos when something else stands
// before it on its line. A YAML list item's "- " counts as indentation.
// `escaped` tells that the line began with an escaped line end ("\n").
struct Indent {
    std::size_t blanks = npos;
    bool escaped = false;
};

// Whether the quote at text[quote] opens a string that holds text written
// with escaped line ends ("db: x\n..."): it stands where a string begins,
// and an escaped line end follows in the string before its closing quote
// and any line end, within a short look ahead.
bool opens_string_with_lines(std::string_view text, std::size_t quote) {
    constexpr std::size_t kLookAhead = 2048;
    if (quote > 0) {
        const char before = text[quote - 1];
        if (!is_space(before) && before != ':' && before != ',' && before != '=' &&
            !is_opening_bracket(before)) {
            return false;
        }
    }
    std::size_t run = 0;
    const std::size_t end = std::min(text.size(), quote + 1 + kLookAhead);
    for (std::size_t j = quote + 1; j < end; ++j) {
        const char c = text[j];
        if (is_line_end(c) || (c == text[quote] && run % 2 == 0)) return false;
        if ((c == 'n' || c == 'r') && run % 2 == 1) return true;
        run = c == '\\' ? run + 1 : 0;
    }
    return false;
}

Indent line_indent(std::string_view text, std::size_t key) {
    std::size_t i = key;
    if (i >= 2 && text[i - 1] == ' ' && text[i - 2] == '-') i -= 2;
    while (i > 0 && is_blank(text[i - 1])) --i;
    if (i == 0 || is_line_end(text[i - 1])) return {key - i, false};
    if (i >= 2 && (text[i - 1] == 'n' || text[i - 1] == 'r') &&
        backslashes_before(text, i - 1) % 2 == 1) {
        return {key - i, true};
    }
    // The first line of such text in a string.
    if (is_quote(text[i - 1]) && backslashes_before(text, i - 1) == 0 &&
        opens_string_with_lines(text, i - 1)) {
        return {key - i, true};
    }
    return {};
}

// Whether text[from] begins an authorization scheme and a blank ("Bearer
// x", "Basic x"): the credential follows it on the line.
bool begins_with_scheme(std::string_view text, std::size_t from) {
    static constexpr std::array<std::string_view, 13> kSchemes = {
        "basic", "bearer", "digest", "negotiate", "ntlm", "hoba", "mutual", "oauth", "token",
        "apikey", "aws4-hmac-sha256", "scram-sha-1", "scram-sha-256"};
    std::size_t end = from;
    while (end < text.size() && (is_letter(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '-')) {
        ++end;
    }
    if (end == from || end >= text.size() || !is_blank(text[end])) return false;
    std::string word(text.substr(from, end - from));
    for (char& c : word) c = lower(c);
    return is_one_of(std::string_view(word), kSchemes);
}

// Names whose value is a header's whole list of credentials: "Authorization:
// Digest username=..., response=...", "Cookie: theme=x; sid=y".
bool names_header_credentials(std::string_view name) {
    const std::vector<std::string> words = lower_words(name);
    if (words.empty()) return false;
    const std::string& head = words.back();
    return head == "authorization" || head == "cookie" || head == "cookies";
}

// What the text says of the value that a name ending at text[name_end] is
// given: where it begins (npos when none is given) and how.
struct Assignment {
    std::size_t value = npos;
    char separator = 0;        // '=' or ':' ("=>" and ":=" count as '='); 0 after a flag
    bool quoted_name = false;  // "\"password\": x"
    char name_quote = 0;       // the quote that closes a quoted name
    bool spaced = false;       // "name = x", "name: x": blanks around the separator
};

// Past a quote that closes the name (also escaped: \"password\": x, at any
// depth), blanks, the separator ("=", ":", "=>", ":=") and blanks; or, after
// a flag ("--password x"), past the blanks.
Assignment assignment_after(std::string_view text, std::string_view name, std::size_t name_end) {
    Assignment found;
    std::size_t j = name_end;
    std::size_t run = 0;
    while (j + run < text.size() && text[j + run] == '\\') ++run;
    if (j + run < text.size() && is_quote(text[j + run])) {
        found.name_quote = text[j + run];
        j += run + 1;
        found.quoted_name = true;
    }
    const std::size_t blanks = j;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size()) return found;
    const char separator = text[j];
    const char after = j + 1 < text.size() ? text[j + 1] : '\0';
    // Not "==" (a comparison), "::" (a scope) or "://" (a URL's scheme).
    const bool two = (separator == '=' && after == '>') || (separator == ':' && after == '=');
    const bool assigns = two || (separator == '=' && after != '=') ||
                         (separator == ':' && after != ':' && after != '/');
    if (assigns) {
        found.separator = two ? '=' : separator;
        j += two ? 2 : 1;
        const char next = j < text.size() ? text[j] : '\0';
        // A value may also begin on the next line, which a text written inside a
        // string opens with an escape ("password:\n  x").
        const bool escaped_break = next == '\\' && j + 1 < text.size() &&
                                   (text[j + 1] == 'n' || text[j + 1] == 'r');
        found.spaced = is_space(next) || escaped_break ||
                       (found.separator == '=' && j - (two ? 2 : 1) > blanks);
        while (j < text.size() && is_blank(text[j])) ++j;
        if (j < text.size()) found.value = j;
    } else if (!found.quoted_name && name[0] == '-' && j > blanks && separator != '-') {
        found.value = j;  // --flag value
    }
    return found;
}

// The quote that opens the text a name stands in, when one stands just
// before it (curl -H "Authorization: Bearer x"), and its nesting level.
struct Enclosing {
    char quote = 0;
    std::size_t level = 0;
};

Enclosing enclosing_quote(std::string_view text, std::size_t name) {
    if (name == 0 || !is_quote(text[name - 1])) return {};
    return {text[name - 1], level_of_run(backslashes_before(text, name - 1))};
}

// Whether the name at text[name] is a key of a YAML flow mapping ("{host:
// h, password: x y}"): it follows the "{" or a "," after it on its line,
// within a short look back.
bool in_flow_mapping(std::string_view text, std::size_t name) {
    constexpr std::size_t kLookBack = 256;
    std::size_t i = name;
    while (i > 0 && is_blank(text[i - 1])) --i;
    if (i == 0) return false;
    if (text[i - 1] == '{') return true;
    if (text[i - 1] != ',') return false;
    const std::size_t floor = i > kLookBack ? i - kLookBack : 0;
    for (--i; i > floor; --i) {
        const char c = text[i - 1];
        if (c == '{') return true;
        if (c == '}' || is_line_end(c) || is_quote(c)) return false;
    }
    return false;
}

// A plain value of a YAML flow mapping: blanks and quotes are part of it, it
// ends at a flow indicator ("," "}" "]"), and goes on over a line break when
// the next line is indented.
Span read_flow_plain(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ',' || c == '}' || c == ']') break;
        if (is_line_end(c)) {
            const std::size_t next = next_line(text, i, false);
            if (next == npos || next >= text.size() || !is_blank(text[next])) break;
            i = next;
            continue;
        }
        ++i;
    }
    while (i > from && is_space(text[i - 1])) --i;
    return {from, i};
}

// Whether the name at text[name] is the variable of a shell export line
// ("export DB_PASSWORD='x'\"'\"'y'").
bool is_exported(std::string_view text, std::size_t name) {
    constexpr std::string_view kExport = "export";
    std::size_t i = name;
    if (i == 0 || !is_blank(text[i - 1])) return false;
    while (i > 0 && is_blank(text[i - 1])) --i;
    return i >= kExport.size() && text.substr(i - kExport.size(), kExport.size()) == kExport &&
           line_indent(text, i - kExport.size()).blanks != npos;
}

// A shell word that begins at text[from]: quoted and unquoted pieces up to an
// unquoted blank, line end or command separator (";", "&", "|"). A word that
// is one quoted value, also of several pieces ('a'"'"'b'), is masked between
// its first and last quote; any other whole.
Span read_shell_word(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c) || c == ';' || c == '&' || c == '|') break;
        if (c == '\\') {
            i = std::min(i + 2, text.size());
        } else if (c == '\'' || c == '"') {
            // Single quotes take everything as it is; double quotes escapes.
            const std::size_t close = c == '\'' ? text.find('\'', i + 1) : piece_close(text, i, 0);
            if (close == npos || close >= text.size()) return {from, line_end(text, from)};
            i = close + 1;
        } else {
            ++i;
        }
    }
    if (i > from && is_quote(text[from])) {
        const Read quoted = read_quoted(text, from, 0);
        if (quoted.closed && quoted.end == i) return quoted.span;
    }
    return {from, i};
}

// The span of the value that `assignment` gives the name beginning at
// text[name], as the rule at the top of the header says.
Span secret_value(std::string_view text, std::size_t name, std::string_view name_text,
                  const Assignment& assignment, LineLookahead& lookahead) {
    const std::size_t value = assignment.value;
    if (assignment.separator == '=' && !assignment.spaced && is_exported(text, name)) {
        return read_shell_word(text, value);
    }
    // A name at the start of its line, spaced from its value, is YAML's or
    // INI's line form; a quoted one (YAML's "password": |) only for a block
    // or a value on the next lines.
    const bool bare_key_quote = assignment.quoted_name && name > 0 && is_quote(text[name - 1]) &&
                                backslashes_before(text, name - 1) == 0;
    Indent indent;
    if (assignment.spaced && (!assignment.quoted_name || bare_key_quote)) {
        indent = line_indent(text, assignment.quoted_name ? name - 1 : name);
    }
    const bool line_form = indent.blanks != npos && !assignment.quoted_name;
    const bool yaml_key = indent.blanks != npos && assignment.separator == ':';
    const bool escaped = indent.escaped;
    if (yaml_key) {
        // A block ("password: |"), or a value on the next, deeper lines.
        std::size_t line_rest = block_indicator_end(text, value, escaped);
        if (line_rest == npos && line_end(text, value, escaped) == value) line_rest = value;
        if (line_rest != npos) {
            const Span lines = indented_lines(text, line_rest, indent.blanks, escaped);
            if (lines.from == npos) return {value, value};
            if (line_rest == value) {
                const Opener opener = opener_at(text, lines.from);
                if (opener.at != npos) {
                    const Read read = is_quote(text[opener.at])
                                          ? read_quoted(text, opener.at, opener.run)
                                          : read_bracketed(text, opener.at, 0);
                    if (read.closed) return read.span;
                }
            }
            return lines;
        }
    }
    const Opener opener = opener_at(text, value);
    if (opener.at != npos) {
        const Read read = is_quote(text[opener.at]) ? read_quoted(text, opener.at, opener.run)
                                                    : read_bracketed(text, opener.at, 0);
        // A line value that opens a quote or bracket it never closes is its
        // line, not the rest of the text.
        if (!line_form || read.closed) return read.span;
    }
    if (line_form) {
        Span span = read_unquoted(text, value, Reach::Line, escaped, lookahead);
        // A plain value goes on over the lines indented deeper than its name.
        const Span more = indented_lines(text, line_end(text, span.to, escaped), indent.blanks,
                                         escaped);
        if (more.from != npos) span.to = more.to;
        return span;
    }
    if (assignment.separator == ':' && !assignment.quoted_name && assignment.spaced &&
        in_flow_mapping(text, name)) {
        return read_flow_plain(text, value);
    }
    if (names_header_credentials(name_text) || begins_with_scheme(text, value)) {
        // Past the quote that opens a quoted name.
        const std::size_t key = bare_key_quote ? name - 1 : name;
        const Enclosing around = enclosing_quote(text, key);
        return read_unquoted(text, value, Reach::Line, escaped, lookahead, around.quote,
                             around.level);
    }
    return read_unquoted(text, value, Reach::Word, escaped, lookahead);
}

}  // namespace

struct ValueReader::Lookahead : LineLookahead {
    using LineLookahead::LineLookahead;
};

ValueReader::ValueReader(std::string_view text)
    : text_(text), lookahead_(std::make_unique<Lookahead>(text)) {}

ValueReader::~ValueReader() = default;

Span ValueReader::secret_value(std::size_t name, std::size_t name_end) {
    const std::string_view name_text = text_.substr(name, name_end - name);
    const Assignment assignment = assignment_after(text_, name_text, name_end);
    if (assignment.value == npos || !is_secret_key(without_dashes(name_text))) return {npos, npos};
    return korvane::core::secret_text::secret_value(text_, name, without_dashes(name_text),
                                                    assignment, *lookahead_);
}

}  // namespace korvane::core::secret_text
