"""Reading C++ text for the checks in this folder: its significant tokens,
with preprocessor lines blanked, its macro definitions, the bracket that
closes another, the functions whose bodies the text holds (with the
namespaces and classes they stand in), the source files below a folder, and
a check of a check against the lines of a case file marked as findings."""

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


def directives(text):
    """The preprocessor directives of a C++ text as (line, text), each with
    its continuation lines joined."""
    result = []
    current = None
    for number, line in enumerate(text.split("\n"), 1):
        if current is None and not line.lstrip().startswith("#"):
            continue
        if current is None:
            current = [number, ""]
        current[1] += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            result.append((current[0], current[1].strip()))
            current = None
    return result


DEFINE = re.compile(r"#\s*define\s+([A-Za-z_][A-Za-z_0-9]*)(\([^)]*\))?(.*)", re.DOTALL)


def macro_definitions(text):
    """The macros a C++ text defines as (name, body tokens, line)."""
    result = []
    for line, directive in directives(text):
        match = DEFINE.match(directive)
        if match:
            result.append((match.group(1), tokens(match.group(3)), line))
    return result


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


class Function:
    """One function body of a text. key names it as its definition does,
    with the classes it is written in ("Connection::open",
    "agent_config::replace_json_file"); full adds the namespaces it stands in
    ("ravel::storage::Connection::open"), template arguments left out;
    signature adds its parameters' types as its text spells them, and the
    qualifiers after them ("ravel::storage::Connection::open(std::string const&, int)");
    parameters names its parameters in order (None for one without a name),
    defaults holds the default of each (None where it has none); line is the line of its
    name; first and last the indexes of the first token of its declaration
    and of the "}" that ends its body."""

    def __init__(self, key, full, line, first, last, parameters=(), types=(), defaults=(), qualifiers=""):
        self.key, self.full, self.line, self.first, self.last = key, full, line, first, last
        self.parameters = list(parameters)
        self.defaults = list(defaults)  # each parameter's default value as tokens, None where it has none
        self.signature = f"{full}({', '.join(types)}){qualifiers}"

    def __repr__(self):
        return f"Function({self.signature!r}, line {self.line})"


SCOPE_KEYWORDS = {"struct", "class", "union", "enum", "namespace", "extern"}
NOT_FUNCTION_NAMES = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
                      "noexcept", "requires", "static_assert", "alignas", "__attribute__"}


def functions(toks):
    """The function bodies of a token list, outermost only (a lambda or a
    local class belongs to the function it is written in), and for each
    token index the Function whose body holds it (None outside any)."""
    owner = [None] * len(toks)
    found = []
    scopes = []  # (index of the closing brace, "namespace" | "class" | "other", name)
    i = 0
    start = 0
    while i < len(toks):
        value = toks[i][1]
        if scopes and i == scopes[-1][0]:
            scopes.pop()
            start = i + 1
        elif value in (";", "}"):
            start = i + 1
        elif value == ":" and i > 0 and toks[i - 1][1] in ("public", "private", "protected"):
            start = i + 1
        elif value in ("(", "["):
            macro = i > 0 and i - 1 == start and toks[i - 1][0] == "name" and toks[i - 1][1].isupper()
            i = closing(toks, i)
            if macro:
                start = i + 1  # a macro invoked at namespace scope ends its own declaration
        elif value == "<" and i > 0 and toks[i - 1][1] == "template":
            i = closing_angle(toks, i) or i  # a template's parameters, whose "class" opens no scope
        elif value == "{":
            declaration = without_template_heads(toks[start:i])
            if member_initializer(declaration):
                i = closing(toks, i)  # a member's braced initializer before a constructor's body
                i += 1
                continue
            scope = opened_scope(declaration)
            if scope is not None:
                scopes.append((closing(toks, i), scope[0], scope[1]))
                start = i + 1
                i += 1
                continue
            end = closing(toks, i)
            parts = declared_function(declaration)
            if parts:
                classes = [name for kind, name in ((s[1], s[2]) for s in scopes) if kind == "class" and name]
                namespaces = [s[2] for s in scopes if s[1] in ("namespace", "class") and s[2]]
                key = "::".join(classes + parts[0])
                full = "::".join(namespaces + parts[0])
                names, types, defaults, after = parameter_list(declaration, parts[2])
                # Its parameters and a constructor's member initializers are its own too.
                function = Function(key, full, parts[1], start, end, names, types, defaults, after)
                found.append(function)
                for j in range(start, end + 1):
                    owner[j] = function
            i = end
            start = i + 1
        i += 1
    return found, owner


def closing_angle(toks, index):
    """The index of the ">" that closes the "<" at toks[index] (">>" closes
    two), brackets inside passed over whole; None when a ";" or a "}" comes
    first (the "<" compares)."""
    depth = 0
    i = index
    while i < len(toks):
        value = toks[i][1]
        if value == "<":
            depth += 1
        elif value in (">", ">>"):
            depth -= len(value)
            if depth <= 0:
                return i
        elif value in ("(", "[", "{"):
            i = closing(toks, i)
        elif value in (";", "}"):
            return None
        i += 1
    return None


def without_template_heads(declaration):
    """declaration without the `template <...>` heads it starts with."""
    while len(declaration) > 1 and declaration[0][1] == "template" and declaration[1][1] == "<":
        end = closing_angle(declaration, 1)
        if end is None:
            break
        declaration = declaration[end + 1:]
    return declaration


def member_initializer(declaration):
    """Whether a brace after declaration initializes a member or a base of a
    constructor (`Foo() : name_{x} {`): the declaration has a parameter list
    followed by ":" and ends with a name or ">"."""
    if not declaration or not (declaration[-1][0] == "name" or declaration[-1][1] == ">"):
        return False
    seen_parameters = False
    depth = 0
    for _, value, _ in declaration:
        if value in ("(", "["):
            depth += 1
        elif value in (")", "]"):
            depth -= 1
            if depth == 0:
                seen_parameters = True
        elif value == ":" and depth == 0 and seen_parameters:
            return True
    return False


def opened_scope(declaration):
    """What a declaration before a brace opens: ("namespace", name),
    ("class", name) or ("other", "") for an enum or extern "C" body; None
    for a function's body or an initializer."""
    for index, (kind, value, _) in enumerate(declaration):
        if value in ("(", "="):
            return None
        if value == "namespace":
            names = [v for k, v, _ in declaration[index + 1:] if k == "name" and v != "inline"]
            return ("namespace", "::".join(names) if names else "(anonymous namespace)")
        if value in ("struct", "class", "union"):
            return ("class", class_name(declaration[index + 1:]))
        if value in ("enum", "extern"):
            return ("other", "")
    return None


def class_name(rest):
    """The name a class head declares (`alignas(8) Foo final : Base`)."""
    name = ""
    depth = 0
    for kind, value, _ in rest:
        if value in ("(", "[", "<"):
            depth += 1
        elif value in (")", "]", ">"):
            depth -= 1
        elif depth == 0 and value == ":":
            break
        elif depth == 0 and kind == "name" and value != "final":
            name = value
    return name


def declared_function(declaration):
    """The name a declaration before a body gives its function, as
    ([qualifiers..., name], line, index of its parameter list's "("), or
    None: the name before the first "(", with its qualifiers, template
    arguments left out."""
    depth = 0
    for index, (kind, value, line) in enumerate(declaration):
        if value == "=" and depth == 0 and not (index > 0 and declaration[index - 1][1] == "operator"):
            return None  # an initializer, a lambda's variable among them
        if value == "<":
            depth += 1
        elif value in (">", ">>"):
            depth -= len(value)
        in_arguments = depth > 0 and "operator" not in (v for _, v, _ in declaration[index - 2:index])
        if value != "(" or index == 0 or in_arguments:
            continue  # not a call's "(", or one inside template arguments (`std::function<void()>`)
        name, at = operator_name(declaration, index)
        if name is None:
            before_kind, before, _ = declaration[index - 1]
            if before_kind != "name" or before in NOT_FUNCTION_NAMES:
                return None
            name, at = before, index - 1
            if at > 0 and declaration[at - 1][1] == "~":
                name, at = "~" + name, at - 1
        return qualifiers(declaration, at) + [name], declaration[at][2], index
    return None


def parameter_list(declaration, open_index):
    """The parameters of the function whose list opens at
    declaration[open_index]: (names, types as spelled, the default of each
    as tokens or None, the qualifiers after the list: " const", " &&")."""
    end = closing(declaration, open_index)
    pieces = [[]]
    depth = 0
    for token in declaration[open_index + 1:end]:
        value = token[1]
        if value in ("(", "[", "{", "<"):
            depth += 1
        elif value in (")", "]", "}", ">"):
            depth -= 1
        elif value == ">>":
            depth -= 2
        if value == "," and depth == 0:
            pieces.append([])
        else:
            pieces[-1].append(token)
    if pieces == [[]] or [t[1] for t in pieces[0]] == ["void"] and len(pieces) == 1:
        pieces = []
    names, types, defaults = [], [], []
    for piece in pieces:
        default = next((i for i, t in enumerate(piece) if t[1] == "="), None)
        defaults.append(None if default is None else piece[default + 1:])
        if default is not None:
            piece = piece[:default]
        name = None
        if len(piece) >= 2 and piece[-1][0] == "name" and piece[-2][1] != "::" \
                and piece[-1][1] not in ("const", "volatile", "int", "char", "long", "short", "unsigned",
                                         "signed", "double", "float", "bool"):
            name = piece[-1][1]
            piece = piece[:-1]
        names.append(name)
        types.append(spelled(piece))
    after = []
    for token in declaration[end + 1:]:
        if token[1] in ("const", "volatile", "&", "&&"):
            after.append(token[1])
        else:
            break
    return names, types, defaults, "".join(" " + v if v[0].isalpha() else v for v in after)


def spelled(toks):
    """Tokens as one text, a space only between two words and after a
    comma ("std::string const&", "std::map<int, int>")."""
    out = ""
    for _, value, _ in toks:
        if out and (out[-1].isalnum() or out[-1] == "_") and (value[0].isalnum() or value[0] == "_"):
            out += " "
        elif out and (value[0].isalnum() or value[0] == "_") and out[-1] in "&*>,":
            out += " "
        out += value
    return out


def operator_name(declaration, index):
    """("operator==", index of "operator") when the "(" at index follows an
    operator's name; (None, None) otherwise."""
    if index >= 1 and declaration[index - 1][1] == "operator":
        return "operator()", index - 1  # operator()( ... the first "(" is the name's
    for back in (1, 2):
        if index > back and declaration[index - back - 1][1] == "operator":
            name = "operator" + "".join(v for _, v, _ in declaration[index - back:index])
            if declaration[index - back][0] == "name":
                name = "operator " + "".join(v for _, v, _ in declaration[index - back:index])
            return name, index - back - 1
    return None, None


def qualifiers(toks, index):
    """The names qualifying the name at toks[index] (`Foo<T>::bar`: ["Foo"])."""
    parts = []
    i = index
    while i > 1 and toks[i - 1][1] == "::":
        j = i - 2
        if toks[j][1] in (">", ">>"):
            depth = 0
            while j >= 0:
                if toks[j][1] in (">", ">>"):
                    depth += len(toks[j][1])
                elif toks[j][1] == "<":
                    depth -= 1
                    if depth <= 0:
                        break
                j -= 1
            j -= 1
        if j < 0 or toks[j][0] != "name":
            break
        parts.insert(0, toks[j][1])
        i = j
    return parts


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
