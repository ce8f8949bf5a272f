"""The call graph of scripts/reads-leave-the-index.py: which function of the
application's may call which, read from the compiled objects and the text.

A function is named by its namespaces, classes and name ("ravel::git::
get_git_diff"; overloads are one function, a lambda or local class belongs
to the function it is written in). Two readings give its calls:

  - The objects' relocations (object_refs.py): every function, table or
    library code made for a lambda of it (std::function's invoker, a
    template of the application's instantiated for it) that refers to
    another function of the application's, whatever the text spelled. A
    table refers to what it holds: a vtable to its class's virtual
    functions, so whoever makes an object of the class (and refers to the
    table) may call them.
  - The text: a call of a function of the same translation unit (a unity
    batch's files, where the compiler needs no relocation for it) or of a
    header's, by its name.

The texts are read only where they may matter: the files whose text names a
function the walk has reached, one name at a time."""

import bisect
import os
import re

from cpp_text import sources
from object_refs import ElfObject, demangle, enclosing_function, local_owners, object_sources
from reads_leave_the_index_runs import TextFile

SYMBOL_PREFIXES = ("vtable for ", "VTT for ", "construction vtable for ", "typeinfo for ", "typeinfo name for ",
                   "guard variable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")
HEADERS = (".h", ".hpp")
# A name a text calls or makes ("name(", "Type{").
CALLED = re.compile(r"([A-Za-z_]\w*)\s*[({]")


def bare(demangled):
    """A demangled name without the words that name a table or thunk of it."""
    for prefix in SYMBOL_PREFIXES:
        if demangled.startswith(prefix):
            return demangled[len(prefix):]
    return demangled


def own_functions(demangled):
    """The application's functions whose code a symbol holds: those whose
    lambdas it is made for (a template of the application's instantiated
    for another function's lambda is that function's code), else the
    function it is."""
    text = bare(demangled)
    if "ravel::" not in text or "::{" not in text and not text.startswith("ravel::"):
        return []  # a library's code, made for none of the application's lambdas
    plain = text.replace("(anonymous namespace)", "@")
    head = plain.split("(", 1)[0]
    if not head.endswith(":") and "operator" not in head and not any(c in head for c in "< {[") \
            and ("(" in plain or plain == head):
        return [head.replace("@", "(anonymous namespace)")]  # a function that is no template, or a lambda of one
    enclosing = enclosing_function(text)
    owners = [o for o in local_owners(text) if o.startswith("ravel::")] if "::{" in text else []
    if owners:
        outer = [o for o in owners if o != enclosing and not made_for_lambda(text, o)]
        return sorted(set(outer or owners))
    return [enclosing] if enclosing.startswith("ravel::") else []


def made_for_lambda(text, owner):
    """Whether owner stands in text as a template whose arguments name a lambda."""
    at = text.find(owner + "<")
    if at < 0:
        return False
    depth = 0
    for i in range(at + len(owner), len(text)):
        c = text[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return "::{" in text[at:i]
    return False


def _word_before(text, at):
    return at > 0 and (text[at - 1].isalnum() or text[at - 1] == "_")


class Tree:
    """The sources of the tree, read as text where asked, and the objects'
    references between the application's functions."""

    def __init__(self, root, paths=None):
        self.root = root
        self.raw = {}
        for path in sources(paths or [os.path.join(root, d) for d in ("src", "app")],
                            (".cpp", ".h", ".hpp", ".cc", ".c")):
            relative = os.path.relpath(os.path.abspath(path), root)
            with open(path, encoding="utf-8", errors="replace") as f:
                self.raw[relative] = f.read()
        self.texts = {}
        self.unit = {}          # file -> the files of its translation unit
        self.calls = {}         # function -> the functions its code refers to
        self.callers = {}       # function -> the functions whose code refers to it
        self.defined = {}       # function -> the objects that define its code
        self.refers = {}        # function -> the symbols (demangled) its code refers to
        self.object_files = {}  # object -> the source files it was compiled from
        self.one_unit = False   # a case file: one translation unit, no objects
        self._named = {}
        self._joined = None

    # The text.

    def text(self, path):
        if path not in self.texts:
            if path in self.raw:
                self.texts[path] = TextFile(path, self.raw[path])
            else:
                with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                    self.texts[path] = TextFile(path, f.read())
        return self.texts[path]

    def naming(self, name, within=None):
        """The files whose text names name before "(" or "{" (among within, else anywhere)."""
        pattern = re.compile(re.escape(name) + r"\s*[({]")
        if within is not None:
            return sorted(p for p in within if p in self.raw and name in self.raw[p]
                          and any(not _word_before(self.raw[p], m.start()) for m in pattern.finditer(self.raw[p])))
        if self._joined is None:
            self._paths = sorted(self.raw)
            self._starts = []
            pieces = []
            at = 0
            for p in self._paths:
                self._starts.append(at)
                pieces.append(self.raw[p])
                at += len(self.raw[p]) + 1
            self._joined = "\n".join(pieces)
        found = set()
        for m in pattern.finditer(self._joined):
            if not _word_before(self._joined, m.start()):
                found.add(self._paths[bisect.bisect_right(self._starts, m.start()) - 1])
        return sorted(found)

    def definitions(self, tf, function, name):
        """(TextFile, Function) for the functions a call of name in function
        may be: those of its translation unit and the headers that define
        one of the name, and those the objects show its code referring to."""
        key = (tf.path, function.full if function else None, name)
        if key in self._named:
            return self._named[key]
        found = []
        unit = self.unit_files(tf.path)
        candidates = set(self.naming(name, within=unit) if unit is not None else self.naming(name))
        for full in self.calls.get(function.full, ()) if function else ():
            if full.split("::")[-1] == name:
                candidates |= set(self.naming(name, within=self.files_of(full)))
        definition = re.compile(re.escape(name) + r"\s*\([^;{}]*\)[^;{}()]*\{")
        headers = [p for p in self.naming(name) if p.endswith(HEADERS) and definition.search(self.raw[p])] \
            if not self.one_unit else []
        for path in sorted(candidates | set(headers)):
            if not (path in self.texts or definition.search(self.raw.get(path, ""))):
                continue
            other = self.text(path)
            found.extend((other, f) for f in other.functions if f.key.split("::")[-1] == name)
        self._named[key] = found
        return found

    def unit_files(self, path):
        """The files compiled with path (its unity batch); None for a
        header, whose functions any file may hold."""
        if self.one_unit:
            return list(self.raw)
        if path.endswith(HEADERS):
            return None
        return self.unit.get(path, [path])

    def same_unit(self, caller_path, callee_path):
        if self.one_unit or callee_path.endswith(HEADERS):
            return True
        return callee_path in (self.unit_files(caller_path) or [])

    def calls_to(self, caller, callee):
        """Whether the objects show caller's code referring to callee's."""
        return callee in self.calls.get(caller, ())

    # The objects.

    def read_objects(self, objects, build_root):
        """Reads the references between the application's functions of objects."""
        elves = [ElfObject(o) for o in objects]
        names = set()
        for elf in elves:
            names |= elf.symbol_names()
        demangled = demangle(n for n in names if n.startswith("_Z"))
        ours = {}
        for name in names:
            text = demangled.get(name, name)
            if "ravel::" in text:
                ours[name] = own_functions(text)
        for obj, elf in zip(objects, elves):
            files = [os.path.relpath(p, self.root) for p in object_sources(obj, build_root, self.root)]
            self.object_files[obj] = files
            for f in files:
                self.unit[f] = files
            for name in elf.defined():
                for function in ours.get(name, ()):
                    self.defined.setdefault(function, set()).add(obj)
            for holder, target in elf.references(lambda n: n in ours):
                holders = ours.get(holder) if holder else None
                if not holders:
                    continue
                for h in holders:
                    self.refers.setdefault(h, set()).add(demangled.get(target, target))
                    for t in ours[target]:
                        if t != h:
                            self.calls.setdefault(h, set()).add(t)
                            self.callers.setdefault(t, set()).add(h)
        return elves, demangled

    def files_of(self, function):
        """The source files of the translation units that define a function the objects name."""
        found = []
        for obj in sorted(self.defined.get(function, ())):
            found.extend(f for f in self.object_files.get(obj, []) if f not in found)
        return found
