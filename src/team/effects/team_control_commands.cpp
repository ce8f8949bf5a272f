/*
 * Binds the names of the Team IPC commands to functions in team_effects and storage. Each
 * registration pairs a list of argument sources (application context, shared state, named call
 * arguments) with a captureless lambda whose parameters take them in the same order. A call
 * therefore runs from argument extraction into the lambda, on to the effect or query, and back as
 * a value or an error string. Some results first pass through one of two small encoders, which
 * differ in where they get the error text. The three private registration functions share nothing
 * but the registry, and one public function runs them in turn.
 */
#include "team/effects/team_control_commands.h"

#include "app_state/app_state.h"
#include "json/json.h"
#include "shell/command.h"
#include "storage/team_json.h"
#include "storage/team_metrics.h"
#include "storage/team_rows.h"
#include "team/effects/team_control.h"
#include "team/effects/team_queries.h"
#include "team/team_clock.h"
#include "team/team_registry.h"

namespace ravel {
namespace {

// The argument of the benchmark recording, read through the input's own reader.
struct RecordedBenchmarkArg {
    // Filled by the Reader below and moved out by the team_record_economic_benchmark handler, so
    // it is spent after that one call.
    team_effects::TeamEconomicBenchmarkInput input;
};

}  // namespace
}  // namespace ravel

namespace ravel::json {

// Lets arg<RecordedBenchmarkArg> parse its payload by delegating to read_economic_benchmark_input.
// An explicit specialization has to be declared before the first use that would instantiate it, so
// it stands ahead of the registrations. It belongs to ravel::json, which is why the anonymous
// namespace is closed before it and reopened after it.
template <>
struct Reader<RecordedBenchmarkArg> {
    static ReadResult<RecordedBenchmarkArg> read(Json const& v) {
        auto input = team_effects::read_economic_benchmark_input(v);
        // A rejected payload keeps the parser's own error, and the handler's argument is not built
        // from it.
        if (!input) return std::unexpected(std::move(input.error()));
        return RecordedBenchmarkArg{std::move(*input)};
    }
};

}  // namespace ravel::json

namespace ravel {
namespace {

// Turns a typed result into JSON for results whose error is already a string. The encoder runs on
// success alone, so it may rely on a present value; an error is moved through unchanged.
template <class T, class F>
std::expected<Json, std::string> encoded(std::expected<T, std::string> result, F encode) {
    if (!result) return std::unexpected(std::move(result.error()));
    return encode(*result);
}

// Counterpart of encoded for storage calls, whose error is an object: its message() becomes the
// string the caller sees. Picking the wrong one of the two does not compile when the error type
// does not fit.
std::expected<Json, std::string> storage_json(auto result, auto encode) {
    if (!result) return std::unexpected(result.error().message());
    return encode(*result);
}

// Commands aimed at one worker or one task. The lambdas add no checks of their own; unknown runs,
// unknown members and refused states are answered by the team_effects functions.
void register_member_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    // The force flag chooses between draining the worker and stopping it at once. The reply says
    // whether it closes now and which task, if any, came back.
    add_command(r, "team_stop_member", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<std::string>("sessionId"), arg<bool>("force")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   std::string const& session_id, bool force) {
                    return encoded(team_effects::stop_team_member(app, state, teams, run_id, session_id, force),
                                   team_effects::team_stop_member_json);
                });
    // A success carries no payload, because interrupt_team_member yields void; just the error
    // string tells the caller why nothing was interrupted.
    add_command(r, "team_interrupt_member", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<std::string>("sessionId")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   std::string const& session_id) {
                    return team_effects::interrupt_team_member(app, state, teams, run_id, session_id);
                });
    // Takes no AppState, since the move is worked out in the run's runtime and its effects are
    // applied through the application context.
    add_command(r, "team_reassign_task", async,
                args(app_context("app"), state<TeamRegistry>("teams"), arg<std::string>("runId"),
                     arg<std::string>("taskLabel"), arg<std::string>("targetSessionId")),
                [](CommandContext const& app, TeamRegistry& teams, std::string const& run_id,
                   std::string const& label, std::string const& target) {
                    return team_effects::reassign_team_task(app, teams, run_id, label, target);
                });
    add_command(r, "team_rebuild", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<std::string>("sessionId")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   std::string const& session_id) {
                    // The result is a pair, so a local encoder names its halves: the first becomes
                    // worker, an object with session and rebuilt, and the second becomes snapshot.
                    // The snapshot is JSON already and is copied in as it is.
                    return encoded(team_effects::rebuild_team_worker(app, state, teams, run_id, session_id),
                                   [](auto const& rebuilt) {
                                       Json out = Json::object();
                                       out["worker"] = team_effects::team_resumed_worker_json(rebuilt.first);
                                       out["snapshot"] = rebuilt.second;
                                       return out;
                                   });
                });
}

// Commands that change a whole run rather than one member, apart from team_send_to_member, which
// also needs a sessionId.
void register_setting_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    // The flag is passed on as given, but set_team_worker_agent_restriction accepts true alone and
    // answers false with an error.
    add_command(r, "team_set_worker_agent_restriction", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<bool>("restricted")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   bool restricted) {
                    return team_effects::set_team_worker_agent_restriction(app, state, teams, run_id, restricted);
                });
    add_command(r, "team_set_native_multi_agent", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<bool>("enabled")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   bool enabled) {
                    return team_effects::set_team_native_multi_agent(app, state, teams, run_id, enabled);
                });
    // The mode travels as plain text; set_team_mode accepts exactly "strict" or "advisory" and
    // refuses other text before it takes a lock.
    add_command(r, "team_set_mode", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<std::string>("mode")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   std::string const& mode) { return team_effects::set_team_mode(app, state, teams, run_id, mode); });
    add_command(r, "team_quota_resumed", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id) {
                    return team_effects::team_quota_resumed(app, state, teams, run_id);
                });
    // The lambda returns nothing, so a caller of this command learns of no outcome from it, unlike
    // the neighbours that return their function's result.
    add_command(r, "team_tick", async,
                args(app_context("app"), state<TeamRegistry>("teams"), arg<std::string>("runId")),
                [](CommandContext const& app, TeamRegistry& teams, std::string const& run_id) {
                    team_effects::team_tick(app, teams, run_id);
                });
    add_command(r, "team_set_paused", async,
                args(app_context("app"), state<TeamRegistry>("teams"), arg<std::string>("runId"),
                     arg<bool>("paused")),
                [](CommandContext const& app, TeamRegistry& teams, std::string const& run_id, bool paused) {
                    return team_effects::set_team_paused(app, teams, run_id, paused);
                });
    // Both the target and the adaptive flag are handed over unchanged, with no range check at this
    // level beyond the unsigned 32-bit type.
    add_command(r, "team_scale", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<std::uint32_t>("targetMultiplier"), arg<bool>("adaptive")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   std::uint32_t target, bool adaptive) {
                    return encoded(team_effects::scale_team(app, state, teams, run_id, target, adaptive),
                                   team_effects::team_scale_json);
                });
    add_command(r, "team_send_to_member", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<std::string>("runId"), arg<std::string>("sessionId"), arg<std::string>("text")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, std::string const& run_id,
                   std::string const& session_id, std::string const& text) {
                    return team_effects::send_to_team_member(app, state, teams, run_id, session_id, text);
                });
}

// Commands that mostly read. They use the database in AppState, and the live registry joins in
// where a handler lists it as an argument.
void register_query_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    // Needs the registry as well as the database, unlike the turn list and the metrics below,
    // which are answered from the database alone.
    add_command(r, "team_get_state", async,
                args(state<AppState>("state"), state<TeamRegistry>("teams"), arg<std::string>("runId")),
                [](AppState& state, TeamRegistry& teams, std::string const& run_id) {
                    return team_effects::team_state(*state.db, teams, run_id);
                });
    add_command(r, "team_worker_session_ids", async, args(state<AppState>("state")), [](AppState& state) {
        return storage_json(storage::team_worker_session_ids(*state.db),
                            [](std::vector<std::string> const& ids) { return Json(ids); });
    });
    // Has three outcomes: a storage failure is an error, a lead with an active run gets that row
    // as JSON, and a lead without one gets null. Callers must therefore treat null as a normal
    // answer.
    add_command(r, "team_run_for_lead", async, args(state<AppState>("state"), arg<std::string>("leadSessionId")),
                [](AppState& state, std::string const& lead) {
                    return storage_json(storage::get_active_team_run_for_lead(*state.db, lead),
                                        [](std::optional<storage::TeamRunRow> const& row) {
                                            return row ? storage::team_run_json(*row) : Json(nullptr);
                                        });
                });
    add_command(r, "team_list_turns", async, args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) { return team_effects::team_turns(*state.db, run_id); });
    // The clock is read on each call and passed in, so the storage function gets its notion of now
    // from here. The P2 command below does the same.
    add_command(r, "team_get_p1_metrics", async, args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return storage_json(storage::team_p1_metrics(*state.db, run_id, team::now_ms()),
                                        storage::team_p1_metrics_json);
                });
    add_command(r, "team_get_p2_metrics", async, args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return storage_json(storage::team_p2_metrics(*state.db, run_id, team::now_ms()),
                                        storage::team_p2_metrics_json);
                });
    add_command(r, "team_list_economic_benchmarks", async,
                args(state<AppState>("state"), arg<std::string>("workloadFingerprint")),
                [](AppState& state, std::string const& fingerprint) {
                    return team_effects::list_economic_benchmarks(*state.db, fingerprint);
                });
    // Records a benchmark although it sits among the queries. The handler takes its argument by
    // non-const reference because it moves the parsed input on; a const reference would turn that
    // move into a copy.
    add_command(r, "team_record_economic_benchmark", async,
                args(app_context("app"), state<AppState>("state"), state<TeamRegistry>("teams"),
                     arg<RecordedBenchmarkArg>("input")),
                [](CommandContext const& app, AppState& state, TeamRegistry& teams, RecordedBenchmarkArg& recorded) {
                    return team_effects::record_economic_benchmark_inner(app, *state.db, teams, std::move(recorded.input));
                });
}

}  // namespace

// The order of the three calls carries no meaning, since no group looks up what another has
// registered and no command name occurs twice.
void register_team_control_commands(CommandRegistry& registry) {
    register_member_commands(registry);
    register_setting_commands(registry);
    register_query_commands(registry);
}

}  // namespace ravel
