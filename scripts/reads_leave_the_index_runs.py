"""The git runs a C++ text shows, for scripts/reads-leave-the-index.py: each
call of the runner (git_runner.h, git_read.h, index_copy.h) and of every
function of the application's that hands a parameter on to one as the run's
argument list or command (a wrapper, found by following the parameter),
with the git commands its argument list may name and whether the run is
given an index of its own.

An argument list is followed as the text spells it: a braced list, a
variable's initializer and what is pushed, emplaced or inserted into it
after, a constant of the file, either arm of a ?:, the value a called
function returns (its parameters followed back into the call), a
parameter of the function to every call of it. The command is its first
word that is not one of git's own options (-C, -c, --git-dir and the others
that take a value passed over with it). A word or list the text cannot
follow is UNREADABLE, which counts as the worst command it could be.

A run has an index of its own where GIT_INDEX_FILE is paired with a value in
the call, its options or its prepared command's variables (a literal, or a
variable whose values or later additions pair it), where the options'
index_file is set, where the run is index_copy::run_on or run_full_on, or
where a wrapper's own run has one (run_git_full_with_index and its kin); a
parameter that carries the options or the variables is followed to each
call."""

import re

from cpp_text import closing, closing_angle, functions, strip_preprocessor, tokens
from writes_by_path_values import Values, split_top, string_content, unwrapped

UNREADABLE = "unreadable"
# A list that holds only git's own options (its command added after it).
NO_COMMAND = (UNREADABLE, "an argument list that names no command the text can read")

# The runner's own calls: name -> (the position of the argument list, of the
# read's options (GitReadOptions), of a prepared command, whether the run
# always has an index of its own). Their bodies are the runner's.
RUNNERS = {
    "run_git_output": (1, None, None, False),
    "run_git_output_to_sink": (1, None, None, False),
    "run_git_output_with_timeout": (1, None, None, False),
    "run_git_network_output": (1, None, None, False),
    "run_git_output_read_only": (1, None, None, False),
    "run_git_full": (1, None, None, False),
    "run_git_full_with_timeout": (1, None, None, False),
    "read_git": (1, 2, None, False),
    "read_git_to_sink": (1, 3, None, False),
    "read_git_output": (1, 2, None, False),
    "read_git_text": (1, 2, None, False),
    "read_git_paths": (1, 2, None, False),
    "read_git_lookup": (1, 3, None, False),
    "command_output_with_timeout": (None, None, 0, False),
    "command_output_to_sink": (None, None, 0, False),
    "read_prepared": (None, None, 0, False),
    "run_on": (2, None, None, True),
    "run_full_on": (2, None, None, True),
}
# The files that define the runner's calls above.
RUNNER_FILES = {"src/git/git_runner.cpp", "src/git/git_read.cpp", "src/git/index_copy.cpp"}

# git's own options that take the next word as their value.
GLOBAL_VALUES = {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix",
                 "--exec-path"}
# The fields of a prepared command (git_runner.h's PreparedCommand), in order.
PREPARED_FIELDS = ["program", "args", "cwd", "env", "input", "programs", "index_use"]
# The words of a git read's own index.
INDEX_VARIABLE = "GIT_INDEX_FILE"
INDEX_FIELD = "index_file"
# Calls that add one element to a list, and that add several.
PUSHES = {"push_back", "emplace_back"}
# How deep a called function's returns and a parameter's calls are followed.
MAX_DEPTH = 6


class TextFile:
    """One source read as C++ text: its tokens, functions, the function
    that holds each token and the values its names are given."""

    def __init__(self, path, text):
        self.path = path
        self.text = text
        self.toks = tokens(strip_preprocessor(text))
        self.functions, self.owner = functions(self.toks)
        self.values = Values(self.toks, self.owner)
        self.bodies = {}
        self._calls = None

    def calls(self):
        """function id -> the names it calls (a name followed by "(" or, for
        a type, "{"), and name -> [token index] of those calls."""
        if self._calls is None:
            by_function = {}
            by_name = {}
            toks = self.toks
            for i, (kind, value, _) in enumerate(toks):
                function = self.owner[i]
                if kind != "name" or function is None or i + 1 >= len(toks) or toks[i + 1][1] not in ("(", "{"):
                    continue
                by_function.setdefault(id(function), set()).add(value)
                by_name.setdefault(value, []).append(i)
            self._calls = (by_function, by_name)
        return self._calls

    def names_called(self, function):
        return self.calls()[0].get(id(function), set())

    def call_sites(self, name):
        return self.calls()[1].get(name, [])


def call_arguments(toks, name_index):
    """The arguments of the call whose name stands at toks[name_index], as token lists."""
    open_index = name_index + 1
    return split_elements(toks[open_index + 1:closing(toks, open_index)])


def split_elements(toks):
    """The elements of a list's or a call's tokens, split at the commas
    outside brackets and template arguments (std::pair<int, int>{1, 2})."""
    parts = [[]]
    i = 0
    while i < len(toks):
        value = toks[i][1]
        if value in ("(", "[", "{"):
            end = closing(toks, i)
            parts[-1].extend(toks[i:end + 1])
            i = end + 1
            continue
        if value == "<" and i > 0 and toks[i - 1][0] == "name":
            end = closing_angle(toks, i)
            if end is not None and not any(t[1] in (";", "&&", "||") for t in toks[i:end]):
                parts[-1].extend(toks[i:end + 1])
                i = end + 1
                continue
        if value == ",":
            parts.append([])
        else:
            parts[-1].append(toks[i])
        i += 1
    return [part for part in parts if part]


def literal(expression):
    """The characters of an expression made of string literals only, else None."""
    expression = unwrapped(expression)
    if expression and all(kind in ("string", "raw") for kind, _, _ in expression):
        return "".join(string_content(v) for _, v, _ in expression)
    return None


def choices(expression):
    """The arms of an expression's ?: choice at its top level (the
    expression itself when it has none), each arm's own choices too."""
    depth = 0
    question = None
    for i, (_, value, _) in enumerate(expression):
        if value in ("(", "[", "{"):
            depth += 1
        elif value in (")", "]", "}"):
            depth -= 1
        elif depth == 0 and value == "?" and question is None:
            question = i
        elif depth == 0 and value == ":" and question is not None:
            return choices(expression[question + 1:i]) + choices(expression[i + 1:])
    return [expression]


def braced_elements(expression):
    """The elements of a braced list, also one a type names
    (std::vector<std::string>{...}); None for anything else."""
    expression = unwrapped(expression)
    if not expression or expression[-1][1] != "}":
        return None
    start = 0
    while start < len(expression) and expression[start][1] != "{":
        if expression[start][1] in ("(", "[", ";", "="):
            return None
        start += 1
    if start >= len(expression) or closing(expression, start) != len(expression) - 1:
        return None
    return split_elements(expression[start + 1:-1])


def called_name(expression):
    """(name, index of its "(") where an expression is one call
    (ns::f(...), x.f(...), x->f(...)), else None."""
    expression = unwrapped(expression)
    if len(expression) < 3 or expression[-1][1] != ")":
        return None
    depth = 0
    for i in range(len(expression) - 1, -1, -1):
        value = expression[i][1]
        if value == ")":
            depth += 1
        elif value == "(":
            depth -= 1
            if depth == 0:
                if i > 0 and expression[i - 1][0] == "name":
                    return expression[i - 1][1], i
                return None
    return None


class Reader:
    """Follows argument lists, words and indexes through the texts of a
    tree (tree.definitions gives the functions a call may be)."""

    def __init__(self, tree):
        self.tree = tree

    # Argument lists.

    def judge_list(self, tf, expression, at, depth=0):
        """The commands an argument list may name, as a set of ("command",
        word, the next word or None), (UNREADABLE, why) and ("parameter",
        index, "list")."""
        result = set()
        for arm in choices(expression):
            result |= self._judge_list_arm(tf, unwrapped(arm), at, depth)
        return result

    def _judge_list_arm(self, tf, expression, at, depth):
        if not expression:
            return {(UNREADABLE, "an empty argument list")}
        elements = braced_elements(expression)
        if elements is not None:
            return self.judge_elements(tf, elements, at, depth)
        if len(expression) == 1 and expression[0][0] == "name":
            return self.list_variable(tf, [expression[0][1]], at, depth)
        call = called_name(expression)
        if call is not None:
            return self.returned(tf, expression, call, at, depth, self.judge_list)
        return {(UNREADABLE, "an argument list the text cannot follow: " + " ".join(v for _, v, _ in expression))}

    def judge_elements(self, tf, elements, at, depth, appended=()):
        """The command the words of a list name (elements, then those appended)."""
        words = list(elements) + list(appended)
        return self._walk_words(tf, words, 0, at, depth)

    def _walk_words(self, tf, words, start, at, depth):
        i = start
        while i < len(words):
            word = words[i]
            if isinstance(word, tuple) and word and word[0] == "range":
                # A list inserted whole: its own words stand here, and the
                # words after it where it holds only options.
                found = set()
                for outcome in self.judge_list(tf, word[1], at, depth + 1):
                    if outcome == NO_COMMAND:
                        found |= self._walk_words(tf, words, i + 1, at, depth)
                    else:
                        found.add(outcome)
                return found
            texts = self.judge_word(tf, word, at, depth)
            result = set()
            option_only = True
            for text in texts:
                if not isinstance(text, str):
                    result.add(text if text[0] != "parameter" else ("parameter", text[1], "word"))
                    option_only = False
                    continue
                if text in GLOBAL_VALUES:
                    result |= self._walk_words(tf, words, i + 2, at, depth)
                elif text.startswith("-") or text == "git" or text.endswith("/git"):
                    result |= self._walk_words(tf, words, i + 1, at, depth)
                else:
                    following = None
                    if i + 1 < len(words) and not isinstance(words[i + 1], tuple):
                        nexts = [t for t in self.judge_word(tf, words[i + 1], at, depth) if isinstance(t, str)]
                        following = nexts[0] if len(nexts) == 1 else None
                    result.add(("command", text, following))
                    option_only = False
            if option_only and not result:
                return set()
            return result
        return {NO_COMMAND}

    def judge_word(self, tf, word, at, depth=0):
        """What one element of a list is: its possible texts, or
        (UNREADABLE, why), or ("parameter", index)."""
        result = set()
        for arm in choices(word):
            arm = unwrapped(arm)
            text = literal(arm)
            if text is not None:
                result.add(text)
                continue
            plus = split_top(arm, ("+",))
            if len(plus) > 1 and literal(plus[0]) is not None:
                result.add(literal(plus[0]) + "\u2026")  # a word its first literal begins
                continue
            call = called_name(arm)
            if call is not None and depth < MAX_DEPTH:
                result |= self.returned(tf, arm, call, at, depth, self.judge_word)
                continue
            if len(arm) == 1 and arm[0][0] == "name" and depth < MAX_DEPTH:
                found = tf.values.of(arm[0][1], at)
                if found[0] == "parameter":
                    result.add(("parameter", found[1]))
                    continue
                if found[0] == "values" and found[1]:
                    for value in found[1]:
                        result |= self.judge_word(tf, value, at, depth + 1)
                    continue
            result.add((UNREADABLE, "a word the text cannot follow: " + " ".join(v for _, v, _ in arm)))
        return result

    def list_variable(self, tf, path, at, depth):
        """The commands a list held by a variable (or a member of one,
        path = ["cmd", ".", "args"]) may name: each value it is given, with
        the words put before and after it."""
        function = tf.owner[at] if at < len(tf.owner) else None
        name = path[0]
        if len(path) == 1 and function is not None:
            lambda_ = tf.values._lambda_with(name, at, function)
            if lambda_ is not None:
                # A parameter of a lambda kept in a variable: what each call of it gives.
                given = tf.values._lambda_arguments(lambda_, name, function)
                if given[0] != "values":
                    return {(UNREADABLE, f"a list a lambda is given where the text does not follow it: {name}")}
                result = set()
                for value in given[1]:
                    result |= self.judge_list(tf, value, at, depth + 1)
                return result
        initial, prepended, appended = declared_values(tf, path, at)
        if prepended is None:
            return {(UNREADABLE, "a list whose first words are put there where the text does not follow them")}
        if len(initial) > 1:
            initial = [value for value in initial if value != ("elements", [])]  # declared, then assigned
        if not initial:
            if function is not None and len(path) == 1 and name in function.parameters:
                return {("parameter", function.parameters.index(name), "list")}
            constant = _file_scope_index(tf, name) if len(path) == 1 else None
            if function is not None and constant is not None:
                return self.list_variable(tf, path, constant, depth)
            return {(UNREADABLE, f"a list the text cannot follow: {''.join(path)}")}
        return self.combined(tf, initial, prepended, appended, at, depth)

    def combined(self, tf, initial, prepended, appended, at, depth):
        """The commands of a list given each of initial's values, with the
        words put before and after it."""
        result = set()
        for kind, value in initial:
            if kind == "unreadable":
                result.add((UNREADABLE, value))
            elif kind == "elements":
                result |= self.judge_elements(tf, prepended + value, at, depth, appended)
            else:
                elements = braced_elements(value)
                if elements is not None:
                    result |= self.judge_elements(tf, prepended + elements, at, depth, appended)
                elif depth >= MAX_DEPTH:
                    result.add((UNREADABLE, "a list followed too deep"))
                elif prepended or appended:
                    result |= self.judge_elements(tf, prepended + [("range", value)], at, depth, appended)
                else:
                    result |= self.judge_list(tf, value, at, depth + 1)
        return result

    def returned(self, tf, expression, call, at, depth, judge):
        """What the function an expression calls returns, judged by judge;
        its parameters judged at the call."""
        name, open_index = call
        if depth >= MAX_DEPTH:
            return {(UNREADABLE, f"the value of {name}() followed too deep")}
        arguments = split_elements(expression[open_index + 1:closing(expression, open_index)])
        definitions = [(f, fn) for f, fn in self.tree.definitions(tf, tf.owner[at] if at < len(tf.owner) else None,
                                                                  name)
                       if len(arguments) <= len(fn.parameters)
                       and len(arguments) >= sum(1 for d in fn.defaults if d is None)]
        if not definitions:
            return {(UNREADABLE, f"the value of {name}(), whose definition the check does not find")}
        result = set()
        for f, fn in definitions:
            returns = [(i + 1, expression_from(f.toks, i + 1)) for i in range(fn.first, fn.last)
                       if f.toks[i][1] == "return" and f.owner[i] is fn]
            if not returns:
                result.add((UNREADABLE, f"the value of {name}(), which returns nothing the text shows"))
            for start, value in returns:
                for outcome in judge(f, value, start, depth + 1) if value else {(UNREADABLE, "an empty return")}:
                    if isinstance(outcome, tuple) and outcome[0] == "parameter":
                        index = outcome[1]
                        if index < len(arguments):
                            result |= judge(tf, arguments[index], at, depth + 1)
                        elif fn.defaults[index] is not None:
                            result |= judge(f, fn.defaults[index], fn.first, depth + 1)
                        else:
                            result.add((UNREADABLE, f"a parameter of {name}() not given"))
                    else:
                        result.add(outcome)
        return result

    # Prepared commands.

    def prepared(self, tf, expression, at, depth=0):
        """A prepared command's (whether it may be git, its commands, its own
        index: True, False or ("parameter", index))."""
        expression = unwrapped(expression)
        elements = braced_elements(expression)
        if elements is not None:
            fields = prepared_fields(elements)
            return self._prepared_fields(tf, fields, at, depth, None)
        if len(expression) == 1 and expression[0][0] == "name":
            name = expression[0][1]
            function = tf.owner[at] if at < len(tf.owner) else None
            initial, _, _ = declared_values(tf, [name], at)
            if not initial and function is not None and name in function.parameters:
                return ("parameter", function.parameters.index(name))
            fields = {}
            if len(initial) == 1 and initial[0][0] == "elements":
                fields = prepared_fields(initial[0][1])
            elif len(initial) == 1 and initial[0][0] == "expression":
                inner = braced_elements(initial[0][1])
                if inner is None:
                    return self.prepared(tf, initial[0][1], at, depth + 1) if depth < MAX_DEPTH else \
                        (True, {(UNREADABLE, "a prepared command followed too deep")}, False)
                fields = prepared_fields(inner)
            elif initial:
                return (True, {(UNREADABLE, "a prepared command given more than one value")}, False)
            return self._prepared_fields(tf, fields, at, depth, name if function is not None else None)
        call = called_name(expression)
        if call is not None:
            return (True, {(UNREADABLE, "a prepared command made by a call the check does not follow")}, False)
        return (True, {(UNREADABLE, "a prepared command the text cannot follow")}, False)

    def _prepared_fields(self, tf, fields, at, depth, name):
        program = fields.get("program")
        git = True
        if program is not None:
            texts = self.judge_word(tf, program, at, depth)
            git = any(not isinstance(t, str) or t == "git" or t.endswith("/git") for t in texts)
        if name is not None:
            assigned = member_assignment(tf, name, "program", at)
            if assigned is not None:
                texts = self.judge_word(tf, assigned, at, depth)
                git = any(not isinstance(t, str) or t == "git" or t.endswith("/git") for t in texts)
        if name is not None and member_assignment(tf, name, "args", at) is not None or \
                name is not None and "args" not in fields:
            commands = self.list_variable(tf, [name, ".", "args"], at, depth)
        elif "args" in fields:
            prepended, appended = [], []
            if name is not None:
                _, prepended, appended = declared_values(tf, [name, ".", "args"], at)
            if prepended is None:
                commands = {(UNREADABLE, "a prepared command whose first words are put there where the text does "
                                         "not follow them")}
            else:
                commands = self.combined(tf, [("expression", fields["args"])], prepended, appended, at, depth)
        else:
            commands = {(UNREADABLE, "a prepared command without an argument list")}
        own = self.own_index(tf, fields["env"], at, depth) if "env" in fields else False
        if name is not None and own is False:
            own = self.own_index_of_member(tf, name, "env", at)
        return (git, commands, own)

    # Indexes of their own.

    def own_index(self, tf, expression, at, depth=0):
        """Whether options, variables or a value of them pair GIT_INDEX_FILE
        with a value (or set index_file): True, False or ("parameter", index)."""
        if depth > MAX_DEPTH or not expression:
            return False
        if names_own_index(expression):
            return True
        expression = unwrapped(expression)
        if len(expression) == 1 and expression[0][0] == "name":
            name = expression[0][1]
            found = tf.values.of(name, at)
            if found[0] == "parameter":
                return ("parameter", found[1])
            if self.own_index_of_member(tf, name, None, at):
                return True
            if found[0] == "values":
                judged = [self.own_index(tf, value, at, depth + 1) for value in found[1]]
                if judged and all(j is True for j in judged):
                    return True
                params = [j for j in judged if isinstance(j, tuple)]
                if params:
                    return params[0]
            return False
        call = called_name(expression)
        if call is not None:
            outcomes = self.returned(tf, expression, call, at, depth,
                                     lambda f, e, a, d: {("own", self.own_index(f, e, a, d))})
            values = [o[1] for o in outcomes if o[0] == "own"]
            return bool(values) and len(values) == len(outcomes) and all(v is True for v in values)
        return False

    def own_index_of_member(self, tf, name, member, at):
        """Whether the function pairs GIT_INDEX_FILE into name (or its
        member): name.index_file = v, name.env.emplace_back("GIT_INDEX_FILE", v)."""
        function = tf.owner[at] if at < len(tf.owner) else None
        if function is None:
            return False
        toks = tf.toks
        for i in range(function.first, function.last):
            if toks[i][1] != name or toks[i][0] != "name" or toks[i + 1][1] not in (".", "->"):
                continue
            if i > 0 and toks[i - 1][1] in (".", "->"):
                continue
            statement = expression_from(toks, i, (";",))
            words = [v for _, v, _ in statement]
            if len(words) > 3 and words[2] == INDEX_FIELD and words[3] == "=" and words[4:5] not in (["{"], ["\"\""]):
                return True
            if (member is None or member in words[2:3]) and names_own_index(statement):
                return True
        return False


def declared_values(tf, path, at):
    """What the function that holds toks[at] gives a list variable (or a
    member of one, path = ["cmd", ".", "args"]) in its body: ([("elements",
    tokens lists) | ("expression", tokens) | ("unreadable", why)], the words
    put before it, the words added after it, in order); the words put
    before are None where what is put there is not a braced list. At file
    scope (at a constant's name) its initializer."""
    function = tf.owner[at] if at < len(tf.owner) else None
    toks = tf.toks
    name = path[0]
    if function is not None:
        first, last = body_start(tf, function), function.last
    else:
        first, last = at - 1, at + 1
        while last < len(toks) and toks[last][1] not in (";",):
            last = closing(toks, last) + 1 if toks[last][1] in ("(", "[", "{") else last + 1
    initial, prepended, appended = [], [], []
    for i in range(max(first, 0), min(last + 1, len(toks))):
        if toks[i][1] != name or toks[i][0] != "name":
            continue
        if i > 0 and toks[i - 1][1] in (".", "->", "::"):
            continue
        j = i
        for part in path[1:]:
            j += 1
            if j >= len(toks) or toks[j][1] != part:
                j = None
                break
        if j is None or j + 1 >= len(toks):
            continue
        after = toks[j + 1][1]
        before = toks[i - 1] if i > 0 else ("", "", 0)
        typed = len(path) == 1 and (before[0] == "name" and before[1] not in ("return", "case", "else")
                                    or before[1] in (">", "&", "*", "&&", "]"))
        if toks[j + 1][1] == "[" and typed:  # an array: char const* kArgs[] = {...}
            j = closing(toks, j + 1)
            after = toks[j + 1][1] if j + 1 < len(toks) else ""
        if after == "=" and j + 2 < len(toks) and toks[j + 2][1] != "=":
            initial.append(("expression", expression_from(toks, j + 2)))
        elif typed and after == "{":
            initial.append(("elements", split_elements(toks[j + 2:closing(toks, j + 1)])))
        elif typed and after == ":":
            # A range-for's variable: each element of a braced range.
            open_index = next((k for k in range(i - 1, first, -1) if toks[k][1] == "(" and toks[k - 1][1] == "for"),
                              None)
            if open_index is None:
                continue
            elements = braced_elements(toks[j + 2:closing(toks, open_index)])
            if elements is None:
                initial.append(("unreadable", "a list a range-for takes from what the text does not follow"))
            else:
                initial.extend(("expression", element) for element in elements)
        elif typed and after == "(":
            args = split_elements(toks[j + 2:closing(toks, j + 1)])
            initial.append(("expression", args[0]) if len(args) == 1 else
                           ("unreadable", "a list made by a constructor the text cannot follow"))
        elif typed and after in (";", ","):
            initial.append(("elements", []))
        elif after == "." and j + 3 < len(toks) and toks[j + 3][1] == "(":
            member = toks[j + 2][1]
            args = split_elements(toks[j + 4:closing(toks, j + 3)])
            if member in PUSHES and args:
                appended.append(args[0] if len(args) == 1 else [("name", "{", 0)])
            elif member == "insert" and len(args) >= 2:
                position = [v for _, v, _ in args[0]]
                at_begin = "begin" in position and "+" not in position
                if len(args) == 2:
                    elements = braced_elements(args[1])
                    words = elements if elements is not None else [args[1]]
                else:
                    source = args[1]
                    if len(source) >= 4 and source[-3][1] == "begin" and source[-4][1] in (".", "->"):
                        source = source[:-4]
                    words = [("range", source)]
                if at_begin:
                    if prepended is not None and len(args) == 2 and braced_elements(args[1]) is not None \
                            and all(literal(w) is not None for w in words):
                        prepended = words + prepended
                    else:
                        prepended = None
                else:
                    appended.extend(words)
            elif member in ("assign", "swap"):
                prepended = None
    return initial, prepended, appended


def body_start(tf, function):
    """The index of the "{" that opens a function's body."""
    known = tf.bodies.get(id(function))
    if known is None:
        known = function.first
        toks = tf.toks
        for j in range(function.first, function.last):
            if toks[j][1] == "{" and closing(toks, j) == function.last:
                known = j
                break
        tf.bodies[id(function)] = known
    return known


def names_own_index(expression):
    """Whether tokens pair GIT_INDEX_FILE with a value or set the options' index_file."""
    for i, (kind, value, _) in enumerate(expression):
        if kind == "string":
            text = string_content(value)
            if text == INDEX_VARIABLE and i + 1 < len(expression) and expression[i + 1][1] == ",":
                return True
            if text.startswith(INDEX_VARIABLE + "=") and len(text) > len(INDEX_VARIABLE) + 1 \
                    or text == INDEX_VARIABLE + "=" and i + 1 < len(expression) and expression[i + 1][1] == "+":
                return True
        if kind == "name" and value == INDEX_FIELD and i + 1 < len(expression) and expression[i + 1][1] == "=" \
                and i > 0 and expression[i - 1][1] == "." and i + 2 < len(expression) \
                and expression[i + 2][1] not in ("{", "\"\""):
            return True
    return False


def prepared_fields(elements):
    """A prepared command's fields by name: positional or designated."""
    fields = {}
    for index, element in enumerate(elements):
        if len(element) > 2 and element[0][1] == "." and element[1][0] == "name" and element[2][1] == "=":
            fields[element[1][1]] = element[3:]
        elif index < len(PREPARED_FIELDS):
            fields[PREPARED_FIELDS[index]] = element
    return fields


def member_assignment(tf, name, member, at):
    """The last value a function assigns to name.member, or None."""
    function = tf.owner[at] if at < len(tf.owner) else None
    if function is None:
        return None
    toks = tf.toks
    found = None
    for i in range(function.first, function.last - 3):
        if toks[i][1] == name and toks[i + 1][1] == "." and toks[i + 2][1] == member and toks[i + 3][1] == "=" \
                and toks[i - 1][1] not in (".", "->"):
            found = expression_from(toks, i + 4)
    return found


def expression_from(toks, at, ends=(";", ",", ")", "}", "]")):
    """The tokens of the expression that starts at toks[at], up to what ends it."""
    end = at
    while end < len(toks) and toks[end][1] not in ends:
        end = closing(toks, end) + 1 if toks[end][1] in ("(", "[", "{") else end + 1
    return toks[at:end]


def _file_scope_index(tf, name):
    """The index of a constant's name at file scope (a list constant), or None."""
    toks = tf.toks
    for i, (kind, value, _) in enumerate(toks):
        if kind == "name" and value == name and tf.owner[i] is None and i + 1 < len(toks) \
                and toks[i + 1][1] in ("=", "{", "[") and i > 0 and toks[i - 1][1] not in (".", "->", "::"):
            return i
    return None


def index_writing_commands(root):
    """The commands the read guard holds for writing the index they work on
    (kIndexWritingCommands in src/git/read_guard.cpp)."""
    path = f"{root}/src/git/read_guard.cpp"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"kIndexWritingCommands\[\]\s*=\s*\{(.*?)\};", text, re.S)
    if not match:
        raise SystemExit(f"{path}: kIndexWritingCommands not found; the check reads its commands there")
    return set(re.findall(r'"([^"]+)"', match.group(1)))


def writes_index(outcome, writing):
    """Whether a run's outcome is a command that writes the index it works
    on (stash in its changing forms), or one the check cannot read."""
    if outcome[0] == UNREADABLE:
        return True
    if outcome[0] != "command":
        return False
    command, following = outcome[1], outcome[2]
    if command not in writing:
        return False
    return not (command == "stash" and following in ("list", "show"))


def describe(outcome):
    if outcome[0] == UNREADABLE:
        return outcome[1]
    if outcome[0] == "command":
        return f"git {outcome[1]}" + (f" {outcome[2]}" if outcome[1] == "stash" and outcome[2] else "")
    return str(outcome)
