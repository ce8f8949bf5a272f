#!/usr/bin/env python3
"""Finds TRY used where an early return leaks what is already built.

TRY (core/result.h) is a GNU statement expression: on an error it returns from
the enclosing function in the middle of the expression. g++ destroys the
temporaries of the full expression on that return, but not the elements that
an aggregate or array initialization has already built (it keeps their
clean-ups for exceptions only). So in

    return Row{std::string(name), TRY(read_int(stmt, 1))};

the string of the first member leaks whenever the second column fails. The
same holds for the elements of an std::initializer_list (a braced list given
to a vector or a JSON value) and for any braced list nested in an element
after the first.

This script reports each TRY that stands inside a braced initializer list
after its first element, or anywhere inside an element of such a list that
comes after the first. A TRY in the first element is sound (nothing is built
yet), and so is one inside a lambda body, which returns from the lambda.
Write such a TRY as a statement before the initializer:

    auto const count = TRY(read_int(stmt, 1));
    return Row{std::string(name), count};

Usage: scripts/try-in-initializer.py [files or folders...]   (default: src app tests)
         Prints file:line: for each finding and exits 1 when there is one.
       scripts/try-in-initializer.py --marked <file>
         Checks the script itself: the lines it reports must be exactly the
         lines of the file that end with the comment "// leaks".
"""

import os
import sys

from cpp_text import check_marked, sources, strip_preprocessor, tokens

# Keywords after which a brace opens a body, not a list.
BODY_AFTER = {
    "else", "do", "try", "const", "volatile", "noexcept", "override", "final",
    "mutable", "namespace", "requires", "constexpr", "consteval",
}
# Keywords that, earlier in the same declaration, make the brace a class,
# enum or namespace body.
BODY_DECLARATION = {"struct", "class", "union", "enum", "namespace"}
# Tokens that end the look back from a brace for those keywords.
DECLARATION_START = {";", "{", "}", "=", "return", "(", "["}




def trailing_return_or_declaration(toks, index):
    """True when the brace at toks[index] follows `-> Type` or a class,
    enum or namespace head."""
    angle = 0
    depth = 0
    i = index - 1
    while i >= 0:
        kind, value, _ = toks[i]
        if value in (")", "]"):
            depth += 1
        elif value in ("(", "["):
            if depth == 0:
                return False
            depth -= 1
        elif depth == 0:
            if value == ">":
                angle += 1
            elif value == "<":
                angle -= 1
            elif value == "->":
                return True
            elif angle <= 0 and value in BODY_DECLARATION:
                return True
            elif value in DECLARATION_START or (value == "," and angle <= 0):
                return False
        i -= 1
    return False


def is_list(toks, index, enclosing):
    """Whether the brace at toks[index] opens a braced initializer list.
    enclosing is the innermost open bracket: None, or a frame dict."""
    if index == 0:
        return False
    kind, prev, _ = toks[index - 1]
    if prev == "{":
        return enclosing is not None and enclosing["list"]
    if prev in (")", "]", ";", "}", "else"):
        return False
    if prev == ":":
        # `for (auto x : {a, b})` against a label or `case x: {`.
        return enclosing is not None and enclosing["open"] == "("
    if prev in ("=", "return", "(", ",", "[", "?", "throw", "co_return", "co_yield"):
        return True
    if kind == "string":
        return False  # extern "C" {
    if prev in BODY_AFTER:
        return False
    if kind == "name" or prev in (">", ">>"):
        return not trailing_return_or_declaration(toks, index)
    return False


def findings(text):
    """The lines of the TRYs that can leak, in order."""
    toks = tokens(strip_preprocessor(text))
    stack = []  # frames: {"open": "(" | "[" | "{", "list": bool, "element": int}
    found = []
    for index, (kind, value, line) in enumerate(toks):
        if value in ("(", "["):
            stack.append({"open": value, "list": False, "element": 0})
        elif value == "{":
            enclosing = stack[-1] if stack else None
            stack.append({"open": "{", "list": is_list(toks, index, enclosing), "element": 0})
        elif value in (")", "]", "}"):
            if stack:
                stack.pop()
        elif value == "," and stack and stack[-1]["open"] == "{" and stack[-1]["list"]:
            stack[-1]["element"] += 1
        elif kind == "name" and value == "TRY" and index + 1 < len(toks) and toks[index + 1][1] == "(":
            # The lists this TRY stands in, up to the body it returns from.
            for frame in reversed(stack):
                if frame["open"] == "{" and not frame["list"]:
                    break
                if frame["open"] == "{" and frame["element"] > 0:
                    found.append(line)
                    break
    return found




def main(argv):
    if len(argv) == 3 and argv[1] == "--marked":
        return check_marked(argv[2], "// leaks", findings, "leaking")
    if len(argv) == 1:
        os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    paths = argv[1:] or ["src", "app", "tests"]
    count = 0
    for path in sources(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "TRY" not in text:
            continue
        for line in findings(text):
            print(f"{path}:{line}: TRY after an element already built in a braced initializer; "
                  "bind it to a name before the initializer")
            count += 1
    if count:
        print(f"{count} TRY in braced initializers (scripts/try-in-initializer.py explains why they leak)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
