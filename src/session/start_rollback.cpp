/*
 * Undoes a session start that failed part way, in separate steps for the session's records, its
 * checkout directory and the branch made for it. The order matters: the branch is kept as long as
 * a listed session row, a runtime session or a checkout still names it, so records and checkout
 * have to go first. The two clean-up steps work under the worktree lifecycle lock and, when a
 * check fails or finds an owner, keep what is there and answer false with a log line instead of an
 * error. Such answers can go into incomplete_low_disk_rollback_error, which builds the report of
 * what was left behind.
 */
#include "session/start_rollback.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "json/json.h"
#include "runtime/panic.h"
#include "session/checkout_identity.h"
#include "storage/database.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "worktree/checkout_reads.h"
#include "worktree/cleanup_rules.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_sweep.h"

namespace ravel::session {

namespace {

// Branch names without this prefix are refused by cleanup_fresh_branch_after_failed_start before
// it takes the lock, so a name such as "main" never reaches the git delete.
constexpr std::string_view kMintedBranchPrefix = "zq/";

// Runs blocking rollback work, turning an escaped exception into the text a
// failed task reports.
template <class F>
auto rollback_task(F&& work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    // If work returns a std::expected itself, that stays nested inside this one: the outer error
    // means an exception, the inner one a failure that work reported. Callers have to test both.
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            return {};
        } else {
            return work();
        }
    } catch (...) {
        return std::unexpected(current_exception_text());
    }
}

// Whether the checkout directory counts as gone: its metadata cannot be read.
bool rollback_checkout_missing(std::filesystem::path const& path) {
    // Looks at the path itself without following a link, so a dangling symlink still counts as
    // present.
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return ec || !std::filesystem::exists(status);
}

// The outcome is only logged; absent alone decides what cleanup_failed_session_worktree returns
// after a sweep.
struct CheckoutSweepResult {
    worktree::WorktreeSweepOutcome outcome = worktree::WorktreeSweepOutcome::Skipped;
    bool absent = false;
};

// Removed stands for the branch being gone at the end, also when it did not exist to begin with.
enum class MintedBranchFate { Removed, Kept };

// The branch clean-up: the checks against git and the
// compare-and-delete, with the lifecycle lock held by the caller.
std::expected<MintedBranchFate, std::string> remove_minted_branch_if_safe(std::filesystem::path const& project,
                                                                          std::string const& branch,
                                                                          std::string const& commit) {
    // git update-ref, unlike git branch -d, does not object to deleting a branch that is checked
    // out, so the checkouts are searched first.
    auto checkouts = worktree::list_worktrees_checked(project);
    if (!checkouts) return std::unexpected(std::move(checkouts.error()));
    bool const occupied = std::ranges::any_of(
        *checkouts, [&](worktree::WorktreeInfo const& w) { return w.branch && *w.branch == branch; });
    if (occupied) return MintedBranchFate::Kept;

    std::string const ref = "refs/heads/" + branch;
    // show-ref says the exact ref is not there by status 1, without words.
    auto present = git::read_git(project, {"show-ref", "--verify", "--quiet", ref}, {.answers = {{1, {}}}});
    if (!present)
        return std::unexpected(
            fmt::format("git show-ref could not verify exact branch presence: {}", present.error().message()));
    if (present->code == 1) return MintedBranchFate::Removed;
    auto tip = worktree::read_branch_tip(project, branch);
    if (!tip) return std::unexpected(tip.error().message());
    // A tip other than the receipt's commit means that the branch has moved since, and new commits
    // on it must not be lost.
    if (!*tip || **tip != commit) return MintedBranchFate::Kept;
    auto integrated = worktree::commit_is_integrated(project, commit);
    if (!integrated) return std::unexpected(integrated.error());
    if (!*integrated) return MintedBranchFate::Kept;
    // The commit is passed as the expected old value: git deletes the ref only if it still points
    // there, which covers a change made after the tip was read above.
    auto deleted = git::run_git_full(project, {"update-ref", "-d", ref, commit});
    if (!deleted.success)
        return std::unexpected(fmt::format("git update-ref refused exact branch deletion: {}", deleted.stderr_text));
    return MintedBranchFate::Removed;
}

}  // namespace

std::expected<void, std::string> rollback_provisional_session_start(
    AppState& state, std::string const& session_id, std::optional<std::string> const& recovery_source_id,
    std::optional<RetiredRecoverySource> const& retired_source) {
    // The runtime maps are cleared first and stay cleared even if the storage step fails. Each
    // lock is a temporary that ends with its statement, so no two of them are held at once.
    state.sessions.lock()->erase(session_id);
    state.session_modes.lock()->erase(session_id);
    state.cli_session_ids.lock()->erase(session_id);
    // A process that lived for a moment may have put tool calls to the user.
    if (state.approval_state) state.approval_state->cancel_session(session_id);
    if (!state.db) return std::unexpected(AppError::database("the database is unavailable").message());
    Result<void> undone = recovery_source_id
                              ? rollback_recovery_session_ownership(*state.db, session_id, recovery_source_id,
                                                                    retired_source)
                              : delete_session(*state.db, session_id);
    if (!undone) return std::unexpected(undone.error().message());
    return {};
}

bool cleanup_failed_session_worktree(std::optional<worktree::WorktreeLifecycleGuard> guard, AppState& state,
                                     std::filesystem::path const& project,
                                     std::optional<std::string> const& worktree_path) {
    if (!worktree_path) return true;
    std::string const& path = *worktree_path;
    // The caller may pass a lock it already holds; otherwise one is taken here. Either way it
    // covers the ownership check as well as the sweep, so that nobody else using this lock can get
    // between the two.
    if (!guard) {
        auto taken = worktree::acquire_worktree_lifecycle_guard(state);
        if (!taken) {
            spdlog::warn("[create_session] could not lock failed worktree cleanup for {}: {}", path, taken.error());
            return false;
        }
        guard.emplace(std::move(*taken));
    }
    if (!state.db) {
        spdlog::warn("[create_session] could not verify failed worktree ownership; keeping {}: {}", path,
                     "the database is unavailable");
        return false;
    }
    auto owned = database_worktree_has_owner(*state.db, std::nullopt, path, false);
    if (!owned) {
        spdlog::warn("[create_session] could not verify failed worktree ownership; keeping {}: {}", path,
                     owned.error());
        return false;
    }
    if (*owned) {
        spdlog::info("[create_session] kept failed-start worktree owned by another live row: {}", path);
        return false;
    }

    // The lock moves into the task and is released after the checkout list is read, so the sweep,
    // the directory test and the list belong to one locked stretch. If something throws, it is
    // released with the lambda.
    auto swept = rollback_task([&, held = std::move(guard)]() mutable -> std::expected<CheckoutSweepResult, std::string> {
        CheckoutSweepResult result;
        result.outcome = worktree::sweep_worktree_with_lifecycle_held(project, path);
        bool const missing = rollback_checkout_missing(path);
        auto checkouts = worktree::list_worktrees_checked(project);
        held.reset();
        if (!checkouts) return std::unexpected(std::move(checkouts.error()));
        bool const registered = std::ranges::any_of(
            *checkouts, [&](worktree::WorktreeInfo const& w) { return same_worktree_path(w.path, path); });
        // Both signs are needed: a directory that is gone but still in git's worktree list gives
        // false, as does one that is unlisted but still on disk.
        result.absent = missing && !registered;
        return result;
    });
    if (!swept) {
        spdlog::warn("[create_session] failed-start worktree cleanup task failed: {}", swept.error());
        return false;
    }
    if (!*swept) {
        spdlog::warn("[create_session] could not prove failed-start worktree cleanup: {}", swept->error());
        return false;
    }
    spdlog::info("[create_session] failed-start worktree cleanup: {}; exact checkout absent={}",
                 worktree::outcome_name((*swept)->outcome), (*swept)->absent);
    return (*swept)->absent;
}

bool cleanup_fresh_branch_after_failed_start(AppState& state, std::filesystem::path const& project,
                                             MintedBranchReceipt const& receipt) {
    std::string const branch(trim(receipt.branch));
    std::string const commit(trim(receipt.head_sha));
    // This also stops the empty strings that failed_start_minted_branch_receipt puts in for a
    // missing branch or SHA.
    if (!branch.starts_with(kMintedBranchPrefix) || commit.empty()) {
        spdlog::warn("[create_session] refused failed-start branch cleanup for untrusted identity {}",
                     debug_quote(branch));
        return false;
    }
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) {
        spdlog::warn("[create_session] could not lock failed-start branch cleanup for {}: {}", branch, guard.error());
        return false;
    }
    if (!state.db) {
        spdlog::warn("[create_session] could not verify durable owners of failed-start branch {}; keeping it: {}",
                     branch, "the database is unavailable");
        return false;
    }
    if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, project.string()); !allowed) {
        spdlog::warn("[create_session] kept failed-start branch {} because repository mutation is reserved: {}",
                     branch, allowed.error());
        return false;
    }
    auto rows = list_sessions(*state.db);
    if (!rows) {
        spdlog::warn("[create_session] could not verify durable owners of failed-start branch {}; keeping it: {}",
                     branch, rows.error().message());
        return false;
    }
    // The failed start's own row counts too if it is still listed and names the branch, which is
    // why rollback_provisional_session_start has to run before this.
    if (std::ranges::any_of(*rows, [&](PersistedSession const& row) { return row.branch && *row.branch == branch; })) {
        spdlog::info("[create_session] kept failed-start branch still referenced by session history: {}", branch);
        return false;
    }
    // Called on the spot so that the sessions lock is dropped before the slower git work starts.
    bool const live_reference = [&] {
        auto sessions = state.sessions.lock();
        return std::ranges::any_of(*sessions, [&](auto const& entry) {
            return entry.second.branch && *entry.second.branch == branch;
        });
    }();
    if (live_reference) {
        spdlog::info("[create_session] kept failed-start branch still referenced by a runtime session: {}", branch);
        return false;
    }

    auto fate = rollback_task([&, held = std::move(*guard)]() mutable {
        // The result is computed first and the lock given up right after, by moving it into a
        // block of its own, before the result is looked at or logged.
        auto result = remove_minted_branch_if_safe(project, branch, commit);
        { auto released = std::move(held); }
        return result;
    });
    if (!fate) {
        spdlog::warn("[create_session] failed-start branch cleanup task failed for {}; keeping it: {}", branch,
                     fate.error());
        return false;
    }
    if (!*fate) {
        spdlog::warn("[create_session] could not remove failed-start branch {}; keeping it: {}", branch,
                     fate->error());
        return false;
    }
    if (**fate == MintedBranchFate::Removed) {
        spdlog::info("[create_session] removed retry-blocking branch from failed fresh start: {}", branch);
        return true;
    }
    spdlog::info("[create_session] kept failed-start branch because it was occupied, changed, or not integrated: {}",
                 branch);
    return false;
}

std::optional<MintedBranchReceipt> failed_start_minted_branch_receipt(bool reattached,
                                                                      std::optional<std::string> const& branch,
                                                                      std::optional<std::string> const& head_sha) {
    // A reattached workspace yields no receipt, so a caller has nothing to hand to the branch
    // clean-up and the branch stays.
    if (reattached) return std::nullopt;
    return MintedBranchReceipt{branch.value_or(""), head_sha.value_or("")};
}

std::string incomplete_low_disk_rollback_error(std::string const& session_id,
                                               std::optional<std::string> const& worktree_path,
                                               std::optional<std::string> const& branch,
                                               bool durable_rollback_complete, bool worktree_removed,
                                               bool branch_removed) {
    Json report = Json::object();
    report["code"] = "sessionStartRollbackIncomplete";
    report["message"] =
        "The session could not start and its exact provisional workspace could not be fully rolled back. It was "
        "preserved for review; retry only after resolving it.";
    report["sessionId"] = session_id;
    // Absent values are written as null, so the report has the same keys each time.
    report["worktreePath"] = worktree_path ? Json(*worktree_path) : Json(nullptr);
    report["branch"] = branch ? Json(*branch) : Json(nullptr);
    report["durableRollbackComplete"] = durable_rollback_complete;
    report["worktreeRemoved"] = worktree_removed;
    report["branchRemoved"] = branch_removed;
    // The code stands in front of the JSON as well as inside it, so a receiver can recognise the
    // error by its prefix and parse what follows the first colon.
    return "sessionStartRollbackIncomplete:" + dump_json(report);
}

}  // namespace ravel::session
