"""The children of scripts/reads-leave-the-index.py: a git started other
than through the runner, and GIT_OPTIONAL_LOCKS given a child.

A spawn's program is followed as a git run's argument list is
(reads_leave_the_index_runs.py): a SpawnOptions' argv (its initializer, its
designated field, what is assigned or pushed to it), a list handed on, a
word, a parameter to every call of the function (the application's helpers
that start what their caller names: run_command, run_argv and the rest are
found so), a value a called function returns. A program is git where it is
"git" or ends in "/git"; a shell (sh, bash, ...) given -c (or a cluster that
holds c) runs git where its command's literals run git at a command's start.
A program the text cannot follow is not taken for git."""

import re

from reads_leave_the_index_runs import (Reader, body_start, braced_elements, call_arguments, called_name,
                                        choices, declared_values, literal, names_own_index)
from writes_by_path_children import variable_value
from writes_by_path_values import COMMAND_OPTION, SHELLS, split_top, string_content, unwrapped

# The runner, and the spawn primitive the runner and every other child go through.
RUNNER = "src/git/git_runner.cpp"
PRIMITIVE = "src/process/subprocess.cpp"

# Calls that start a program: name -> (what the argument at that position
# is: "options" (SpawnOptions), "program", "argv" (a list whose first word is
# the program), "command" (a shell's command line)), position).
SPAWNERS = {
    "spawn": ("options", 0), "run_with_deadline": ("options", 0),
    "posix_spawn": ("program", 1), "posix_spawnp": ("program", 1),
    "execv": ("program", 0), "execve": ("program", 0), "execvp": ("program", 0), "execvpe": ("program", 0),
    "execl": ("program", 0), "execlp": ("program", 0), "execle": ("program", 0),
    "popen": ("command", 0), "system": ("command", 0),
    "g_spawn_async": ("argv", 1), "g_spawn_sync": ("argv", 1), "g_spawn_async_with_pipes": ("argv", 1),
    "g_spawn_async_with_fds": ("argv", 1), "g_spawn_async_with_pipes_and_fds": ("argv", 1),
    "g_spawn_command_line_sync": ("command", 0), "g_spawn_command_line_async": ("command", 0),
}
# The project's own spawns, which only their callers in the objects are.
OWN_SPAWNERS = {"spawn": "ravel::spawn", "run_with_deadline": "ravel::run_with_deadline"}
# The symbols that start a program, for the object reading: symbol -> the name a text calls.
SPAWN_SYMBOLS = {name: name for name in SPAWNERS if name not in OWN_SPAWNERS}
SPAWN_SYMBOLS.update({"fexecve": "fexecve", "execveat": "execveat"})
# A shell's command that runs git at a command's start.
GIT_COMMAND = re.compile(r"(?:^|[;&|(`\n]|\$\(|\b(?:then|do|else|exec|command|xargs)\s)\s*"
                         r"(?:[A-Za-z_][A-Za-z_0-9]*=\S*\s+)*(?:\S*/)?git(?=\s|$)")

LOCKS = "GIT_OPTIONAL_LOCKS"

FIX_SPAWN = ("run git through the runner (git_runner.h, git_read.h), which holds every read to git's optional "
             "locks off and the repository's index untouched, or name it in SPAWNS "
             "(scripts/reads_leave_the_index_list.py) with why")
FIX_LOCKS = ("a child of the application's runs with git's optional locks off (\"0\"), as the runner's guard gives "
             "every read; set it so, or give the run an index of its own (GIT_INDEX_FILE)")


class SpawnReader(Reader):
    """Follows what a spawn starts: a set of "git", ("shell", command
    pieces), ("parameter", index, kind), "other"."""

    def program(self, tf, expression, at, depth=0):
        result = set()
        for text in self.judge_word(tf, expression, at, depth):
            if isinstance(text, str):
                result.add(kind_of_program(text))
            elif text[0] == "parameter":
                result.add(("parameter", text[1], "program"))
            else:
                result.add("other")
        return result

    def argv(self, tf, expression, at, depth=0):
        """What a list whose first word is the program starts."""
        result = set()
        for arm in choices(expression):
            arm = unwrapped(arm)
            elements = braced_elements(arm)
            if elements is not None:
                result |= self.words(tf, elements, at, depth)
            elif len(arm) == 1 and arm[0][0] == "name":
                result |= self.argv_variable(tf, [arm[0][1]], at, depth)
            elif called_name(arm) is not None and depth < 6:
                result |= self.returned(tf, arm, called_name(arm), at, depth, self.argv)
            else:
                result.add("other")
        return result

    def argv_variable(self, tf, path, at, depth):
        function = tf.owner[at] if at < len(tf.owner) else None
        initial, prepended, appended = declared_values(tf, path, at)
        if len(initial) > 1:
            initial = [v for v in initial if v != ("elements", [])]
        if not initial:
            if function is not None and len(path) == 1 and path[0] in function.parameters:
                return {("parameter", function.parameters.index(path[0]), "argv")}
            return {"other"}
        result = set()
        for kind, value in initial:
            if kind == "elements":
                result |= self.words(tf, (prepended or []) + value + appended, at, depth)
            elif kind == "expression":
                elements = braced_elements(value)
                if elements is not None:
                    result |= self.words(tf, (prepended or []) + elements + appended, at, depth)
                elif not (prepended or appended):
                    result |= self.argv(tf, value, at, depth + 1)
                else:
                    result.add("other")
            else:
                result.add("other")
        return result

    def words(self, tf, words, at, depth):
        """What an argv's words start: its program, a shell's -c command."""
        if not words or isinstance(words[0], tuple) and words[0] and words[0][0] == "range":
            return {"other"}
        result = set()
        for program in self.program(tf, words[0], at, depth):
            if program != "shell":
                result.add(program)
                continue
            for i, word in enumerate(words[1:-1], 1):
                text = literal(word) if not isinstance(word, tuple) else None
                if text is not None and COMMAND_OPTION.fullmatch(text):
                    result |= self.command(tf, words[i + 1], at, depth)
                    break
        return result

    def command(self, tf, expression, at, depth=0):
        """Whether a shell's command line runs git: "git", a parameter, or "other"."""
        result = set()
        for arm in choices(expression):
            for part in split_top(unwrapped(arm), ("+",)):
                part = unwrapped(part)
                text = literal(part)
                if text is not None:
                    if GIT_COMMAND.search(text):
                        result.add("git")
                    continue
                if len(part) == 1 and part[0][0] == "name" and depth < 6:
                    found = tf.values.of(part[0][1], at)
                    if found[0] == "parameter":
                        result.add(("parameter", found[1], "command"))
                    elif found[0] == "values":
                        for value in found[1]:
                            result |= self.command(tf, value, at, depth + 1)
                elif part and part[0][0] == "name" and part[0][1] in ("format",) or \
                        len(part) > 2 and part[2][1] == "format":
                    open_index = next((j for j, t in enumerate(part) if t[1] == "("), None)
                    if open_index is not None:
                        for piece in call_arguments(part, open_index - 1):
                            result |= self.command(tf, piece, at, depth + 1)
        return result or {"other"}

    def options(self, tf, expression, at, depth=0):
        """What a SpawnOptions starts."""
        expression = unwrapped(expression)
        elements = braced_elements(expression)
        if elements is not None:
            for element in elements:
                if len(element) > 3 and element[0][1] == "." and element[1][1] == "argv" and element[2][1] == "=":
                    return self.argv(tf, element[3:], at, depth)
            return {"other"}
        if len(expression) == 1 and expression[0][0] == "name":
            name = expression[0][1]
            function = tf.owner[at] if at < len(tf.owner) else None
            initial, _, _ = declared_values(tf, [name], at)
            if not initial and function is not None and name in function.parameters:
                return {("parameter", function.parameters.index(name), "options")}
            assigned, _, _ = declared_values(tf, [name, ".", "argv"], at)
            if assigned:
                return self.argv_variable(tf, [name, ".", "argv"], at, depth)
            result = set()
            for kind, value in initial:
                if kind == "expression" and depth < 6:
                    result |= self.options(tf, value, at, depth + 1)
                elif kind == "elements":
                    result |= self.options(tf, [("punct", "{", 0)] + [t for e in value for t in e + [(
                        "punct", ",", 0)]] + [("punct", "}", 0)], at, depth + 1)
            return result or {"other"}
        call = called_name(expression)
        if call is not None and depth < 6:
            return self.returned(tf, expression, call, at, depth, self.options)
        return {"other"}


def kind_of_program(text):
    base = text.rsplit("/", 1)[-1]
    if base == "git":
        return "git"
    if base in SHELLS:
        return "shell"
    return "other"


def spawn_sites(tree, reader):
    """Every call that starts git other than through the runner, as (TextFile,
    Function, index, through)."""
    specs = {name: [("base", kind, position)] for name, (kind, position) in SPAWNERS.items()}
    found = []
    judged = set()
    known = set()
    pending = set(SPAWNERS)
    while pending:
        names, pending = pending, set()
        for name in sorted(names):
            for path in tree.naming(name, within=spawning_files(tree, name) if name in SPAWNERS else None):
                if path in (RUNNER,):
                    continue
                tf = tree.text(path)
                for i in tf.call_sites(name):
                    caller = tf.owner[i]
                    if caller is None or tf.toks[i + 1][1] != "(" or i < body_start(tf, caller):
                        continue
                    if path == PRIMITIVE and caller.key.split("::")[-1] in OWN_SPAWNERS:
                        continue  # the spawn itself
                    for spec in list(specs[name]):
                        key = (path, i, spec[:3] if spec[0] == "base" else spec[1:4])
                        if key in judged:
                            continue
                        judged.add(key)
                        outcomes = judge_spawn(tree, reader, tf, caller, i, name, spec)
                        if outcomes is None:
                            continue
                        if "git" in outcomes:
                            found.append((tf, caller, i, name))
                        for outcome in outcomes:
                            if isinstance(outcome, tuple) and outcome[0] == "parameter":
                                new = ("wrapper", caller.full, outcome[1], outcome[2], tf, caller)
                                if new[1:4] not in known:
                                    known.add(new[1:4])
                                    wrapper = caller.key.split("::")[-1]
                                    specs.setdefault(wrapper, []).append(new)
                                    pending.add(wrapper)
    return found


def spawning_files(tree, name):
    """The files that may call the spawner of that name: those of the
    translation units whose objects refer to it (and that defines it), and
    the headers; every file where no objects were read."""
    if tree.one_unit or not tree.object_files:
        return None
    symbol = OWN_SPAWNERS.get(name)
    files = set(tree.files_of(symbol)) if symbol else set()
    for holder, targets in tree.refers.items():
        if name in targets or symbol and any(t.startswith(symbol + "(") for t in targets):
            files.update(tree.files_of(holder))
    files.update(p for p in tree.naming(name) if p.endswith((".h", ".hpp")))
    return files


def judge_spawn(tree, reader, tf, caller, i, name, spec):
    args = call_arguments(tf.toks, i)
    if spec[0] == "base":
        _, kind, position = spec
        own = OWN_SPAWNERS.get(name)
        if own and not (tree.one_unit or tf.path == PRIMITIVE or tree.calls_to(caller.full, own)):
            return None
        if tf.toks[i - 1][1] in (".", "->"):
            return None  # a member of the name, not the system's
    else:
        _, full, position, kind, wtf, wrapper = spec
        if not (tree.same_unit(tf.path, wtf.path) or tree.calls_to(caller.full, full)):
            return None
        required = sum(1 for d in wrapper.defaults if d is None)
        if not required <= len(args) <= len(wrapper.parameters):
            return None
    if position >= len(args):
        return None
    given = args[position]
    if kind == "options":
        return reader.options(tf, given, i)
    if kind == "program":
        return reader.program(tf, given, i)
    if kind == "argv":
        return reader.argv(tf, given, i)
    return reader.command(tf, given, i)


def lock_findings(tree):
    """GIT_OPTIONAL_LOCKS given any value but "0", or named where it is not
    given one, in a function that pairs no GIT_INDEX_FILE: (path, line, what)."""
    found = []
    for path in sorted(p for p, text in tree.raw.items() if LOCKS in text):
        tf = tree.text(path)
        toks = tf.toks
        for i, (kind, value, line) in enumerate(toks):
            if kind not in ("string", "raw") or LOCKS not in value:
                continue
            text = string_content(value)
            if not text.startswith(LOCKS):
                continue
            function = tf.owner[i]
            if text.startswith(LOCKS + "="):
                given = text[len(LOCKS) + 1:]
                whole = toks[i + 1][1] != "+"
                verdict = given == "0" and whole
            elif text == LOCKS:
                if toks[i - 1][1] in ("==", "!=") or toks[i + 1][1] in ("==", "!="):
                    continue  # compared, as a name
                value_tokens = variable_value(toks, i)
                if value_tokens is None:
                    found.append((path, line, f"{LOCKS} named where it is not given \"0\" (taken out of a child's "
                                              f"environment, or set apart from its value)", function))
                    continue
                verdict = zero(tf, value_tokens, i)
            else:
                continue
            if verdict:
                continue
            if function is not None and names_own_index(toks[function.first:function.last + 1]):
                continue
            found.append((path, line, f"{LOCKS} given a value other than \"0\"", function))
    return found


def zero(tf, value, at, depth=0):
    """Whether a value is "0" (a literal, or a name whose every value is)."""
    value = unwrapped(value)
    text = literal(value)
    if text is not None:
        return text == "0"
    if len(value) == 1 and value[0][0] == "name" and depth < 4:
        found = tf.values.of(value[0][1], at)
        return found[0] == "values" and bool(found[1]) and all(zero(tf, v, at, depth + 1) for v in found[1])
    return False


def child_findings(tree, spawns):
    """The findings of both readings' texts: (path, line, what), and the
    SPAWNS entries they used."""
    reader = SpawnReader(tree)
    found = []
    used = set()
    for tf, function, i, through in spawn_sites(tree, reader):
        if function.signature in spawns.get(tf.path, {}):
            used.add((tf.path, function.signature))
            continue
        found.append((tf.path, tf.toks[i][2], f"git started other than through the runner (through {through}) in "
                                            f"{function.signature}; {FIX_SPAWN}"))
    for path, line, what, function in lock_findings(tree):
        where = f" in {function.signature}" if function is not None else ""
        found.append((path, line, f"{what}{where}; {FIX_LOCKS}"))
    return found, used


def object_spawn_findings(tree):
    """The functions the objects show referring to a spawning symbol that
    their text (or a function of their translation unit they call) does
    not call by its name, so that its program goes unjudged."""
    found = []
    for holder, targets in sorted(tree.refers.items()):
        names = {SPAWN_SYMBOLS[t] for t in targets if t in SPAWN_SYMBOLS}
        names |= {n for n, full in OWN_SPAWNERS.items() if any(t.startswith(full + "(") for t in targets)}
        if not names:
            continue
        files = tree.files_of(holder)
        for name in sorted(names):
            if not shown(tree, holder, files, name):
                found.append((files[0] if files else "?", 0,
                              f"{holder} refers to {name}, which its text does not call by that name (a pointer, a "
                              f"macro), so what it starts goes unjudged; {FIX_SPAWN}"))
    return found


def shown(tree, holder, files, name):
    """Whether holder's text, or that of a function of its translation unit it calls, calls name."""
    texts = [tree.text(p) for p in files if p in tree.raw]
    by_full = {}
    by_name = {}
    for tf in texts:
        for f in tf.functions:
            by_full.setdefault(f.full, []).append((tf, f))
            by_name.setdefault(f.key.split("::")[-1], []).append((tf, f))
    todo = list(by_full.get(holder, []))
    seen = {id(f) for _, f in todo}
    while todo:
        tf, f = todo.pop()
        called = tf.names_called(f)
        if name in called:
            return True
        for other in called:
            for pair in by_name.get(other, []):
                if id(pair[1]) not in seen:
                    seen.add(id(pair[1]))
                    todo.append(pair)
    return not by_full.get(holder)  # a function whose text is not in those files is the text reading's
