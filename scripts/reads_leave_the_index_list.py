"""The reads, and the places that do on purpose what a read must not, named
for scripts/reads-leave-the-index.py (its docstring says what it reports).

A function is named by its namespaces, the class it is a member of, its name
and its parameters' types as its definition spells them
("ravel::git::get_git_diff(std::filesystem::path const&, ...)"), under the
file that defines it, so that no other overload or namespace's function of
the name is covered.

ENTRY_POINTS: the reads that are not commands of the application's (those
are read from their registration): file -> {function -> (kind, what it
reads)}. A background refresh, a probe, a gate's look or a proof's look that
runs git is named here; every function it reaches is then judged as a
command's are.

BY_DESIGN: file -> {function -> (the commands, reason)}: the runs that write
the repository's own index although a read reaches them, each command as a
finding names it ("git reset", "unreadable").

SPAWNS: file -> {function -> reason}: where git is started other than
through the runner on purpose.

To add one: the check's finding names the file, the function's signature and
the command; add it under its file with why. An entry nothing needs any more
is reported, so that it cannot hide the next finding in its function.
"""

# The kinds of reads that are not commands.
REFRESH = "background refresh"
PROBE = "probe"
GATE = "gate look"
PROOF = "proof's look"

ENTRY_POINTS = {
}

BY_DESIGN = {
}

SPAWNS = {
}
