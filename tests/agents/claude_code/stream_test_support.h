// Helpers of the stream tests: the records rendered as JSON for table
// expectations, the captured transcripts, and a router run over lines.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "agents/claude_code/message_router.h"
#include "agents/claude_code/stream_reader.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/build_paths.h"
#include "support/fake_shell.h"

namespace ravel::agents::claude_code::stream_test {

// Writes the key only when there is a value, so a field the reader left empty is missing from the
// rendered text instead of showing as null. The calls' order is the order of the keys, which the
// expected texts rely on.
template <class T>
void put_present(Json& out, char const* key, std::optional<T> const& v) {
    if (v) out[key] = json::write(*v);
}

// Turns a content block into a small object whose single key tells its kind, such as {"text":"a"}.
// The visitor needs an overload for each kind the variant can hold, so a new kind must be added
// here too.
inline Json render_block(ContentBlock const& b) {
    struct V {
        Json operator()(block::Text const& t) const { return Json{{"text", t.text}}; }
        Json operator()(block::ToolUse const& t) const {
            // The input is written even when it is null, so a tool call with a null input can be
            // told from a line refused for having none.
            return Json{{"tool_use", Json{{"id", t.id}, {"name", t.name}, {"input", t.input}}}};
        }
        Json operator()(block::ToolResult const& t) const {
            // Content and is_error appear only when present. A result with both given as null
            // renders as {"tool_use_id":"t"}.
            Json r{{"tool_use_id", t.tool_use_id}};
            put_present(r, "content", t.content);
            put_present(r, "is_error", t.is_error);
            return Json{{"tool_result", r}};
        }
        Json operator()(block::Thinking const& t) const { return Json{{"thinking", t.thinking}}; }
        // A bare string instead of an object: nothing of an unknown block is shown apart from its
        // place in the list.
        Json operator()(block::Unknown const&) const { return "unknown"; }
    };
    return std::visit(V{}, b);
}

inline Json render_delta(StreamDelta const& d) {
    struct V {
        Json operator()(delta::TextDelta const& t) const { return Json{{"text_delta", t.text}}; }
        Json operator()(delta::InputJsonDelta const& t) const {
            // Here a missing piece is shown as null, because the key also names the kind of delta;
            // leaving it out would lose both.
            return Json{{"input_json_delta", t.partial_json ? Json(*t.partial_json) : Json(nullptr)}};
        }
        Json operator()(delta::ThinkingDelta const& t) const { return Json{{"thinking_delta", t.thinking}}; }
        Json operator()(delta::Unknown const&) const { return "unknown"; }
    };
    return std::visit(V{}, d);
}

inline Json render_message(AssistantMessage const& m) {
    // Starts as an object, so a message with no fields renders as {} and not as null.
    Json out = Json::object();
    put_present(out, "role", m.role);
    // A missing list gives no content key, while an empty one gives [].
    if (m.content) {
        Json list = Json::array();
        for (auto const& b : *m.content) list.push_back(render_block(b));
        out["content"] = list;
    }
    put_present(out, "model", m.model);
    put_present(out, "stop_reason", m.stop_reason);
    // Usage is written by json::write as a whole, so its own missing counts appear as null, unlike
    // the fields put_present leaves out.
    put_present(out, "usage", m.usage);
    return out;
}

// Uses the spelling of the keys on the line, such as resetsAt, rather than that of the fields. The
// time renders as a floating number: 1700000000 comes out as 1700000000.0.
inline Json render_rate_limit(RateLimitInfo const& r) {
    Json out = Json::object();
    put_present(out, "status", r.status);
    put_present(out, "resetsAt", r.resets_at);
    put_present(out, "utilization", r.utilization);
    put_present(out, "rateLimitType", r.rate_limit_type);
    put_present(out, "overageStatus", r.overage_status);
    put_present(out, "overageDisabledReason", r.overage_disabled_reason);
    put_present(out, "isUsingOverage", r.is_using_overage);
    // Written even when empty, so a test also notices when nothing was left over.
    out["extra"] = r.extra;
    return out;
}

/// The event as {"kind": ..., present fields..., "extra": {...}}.
inline Json render_event(RawStreamEvent const& event) {
    // Each overload puts kind first, then the fields it has, then extra. A new field in a record
    // has to be added here by hand, or the table tests will not see it.
    struct V {
        Json operator()(stream::System const& e) const {
            Json o{{"kind", "System"}};
            put_present(o, "subtype", e.subtype);
            put_present(o, "session_id", e.session_id);
            put_present(o, "model", e.model);
            put_present(o, "tools", e.tools);
            put_present(o, "mcp_servers", e.mcp_servers);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::Assistant const& e) const {
            // The message is required for an assistant event, so it is rendered without a check;
            // for a user event it is optional.
            Json o{{"kind", "Assistant"}, {"message", render_message(e.message)}};
            put_present(o, "session_id", e.session_id);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::ContentBlockStart const& e) const {
            Json o{{"kind", "ContentBlockStart"}};
            put_present(o, "index", e.index);
            if (e.content_block) o["content_block"] = render_block(*e.content_block);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::ContentBlockDelta const& e) const {
            Json o{{"kind", "ContentBlockDelta"}};
            put_present(o, "index", e.index);
            if (e.delta) o["delta"] = render_delta(*e.delta);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::ContentBlockStop const& e) const {
            Json o{{"kind", "ContentBlockStop"}};
            put_present(o, "index", e.index);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::Result const& e) const {
            Json o{{"kind", "Result"}};
            put_present(o, "subtype", e.subtype);
            put_present(o, "duration_ms", e.duration_ms);
            put_present(o, "session_id", e.session_id);
            put_present(o, "result", e.result);
            // Holds the cost whether the line spelled it cost_usd or total_cost_usd, so both
            // render under this one key.
            put_present(o, "cost_usd", e.cost_usd);
            put_present(o, "is_error", e.is_error);
            put_present(o, "usage", e.usage);
            put_present(o, "num_turns", e.num_turns);
            put_present(o, "duration_api_ms", e.duration_api_ms);
            put_present(o, "stop_reason", e.stop_reason);
            put_present(o, "terminal_reason", e.terminal_reason);
            put_present(o, "api_error_status", e.api_error_status);
            put_present(o, "modelUsage", e.model_usage);
            put_present(o, "permission_denials", e.permission_denials);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::MessageStart const& e) const { return Json{{"kind", "MessageStart"}, {"extra", e.extra}}; }
        Json operator()(stream::MessageDelta const& e) const {
            Json o{{"kind", "MessageDelta"}};
            put_present(o, "delta", e.delta);
            put_present(o, "usage", e.usage);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::MessageStop const& e) const { return Json{{"kind", "MessageStop"}, {"extra", e.extra}}; }
        Json operator()(stream::RateLimitEvent const& e) const {
            Json o{{"kind", "RateLimitEvent"}};
            if (e.rate_limit_info) o["rate_limit_info"] = render_rate_limit(*e.rate_limit_info);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::ToolProgress const& e) const {
            Json o{{"kind", "ToolProgress"}};
            put_present(o, "tool_use_id", e.tool_use_id);
            put_present(o, "tool_name", e.tool_name);
            put_present(o, "elapsed_time_seconds", e.elapsed_time_seconds);
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::User const& e) const {
            Json o{{"kind", "User"}};
            if (e.message) o["message"] = render_message(*e.message);
            // A user event has no field for session_id, so the key turns up in extra, unlike in a
            // system or assistant event.
            o["extra"] = e.extra;
            return o;
        }
        Json operator()(stream::ControlResponse const& e) const {
            Json o{{"kind", "ControlResponse"}};
            // A response given as null counts as absent and leaves no key.
            put_present(o, "response", e.response);
            o["extra"] = e.extra;
            return o;
        }
        // Has no extra, so the rendered text does not tell which unknown type it was.
        Json operator()(stream::Unknown const&) const { return Json{{"kind", "Unknown"}}; }
    };
    return std::visit(V{}, event);
}

/// The lines of a captured transcript of the fixtures folder.
inline std::vector<std::string> fixture_lines(std::string const& name) {
    // A file that cannot be opened gives no lines rather than an error, so callers should check
    // that the list is not empty.
    std::ifstream in(test::source_root() / "tests/agents/claude_code/fixtures" / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// A router of session "s1" over a fake shell; route() feeds it lines and
/// answers what it emitted, each as "chat {json}" or "activity {json}".
struct RouterRun {
    ravel::test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "router"}};
    // Built from the shell and the pool, so it must stay declared after both: members are
    // initialised in the order of their declaration.
    CommandContext app{shell, pool};
    std::shared_ptr<AppState> state;

    explicit RouterRun(std::shared_ptr<Database> db = nullptr, bool manage = true)
        : state(std::make_shared<AppState>(std::move(db))) {
        // Passing false for manage leaves the state unregistered with the shell, so code that
        // looks it up there meets a shell without it.
        if (manage) shell.states().manage(state);
    }
    // Runs before any member is destroyed, so the pool is shut down while the shell, the context
    // and the state still exist.
    ~RouterRun() { pool.shutdown(); }

    std::vector<std::string> route(std::vector<std::string> const& lines, std::string const& session_id = "s1") {
        // The shell keeps the events of earlier calls; remembering their number lets route()
        // return only what this call added.
        std::size_t before = shell.events().size();
        // All lines are queued before the router starts on this same thread, so they must yield no
        // more events than the channel holds.
        auto channel = std::make_shared<StreamEventChannel>(kStreamEventChannelCapacity);
        for (auto const& line : lines) {
            auto event = read_stream_line(line);
            // Unreadable lines are left out silently and the router never sees them.
            if (event) (void)channel->send(std::move(*event));
        }
        // Closed before routing, so the router finds the end of the stream after the last queued
        // event instead of waiting for more.
        channel->close();
        route_events(app, session_id, channel);
        std::vector<std::string> out;
        auto events = shell.events();
        for (std::size_t i = before; i < events.size(); ++i) {
            std::string const& name = events[i].name;
            // rfind with position 0 tests for a prefix. A name such as claude-chat-s1 becomes
            // "chat", which drops the session id; a name with neither prefix is kept whole.
            std::string where = name.rfind("claude-chat-", 0) == 0 ? "chat" : name.rfind("claude-activity-", 0) == 0 ? "activity" : name;
            out.push_back(where + " " + dump_json(events[i].payload));
        }
        return out;
    }
};

}  // namespace ravel::agents::claude_code::stream_test
