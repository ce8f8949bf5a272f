/*
 * Moves a conversation and its workspace to a target session row, and undoes that move when the
 * recovery fails. The transfer checks its input, resolves worktree paths without the lock, then
 * does its reads, the search for rival owners and the writes in one transaction. It marks the
 * target open with the new workspace, retires a distinct source session, and hands back a snapshot
 * of that source before and after. The rollback needs this snapshot: it deletes the target row and
 * puts the source back if the source still looks as the transfer left it.
 */
#include "storage/recovery_ownership.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/session_store.h"
#include "storage/startup_repairs.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using storage::exec_statement;
using storage::query_optional;

AppError recovery_error(std::string text) { return AppError::database(std::move(text)); }

std::unexpected<AppError> recovery_failure(std::string text) { return std::unexpected(recovery_error(std::move(text))); }

// A competing session row of the scan.
struct CompetingOwner {
    std::string id;
    std::string project_path;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> cli_session_id;
};

// The source row as the retirement reads it.
struct RecoverySourceRow {
    std::string project_path;
    std::string isolation;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::string status;
    std::optional<std::string> closed_at;
    bool was_open = false;
    bool is_pinned = false;
};

// The trimmed conversation ids, in order, without empties or repeats.
void add_recovery_identity(std::vector<std::string>& identities, std::optional<std::string> const& value) {
    if (!value) return;
    std::string trimmed(trim(*value));
    if (trimmed.empty() || std::ranges::find(identities, trimmed) != identities.end()) return;
    identities.push_back(std::move(trimmed));
}

// Canonical keys of worktree paths, resolved before the database lock is
// taken so that a slow mount never holds every database user; none for a
// path that does not resolve.
using WorkspaceKeys = std::map<std::string, std::optional<std::string>, std::less<>>;

void resolve_workspace_keys(WorkspaceKeys& keys, std::vector<std::string> const& paths) {
    for (auto const& path : paths) {
        // keys lives through the retries of one transfer, so a path is resolved once, and one that
        // failed is not tried again.
        if (keys.contains(path)) continue;
        auto key = storage::canonical_workspace_key(path);
        // A failed path still gets an entry, without a key. same_recovery_workspace can then tell
        // "does not resolve", which is an answer, from "not looked up", which calls for another
        // round.
        keys.emplace(path, key ? std::optional<std::string>(std::move(*key)) : std::nullopt);
    }
}

// A worktree path the scan met that was not resolved beforehand.
struct UnresolvedWorkspace {};

// Equal texts, else both resolve to one canonical key; unknown when a path
// was not resolved before the lock.
std::expected<bool, UnresolvedWorkspace> same_recovery_workspace(std::string const& a, std::string const& b,
                                                                 WorkspaceKeys const& keys) {
    // Needs no key, so a path that does not resolve still matches its own text.
    if (a == b) return true;
    auto ka = keys.find(a);
    auto kb = keys.find(b);
    if (ka == keys.end() || kb == keys.end()) return std::unexpected(UnresolvedWorkspace{});
    // Both keys must exist: comparing the two optionals directly would make two different
    // unresolvable paths equal.
    return ka->second && kb->second && *ka->second == *kb->second;
}

// The same pair stands in the two SQL filters for live sessions below; a new terminal status has
// to go into those as well.
bool is_terminal_status(std::string_view status) { return status == "closed" || status == "errored"; }

std::expected<void, AppError> check_recovery_isolation(RecoveryTransfer const& t) {
    if (t.isolation == "worktree") {
        // Later code dereferences worktree_path and branch in worktree mode without a test and
        // relies on this check having passed.
        bool const path_ok = t.worktree_path && !trim(*t.worktree_path).empty();
        bool const branch_ok = t.branch && !trim(*t.branch).empty();
        if (!path_ok || !branch_ok)
            return recovery_failure("Worktree recovery ownership requires a non-empty path and branch");
        return {};
    }
    if (t.isolation == "shared") {
        // Presence counts, not content: an empty text is refused too. The publishing UPDATE then
        // writes NULL to both columns, clearing a workspace the target had before.
        if (t.worktree_path || t.branch)
            return recovery_failure("Shared recovery ownership cannot include a worktree path or branch");
        return {};
    }
    return recovery_failure(fmt::format("Unsupported recovery isolation mode: {}", t.isolation));
}

// The transfer's checks and writes inside the open transaction.
Result<std::optional<RetiredRecoverySource>> transfer_in_transaction(sqlite::Connection& conn,
                                                                     RecoveryTransfer const& t,
                                                                     std::optional<std::string> const& requested_cli,
                                                                     WorkspaceKeys const& keys,
                                                                     bool& unresolved) {
    std::string const& target = t.target_session_id;
    struct TargetRow {
        std::string project_path;
        std::optional<std::string> cli_session_id;
    };
    auto target_row = query_optional<TargetRow>(
        conn, "SELECT project_path, cli_session_id FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<TargetRow> {
            auto project_path = TRY(storage::read_text(s, 0));
            auto cli_session_id = TRY(storage::read_optional_text(s, 1));
            return TargetRow{std::move(project_path), std::move(cli_session_id)};
        },
        target);
    if (!target_row) return recovery_failure(fmt::format("Read recovery target {} failed: {}", target, target_row.error().message));
    if (!*target_row) return recovery_failure(fmt::format("Recovery target session {} was not found", target));

    // A source equal to the target means the session is recovered in place, which is handled like
    // having no source: nothing is inherited or retired.
    bool const distinct_source = t.source_session_id && *t.source_session_id != target;
    std::optional<std::string> inherited_cli = (*target_row)->cli_session_id;
    // Stay empty without a distinct source row, and COALESCE in the UPDATE then keeps the target's
    // own flags.
    std::optional<bool> inherited_pinned;
    std::optional<bool> inherited_auto_continue;
    if (distinct_source) {
        struct SourceIdentity {
            std::optional<std::string> cli_session_id;
            bool is_pinned = false;
            bool auto_continue = false;
        };
        auto identity = query_optional<SourceIdentity>(
            conn, "SELECT cli_session_id, is_pinned, auto_continue FROM sessions WHERE id = ?1",
            [](sqlite::Statement const& s) -> sqlite::Result<SourceIdentity> {
                auto cli_session_id = TRY(storage::read_optional_text(s, 0));
                auto const is_pinned = TRY(storage::read_flag_i64(s, 1));
                auto const auto_continue = TRY(storage::read_flag_i64(s, 2));
                return SourceIdentity{std::move(cli_session_id), is_pinned, auto_continue};
            },
            *t.source_session_id);
        if (!identity)
            return recovery_failure(fmt::format("Read recovery source identity {} failed: {}", *t.source_session_id,
                                                identity.error().message));
        inherited_cli.reset();
        // A missing source row is no error yet; the full read of the source further down refuses
        // it.
        if (*identity) {
            inherited_cli = (*identity)->cli_session_id;
            inherited_pinned = (*identity)->is_pinned;
            inherited_auto_continue = (*identity)->auto_continue;
        }
    }

    // Up to three ids, and a rival holding one of them blocks the transfer. Requested "abc",
    // target " abc " and source "xyz" give "abc" and "xyz". The source's id serves this check
    // alone: the UPDATE writes requested_cli or keeps the target's value.
    std::vector<std::string> identities;
    add_recovery_identity(identities, requested_cli);
    add_recovery_identity(identities, (*target_row)->cli_session_id);
    add_recovery_identity(identities, inherited_cli);

    // The competitor scan: every live row but the target and the source.
    auto scan = conn.prepare(
        "SELECT id, project_path, worktree_path, branch, cli_session_id FROM sessions WHERE id != ?1 AND (?2 IS NULL "
        "OR id != ?2) AND status NOT IN ('closed', 'errored')");
    if (!scan) return recovery_failure(fmt::format("Prepare competing recovery ownership query failed: {}", scan.error().message));
    // Without a distinct source ?2 is NULL, and the ?2 IS NULL part lets the rows through. In SQL
    // id != NULL is not true for a row, so without that part the scan would find no rivals.
    if (auto bound = scan->bind_all(target, distinct_source ? t.source_session_id : std::optional<std::string>());
        !bound)
        return recovery_failure(fmt::format("Query competing recovery ownership failed: {}", bound.error().message));
    std::vector<CompetingOwner> competitors;
    for (;;) {
        auto row = scan->step();
        if (!row) return recovery_failure(fmt::format("Query competing recovery ownership failed: {}", row.error().message));
        if (!*row) break;
        auto decoded = [&]() -> sqlite::Result<CompetingOwner> {
            auto id = TRY(storage::read_text(*scan, 0));
            auto project_path = TRY(storage::read_text(*scan, 1));
            auto worktree_path = TRY(storage::read_optional_text(*scan, 2));
            auto branch = TRY(storage::read_optional_text(*scan, 3));
            auto cli_session_id = TRY(storage::read_optional_text(*scan, 4));
            return CompetingOwner{std::move(id), std::move(project_path), std::move(worktree_path), std::move(branch),
                                  std::move(cli_session_id)};
        }();
        // A row that cannot be read ends the transfer, since it might be the very owner the scan
        // looks for.
        if (!decoded)
            return recovery_failure(fmt::format("Decode competing recovery ownership failed: {}", decoded.error().message));
        competitors.push_back(std::move(*decoded));
    }
    for (auto const& c : competitors) {
        bool conflict = false;
        // Conversation ids collide across projects and isolation modes; the paths and branches
        // below count within the target's project and in worktree mode.
        if (c.cli_session_id) {
            std::string trimmed(trim(*c.cli_session_id));
            conflict = !trimmed.empty() && std::ranges::find(identities, trimmed) != identities.end();
        }
        if (!conflict && t.isolation == "worktree" && c.project_path == (*target_row)->project_path) {
            if (c.worktree_path) {
                auto same = same_recovery_workspace(*c.worktree_path, *t.worktree_path, keys);
                if (!same) {
                    // The flag, not the error, tells the caller that a path turned up after the
                    // unlocked lookup. Nothing has been written at this point, so the whole
                    // transfer can run again.
                    unresolved = true;
                    return recovery_failure("Recovery ownership changed while it was being checked");
                }
                conflict = *same;
            }
            // The same branch is a conflict even when the paths differ or the rival has none.
            conflict = conflict || (c.branch && *c.branch == *t.branch);
        }
        if (conflict) return recovery_failure(fmt::format("Recovery identity is already owned by non-terminal session {}", c.id));
    }

    // isolation, path and branch are replaced outright, NULL included, while a NULL for ?4 to ?6
    // keeps the stored value. false is not NULL: an unpinned source unpins a pinned target. status
    // is not changed here.
    auto published = exec_statement(
        conn,
        "UPDATE sessions SET isolation = ?1, worktree_path = ?2, branch = ?3, was_open = 1, cli_session_id = "
        "COALESCE(?4, cli_session_id), had_activity = 1, is_pinned = COALESCE(?5, is_pinned), auto_continue = "
        "COALESCE(?6, auto_continue) WHERE id = ?7",
        t.isolation, t.worktree_path, t.branch, requested_cli, inherited_pinned, inherited_auto_continue, target);
    if (!published) return recovery_failure(fmt::format("Publish recovery target {} failed: {}", target, published.error().message));
    if (*published != 1) return recovery_failure(fmt::format("Publish recovery target {} failed: session disappeared", target));

    // Success with an empty result: the caller has no source to restore.
    if (!distinct_source) return std::optional<RetiredRecoverySource>();

    std::string const& source = *t.source_session_id;
    // The target is already updated here, so the refusals below depend on the caller leaving the
    // transaction uncommitted to undo that.
    auto source_row = query_optional<RecoverySourceRow>(
        conn,
        "SELECT project_path, isolation, worktree_path, branch, status, closed_at, was_open, is_pinned FROM sessions "
        "WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<RecoverySourceRow> {
            auto project_path = TRY(storage::read_text(s, 0));
            auto isolation = TRY(storage::read_text(s, 1));
            auto worktree_path = TRY(storage::read_optional_text(s, 2));
            auto branch = TRY(storage::read_optional_text(s, 3));
            auto status = TRY(storage::read_text(s, 4));
            auto closed_at = TRY(storage::read_optional_text(s, 5));
            auto const was_open = TRY(storage::read_flag_i64(s, 6));
            auto const is_pinned = TRY(storage::read_flag_i64(s, 7));
            return RecoverySourceRow{std::move(project_path), std::move(isolation), std::move(worktree_path),
                                     std::move(branch), std::move(status), std::move(closed_at), was_open, is_pinned};
        },
        source);
    if (!source_row) return recovery_failure(fmt::format("Read recovery source {} failed: {}", source, source_row.error().message));
    if (!*source_row) return recovery_failure(fmt::format("Recovery source session {} was not found", source));
    RecoverySourceRow const& prior = **source_row;
    if (prior.project_path != (*target_row)->project_path)
        return recovery_failure(fmt::format("Recovery source {} and target {} belong to different projects", source, target));
    if (prior.isolation != t.isolation)
        return recovery_failure(fmt::format("Recovery source {} and target {} use different isolation modes", source, target));
    // A replaced workspace may differ from the source's; otherwise path and branch must match as
    // stored, without canonical keys, so another spelling of the same directory is refused.
    if (!t.workspace_replaced) {
        if (prior.worktree_path != t.worktree_path)
            return recovery_failure(fmt::format("Recovery source {} does not own target {}'s worktree path", source, target));
        if (prior.branch != t.branch)
            return recovery_failure(fmt::format("Recovery source {} does not own target {}'s worktree branch", source, target));
    }

    RetiredRecoverySource snapshot;
    snapshot.session_id = source;
    snapshot.prior_status = prior.status;
    snapshot.prior_closed_at = prior.closed_at;
    snapshot.prior_was_open = prior.was_open;
    snapshot.prior_is_pinned = prior.is_pinned;
    bool const terminal = is_terminal_status(prior.status);
    // A source that had already ended keeps its status and closing time: "errored" stays
    // "errored". A live one becomes "closed" at retired_at. The snapshot holds both states, the
    // prior one to restore and the retired one to recognise.
    snapshot.retired_status = terminal ? prior.status : std::string("closed");
    snapshot.retired_closed_at = terminal ? prior.closed_at : std::optional<std::string>(t.retired_at);
    // Open and pinned are cleared for ended sources too. The snapshot's retired_was_open and
    // retired_is_pinned are not assigned here, yet the rollback compares them with the row, so
    // their initial values have to agree with the two false values written here.
    auto retired = exec_statement(conn,
                                  "UPDATE sessions SET status = ?1, closed_at = ?2, was_open = ?3, is_pinned = ?4 "
                                  "WHERE id = ?5",
                                  snapshot.retired_status, snapshot.retired_closed_at, false, false, source);
    if (!retired) return recovery_failure(fmt::format("Retire recovery source {} failed: {}", source, retired.error().message));
    if (*retired != 1) return recovery_failure(fmt::format("Retire recovery source {} failed: session disappeared", source));
    return std::optional<RetiredRecoverySource>(std::move(snapshot));
}

}  // namespace

Result<std::optional<RetiredRecoverySource>> transfer_recovery_session_ownership_with_abandon(
    Database& db, RecoveryTransfer const& transfer) {
    TRY_VOID(check_recovery_isolation(transfer));
    std::optional<std::string> requested_cli;
    if (transfer.cli_session_id) {
        std::string trimmed(trim(*transfer.cli_session_id));
        // A blank id counts as none given, so the target keeps the one it has.
        if (!trimmed.empty()) requested_cli = std::move(trimmed);
    }
    // The worktree paths of the live sessions are resolved without the lock;
    // a path that appears between this read and the transaction sends the
    // transfer round again with it resolved.
    WorkspaceKeys keys;
    // Rounds 0, 1 and 2 can go again and the fourth ends with the error, so a steady flow of new
    // worktrees cannot keep the loop running. keys carries over, so a later round looks up just
    // the new paths.
    for (int attempt = 0;; ++attempt) {
        if (transfer.isolation == "worktree") {
            std::vector<std::string> paths{*transfer.worktree_path};
            {
                // The inner block releases the lock before the paths are resolved. The query
                // covers live sessions of all projects, target and source included, a wider set
                // than the scan compares.
                auto guard = TRY(db.lock());
                auto live = storage::list_rows<std::string>(
                    guard.conn(),
                    "SELECT worktree_path FROM sessions WHERE worktree_path IS NOT NULL AND status NOT IN "
                    "('closed', 'errored')",
                    [](sqlite::Statement const& s) { return storage::read_text(s, 0); });
                if (!live)
                    return recovery_failure(
                        fmt::format("Query competing recovery ownership failed: {}", live.error().message()));
                paths.insert(paths.end(), live->begin(), live->end());
            }
            resolve_workspace_keys(keys, paths);
        }
        // Locked anew, so sessions may have changed since the path query; the scan inside the
        // transaction is the one that decides.
        auto guard = TRY(db.lock());
        auto tx = sqlite::Transaction::begin(guard.conn(), sqlite::Transaction::Kind::Deferred);
        if (!tx)
            return recovery_failure(fmt::format("Begin recovery ownership transfer failed: {}", tx.error().message));
        bool unresolved = false;
        auto result = transfer_in_transaction(guard.conn(), transfer, requested_cli, keys, unresolved);
        if (!result) {
            if (unresolved && attempt < 3) continue;  // the transaction rolls back as it goes
            return std::unexpected(result.error());
        }
        if (auto committed = tx->commit(); !committed)
            return recovery_failure(
                fmt::format("Commit recovery ownership transfer failed: {}", committed.error().message));
        return std::move(*result);
    }
}

Result<void> rollback_recovery_session_ownership(Database& db, std::string_view target_session_id,
                                                 std::optional<std::string> const& source_session_id,
                                                 std::optional<RetiredRecoverySource> const& snapshot) {
    // Nothing was retired in this case, and the target is the session being recovered, so deleting
    // it would lose that session. The row stays as the transfer left it.
    if (source_session_id && *source_session_id == target_session_id) {
        if (snapshot) return recovery_failure("Same-session recovery rollback cannot restore a retired source");
        return {};
    }
    // Source and snapshot must come together and name the same session, or both be absent. This is
    // checked before the lock, so a mismatch changes nothing.
    if (source_session_id) {
        if (!snapshot)
            return recovery_failure(
                fmt::format("Recovery rollback for source {} is missing its lifecycle snapshot", *source_session_id));
        if (snapshot->session_id != *source_session_id)
            return recovery_failure(fmt::format("Recovery rollback snapshot {} does not match source {}",
                                                snapshot->session_id, *source_session_id));
    } else if (snapshot) {
        return recovery_failure("Fresh recovery rollback received an unexpected source snapshot");
    }

    auto guard = TRY(db.lock());
    auto tx = sqlite::Transaction::begin(guard.conn(), sqlite::Transaction::Kind::Deferred);
    if (!tx) return recovery_failure(fmt::format("Begin recovery rollback failed: {}", tx.error().message));
    // For a fresh recovery, without a snapshot, this deletion is the whole rollback.
    if (auto deleted = delete_session_rows(guard.conn(), target_session_id); !deleted)
        return recovery_failure(
            fmt::format("Delete failed recovery target {} failed: {}", target_session_id, deleted.error().message));
    if (snapshot) {
        // Restores on condition: the row must still equal the retired state in ?6 to ?9, so a
        // source that was reopened or pinned since is not overwritten. closed_at uses IS because
        // NULL = NULL is not true in SQL, and an ended source may have been retired without a
        // closing time.
        auto restored = exec_statement(
            guard.conn(),
            "UPDATE sessions SET status = ?1, closed_at = ?2, was_open = ?3, is_pinned = ?4 WHERE id = ?5 AND status "
            "= ?6 AND closed_at IS ?7 AND was_open = ?8 AND is_pinned = ?9",
            snapshot->prior_status, snapshot->prior_closed_at, snapshot->prior_was_open, snapshot->prior_is_pinned,
            snapshot->session_id, snapshot->retired_status, snapshot->retired_closed_at, snapshot->retired_was_open,
            snapshot->retired_is_pinned);
        if (!restored)
            return recovery_failure(
                fmt::format("Restore recovery source {} failed: {}", snapshot->session_id, restored.error().message));
        // A count of 0 also undoes the deletion above, as the transaction ends without a commit.
        if (*restored != 1)
            return recovery_failure(fmt::format(
                "Restore recovery source {} failed: lifecycle no longer matches the retired snapshot", snapshot->session_id));
    }
    if (auto committed = tx->commit(); !committed)
        return recovery_failure(fmt::format("Commit recovery rollback failed: {}", committed.error().message));
    return {};
}

}  // namespace ravel
