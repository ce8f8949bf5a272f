/*
 * Shared groundwork for the Team effects. Part of it writes the in-memory board and usage to the
 * database and turns stored text back into checked values; another part reads turn outcomes,
 * written paths and credit balances out of agent events. The rest guards a run: it takes the run's
 * locks in a fixed order, closes admission, and proves members idle by asking their processes.
 * Process probes are collected under the handle lock and run after its release. Failures come back
 * as text, except in the two write-back functions, which log some failed writes and drop others.
 */
#include "team/effects/team_services.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "storage/team_metrics.h"
#include "team/effects/team_probes.h"
#include "team/effects/team_run_config.h"
#include "storage/team_rows.h"
#include "storage/team_tasks.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "platform/shell.h"

namespace ravel::team_effects {

namespace {

// The cast to unsigned char is required: `tolower` is undefined for negative values, which plain
// char can give for non-ASCII bytes.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A missing key and a value of another type both read as empty text, so callers cannot tell them
// from a real empty string.
std::string string_at(Json const& event, char const* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string json_array_text(std::vector<std::string> const& items) { return Json(items).dump(); }

// Empty text is refused explicitly, because `all_of` is true for an empty range.
bool ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An amount as providers write it: optional currency sign, digits with
// optional thousands separators, an optional fraction after one point.
std::optional<double> credit_amount(std::string_view text) {
    // Example: "$1,234.50" loses its sign, splits into "1,234" and "50", is joined to "1234.50"
    // and read as 1234.5.
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    auto const first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
    // At most one sign is removed, by its length in bytes. A blank between sign and digits is not
    // skipped, so such an amount is refused.
    for (std::string_view sign : {"$", "\xC2\xA3", "\xE2\x82\xAC"})
        if (text.starts_with(sign)) {
            text.remove_prefix(sign.size());
            break;
        }
    if (text.empty()) return std::nullopt;
    auto const point = text.find('.');
    std::string_view const whole = text.substr(0, point);
    // A point must be followed by digits and may occur once: "5." and "1.2.3" are both refused.
    if (point != std::string_view::npos) {
        std::string_view const fraction = text.substr(point + 1);
        if (fraction.find('.') != std::string_view::npos || !ascii_digits(fraction)) return std::nullopt;
    }
    // An amount needs digits before the point, so ".5" is refused.
    if (whole.empty()) return std::nullopt;
    std::string digits;
    if (whole.find(',') != std::string_view::npos) {
        std::size_t start = 0;
        for (bool first_group = true;; first_group = false) {
            auto const comma = whole.find(',', start);
            std::string_view const group = whole.substr(start, comma == std::string_view::npos ? whole.npos : comma - start);
            // The first group may have one to three digits and each later one must have three:
            // "12,345" passes, "1234,567" and "12,34" do not. This keeps a decimal comma such as
            // "3,5" from being read as 35.
            bool const sized = first_group ? group.size() >= 1 && group.size() <= 3 : group.size() == 3;
            if (!sized || !ascii_digits(group)) return std::nullopt;
            digits += group;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    } else {
        if (!ascii_digits(whole)) return std::nullopt;
        digits = whole;
    }
    // The point is copied together with its fraction, so the text handed to the parser has no
    // separators left.
    if (point != std::string_view::npos) digits += text.substr(point);
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up and the value must fit a double; a partial read is not
    // accepted.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// Copies the board's tasks and member statuses into their rows. One failed task does not stop the
// others, so the database may lag behind the board until a later sync.
void sync_board_to_db(Database& db, std::string const& run_id, team::TeamSnapshot const& snapshot, std::int64_t now) {
    for (auto const& task : snapshot.tasks) {
        storage::TeamTaskRow row;
        // Labels repeat between runs, so the run id goes in front: run "r1" and label "T2" give
        // "r1:T2". `claim_task_label` undoes this.
        row.id = run_id + ":" + task.label;
        row.run_id = run_id;
        row.label = task.label;
        row.title = task.title;
        row.goal = task.goal;
        row.files_json = json_array_text(task.files);
        row.depends_on_json = json_array_text(task.depends_on);
        // The column is signed while the index is not; the cap keeps a huge index from being
        // stored as a negative wave.
        row.wave_index = static_cast<std::int64_t>(
            std::min<std::uint64_t>(task.wave_index, std::numeric_limits<std::int64_t>::max()));
        row.status = std::string(team::task_status_json(task.status));
        row.assignment_generation = task.assignment_generation;
        row.created_at = now;
        row.updated_at = now;
        // When the row could not be written, the assignment and summary that refer to it are
        // skipped as well.
        if (auto stored = storage::upsert_team_task(db, row); !stored) {
            spdlog::warn("[team {}] could not sync task {}: {}", run_id, task.label, stored.error().message());
            continue;
        }
        // The view points into the snapshot's own string, which outlives the call. An unassigned
        // task passes no value.
        std::optional<std::string_view> assigned;
        if (task.assigned) assigned = *task.assigned;
        (void)storage::assign_team_task(db, row.id, assigned, row.status, now);
        // A task without a summary makes no second write.
        if (task.summary) (void)storage::set_team_task_status(db, row.id, row.status, *task.summary, now);
    }
    for (auto const& member : snapshot.members)
        (void)storage::update_team_member_status_by_session(db, run_id, member.session_id,
                                                            team::member_status_text(member.status), std::nullopt);
}

// Writes one usage row per member, taken from the runtime part of the snapshot.
void persist_runtime_usage(Database& db, std::string const& run_id, team::TeamSnapshot const& snapshot,
                           std::int64_t now) {
    // A snapshot without a runtime part has no usage to store, which is not an error.
    if (!snapshot.runtime) return;
    for (auto const& member : snapshot.runtime->usage.members) {
        storage::TeamUsageRow row;
        row.run_id = run_id;
        row.session_id = member.session_id;
        row.input_tokens = member.usage.input_tokens;
        row.output_tokens = member.usage.output_tokens;
        row.reasoning_tokens = member.usage.reasoning_tokens;
        row.cached_input_tokens = member.usage.cached_input_tokens;
        row.observed_turns = member.usage.observed_turns;
        row.model = member.usage.model;
        row.effort = member.usage.effort;
        row.fast_mode = member.usage.fast_mode;
        row.updated_at = now;
        if (auto stored = storage::upsert_team_usage(db, row); !stored)
            spdlog::warn("[team {}] could not persist usage for {}: {}", run_id, member.session_id,
                         stored.error().message());
    }
}

// "r1:T2" in run "r1" gives "T2". Text without this run's prefix, such as a bare label or another
// run's id, comes back whole. The colon belongs to the prefix, so run "r1" does not match
// "r10:T2".
std::string claim_task_label(std::string_view run_id, std::string_view stored_task_id) {
    std::string const prefix = std::string(run_id) + ":";
    if (stored_task_id.starts_with(prefix)) return std::string(stored_task_id.substr(prefix.size()));
    return std::string(stored_task_id);
}

// Separates text that is not JSON from JSON that is not a list of strings; both errors name the
// field, through `what`, and the task.
std::expected<std::vector<std::string>, std::string> decode_task_paths(std::string_view json_text,
                                                                       std::string_view what,
                                                                       std::string_view task_label) {
    auto parsed = parse_json(json_text);
    if (!parsed)
        return std::unexpected(
            fmt::format("invalid persisted {} for Team task {}: {}", what, task_label, parsed.error().message));
    auto paths = json::Reader<std::vector<std::string>>::read(*parsed);
    if (!paths)
        return std::unexpected(fmt::format("invalid persisted {} for Team task {}: {}", what, task_label, paths.error()));
    return std::move(*paths);
}

// An unknown status is an error and not a default, so that a task is not silently treated as open
// or finished.
std::expected<team::TaskStatus, std::string> parse_task_status(std::string_view text) {
    if (auto status = team::task_status_from_json(text)) return *status;
    return std::unexpected(fmt::format("unknown persisted Team task status {}", text));
}

// Runs `body` under the run's configuration lock and its checkout's resource lock. Both go when it
// returns, so work started in `body` must be finished by then.
std::expected<void, std::string> with_locked_team_run(
    CommandContext const& app, std::string const& run_id, std::chrono::milliseconds resource_wait,
    std::function<std::expected<void, std::string>(LockedTeamRun const&)> const& body) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(fmt::format("Team run {} is not live", run_id));
    Database& db = *state->db;
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams->lock_config_mutation(run_id);
    // Read after the configuration lock is taken, so whoever changes the row under that lock
    // cannot do so between this read and the end of `body`.
    auto run = storage::get_team_run(db, run_id);
    if (!run) return std::unexpected(run.error().message());
    if (!*run) return std::unexpected(fmt::format("Unknown Team run {}", run_id));
    storage::TeamRunRow const row = **run;
    session::LockRankScope resource_rank(session::LockRank::TeamResource);
    // The key comes from the workspace path, so the lock is about the checkout. This wait is
    // limited by the caller and fails with an error, whereas the configuration lock above has no
    // limit.
    auto resource_guard = teams->lock_team_resource(db, run_id, workspace_resource_key(row.workspace_path), resource_wait);
    if (!resource_guard) return std::unexpected(resource_guard.error());
    // Taken last, after the possibly long wait for the resource, so `body` does not work on a
    // board that aged meanwhile. A run may have a stored row and still not be live.
    auto snapshot = teams->snapshot(run_id);
    if (!snapshot) return std::unexpected(fmt::format("Team run {} is not live", run_id));
    // The locks are released in reverse order of taking as they leave scope.
    return body(LockedTeamRun{*state, *teams, db, row, *snapshot});
}

// Brings spellings of one path together: blanks at the ends go and backslashes become slashes, so
// " C:\repo " gives "git:C:/repo". Letter case, a trailing slash and links are left as they are,
// so such variants give different keys.
std::string workspace_resource_key(std::string_view workspace_path) {
    auto const first = workspace_path.find_first_not_of(" \t\r\n\f\v");
    std::string path;
    // A path of blanks only gives the bare key "git:".
    if (first != std::string_view::npos) {
        auto const last = workspace_path.find_last_not_of(" \t\r\n\f\v");
        path = std::string(workspace_path.substr(first, last - first + 1));
    }
    std::replace(path.begin(), path.end(), '\\', '/');
    return "git:" + path;
}

// Failure outranks interruption: an error value, or a reason that mentions both, gives "failed".
// Whatever is not recognised, a missing reason included, counts as "completed".
std::string terminal_team_turn_status(Json const& event) {
    std::string reason;
    // The first key holding a string decides, even when that string is empty; the later spellings
    // are then not looked at.
    for (char const* key : {"stop_reason", "stopReason", "reason"}) {
        auto it = event.find(key);
        if (it != event.end() && it->is_string()) {
            reason = lower_ascii(it->get<std::string>());
            break;
        }
    }
    auto error = event.find("error");
    // An `error` that is present but null counts as no error; any other value does not need to be
    // text to count.
    if ((error != event.end() && !error->is_null()) || contains(reason, "fail") || contains(reason, "error"))
        return "failed";
    if (contains(reason, "interrupt") || contains(reason, "cancel") || contains(reason, "abort")) return "interrupted";
    return "completed";
}

// Looks only at `status` and ignores an `error` field, unlike the turn version above. Matching is
// by part of a word, so "Cancelled" and "canceled" both give "interrupted".
std::string terminal_native_child_status(Json const& event) {
    std::string const status = lower_ascii(string_at(event, "status"));
    if (contains(status, "fail") || contains(status, "error")) return "failed";
    if (contains(status, "interrupt") || contains(status, "cancel") || contains(status, "abort")) return "interrupted";
    return "completed";
}

// Reads what a tool is about to write from the start event of the three editing tools. Other
// events and tools give an empty list, so an empty result does not prove that nothing was written.
std::vector<std::string> observed_write_paths_from_activity(Json const& event) {
    std::vector<std::string> paths;
    if (string_at(event, "type") != "tool_use_start") return paths;
    std::string const tool = string_at(event, "tool_name");
    if (tool != "Edit" && tool != "Write" && tool != "MultiEdit") return paths;
    auto input = event.find("tool_input");
    if (input == event.end() || !input->is_object()) return paths;
    // A move names two files, the source and the target, so all keys are collected instead of
    // stopping at the first.
    for (char const* key : {"path", "file_path", "move_path"}) {
        auto it = input->find(key);
        if (it != input->end() && it->is_string()) paths.push_back(it->get<std::string>());
    }
    if (auto list = input->find("paths"); list != input->end() && list->is_array())
        for (auto const& item : *list)
            if (item.is_string()) paths.push_back(item.get<std::string>());
    // The same file may appear under a single key and in `paths`; sorting first lets `unique` drop
    // the repeat.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// No value means the event says nothing usable about the balance, which differs from a balance of
// zero.
std::optional<double> provider_credit_balance(Json const& event) {
    if (!event.is_object()) return std::nullopt;
    // "creditsBalance" is read only when "credits_balance" is absent, not
    // when it is present but unreadable.
    auto it = event.find("credits_balance");
    if (it == event.end()) it = event.find("creditsBalance");
    if (it == event.end()) return std::nullopt;
    std::optional<double> value;
    if (it->is_number()) {
        value = it->get<double>();
    } else if (it->is_string()) {
        value = credit_amount(it->get<std::string>());
    }
    // The number branch has had no range check yet, so negative and non-finite values are turned
    // away here for both forms.
    if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
    return *value + 0.0;  // a negative zero reads as zero
}

// Only builds the effects; nothing is stored until the caller applies them. The status change
// stands before the event that explains it.
team::DriveEffects runtime_safety_violation_effects(std::string const& session_id, std::string const& violation,
                                                    std::uint64_t cancellation_epoch) {
    team::DriveEffects effects;
    effects.changed = true;
    effects.db_ops.emplace_back(team::UpdateRunStatus{"interrupted"});
    Json payload = Json::object();
    payload["violation"] = violation;
    payload["cancellationEpoch"] = cancellation_epoch;
    effects.db_ops.emplace_back(team::InsertEvent{payload.dump(), session_id, "runtime_safety_violation"});
    return effects;
}

// Needs the caller to have the runtime to itself, as inside `with_run`. The database goes first:
// if the encoding or the store fails, the runtime is untouched and still admits turns.
std::expected<storage::TeamRunControlRow, std::string> close_team_admission_locked_inner(Database& db,
                                                                                         std::string const& run_id,
                                                                                         team::RunRuntime& runtime,
                                                                                         bool quota_pause) {
    std::string active;
    try {
        active = Json(runtime.control.active_turn_ids()).dump();
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("Could not encode active Team turns: {}", e.what()));
    }
    auto stored = storage::close_team_admission_inner(db, run_id, active, team::now_ms(), quota_pause);
    if (!stored) return std::unexpected(stored.error().message());
    auto& control = runtime.control;
    // The epoch must not go back: 3 in memory and 4 stored gives 4, while 5 in memory and 4 stored
    // stays 5.
    control.cancellation_epoch = std::max(control.cancellation_epoch, stored->cancellation_epoch);
    // Only an Active run becomes Requested, so closing a second time does not throw a later stage
    // of cancellation back.
    if (control.cancellation == team::CancellationState::Active) {
        control.cancellation = team::CancellationState::Requested;
        control.phase = team::RuntimePhase::Cancelling;
    }
    // Done on every call, whatever the cancellation state, so automation queued since an earlier
    // close is dropped too.
    runtime.coordinator.paused = true;
    runtime.discard_queued_automation();
    return *stored;
}

// The in-memory counterpart of closing admission, with no database access and hence no failure. It
// raises the epoch itself, because no stored value is at hand.
void apply_cancellation_latch(team::RunRuntime& runtime) {
    auto& control = runtime.control;
    if (control.cancellation == team::CancellationState::Active) {
        // Stays at the largest value instead of wrapping to 0, which would make a new cancellation
        // look older than earlier ones. Repeated calls do not count further, since the state is no
        // longer Active.
        if (control.cancellation_epoch != std::numeric_limits<std::uint64_t>::max()) ++control.cancellation_epoch;
        control.cancellation = team::CancellationState::Requested;
        control.phase = team::RuntimePhase::Cancelling;
    }
    runtime.coordinator.paused = true;
    runtime.discard_queued_automation();
}

// Narrows three outcomes to one: an admission error is passed on, an absent binding becomes an
// error, and a binding to another run is refused, so the turn is not booked on the wrong run.
std::expected<TeamTurnAdmission, std::string> require_team_admission(
    std::expected<std::optional<TeamTurnAdmission>, std::string> admitted, std::string const& run_id) {
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) return std::unexpected(fmt::format("Team run {} member has no live admission binding", run_id));
    if ((*admitted)->run_id != run_id)
        return std::unexpected(
            fmt::format("Team admission routed the turn to {}, expected {}", (*admitted)->run_id, run_id));
    return std::move(**admitted);
}

// Asks one member's process directly and runs the probe on the calling thread, so it may block. A
// missing process is an error here, not a sign of idleness.
std::expected<void, std::string> prove_team_worker_idle(AppState& state, std::string const& session_id,
                                                        std::string_view label) {
    std::string const name = label.empty() ? session_id : std::string(label);
    std::optional<agents::DetachedWork<bool>> probe;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        if (it == handles->end() || !it->second)
            return std::unexpected(fmt::format("No live process for Team member {}", name));
        // Only the probe is taken under the lock; running it there would block other users of the
        // handles for as long as the agent takes.
        probe = it->second->detached_is_turn_idle();
    }
    if (!probe) return std::unexpected(fmt::format("{} cannot prove its turn is idle", name));
    auto idle = (*probe)();
    if (!idle) return std::unexpected(fmt::format("Could not inspect {}: {}", name, idle.error().message()));
    if (!*idle) return std::unexpected(fmt::format("{} still has an active turn", name));
    return {};
}

// Demands both kinds of evidence: the board must say Idle for every live member, and each process
// must confirm it. Crashed and closed members are not asked.
std::expected<void, std::string> prove_team_members_idle(AppState& state, TaskPool& pool,
                                                         team::TeamSnapshot const& snapshot) {
    // Pointers into the snapshot, which must stay unchanged until the end because the names are
    // used in the later messages.
    std::vector<team::MemberState const*> live;
    for (auto const& member : snapshot.members)
        if (member.status != team::MemberStatus::Crashed && member.status != team::MemberStatus::Closed)
            live.push_back(&member);
    // The board is checked for everyone first, so a member known to be busy ends the matter before
    // any process is asked.
    for (auto const* member : live)
        if (member->status != team::MemberStatus::Idle)
            return std::unexpected(fmt::format("{} is still {}; Team checkpoints require every member idle",
                                               member->name, team::member_status_text(member->status)));
    std::vector<agents::DetachedWork<bool>> probes;
    {
        auto handles = state.process_handles.lock();
        for (auto const* member : live) {
            auto it = handles->find(member->session_id);
            if (it == handles->end() || !it->second)
                return std::unexpected(fmt::format("No live process for Team member {}", member->name));
            auto probe = it->second->detached_is_turn_idle();
            if (!probe) return std::unexpected(fmt::format("{} cannot prove its turn is idle", member->name));
            // One probe per live member, in the same order; the loop over the outcomes relies on
            // this to find the name for an index.
            probes.push_back(std::move(*probe));
        }
    }
    // Runs after the handle lock is released, with all probes handed over together.
    auto outcomes = run_idle_probes(pool, std::move(probes));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i])
            return std::unexpected(fmt::format("Could not inspect {}: {}", live[i]->name, outcomes[i].error()));
        if (!*outcomes[i]) return std::unexpected(fmt::format("{} still has an active turn", live[i]->name));
    }
    return {};
}

// For callers that hold only the stored text; the choice is made by the overload that takes the
// decoded configuration.
std::expected<std::unique_ptr<team::MessagingPort>, std::string> active_messaging_port(std::string_view config_json) {
    return active_messaging_port(decode_run_config(config_json));
}

std::optional<std::string> run_config_checkpoint(std::string_view config_json) {
    auto checkpoint = decode_run_config(config_json).checkpoint_sha;
    // An empty checkpoint is treated like an absent one, so callers need a single test. Wave
    // admission applies the same rule.
    if (checkpoint && checkpoint->empty()) return std::nullopt;
    return checkpoint;
}

}  // namespace ravel::team_effects
