/*
 * Follows the child agents of a Grok session by tying each notification to the tool call that
 * started the child. A spawn notification finds that call through known ids or by scoring the open
 * calls, then links the child's ids to it. Progress and finish notifications carry no tool call id
 * of their own here and depend on those links, so a child has to be linked before they have any
 * effect. Finishing takes the call out of the registry. The registry is read and changed under its
 * lock, and events are built from copies after the lock is released.
 */
#include "agents/acp/grok_notifications.h"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "agents/acp/event_mapper.h"
#include "agents/codex/json_members.h"
#include "agents/grok/grok_tool_names.h"
#include "core/text.h"

namespace ravel::agents::acp {

namespace {

// The member under the first name when present (whatever its type), else
// under the second; null when neither is present.
Json const* grok_pick(Json const& payload, std::string_view first, std::string_view second) {
    if (Json const* found = codex::member(payload, first)) return found;
    // An empty second name means the member has no alternative spelling.
    if (second.empty()) return nullptr;
    return codex::member(payload, second);
}

std::optional<std::string> grok_text(Json const& payload, std::string_view first, std::string_view second = {}) {
    Json const* found = grok_pick(payload, first, second);
    // Presence settles which member is used, not its type: {"subagent_id": 7, "subagentId": "a"}
    // gives no text, because the first name is there.
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> grok_nonempty_text(Json const& payload, std::string_view first,
                                              std::string_view second = {}) {
    auto text = grok_text(payload, first, second);
    // An empty string counts as absent, which keeps empty ids from becoming keys in the child
    // links.
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A count of the payload, capped to 32 bits; none unless a non-negative integer.
std::optional<std::uint32_t> grok_count(Json const& payload, std::string_view first, std::string_view second) {
    auto count = codex::count_member(payload, codex::member(payload, first) ? first : second);
    if (!count) return std::nullopt;
    // Capped before the cast, so 5000000000 becomes 4294967295 and does not wrap to an unrelated
    // small number.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

// The notification's payload: its "update", else its "notification", else
// the params themselves.
Json const& grok_payload_of(Json const& params) {
    Json const* found = grok_pick(params, "update", "notification");
    // When "update" is present but not an object, the params are used at once and "notification"
    // is not tried.
    return found && found->is_object() ? *found : params;
}

std::string grok_kind_of(Json const& payload) {
    // The first of the three names that is present decides. If its value is not a string the kind
    // is empty, and the notification maps to nothing.
    Json const* found = codex::member(payload, "sessionUpdate");
    if (!found) found = codex::member(payload, "type");
    if (!found) found = codex::member(payload, "kind");
    return found && found->is_string() ? found->get<std::string>() : std::string();
}

// The open call the notification's child is linked to; an uncorrelated child
// is logged ("ignored {what} for an uncorrelated grok child"), a link to a call
// already gone is dropped quietly.
std::optional<std::string> grok_correlated_call(SubagentRegistry const& registry, Json const& payload,
                                                std::string const& session_id, std::string_view what) {
    auto linked = find_grok_tool_call(registry, grok_child_ids(payload));
    if (!linked) {
        spdlog::warn("[acp {}] ignored {} for an uncorrelated grok child", session_id, what);
        return std::nullopt;
    }
    // A returned id is therefore a key of registry.calls for as long as the caller holds the
    // registry's lock. The callers rely on this when they use at() or dereference find() without a
    // check.
    if (!registry.calls.contains(*linked)) return std::nullopt;
    return linked;
}

}  // namespace

GrokChildIds grok_child_ids(Json const& payload) {
    return GrokChildIds{grok_nonempty_text(payload, "subagent_id", "subagentId"),
                        grok_nonempty_text(payload, "child_session_id", "childSessionId")};
}

std::vector<std::string> unique_nonempty_ids(GrokChildIds const& ids) {
    std::vector<std::string> out;
    if (ids.subagent_id) out.push_back(*ids.subagent_id);
    // When both ids are equal only one entry is kept. An absent subagent id compares unequal to a
    // present session id, so the session id is still added.
    if (ids.child_session_id && ids.child_session_id != ids.subagent_id) out.push_back(*ids.child_session_id);
    return out;
}

std::optional<std::string> find_grok_tool_call(SubagentRegistry const& registry, GrokChildIds const& ids) {
    if (registry.child_links.empty()) return std::nullopt;
    // The subagent id is looked up first, and the child session id counts only when the first is
    // absent or has no link.
    for (auto const* id : {&ids.subagent_id, &ids.child_session_id}) {
        if (!*id) continue;
        auto link = registry.child_links.find(**id);
        if (link != registry.child_links.end()) return link->second;
    }
    return std::nullopt;
}

// Picks the open call a new child most likely belongs to, for a child whose ids have no link yet.
// Nothing is changed here, so the caller has to bind the result while still holding the lock.
std::optional<std::string> select_pending_grok_call(std::map<std::string, SubagentCall> const& calls,
                                                    std::optional<std::string> const& parent_prompt_id,
                                                    std::optional<std::string> const& description,
                                                    std::optional<std::string> const& subagent_type) {
    std::vector<std::pair<std::string const*, SubagentCall const*>> candidates;
    for (auto const& [id, call] : calls) {
        // A call that already has a child is taken, so a second child cannot be matched to it.
        if (call.grok_subagent_id || call.child_session_id) continue;
        // Rules a call out only when both prompt ids are known and differ. A call without a prompt
        // id stays in the running.
        if (call.prompt_id && parent_prompt_id && *call.prompt_id != *parent_prompt_id) continue;
        candidates.emplace_back(&id, &call);
    }
    // A lone candidate is accepted even if neither its description nor its type matches.
    if (candidates.size() == 1) return *candidates.front().first;

    std::optional<std::string> best;
    int best_score = 0;
    std::uint64_t best_ordinal = 0;
    for (auto const& [id, call] : candidates) {
        // The weights rank the evidence: a prompt match (8) beats description and type together (4
        // + 2 = 6), and a description beats a type. A call with only the right prompt therefore
        // wins over one without a prompt id whose description and type both match.
        int score = 0;
        if (parent_prompt_id && call->prompt_id && *parent_prompt_id == *call->prompt_id) score += 8;
        if (description && *description == call->description) score += 4;
        if (subagent_type && *subagent_type == call->subagent_type) score += 2;
        // Among several candidates, one with nothing in common is not guessed at. If all score 0,
        // the result is empty.
        if (score == 0) continue;
        // Equal scores go to the lower ordinal: 6 points each with ordinals 3 and 5 picks 3. The
        // map is sorted by call id, so its order could not settle this.
        if (!best || score > best_score || (score == best_score && call->ordinal < best_ordinal)) {
            best = *id;
            best_score = score;
            best_ordinal = call->ordinal;
        }
    }
    return best;
}

std::optional<std::string> last_grok_tool_used(Json const& payload) {
    Json const* tools = grok_pick(payload, "tools_used", "toolsUsed");
    if (!tools || !tools->is_array()) return std::nullopt;
    // Walks from the end to find the last usable name. Entries without one are skipped and do not
    // end the search.
    for (auto it = tools->rbegin(); it != tools->rend(); ++it) {
        Json const* name = nullptr;
        if (it->is_string()) {
            name = &*it;
        } else {
            // An object entry may carry its name under any of three members, and the first one
            // present is taken even if it turns out not to be a string.
            name = codex::member(*it, "name");
            if (!name) name = codex::member(*it, "tool_name");
            if (!name) name = codex::member(*it, "toolName");
        }
        if (!name || !name->is_string()) continue;
        std::string canonical = grok::canonical_tool_name(name->get<std::string>());
        // A name whose canonical form is empty is passed over, so the entry before it gets its
        // turn.
        if (!canonical.empty()) return canonical;
    }
    return std::nullopt;
}

std::string grok_lifecycle_output(Json const& payload, std::string const& status_word) {
    if (Json const* output = codex::member(payload, "output")) {
        // A string is passed on as it is, even when empty. Only a missing or null output leads to
        // the sentence below.
        if (output->is_string()) return output->get<std::string>();
        // Other JSON is written on one line. The replace handler substitutes invalid UTF-8, where
        // the default handler would throw.
        if (!output->is_null()) return output->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return "Grok sub-agent finished with status " + status_word + ".";
}

std::string normalize_grok_subagent_status(std::string const& status) {
    // The match is exact. "completed" gives "done" and "killed" gives "interrupted", while a word
    // on neither list, "failed" included, gives "error".
    for (char const* done : {"done", "success", "complete", "completed", "succeeded"})
        if (status == done) return "done";
    for (char const* stopped : {"killed", "canceled", "cancelled", "interrupted"})
        if (status == stopped) return "interrupted";
    return "error";
}

MapperOutput AcpEventMapper::map_grok_session_notification(Json const& params) {
    Json const& payload = grok_payload_of(params);
    std::string kind = grok_kind_of(payload);
    if (kind == "subagent_spawned") return map_grok_subagent_spawned(payload);
    if (kind == "subagent_progress") return map_grok_subagent_progress(payload);
    if (kind == "subagent_finished") return map_grok_subagent_finished(payload);
    return {};
}

MapperOutput AcpEventMapper::map_grok_subagent_spawned(Json const& payload) {
    GrokChildIds ids = grok_child_ids(payload);
    std::vector<std::string> child_ids = unique_nonempty_ids(ids);
    // Without an id no link could be stored, and later progress or completion could not be traced
    // to a call.
    if (child_ids.empty()) {
        spdlog::warn("[acp {}] grok subagent_spawned omitted both lifecycle identifiers", session_id_);
        return {};
    }
    auto parent_prompt_id = grok_text(payload, "parent_prompt_id", "parentPromptId");
    auto description = grok_text(payload, "description");
    auto subagent_type = grok_text(payload, "subagent_type", "subagentType");
    auto model = grok_text(payload, "model");

    SubagentCall bound;
    std::string tool_call_id;
    {
        // Choosing the call and binding it happen under one lock, so two spawns handled at the
        // same time cannot claim the same call.
        auto registry = subagents_.lock();
        std::optional<std::string> linked;
        for (auto const& child_id : child_ids) {
            auto link = registry->child_links.find(child_id);
            if (link == registry->child_links.end()) continue;
            // Ids that point to different calls make the notification ambiguous. It is dropped
            // before anything in the registry has changed.
            if (linked && *linked != link->second) {
                spdlog::warn("[acp {}] grok child identifiers disagree about their spawn tool", session_id_);
                return {};
            }
            linked = link->second;
        }
        // An existing link takes precedence over scoring, so a repeated spawn notification for a
        // known child goes back to its own call.
        if (!linked) linked = select_pending_grok_call(registry->calls, parent_prompt_id, description, subagent_type);
        if (!linked) {
            spdlog::warn("[acp {}] could not correlate grok child {}/{} to a spawn tool call", session_id_,
                         optional_debug_form(ids.subagent_id), optional_debug_form(ids.child_session_id));
            return {};
        }
        auto found = registry->calls.find(*linked);
        // The id may come from a stored link and not from the calls themselves, so the call has to
        // be checked before it is used.
        if (found == registry->calls.end()) {
            spdlog::warn("[acp {}] grok child mapped to missing spawn tool {}", session_id_, *linked);
            return {};
        }
        // Setting these ids also takes the call out of the candidates of select_pending_grok_call.
        found->second.grok_subagent_id = ids.subagent_id;
        found->second.child_session_id = ids.child_session_id;
        // A notification without a model keeps the one the call already had.
        if (model) found->second.model = model;
        // Both ids are linked, because a later notification may carry only one of them.
        for (auto const& child_id : child_ids) registry->child_links.insert_or_assign(child_id, *linked);
        // Copied while the lock is held, since another notification could change or erase the call
        // once it is released.
        bound = found->second;
        tool_call_id = *linked;
    }
    MapperOutput out;
    out.events.push_back(
        event(event::SubAgentStarted{tool_call_id, bound.description, bound.subagent_type, bound.model}));
    return out;
}

MapperOutput AcpEventMapper::map_grok_subagent_progress(Json const& payload) {
    SubagentCall call;
    std::string tool_call_id;
    {
        auto registry = subagents_.lock();
        auto linked = grok_correlated_call(*registry, payload, session_id_, "progress");
        if (!linked) return {};
        call = registry->calls.at(*linked);
        tool_call_id = std::move(*linked);
    }
    auto tool_count = grok_count(payload, "tool_call_count", "toolCallCount");
    auto token_count = grok_count(payload, "tokens_used", "tokensUsed");
    // The call's description is shown unless the payload names a tool, as in "Using " followed by
    // that tool's canonical name.
    std::string activity = call.description;
    if (auto tool = last_grok_tool_used(payload)) activity = "Using " + *tool;

    MapperOutput out;
    // Both events carry the spawning call's id: one reports the elapsed time of the tool call, the
    // other the child's own counts and activity.
    out.events.push_back(
        event(event::ToolProgress{tool_call_id, "Agent", elapsed_seconds_since(call.started_at), std::nullopt}));
    out.events.push_back(event(event::SubAgentProgress{tool_call_id, tool_count, token_count, std::move(activity)}));
    return out;
}

MapperOutput AcpEventMapper::map_grok_subagent_finished(Json const& payload) {
    SubagentCall call;
    std::string tool_call_id;
    {
        auto registry = subagents_.lock();
        auto linked = grok_correlated_call(*registry, payload, session_id_, "completion");
        if (!linked) return {};
        tool_call_id = std::move(*linked);
        auto found = registry->calls.find(tool_call_id);
        // The call is moved out before the erase destroys it, because its model and terminal flag
        // are still needed below.
        call = std::move(found->second);
        registry->calls.erase(found);
        registry->unlink_children_of(tool_call_id);
        // Reads the moved-out copy, as the registry's entry is gone. The id is noted only when the
        // call's terminal flag was not yet set.
        if (!call.acp_terminal_seen) registry->grok_finished.insert(tool_call_id);
    }
    // Takes the turn's lock, so it runs after the registry's lock has been released.
    forget_pending_tool(tool_call_id);

    auto status = grok_nonempty_text(payload, "status");
    // A missing or empty status is read as "failed" and so reported as "error", never as success.
    std::string word = normalize_grok_subagent_status(status.value_or("failed"));
    event::SubAgentComplete complete;
    complete.tool_use_id = tool_call_id;
    complete.tool_count = grok_count(payload, "tool_calls", "toolCalls");
    complete.token_count = grok_count(payload, "tokens_used", "tokensUsed");
    complete.model = grok_nonempty_text(payload, "model");
    // The finish notification's own model wins, with the one stored on the call as the fallback.
    if (!complete.model) complete.model = call.model;
    complete.status = word;

    MapperOutput out;
    // The tool result goes out before the completion, and every status other than "done" sets its
    // last field. With "killed" and no output, the text is "Grok sub-agent finished with status
    // interrupted." and that field is true.
    out.events.push_back(event(event::ToolResult{tool_call_id, grok_lifecycle_output(payload, word), word != "done"}));
    out.events.push_back(event(std::move(complete)));
    return out;
}

}  // namespace ravel::agents::acp
