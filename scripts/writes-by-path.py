#!/usr/bin/env python3
"""Finds the writers that reach a file or folder by its path.

The application's own files are written, renamed, chmodded and removed only
through the folder that holds them (core's DirHandle, own_files, own_sweeps,
entry_moves): reached below its root one name at a time, never through a
symbolic link, and what stands at a name judged before it is touched. A call
that hands the system a path to write instead follows whatever link stands on
the way, truncates a second name of a user's file, or waits on a pipe. This
script reports every such call in src/ and app/ outside core's own-file
primitives (the tables below name them all):

  - std::ofstream and std::fstream (any use), a stream buffer or a reading
    stream opened for writing, fopen, freopen and g_fopen for writing or
    appending;
  - open, open_cloexec, g_open and creat asking to write, create, truncate or
    append, and the *at calls given AT_FDCWD instead of a held folder;
  - std::filesystem's writers, however they are reached: qualified, by
    argument-dependent lookup, through a using-declaration or directive or
    through a namespace alias of any name;
  - the C library's writers by path, a bind of a socket at a path (AF_UNIX,
    not an abstract name), GLib's (its temporaries, renames and attribute
    writes among them), fmt's files, SQLite's opens, spdlog's file sinks,
    the loggers that make them and its details::file_helper, curl's cookie
    jar, libzip's archives opened to write (zip_open, and a file source
    opened with ZIP_CREATE or ZIP_TRUNCATE or written), WebKit's
    save_to_file, a VACUUM INTO or an ATTACH in SQL however its name is
    quoted or its text made (fmt's "{}", "{0}", "{:?}", a line break);
  - a call through the project's own table of system calls (FsCalls of
    core/entry_moves), judged as the call it stands for;
  - a child handed a path to write: a shell command that redirects into a
    file or runs a command that writes what it is given (rm, cp, mv, ln,
    tee, mkdir, touch, chmod, tar -C or x/c, dd of=, unzip, rsync, install);
    the options and subcommands of git's that name a file or folder git
    writes (--output of diff and its kin, -o of format-patch, archive,
    bugreport, diagnose, index-pack and mailsplit, config --file and -f
    unless it only reads, read-tree --index-output, checkout-index
    --prefix, apply --build-fake-ancestor, --separate-git-dir, fast-export
    and fast-import --export-marks, repack --expire-to, credential-store
    --file, credential-cache --socket, daemon --pid-file, bundle create,
    worktree add, move, remove and repair, submodule add, and clone, init,
    merge-file, mailinfo and pack-objects at their words), as the manual
    pages of git 2.39's commands (git-*(1)) name them; a variable a child
    writes through (GIT_INDEX_FILE, GIT_WORK_TREE, GIT_DIR, the agents'
    homes and data; CHILD_PATH_VARIABLES in writes_by_path_children.py) set
    for it wherever its name and value are paired in one expression, also
    through the git options' index_file; and a trace file (git's trace
    variables, trace2's targets given with -c) given a path;
  - core's primitives that make, write, move or remove at the path they are
    given (atomic_write_file, create_private_directory,
    ensure_private_directory, FileLock::acquire, TemporaryFolder::make and
    ::remove, DirHandle::open_creating, open_private_root and
    DirHandle::open_below as the Missing they are given asks,
    open_own_folder_in_home, PrivateLogFile::prepare_directory,
    tighten_private_tree) and every call of a function of the application's
    that writes at the path its caller gives by design (HELPERS, beside
    BY_DESIGN), each judged at its callers as the writers they call are;
  - any of these through a function pointer or a macro.

Where the call's own text does not decide, the value that does is followed
(writes_by_path_values.py): open flags built in steps or kept in a variable,
a stream's or fopen's mode (a constant of the file too), the folder
descriptor an *at call is given (a lambda's parameter to each call of the
lambda), the Missing a folder's opener is given, the command a shell runs
with -c or any cluster of options that holds c (-ec, -lc), the value of a
trace variable (writes_by_path_children.py). A parameter is
followed to every call of its function, so the application's own helpers
that start a shell (login_shell_command, shell_command_with_path and any
other), that take a folder's descriptor or a Missing are judged at each
call. A linkat given AT_FDCWD with the path of one of the process's own
descriptors ("/proc/self/fd/N", an O_TMPFILE's) links the file it holds: only
its target's folder is judged. A child handed such a path of a held
descriptor the function gives it at that number, where git opens what it is
given (an --output, archive -o, a trace file; not what git replaces through
a lock file), reaches the descriptor's file. An unqualified open in a member
of a class that has a member open is the class's own.
A value the text cannot follow is a finding, never a pass: an open's flags
or a stream's mode that may write, a folder descriptor that is not a held
folder's (a handle's fd() or get(), a descriptor just opened, a member of
its class), a shell's command that is not made of literals that redirect
nowhere and of quoted words.

It reads the program in two ways:

  - The text of each source file: every writer as it is spelled, its
    arguments judged where they decide (an open's flags, an fopen's mode, a
    command's redirections), reported at its line.
  - The compiled objects (--objects): every function of the application's
    objects that refers to a writing symbol, read from the relocations of
    the object. This does not depend on the spelling: a writer found by
    argument-dependent lookup, through a using-declaration, an alias, a
    macro or a pointer, or inside an inline wrapper of a library, refers to
    the same symbol. Each function is mapped back to its source function by
    its demangled name. A writing symbol that the function's text already
    shows (or an inline helper's text it calls) is the text's finding; one
    it does not show is reported on its own. Where the symbol cannot tell a
    write from a read (open, openat, fopen, a stream buffer's open, system),
    the text must show the call by its name, so that the text judges it.
    The system's and the libraries' writers are always seen there; a call
    of one of the application's own helpers from the same translation unit
    (a folder's unity batch) may need no relocation, and is the text's to
    see. The objects are those of every target of src/ and app/ (the build
    writes their list), and the list is checked against the build's own
    compile_commands.json: a translation unit of src/ or app/ the build
    compiles that the list misses fails the check.

The objects, rather than a header force-included outside core that makes the
writers fail to compile (as git's banned.h does): such a header would have to
poison names that members and the application's own functions share (rename,
remove, open, copy, link, truncate are members of DirHandle, the stores and
the standard containers), and could not reach std::filesystem's writers found
by argument-dependent lookup or inside the standard headers without poisoning
the standard library's own names; each of those would be an exception. The
relocations name exactly the function called, need nothing but the objects
the build makes anyway, and take a few seconds for the whole tree.

A call through a held folder (openat on a descriptor, DirHandle's members) is
never reported. The places that write the user's own files by design (agent
configuration, documents and files the user asked for, the project's files, a
repository's git folder under git's own locks), and those whose own checks
hold the file where a path cannot lead it astray, are named in BY_DESIGN
(scripts/writes_by_path_list.py): the file, the function (its namespace,
class, name and parameters, as its definition spells them) and the kinds of
writer it may call there. Any other writer in that function, every other
function of the file (another overload, another namespace's function of the
name), and every caller of it, are reported: a kind allowed to a function
stays with it, and a function that may hold it inlined is judged on its own
(the objects cannot tell a callee's inlined writer from the caller's own, so
such a caller is listed itself, its reason naming the callee).

Left unchecked on purpose, as no code of this kind reaches a file that way:

  - a raw system call (syscall(SYS_openat2, ...), syscall(SYS_unlink, ...),
    or the run gate's own assembly): neither reading sees it; openat2 called
    by name is judged by its folder alone, whatever its open_how asks;
  - writers no code here uses: io_uring's opens, renames and removals,
    open_by_handle_at, and the files the toolkits write themselves (GTK's
    recently used list, WebKit's website data);
  - a name given to an *at call below a held folder is taken to be a name
    below it, not an absolute path (which the call would follow from the
    root): DirHandle's members check their names, raw calls are trusted;
  - a parameter is followed to the calls of its function by the function's
    name and count of arguments; a function that takes a pointer to it must
    call it by that name (the objects show the reference), but a call the
    compiler inlined whole through such a pointer leaves no reference;
  - the objects of tests/ and bench/ are not read, and a library loaded at
    run time by dlsym (libcurl) is judged by the text alone (its writing
    options, CURLOPT_COOKIEJAR and the rest);
  - a variable's name set apart from its value is not found: a structure's
    fields assigned one by one, a name built from pieces, or one held by a
    constant of another file;
  - a git option whose command neither its list nor the function's
    literals name (a list another function builds) is not found;
  - git's -C, --git-dir and --work-tree, which name the repository git
    runs in as its working folder does, are not judged (GIT_DIR and
    GIT_WORK_TREE are);
  - trace2's targets set through GIT_CONFIG_PARAMETERS or
    GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> are not found;
  - a descriptor's path is held only where the function that names it also
    hands the child the descriptor: one handed by another function is a
    finding;
  - a program other than a shell that writes what it is given (rm, cp, tar
    run directly) is not judged, as none is run so;
  - a bind through a pointer to ::bind goes unseen where a function of the
    headers the caller names is named bind too (the statements' bind).

Usage: scripts/writes-by-path.py [--objects <list>] [files or folders...]   (default: src app)
         Prints file:line: for each finding and exits 1 when there is one.
         <list> names the application's objects, one a line (the build
         writes it as writes_by_path_objects.txt). Over the whole tree
         with --objects, a BY_DESIGN entry no writer uses is reported too.
       scripts/writes-by-path.py --marked <file>
         Checks the text reading: the lines it reports must be exactly the
         lines of the file that end with the comment "// by path". The list
         applies only to the lines after a line "// file: <path>", read as if
         they stood in that file of the tree.
       scripts/writes-by-path.py --marked-objects <source> <object>
         Checks the object reading: the functions of the object compiled
         from source that it reports must be exactly those whose name's line
         ends with "// by path".
"""

import os
import re
import sys

from cpp_text import check_marked, sources
from object_refs import (ElfObject, ObjectError, demangle, enclosing_function, local_owners, object_sources,
                         parameter_count, read_object_list, unlisted_units)
from writes_by_path_list import BY_DESIGN, HELPERS
from writes_by_path_text import (AT_CALLS, FILESYSTEM_WRITERS, LIBRARY_WRITERS, MISSING_ARGUMENT, OWN_BY_PATH,
                                 POSIX_WRITERS, SPDLOG, STREAM_NAMES, ZIP_FILE_SOURCES, Source, helper_function,
                                 passed_findings)

# Core's own-file primitives: the one place the system is handed a path to
# write, each call held by the checks the primitive makes.
PRIMITIVES = {
    "src/core/dir_handle.cpp",
    "src/core/entry_moves.cpp",
    "src/core/file_save.cpp",
    "src/core/fs.cpp",
    "src/core/own_files.cpp",
    "src/core/own_sweeps.cpp",
    "src/core/private_folders.cpp",
    "src/core/private_log_file.cpp",
    "src/core/private_tree.cpp",
    "src/core/proven_swap.cpp",
    "src/core/regular_file_read.cpp",
    "src/core/temp_directory.cpp",
    "src/core/temporary_files.cpp",
}

# What a finding says to do instead.
FIX = ("go through the held folder: DirHandle::open_below and the folder's members, or core/own_files "
       "(open_own_file, open_own_folder, write_new_own_file, replace_own_file, remove_own_file); "
       "a write the user's file asks for, or a caller of a helper that writes where it is told, goes in BY_DESIGN "
       "(scripts/writes_by_path_list.py) with its kind and reason")

SECTION = re.compile(r"^// file: (\S+)\s*$", re.M)


def marked_findings(text):
    """The lines a case file's writers by path are reported at. The lines
    after a line "// file: <path>" are read as if they stood in that file of
    the tree, and the list applies to them; those before the first such line
    are read as a file of no list."""
    starts = [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in SECTION.finditer(text)]
    lines = text.split("\n")
    sections = [(1, starts[0][0] - 1 if starts else len(lines), None)]
    for i, (first, path) in enumerate(starts):
        sections.append((first, starts[i + 1][0] - 1 if i + 1 < len(starts) else len(lines), path))
    found = []
    read = []
    for first, last, path in sections:
        # Only the section's lines, the others blanked, so that lines keep their numbers.
        part = "\n".join(line if first <= n <= last else "" for n, line in enumerate(lines, 1))
        read.append(Source(path or "", part))
        found.extend((path or None, line, kind, function) for line, kind, _, function in read[-1].findings)
    found.extend((path or None, line, kind, function) for path, line, kind, _, function in passed_findings(read)[0])
    return [line for path, line, kind, function in found if path is None or not listed(path, function, kind)]


# The object reading.

# The C library's and the libraries' writing symbols: name -> (kind, whether
# the symbol alone tells a write). Those that cannot tell a write from a read
# need their call shown in the text, which judges it.
C_SYMBOLS = {name: (name, True) for name in POSIX_WRITERS | LIBRARY_WRITERS}
C_SYMBOLS.update({"creat64": ("creat", True), "truncate64": ("truncate", True), "mkstemp64": ("mkstemp", True),
                  "mkostemp64": ("mkostemp", True)})
C_SYMBOLS.update({name: ("open", False) for name in ("open", "open64", "__open_2", "__open64_2")})
C_SYMBOLS.update({name: ("openat", False) for name in ("openat", "openat64", "__openat_2", "__openat64_2")})
C_SYMBOLS.update({name: (name.rstrip("64"), False) for name in ("fopen", "fopen64", "freopen", "freopen64")})
C_SYMBOLS.update({name: (name, False) for name in AT_CALLS - {"openat"}})
C_SYMBOLS.update({name: (name, False) for name in ("system", "popen", "zip_open", "posix_spawn_file_actions_addopen",
                                                    "g_open", "g_fopen", "g_freopen", "bind")})
C_SYMBOLS.update({name: (name, False) for name in ZIP_FILE_SOURCES})
# The application's own by-path writers, by their demangled names.
# Those that make what is missing only as their Missing asks need their call
# shown, where the text judges it.
OWN_SYMBOLS = {f"ravel::{owner + '::' if owner else ''}{name}": (f"{owner}::{name}" if owner else name,
                                                                  name not in MISSING_ARGUMENT)
               for name, owner in OWN_BY_PATH.items()}
OWN_SYMBOLS["ravel::open_cloexec"] = ("open_cloexec", False)
# The project's own table of system calls (core/entry_moves): a call through
# it is judged as the call it stands for, so a function that takes the table
# must call through it, or hand it to a move of core's, by name.
OWN_SYMBOLS["ravel::system_fs_calls"] = ("FsCalls", False)
# The names the text must call for a symbol that cannot tell a write: kind -> names.
SPELLED = {"open": {"open", "open64"}, "openat": {"openat"}, "fopen": {"fopen", "fopen64"},
           "freopen": {"freopen", "freopen64"}, "std::filebuf::open": STREAM_NAMES,
           "fmt::file": {"file", "output_file"}, "fmt::buffered_file": {"buffered_file"},
           "DirHandle::open_below": {"open_below"},
           "FsCalls": {"renameat2", "linkat"},
           "zip_source_file_create": {"zip_source_file_create"}, "zip_source_file": {"zip_source_file"}}
# The kinds whose names the text must name, called or not (a stream made by its constructor).
NAMED = {"std::filebuf::open", "fmt::file", "fmt::buffered_file"}
# fmt's constructors that open a name: the qualified name (fmt's inline
# namespace left out) -> kind. Whether they write, their flags or mode tell.
FMT_OPENERS = {"fmt::file::file": "fmt::file", "fmt::buffered_file::buffered_file": "fmt::buffered_file"}
SINK_NAMES = ("basic_file_sink", "rotating_file_sink", "daily_file_sink", "hourly_file_sink")
# What the demangled name of a writing symbol of C++ holds one of.
SYMBOL_PARTS = ("ravel::", "std::filesystem::", "std::basic_ofstream<", "std::basic_fstream<", "std::basic_filebuf<",
                "spdlog::sinks::", "spdlog::details::file_helper::", "fmt::")
# Namespaces of the libraries whose inline code the objects hold.
LIBRARY_PREFIXES = ("std::", "__gnu_cxx::", "__cxxabiv1::", "spdlog::", "fmt::", "nlohmann::", "httplib::", "toml::",
                    "YAML::", "utf8::", "testing::", "sodium")
SYMBOL_PREFIXES = ("vtable for ", "VTT for ", "construction vtable for ", "typeinfo for ", "typeinfo name for ",
                   "guard variable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")


def symbol_kind(name, demangled, helpers):
    """(kind, whether the symbol alone tells a write) for a writing symbol,
    else None; helpers maps a helper's demangled name to its (kind, whether
    the symbol alone tells a write)."""
    if name in C_SYMBOLS:
        return C_SYMBOLS[name]
    if not name.startswith("_Z") or not any(part in demangled for part in SYMBOL_PARTS):
        return None
    function = enclosing_function(bare(demangled))
    if function in OWN_SYMBOLS:
        return OWN_SYMBOLS[function]
    if function in helpers:
        return helpers[function]
    if function.startswith("fmt::"):
        opener = FMT_OPENERS.get(re.sub(r"^fmt::v\d+::", "fmt::", function))
        return (opener, False) if opener and "cstring_view" in demangled else None
    if function.startswith("std::filesystem::") and function.count("::") == 2:
        writer = function.split("::")[-1]
        if writer in FILESYSTEM_WRITERS and (writer != "last_write_time" or "chrono" in demangled):
            return (f"std::filesystem::{writer}", True)
    if "std::basic_ofstream<" in demangled:
        return ("std::ofstream", True)
    if "std::basic_fstream<" in demangled:
        return ("std::fstream", True)
    if function == "std::basic_filebuf::open":
        return ("std::filebuf::open", False)
    if "spdlog::sinks::" in demangled and any(sink in demangled for sink in SINK_NAMES):
        return (SPDLOG, True)
    if function == "spdlog::details::file_helper::open":
        return (SPDLOG, True)
    return None


def bare(demangled):
    """A demangled name without the words that name a table or thunk of it."""
    for prefix in SYMBOL_PREFIXES:
        if demangled.startswith(prefix):
            return demangled[len(prefix):]
    return demangled


def library_symbol(demangled):
    """Whether a symbol is a library's (its inline code or a template of it)."""
    text = bare(demangled)
    head = text.split("(", 1)[0]
    if " " not in head and "operator" not in head:  # no return type before the name
        return head.startswith(LIBRARY_PREFIXES)
    return enclosing_function(text).startswith(LIBRARY_PREFIXES)


class Tree:
    """The sources of the tree read as text on demand, and where a function
    of an object is written."""

    def __init__(self, root):
        self.root = root
        self.sources = {}
        self._headers = None
        self._fs_calls_takers = None

    def source(self, path):
        path = os.path.relpath(os.path.abspath(path), self.root)
        if path not in self.sources:
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                self.sources[path] = Source(path, f.read())
        return self.sources[path]

    def fs_calls_takers(self):
        """The names of the functions of the headers that take the table of
        system calls (FsCalls), by default the system's: a call of one hands
        it on, and the function judges the calls it makes through it."""
        if self._fs_calls_takers is None:
            self._fs_calls_takers = {m.group(1) for source in self.headers() if "FsCalls" in source.text
                                     for m in re.finditer(r"(\w+)\s*\([^;{)]*(?:\([^)]*\)[^;{)]*)*\bFsCalls\b",
                                                          source.text)}
        return self._fs_calls_takers

    def headers(self):
        if self._headers is None:
            self._headers = [self.source(p) for p in sources([os.path.join(self.root, d) for d in ("src", "app")],
                                                             (".h", ".hpp"))]
        return self._headers

    def locate(self, full, candidates, count=None):
        """(Source, Function) defining the function named full, looked for in
        the candidate files first, then in the headers; None when none does.
        Of overloads, those with count parameters (the symbol's) are taken,
        and of those one the list allows nothing first: a finding is never
        let pass on another overload's entry. A name none defines may be a
        local class's member ("main::Cleanup::~Cleanup"): the function it
        stands in is looked for then."""
        parts = full.split("::")
        while parts:
            name = "::".join(parts)
            for group in ([self.source(p) for p in candidates], self.headers()):
                found = [(source, function) for source in group for function in source.functions
                         if function.full == name]
                if found:
                    counted = [pair for pair in found if len(pair[1].parameters) == count]
                    found = counted or found
                    return min(found, key=lambda pair: pair[1].signature in BY_DESIGN.get(pair[0].path, {}))
            parts.pop()
        return None

    def closure(self, source, function, candidates):
        """The functions function may have inlined: those of the files
        compiled with it (a unity batch's) and of the headers whose names it
        names, and theirs in turn."""
        by_name = {}
        for s in [source] + [self.source(p) for p in candidates] + self.headers():
            for f in s.functions:
                parts = f.key.split("::")
                by_name.setdefault(parts[-1], []).append((s, f))
                if len(parts) > 1:  # a class named brings its members (its destructor runs unnamed)
                    by_name.setdefault(parts[-2], []).append((s, f))
        seen = {id(function)}
        todo = [(source, function)]
        result = []
        while todo:
            s, f = todo.pop()
            for name in s.names[id(f)]:
                for pair in by_name.get(name, []):
                    if id(pair[1]) not in seen:
                        seen.add(id(pair[1]))
                        result.append(pair)
                        todo.append(pair)
        return result


def object_findings(objects, tree, sources_of, passing=None, explain=True):
    """The writers by path the objects' functions refer to, as (path, line,
    kind, what, Function or None): each function (mapped back to its source
    function) that refers to a writing symbol its text does not show, or,
    for a symbol that cannot tell a write, whose text does not call it by
    its name. With explain False every writing symbol that tells a write is
    reported, shown or not."""
    helpers = {}
    # A function whose parameter reaches a writer's argument: its calls must
    # be spelled by its name, where the text judges what they hand it.
    for full, (_, name) in (passing or {}).items():
        helpers[full] = (name, False)
    for file, names in HELPERS.items():
        source = tree.source(os.path.join(tree.root, file))
        for helper in names:
            function = helper_function(source.functions, helper)
            if function is not None:
                helpers[function.full] = (helper, True)
    names = set()
    for obj in objects:
        names |= ElfObject(obj).symbol_names()
    demangled = demangle(names)
    kinds = {}
    for name, text in demangled.items():
        kind = symbol_kind(name, text, helpers)
        if kind:
            kinds[name] = {kind}
    found = []
    for obj in objects:
        elf = ElfObject(obj)
        library = {n for n in elf.defined() if library_symbol(demangled.get(n, n))}
        refs = elf.references(lambda n: n in kinds or n in library)
        holding = {}
        for holder, target in refs:
            holding.setdefault(holder, set()).add(target)
        # A library's inline code that writes (a wrapper, a lambda's invoker,
        # the table of one) makes a writer of every function that refers to it.
        reached = {}
        changed = True
        while changed:
            changed = False
            for holder, targets in holding.items():
                if holder not in library:
                    continue
                got = set().union(*(kinds.get(t, set()) | reached.get(t, set()) for t in targets))
                if not got <= reached.get(holder, set()):
                    reached[holder] = reached.get(holder, set()) | got
                    changed = True
        # A library's code made for a function's lambda (std::function's
        # invoker of it) writes for that function: a reference to it from
        # the function's own code in the same section needs no relocation.
        writers = {}
        for holder, targets in holding.items():
            writes = set().union(*(kinds.get(t, set()) | reached.get(t, set()) for t in targets))
            if not writes:
                continue
            text = demangled.get(holder, holder) if holder else f"a table in {obj}"
            if holder in library:
                for owner in local_owners(text):
                    if not owner.startswith(LIBRARY_PREFIXES):
                        writers.setdefault((owner, text), set()).update(writes)
            else:
                writers.setdefault((enclosing_function(bare(text)) if holder else None, text), set()).update(writes)
        candidates = [p for p in sources_of(obj) if os.path.isfile(p)] if writers else []
        for (function, text), writes in sorted(writers.items(), key=lambda item: (item[0][0] or "", item[0][1])):
            # The parameters the symbol shows are its function's own unless it is a library's code made for it.
            count = parameter_count(bare(text)) if function and enclosing_function(bare(text)) == function else None
            located = tree.locate(function, candidates, count) if function else None
            found.extend(unexplained(tree, located, text, obj, writes, explain, candidates))
    return list(dict.fromkeys(found))


def unexplained(tree, located, name, obj, writes, explain, candidates):
    """The findings for a function of an object that refers to writes."""
    if located is None:
        return [(obj, 0, kind, f"{name} refers to {kind}, and no source function of that name was found", None)
                for kind, _ in sorted(writes)]
    source, function = located
    own = "::" + function.full.replace("(anonymous namespace)::", "")
    writes = {(kind, decisive) for kind, decisive in writes if not own.endswith("::" + kind)}  # a helper's own
    # What the functions it may have inlined show explains a reference, but
    # not a kind the list allows one of them: that stays with the function
    # it is allowed to, and the caller answers for its own writers.
    around = [(source, function)] + tree.closure(source, function, candidates)
    # A template's code made for another function's lambda (a command's body
    # handed to add_command) is that function's too.
    owners = {id(function)}
    for owner in local_owners(name):
        other = tree.locate(owner, candidates)
        if other is not None and id(other[1]) not in owners:
            owners.add(id(other[1]))
            around += [other] + tree.closure(other[0], other[1], candidates)
    result = []
    for kind, decisive in sorted(writes):
        explaining = [(s, f) for s, f in around if id(f) in owners or not listed(s.path, f, kind)]
        if decisive:
            if explain and any(kind in s.kinds(f) for s, f in explaining):
                continue
            what = (f"{kind}, which its text does not show (found by lookup, an alias, a macro, a pointer or "
                    "a wrapper)")
        else:
            spelled = SPELLED.get(kind, {kind}) | (tree.fs_calls_takers() if kind == "FsCalls" else set())
            seen = set().union(*((s.names if kind in NAMED else s.calls)[id(f)] for s, f in explaining))
            if spelled & seen:
                continue
            what = f"{kind}, which its text does not call by that name, so its arguments go unjudged"
        result.append((source.path, function.line, kind, what, function))
    return result


def check_marked_as_listed(case, obj, path, tree):
    """Checks both readings together on a case source whose line
    "// file: <path>" has it read as if it stood in that file of the tree,
    under the list's entries for it: the lines reported (a function's
    name's for an object's finding) must be exactly those marked."""
    with open(case, encoding="utf-8") as f:
        source = Source(path, f.read())
    tree.sources[path] = source
    candidates = [os.path.join(tree.root, path)]
    found = [(path, line, kind, what, function) for line, kind, what, function in source.findings]
    passed, passing = passed_findings([source])
    found += passed + object_findings([obj], tree, lambda _: candidates, passing)
    stray = [f for f in found if f[0] != path]
    for where, line, kind, what, function in stray:
        print(f"{where}:{line}: {what}")
    reported = [line for where, line, kind, _, function in found
                if where == path and not listed(path, function, kind)]
    return check_marked(case, "// by path", lambda text: reported,
                        "a writer by path in the text or the object") or (1 if stray else 0)


# The check itself.

def listed(relative, function, kind):
    """Whether the list lets function (of the file at relative) write with kind."""
    entry = BY_DESIGN.get(relative, {}).get(function.signature if function else None)
    return entry is not None and kind in entry[1]


def check_list(used, tree):
    """Every entry of the list must still stand for a writer by path: one
    that no longer does would hide the next writer of its file unseen.
    used holds the (file, function, kind) of every finding the list lets pass."""
    stale = 0
    for f, entries in sorted(BY_DESIGN.items()):
        defined = tree.source(os.path.join(tree.root, f)).functions if os.path.isfile(f) else []
        for function, (_, writers, _) in sorted(entries.items()):
            if function not in {d.signature for d in defined}:
                name = function.split("(", 1)[0].split("::")[-1]
                spelled = "; ".join(d.signature for d in defined if d.full.split("::")[-1] == name) or "none"
                print(f"{f} ({function}): names no function of the file by its signature (those of that name: "
                      f"{spelled})")
                stale += 1
                continue
            for kind in sorted(writers):
                if (f, function, kind) not in used:
                    print(f"{f} ({function}): listed as writing by path with {kind} by design but does not; "
                          "take it off the list")
                    stale += 1
    for f, names in sorted(HELPERS.items()):
        found = tree.source(os.path.join(tree.root, f)).functions
        for helper in sorted(names):
            if helper_function(found, helper) is None:
                print(f"{f} ({helper}): listed as a helper but not defined there; take it off the list")
                stale += 1
    return stale


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if len(argv) == 3 and argv[1] == "--marked":
        return check_marked(argv[2], "// by path", marked_findings, "a writer by path")
    if len(argv) == 4 and argv[1] == "--marked-objects":
        with open(argv[2], encoding="utf-8") as f:
            section = SECTION.search(f.read())
        if section:
            return check_marked_as_listed(argv[2], argv[3], section.group(1), Tree(root))
        tree = Tree(root)
        found = object_findings([argv[3]], tree, lambda obj: [argv[2]], explain=False)
        source = os.path.relpath(os.path.abspath(argv[2]), root)
        stray = [f for f in found if f[0] != source]
        for path, line, kind, what, _ in stray:
            print(f"{path}:{line}: {what}")
        return check_marked(argv[2], "// by path", lambda text: (f[1] for f in found if f not in stray),
                            "a writer by path in the object") or (1 if stray else 0)
    args = argv[1:]
    objects = None
    if len(args) >= 2 and args[0] == "--objects":
        objects = read_object_list(args[1])
        args_list = args[1]
        build_root = os.path.dirname(os.path.abspath(args[1]))
        args = args[2:]
    whole_tree = not args
    os.chdir(root)
    tree = Tree(root)
    found = []
    read = []
    for path in sources(args or ["src", "app"], (".cpp", ".h", ".hpp", ".cc", ".c")):
        source = tree.source(path)
        read.append(source)
        found.extend((path, line, kind, what, function) for line, kind, what, function in source.findings)
    passed, passing = passed_findings(read)
    found.extend(passed)
    count = 0
    if objects is not None:
        found.extend(object_findings(objects, tree, lambda obj: object_sources(obj, build_root, root), passing))
        for source, obj in unlisted_units(objects, build_root, root):
            print(f"{os.path.relpath(source, root)}: compiled by the build into {obj}, which {args_list} does "
                  "not name, so the writers it calls go unread; the list is written from the targets of src/ "
                  "and app/ (tests/CMakeLists.txt)")
            count += 1
    used = set()
    for path, line, kind, what, function in found:
        relative = os.path.normpath(os.path.relpath(path, root))
        if relative in PRIMITIVES:
            continue
        if listed(relative, function, kind):
            used.add((relative, function.signature, kind))
            continue
        where = f" in {function.signature}" if function else ""
        print(f"{path}:{line}: {what}{where} reaches a file by its path; {FIX}")
        count += 1
    if whole_tree and objects is not None:
        count += check_list(used, tree)
    if count:
        print(f"{count} writers by path (scripts/writes-by-path.py says why and how to move them)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except ObjectError as error:
        print(error, file=sys.stderr)
        sys.exit(2)
