"""The git runs of the application's functions and the reads that reach
them, for scripts/reads-leave-the-index.py.

find_runs gives every run of the runner (reads_leave_the_index_runs.RUNNERS)
and of the application's wrappers of it, where its argument list is known:
a function whose run takes its argument list, its command, its prepared
command, its options or its variables from a parameter is a wrapper, and
each call of it (by its name, in its translation unit or where the objects
show the call) is a run in the caller, judged with what the call gives it.

reach walks the call graph back from the functions that hold a run writing
the index and forward again from each read, so that a finding names the
read and the calls that lead to the run."""

from collections import deque

from reads_leave_the_index_runs import RUNNER_FILES, RUNNERS, body_start, call_arguments


class Spec:
    """How the calls of one function run git: args is ("param", index,
    kind) for an argument list ("list"), a command word ("word") or a
    prepared command ("command") the call gives, or ("fixed", outcomes);
    own is True, False or ("parameter", index) of the options or variables
    the call gives."""

    def __init__(self, tf, function, args, own):
        self.tf, self.function, self.args, self.own = tf, function, args, own
        self.name = function.key.split("::")[-1]
        self.key = (function.full, args if args[0] == "param" else ("fixed", tuple(sorted(args[1]))),
                    own if not isinstance(own, tuple) else tuple(own))

    def counts(self, given):
        required = sum(1 for d in self.function.defaults if d is None)
        return required <= given <= len(self.function.parameters)


class Site:
    """One run: where it stands, the commands it may name and whether it has an index of its own."""

    def __init__(self, tf, function, index, outcomes, own, via):
        self.tf, self.function, self.index = tf, function, index
        self.outcomes, self.own, self.via = outcomes, own, via
        self.line = tf.toks[index][2]


def in_declaration(tf, function, index):
    """Whether toks[index] stands in a function's declaration, before its body."""
    return index < body_start(tf, function)


def find_runs(tree, reader):
    """Every run whose verdict does not wait on a caller (Site), and the
    wrappers found (full name -> [Spec])."""
    specs = {name: [("base", RUNNERS[name])] for name in RUNNERS}
    wrappers = {}
    sites = []
    judged = set()
    pending = set(RUNNERS)
    while pending:
        names, pending = pending, set()
        for name in sorted(names):
            for path in tree.naming(name):
                tf = tree.text(path)
                for i in tf.call_sites(name):
                    caller = tf.owner[i]
                    if caller is None or tf.toks[i + 1][1] != "(":
                        continue
                    if in_declaration(tf, caller, i):
                        continue
                    for spec in list(specs[name]):
                        key = (path, i, spec if isinstance(spec, tuple) else spec.key)
                        if key in judged:
                            continue
                        judged.add(key)
                        judged_call = judge_call(tree, reader, tf, caller, i, name, spec)
                        if judged_call is None:
                            continue
                        outcomes, own = judged_call
                        for new in wrapper_specs(tf, caller, outcomes, own):
                            if new.key not in {s.key for s in wrappers.get(caller.full, [])}:
                                wrappers.setdefault(caller.full, []).append(new)
                                specs.setdefault(new.name, []).append(new)
                                pending.add(new.name)
                        concrete = {o for o in outcomes if o[0] != "parameter"}
                        if concrete and not isinstance(own, tuple):
                            sites.append(Site(tf, caller, i, concrete, own, name))
    return sites, wrappers


def wrapper_specs(tf, caller, outcomes, own):
    found = []
    for outcome in outcomes:
        if outcome[0] == "parameter":
            found.append(Spec(tf, caller, ("param", outcome[1], outcome[2]), own))
    concrete = frozenset(o for o in outcomes if o[0] != "parameter")
    if concrete and isinstance(own, tuple):
        found.append(Spec(tf, caller, ("fixed", concrete), own))
    return found


def judge_call(tree, reader, tf, caller, i, name, spec):
    """(outcomes, own) of a call of a runner or a wrapper; None where the
    call is not one (another function of the name, the runner's own body)."""
    args = call_arguments(tf.toks, i)
    if tf.path in RUNNER_FILES and caller.key.split("::")[-1] in RUNNERS:
        return None  # the runner's own body
    if isinstance(spec, tuple):
        at_args, at_options, at_command, own_always = spec[1]
        if at_command is not None:
            if at_command >= len(args):
                return None
            judged = reader.prepared(tf, args[at_command], i)
            if judged[0] == "parameter":
                return {("parameter", judged[1], "command")}, False
            git, outcomes, own = judged
            return (outcomes, own) if git else None
        if at_args >= len(args):
            return None
        outcomes = reader.judge_list(tf, args[at_args], i)
        own = own_always or (reader.own_index(tf, args[at_options], i)
                             if at_options is not None and at_options < len(args) else False)
        return outcomes, own
    if not spec.counts(len(args)):
        return None
    if not (tree.same_unit(tf.path, spec.tf.path) or tree.calls_to(caller.full, spec.function.full)):
        return None
    if spec.args[0] == "param":
        _, index, kind = spec.args
        if index < len(args):
            where, given, at = tf, args[index], i
        elif spec.function.defaults[index] is not None:
            where, given, at = spec.tf, spec.function.defaults[index], spec.function.first
        else:
            return None
        if kind == "list":
            outcomes = reader.judge_list(where, given, at)
        elif kind == "word":
            outcomes = set()
            for text in reader.judge_word(where, given, at):
                if isinstance(text, str):
                    outcomes.add(("command", text, None))
                elif text[0] == "parameter":
                    outcomes.add(("parameter", text[1], "word"))
                else:
                    outcomes.add(text)
        else:
            judged = reader.prepared(where, given, at)
            if judged[0] == "parameter":
                return {("parameter", judged[1], "command")}, False
            git, outcomes, own = judged
            return (outcomes, own) if git else None
    else:
        outcomes = set(spec.args[1])
    own = spec.own
    if isinstance(own, tuple):
        own = reader.own_index(tf, args[own[1]], i) if own[1] < len(args) else False
    return outcomes, own


def callers_in_text(tree, full, files, name):
    """The functions whose text calls name among files (None: every file)."""
    found = []
    for f in tree.naming(name, within=files):
        tf = tree.text(f)
        for i in tf.call_sites(name):
            caller = tf.owner[i]
            if caller is None or in_declaration(tf, caller, i) or caller.full == full:
                continue
            found.append((tf, caller))
    return found


def callers_closure(tree, sinks):
    """Every function that may call one of sinks (full name -> the path of
    its file), itself or through others: (full name -> its file's path, or
    None where only the objects name it; caller -> the callees it reaches
    them through)."""
    callees = {}
    seen = {}
    todo = deque(sinks.items())
    while todo:
        full, path = todo.popleft()
        if full in seen:
            if path and not seen[full]:
                seen[full] = path
            continue
        seen[full] = path
        name = full.split("::")[-1]
        for caller in tree.callers.get(full, ()):
            callees.setdefault(caller, set()).add(full)
            if caller not in seen:
                todo.append((caller, None))
        if path:
            files = tree.unit_files(path)
        elif tree.one_unit:
            files = None
        else:
            files = tree.files_of(full)
        if files is None or files:
            for tf, caller in callers_in_text(tree, full, files, name):
                callees.setdefault(caller.full, set()).add(full)
                if caller.full not in seen:
                    todo.append((caller.full, tf.path))
    return seen, callees


def reach(starts_of, sinks, callees):
    """For each read (starts_of: read -> [function full names]), the sinks
    it reaches through callees, each with the calls that lead there:
    read -> {sink: [full names]}."""
    reached = {}
    for read, first in starts_of.items():
        parents = {}
        queue = deque()
        for f in first:
            if f not in parents:
                parents[f] = None
                queue.append(f)
        found = {}
        while queue:
            node = queue.popleft()
            if node in sinks:
                chain = []
                at = node
                while at is not None:
                    chain.append(at)
                    at = parents[at]
                found[node] = list(reversed(chain))
            for callee in sorted(callees.get(node, ())):
                if callee not in parents:
                    parents[callee] = node
                    queue.append(callee)
        if found:
            reached[read] = found
    return reached


