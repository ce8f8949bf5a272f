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

SPAWNS: file -> {function -> why}: where git is started other than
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
    "src/git/turn_stats.cpp": {
        "ravel::git::turn_git_stats_with_snapshot(std::filesystem::path const&, std::optional<std::string> const&)": (
            REFRESH, "what a finished turn changed in its checkout"),
    },
    "src/git_changes/changes_snapshot.cpp": {
        "ravel::git_changes::stable_state_proof(Path const&)": (
            PROOF, "the staged and working state a write of the Changes panel starts from"),
        "ravel::git_changes::stable_head_worktree_proof(Path const&)": (
            PROOF, "HEAD and the working tree a write starts from"),
        "ravel::git_changes::index_tree_identity(Path const&, git::IndexUse)": (PROOF, "the tree the index holds"),
    },
    "src/git_conflict/conflict_proof.cpp": {
        "ravel::git_conflict::verify_conflict_proof(Path const&, MergeConflictProof const&)": (
            PROOF, "the merge conflict a resolution was shown"),
    },
    "src/merge_integration/integration_proofs.cpp": {
        ("ravel::merge_integration::prove_git_ancestor(std::string const&, std::string const&, std::string const&, "
         "std::string const&)"): (PROOF, "that one commit is an ancestor of another"),
        "ravel::merge_integration::prove_live_integration(MergeIntegrationRun const&)": (
            PROOF, "that a merge's source is integrated in its target"),
        "ravel::merge_integration::prove_retained_source(Database&, MergeIntegrationRun const&)": (
            PROOF, "the source checkout a merge keeps"),
        "ravel::merge_integration::prove_exact_clean_retained_source(Database&, MergeIntegrationRun const&)": (
            PROOF, "that the kept source checkout is clean at its recorded commit"),
    },
    "src/monitoring/git_check.cpp": {
        "ravel::monitoring::git_check_impl(std::filesystem::path const&)": (PROBE, "the monitoring view's git state"),
    },
    "src/orchestration/gates/frozen_review.cpp": {
        ("ravel::orchestration::resolve_private_review_git_scope(FrozenReviewRuntime const&, "
         "OrchestrationReviewGateInput const&)"): (GATE, "the revisions a review gate looks at"),
    },
    "src/orchestration/gates/review_snapshot_identity.cpp": {
        "ravel::orchestration::foreign_review_snapshot(ReviewSnapshotCleanup const&, SnapshotChanges)": (
            GATE, "whether a review snapshot is still the gate's own"),
    },
    "src/project_context/evidence/git_history.cpp": {
        "ravel::project_context::evidence::git_history::collect_blocking(EvidenceRequest const&, IsCancelled const&)": (
            REFRESH, "the project context's history evidence"),
    },
    "src/project_context/identity.cpp": {
        "ravel::project_context::identity::describe(std::string const&, std::optional<std::string> const&)": (
            REFRESH, "the project context's identity of a checkout"),
    },
    "src/project_context/live_state.cpp": {
        ("ravel::project_context::live_state::snapshot(TaskPool&, ProjectDescriptor const&, "
         "std::vector<std::string> const&, std::chrono::milliseconds)"): (
            REFRESH, "the project context's live repository state"),
    },
    "src/project_context/scanner.cpp": {
        ("ravel::project_context::scanner::scan_with_options(ProjectDescriptor const&, ProjectContextConfig const&, "
         "std::map<std::string, storage::FileMetadata> const&, Cancelled const&, std::size_t)"): (
            REFRESH, "the project context's scan of the checkout's files"),
    },
    "src/project_files/capability_probe.cpp": {
        "ravel::project_files::(anonymous namespace)::git_state(ProbeInputs const&, std::vector<ProbedCapability>&)": (
            PROBE, "the capability probe's git state"),
    },
    "src/recall/harvester/watcher.cpp": {
        "ravel::recall::harvester::(anonymous namespace)::tick(WatchLoop const&)": (
            REFRESH, "the recall harvester's look at a watched checkout's HEAD"),
    },
}

BY_DESIGN = {
}

SPAWNS = {
    "app/hook_helper/reviewed_head.cpp": {
        "ravel::hook::(anonymous namespace)::git_output(std::vector<std::string>, std::vector<std::string> const&)": (
            "the reviewed-head hook is a program of its own that the application's own write's git starts as a "
            "hook: it reads HEAD, refs and commits and writes a tree from a private copy of the index, under that "
            "git's deadline and process group, where the runner is not"),
    },
    "src/project_tools/clone_project.cpp": {
        "ravel::clone_from_git(Shell&, CloneRequest const&)": (
            "a new project's clone, run with the scaffold's other programs on the login shell's PATH under a "
            "deadline longer than the runner gives any git; no checkout of the user's is there yet"),
    },
    "src/project_tools/scaffold_flows.cpp": {
        ("ravel::(anonymous namespace)::clean_git_step(Shell&, std::vector<std::string> const&, std::string const&, "
         "unsigned, char const*)"): (
            "the fresh history of a project the scaffold just made, in the folder it made, with the template's own "
            "programs on the login shell's PATH"),
        ("ravel::scaffold_from_template(Shell&, ScaffoldEnvironment const&, std::string const&, std::string const&, "
         "std::string const&)"): (
            "a template's clone and the first commit of the project the scaffold just made, in the folder it made, "
            "with the template's own programs on the login shell's PATH"),
        ("ravel::scaffold_from_cli(Shell&, ScaffoldEnvironment const&, std::string const&, std::string const&, "
         "std::string const&, std::string const&, std::vector<std::string> const&)"): (
            "the first commit of the project the scaffold just made, in the folder it made, with the template's own "
            "programs on the login shell's PATH"),
    },
    "src/project_tools/template_verification.cpp": {
        "ravel::verify_template(Shell&, std::expected<fs::path, std::string> const&, std::string const&)": (
            "a template's clone into a scratch folder of the verification's own, with the template's other "
            "programs on the login shell's PATH"),
    },
}
