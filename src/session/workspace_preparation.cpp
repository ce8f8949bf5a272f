/*
 * Checks disk room for a session start and prepares the folder it works in, either the shared
 * project or a git checkout. One admission function decides the isolation it measures for, the
 * other is told it. Preparation creates or re-attaches the checkout, records its base tree and
 * maps the project path into it, or falls back to the shared folder where that is allowed. The
 * caller's worktree guard must be held for isolated work, and some outcomes take it away from the
 * caller.
 */
#include "session/workspace_preparation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "runtime/panic.h"
#include "session/workspace_naming.h"
#include "settings/project_context_hook.h"
#include "worktree/disk_headroom.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_creation.h"
#include "worktree/worktree_reattach.h"

namespace ravel::session {

namespace {

constexpr std::string_view kLowDiskPrefix = "lowDiskSpace:";
constexpr std::string_view kAddRollbackPrefix = "worktreeAddRollbackIncomplete:";
// Put in front by create_or_reattach_checkout and recognised by prepare_session_workspace, which
// then adds no wording of its own. Both must keep using the same text.
constexpr std::string_view kExactReattachPrefix = "Couldn't reattach the exact handover workspace: ";

// Runs a blocking step of the workspace work; an escaped exception becomes
// the text of the failed task.
template <class F>
auto workspace_task(F&& work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    // When the step itself returns an expected, the result has two layers: the outer error is an
    // exception that escaped, the inner one is the step's own refusal. Callers therefore test the
    // result first and then what it holds.
    try {
        return work();
    } catch (...) {
        return std::unexpected(current_exception_text());
    }
}

// A text the front end reads as it stands.
bool machine_readable_failure(std::string_view text) {
    return text.starts_with(kLowDiskPrefix) || text.starts_with(kAddRollbackPrefix);
}

// A fresh automatic worktree: the fallback to the shared folder is allowed.
bool fresh_automatic_worktree(CreateSessionRequest const& request, std::string_view isolation, bool exact_reuse,
                              std::optional<std::string> const& recovery_source_id) {
    // Anything that ties the start to a given ref, context or earlier session rules the fallback
    // out. Mere presence counts: an empty resume_branch already turns it off, although has_target
    // in create_or_reattach_checkout asks for non-empty text.
    return request.shared_fallback_allowed() && isolation == "worktree" && !exact_reuse &&
           !request.new_worktree_from_ref && !request.initial_context && !recovery_source_id &&
           !request.resume_branch && !request.resume_worktree_path && !request.resume_cli_session_id;
}

// What the checkout work gives back.
struct CheckoutOutcome {
    std::optional<worktree::WorktreeInfo> worktree;  ///< none: fall back to the shared folder
    // Set when re-attaching failed and a new checkout took the old one's place. It is never true
    // together with reattached, and both stay false when there was no target to re-attach.
    bool recreated = false;
    bool reattached = false;
    /// The tree the checkout's HEAD names (not read where a recovery brings
    /// its own base).
    git::GitRead<std::optional<std::string>> base_tree;
};

// The tree HEAD names in the shared project folder; none where git says
// there is none: no commit yet ("rev-parse --verify --quiet" exits 1 without
// a word) or a folder in no repository.
git::GitRead<std::optional<std::string>> shared_base_tree(std::filesystem::path const& project) {
    auto tree = git::read_git(project, {"rev-parse", "--verify", "--quiet", "--end-of-options", "HEAD^{tree}"},
                              {.answers = {git::kQuietAbsence, git::kNotARepository}});
    if (!tree) return std::unexpected(std::move(tree.error()));
    // The exit codes listed above as answers arrive here as results, so "no tree" is told from a
    // failed git run, which has already returned as an error.
    if (tree->code != 0 || tree->text().empty()) return std::optional<std::string>();
    return std::optional<std::string>(tree->text());
}

// Creates a checkout when the request names no target and re-attaches one when it does, with a new
// checkout as the substitute if an ordinary re-attach fails. An outcome without a worktree is
// returned for one case only: a fresh automatic start in a project where git has nothing to branch
// from.
std::expected<CheckoutOutcome, std::string> create_or_reattach_checkout(CreateSessionRequest const& request,
                                                                        WorkspaceInputs const& inputs,
                                                                        bool fresh_automatic) {
    std::string const branch = worktree_branch_name(inputs.session_id, inputs.session_name);
    // The exact commit from the review wins over the ref in the request. A ref of blanks is
    // ignored and leaves base empty, as if none had been given.
    std::optional<std::string> base = inputs.review.exact_base_sha;
    if (!base && request.new_worktree_from_ref) {
        std::string ref(trim(*request.new_worktree_from_ref));
        if (!ref.empty()) base = std::move(ref);
    }
    std::string const project = request.project_path;
    // Handed to the creation calls so that they run the disk check themselves. It measures for a
    // new checkout, hence no target path or branch, and keeps its own copy of the project path.
    worktree::AdmissionCheck const admission = [project] {
        return worktree::ensure_session_disk_headroom(project, "worktree", std::nullopt, std::nullopt);
    };
    // Path and branch count only as a pair. With just one of them, or with either empty, the start
    // takes the creation path.
    bool const has_target = request.resume_worktree_path && request.resume_branch &&
                            !request.resume_worktree_path->empty() && !request.resume_branch->empty();

    CheckoutOutcome outcome;
    if (!has_target) {
        auto created = worktree::create_worktree_checked_with_admission(
            project, branch, base, false, inputs.review.source_review.value_or(worktree::SourcePrecondition{}),
            admission);
        if (!created) {
            auto const kind = created.error().kind;
            // Returning the untouched outcome tells prepare_session_workspace to use the shared
            // folder. For a start that isn't fresh and automatic, the same two error kinds are
            // failures.
            if (fresh_automatic && (kind == git::GitErrorKind::NoCommits || kind == git::GitErrorKind::NotARepo))
                return outcome;
            return std::unexpected(detail(created.error()));
        }
        outcome.worktree = std::move(*created);
    } else {
        auto reattached =
            worktree::reattach_worktree(project, *request.resume_worktree_path, *request.resume_branch);
        if (reattached) {
            // The proof comes before the outcome is filled in, so a checkout that doesn't match is
            // never passed on as the session's workspace.
            if (inputs.review.exact_reuse) {
                if (auto exact = validate_exact_worktree_reuse(*request.resume_worktree_path, *request.resume_branch,
                                                               *reattached);
                    !exact)
                    return std::unexpected(std::move(exact.error()));
            }
            outcome.worktree = std::move(*reattached);
            outcome.reattached = true;
        } else if (machine_readable_failure(reattached.error().message)) {
            // Tested before the substitute is considered: a failure the front end must read ends
            // the start, even where a new checkout would have been acceptable.
            return std::unexpected(reattached.error().message);
        } else if (inputs.review.exact_reuse) {
            return std::unexpected(fmt::format("{}{}", kExactReattachPrefix, detail(reattached.error())));
        } else {
            // Reached only after an ordinary re-attach failure without exact reuse. The substitute
            // gets the branch name worked out above, not resume_branch, and an empty source
            // precondition in place of the reviewed one.
            auto created = worktree::create_worktree_checked_with_admission(project, branch, base, false,
                                                                            worktree::SourcePrecondition{}, admission);
            if (!created) return std::unexpected(detail(created.error()));
            outcome.worktree = std::move(*created);
            outcome.recreated = true;
        }
    }
    // The worktree is set on every path that gets here, since the fallback and the failures have
    // returned, so the dereference holds. A failed read is stored, not returned, and the caller
    // decides what it means.
    if (!inputs.recovery_base_tree) outcome.base_tree = worktree::read_tree_id(outcome.worktree->path, "HEAD");
    return outcome;
}

}  // namespace

std::string detail(git::GitOpError const& error) {
    std::string_view const message = error.message;
    // Machine-readable messages go out without git's raw output, so nothing is added to the text
    // the front end has to parse.
    if ((message.size() > 12 && message.starts_with(kLowDiskPrefix)) ||
        (message.size() >= 30 && message.starts_with(kAddRollbackPrefix)))
        return error.message;
    std::string_view const raw = trim(error.raw);
    // For example, "Add failed" with the raw text "fatal: x" becomes "Add failed — fatal: x".
    if (!raw.empty()) return fmt::format("{} \u2014 {}", error.message, raw);
    return error.message;
}

std::expected<std::string, std::string> initial_disk_admission(CreateSessionRequest const& request,
                                                               std::optional<std::string> const& recovery_source_id) {
    std::string const isolation(trim(request.isolation_or_shared()));
    auto exact_reuse = exact_worktree_reuse_requirement(request.must_reuse(), isolation, request.resume_worktree_path,
                                                        request.resume_branch);
    if (!exact_reuse) return std::unexpected(std::move(exact_reuse.error()));
    // An exact base commit rules the fallback out as well, because the shared folder is used in
    // whatever state it is in.
    bool const fresh = fresh_automatic_worktree(request, isolation, *exact_reuse, recovery_source_id) &&
                       !request.worktree_base_sha;
    std::optional<worktree::WorktreeReadiness> readiness;
    // The probe runs only where a fallback is possible, which is exactly when
    // effective_initial_disk_isolation insists on having it.
    if (fresh) readiness = worktree::worktree_readiness(request.project_path, std::nullopt);
    auto effective = effective_initial_disk_isolation(isolation, fresh, readiness);
    if (!effective) return std::unexpected(std::move(effective.error()));
    std::optional<std::string> target_path;
    std::optional<std::string> target_branch;
    // The target is passed on only for worktree isolation; a shared start is measured without one.
    if (*effective == "worktree") {
        target_path = request.resume_worktree_path;
        target_branch = request.resume_branch;
    }
    auto admitted = workspace_task([&] {
        return worktree::ensure_session_disk_headroom(request.project_path, *effective, target_path, target_branch);
    });
    // An escaped exception gets this lead-in, while a refusal by the disk check itself is returned
    // word for word below.
    if (!admitted) return std::unexpected(fmt::format("Session disk admission task failed: {}", admitted.error()));
    if (!*admitted) return std::unexpected(std::move(admitted->error()));
    return effective;
}

std::expected<void, std::string> final_disk_admission(std::string const& project_path, std::string const& isolation,
                                                      std::optional<std::string> const& reattached_path,
                                                      std::optional<std::string> const& reattached_branch) {
    // The isolation is taken as given here, with no probe and no fallback, so the caller must pass
    // the one the session really ended up with.
    auto admitted = workspace_task([&] {
        return worktree::ensure_session_disk_headroom(project_path, isolation, reattached_path, reattached_branch);
    });
    if (!admitted) return std::unexpected(fmt::format("Final session disk admission task failed: {}", admitted.error()));
    return std::move(*admitted);
}

std::expected<PreparedWorkspace, std::string> prepare_session_workspace(
    AppState& state, CreateSessionRequest const& request, WorkspaceInputs const& inputs,
    std::optional<worktree::WorktreeLifecycleGuard>& guard) {
    PreparedWorkspace prepared;
    prepared.isolation = request.isolation_or_shared();
    if (prepared.isolation == "worktree") {
        // The guard is a reference to the caller's optional so that it can be released from here.
        // It stays with the caller on success and when the checkout can't be made; the fallback
        // and a failed path resolution leave it empty.
        if (!guard) return std::unexpected(std::string("Worktree lifecycle guard was not acquired"));
        bool const fresh = fresh_automatic_worktree(request, prepared.isolation, inputs.review.exact_reuse,
                                                    inputs.recovery_source_id) &&
                           !inputs.review.exact_base_sha;
        auto task = workspace_task([&] { return create_or_reattach_checkout(request, inputs, fresh); });
        if (!task) return std::unexpected(fmt::format("Worktree task failed: {}", task.error()));
        if (!*task) {
            std::string& text = task->error();
            // These texts already say what failed or must keep their prefix in front, so they skip
            // the lead-in that other failures get.
            if (machine_readable_failure(text) || text.starts_with(kExactReattachPrefix)) return std::unexpected(text);
            return std::unexpected(fmt::format("Couldn't create an isolated workspace: {}", text));
        }
        CheckoutOutcome& outcome = **task;
        if (!outcome.worktree) {
            // The shared folder needs no worktree lock, so it is let go before the base tree is
            // read. Control then leaves this block and continues on the shared path at the end.
            guard.reset();
            prepared.isolation = "shared";
            spdlog::info("[create_session] automatic worktree unavailable; using shared workspace at {}",
                         request.project_path);
        } else {
            worktree::WorktreeInfo const& checkout = *outcome.worktree;
            spdlog::info("[create_session] worktree ready branch={} path={}", optional_debug_form(checkout.branch),
                         checkout.path);
            prepared.worktree_path = checkout.path;
            prepared.branch = checkout.branch;
            prepared.reattached = outcome.reattached;
            prepared.recreated = outcome.recreated;
            prepared.minted_branch =
                failed_start_minted_branch_receipt(outcome.reattached, checkout.branch, checkout.head_sha);
            // Has to be tested first: with a recovery tree the checkout's own tree was never read,
            // so outcome.base_tree says nothing.
            if (inputs.recovery_base_tree) {
                prepared.base_tree_sha = inputs.recovery_base_tree;
            } else if (outcome.base_tree) {
                prepared.base_tree_sha = *outcome.base_tree;
            } else {
                // A failed start keeps the checkout it made (its automatic
                // clean-up never removes one), so the session starts without
                // a base, and the run that gave none is logged.
                spdlog::warn("[create_session] checkout {} starts without a base tree: {}", checkout.path,
                             outcome.base_tree.error().message());
            }
            // Noted as soon as the checkout exists, before the path is resolved, so the event is
            // sent even if the start fails just below.
            if (state.project_context_manager)
                state.project_context_manager->note_repository_event(RepositoryEventKind::WorktreeChange,
                                                                     request.project_path);
            auto resolved = workspace_task(
                [&] { return worktree::resolve_worktree_project_path(request.project_path, checkout.path); });
            if (!resolved || !*resolved) {
                std::string const text =
                    !resolved ? fmt::format("Workspace path task failed: {}", resolved.error())
                              : fmt::format("Couldn't resolve the opened project inside its isolated checkout: {}",
                                            resolved->error());
                // Moving out of an optional leaves it engaged with a moved-from guard, so the
                // reset is what makes the caller see it as empty. The clean-up takes over the
                // guard itself.
                std::optional<worktree::WorktreeLifecycleGuard> handed = std::move(guard);
                guard.reset();
                cleanup_failed_session_worktree(std::move(handed), state, request.project_path,
                                                prepared.worktree_path);
                return std::unexpected(text);
            }
            prepared.workspace_path = std::move(**resolved);
            // An isolated start ends here; the code below serves only shared starts, whether
            // requested or fallen back to.
            return prepared;
        }
    }
    if (inputs.recovery_base_tree) {
        prepared.base_tree_sha = inputs.recovery_base_tree;
    } else {
        auto tree = workspace_task([&] { return shared_base_tree(request.project_path); });
        if (!tree) return std::unexpected(fmt::format("Base tree task failed: {}", tree.error()));
        // Unlike on the checkout path, an unreadable base tree stops the start, as no new checkout
        // exists that would have to be kept. A project without a commit or a repository is no
        // failure and simply has no base tree.
        if (!*tree)
            return std::unexpected(fmt::format("Couldn't read the base tree of the project: {}", tree->error().message()));
        prepared.base_tree_sha = std::move(**tree);
    }
    return prepared;
}

}  // namespace ravel::session
