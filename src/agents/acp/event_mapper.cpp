/*
 * Turns each session update into a list of events, while two locked stores keep what later calls
 * need: the turn accumulator (text, thinking, cost, usage) and the shared session state (modes,
 * commands, context window). An update is dispatched on its kind, and a token total found in the
 * notification's metadata goes ahead of the events of that kind. begin_turn has to run before a
 * prompt's updates arrive, because it clears what finish_turn later drains into the closing
 * events. Where a method here needs both locks, it takes them one after the other and never
 * nested.
 */
#include "agents/acp/event_mapper.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "agents/acp/tool_rules.h"
#include "agents/codex/json_members.h"
#include "core/text.h"

namespace ravel::agents::acp {

namespace {

// Compared for equality in map_unknown_update: unknown updates 1 to 5 and from 7 on are only
// logged, and the sixth also gives the user a notice.
constexpr std::uint32_t kMapperUnknownNoticeAt = 6;

// The "text" of the update's "content", or the empty text.
std::string mapper_chunk_text(Json const& update) {
    // A chunk without readable text gives an empty string, and the caller still emits a delta for
    // it.
    Json const* content = codex::member(update, "content");
    if (!content) return {};
    return codex::string_member(*content, "text").value_or(std::string());
}

// A substring match, so "Plan Mode" and "planning" both count.
bool mapper_names_plan(std::string const& text) { return to_lower_ascii(text).find("plan") != std::string::npos; }

// One plan entry in the to-do shape the front end renders.
Json mapper_todo_of(Json const& entry) {
    std::string content = codex::string_member(entry, "content").value_or(std::string());
    Json todo = Json::object();
    // The entry's one text fills both "content" and "activeForm", and an entry without a status
    // counts as "pending".
    todo["content"] = content;
    todo["status"] = codex::string_member(entry, "status").value_or("pending");
    todo["activeForm"] = content;
    return todo;
}

std::uint64_t mapper_millis_since(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A start later than now gives a negative count, which the cast to unsigned would turn into a
    // huge duration.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::optional<std::string> find_plan_mode_id(std::optional<Json> const& mode_state) {
    if (!mode_state) return std::nullopt;
    // The snake_case member wins whenever it is present, even when it is not
    // a list: only an absent one falls back to the camelCase member.
    Json const* modes = codex::member(*mode_state, "available_modes");
    if (!modes) modes = codex::member(*mode_state, "availableModes");
    if (!modes || !modes->is_array()) return std::nullopt;
    for (auto const& mode : *modes) {
        auto id = codex::string_member(mode, "id");
        if (!id) continue;
        // The id is tested before the name, but the id is what is returned either way: {"id":
        // "m2", "name": "Plan"} gives "m2".
        if (mapper_names_plan(*id)) return id;
        auto name = codex::string_member(mode, "name");
        if (name && mapper_names_plan(*name)) return id;
    }
    return std::nullopt;
}

void TurnAccumulator::begin(std::chrono::steady_clock::time_point now) {
    // cost_usd is cumulative for the session, so the turn's own cost needs this snapshot.
    // finish_turn subtracts it, counting an unset one as 0.
    turn_start_cost_usd = cost_usd;
    // With the old total forgotten, the first total of the new turn is reported even if it equals
    // the last one of the previous turn.
    last_total_tokens.reset();
    last_usage.reset();
    text.clear();
    thinking.clear();
    pending_tools.clear();
    turn_started_at = now;
    // Re-arms finish_turn, which returns no events while this flag is set.
    completed = false;
}

TurnOutcome TurnOutcome::completed(std::string stop_reason, std::optional<Json> usage) {
    return TurnOutcome{Completed{std::move(stop_reason), std::move(usage)}};
}

TurnOutcome TurnOutcome::failed(std::string message) { return TurnOutcome{Failed{std::move(message)}}; }

AcpEventMapper::AcpEventMapper(AgentId agent_id, std::string agent_name, std::string session_id,
                               std::shared_ptr<AcpSessionState> session_state)
    : agent_id_(agent_id),
      agent_name_(std::move(agent_name)),
      session_id_(std::move(session_id)),
      session_state_(std::move(session_state)) {}

NormalizedEvent AcpEventMapper::event(EventPayload payload) const {
    return NormalizedEvent{agent_id_, session_id_, std::move(payload)};
}

MapperOutput AcpEventMapper::handle_notification_with_mode_fence(std::string_view method, Json const& params,
                                                                 bool fence) {
    if (method == "session/update") return handle_update_with_mode_fence(params, fence);
    // The same method name from an agent other than Grok falls through to the empty result.
    if (method == kGrokSessionNotificationMethod && agent_id_ == AgentId::Grok)
        return map_grok_session_notification(params);
    return {};
}

MapperOutput AcpEventMapper::handle_update_with_mode_fence(Json const& params, bool fence) {
    // Stands in for a missing "update", so that case runs the normal path with an empty kind and
    // ends in map_unknown_update.
    static Json const null_update;
    Json const* found = codex::member(params, "update");
    Json const& update = found ? *found : null_update;
    std::string kind = codex::string_member(update, "sessionUpdate").value_or(std::string());
    // Returns before the token total is read, so a fenced notification changes neither the session
    // state nor the turn, and its total is not recorded.
    if (fence && kind == "current_mode_update") return {};

    MapperOutput out;
    if (auto total = token_total_event(params)) out.events.push_back(std::move(*total));
    auto append = [&out](std::vector<NormalizedEvent> events) {
        for (auto& e : events) out.events.push_back(std::move(e));
    };

    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        std::string text = mapper_chunk_text(update);
        bool const thought = kind == "agent_thought_chunk";
        {
            // Each chunk is sent as a delta and also gathered here, because finish_turn emits the
            // whole text again as one event. The append has to come before the moves below, which
            // empty the string.
            auto turn = turn_.lock();
            (thought ? turn->thinking : turn->text) += text;
        }
        if (thought)
            out.events.push_back(event(event::ThinkingDelta{std::move(text)}));
        else
            out.events.push_back(event(event::TextDelta{std::move(text)}));
    } else if (kind == "user_message_chunk" || kind == "session_info_update") {
        // Echoes and titles: nothing to show.
    } else if (kind == "tool_call") {
        append(map_tool_call(params, update));
    } else if (kind == "tool_call_update") {
        append(map_tool_call_update(update));
    } else if (kind == "plan") {
        append(map_plan(update));
    } else if (kind == "usage_update") {
        append(map_usage_update(update));
    } else if (kind == "current_mode_update") {
        // Only the mode fields are taken over, as assigning the whole result to out would discard
        // a token total already queued in out.events.
        MapperOutput mode = map_mode_update(update);
        out.mode = mode.mode;
        out.mode_name = std::move(mode.mode_name);
    } else if (kind == "available_commands_update") {
        // Stores the list in the session state and adds no event.
        map_available_commands(update);
    } else {
        append(map_unknown_update(kind, update));
    }
    return out;
}

std::optional<NormalizedEvent> AcpEventMapper::token_total_event(Json const& params) {
    Json const* meta = codex::member(params, "_meta");
    if (!meta) return std::nullopt;
    auto total = codex::count_member(*meta, "totalTokens");
    if (!total) return std::nullopt;
    std::optional<std::uint64_t> context_window;
    {
        // The window is copied out and this lock released before the turn's lock is taken.
        auto state = session_state_->lock();
        context_window = state->context_window;
    }
    {
        auto turn = turn_.lock();
        // Test and store happen under one lock, so a repeated total is reported once: 1200, 1200,
        // 1350 within a turn gives two events.
        if (turn->last_total_tokens == total) return std::nullopt;
        turn->last_total_tokens = total;
    }
    UsageInfo usage;
    usage.input_tokens = total;
    usage.cumulative_input_tokens = total;
    usage.model_context_window = context_window;
    return event(event::UsageUpdate{std::move(usage)});
}

std::vector<NormalizedEvent> AcpEventMapper::map_plan(Json const& update) {
    Json todos = Json::array();
    // A missing or malformed list leaves the to-do list empty, and the pair of events below is
    // still sent.
    if (Json const* entries = codex::member(update, "entries"); entries && entries->is_array()) {
        for (auto const& entry : *entries) todos.push_back(mapper_todo_of(entry));
    }
    std::uint64_t seq = 0;
    {
        auto turn = turn_.lock();
        // The number is not reset by begin_turn, so ids such as "acp-plan-1" and "acp-plan-2" do
        // not repeat across the turns of a session.
        seq = ++turn->plan_seq;
    }
    std::string tool_id = "acp-plan-" + std::to_string(seq);
    Json input = Json::object();
    input["todos"] = std::move(todos);
    std::vector<NormalizedEvent> events;
    events.push_back(event(event::ToolUseStart{tool_id, "TodoWrite", std::move(input)}));
    // The result follows at once, since a plan update is complete in itself and no later
    // notification would close this made-up call.
    events.push_back(event(event::ToolResult{tool_id, std::nullopt, false}));
    return events;
}

std::vector<NormalizedEvent> AcpEventMapper::map_usage_update(Json const& update) {
    // Unreadable counts become 0 and the event is still sent.
    std::uint64_t const used = codex::count_member(update, "used").value_or(0);
    std::uint64_t const size = codex::count_member(update, "size").value_or(0);
    static Json const no_cost;
    Json const* cost_member = codex::member(update, "cost");
    std::optional<double> cost = map_usd_cost(cost_member ? *cost_member : no_cost);
    {
        auto turn = turn_.lock();
        turn->last_usage = LastUsage{used, size, cost};
        // An update without a usable cost keeps the last cumulative figure, so the turn's cost can
        // still be worked out. last_usage, by contrast, is replaced whole.
        if (cost) turn->cost_usd = cost;
    }
    UsageInfo usage;
    usage.input_tokens = used;
    usage.cumulative_input_tokens = used;
    usage.model_context_window = size;
    std::vector<NormalizedEvent> events;
    events.push_back(event(event::UsageUpdate{std::move(usage)}));
    return events;
}

MapperOutput AcpEventMapper::map_mode_update(Json const& update) {
    // "modeId" is consulted only when "currentModeId" gives no string. With neither, the session
    // state stays untouched.
    std::string mode_id = codex::string_member(update, "currentModeId")
                              .or_else([&] { return codex::string_member(update, "modeId"); })
                              .value_or(std::string());
    if (mode_id.empty()) return {};
    SessionMode mode = SessionMode::Normal;
    {
        auto state = session_state_->lock();
        // The object check matters: indexing another JSON type by key would throw, and indexing
        // null would turn it into an object.
        if (state->mode_state && state->mode_state->is_object()) (*state->mode_state)["currentModeId"] = mode_id;
        auto plan_id = find_plan_mode_id(state->mode_state);
        // The agent's own switch: its calls stay decided by the mode chosen.
        if (!state->mode_before_agent_switch) state->mode_before_agent_switch = state->session_mode;
        if (plan_id && *plan_id == mode_id) {
            state->session_mode = SessionMode::Plan;
        } else if (!state->session_mode || *state->session_mode == SessionMode::Plan) {
            state->session_mode = SessionMode::Normal;
        }
        // Both branches above leave session_mode set, and skipping them means it already held a
        // value, so this dereference always finds one.
        mode = *state->session_mode;
    }
    MapperOutput out;
    out.mode = mode;
    out.mode_name = std::string(session_mode_text(mode));
    return out;
}

void AcpEventMapper::map_available_commands(Json const& update) {
    // The new list replaces the old one whole, so an update without a proper list clears the
    // stored commands.
    std::vector<Json> commands;
    if (Json const* listed = codex::member(update, "availableCommands"); listed && listed->is_array())
        commands.assign(listed->begin(), listed->end());
    auto state = session_state_->lock();
    state->available_commands = std::move(commands);
}

std::vector<NormalizedEvent> AcpEventMapper::map_unknown_update(std::string const& kind, Json const& update) {
    spdlog::warn("[acp {}] unknown session/update kind '{}' — payload: {}", session_id_, kind, truncate(update));
    std::uint32_t count = 0;
    {
        auto state = session_state_->lock();
        // The count stops at its maximum. Wrapping to 0 would let it reach the notice threshold a
        // second time.
        if (state->unknown_update_count < UINT32_MAX) ++state->unknown_update_count;
        count = state->unknown_update_count;
    }
    std::vector<NormalizedEvent> events;
    if (count == kMapperUnknownNoticeAt) {
        events.push_back(event(event::SessionNotice{
            agent_name_ +
            " sent several updates this app version doesn't understand yet. The session keeps working; some "
            "activity may not be shown."}));
    }
    return events;
}

void AcpEventMapper::forget_pending_tool(std::string const& tool_call_id) {
    auto turn = turn_.lock();
    // Erasing an id that is not pending does nothing, so callers need not check first.
    turn->pending_tools.erase(tool_call_id);
}

void AcpEventMapper::begin_turn() {
    auto turn = turn_.lock();
    turn->begin(std::chrono::steady_clock::now());
}

// Takes everything it needs from the accumulator in one locked step, then builds the events
// without that lock. The order is text, thinking, then any error, quota or early-end notice, with
// TurnComplete last on both paths.
std::vector<NormalizedEvent> AcpEventMapper::finish_turn(TurnOutcome const& outcome) {
    std::optional<double> turn_cost;
    std::string text, thinking;
    std::optional<std::uint64_t> duration_ms;
    std::optional<LastUsage> last_usage;
    {
        auto turn = turn_.lock();
        // The flag is tested and set under the same lock, so of two callers racing to close a turn
        // only one gets the events.
        if (turn->completed) {
            spdlog::warn("[acp {}] duplicate turn completion suppressed (TurnComplete-exactly-once)", session_id_);
            return {};
        }
        turn->completed = true;
        // With 0.30 at the start and 0.45 now, the turn cost 0.15. The clamp gives 0 when the
        // reported total has dropped below the snapshot. Without any reported cost, turn_cost
        // stays unset.
        if (turn->cost_usd) turn_cost = std::max(0.0, *turn->cost_usd - turn->turn_start_cost_usd.value_or(0.0));
        text = std::exchange(turn->text, std::string());
        thinking = std::exchange(turn->thinking, std::string());
        if (turn->turn_started_at) duration_ms = mapper_millis_since(*turn->turn_started_at);
        last_usage = turn->last_usage;
    }

    std::vector<NormalizedEvent> events;
    if (!text.empty()) events.push_back(event(event::TextComplete{std::move(text)}));
    if (!thinking.empty()) events.push_back(event(event::ThinkingComplete{std::move(thinking)}));

    std::optional<std::uint64_t> context_window;
    {
        auto state = session_state_->lock();
        context_window = state->context_window;
    }
    // The window size of the turn's last usage update wins over the session's: 200000 there and
    // 128000 in the state gives 200000.
    std::optional<std::uint64_t> effective_window = last_usage ? std::optional(last_usage->size) : context_window;

    if (auto const* failed = std::get_if<TurnOutcome::Failed>(&outcome.value)) {
        events.push_back(event(event::ProcessError{failed->message}));
        // The quota event is added to the plain error and does not replace it, so a failure
        // recognised as a quota limit yields both, followed by TurnComplete with "error".
        if (auto reason = classify_terminal_acp_quota(failed->message)) {
            event::QuotaExhausted quota;
            quota.reason = std::string(*reason);
            quota.source = "acp_rpc_error";
            quota.message = failed->message;
            quota.during_turn = true;
            events.push_back(event(std::move(quota)));
        }
        event::TurnComplete done;
        done.stop_reason = "error";
        done.duration_ms = duration_ms;
        done.cost_usd = turn_cost;
        done.context_window = effective_window;
        events.push_back(event(std::move(done)));
        return events;
    }

    auto const& completed = std::get<TurnOutcome::Completed>(outcome.value);
    // A stop reason such as "max_tokens" is explained to the user, while a normal end and a
    // cancellation pass without a notice.
    if (completed.stop_reason != "end_turn" && completed.stop_reason != "cancelled") {
        events.push_back(event(event::SessionNotice{agent_name_ + " ended the turn early (reason: " +
                                                    completed.stop_reason + ")."}));
    }
    // A JSON null counts as no usage, the same as an absent value.
    Json const* usage = completed.usage && !completed.usage->is_null() ? &*completed.usage : nullptr;
    event::TurnComplete done;
    done.stop_reason = completed.stop_reason;
    if (completed.stop_reason == "cancelled") done.terminal_reason = "aborted_by_user";
    done.duration_ms = duration_ms;
    done.cost_usd = turn_cost;
    if (usage) {
        done.usage = prompt_usage_to_info(*usage, context_window);
        // The difference of cumulative costs takes precedence, and the figure in the answer is
        // used only when no session cost was reported.
        if (!done.cost_usd) done.cost_usd = cost_from_usd_ticks(*usage);
        done.duration_api_ms = codex::count_member(*usage, "apiDurationMs");
        auto num_turns = codex::count_member(*usage, "numTurns");
        // A count above 32 bits is left out, because the cast would wrap it: 4294967296 would
        // become 0.
        if (num_turns && *num_turns <= UINT32_MAX) done.num_turns = static_cast<std::uint32_t>(*num_turns);
    }
    done.context_window = effective_window;
    events.push_back(event(std::move(done)));
    return events;
}

}  // namespace ravel::agents::acp
