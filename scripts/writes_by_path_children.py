"""The child reading of scripts/writes-by-path.py: the paths a C++ text
hands a child to write at. A variable a child writes through (GIT_INDEX_FILE,
the agents' homes, git's trace files) is found wherever its name and value
are paired in one expression: a "NAME=" text, a brace pair or an aggregate's
row ({"NAME", v}, {.name = "NAME", .value = v}), a pair made by a call
(std::make_pair, std::pair<...>(...), make_tuple), the arguments of a call that
sets it (emplace_back, setenv, set_environment_value), or a subscript
assigned; the name as a literal or through a constant the file or the
function gives it. git's options and subcommands that name a file or folder
git writes are found where a literal of the command stands before them in
the same list, or, where their list names no command of git's, anywhere in
the function.

A trace variable's value is judged as a flag's is: a literal is a path where
it starts with "/" ("1", "true", a descriptor's number and "af_unix:" write
no file by a path), a name is followed to its values (a parameter to the
function's calls), a format's placeholder or a concatenation by its first
part, and a value the check cannot follow is a finding.

A descriptor's path ("/proc/self/fd/N", "/dev/fd/N") is the held form where
the child opens what it is given (git's --output, archive -o, format-patch's
folder, bugreport and diagnose -o, a trace file): it reaches the file or
folder the descriptor holds, whatever stands at its old name since. It
passes where the same function hands the child a held descriptor at N: a
pair {fd, N} (InheritedFd, and its designated form) or a dup2 file action,
whose fd is a handle's fd() or get(), a descriptor just opened, or a name
whose every value is one (judge_folder). Any other N, a literal number no
such pair names among them, stays a finding. What git writes through a lock
file (GIT_INDEX_FILE, config --file, bundle create, read-tree's
--index-output) it writes beside the name the descriptor's path resolves to,
and a folder git or an agent records or resolves (worktree add, clone, the
folder variables) is reached by its name later: there a descriptor's path is
a path like any other."""

import re

from cpp_text import closing, closing_angle
from writes_by_path_values import PATH, UNREADABLE, judge_folder, split_top, string_content, unwrapped, \
    without_conditions

# The variables through which a child writes at the path they name (git's
# index, working tree, repository and trace files; the homes and data of
# the agents' CLIs): setting one for a child hands it a path to write.
CHILD_PATH_VARIABLES = {
    "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_DIR", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "HOME", "TMPDIR",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "GROK_HOME",
    "CODEX_HOME", "CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_DB",
    "OPENCODE_TEST_HOME", "OPENCODE_TEST_MANAGED_CONFIG_DIR",
}
# The fields of the application's options for a git run that it hands the
# child as such a variable: field -> the variable.
CHILD_PATH_FIELDS = {"index_file": "GIT_INDEX_FILE"}
# git's trace variables, which write a file where their value is a path.
TRACE_VARIABLES = {"GIT_TRACE", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF", "GIT_TRACE_PACKET",
                   "GIT_TRACE_PERFORMANCE", "GIT_TRACE_SETUP", "GIT_TRACE_CURL", "GIT_TRACE_PACK_ACCESS",
                   "GIT_TRACE_PACKFILE", "GIT_TRACE_REFS", "GIT_TRACE_SHALLOW", "GIT_TRACE_FSMONITOR"}
# The settings that name trace2's files, given to git with -c (lower case).
TRACE_SETTINGS = {"trace2.eventtarget", "trace2.perftarget", "trace2.normaltarget"}
# The calls that set a variable given its name and then its value: by
# their name's words (emplace_back, setenv, set_environment_value).
VARIABLE_SETTER = re.compile(r"(?i)(?<!get)(set|put|assign|emplace|push|insert|add)")
# The calls and types that pair a name with its value.
PAIRING = {"make_pair", "make_tuple", "pair", "tuple", "forward_as_tuple"}

# git's commands that write a file at a path an option names: the command ->
# {option: whether git opens the path itself, so that a held descriptor's
# path reaches the descriptor's file or folder}.
DIFF_OUTPUT = {"--output": True}
GIT_OUTPUTS = {
    **{command: DIFF_OUTPUT for command in ("diff", "diff-files", "diff-index", "diff-tree", "log", "show",
                                            "whatchanged", "range-diff")},
    "format-patch": {"-o": True, "--output-directory": True, "--output": True},
    "archive": {"-o": True, "--output": True},
    "bugreport": {"-o": True, "--output-directory": True},
    "diagnose": {"-o": True, "--output-directory": True},
    "config": {"-f": False, "--file": False},
    "read-tree": {"--index-output": False},
    "checkout-index": {"--prefix": False},
    "apply": {"--build-fake-ancestor": False},
    "clone": {"--separate-git-dir": False},
    "init": {"--separate-git-dir": False},
    "fast-export": {"--export-marks": False},
    "fast-import": {"--export-marks": False, "--export-pack-edges": False},
    "index-pack": {"-o": False},
    "mailsplit": {"-o": False},
    "repack": {"--expire-to": False},
    "credential-store": {"--file": False},
    "credential-cache": {"--socket": False},
    "daemon": {"--pid-file": False},
}
# The subcommands whose words name the path git writes (bundle create <file>,
# worktree add <path>, worktree move <worktree> <new-path>).
GIT_SUBCOMMANDS = {"bundle": {"create"}, "worktree": {"add", "move", "remove", "repair"}, "submodule": {"add"}}
# The commands that write at a path among their words when they start a
# list: -> the options that have them write nothing there instead.
GIT_MAKERS = {"clone": set(), "init": set(), "mailinfo": set(), "merge-file": {"-p", "--stdout"},
              "pack-objects": {"--stdout"}}
# Options that make a command of GIT_OUTPUTS only read the file it names.
GIT_READS = {"config": {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color", "--get-colorbool",
                        "-l", "--list"}}
# git's commands (git help -a), to tell which command a list's option is given to.
GIT_COMMANDS = set("""
    add am annotate apply archimport archive bisect blame branch bugreport bundle cat-file check-attr check-ignore
    check-mailmap check-ref-format checkout checkout-index cherry cherry-pick citool clean clone column commit
    commit-graph commit-tree config count-objects credential credential-cache credential-store cvsexportcommit
    cvsimport cvsserver daemon describe diagnose diff diff-files diff-index diff-tree difftool fast-export
    fast-import fetch fetch-pack filter-branch fmt-merge-msg for-each-ref for-each-repo format-patch fsck gc
    get-tar-commit-id gitk gitweb grep gui hash-object help hook http-backend imap-send index-pack init instaweb
    interpret-trailers log ls-files ls-remote ls-tree mailinfo mailsplit maintenance merge merge-base merge-file
    merge-index merge-one-file merge-tree mergetool mktag mktree multi-pack-index mv name-rev notes p4 pack-objects
    pack-redundant pack-refs patch-id prune prune-packed pull push quiltimport range-diff read-tree rebase reflog
    remote repack replace request-pull rerere reset restore rev-list rev-parse revert rm scalar send-email
    send-pack shortlog show show-branch show-index show-ref sparse-checkout stash status stripspace submodule svn
    switch symbolic-ref tag unpack-file unpack-objects update-index update-ref update-server-info var
    verify-commit verify-pack verify-tag version whatchanged worktree write-tree
""".split())
# git's options that stand before its command with a value of their own.
GIT_GLOBAL_VALUES = {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"}

# The paths of a descriptor of the process's own, in the child that opens them.
DESCRIPTOR_PATHS = ("/proc/self/fd/", "/dev/fd/")
# What a format's placeholder is.
PLACEHOLDER = re.compile(r"\{\{|\}\}|\{(\d*)(?::[^{}]*)?\}")
FORMATS = (["fmt", "::", "format"], ["std", "::", "format"])
# Calls that give a number's text.
NUMBER_TEXT = {"to_string", "format_int"}


def child_findings(toks, owner, values, sinks):
    """The paths handed to a child to write there, as (index, (kind, what)):
    a variable a child writes through set for it, the options' index_file,
    and the options and subcommands of git's that name a file or folder it
    writes. A trace variable's value given by a parameter is followed to the
    function's calls (sinks, judged there by judge_trace)."""
    found = []
    commands = {}  # function -> the literals it holds
    literals = [i for i, (kind, _, _) in enumerate(toks) if kind == "string"]
    strings = [i for i in literals if owner[i] is not None]
    for i in strings:
        commands.setdefault(id(owner[i]), set()).add(string_content(toks[i][1]))
    for i, (kind, value, _) in enumerate(toks):
        if kind == "name" and value in CHILD_PATH_FIELDS and owner[i] is not None and toks[i - 1][1] == "." \
                and i + 1 < len(toks) and toks[i + 1][1] == "=":
            variable = CHILD_PATH_FIELDS[value]
            found.append((i, (variable, f"{variable} handed to a child through the options' {value}, which it "
                                        "writes at the path it names")))
    named = constant_names(toks, owner, literals)
    for i, (kind, value, _) in enumerate(toks if named else ()):
        if kind == "name" and value in named and owner[i] is not None and not defined_at(toks, i):
            scope, text = named[value]
            if scope is None or scope is owner[i]:
                found.extend(variable_findings(toks, owner, values, sinks, i, text))
    for i in strings:
        text = string_content(toks[i][1])
        if variable_of(text):
            found.extend(variable_findings(toks, owner, values, sinks, i, text))
            continue
        if i == 0 or toks[i - 1][1] not in ("{", ",", "(") or i + 1 >= len(toks):
            continue
        found.extend(git_findings(toks, owner, values, i, text, commands.get(id(owner[i]), set())))
    return found


def variable_of(text):
    """The variable a literal names ("GIT_INDEX_FILE", "GIT_TRACE=..."), a
    trace setting it sets ("trace2.eventTarget=..."), else None."""
    name, eq, _ = text.partition("=")
    if name in CHILD_PATH_VARIABLES | TRACE_VARIABLES:
        return name
    return name if eq and name.lower() in TRACE_SETTINGS else None


def variable_findings(toks, owner, values, sinks, i, text):
    """The findings of a variable's name (or "NAME=" text) at toks[i], a
    literal or a constant that holds it, where it is set for a child: every
    path variable, and a trace whose value is a path or one the check cannot
    follow."""
    name = variable_of(text)
    _, eq, given = text.partition("=")
    kind = name if name in CHILD_PATH_VARIABLES | TRACE_VARIABLES else f"git -c {name}"
    if eq:
        # The value: what follows "NAME=" in the expression the text begins.
        parts = pieces(element(toks, i))
        if toks[i][0] == "string":
            parts = after_name(parts, len(text) - len(given))
        else:  # a constant: its text, then what it is joined with
            parts = merged([("text", given)] + parts[1:])
        if name in CHILD_PATH_VARIABLES:
            return [(i, (kind, f"{name} handed to a child, which writes at the path it names"))] if parts else []
        verdict = judge_trace_pieces(values, parts, i)
    else:
        value = variable_value(toks, i)
        if value is None:
            return []
        if name in CHILD_PATH_VARIABLES:
            return [(i, (kind, f"{name} handed to a child, which writes at the path it names"))]
        verdict = judge_trace(values, value, i)
    return verdict_findings(verdict, owner, sinks, i, kind, name)


def verdict_findings(verdict, owner, sinks, i, kind, name):
    """The findings a trace's verdict gives at toks[i]; a parameter is followed to the function's calls."""
    if PATH in verdict:
        return [(i, (kind, f"{name} handed to a child, which writes at the path it names"))]
    if UNREADABLE in verdict:
        return [(i, (kind, f"{name} handed to a child with a value the check cannot follow"))]
    for _, parameter in (v for v in verdict if v[0] == "parameter"):
        sinks.append((owner[i], parameter, judge_trace, kind, f"{name}'s value"))
    return []


def after_name(parts, length):
    """The pieces of a value without the first length characters (its "NAME=")."""
    if not parts or parts[0][0] != "text":
        return parts
    rest = parts[0][1][length:]
    return ([("text", rest)] if rest else []) + parts[1:]


def constant_names(toks, owner, literals):
    """The names a file or function gives a variable's name or "NAME=" text
    (constexpr char kIndex[] = "GIT_INDEX_FILE"): name -> (the function it
    stands in, None for the file, the text); literals are the indexes of the
    text's string literals."""
    named = {}
    for i in literals:
        value = toks[i][1]
        if not variable_of(string_content(value)) or i < 2 or i + 1 >= len(toks):
            continue
        if toks[i + 1][1] not in (";", "}"):
            continue
        at = i - 2 if toks[i - 1][1] in ("=", "{") else None
        if at is not None and toks[at][1] == "]" and toks[at - 1][1] == "[":
            at -= 2
        if at is not None and toks[at][0] == "name" and toks[at - 1][0] == "name":
            named[toks[at][1]] = (owner[i], string_content(value))
    return named


def defined_at(toks, i):
    """Whether the name at toks[i] is defined there (a type stands before it), or reached as a member."""
    before = toks[i - 1]
    return before[0] == "name" and before[1] not in ("return", "co_return", "case") \
        or before[1] in (".", "->", "::") or toks[i + 1][1] in ("[", "=", "{") and before[0] == "name"


def variable_value(toks, i):
    """The value a variable's name at toks[i] is paired with for a child, as
    tokens, or None where it is not set: the second of a brace pair or an
    aggregate's row (designated too), of a pair a call makes, the argument
    after it of a call that sets it, or a subscript's assigned value."""
    before = toks[i - 1][1] if i else ""
    after = toks[i + 1][1] if i + 1 < len(toks) else ""
    if before == "[" and after == "]" and i + 2 < len(toks) and toks[i + 2][1] == "=":
        return expression_at(toks, i + 3)
    designated = before == "=" and i >= 4 and toks[i - 2][0] == "name" and toks[i - 3][1] == "." \
        and toks[i - 4][1] in ("{", ",")  # {.name = "NAME", .value = v}
    if after != "," or not (designated or before in ("{", "(", ",")):
        return None
    at = i + 2
    if at + 2 < len(toks) and toks[at][1] == "." and toks[at + 1][0] == "name" and toks[at + 2][1] == "=":
        at += 3
    value = expression_at(toks, at)
    if len(value) == 1 and value[0][0] == "string" and re.fullmatch(r"[A-Z][A-Z0-9_]*",
                                                                     string_content(value[0][1])):
        return None  # a list of names
    holder = enclosing_open(toks, i)
    if holder is None or holder == 0:
        return None
    if before == "{" or designated and toks[holder][1] == "{":
        return value
    if toks[holder][1] != "(":
        return None
    # An argument: the call it is given to must set it or pair it with its value.
    callee = toks[holder - 1]
    if callee[1] == ">":
        start = template_start(toks, holder - 1)
        return value if start and toks[start - 1][1] in PAIRING else None
    if callee[0] != "name":
        return None
    return value if callee[1] in PAIRING or VARIABLE_SETTER.search(callee[1]) else None


def enclosing_open(toks, i):
    """The index of the bracket that holds toks[i], or None."""
    depth = 0
    j = i - 1
    while j >= 0:
        value = toks[j][1]
        if value in (")", "]", "}"):
            depth += 1
        elif value in ("(", "[", "{"):
            if depth == 0:
                return j
            depth -= 1
        elif value == ";" and depth == 0:
            return None
        j -= 1
    return None


def template_start(toks, end):
    """The index of the "<" that the ">" at toks[end] closes, or None."""
    j = end - 1
    while j > 0:
        if toks[j][1] == "<" and closing_angle(toks, j) == end:
            return j
        if toks[j][1] in (";", "{", "}"):
            return None
        j -= 1
    return None


def expression_at(toks, at):
    """The tokens of the expression that starts at toks[at], up to the
    comma, bracket or semicolon that ends it."""
    end = at
    while end < len(toks) and toks[end][1] not in (",", ")", "}", "]", ";"):
        end = closing(toks, end) + 1 if toks[end][1] in ("(", "[", "{") else end + 1
    return toks[at:end]


def element(toks, i):
    """The expression the literal at toks[i] begins, or the format call
    whose format it is (fmt::format("GIT_TRACE={}", ...))."""
    return expression_at(toks, element_start(toks, i))


def element_start(toks, i):
    """Where the expression element(toks, i) gives starts: at the literal,
    or at the format call or the string made of it that holds it."""
    start = i
    if i >= 2 and toks[i - 1][1] in ("(", "{") and (toks[i - 2][1] == "format" and toks[i - 1][1] == "("
                                                   or toks[i - 2][1] in ("string", "string_view")
                                                   and toks[i + 1][1] in (")", "}")):
        start = i - 2
        while start >= 2 and toks[start - 1][1] == "::" and toks[start - 2][0] == "name":
            start -= 2
    return start


def pieces(expression):
    """A value as its pieces in order: ("text", characters) for what its
    literals (a format's, a concatenation's) spell, ("hole", tokens) for
    what they do not."""
    expression = unwrapped(expression)
    if not expression:
        return []
    parts = split_top(expression, ("+",))
    if len(parts) > 1:
        return merged([piece for part in parts for piece in pieces(part)])
    if all(kind in ("string", "raw") for kind, _, _ in expression):
        return [("text", "".join(string_content(v) for _, v, _ in expression))]
    head = [v for _, v, _ in expression[:4]]
    if head[:3] in FORMATS and len(expression) > 4 and expression[3][1] == "(" \
            and closing(expression, 3) == len(expression) - 1:
        args = split_top(expression[4:-1], (",",))
        if args and args[0] and all(kind in ("string", "raw") for kind, _, _ in args[0]):
            return formatted("".join(string_content(v) for _, v, _ in args[0]), args[1:])
    return [("hole", expression)]


def formatted(text, args):
    """The pieces of a format's text, each placeholder the argument it names."""
    result = []
    at = 0
    automatic = 0
    for match in PLACEHOLDER.finditer(text):
        result.append(("text", text[at:match.start()]))
        at = match.end()
        if match.group(0) in ("{{", "}}"):
            result.append(("text", match.group(0)[0]))
            continue
        index = int(match.group(1)) if match.group(1) else automatic
        automatic += 1
        result.extend(pieces(args[index]) if index < len(args) else [("hole", [])])
    result.append(("text", text[at:]))
    return merged(result)


def merged(parts):
    """Pieces with adjacent texts joined and empty ones left out."""
    result = []
    for kind, value in parts:
        if kind == "text" and not value:
            continue
        if kind == "text" and result and result[-1][0] == "text":
            result[-1] = ("text", result[-1][1] + value)
        else:
            result.append((kind, value))
    return result


def judge_trace(values, arg, at, seen=()):
    """What a trace variable's value is: a set of PATH (a path git opens to
    write), UNREADABLE and ("parameter", index); empty for a value that
    names no file (a number, "true", a socket) or a held descriptor's path."""
    result = set()
    for choice in split_top(without_conditions(arg), (":",)):
        result |= judge_trace_pieces(values, pieces(choice), at, seen)
    return result


def judge_trace_pieces(values, parts, at, seen=()):
    """judge_trace for a value's pieces, judged by their first."""
    if not parts:
        return set()
    kind, first = parts[0]
    if kind == "text":
        if not first.startswith("/"):
            return set()  # git takes a file only by an absolute path
        return set() if handed_descriptor(values, parts, at) else {PATH}
    if len(first) == 1 and first[0][0] == "name" and first[0][1] not in seen:
        name = first[0][1]
        found = values.of(name, at)
        if found[0] == "parameter":
            return {found}
        if found[0] == "values":
            result = set()
            for value in found[1]:
                result |= judge_trace(values, value, at, seen + (name,))
            return result
    return {UNREADABLE}


def held_output(values, arg, at, seen=()):
    """Whether a git output's value is the path of a descriptor the function
    hands the child (a name followed to its values, each one such a path)."""
    choices = split_top(without_conditions(arg), (":",))
    return bool(choices) and all(held_pieces(values, pieces(choice), at, seen) for choice in choices)


def held_pieces(values, parts, at, seen):
    """held_output for a value's pieces: a descriptor's path, or one name
    whose every value is one."""
    if parts and parts[0][0] == "text":
        return handed_descriptor(values, parts, at)
    if len(parts) == 1 and len(parts[0][1]) == 1 and parts[0][1][0][0] == "name" and parts[0][1][0][1] not in seen:
        name = parts[0][1][0][1]
        found = values.of(name, at)
        return found[0] == "values" and bool(found[1]) and all(held_output(values, v, at, seen + (name,))
                                                              for v in found[1])
    return False


def handed_descriptor(values, parts, at):
    """Whether a value's pieces are "/proc/self/fd/N" or "/dev/fd/N" of a
    held descriptor the function at toks[at] hands the child at N."""
    text = parts[0][1]
    prefix = next((p for p in DESCRIPTOR_PATHS if text.startswith(p)), None)
    if prefix is None:
        return False
    rest = text[len(prefix):]
    if rest.isdigit() and len(parts) == 1:
        number = ("number", int(rest))
    elif not rest and len(parts) == 2 and parts[1][0] == "hole":
        number = descriptor_key(values, parts[1][1], at)
    else:
        return False
    function = values.owner[at] if at < len(values.owner) else None
    if function is None:
        return False
    toks = values.toks
    for j in range(function.first, function.last):
        value = toks[j][1]
        if value == "{":
            inside = toks[j + 1:closing(toks, j)]
            if any(t[1] == ";" for t in inside):
                continue  # a body, not a pair
            pair = [without_designator(part) for part in split_top(inside, (",",))]
        elif value == "posix_spawn_file_actions_adddup2" and j + 1 < len(toks) and toks[j + 1][1] == "(":
            pair = split_top(toks[j + 2:closing(toks, j + 1)], (",",))[1:]
        else:
            continue
        if len(pair) == 2 and pair[0] and pair[1] and descriptor_key(values, pair[1], j) == number \
                and not judge_folder(values, pair[0], j):
            return True
    return False


def without_designator(part):
    """An initializer without the ".name =" that designates its field."""
    if len(part) > 3 and part[0][1] == "." and part[1][0] == "name" and part[2][1] == "=":
        return part[3:]
    return part


def descriptor_key(values, expression, at):
    """What a descriptor's number is, to compare two spellings of it: a
    number (a literal, or a name whose one value is one), else its tokens."""
    expression = unwrapped(expression)
    i = 0
    while i + 1 < len(expression) and expression[i][0] == "name" and expression[i + 1][1] == "::":
        i += 2
    if i + 1 < len(expression) and expression[i][1] in NUMBER_TEXT and expression[i + 1][1] == "(" \
            and closing(expression, i + 1) == len(expression) - 1:
        expression = unwrapped(expression[i + 2:-1])
    if len(expression) == 1 and expression[0][0] == "number" and expression[0][1].isdigit():
        return ("number", int(expression[0][1]))
    if len(expression) == 1 and expression[0][0] == "name":
        found = values.of(expression[0][1], at)
        given = unwrapped(found[1][0]) if found[0] == "values" and len(found[1]) == 1 else []
        if len(given) == 1 and given[0][0] == "number" and given[0][1].isdigit():
            return ("number", int(given[0][1]))  # a constant (constexpr int kFd = 3)
    return ("tokens", tuple(v for _, v, _ in expression))


def list_command(toks, i):
    """The git command a list's element at toks[i] is given to: the first
    literal word of its list before it (git's own options and their values
    passed over) where that is a command of git's; None where the list names
    none (its command added elsewhere in the function)."""
    start = enclosing_open(toks, i)
    if start is None:
        return None
    elements = split_top(toks[start + 1:i], (",",))
    skip = False
    for part in elements:
        if skip:
            skip = False
            continue
        if len(part) != 1 or part[0][0] != "string":
            continue
        word = string_content(part[0][1])
        if word in GIT_GLOBAL_VALUES:
            skip = True
        elif word == "git" or word.endswith("/git"):
            continue
        elif not word.startswith("-"):
            return word if word in GIT_COMMANDS else None
    return None


def list_words(toks, i):
    """The literals of the list that holds toks[i]."""
    start = enclosing_open(toks, i)
    if start is None:
        return set()
    end = closing(toks, start)
    return {string_content(v) for k, v, _ in toks[start + 1:end] if k == "string"}


def git_findings(toks, owner, values, i, text, present):
    """The git options and subcommands at the literal toks[i] that name a
    file or folder git writes; present holds the function's literals."""
    following = string_content(toks[i + 2][1]) if i + 2 < len(toks) and toks[i + 1][1] == "," \
        and toks[i + 2][0] == "string" else None
    start = element_start(toks, i)
    command = list_command(toks, start)
    found = []
    for name, words in GIT_SUBCOMMANDS.items():
        if text == name and following in words:
            found.append((i, (f"git {name} {following}", f"git {name} {following}, which writes at the path it is "
                                                         "given")))
    candidates = [command] if command else [c for c in GIT_OUTPUTS if c in present]
    for name in candidates:
        option = given_option(text, GIT_OUTPUTS.get(name, {}))
        if option is None or GIT_READS.get(name, set()) & list_words(toks, start):
            continue
        opened = GIT_OUTPUTS[name][option]
        if opened and held_option(toks, values, i, text, option):
            break
        found.append((i, (f"git {name} {option}", f"git {name} {option}, which writes at the path it is given")))
        break
    if text in GIT_MAKERS and toks[i - 1][1] == "{" and toks[i + 1][1] == "," \
            and not GIT_MAKERS[text] & list_words(toks, start):
        found.append((i, (f"git {text}", f"git {text}, which writes at the path it is given")))
    return found


def given_option(text, options):
    """The option of options a list's literal gives ("--output", "--output=x",
    "-o", "-ox"), else None."""
    for option in options:
        if text == option or option.startswith("--") and text.startswith(option + "="):
            return option
        if len(option) == 2 and text.startswith(option) and len(text) > 2:
            return option
    return None


def held_option(toks, values, i, text, option):
    """Whether the value of the option at toks[i] is a held descriptor's path
    handed to the child: the option's own text and what it is joined with,
    or the list's next element."""
    if text == option:
        if i + 2 >= len(toks) or toks[i + 1][1] != ",":
            return False
        return held_output(values, expression_at(toks, i + 2), i)
    parts = pieces(element(toks, i))
    skip = len(option) + (1 if option.startswith("--") else 0)
    return held_pieces(values, after_name(parts, skip), i, ())
