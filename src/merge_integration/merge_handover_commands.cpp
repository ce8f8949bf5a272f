/*
 * Exposes the stored merge handover runs as named commands. Registration maps each command's
 * arguments to a handler, which passes the state's database pointer to the matching _command
 * function; that function checks the pointer, calls storage and turns a storage error into text.
 * Reserving a run does more: it first resolves the base checkout and the source worktree to
 * canonical keys, which are stored in the run before it is handed on.
 */
#include "merge_integration/merge_handover_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "app_state/app_state.h"
#include "core/text.h"
#include "shell/command.h"
#include "storage/startup_repairs.h"

namespace ravel::merge_integration {

namespace {

// The pointer may be null, and the commands dereference it right after this check, so the check
// has to come first.
std::expected<void, std::string> database_ready(Database const* db) {
    if (!db) return std::unexpected(std::string("Database error: the database is unavailable"));
    return {};
}

// Reduces a storage error to its message, the error form that the commands return, and moves a
// successful value out of the local result.
template <class T>
std::expected<T, std::string> storage_answer(Result<T> result) {
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

}  // namespace

// Turns a path into its canonical workspace key, provided it leads to a directory. The label names
// the path in the refusal, as in "The base checkout is not a directory". Resolving comes first, so
// a path that cannot be resolved is refused with the system's reason, while a regular file gets as
// far as the directory test.
std::expected<std::string, std::string> canonical_directory_identity(std::string_view path, std::string_view label) {
    auto key = storage::canonical_workspace_key(path);
    if (!key) return std::unexpected(fmt::format("The {} cannot be resolved exactly: {}", label, os_error_text(key.error())));
    // The key is text (invalid UTF-8 replaced), so the directory test goes
    // through the path as given, which resolves to the same place.
    struct stat st {};
    // The view need not end in a null character, which stat requires, hence the copy. st_mode is
    // read only after stat has succeeded.
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("The {} is not a directory", label));
    return std::move(*key);
}

std::expected<MergeHandoverRunRecord, std::string> reserve_merge_handover_run_command(Database* db,
                                                                                      NewMergeHandoverRun run) {
    // Both paths are resolved before the database is looked at, so a bad path is the error
    // reported even when the database is unavailable too.
    auto project = canonical_directory_identity(run.project_path, "base checkout");
    if (!project) return std::unexpected(std::move(project.error()));
    auto source = canonical_directory_identity(run.source_worktree_path, "source worktree");
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto ready = database_ready(db); !ready) return std::unexpected(ready.error());
    // Replaces whatever keys the caller supplied, so they agree with the paths just resolved. The
    // paths themselves stay as given.
    run.project_path_key = std::move(*project);
    run.source_worktree_key = std::move(*source);
    return storage_answer(reserve_merge_handover_run(*db, run));
}

std::expected<std::vector<MergeHandoverRunRecord>, std::string> load_active_merge_handover_runs_command(Database* db) {
    if (auto ready = database_ready(db); !ready) return std::unexpected(ready.error());
    return storage_answer(load_active_merge_handover_runs(*db));
}

// Stage names are not checked here. The expected stage, the next stage and a possibly absent merge
// SHA reach storage as given, and its refusal comes back as text.
std::expected<MergeHandoverRunRecord, std::string> advance_merge_handover_run_command(
    Database* db, std::string const& run_id, std::string const& expected_stage, std::string const& next_stage,
    std::optional<std::string> const& merge_sha) {
    if (auto ready = database_ready(db); !ready) return std::unexpected(ready.error());
    return storage_answer(advance_merge_handover_run(*db, run_id, expected_stage, next_stage, merge_sha));
}

// The error argument is the caller's text about the run; a failure of this call itself comes back
// as the unexpected value.
std::expected<MergeHandoverRunRecord, std::string> fail_merge_handover_run_command(Database* db,
                                                                                   std::string const& run_id,
                                                                                   std::string const& expected_stage,
                                                                                   std::string const& error) {
    if (auto ready = database_ready(db); !ready) return std::unexpected(ready.error());
    return storage_answer(fail_merge_handover_run(*db, run_id, expected_stage, error));
}

// An absent snapshot is passed on as absent and is not turned into empty text.
std::expected<MergeHandoverRunRecord, std::string> save_merge_handover_seed_restore_command(
    Database* db, std::string const& run_id, std::optional<std::string> const& snapshot) {
    if (auto ready = database_ready(db); !ready) return std::unexpected(ready.error());
    return storage_answer(save_merge_handover_seed_restore(*db, run_id, snapshot));
}

// The handlers receive their values by position, in the order of args(). Many neighbours are plain
// strings, so swapping two of them in only one of the lists would still compile and would fill the
// wrong fields.
void register_merge_handover_commands(CommandRegistry& r) {
    using S = std::string;
    using Optional = std::optional<std::string>;
    auto const sync = CommandMode::Sync;
    add_command(r, "reserve_merge_handover_run", sync,
                args(state<AppState>("state"), arg<S>("runId"), arg<S>("sourceSessionId"), arg<S>("targetSessionId"),
                     arg<S>("projectPath"), arg<S>("sourceWorktreePath"), arg<S>("sourceBranch"),
                     arg<S>("baseBranch"), arg<S>("sourceAgentId"), arg<Optional>("sourceModel"),
                     arg<Optional>("sourceEffort"), arg<S>("expectedBaseHead"), arg<S>("artifactCommitSha"),
                     arg<S>("artifactRelativePath"), arg<Optional>("nextGoal")),
                [](AppState& state, S const& run_id, S const& source_session, S const& target_session,
                   S const& project, S const& source_worktree, S const& source_branch, S const& base_branch,
                   S const& agent, Optional const& model, Optional const& effort, S const& base_head,
                   S const& artifact_sha, S const& artifact_path, Optional const& next_goal) {
                    // Filled by position too, so the order must follow the fields of
                    // NewMergeHandoverRun. The two empty entries are the path keys, each after its
                    // path; reserve_merge_handover_run_command fills them in.
                    NewMergeHandoverRun run{run_id,        source_session, target_session, project,     {},
                                            source_worktree, {},           source_branch,  base_branch, agent,
                                            model,         effort,         base_head,      artifact_sha, artifact_path,
                                            next_goal};
                    // The pointer is only borrowed from the state, which keeps ownership of the
                    // database.
                    return reserve_merge_handover_run_command(state.db.get(), std::move(run));
                });
    add_command(r, "load_active_merge_handover_runs", sync, args(state<AppState>("state")),
                [](AppState& state) { return load_active_merge_handover_runs_command(state.db.get()); });
    add_command(r, "advance_merge_handover_run", sync,
                args(state<AppState>("state"), arg<S>("runId"), arg<S>("expectedStage"), arg<S>("nextStage"),
                     arg<Optional>("mergeSha")),
                [](AppState& state, S const& run_id, S const& expected, S const& next, Optional const& merge_sha) {
                    return advance_merge_handover_run_command(state.db.get(), run_id, expected, next, merge_sha);
                });
    add_command(r, "fail_merge_handover_run", sync,
                args(state<AppState>("state"), arg<S>("runId"), arg<S>("expectedStage"), arg<S>("error")),
                [](AppState& state, S const& run_id, S const& expected, S const& error) {
                    return fail_merge_handover_run_command(state.db.get(), run_id, expected, error);
                });
    add_command(r, "save_merge_handover_seed_restore", sync,
                args(state<AppState>("state"), arg<S>("runId"), arg<Optional>("seedRestoreSnapshot")),
                [](AppState& state, S const& run_id, Optional const& snapshot) {
                    return save_merge_handover_seed_restore_command(state.db.get(), run_id, snapshot);
                });
}

}  // namespace ravel::merge_integration
