"""The values the text reading of scripts/writes-by-path.py follows where a
call's own arguments do not decide what it writes: the flags of an open
built in steps or kept in a variable, the folder descriptor of an *at call,
the command a shell is given with -c (or any option cluster that holds c).

A value is followed through the function's own variables (every assignment
and initializer of the name in its body, compound ones too, and a constant
of the file), into the literals, calls and parameters it is made of. A
parameter is followed to every call of the function in the texts read (by
its name and its count of arguments), and on into that caller's parameters;
what the text cannot follow (a member, a structure's field, a call's
result, a name whose address is taken) is unreadable, and an unreadable
value is a finding, never a pass."""

import re

from cpp_text import closing, closing_angle

# The flags that make an open write: create, truncate, or write (through a link too).
WRITE_FLAGS = {"O_CREAT", "O_TRUNC", "O_WRONLY", "O_RDWR", "O_APPEND", "O_TMPFILE"}
# Assignments that give a name (a part of) its value.
ASSIGNING = {"=", "|=", "&=", "^=", "+=", "-="}
# Calls whose result is a descriptor the program opened: never AT_FDCWD.
OPENED = {"open", "openat", "open_cloexec", "dirfd", "fileno", "dup", "fcntl"}
# Members whose result is a held folder's (or an owned) descriptor.
DESCRIPTORS = {"fd", "get"}
# Shells, by the name of the program.
SHELLS = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish", "busybox"}
# A shell's option cluster that asks it to run its next argument: -c, -lc, -ec, -xc, ...
COMMAND_OPTION = re.compile(r"-[A-Za-z]*c[A-Za-z]*")
# Wrappers that hand their argument on as it is.
PASSING = {"move", "forward", "string", "string_view", "c_str", "data", "static_cast", "const_cast"}
# A shell's redirection of an output into a file ("> name", ">> name", "2> name";
# not "2>&1", nor into /dev/null).
REDIRECTION = re.compile(r"(?<![-=<>])(?:&>|>>?\|?)(?![&=>])[ \t]*(?!/dev/null\b)")

# The commands a shell runs that make, write, move or remove what they are
# given ("rm -rf ", "| tee ", "tar -C "), at a command's start: the string's,
# or after a separator, a pipe, a subshell or a command substitution.
WRITING_COMMAND = re.compile(
    r"(?:^|[;&|(`\n]|\$\(|\b(?:then|do|else)\s)\s*(?:(?:sudo|exec|command|nohup|xargs(?:\s+-\S+)*)\s+)*"
    r"(rm|rmdir|cp|mv|ln|tee|mkdir|touch|chmod|chown|truncate|install|rsync|unzip|dd(?=\s[^;&|]*\bof=)"
    r"|tar(?=\s(?:[^;&|]*\s)?(?:-C|--directory|-?[A-Za-z]*[xc][A-Za-z]*f\b|--extract|--create)))(?=\s|$)")
# The prefix of the path of one of the process's own descriptors.
OWN_DESCRIPTOR = "/proc/self/fd/"

PATH = "path"              # a value that names a path: AT_FDCWD, a redirection
UNREADABLE = "unreadable"  # a value the text cannot follow


def string_content(literal):
    """The characters of a string literal, its quotes and prefix left out."""
    if literal.endswith(")\"") and "R\"" in literal[:4]:
        start = literal.index("(") + 1
        return literal[start:literal.rindex(")")]
    return literal[literal.index('"') + 1:-1]


def split_top(toks, separators):
    """toks split at the separators that stand outside brackets."""
    parts = [[]]
    depth = 0
    for token in toks:
        value = token[1]
        if value in ("(", "[", "{"):
            depth += 1
        elif value in (")", "]", "}"):
            depth -= 1
        if depth == 0 and value in separators:
            parts.append([])
        else:
            parts[-1].append(token)
    return [part for part in parts if part]


def without_conditions(arg):
    """The tokens of an expression without the conditions of its ?: choices."""
    out = []
    starts = [0]
    for token in arg:
        if token[1] == "(":
            starts.append(len(out) + 1)
        elif token[1] == ")" and len(starts) > 1:
            starts.pop()
        elif token[1] == "?":
            del out[starts[-1]:]
            continue
        out.append(token)
    return out


class Values:
    """What one text's functions give their names: read from the tokens of
    a source, each function's body holding the assignments of its names."""

    def __init__(self, toks, owner):
        self.toks = toks
        self.owner = owner
        self._cache = {}

    def of(self, name, at):
        """("values", [token lists]) for a name used at toks[at]: every
        value its function (or, for a constant, the file) gives it, and for
        a parameter of a lambda the function keeps in a variable, what each
        call of that variable gives it; ("parameter", index) for a parameter
        of the function; (UNREADABLE,) when the text shows no value or the
        name may change unseen (a lambda handed on, or one never called)."""
        function = self.owner[at] if at < len(self.owner) else None
        lambda_ = self._lambda_with(name, at, function)
        key = (name, id(function), lambda_[0] if lambda_ else None)
        if key not in self._cache:
            self._cache[key] = (self._lambda_arguments(lambda_, name, function) if lambda_
                               else self._read(name, function))
        return self._cache[key]

    def _lambdas(self, function):
        """The lambdas of a function: (index of "[", of the body's "{", of
        its "}", their parameters' names)."""
        key = ("lambdas", id(function))
        if key not in self._cache:
            toks = self.toks
            found = []
            for i in range(function.first, function.last):
                if toks[i][1] != "[" or toks[i - 1][0] == "name" or toks[i - 1][1] in ("]", ")", "[", "operator"):
                    continue
                end = closing(toks, i)
                if end + 1 >= len(toks) or toks[end + 1][1] != "(":
                    continue
                params_end = closing(toks, end + 1)
                body = params_end + 1
                while body < function.last and toks[body][1] not in ("{", ";", ")", ","):
                    angle = closing_angle(toks, body) if toks[body][1] == "<" else None
                    body = angle + 1 if angle else body + 1  # a trailing return type's template arguments
                if toks[body][1] != "{":
                    continue
                names = []
                for part in split_top(toks[end + 2:params_end], (",",)):
                    part = split_top(part, ("=",))[0] if part else part
                    names.append(part[-1][1] if part and part[-1][0] == "name" else None)
                found.append((i, body, closing(toks, body), names))
            self._cache[key] = found
        return self._cache[key]

    def _lambda_with(self, name, at, function):
        """The innermost lambda of function whose parameter name is and whose body holds toks[at]."""
        if function is None:
            return None
        held = [lam for lam in self._lambdas(function) if lam[1] < at < lam[2] and name in lam[3]]
        return max(held, key=lambda lam: lam[1]) if held else None

    def _lambda_arguments(self, lambda_, name, function):
        """What the calls of a lambda kept in a variable give its parameter
        name: ("values", [each call's argument]), or (UNREADABLE,) where the
        lambda is kept in no variable, never called, or handed on."""
        toks = self.toks
        start, _, end, names = lambda_
        position = names.index(name)
        if not (start >= 2 and toks[start - 1][1] == "=" and toks[start - 2][0] == "name"):
            return (UNREADABLE,)
        variable = toks[start - 2][1]
        given = []
        for i in range(end + 1, function.last):
            if toks[i][0] != "name" or toks[i][1] != variable or toks[i - 1][1] in (".", "->", "::"):
                continue
            if toks[i + 1][1] != "(":
                return (UNREADABLE,)  # handed on: called where the text does not follow
            args = split_top(toks[i + 2:closing(toks, i + 1)], (",",))
            if position >= len(args):
                return (UNREADABLE,)
            given.append(args[position])
        return ("values", given) if given else (UNREADABLE,)

    def _read(self, name, function):
        toks = self.toks
        if function is not None:
            first, last = function.first, function.last
            values = self._assignments(name, first, last)
            if values is None:
                return (UNREADABLE,)
            if values:
                return ("values", values)
            if name in function.parameters:
                return ("parameter", function.parameters.index(name))
        values = []
        for i, (kind, value, _) in enumerate(toks):
            if value == name and self.owner[i] is None and i + 1 < len(toks) and toks[i + 1][1] in ("=", "{", "["):
                values.extend(self._assignments(name, i, i + 1) or [])
        return ("values", values) if values else (UNREADABLE,)

    def _assignments(self, name, first, last):
        """The values given to name between toks[first] and toks[last], or
        None when its address is taken or it is stepped (++, --)."""
        toks = self.toks
        values = []
        for i in range(first, min(last + 1, len(toks) - 1)):
            kind, value, _ = toks[i]
            if kind != "name" or value != name:
                continue
            before = toks[i - 1][1] if i > 0 else ""
            if before in (".", "->", "::"):
                continue
            after = toks[i + 1][1]
            if before in ("++", "--") or after in ("++", "--"):
                return None
            if after == "[" and (toks[i - 1][0] == "name" or before in ("*", "&")):
                # An array declared (`constexpr char kMode[] = "rb"`): its initializer.
                bound = closing(toks, i + 1)
                if bound + 1 < len(toks) and toks[bound + 1][1] in ("=", "{"):
                    i, after = bound, toks[bound + 1][1]
                    before = ""
            if before == "&" and i > 1 and toks[i - 2][0] not in ("name", "number") \
                    and toks[i - 2][1] not in (")", "]"):
                return None  # its address taken: changed where the text does not show
            if after in ASSIGNING:
                end = i + 2
                while end < len(toks) and toks[end][1] not in (";", ",", ")", "}"):
                    end = closing(toks, end) + 1 if toks[end][1] in ("(", "[", "{") else end + 1
                values.append(toks[i + 2:end])
            elif after in ("{", "(") and (toks[i - 1][0] == "name" or before in (">", "&", "*")) \
                    and before not in ("return", "case", "new", "else"):
                end = closing(toks, i + 1)
                values.append(toks[i + 2:end])
        return values


def judge_flags(values, arg, at, seen=()):
    """Whether open flags ask to write, create, truncate or append, or are
    not to be read: a name the text cannot follow, a number, nothing."""
    if not arg:
        return True
    for kind, value, _ in without_conditions(arg):
        if kind == "number" and value != "0":
            return True
        if kind == "name" and value in WRITE_FLAGS:
            return True
        if kind != "name" or value.startswith("O_") or value in ("static_cast", "int", "unsigned", "constexpr"):
            continue
        if value in seen:
            continue  # its other values are being judged already
        found = values.of(value, at)
        if found[0] != "values" or any(judge_flags(values, v, at, seen + (value,)) for v in found[1]):
            return True
    return False


def judge_folder(values, arg, at, seen=()):
    """What a folder descriptor given to an *at call is: a set of PATH
    (AT_FDCWD), UNREADABLE, and ("parameter", index); empty for a held
    folder's descriptor (a member fd() or get() of a handle, a descriptor
    just opened, a member of the class)."""
    result = set()
    for choice in split_top(without_conditions(arg), (":",)):
        choice = unwrapped(choice)
        names = [v for k, v, _ in choice if k == "name"]
        if "AT_FDCWD" in names:
            result.add(PATH)
        elif len(choice) >= 3 and choice[-1][1] == ")" and choice[-2][1] == "(" and choice[-3][1] in DESCRIPTORS \
                and len(choice) > 3 and choice[-4][1] in (".", "->"):
            continue
        elif opened_here(choice):
            continue
        elif len(choice) == 1 and choice[0][0] == "name":
            name = choice[0][1]
            if name.endswith("_") and name not in seen:
                found = values.of(name, at)
                if found[0] == "values" and any(judge_folder(values, v, at, seen + (name,)) & {PATH}
                                                for v in found[1]):
                    result.add(PATH)
                continue  # a member of the class: the folder its object holds
            result |= followed(values, name, at, seen, judge_folder)
        else:
            result.add(UNREADABLE)
    return result


def stream_mode_writes(values, arg, at, seen=()):
    """Whether a stream's open mode asks to write (out, app, trunc) or
    cannot be read (a variable the text does not follow, another type's
    constant)."""
    if not arg:
        return True
    for i, (kind, value, _) in enumerate(without_conditions(arg)):
        if kind == "number":
            return True
        if kind != "name" or (i + 1 < len(arg) and arg[i + 1][1] == "::"):
            continue  # a qualifier (std::, ios::)
        if value in ("out", "app", "trunc"):
            return True
        if value in ("in", "binary", "ate", "noreplace", "openmode", "static_cast"):
            continue
        if i > 0 and arg[i - 1][1] == "::":
            return True  # another type's constant
        if value in seen:
            continue
        found = values.of(value, at)
        if found[0] != "values" or any(stream_mode_writes(values, v, at, seen + (value,)) for v in found[1]):
            return True
    return False


def opened_here(toks):
    """Whether an expression is a call that opens a descriptor (::openat(...), dirfd(...))."""
    i = 0
    while i + 1 < len(toks) and (toks[i][1] == "::" or toks[i + 1][1] == "::"):
        i += 1
    return (i + 1 < len(toks) and toks[i][1] in OPENED and toks[i + 1][1] == "("
            and closing(toks, i + 1) == len(toks) - 1)


def writing_commands(text):
    """The commands a shell's command text runs that write what they are given."""
    return [match.group(1) for match in WRITING_COMMAND.finditer(text)]


def judge_command(values, arg, at, seen=()):
    """What a command handed to a shell is: a set of PATH (a redirection
    into a file), ("runs", command) for a command that writes what it is
    given (rm, cp, mv, tee, tar -C, ...), UNREADABLE and ("parameter",
    index); empty for a command that writes nothing (its literals redirect
    nowhere and run no writer, and the rest is quoted by a quoting helper)."""
    result = set()
    for part in split_top(without_conditions(arg), ("+", ":")):
        part = unwrapped(part)
        if all(k in ("string", "raw") for k, _, _ in part):
            text = "".join(string_content(v) for _, v, _ in part)
            if REDIRECTION.search(text):
                result.add(PATH)
            result |= {("runs", command) for command in writing_commands(text)}
            continue
        head = [v for _, v, _ in part[:4]]
        if part[0][0] == "name" and "quote" in part[0][1] and len(part) > 1 and part[1][1] == "(":
            continue  # one word, quoted for the shell
        if head[:3] in (["fmt", "::", "format"], ["std", "::", "format"]) and len(part) > 4 and part[3][1] == "(":
            for piece in split_top(part[4:closing(part, 3)], (",",)):
                result |= judge_command(values, piece, at, seen)
            continue
        if len(part) == 1 and part[0][0] == "name":
            result |= followed(values, part[0][1], at, seen, judge_command)
            continue
        result.add(UNREADABLE)
    return result


def judge_mode(values, arg, at, seen=()):
    """Whether an fopen mode asks to write (w, a, +) or cannot be read: a
    literal, or a name whose every value (a constant of the file, a
    variable of the function) is one that does not write."""
    arg = unwrapped(without_conditions(arg))
    choices = split_top(arg, (":",))
    if len(choices) > 1:
        return any(judge_mode(values, choice, at, seen) for choice in choices)
    if arg and all(k in ("string", "raw") for k, _, _ in arg):
        return any(c in "wa+" for c in "".join(string_content(v) for _, v, _ in arg))
    if len(arg) == 1 and arg[0][0] == "name" and arg[0][1] not in seen:
        found = values.of(arg[0][1], at)
        return found[0] != "values" or any(judge_mode(values, v, at, seen + (arg[0][1],)) for v in found[1])
    return True


def judge_missing(values, arg, at, seen=()):
    """What a Missing handed to a folder's opener is: {PATH} for one that
    makes what is missing (Missing::Create), empty for Missing::Fail,
    UNREADABLE, or ("parameter", index)."""
    result = set()
    for choice in split_top(without_conditions(arg), (":",)):
        choice = unwrapped(choice)
        names = [v for k, v, _ in choice if k == "name"]
        if names[-1:] == ["Create"]:
            result.add(PATH)
        elif names[-1:] == ["Fail"]:
            continue
        elif len(choice) == 1 and choice[0][0] == "name":
            result |= followed(values, choice[0][1], at, seen, judge_missing)
        else:
            result.add(UNREADABLE)
    return result


def own_descriptor(values, arg, at, seen=()):
    """Whether a name given with AT_FDCWD is the path of one of the
    process's own descriptors ("/proc/self/fd/N", made by a format or a
    concatenation, or kept in a variable made so): what it links is the
    file the descriptor holds, not what a path leads to."""
    arg = unwrapped(arg)
    head = [v for _, v, _ in arg[:4]]
    if head[:3] in (["fmt", "::", "format"], ["std", "::", "format"]) and head[3:] == ["("]:
        arg = arg[4:]
    if arg and arg[0][0] in ("string", "raw"):
        return string_content(arg[0][1]).startswith(OWN_DESCRIPTOR)
    if len(arg) == 1 and arg[0][0] == "name" and arg[0][1] not in seen:
        found = values.of(arg[0][1], at)
        return found[0] == "values" and bool(found[1]) and all(
            own_descriptor(values, v, at, seen + (arg[0][1],)) for v in found[1])
    return False


def followed(values, name, at, seen, judge):
    """What a name's values are, judged by judge."""
    if name in seen:
        return set()
    found = values.of(name, at)
    if found[0] == "parameter":
        return {found}
    if found[0] != "values":
        return {UNREADABLE}
    result = set()
    for value in found[1]:
        result |= judge(values, value, at, seen + (name,))
    return result


def unwrapped(toks):
    """An expression without the calls that hand their argument on as it is
    (std::move(x), std::string(x), x.c_str(), (x), *x)."""
    while toks:
        if toks[0][1] in ("*", "&") and len(toks) > 1:
            toks = toks[1:]
        elif toks[0][1] == "(" and closing(toks, 0) == len(toks) - 1:
            toks = toks[1:-1]
        elif len(toks) >= 3 and toks[-1][1] == ")" and toks[-2][1] == "(" and toks[-3][1] in ("c_str", "data") \
                and len(toks) > 3 and toks[-4][1] in (".", "->"):
            toks = toks[:-4]
        else:
            i = 0
            while i + 1 < len(toks) and toks[i][0] == "name" and toks[i + 1][1] == "::":
                i += 2
            if i < len(toks) and toks[i][1] in PASSING:
                j = i + 1
                if j < len(toks) and toks[j][1] == "<":
                    while j < len(toks) and toks[j][1] != ">":
                        j += 1
                    j += 1
                if j < len(toks) and toks[j][1] == "(" and closing(toks, j) == len(toks) - 1:
                    toks = toks[j + 1:-1]
                    continue
            return toks
    return toks


def starts_shell(toks, function):
    """Whether a function's body names a shell: a literal naming a shell
    program, or a name of a shell's ("command_shell_program", "user_login_shell")."""
    for kind, value, _ in toks[function.first:function.last + 1]:
        if kind in ("string", "raw"):
            text = string_content(value)
            if text.rsplit("/", 1)[-1] in SHELLS:
                return True
        elif kind == "name" and "shell" in value.lower() and "quote" not in value.lower():
            return True
    return False


def shell_commands(toks, owner):
    """The commands handed to a shell with a -c cluster in a function that
    names a shell, as (index of the option, the command's tokens or None
    where none follows it)."""
    found = []
    shells = {}
    for i, (kind, value, _) in enumerate(toks):
        function = owner[i]
        if kind != "string" or function is None or not COMMAND_OPTION.fullmatch(string_content(value)):
            continue
        if i == 0 or toks[i - 1][1] not in ("{", ",", "("):
            continue  # compared or printed, not handed on
        if id(function) not in shells:
            shells[id(function)] = starts_shell(toks, function)
        if not shells[id(function)]:
            continue
        after = toks[i + 1][1] if i + 1 < len(toks) else ""
        if after == ",":
            end = i + 2
            while end < len(toks) and toks[end][1] not in (",", "}", ")"):
                end = closing(toks, end) + 1 if toks[end][1] in ("(", "[", "{") else end + 1
            found.append((i, toks[i + 2:end]))
        elif after == ")":
            # argv.push_back("-c"); argv.push_back(command);
            j = i + 2
            while j < function.last and toks[j][1] not in ("push_back", "emplace_back"):
                j += 1
            if j < function.last and toks[j + 1][1] == "(":
                found.append((i, toks[j + 2:closing(toks, j + 1)]))
            else:
                found.append((i, None))
    return found
