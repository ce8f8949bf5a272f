"""Reading compiled objects for the checks in this folder: which function
(or table) of an ELF object refers to which symbol, read from the object's
relocations, whatever the source spelled; the demangled names of symbols; and
the source function a demangled name belongs to; and a build's objects:
their list, the sources each was compiled from, and the translation units of
src/ and app/ a list misses.

Only 64-bit little-endian relocatable ELF objects (x86-64, AArch64) are read,
with the section table, the symbol table and the relocation sections of what
the program loads; debug information is never read."""

import functools
import json
import os
import re
import shlex
import struct
import subprocess

SHT_SYMTAB = 2
SHT_RELA = 4
SHT_SYMTAB_SHNDX = 18
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
STT_OBJECT = 1
STT_FUNC = 2
STT_SECTION = 3
SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00
SHN_XINDEX = 0xFFFF
EM_X86_64 = 62
# x86-64's relocations relative to the place (PC32, PLT32, GOTPCREL, GOTPCRELX,
# REX_GOTPCRELX): their addend counts from the end of the 4-byte field.
X86_64_RELATIVE = {2, 4, 9, 41, 42}
# Sections the program loads that hold no code or data of its own: the
# unwinding tables name every function.
NOT_CODE = (".eh_frame", ".gcc_except_table", ".note")


class ObjectError(Exception):
    """An object the reader cannot read."""


class ElfObject:
    """The sections and symbols of one relocatable ELF object."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:4] != b"\x7fELF":
            raise ObjectError(f"{path}: not an ELF object")
        if data[4] != 2 or data[5] != 1:
            raise ObjectError(f"{path}: only 64-bit little-endian objects are read")
        e_type, self.machine = struct.unpack_from("<HH", data, 16)
        if e_type != 1:
            raise ObjectError(f"{path}: not a relocatable object")
        (shoff,) = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        first = self._section_header(shoff, 0)
        if shnum == 0:
            shnum = first[5]  # more sections than the header counts: the count is in section 0
        if shstrndx == SHN_XINDEX:
            shstrndx = first[6]
        self.sections = [self._section_header(shoff + i * shentsize, 0) for i in range(shnum)]
        names = self.sections[shstrndx]
        self.section_names = [self._string(names[4], s[0]) for s in self.sections]
        if any(n.startswith(".gnu.lto_") for n in self.section_names) and not any(
                s[2] & SHF_EXECINSTR for s in self.sections):
            raise ObjectError(f"{path}: holds link-time optimisation's bytecode, not machine code; "
                              "build without -flto")
        self.symbols = self._read_symbols()

    def _section_header(self, offset, _):
        # name, type, flags, addr, offset, size, link, info, addralign, entsize
        return struct.unpack_from("<IIQQQQIIQQ", self.data, offset)

    def _string(self, table_offset, index):
        start = table_offset + index
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("utf-8", "replace")

    def _read_symbols(self):
        """[(name, type, section index, value, size)] of the symbol table."""
        table = next((s for s in self.sections if s[1] == SHT_SYMTAB), None)
        if table is None:
            return []
        strings = self.sections[table[6]][4]
        count = table[5] // 24
        extended = None
        for s in self.sections:
            if s[1] == SHT_SYMTAB_SHNDX:
                extended = struct.unpack_from(f"<{count}I", self.data, s[4])
        result = []
        names = {}
        for index, (name, info, _, shndx, value, size) in enumerate(
                struct.iter_unpack("<IBBHQQ", self.data[table[4]:table[4] + count * 24])):
            if shndx == SHN_XINDEX and extended is not None:
                shndx = extended[index]
            elif SHN_LORESERVE <= shndx:
                shndx = -1  # absolute or common: in no section of the object
            text = names.get(name)
            if text is None:
                text = self._string(strings, name) if name else ""
                names[name] = text
            result.append((text, info & 0xF, shndx, value, size))
        return result

    def symbol_names(self):
        """The names of the symbols the object defines or refers to."""
        return {s[0] for s in self.symbols if s[0] and s[1] != STT_SECTION}

    def defined(self):
        """The names of the functions and data the object defines."""
        return {s[0] for s in self.symbols if s[0] and s[2] > 0 and s[1] in (STT_FUNC, STT_OBJECT)}

    def references(self, wanted):
        """(holder, target) for each relocation in what the program loads whose
        target is named and wanted(name) holds: holder is the function or data
        symbol whose bytes hold the relocation (None when none does). A
        relocation against a section (how the assembler refers to a local
        function or table) names what stands at its offset there."""
        holders = {}
        for name, kind, shndx, value, size in self.symbols:
            if name and shndx > 0 and kind in (STT_FUNC, STT_OBJECT):
                holders.setdefault(shndx, []).append((value, value + max(size, 1), name))
        for spans in holders.values():
            spans.sort()
        found = set()
        for header in self.sections:
            if header[1] != SHT_RELA:
                continue
            target_section = header[7]
            if target_section >= len(self.sections) or not self.sections[target_section][2] & SHF_ALLOC:
                continue
            if self.section_names[target_section].startswith(NOT_CODE):
                continue
            spans = holders.get(target_section, [])
            start, size = header[4], header[5]
            for offset, info, addend in struct.iter_unpack("<QQq", self.data[start:start + size]):
                symbol = info >> 32
                if symbol >= len(self.symbols):
                    continue
                name, kind, shndx = self.symbols[symbol][0], self.symbols[symbol][1], self.symbols[symbol][2]
                if kind == STT_SECTION:
                    relative = self.machine == EM_X86_64 and (info & 0xFFFFFFFF) in X86_64_RELATIVE
                    name = holder_at(holders.get(shndx, []), addend + 4 if relative else addend)
                if not name or not wanted(name):
                    continue
                found.add((holder_at(spans, offset), name))
        return found


def holder_at(spans, offset):
    """The name of the span of spans (sorted (start, end, name)) that holds offset."""
    low, high = 0, len(spans)
    while low < high:
        middle = (low + high) // 2
        if spans[middle][0] <= offset:
            low = middle + 1
        else:
            high = middle
    for i in range(low - 1, max(low - 8, -1), -1):  # spans may nest (aliases of one function)
        start, end, name = spans[i]
        if start <= offset < end:
            return name
    return None


def demangle(names):
    """{name: demangled name} for names, read by c++filt in one run."""
    names = sorted(set(names))
    if not names:
        return {}
    result = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                            check=True)
    lines = result.stdout.split("\n")
    if len(lines) < len(names):
        raise ObjectError("c++filt answered fewer names than it was given")
    return dict(zip(names, lines))


SIGNIFICANT = re.compile(r"operator(?:\(\)|\[\]|[-+*/%^&|~!=<>,]+| [\w:\[\]]+)?|[<>(){}\[\] ]")
COUNTED = re.compile(SIGNIFICANT.pattern[:-1] + ",]")


@functools.lru_cache(maxsize=None)
def enclosing_function(demangled):
    """The qualified name, without template arguments, parameters or return
    type, of the function a demangled name belongs to: a lambda, a local
    class or a clone belongs to the function it is written in.
    "ravel::Foo::open(std::string const&) [clone .cold]" is "ravel::Foo::open";
    "ravel::run()::{lambda()#1}::operator()() const" is "ravel::run"."""
    text = demangled
    while text.endswith("]") and " [clone " in text:
        text = text[:text.rindex(" [clone ")]
    text = re.sub(r"\[abi:[^\]]*\]", "", text).replace("(anonymous namespace)", "@anonymous")
    depth = 0
    end = len(text)
    last_space = -1
    for match in SIGNIFICANT.finditer(text):
        c = match.group(0)
        if c.startswith("operator"):
            continue
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == "(" and depth == 0:
            end = match.start()
            break
        elif c == " " and depth == 0:
            last_space = match.start()
    head = text[last_space + 1:end]
    return strip_template_arguments(head).replace("@anonymous", "(anonymous namespace)")


def parameter_count(demangled):
    """How many parameters the outermost function of a demangled name takes
    ("ravel::f(int, std::string const&)::{lambda()#1}" takes 2); None for a
    name that shows no parameter list (a C function's)."""
    depth = 0
    start = None
    count = 0
    for match in COUNTED.finditer(demangled):
        c = match.group(0)
        if c.startswith("operator") or c == " ":
            continue
        if start is None:
            if c in "<{[":
                depth += 1
            elif c in ">}]":
                depth -= 1
            elif c == "(" and depth == 0:
                start = match.end()
            continue
        if c in "<{[(":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == ")":
            if depth == 0:
                inside = demangled[start:match.start()].strip()
                return 0 if inside in ("", "void") else count + 1
            depth -= 1
        elif c == "," and depth == 0:
            count += 1
    return None


def local_owners(demangled):
    """The functions whose lambdas or local classes a demangled name names
    (a library's template instantiated for one, as std::function's invoker
    of a lambda is): "std::_Function_handler<void (), ravel::run()::{lambda()#1}>::_M_invoke"
    names "ravel::run"."""
    owners = []
    start = 0
    while True:
        at = demangled.find("::{", start)
        if at < 0:
            return owners
        start = at + 3
        end = at
        if demangled.endswith(" const", 0, end):
            end -= len(" const")
        if end == 0 or demangled[end - 1] != ")":
            continue
        depth = 0
        i = end - 1
        while i >= 0:
            if demangled[i] == ")":
                depth += 1
            elif demangled[i] == "(":
                depth -= 1
                if depth == 0:
                    break
            i -= 1
        name_end = i
        depth = 0
        i -= 1
        while i >= 0:
            c = demangled[i]
            if c == ">":
                depth += 1
            elif c == "<":
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and not (c.isalnum() or c in "_:~"):
                break
            i -= 1
        name = demangled[i + 1:name_end]
        if name and not name.startswith("::"):
            owners.append(strip_template_arguments(name))


def strip_template_arguments(name):
    """name without its template argument lists (an operator< kept)."""
    if "<" not in name:
        return name
    out = []
    depth = 0
    at = 0
    for match in SIGNIFICANT.finditer(name):
        c = match.group(0)
        if c.startswith("operator"):
            continue
        if c == "<":
            if depth == 0:
                out.append(name[at:match.start()])
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                at = match.end()
    if depth == 0:
        out.append(name[at:])
    return "".join(out)


# A build's objects.

def read_object_list(path):
    with open(path, encoding="utf-8") as f:
        objects = [os.path.normpath(line.strip()) for line in f if line.strip()]
    missing = [o for o in objects if not os.path.isfile(o)]
    if not objects or missing:
        raise ObjectError(f"{path}: {len(missing)} of {len(objects)} objects missing (build first)")
    return objects


def unlisted_units(objects, build_root, root):
    """The translation units of src/ and app/ the build compiles (as its
    compile_commands.json beside the list says) whose object the list does
    not hold, as (source, object): a unit whose file, or a file its unity
    batch includes, stands in src/ or app/, or whose object the build makes
    below its src/ or app/ (a generated source of theirs)."""
    path = os.path.join(build_root, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            commands = json.load(f)
    except (OSError, ValueError) as error:
        raise ObjectError(f"{path}: cannot be read ({error}); the object list is checked against it")
    listed_objects = set(objects)
    ours = tuple(os.path.join(base, folder) + os.sep for base in (root, build_root) for folder in ("src", "app"))
    found = []
    for command in commands:
        words = command.get("arguments") or shlex.split(command.get("command", ""))
        output = command.get("output") or (words[words.index("-o") + 1] if "-o" in words[:-1] else None)
        directory = command.get("directory", build_root)
        source = os.path.normpath(os.path.join(directory, command.get("file", "")))
        if output is None:
            raise ObjectError(f"{path}: the command of {source} names no object")
        obj = os.path.normpath(os.path.join(directory, output))
        files = [source]
        if source.startswith(build_root + os.sep) and os.path.isfile(source):
            with open(source, encoding="utf-8", errors="replace") as f:
                files += [os.path.join(root, m) for m in re.findall(r'^#include "([^"]+)"', f.read(), re.M)]
        if (obj.startswith(ours[2:]) or any(os.path.normpath(f).startswith(ours[:2]) for f in files)) \
                and obj not in listed_objects:
            found.append((source, obj))
    return found


def object_sources(obj, build_root, root):
    """The source files an object was compiled from: a unity batch's files,
    or the one file its path names."""
    parts = os.path.normpath(obj).split(os.sep)
    if "CMakeFiles" not in parts:
        return []
    at = parts.index("CMakeFiles")
    folder = os.sep.join(parts[:at])
    rest = os.sep.join(parts[at + 2:])[:-len(".o")]
    generated = os.path.join(folder, rest)
    if os.path.isfile(generated):
        with open(generated, encoding="utf-8") as f:
            return [os.path.join(root, m) for m in re.findall(r'#include "([^"]+)"', f.read())]
    relative = os.path.relpath(folder, build_root)
    return [os.path.normpath(os.path.join(root, relative, rest.replace("__", "..")))]
