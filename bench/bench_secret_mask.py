"""The core's masking of secrets in a text grows linearly with the text.

The client masks only the start of a text that its log can show, but the
core's masking must not turn quadratic on any text: each kind of text below
is masked at 1 MB (the baseline) and at 10 MB in the same run, and the time
per MB of the two printed with their ratio (linear: about 1; quadratic: about
10).

Kinds of text:
- records: compact name=value records with secrets among them;
- urls: endpoints and URLs whose colon is followed by no port and no "@"
  anywhere on the one long line (the password search once ran to the end of
  the line from each of them), masked as the start of a longer text;
- brackets: secret values that open brackets, nested and quoted;
- yaml: YAML lines and blocks under secret names;
- open bracket: one secret value whose bracket never closes;
- word openers: one unquoted secret value full of brackets and quotes that
  never close, on one long line; and lines of values whose brackets and
  quotes inside a word close only on a later line;
- serialised: records of YAML, INI, TOML, shell export lines, JSON inside
  JSON strings and YAML inside a JSON string, secrets full of delimiters;
- hunt 10,000: the hunt of 10,000 values given to one call (one automaton
  over all of them) in a server's text that quotes some of them back.

Needs the test-only module mask_probe (built with the package, see
CMakeLists.txt). Run: .venv/bin/python bench/bench_secret_mask.py [--quick]
"""
import sys
import time

from mask_probe import hunted_text, masked_text

MB = 1 << 20

PIECES = {
    "records": (b'{"pin":1,"password":1234,"voltage":3.3} password=x,current=1.2|channel=3 '
                b"api_key=abc&page=2 (token=x) done\n", False),
    "urls": (b"tcp://10.0.0.5:5555, x://h:abc y://u:pa/ss (tcp://h:5555) file://C:\\m ", True),
    "brackets": (b"{'api_keys': ['k1', ('a', {'b': \"}]\"})], 'secret': {\"a\": [1, 2]}} ", False),
    "yaml": (b"db:\n  password: correct horse\n  token: |\n    abc\n    def\nport = 5\n", False),
    "open bracket": (b"x", False),
    "word openers": (b"x", False),
    "word lines": (b"password=a(b(c) x=1 token=x:'y\\' v=2\n", False),
    "serialised": (b"password: 'Zq9''x]\\Wk'\ntoken: it's (a\n    b c\n"
                   b"export DB_PASSWORD='a'\"'\"'b{'\npassword = \"\"\"q\"\"\"\n"
                   b'{"cfg": "{\\"token\\": \\"a\\\\\\"b\\"}", "db": "x:\\n  password: a b\\n"}\n'
                   b"{host: h, password: a 'b c, port: 5} password=a(b next=1 b'x' => := ;\n", False),
    "hunt 10,000": (b"rejected key-17-k: 4711.0815 in use; key-9999-k, key-10000-k unknown\n", False),
}

# The values given to one call, for "hunt 10,000".
HUNTED = [("key-%d-k" % i).encode() for i in range(10000)]


def text_of(kind, size):
    piece, _ = PIECES[kind]
    if kind == "open bracket":
        return b"password=[" + b"[1, 'a'], " * (size // 10)
    if kind == "word openers":
        return b"password=a" + b"(['\"{x" * (size // 6)
    return piece * (size // len(piece))


def seconds_to_mask(kind, text, cut, repeats):
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        if kind == "hunt 10,000":
            hunted_text(text, HUNTED, cut)
        else:
            masked_text(text, cut)
        best = min(best, time.perf_counter() - started)
    return best


def main():
    quick = "--quick" in sys.argv
    repeats = 2 if quick else 5
    print("{:<14} {:>14} {:>14} {:>8}".format("text", "1 MB: ms/MB", "10 MB: ms/MB", "ratio"))
    for kind, (_, cut) in PIECES.items():
        base = seconds_to_mask(kind, text_of(kind, MB), cut, repeats) * 1e3
        large = seconds_to_mask(kind, text_of(kind, 10 * MB), cut, repeats) * 1e3 / 10
        print("{:<14} {:>14.2f} {:>14.2f} {:>8.2f}".format(kind, base, large, large / base))


if __name__ == "__main__":
    main()
