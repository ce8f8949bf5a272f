/*
 * Decides whether the next wave of a Team run may start and records the base it starts from. The
 * work runs inside the configuration and resource locks of `with_locked_team_run`, on a stored row
 * and board snapshot read under them. A normal run also holds its members' prompt guards, must be
 * idle, and has its explained changes committed as a new checkpoint. A scans-only run commits
 * nothing and records its dirty paths as part of the base. Each refusal comes back as text, and
 * the base is advanced only after the checks have passed.
 */
#include "team/effects/team_run_wave.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "git/git_read.h"
#include "git_write/commit.h"
#include "git_write/guarded_frame.h"
#include "json/json.h"
#include "platform/shell.h"
#include "runtime/own_task.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/team_control.h"
#include "storage/team_rows.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_run_config.h"
#include "team/effects/team_services.h"
#include "team/team_board.h"
#include "team/team_claims.h"
#include "team/team_clock.h"
#include "team/team_registry.h"
#include "worktree/cleanup_rules.h"

namespace ravel::team_effects {

namespace {

// How long admission may wait for the checkout's resource lock before it gives up.
constexpr std::chrono::milliseconds kWaveResourceWait = std::chrono::seconds(60);

// Texts for the guarded write frame, worded for a reader who needs to know that nothing was
// merged.
constexpr git_write::GuardedWriteTexts kCheckpointTexts{
    "the Team checkpoint", "Couldn't lock the Team checkout for its checkpoint. Nothing was committed or merged.",
    "The Team checkpoint task stopped before returning a result. Nothing was merged."};

// Text made only of blanks gives an empty view. The result points into the argument and must not
// outlive it.
std::string_view trim_blank(std::string_view text) {
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Drops blanks, then every quote at either end. The ends are treated separately, so a piece cut
// out of a quoted rename, with a quote on one side only, also comes out bare.
std::string unquoted(std::string_view text) {
    text = trim_blank(text);
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return std::string(text);
}

// Keeps error texts short: of twelve paths the first eight are named, with no hint at the other
// four. A shorter list is given whole.
std::string first_eight(std::vector<std::string> const& entries) {
    auto const end = entries.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(entries.size(), 8));
    return fmt::format("{}", fmt::join(entries.begin(), end, ", "));
}

}  // namespace

// One routine serves two opposite questions. A normal run asks which changes no finished earlier
// task accounts for; a scans-only run asks which changes touch work that is not done yet.
std::vector<std::string> unexplained_wave_dirty_paths(team::TeamSnapshot const& snapshot, std::uint64_t wave,
                                                      std::vector<std::string> const& dirty, bool scans_only) {
    std::vector<std::string> globs;
    for (auto const& task : snapshot.tasks) {
        // For wave 2, a normal run collects the globs of Done tasks in waves 0 and 1. A scans-only
        // run collects those of tasks from wave 2 upwards that are not Done.
        bool const counts = scans_only ? task.wave_index >= wave && task.status != team::TaskStatus::Done
                                       : task.wave_index < wave && task.status == team::TaskStatus::Done;
        if (counts) globs.insert(globs.end(), task.files.begin(), task.files.end());
    }
    std::vector<std::string> kept;
    for (auto const& entry : dirty) {
        std::vector<std::string> candidates;
        std::string const whole = unquoted(entry);
        // Traced for `"old.txt" -> "new.txt"`: the outer quotes go first, the split at the arrow
        // leaves `old.txt"` and `"new.txt`, and the second unquoting gives old.txt and new.txt.
        // The 4 is the length of the arrow with its blanks.
        if (auto const arrow = whole.find(" -> "); arrow != std::string::npos) {
            candidates.push_back(unquoted(std::string_view(whole).substr(0, arrow)));
            candidates.push_back(unquoted(std::string_view(whole).substr(arrow + 4)));
        } else {
            candidates.push_back(whole);
        }
        bool const covered = std::any_of(candidates.begin(), candidates.end(), [&](std::string const& path) {
            return std::any_of(globs.begin(), globs.end(),
                               [&](std::string const& glob) { return team::match_glob(glob, path); });
        });
        // In a normal run `scans_only` is false, so uncovered entries are kept; in a scans-only
        // run it is true, so covered ones are. The entry is kept in its original spelling, quotes
        // and arrow included.
        if (covered == scans_only) kept.push_back(entry);
    }
    std::sort(kept.begin(), kept.end());
    // `unique` removes only neighbouring duplicates, hence the sort before it.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

std::expected<git::GitOpResult, git::GitOpError> commit_team_checkpoint(AppState& state, TaskPool& pool,
                                                                         std::string const& workspace_path,
                                                                         std::string const& message) {
    // The lambda copies the path and the message, so it does not depend on the caller's strings
    // while the frame runs it.
    auto outcome = git_write::run_guarded_git_write(state, pool, workspace_path, kCheckpointTexts,
                                                    [workspace_path, message]() {
                                                        return git_write::git_commit_blocking(workspace_path, message);
                                                    });
    // Reported only after a successful commit, so the project context is not told of a commit that
    // did not happen.
    if (outcome && state.project_context_manager)
        state.project_context_manager->note_repository_event(RepositoryEventKind::Commit, workspace_path);
    return outcome;
}

namespace {

// Expects the caller to hold the run's locks. The checks run from cheap to costly and end with the
// only writes: commit, configuration, base, event.
std::expected<void, std::string> admit_locked_team_wave(CommandContext const& app, LockedTeamRun const& locked,
                                                        std::string const& run_id, std::uint64_t wave) {
    AppState& state = locked.state;
    Database& db = locked.db;
    storage::TeamRunRow const& row = locked.row;
    team::TeamSnapshot const& snapshot = locked.snapshot;
    // Waves count from 0 and are shown from 1, so wave 0 reads as 1. The largest value is shown as
    // it is, since adding 1 would wrap it to 0.
    std::uint64_t const shown = wave == std::numeric_limits<std::uint64_t>::max() ? wave : wave + 1;
    bool const pending = std::any_of(snapshot.tasks.begin(), snapshot.tasks.end(), [&](team::TaskState const& t) {
        return t.wave_index == wave && t.status == team::TaskStatus::Todo;
    });
    if (!pending) return {};
    TeamRunConfig config = decode_run_config(row.config_json);
    session::LockRankScope message_rank(session::LockRank::MessageLock);
    // Lives outside the block that fills it, so the prompt guards are held through the commit and
    // the recording of the base and not only during the idle check.
    std::vector<HandoffMutex::Guard> guards;
    if (!config.scans_only) {
        // Crashed and closed members are left out; they take no more prompts.
        std::vector<std::string> live;
        for (auto const& member : snapshot.members)
            if (member.status != team::MemberStatus::Crashed && member.status != team::MemberStatus::Closed)
                live.push_back(member.session_id);
        auto taken = acquire_team_prompt_guards(state, live);
        if (!taken) return std::unexpected(taken.error());
        guards = std::move(*taken);
        // Has to follow the guards: proven idle first and guarded later, a member could receive a
        // new prompt in between and write into the checkout during the commit.
        if (auto idle = prove_team_members_idle(state, app.pool, snapshot); !idle)
            return std::unexpected(idle.error());
    }
    std::filesystem::path const workspace(row.workspace_path);
    // Two layers again: the outer failure is the task, the inner one git. They are reported apart.
    auto head =
        run_on_own_task(app.pool, [workspace]() { return git::read_git_text(workspace, {"rev-parse", "HEAD"}); });
    if (!head) return std::unexpected(fmt::format("Team HEAD inspection task failed: {}", head.error()));
    if (!*head)
        return std::unexpected(fmt::format("Team checkpoint HEAD is unavailable: {}", head->error().message()));
    if ((*head)->empty()) return std::unexpected(std::string("Team checkpoint HEAD is unavailable"));
    std::string const head_sha = **head;
    // Applies to scans-only runs too. Without a stored checkpoint there is nothing to compare HEAD
    // with.
    if (!config.checkpoint_sha || config.checkpoint_sha->empty())
        return std::unexpected(std::string("Team run has no durable checkpoint SHA; wave admission is unsafe"));
    // Any commit, reset or branch change made since the last checkpoint shows up as a different
    // HEAD and stops the wave before the dirty files are looked at.
    if (head_sha != *config.checkpoint_sha)
        return std::unexpected(
            fmt::format("Team checkpoint is stale: expected HEAD {}, found {}", *config.checkpoint_sha, head_sha));
    auto scanned = run_on_own_task(app.pool, [workspace]() { return worktree::workspace_dirty_paths(workspace); });
    if (!scanned) return std::unexpected(fmt::format("Team dirty-scan task failed: {}", scanned.error()));
    if (!*scanned) return std::unexpected(scanned->error());
    std::vector<std::string> const dirty = std::move(**scanned);
    // The event payload takes a signed number, so a larger wave index is capped instead of turning
    // negative.
    std::int64_t const wave_number = static_cast<std::int64_t>(std::min<std::uint64_t>(wave, INT64_MAX));

    if (!config.scans_only) {
        auto unexplained = unexplained_wave_dirty_paths(snapshot, wave, dirty, false);
        // Nothing has been written at this point; the refusal leaves the checkout and the records
        // as they were.
        if (!unexplained.empty())
            return std::unexpected(fmt::format("Wave {}: found dirty paths outside completed earlier task scopes: {}",
                                               shown, first_eight(unexplained)));
        // A clean checkout needs no commit: HEAD itself stays the checkpoint, `created` remains
        // false, and the base is still advanced.
        std::string checkpoint = head_sha;
        bool created = false;
        if (!dirty.empty()) {
            auto committed = commit_team_checkpoint(state, app.pool, row.workspace_path,
                                                    fmt::format("Ravelthorn Team checkpoint \u00b7 wave {}", shown));
            if (!committed)
                return std::unexpected(fmt::format("{} ({})", committed.error().message, committed.error().raw));
            if (!committed->new_sha) return std::unexpected(std::string("Team checkpoint did not return a commit SHA"));
            checkpoint = *committed->new_sha;
            created = true;
        }
        // The new checkpoint goes into the configuration before the base advances, because the
        // next admission compares HEAD with this stored value.
        config.checkpoint_sha = checkpoint;
        std::string encoded;
        try {
            encoded = encode_run_config(config);
        } catch (std::exception const& e) {
            return std::unexpected(fmt::format("Could not encode Team checkpoint: {}", e.what()));
        }
        if (auto stored = storage::update_team_run_config(db, run_id, encoded); !stored)
            return std::unexpected(stored.error().message());
        // The base's dirty list is empty, since every change has just been committed.
        auto generation = storage::advance_team_base(db, run_id, checkpoint, "[]", team::now_ms());
        if (!generation) return std::unexpected(generation.error().message());
        Json payload = Json::object();
        payload["wave"] = wave_number;
        payload["sha"] = checkpoint;
        payload["created"] = created;
        payload["dirtyPaths"] = dirty.size();
        payload["baseGeneration"] = *generation;
        write_and_emit_team_event(app, db, run_id, team::now_ms(), "checkpoint_created", std::nullopt,
                                  payload.dump());
    } else {
        // Changes outside the coming work are tolerated here, as this kind of run leaves the
        // user's uncommitted files alone.
        auto overlapping = unexplained_wave_dirty_paths(snapshot, wave, dirty, true);
        if (!overlapping.empty())
            return std::unexpected(
                fmt::format("Wave {} overlaps unexplained dirty paths: {}", shown, first_eight(overlapping)));
        std::string base_dirty;
        // Encoding throws when a path is not valid UTF-8, which file names can be; that becomes a
        // refusal instead of an escaping exception.
        try {
            base_dirty = Json(dirty).dump();
        } catch (std::exception const& e) {
            return std::unexpected(fmt::format("Could not encode Team dirty base: {}", e.what()));
        }
        // HEAD and the dirty paths together describe the base, since no commit captures those
        // changes.
        auto generation = storage::advance_team_base(db, run_id, head_sha, base_dirty, team::now_ms());
        if (!generation) return std::unexpected(generation.error().message());
        Json payload = Json::object();
        payload["wave"] = wave_number;
        payload["dirtyPaths"] = dirty.size();
        payload["baseGeneration"] = *generation;
        write_and_emit_team_event(app, db, run_id, team::now_ms(), "wave_scan_admitted", std::nullopt,
                                  payload.dump(), false);
    }
    return {};
}

}  // namespace

// A failure to get the locks and a refusal by the checks both come back as the same kind of error
// text.
std::expected<void, std::string> admit_team_wave(CommandContext const& app, std::string const& run_id,
                                                 std::uint64_t wave) {
    return with_locked_team_run(app, run_id, kWaveResourceWait, [&](LockedTeamRun const& locked) {
        return admit_locked_team_wave(app, locked, run_id, wave);
    });
}

}  // namespace ravel::team_effects
