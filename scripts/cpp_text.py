"""Reading C++ text for the checks in this folder: its significant tokens,
with preprocessor lines blanked, the bracket that closes another, the source
files below a folder, and a check of a check against the lines of a case
file marked as findings."""

import os
import re

# One token of C++ text; spaces and comments are matched to be passed over.
TOKEN = re.compile(
    r"""
      (?P<space>\s+)
    | (?P<comment>//[^\n]*|/\*.*?\*/)
    | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
    | (?P<string>(?:u8|[uUL])?"(?:[^"\\\n]|\\.)*")
    | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*')
    | (?P<number>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*)
    | (?P<name>[A-Za-z_][A-Za-z_0-9]*)
    | (?P<punct>::|->\*?|\.\.\.|<<=|>>=|<=>|[-+*/%&|^=!<>]=|&&|\|\||\+\+|--|<<|[][(){};,.<>?:=+\-*/%&|^!~#])
    """,
    re.VERBOSE | re.DOTALL,
)


def strip_preprocessor(text):
    """Blanks preprocessor lines (with their continuations), keeping line numbers."""
    out = []
    continued = False
    for line in text.split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        out.append("" if directive else line)
    return "\n".join(out)


def tokens(text):
    """The significant tokens of a C++ text as (kind, text, line)."""
    line = 1
    position = 0
    result = []
    while position < len(text):
        match = TOKEN.match(text, position)
        if not match:
            position += 1  # a character no token knows (e.g. a stray backslash)
            continue
        kind = match.lastgroup
        if kind == "delim":
            kind = "raw"
        value = match.group(0)
        if kind not in ("space", "comment"):
            result.append((kind, value, line))
        line += value.count("\n")
        position = match.end()
    return result

def closing(toks, index):
    """The index of the bracket that closes the one at toks[index]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    depth = 0
    for i in range(index, len(toks)):
        value = toks[i][1]
        if value in pairs:
            depth += 1
        elif value in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return i
    return len(toks) - 1


def sources(paths, suffixes=(".cpp", ".h", ".hpp", ".cc")):
    """The source files among paths, and below those that are folders, in order."""
    for path in paths:
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                for name in sorted(files):
                    if name.endswith(suffixes):
                        yield os.path.join(root, name)
        else:
            yield path


def check_marked(path, marker, found_lines, what):
    """Compares the lines a check reports in the case file at path
    (found_lines(text)) with the lines that end with the comment marker;
    what names a finding ("leaking"). Prints each difference; 0 when none."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    marked = {n for n, line in enumerate(text.split("\n"), 1) if line.rstrip().endswith(marker)}
    found = set(found_lines(text))
    for line in sorted(marked - found):
        print(f"{path}:{line}: marked as {what} but not reported")
    for line in sorted(found - marked):
        print(f"{path}:{line}: reported but not marked as {what}")
    return 0 if marked == found else 1
