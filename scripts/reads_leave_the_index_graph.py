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

import concurrent.futures
import os
import re

from cpp_text import sources
from object_refs import ElfObject, demangle, enclosing_function, local_owners, object_sources
from reads_leave_the_index_runs import TextFile

SYMBOL_PREFIXES = ("vtable for ", "VTT for ", "construction vtable for ", "typeinfo for ", "typeinfo name for ",
                   "guard variable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")
HEADERS = (".h", ".hpp")
# A name a text calls or makes ("name(", "Type{").
CALLED = re.compile(r"\b(\w+)\s*[({]")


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
        self._index = None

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
        if self._index is None:
            self._index = {}
            for path, text in self.raw.items():
                for called in set(CALLED.findall(text)):
                    self._index.setdefault(called, set()).add(path)
        found = self._index.get(name, set())
        return sorted(found if within is None else found.intersection(within))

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

    def read_objects(self, objects, build_root, symbols=(), prefixes=(), while_reading=None):
        """Reads the references between the application's functions of
        objects, and to the C symbols named and the application's functions
        whose names start with prefixes (refers); several processes
        read them where the machine has more than one core, while this one
        runs while_reading."""
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
        workers = min(len(objects), max(1, min(cores, 4)))
        if workers > 1:
            chunks = [objects[i::workers] for i in range(workers)]
            with concurrent.futures.ProcessPoolExecutor(workers) as pool:
                futures = [pool.submit(read_chunk, chunk, build_root, self.root, set(symbols), prefixes) for chunk in chunks]
                if while_reading:
                    while_reading()
                results = [record for future in futures for record in future.result()]
        else:
            if while_reading:
                while_reading()
            results = read_chunk(objects, build_root, self.root, set(symbols), prefixes)
        for obj, files, defined, edges, refers in results:
            self.object_files[obj] = files
            for f in files:
                self.unit[f] = files
            for function in defined:
                self.defined.setdefault(function, set()).add(obj)
            for h, t in edges:
                self.calls.setdefault(h, set()).add(t)
                self.callers.setdefault(t, set()).add(h)
            for h, target in refers:
                self.refers.setdefault(h, set()).add(target)

    def files_of(self, function):
        """The source files of the translation units that define a function the objects name."""
        found = []
        for obj in sorted(self.defined.get(function, ())):
            found.extend(f for f in self.object_files.get(obj, []) if f not in found)
        return found


def read_chunk(objects, build_root, root, symbols, prefixes=()):
    """For each object: (object, its source files, the functions whose
    code it holds that refer to others, the calls between the application's
    functions it shows, (function, symbol) for each reference to one of
    symbols or to a function of the application's whose name starts with
    one of prefixes)."""
    prefixes = tuple(prefixes)
    elves = [ElfObject(o) for o in objects]
    names = set()
    for elf in elves:
        names |= elf.symbol_names()
    demangled = demangle(n for n in names if n.startswith("_Z"))
    ravel = {n for n in names if "ravel::" in demangled.get(n, n)}
    owned = {}

    def own(name):
        if name not in owned:
            owned[name] = own_functions(demangled.get(name, name))
        return owned[name]

    results = []
    for obj, elf in zip(objects, elves):
        files = [os.path.relpath(p, root) for p in object_sources(obj, build_root, root)]
        defined = set()
        edges = set()
        refers = set()
        for holder, target in elf.references(lambda n: n in ravel or n in symbols):
            holders = own(holder) if holder in ravel else ()
            defined.update(holders)
            for h in holders:
                if target in symbols:
                    refers.add((h, target))
                    continue
                text = demangled.get(target, target)
                if text.startswith(prefixes):
                    refers.add((h, text))
                edges.update((h, t) for t in own(target) if t != h)
        results.append((obj, files, sorted(defined), sorted(edges), sorted(refers)))
    return results
