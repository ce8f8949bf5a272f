// Thread ownership, child-thread status, hook runs, MCP start-up failures
// and thread settings.
#include <spdlog/spdlog.h>

#include "agents/codex/json_members.h"
#include "agents/codex/translation.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {

// The last non-empty segment of an agent path split at "/" and ":".
std::string subagent_type_of_path(std::string const& path) {
    // last holds the latest finished segment and current the one being read, so doubled or
    // trailing separators do not erase a result: "a/b:c/" gives "c", and "/" alone falls back to
    // "agent".
    std::string last, current;
    for (char c : path) {
        if (c == '/' || c == ':') {
            if (!current.empty()) last = current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) last = current;
    return last.empty() ? std::string("agent") : last;
}

}  // namespace

// Until a root thread is claimed, any thread passes, even a missing id. Once there is a root, a
// missing id counts as foreign.
bool Translator::is_owned_thread(std::optional<std::string> const& thread_id) const {
    auto root = thread_state_->thread_id();
    if (!root) return true;
    if (thread_id && *thread_id == *root) return true;
    // The level is tested first so that the debug text of the id is not built when it would be
    // dropped.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("[codex {}] ignoring foreign thread notification: owner={} event={}", session_id_, *root,
                      optional_debug_form(thread_id));
    return false;
}

bool Translator::is_owned_thread_notification(Json const& params) const {
    return is_owned_thread(string_member(params, "threadId"));
}

std::vector<NormalizedEvent> Translator::on_thread_started(Json const& params) const {
    Json const* thread = member(params, "thread");
    // The id is read from the "thread" object if there is one, otherwise from params itself.
    auto id = string_member(thread ? *thread : params, "id");
    if (!id) return {};
    std::string const root = thread_state_->claim_thread_id(*id);
    // claim_thread_id returns the id that holds the claim; if it differs from this one, another
    // thread is already the root and no session id is reported for the newcomer.
    if (root != *id) {
        spdlog::debug("[codex {}] ignoring child thread/started: owner={} child={}", session_id_, root, *id);
        return {};
    }
    return one(event::CliSessionId{*id});
}

// Reports on registered child threads; the root thread, unknown threads and a status without a
// type all give no events.
std::vector<NormalizedEvent> Translator::on_thread_status_changed(Json const& params) const {
    auto thread = string_member(params, "threadId");
    if (!thread) return {};
    if (auto root = thread_state_->thread_id(); root && *root == *thread) return {};
    auto child = thread_state_->child_agent(*thread);
    if (!child) return {};
    Json const* status = member(params, "status");
    auto type = status ? string_member(*status, "type") : std::nullopt;
    if (!type) return {};
    std::optional<std::string> terminal;
    // Three types end a child, each with its own final status; any other type leaves terminal
    // empty, and of those just "active" goes on to give events.
    if (*type == "idle") terminal = "done";
    else if (*type == "notLoaded") terminal = "interrupted";
    else if (*type == "systemError") terminal = "error";
    std::vector<NormalizedEvent> out;
    if (terminal) {
        // The completion is sent only if the state accepts the change, which lets the state hold
        // back a repeated ending.
        if (thread_state_->mark_child_terminal(*thread, *terminal)) {
            event::SubAgentComplete complete;
            complete.tool_use_id = *thread;
            complete.status = *terminal;
            out.push_back(event(std::move(complete)));
        }
        return out;
    }
    if (*type != "active") return out;
    // A child that had ended and is active again is registered anew and announced with its
    // recorded owner path, so the start comes before the progress. For a child still running,
    // "active" gives progress alone.
    if (child->terminal_status) {
        thread_state_->register_child_agent(*thread, child->owner);
        out.push_back(child_started_event(*thread, child->owner));
    }
    event::SubAgentProgress progress;
    progress.tool_use_id = *thread;
    progress.current_activity = "Working";
    out.push_back(event(std::move(progress)));
    return out;
}

NormalizedEvent Translator::child_started_event(std::string const& thread_id, std::string const& agent_path) const {
    // The path travels in full and also shortened to its last segment as the type: "root/tester"
    // gives the type "tester".
    return event(event::SubAgentStarted{thread_id, agent_path, subagent_type_of_path(agent_path), std::nullopt});
}

std::vector<NormalizedEvent> Translator::on_hook_lifecycle(Json const& params, std::string const& kind) const {
    // Stands in for a missing run, so the reads below fall to their defaults and the hook event is
    // still sent. It is static so that the reference run stays valid.
    static Json const no_run = Json::object();
    Json const* run_member = member(params, "run");
    Json const& run = run_member ? *run_member : no_run;
    event::HookStatus status;
    status.run_id = string_member(run, "id").value_or("");
    status.event_name = string_member(run, "eventName").value_or("");
    status.kind = kind;
    status.status = string_member(run, "status").value_or("");
    status.duration_ms = count_member(run, "durationMs");
    return one(std::move(status));
}

std::vector<NormalizedEvent> Translator::on_mcp_startup_status(Json const& params) const {
    auto status = string_member(params, "status");
    // Just failures and cancellations are reported; other states, such as a successful start, give
    // no event.
    if (!status || (*status != "failed" && *status != "cancelled")) return {};
    return one(event::McpStartupStatus{string_member(params, "name").value_or("?"), *status,
                                       string_member(params, "error")});
}

std::vector<NormalizedEvent> Translator::on_thread_settings_updated(Json const& params) const {
    Json const* settings = member(params, "threadSettings");
    Json const* mode = settings ? member(*settings, "collaborationMode") : nullptr;
    // A gap at any level of the nested objects ends in an empty text and no event, so an update
    // that says nothing about the mode does not change it. A mode other than "plan" does send an
    // event, with false.
    auto text = mode ? string_member(*mode, "mode") : std::nullopt;
    if (!text) return {};
    std::vector<NormalizedEvent> out;
    out.push_back(NormalizedEvent{agent_id_, session_id_, event::CodexPlanModeChanged{*text == "plan"}});
    return out;
}

}  // namespace ravel::agents::codex
