#!/usr/bin/env python3
"""Finds the reads that may take the repository's index lock or write its index.

A read (a command that only reads or shows, a background refresh, a probe, a
gate's look, a proof's look) leaves the user's index and its lock alone: its
git runs through the one runner (src/git/git_runner.cpp), which gives every
run that is not a change git's optional locks off and hands a read git would
let write the index a private copy of it (src/git/read_guard.h). What the
runner cannot tell at run time is what this script reports, in src/ and app/:

  1. A git started other than through the runner: a spawn of the project's
     own (SpawnOptions' argv, spawn, run_with_deadline), posix_spawn,
     posix_spawnp, an exec*, popen, system or g_spawn_* whose program is
     "git" (a literal, or a value the text follows to one, also through a
     parameter of the application's own helpers to each of their calls), or
     a shell handed a command line that runs git ("git ...", after a
     separator, a pipe or a subshell). The objects show every function that
     refers to a spawning symbol; one whose text does not call it by name
     (a pointer, a macro) is reported, as its program goes unjudged.
  2. GIT_OPTIONAL_LOCKS given a child with any value but "0" (a literal,
     or a name the text follows to one), or named where it is given no
     value (taken out of a child's environment) other than compared with a
     name, where the same function does not pair GIT_INDEX_FILE with a
     value for its run.
  3. A read that runs a command which writes the repository's own index. The
     reads are the commands of the application whose names start with
     get_, list_, preview_ or compare_ or end with _preview (registered with
     add_command), and the entry points the list names. Every function a
     read reaches (reads_leave_the_index_graph.py: the objects' relocations
     and the text's calls within a translation unit) is judged: a git run
     there whose argument list may name one of the commands the read guard
     holds for writing the index they work on (kIndexWritingCommands in
     src/git/read_guard.cpp: add, reset, update-index, stash but for its list
     and show, ...) is a finding, unless the run has an index of its own
     (GIT_INDEX_FILE paired with a value in the call, its options or its
     prepared command, GitReadOptions::index_file, index_copy::run_on and
     run_full_on, a wrapper whose own run has one such as
     run_git_full_with_index). An argument list or a command the text cannot
     follow is a finding, never a pass (reads_leave_the_index_runs.py says
     how lists are followed, and reads_leave_the_index_sites.py how the
     application's wrappers of the runner are found and judged at each
     call). So is a function naming IndexUse::AsWritesCommand that a read
     reaches (a write's own look, which git may let write the index under
     its lock as the write's command would); a helper handed its IndexUse
     as a parameter is judged where it is called with that one. A finding
     names the read and the calls that lead to the run.

The places that do so on purpose are its one list
(scripts/reads_leave_the_index_list.py), each function by its namespace,
name and parameters, with its reason; so are the reads that are not
commands. Over the whole tree with the objects, an entry of it that no
longer stands for its function or its finding is reported too, as is a
translation unit of src/ or app/ the object list misses.

Left unchecked on purpose, as no code of this kind reaches git that way:

  - a call through std::function or a pointer the caller was handed: a
    callback belongs to the function that makes it, so a read that runs a
    callback a write gave it is not seen as reaching the callback's runs;
  - a virtual function reached through an object made elsewhere: the class's
    virtual functions are reached from where its objects are made;
  - the value GIT_INDEX_FILE is paired with is taken for an index of the
    run's own (the runner takes it so too); a program or shell command a
    spawn is given that the text cannot follow is not taken for git (the
    writers-by-path check reports a shell's command it cannot follow);
  - GIT_OPTIONAL_LOCKS held by a constant of another file, or set in the
    application's own environment, which the runner's guard overrides for
    every read.

Usage: scripts/reads-leave-the-index.py [--objects <list>] [files or folders...]   (default: src app)
         Prints file:line: for each finding and exits 1 when there is one.
         <list> names the application's objects, one a line (the build
         writes it as writes_by_path_objects.txt).
       scripts/reads-leave-the-index.py --marked <file>
         Checks the check on a case file read as one translation unit
         without objects: the lines it reports must be exactly the lines
         that end with "// finding". Lines "// entry point: <function>" and
         "// listed: <function> <command>" stand for the list's entries.
"""

import os
import re
import sys

from cpp_text import check_marked, closing
from object_refs import ObjectError, read_object_list, unlisted_units
from reads_leave_the_index_children import OWN_SPAWNERS, SPAWN_SYMBOLS, child_findings, object_spawn_findings
from reads_leave_the_index_graph import Tree
from reads_leave_the_index_list import BY_DESIGN, ENTRY_POINTS, SPAWNS
from reads_leave_the_index_runs import (RUNNER_FILES, RUNNERS, Reader, braced_elements, call_arguments, describe,
                                       index_writing_commands, literal, writes_index)
from reads_leave_the_index_sites import Site, callers_closure, find_runs, in_declaration, reach

# The prefixes and suffix of the names of the commands that only read or show.
READ_PREFIXES = ("get_", "list_", "preview_", "compare_")
READ_SUFFIX = "_preview"

FIX = ("run it on an index of its own (a private copy: index_copy::run_on, GitReadOptions::index_file), read "
       "it in-process or with git's plumbing that writes nothing (diff-files, diff-index, ls-files), or, for a "
       "write a read reaches on purpose, name it in BY_DESIGN (scripts/reads_leave_the_index_list.py) with why")


def is_read(name):
    return name.startswith(READ_PREFIXES) or name.endswith(READ_SUFFIX)


def command_names(tf, expression, at):
    """The names a registration gives its command: a literal, or each
    literal a range-for over a braced list binds to the name; None where the
    text does not tell."""
    text = literal(expression)
    if text is not None:
        return [text]
    if len(expression) != 1 or expression[0][0] != "name":
        return None
    name = expression[0][1]
    function = tf.owner[at]
    toks = tf.toks
    for i in range(function.first, at):
        if toks[i][1] != "for" or toks[i + 1][1] != "(":
            continue
        end = closing(toks, i + 1)
        body_end = closing(toks, end + 1) if toks[end + 1][1] == "{" else end
        if not end < at <= body_end:
            continue
        head = toks[i + 2:end]
        colon = next((j for j, t in enumerate(head) if t[1] == ":"), None)
        if colon is None:
            continue
        bound = [t[1] for t in head[:colon] if t[0] == "name" and t[1] not in ("auto", "const")]
        if name not in bound:
            continue
        position = bound.index(name)
        elements = braced_elements(head[colon + 1:])
        if elements is None:
            return None
        found = []
        for element in elements:
            inner = braced_elements(element)
            part = inner[position] if inner is not None and position < len(inner) else element
            text = literal(part)
            if text is None:
                return None
            found.append(text)
        return found
    if name in function.parameters:
        # A helper that registers the command its callers name.
        index = function.parameters.index(name)
        helper = function.key.split("::")[-1]
        found = []
        for j in tf.call_sites(helper):
            caller = tf.owner[j]
            if caller is None or caller is function or toks[j + 1][1] != "(":
                continue
            args = call_arguments(toks, j)
            text = literal(args[index]) if index < len(args) else None
            if text is None:
                return None
            found.append(text)
        return found or None
    return None


def command_entries(tree, closure):
    """The reads among the application's commands: name -> (path, line,
    the functions of closure its registration may call); and the
    registrations whose name the text cannot read, as findings."""
    entries = {}
    findings = []
    by_name = {}
    for full in closure:
        by_name.setdefault(full.split("::")[-1], []).append(full)
    for path in tree.naming("add_command"):
        if not registers_reads(tree.raw[path]):
            continue
        tf = tree.text(path)
        for i in tf.call_sites("add_command"):
            register = tf.owner[i]
            if register is None or tf.toks[i + 1][1] != "(" or in_declaration(tf, register, i):
                continue
            args = call_arguments(tf.toks, i)
            if len(args) < 3:
                continue
            names = command_names(tf, args[1], i)
            line = tf.toks[i][2]
            if names is None:
                findings.append((path, line, "a command registered under a name the check cannot read, so whether "
                                             "it is a read goes unjudged", register))
                continue
            reads = [n for n in names if is_read(n)]
            if not reads:
                continue
            called = set()
            for arg in args[2:]:
                called |= names_named(arg)
            called |= local_lambdas(tf, register, called)
            first = resolve(tree, tf, register, called, by_name, closure)
            for name in reads:
                entries[name] = (path, line, first)
    return entries, findings


# A literal that names a read command, and a registration whose name is no literal.
READ_LITERAL = re.compile(r'"(?:get_|list_|preview_|compare_)\w*"|_preview"')
NAMED_ELSEWHERE = re.compile(r"add_command\(\s*\w+\s*,\s*\w")


def registers_reads(text):
    """Whether a file's text may register a read: it names one, or registers a command under a name it holds."""
    return bool(READ_LITERAL.search(text) or NAMED_ELSEWHERE.search(text))


def names_named(toks):
    """The names a registration's arguments call or hand on (a handler given by name, &handler)."""
    return {v for k, v, _ in toks if k == "name"} - {"std", "fmt", "spdlog"}


def names_called(toks):
    return {toks[j][1] for j in range(len(toks) - 1)
            if toks[j][0] == "name" and toks[j + 1][1] == "(" and not (j > 1 and toks[j - 1][1] == "::"
                                                                      and toks[j - 2][1] in ("std", "fmt", "spdlog"))}


def local_lambdas(tf, function, names):
    """What the function's local lambdas among names call (a lambda kept in
    a variable that the registration calls)."""
    found = set()
    toks = tf.toks
    for i in range(function.first, function.last):
        if toks[i][0] == "name" and toks[i][1] in names and toks[i + 1][1] == "=" and toks[i + 2][1] == "[":
            end = i + 2
            while end < function.last and toks[end][1] != ";":
                end = closing(toks, end) + 1 if toks[end][1] in ("(", "[", "{") else end + 1
            found |= names_called(toks[i + 3:end])
    return found


def resolve(tree, tf, register, names, by_name, closure):
    """The functions of closure a registration's calls of names may be:
    those of its translation unit and the headers by name, and those the
    objects show the registering function's code referring to."""
    found = set()
    unit = tree.unit_files(tf.path)
    for name in names:
        for full in by_name.get(name, ()):
            if full == register.full:
                continue
            path = closure[full]
            files = [path] if path else tree.files_of(full)
            if tree.one_unit or tree.calls_to(register.full, full) or any(
                    f.endswith((".h", ".hpp")) or unit is None or f in unit for f in files):
                found.add(full)
    return sorted(found)


def listed_entries(tree, entry_points):
    """The list's reads that are not commands: label -> (path, line, [full])."""
    entries = {}
    stale = []
    for path, functions in sorted(entry_points.items()):
        if path not in tree.raw:
            stale.append(f"{path}: named in ENTRY_POINTS but not in the tree")
            continue
        defined = {f.signature: f for f in tree.text(path).functions}
        for signature, (kind, what) in sorted(functions.items()):
            function = defined.get(signature)
            if function is None:
                stale.append(f"{path} ({signature}): named in ENTRY_POINTS but no function of the file has that "
                             "signature")
                continue
            entries[f"{kind} {signature.split('(')[0]}"] = (path, function.line, [function.full])
    return entries, stale


def listed(path, function, kinds, by_design):
    entry = by_design.get(path, {}).get(function.signature)
    return entry is not None and kinds <= entry[0]


# What a function that asks git for a write's own look at the index does.
WRITE_LOOK = "a write's own look at the index"
# The files that give IndexUse its meaning.
INDEX_USE_FILES = RUNNER_FILES | {"src/git/read_guard.cpp", "src/git/read_guard.h"}


def write_looks(tree):
    """The functions that name IndexUse::AsWritesCommand outside the runner
    and its guard: each asks git for a run that may write the repository's
    index under its lock as a write's own command does, which no read may
    reach (a helper that takes its IndexUse as a parameter is judged where
    it is called with this one)."""
    found = []
    for path in sorted(tree.raw):
        if path in INDEX_USE_FILES or "AsWritesCommand" not in tree.raw[path]:
            continue
        tf = tree.text(path)
        seen = set()
        for i, (kind, value, _) in enumerate(tf.toks):
            function = tf.owner[i]
            if kind != "name" or value != "AsWritesCommand" or function is None or id(function) in seen:
                continue
            if in_declaration(tf, function, i):
                continue
            seen.add(id(function))
            found.append(Site(tf, function, i, [], False, "IndexUse::AsWritesCommand"))
    return found


def run_check(tree, entry_points, by_design, spawns):
    """The findings as (path, line, text), and the list's entries no finding needs."""
    reader = Reader(tree)
    writing = index_writing_commands(tree.root)
    sites, _ = find_runs(tree, reader)
    bad = {}
    for site in sites:
        kinds = {describe(o) for o in site.outcomes if writes_index(o, writing)}
        if site.own is not True and kinds:
            bad.setdefault(site.function.full, []).append((site, kinds))
    for site in write_looks(tree):
        bad.setdefault(site.function.full, []).append((site, {WRITE_LOOK}))
    sinks = {full: items[0][0].tf.path for full, items in bad.items()}
    closure, callees = callers_closure(tree, sinks)
    entries, findings = command_entries(tree, closure)
    found = [(p, l, what + f" in {f.signature}") for p, l, what, f in findings]
    extra, stale = listed_entries(tree, entry_points)
    entries.update(extra)
    reached = reach({read: first for read, (_, _, first) in entries.items()}, sinks, callees)
    by_sink = {}
    for read in sorted(reached):
        for sink, chain in reached[read].items():
            by_sink.setdefault(sink, []).append((read, chain))
    used = set()
    for sink, reads in sorted(by_sink.items()):
        for site, kinds in bad[sink]:
            if listed(site.tf.path, site.function, kinds, by_design):
                used.add((site.tf.path, site.function.signature))
                continue
            read, chain = reads[0]
            others = f" and {len(reads) - 1} other read{'s' if len(reads) > 2 else ''}" if len(reads) > 1 else ""
            path = " -> ".join(c.split("::")[-1] for c in chain)
            found.append((site.tf.path, site.line,
                          f"{', '.join(sorted(kinds))} (through {site.via}) in {site.function.signature}, reached from "
                          f"{read!r}{others} ({path}), may write the repository's index or take its lock; {FIX}"))
    child, spawn_used = child_findings(tree, spawns)
    found.extend(child)
    used |= spawn_used
    return found, stale, used


def unused_entries(by_design, spawns, used, tree):
    stale = []
    for table, name in ((by_design, "BY_DESIGN"), (spawns, "SPAWNS")):
        for path, functions in sorted(table.items()):
            for signature in sorted(functions):
                if (path, signature) not in used:
                    stale.append(f"{path} ({signature}): named in {name} but nothing it covers is found there any "
                                 "more; take it off the list")
    return stale


CASE_ENTRY = re.compile(r"^//\s*entry point:\s*(.+?)\s*$", re.M)
CASE_LISTED = re.compile(r"^//\s*listed:\s*(.+\))\s+(.+?)\s*$", re.M)


def marked(path, root):
    """Checks the check on a case file read as one translation unit."""
    tree = Tree(root, [path])
    tree.one_unit = True
    relative = next(iter(tree.raw))
    text = tree.raw[relative]
    entry_points = {relative: {s: ("case", "a case's read") for s in CASE_ENTRY.findall(text)}}
    by_design = {relative: {s: ({c}, "a case's listed write") for s, c in CASE_LISTED.findall(text)}}
    found, stale, _ = run_check(tree, entry_points, by_design, {})
    for line in stale:
        print(line)
    for p, line, what in found:
        print(f"{p}:{line}: {what}")
    return check_marked(path, "// finding", lambda _: [line for _, line, _ in found],
                        "a read that may write the index") or (1 if stale else 0)


def read_ahead(tree):
    """Reads the texts the check reads whatever the objects say: those that
    run git, start a program, register a command or name git's optional
    locks."""
    for name in sorted(RUNNERS):
        for path in tree.naming(name):
            tree.text(path)
    for path in tree.naming("add_command"):
        if registers_reads(tree.raw[path]):
            tree.text(path)
    for path, text in tree.raw.items():
        if "GIT_OPTIONAL_LOCKS" in text:
            tree.text(path)


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if len(argv) == 3 and argv[1] == "--marked":
        return marked(argv[2], root)
    args = argv[1:]
    objects = None
    if len(args) >= 2 and args[0] == "--objects":
        objects = read_object_list(args[1])
        list_path = args[1]
        build_root = os.path.dirname(os.path.abspath(args[1]))
        args = args[2:]
    os.chdir(root)
    tree = Tree(root, args or None)
    count = 0
    spawns = SPAWNS
    if objects is not None:
        tree.read_objects(objects, build_root, SPAWN_SYMBOLS, tuple(f + "(" for f in OWN_SPAWNERS.values()),
                          lambda: read_ahead(tree))
        for source, obj in unlisted_units(objects, build_root, root):
            print(f"{os.path.relpath(source, root)}: compiled by the build into {obj}, which {list_path} does not "
                  "name, so the calls it makes go unread; the list is written from the targets of src/ and app/ "
                  "(tests/CMakeLists.txt)")
            count += 1
    found, stale, used = run_check(tree, ENTRY_POINTS, BY_DESIGN, spawns)
    if objects is not None:
        found.extend(object_spawn_findings(tree))
    for path, line, what in sorted(found):
        print(f"{path}:{line}: {what}")
    count += len(found)
    if objects is not None and not args:
        stale += unused_entries(BY_DESIGN, spawns, used, tree)
    for line in stale:
        print(line)
    count += len(stale)
    if count:
        print(f"{count} findings (scripts/reads-leave-the-index.py says what each is and how to settle it)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except ObjectError as error:
        print(error, file=sys.stderr)
        sys.exit(2)
