// A live run's automation and size: the periodic tick, pause and resume,
// the reopening after a quota pause, scaling between 2 and 5 within the
// run's economic evidence, and a user's message to one member.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/team_control.h"
#include "storage/team_rows.h"
#include "team/effects/team_control.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_run_config.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_drive_support.h"
#include "team/team_drives.h"
#include "team/team_messages.h"
#include "team/team_registry.h"

namespace ravel::team_effects {
namespace {

constexpr std::uint32_t kMinActiveMultiplier = 2;
constexpr std::uint32_t kMaxActiveMultiplier = 5;

bool live_worker(team::MemberState const& m) {
    return m.role == team::MemberRole::Worker && m.status != team::MemberStatus::Crashed &&
           m.status != team::MemberStatus::Closed;
}

bool is_quota_resumption(team::DbOp const& op) {
    if (std::holds_alternative<team::UpdateRunStatus>(op)) return true;
    auto const* event = std::get_if<team::InsertEvent>(&op);
    return event && event->kind == "quota_resumed";
}

}  // namespace

std::expected<void, std::string> team_quota_resumed(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                                    std::string const& run_id) {
    team::DriveEffects effects;
    std::optional<std::string> refusal;
    {
        session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
        HandoffMutex::Guard dispatch_guard = teams.lock_turn_dispatch(run_id);
        // The reopening and the runtime reset happen under one hold of the
        // runs map, so no occupancy change can fall between them.
        teams.with_run(run_id, [&](team::RunRuntime& runtime) {
            auto& control = runtime.control;
            if (control.occupancy() > 0) {
                refusal = "Team cannot reopen its budget while turns from the closed epoch are active";
                return;
            }
            std::int64_t const now = team::now_ms();
            if (auto reopened = storage::reopen_team_admission(*state.db, run_id, now); !reopened) {
                refusal = reopened.error().message();
                return;
            }
            if (control.occupancy() > 0) {
                refusal = "Team still has active turns from the closed budget epoch";
                return;
            }
            control.cancellation = team::CancellationState::Active;
            control.phase = team::RuntimePhase::Planning;
            effects = team::drive_quota_resumed(runtime, now);
        });
    }
    if (refusal) return std::unexpected(*refusal);
    apply_effects(app, run_id, std::move(effects));
    return {};
}

void team_tick(CommandContext const& app, TeamRegistry& teams, std::string const& run_id) {
    team::DriveEffects effects;
    if (!teams.with_run(run_id,
                        [&](team::RunRuntime& runtime) { effects = team::drive_tick(runtime, team::now_ms()); }))
        return;
    apply_effects(app, run_id, std::move(effects));
}

std::expected<void, std::string> set_team_paused(CommandContext const& app, TeamRegistry& teams,
                                                 std::string const& run_id, bool paused) {
    team::DriveEffects effects;
    std::optional<std::string> refusal;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        auto& board = runtime.coordinator;
        if (board.paused == paused) return;
        // While a quota pause or a stop holds the run's admission closed, new
        // assignments could only fail admission one after the other; the
        // quota resumption reopens admission and resumes the board together.
        if (!paused && runtime.control.cancellation != team::CancellationState::Active) {
            refusal = fmt::format(
                "Team run {} cannot resume automation while its cancellation is {}; resume it after the quota "
                "pause with the quota resumption",
                run_id, team::cancellation_state_text(runtime.control.cancellation));
            return;
        }
        board.paused = paused;
        effects.db_ops.emplace_back(
            team::InsertEvent{"{}", std::nullopt, paused ? "automation_paused" : "automation_resumed"});
        effects.changed = true;
        if (paused) return;
        board.paused = true;  // the drive clears it again
        team::DriveEffects resumed = team::drive_quota_resumed(runtime, team::now_ms());
        std::erase_if(resumed.db_ops, is_quota_resumption);
        effects.merge(std::move(resumed));
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (refusal) return std::unexpected(*refusal);
    apply_effects(app, run_id, std::move(effects));
    return {};
}

Json team_scale_json(TeamScaleInfo const& info) {
    Json out = Json::object();
    out["previousMultiplier"] = info.previous_multiplier;
    out["requestedMultiplier"] = info.requested_multiplier;
    out["targetMultiplier"] = info.target_multiplier;
    out["economicCap"] = info.economic_cap;
    out["policyLimited"] = info.policy_limited;
    out["policyReason"] = info.policy_reason;
    out["spawnSlots"] = info.spawn_slots;
    out["drainingSessionIds"] = info.draining_session_ids;
    out["closeNowSessionIds"] = info.close_now_session_ids;
    return out;
}

std::expected<TeamScaleInfo, std::string> scale_team(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                                     std::string const& run_id, std::uint32_t target_multiplier,
                                                     bool adaptive) {
    std::uint32_t const requested = target_multiplier;
    if (requested < kMinActiveMultiplier || requested > kMaxActiveMultiplier)
        return std::unexpected(
            fmt::format("active Team multiplier {} is outside 2..=5; use Stop all for \xC3\x97" "1", requested));
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    HandoffMutex::Guard config_guard = teams.lock_config_mutation(run_id);
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    HandoffMutex::Guard dispatch_guard = teams.lock_turn_dispatch(run_id);
    Database& db = *state.db;

    auto stored = storage::get_team_run(db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return std::unexpected(fmt::format("unknown team run {}", run_id));
    storage::TeamRunRow const row = std::move(**stored);
    if (row.status != "running" && row.status != "quota_paused")
        return std::unexpected(fmt::format("Team run {} cannot scale while {}", run_id, row.status));
    if (auto refreshed = teams.refresh_economics(db, run_id); !refreshed)
        return std::unexpected(std::move(refreshed.error()));

    TeamScaleInfo info;
    info.requested_multiplier = requested;
    std::uint64_t cap = 0;
    if (!teams.with_run(run_id, [&](team::RunRuntime& runtime) {
            auto const& control = runtime.control;
            cap = adaptive ? control.evidence_limit : std::min<std::uint64_t>(control.evidence_cap(), requested);
            info.policy_reason = control.snapshot().economics.reason;
        }))
        return std::unexpected(std::string("unknown live team run"));
    info.economic_cap = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(cap, kMinActiveMultiplier, std::numeric_limits<std::uint32_t>::max()));
    info.target_multiplier = std::max(kMinActiveMultiplier, std::min(info.economic_cap, requested));
    info.policy_limited = info.target_multiplier != requested;
    if (row.multiplier < 0 || row.multiplier > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("stored Team multiplier is invalid"));
    info.previous_multiplier = static_cast<std::uint32_t>(row.multiplier);
    std::optional<std::string> config_text;
    if (!adaptive) {
        TeamRunConfig config = decode_run_config(row.config_json);
        config.global_model_turn_cap = requested;
        config.requested_multiplier = requested;
        config_text = encode_run_config(config);
    }

    team::DriveEffects effects;
    std::optional<std::string> refusal;
    std::uint32_t const target = info.target_multiplier;
    if (!teams.with_run(run_id, [&](team::RunRuntime& runtime) {
            auto const snapshot = runtime.coordinator.snapshot();
            std::uint32_t const current =
                static_cast<std::uint32_t>(std::count_if(snapshot.members.begin(), snapshot.members.end(), live_worker)) +
                1;
            if (current < target) {
                std::set<std::uint32_t> used;
                for (auto const& m : snapshot.members) {
                    if (!live_worker(m)) continue;
                    if (m.status == team::MemberStatus::Draining) {
                        refusal = "finish the current scale-down before scaling up";
                        return;
                    }
                    used.insert(m.slot);
                }
                for (std::uint32_t slot = 1; slot < target && info.spawn_slots.size() < target - current; ++slot)
                    if (!used.contains(slot)) info.spawn_slots.push_back(slot);
                if (info.spawn_slots.size() < target - current) {
                    info.spawn_slots.clear();
                    refusal = "could not reserve contiguous Team worker slots";
                }
                return;
            }
            if (current == target) return;
            std::vector<std::pair<std::uint32_t, std::string>> candidates;
            for (auto const& m : snapshot.members)
                if (live_worker(m) && m.status != team::MemberStatus::Draining)
                    candidates.emplace_back(m.slot, m.session_id);
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](auto const& a, auto const& b) { return a.first > b.first; });
            if (candidates.size() < current - target) {
                refusal = "a previous Team scale-down is still draining";
                return;
            }
            for (std::size_t i = 0; i < current - target; ++i) {
                auto drained = team::drive_member_drain(runtime, candidates[i].second, team::now_ms());
                if (!drained) {
                    refusal = std::move(drained.error());
                    return;
                }
                (drained->outcome.close_now ? info.close_now_session_ids : info.draining_session_ids)
                    .push_back(candidates[i].second);
                effects.merge(std::move(drained->effects));
            }
        }))
        return std::unexpected(std::string("unknown live team run"));
    if (refusal) return std::unexpected(*refusal);

    if (auto updated = storage::update_team_run_scale(
            db, run_id, target, config_text ? std::optional<std::string_view>(*config_text) : std::nullopt);
        !updated)
        return std::unexpected(updated.error().message());
    if (!adaptive)
        teams.with_run(run_id, [&](team::RunRuntime& runtime) { runtime.control.configure_limits(requested, requested); });

    Json payload = team_scale_json(info);
    payload["adaptive"] = adaptive;
    effects.db_ops.emplace_back(team::InsertEvent{payload.dump(), std::nullopt, "team_scaled"});
    effects.changed = true;
    dispatch_guard.unlock();
    dispatch_rank.release();
    // A wave admission takes this run's configuration lock itself.
    if (effects.admit_wave || effects.verify_wave) {
        config_guard.unlock();
        config_rank.release();
    }
    apply_effects(app, run_id, std::move(effects));
    return info;
}

std::expected<void, std::string> send_to_team_member(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                                     std::string const& run_id, std::string const& session_id,
                                                     std::string const& text) {
    std::optional<std::uint64_t> seq;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        if (runtime.coordinator.member(session_id)) seq = team::take_message_seq(runtime.coordinator);
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (!seq) return std::unexpected(fmt::format("{} is not a member of {}", session_id, run_id));
    std::string const message = team::team_envelope(*seq, "user", "question") + "\n" + text;

    session::LockRankScope message_rank(session::LockRank::MessageLock);
    auto prompt_guard = acquire_team_member_prompt_guard(state, session_id);
    if (!prompt_guard) return std::unexpected(std::move(prompt_guard.error()));
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    HandoffMutex::Guard dispatch_guard = teams.lock_turn_dispatch(run_id);
    Database& db = *state.db;
    std::expected<TeamTurnAdmission, std::string> admission = [&] {
        session::LockRankScope admission_rank(session::LockRank::TeamAdmission);
        return require_team_admission(teams.admit_member_turn(db, session_id, "user"), run_id);
    }();
    if (!admission) return std::unexpected(std::move(admission.error()));
    if (auto sent = inject_with_prompt_guard(state, session_id, message); !sent) {
        if (auto released = teams.release_member_turn_reservation(db, *admission, session_id); !released)
            return std::unexpected(std::move(released.error()));
        return std::unexpected(std::move(sent.error()));
    }
    write_and_emit_team_event(app, db, run_id, team::now_ms(), "user_message", session_id, "{}");
    return {};
}

}  // namespace ravel::team_effects
