/*
 * Translates the agent's tool call messages into normalized events. A new call is sorted into
 * subagent, thinking or ordinary tool; subagent calls enter the registry, and both they and
 * ordinary tools are noted as pending in the turn. Updates look their id up in the registry first
 * and fall back to the pending tools, which supply the name and start time. The registry and the
 * turn have separate locks, and the code here releases one before it takes the other.
 */
#include "agents/acp/tool_calls.h"

#include <limits>

#include "agents/acp/event_mapper.h"
#include "agents/acp/tool_rules.h"
#include "agents/codex/json_members.h"

namespace ravel::agents::acp {

namespace {

// The tool_input members every started call carries: copies of the update's
// own, null when absent.
Json toolcall_input_of(Json const& update) {
    Json input = Json::object();
    for (char const* key : {"title", "kind", "locations", "rawInput"}) input[key] = codex::copy_member(update, key);
    return input;
}

// Any other status, including a missing one read as an empty string, counts as progress.
bool toolcall_is_terminal(std::string const& status) {
    return status == "failed" || status == "completed" || status == "cancelled";
}

// Reached only with a terminal status, so the last line stands for "failed".
std::string toolcall_status_word(std::string const& status) {
    if (status == "completed") return "done";
    if (status == "cancelled") return "interrupted";
    return "error";
}

}  // namespace

// Registering an id again replaces the old call and gives it a new ordinal. The id also leaves
// grok_finished; otherwise the new call's terminal update would be swallowed as already reported.
void SubagentRegistry::register_call(std::string const& tool_call_id, SubagentCall call) {
    call.ordinal = next_ordinal;
    // Stops at the maximum instead of wrapping to 0, which would order new calls before old ones.
    if (next_ordinal < std::numeric_limits<std::uint64_t>::max()) ++next_ordinal;
    grok_finished.erase(tool_call_id);
    calls.insert_or_assign(tool_call_id, std::move(call));
}

void SubagentRegistry::unlink_children_of(std::string const& tool_call_id) {
    std::erase_if(child_links, [&](auto const& link) { return link.second == tool_call_id; });
}

// Whole seconds and the remainder are converted separately: 2.5 s becomes 2 plus 500000000 / 1e9.
// A start that lies ahead of now gives 0.
double elapsed_seconds_since(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// A call counts as a subagent only if rawInput carries a non-empty subagent_type; otherwise
// nothing is returned and the caller treats it as another kind of call.
std::optional<SubagentCall> acp_subagent_call(Json const& params, Json const& update) {
    Json const* raw_input = codex::member(update, "rawInput");
    if (!raw_input) return std::nullopt;
    auto subagent_type = codex::string_member(*raw_input, "subagent_type");
    if (!subagent_type || subagent_type->empty()) return std::nullopt;

    SubagentCall call;
    call.subagent_type = std::move(*subagent_type);
    // The first text present wins, in the order description, title, prompt. Presence decides, not
    // content: an empty description is kept.
    if (auto text = codex::string_member(*raw_input, "description"))
        call.description = std::move(*text);
    else if (auto title = codex::string_member(update, "title"))
        call.description = std::move(*title);
    else if (auto prompt = codex::string_member(*raw_input, "prompt"))
        call.description = std::move(*prompt);
    else
        call.description = "ACP child agent";

    call.model = codex::string_member(*raw_input, "model");
    if (!call.model) call.model = codex::string_member(update, "model");

    // Once "background" is present it decides alone: with background false and run_in_background
    // true, the call is a foreground one.
    if (codex::member(*raw_input, "background"))
        call.background = codex::bool_member(*raw_input, "background").value_or(false);
    else
        call.background = codex::bool_member(*raw_input, "run_in_background").value_or(false);

    if (Json const* meta = codex::member(params, "_meta")) {
        // The spelling is chosen by presence, so an empty promptId leaves prompt_id unset even if
        // the other spelling has a value.
        char const* key = codex::member(*meta, "promptId") ? "promptId" : "prompt_id";
        auto prompt_id = codex::string_member(*meta, key);
        if (prompt_id && !prompt_id->empty()) call.prompt_id = std::move(prompt_id);
    }
    call.started_at = std::chrono::steady_clock::now();
    return call;
}

// Tries the subagent route first, so a call with a subagent_type is handled as one even when its
// kind is "think".
std::vector<NormalizedEvent> AcpEventMapper::map_tool_call(Json const& params, Json const& update) {
    std::string id = codex::string_member(update, "toolCallId").value_or(std::string());
    std::string title = codex::string_member(update, "title").value_or(std::string());
    std::string kind = codex::string_member(update, "kind").value_or(std::string());
    std::vector<NormalizedEvent> events;

    if (auto call = acp_subagent_call(params, update)) {
        {
            auto turn = turn_.lock();
            // Uses the call's own start time, so the pending entry and the registry measure from
            // the same moment.
            turn->pending_tools.insert_or_assign(id, PendingTool{"Agent", call->started_at});
        }
        {
            auto registry = subagents_.lock();
            registry->register_call(id, *call);
        }
        // The resolved values are laid over the copied members, so the description shown is the
        // fallback when the agent sent none.
        Json input = toolcall_input_of(update);
        input["description"] = call->description;
        input["subagent_type"] = call->subagent_type;
        input["run_in_background"] = call->background;
        events.push_back(event(event::ToolUseStart{id, "Agent", std::move(input)}));
        events.push_back(event(event::SubAgentStarted{id, call->description, call->subagent_type, call->model}));
        return events;
    }

    // Thinking is no tool: the text joins the turn's thinking and goes out as a delta, with no
    // pending entry.
    if (kind == "think") {
        std::string text = title.empty() ? std::string("(thinking)") : title;
        {
            auto turn = turn_.lock();
            turn->thinking += text;
        }
        events.push_back(event(event::ThinkingDelta{std::move(text)}));
        return events;
    }

    std::string tool_name = map_tool_kind(kind, title);
    {
        auto turn = turn_.lock();
        // Copies the name, which is moved into the event just below.
        turn->pending_tools.insert_or_assign(id, PendingTool{tool_name, std::chrono::steady_clock::now()});
    }
    events.push_back(event(event::ToolUseStart{id, std::move(tool_name), toolcall_input_of(update)}));
    return events;
}

std::vector<NormalizedEvent> AcpEventMapper::map_tool_call_update(Json const& update) {
    std::string id = codex::string_member(update, "toolCallId").value_or(std::string());
    std::string status = codex::string_member(update, "status").value_or(std::string());
    bool const terminal = toolcall_is_terminal(status);
    bool const grok = agent_id_ == AgentId::Grok;
    std::vector<NormalizedEvent> events;

    auto registry = subagents_.lock();
    // The erase is both test and removal: an id found here has its terminal update dropped without
    // events, and just once.
    if (grok && terminal && registry->grok_finished.erase(id) > 0) {
        registry.unlock();
        forget_pending_tool(id);
        return events;
    }

    auto found = registry->calls.find(id);
    if (found != registry->calls.end()) {
        // A copy, because the entry may be erased and the lock is released before the events are
        // built.
        SubagentCall call = found->second;
        if (terminal) {
            // Such a Grok call stays registered and is only marked, with no event yet. A "failed"
            // call with neither a subagent id nor a child session skips this and completes below.
            if (grok && (call.grok_subagent_id || call.child_session_id || status == "completed")) {
                found->second.acp_terminal_seen = true;
                return events;
            }
            // The call and the links to it go under one lock, so nobody finds a link to a call
            // that is gone.
            registry->calls.erase(found);
            registry->unlink_children_of(id);
            registry.unlock();
            forget_pending_tool(id);
            return complete_subagent_call(id, call, update, status);
        }
        registry.unlock();
        std::string activity = codex::string_member(update, "title").value_or(std::string());
        if (activity.empty()) activity = call.description;
        events.push_back(event(event::ToolProgress{id, "Agent", elapsed_seconds_since(call.started_at), std::nullopt}));
        events.push_back(event(event::SubAgentProgress{id, std::nullopt, std::nullopt, std::move(activity)}));
        return events;
    }
    registry.unlock();

    if (status == "failed" || status == "completed") {
        forget_pending_tool(id);
        events.push_back(event(event::ToolResult{id, serialize_tool_content(update), status == "failed"}));
        return events;
    }

    std::string tool_name;
    double elapsed = 0.0;
    {
        auto turn = turn_.lock();
        // An id that is not pending reports 0 seconds, and its name is worked out from the
        // update's own kind and title.
        auto pending = turn->pending_tools.find(id);
        if (pending != turn->pending_tools.end()) {
            tool_name = pending->second.tool_name;
            elapsed = elapsed_seconds_since(pending->second.started_at);
        }
    }
    if (tool_name.empty()) {
        tool_name = map_tool_kind(codex::string_member(update, "kind").value_or(std::string()),
                                  codex::string_member(update, "title").value_or(std::string()));
    }
    events.push_back(event(event::ToolProgress{id, std::move(tool_name), elapsed, std::nullopt}));
    return events;
}

// Emits the tool's result before the subagent's completion. A cancelled call is an error in the
// first and "interrupted" in the second. A model named in the update takes precedence over the one
// recorded at the start.
std::vector<NormalizedEvent> AcpEventMapper::complete_subagent_call(std::string const& tool_call_id,
                                                                    SubagentCall const& call, Json const& update,
                                                                    std::string const& status) {
    std::vector<NormalizedEvent> events;
    events.push_back(event(event::ToolResult{tool_call_id, serialize_tool_content(update), status != "completed"}));
    event::SubAgentComplete complete;
    complete.tool_use_id = tool_call_id;
    complete.model = opencode_task_model(update);
    if (!complete.model) complete.model = call.model;
    complete.status = toolcall_status_word(status);
    events.push_back(event(std::move(complete)));
    return events;
}

}  // namespace ravel::agents::acp
