// The router's handlers of the conversation's content: streamed content
// blocks, whole assistant messages, tool results, tool progress and the
// sub-agent task records. Each tool call is announced once: a streamed tool
// block at its stop record (with the input streamed for it), any other from
// the whole message that carries it.
#include <spdlog/spdlog.h>

#include "agents/claude_code/claude_emission.h"
#include "agents/claude_code/router_handlers.h"
#include "agents/claude_code/stream_reader.h"
#include "core/text.h"
#include "json/lone_surrogates.h"
#include "json/members.h"

namespace ravel::agents::claude_code {

namespace {

// A match only adds an info log line in announce_tool_use; the event sent to the front end is the
// same for these tools as for any other.
bool is_plan_or_question_tool(std::string_view name) {
    return name == "ExitPlanMode" || name == "EnterPlanMode" || name == "AskUserQuestion";
}

// A count kept in 32 bits (its low 32 bits).
std::optional<std::uint32_t> low_32_bits(std::optional<std::uint64_t> count) {
    // An absent count stays absent, so a caller can still tell "not reported" from a reported
    // zero.
    if (!count) return std::nullopt;
    // The conversion wraps instead of clamping: 4294967301 (2^32 + 5) becomes 5.
    return static_cast<std::uint32_t>(*count);
}

// Does no duplicate check itself: both callers first insert the id into emitted_tool_ids and come
// here only when that insert was new. The path argument just names the caller in the log.
void announce_tool_use(RouteTarget const& to, std::string_view path, std::string const& id, std::string const& name,
                       Json input) {
    if (is_plan_or_question_tool(name)) {
        // The keys are logged before the emit below, which moves input away.
        spdlog::info("[plan-modal] router emitting ToolUseStart from {} path: tool={} id={} input_keys={} session={}",
                     path, name, id, router_key_list(input), to.session_id);
    }
    to.emit(fe::ToolUseStart{id, name, std::move(input)});
}

// A result without an is_error flag is reported as not an error, and one without content keeps an
// empty optional instead of an empty string.
void emit_tool_result(RouteTarget const& to, block::ToolResult const& result) {
    to.emit(fe::ToolResult{result.tool_use_id, tool_result_content_to_string(result.content),
                           result.is_error.value_or(false)});
}

}  // namespace

// The payload is wrapped first because the channel is chosen from the finished event's kind:
// Activity kinds go out under the activity name, all others under chat.
void RouteTarget::emit(FrontendPayload payload) const {
    FrontendEvent event{session_id, std::move(payload)};
    std::string const& name = frontend_kind_channel(event.kind()) == SessionChannel::Activity ? activity : chat;
    emit_or_warn(app, name, event);
}

// Lists keys only, so the values of a tool's input stay out of the log. Anything that is not an
// object gives "[]".
std::string router_key_list(Json const& object) {
    std::string out = "[";
    if (object.is_object()) {
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += debug_quote(it.key());
        }
    }
    out += "]";
    return out;
}

std::optional<std::string> tool_result_content_to_string(std::optional<Json> const& content) {
    if (!content) return std::nullopt;
    // Taken directly because serializing a string would add quotes and escapes to the displayed
    // text.
    if (content->is_string()) return content->get<std::string>();
    return dump_json(*content);
}

// Opens a block. Text goes straight out, thinking resets the buffer that deltas then extend, and a
// tool call is only parked in pending_tools until handle_content_block_stop announces it.
void handle_content_block_start(RouteTarget const& to, std::optional<std::uint32_t> index, ContentBlock block,
                                RouterState& state) {
    if (auto* text = std::get_if<block::Text>(&block)) {
        if (!text->text.empty()) to.emit(fe::TextDelta{std::move(text->text)});
    } else if (auto* thinking = std::get_if<block::Thinking>(&block)) {
        state.current_thinking_index = index;
        state.thinking_text.clear();
        state.count_thinking();
        // The text is appended to the buffer before the emit moves it out; the other order would
        // lose it from the later ThinkingComplete.
        if (!thinking->thinking.empty()) {
            state.thinking_text += thinking->thinking;
            to.emit(fe::ThinkingDelta{std::move(thinking->thinking)});
        }
    } else if (auto* tool = std::get_if<block::ToolUse>(&block)) {
        // Without an index, later deltas and the stop could not find the block, so nothing is
        // parked. The call is then announced from the whole message, since
        // handle_assistant_message finds no pending entry for it.
        if (!index) return;
        if (tool->name == "Agent") to.emit(fe::AgentPreparing{tool->id});
        // The input the call finally gets is the one its deltas stream.
        state.pending_tools[*index] = PendingToolBlock{std::move(tool->id), std::move(tool->name), {}};
    }
}

void handle_content_block_delta(RouteTarget const& to, std::optional<std::uint32_t> index, StreamDelta delta,
                                RouterState& state) {
    if (auto* text = std::get_if<delta::TextDelta>(&delta)) {
        to.emit(fe::TextDelta{std::move(text->text)});
    } else if (auto* thinking = std::get_if<delta::ThinkingDelta>(&delta)) {
        // Counts each delta as well as the block's start, so one block streamed in three deltas
        // adds four to thinking_count.
        state.count_thinking();
        state.thinking_text += thinking->thinking;
        to.emit(fe::ThinkingDelta{std::move(thinking->thinking)});
    } else if (auto* input = std::get_if<delta::InputJsonDelta>(&delta)) {
        if (!index || !input->partial_json) return;
        auto it = state.pending_tools.find(*index);
        // Fragments may break anywhere, for example {"pa followed by th":"x"}, so they are joined
        // as plain text and parsed only once the block stops.
        if (it != state.pending_tools.end()) it->second.input_json += *input->partial_json;
    }
}

void handle_content_block_stop(RouteTarget const& to, std::optional<std::uint32_t> index, RouterState& state) {
    if (!index) return;
    // index is known to hold a value here, so the comparison is true only when a thinking block
    // with that same number is open.
    if (state.current_thinking_index == index) {
        if (!state.thinking_text.empty()) to.emit(fe::ThinkingComplete{state.thinking_text});
        state.current_thinking_index.reset();
    }
    // Extracting takes the entry out of the map while node keeps it alive, so the reference below
    // stays valid until the function returns. From here on only emitted_tool_ids keeps a whole
    // message from announcing the call again.
    auto node = state.pending_tools.extract(*index);
    if (node.empty()) return;
    PendingToolBlock& tool = node.mapped();
    std::string mended;
    auto parsed = parse_json(json::lone_surrogates_replaced(tool.input_json, mended));
    // A tool that streamed no input leaves empty text, which is not valid JSON; like cut-off input
    // it becomes an empty object, and the call is still announced.
    Json input = parsed ? std::move(*parsed) : Json::object();
    if (!state.emitted_tool_ids.insert(tool.id).second) return;
    announce_tool_use(to, "content_block_stop", tool.id, tool.name, std::move(input));
}

void handle_assistant_message(RouteTarget const& to, std::vector<ContentBlock> content, RouterState& state) {
    for (ContentBlock& block : content) {
        if (auto* text = std::get_if<block::Text>(&block)) {
            to.emit(fe::TextComplete{std::move(text->text)});
        } else if (auto* thinking = std::get_if<block::Thinking>(&block)) {
            state.count_thinking();
            if (!thinking->thinking.empty()) to.emit(fe::ThinkingComplete{std::move(thinking->thinking)});
        } else if (auto* tool = std::get_if<block::ToolUse>(&block)) {
            // pending_tools is keyed by block index, which a whole message does not carry here, so
            // the entries are searched by tool id.
            bool streaming = std::any_of(state.pending_tools.begin(), state.pending_tools.end(),
                                         [&](auto const& entry) { return entry.second.id == tool->id; });
            if (streaming) continue;  // its stop record announces it
            // Skips a call whose stop record came before this message, and a second copy of the
            // same id within it.
            if (!state.emitted_tool_ids.insert(tool->id).second) continue;
            announce_tool_use(to, "assistant", tool->id, tool->name, std::move(tool->input));
        } else if (auto* result = std::get_if<block::ToolResult>(&block)) {
            emit_tool_result(to, *result);
        } else {
            spdlog::debug("Unknown content block type");
        }
    }
}

// Forwards only tool results; other blocks of a user event are dropped without a log line.
void handle_user_event(RouteTarget const& to, std::optional<AssistantMessage> message) {
    if (!message || !message->content) return;
    for (ContentBlock const& block : *message->content) {
        if (auto const* result = std::get_if<block::ToolResult>(&block)) emit_tool_result(to, *result);
    }
}

void handle_tool_progress(RouteTarget const& to, std::optional<std::string> tool_use_id,
                          std::optional<double> elapsed_seconds, std::optional<std::string> tool_name,
                          Json const& extra) {
    if (!tool_use_id || !tool_name || !elapsed_seconds) return;
    // The id is copied here because the Agent branch below still needs it.
    to.emit(fe::ToolProgress{*tool_use_id, *tool_name, *elapsed_seconds});
    if (*tool_name != "Agent") return;
    auto tool_count = low_32_bits(json::count_member(extra, "tool_count"));
    auto token_count = low_32_bits(json::count_member(extra, "token_count"));
    if (tool_count || token_count) {
        to.emit(fe::SubagentProgress{std::move(*tool_use_id), tool_count, token_count, std::nullopt});
    }
}

void handle_system_task_lifecycle(RouteTarget const& to, std::string const& subtype, Json const& extra) {
    std::string tool_use_id = json::text_member(extra, "tool_use_id").value_or("");
    spdlog::debug("[message_router] {}: tool_use_id={}, extra_keys={}", subtype, tool_use_id,
                  router_key_list(extra));

    if (subtype == "task_started") {
        std::string description = json::text_member(extra, "description").value_or("");
        std::string subagent_type;
        auto named = json::text_member(extra, "subagent_type");
        // A non-empty explicit type wins. Otherwise a local_workflow task is shown as "workflow",
        // and any other task keeps an empty type.
        if (named && !named->empty()) {
            subagent_type = std::move(*named);
        } else if (json::text_member(extra, "task_type") == "local_workflow") {
            subagent_type = "workflow";
        }
        to.emit(fe::SubagentStarted{std::move(tool_use_id), std::move(description), std::move(subagent_type)});
    } else if (subtype == "task_updated") {
        Json patch = extra.contains("patch") ? extra["patch"] : Json(nullptr);
        to.emit(fe::TaskUpdated{json::text_member(extra, "task_id").value_or(""), std::move(patch)});
    } else if (subtype == "task_progress") {
        Json const* usage = extra.contains("usage") ? &extra["usage"] : nullptr;
        std::optional<std::uint64_t> tool_uses = usage ? json::count_member(*usage, "tool_uses") : std::nullopt;
        std::optional<std::uint64_t> total_tokens =
            usage ? json::count_member(*usage, "total_tokens") : std::nullopt;
        std::optional<std::string> description = json::text_member(extra, "description");
        std::optional<Json> entries;
        if (extra.contains("workflow_progress")) entries = extra["workflow_progress"];
        auto own_tools = json::count_member(extra, "tool_count");
        auto own_tokens = json::count_member(extra, "token_count");
        auto current = json::text_member(extra, "current_activity");
        std::string task_id = json::text_member(extra, "task_id").value_or("");
        // The record's own counts take precedence by presence, not size: a tool_count of 0 beside
        // usage.tool_uses of 7 reports 0. tool_use_id and description are copied, since
        // WorkflowProgress may move them next.
        to.emit(fe::SubagentProgress{tool_use_id, low_32_bits(own_tools ? own_tools : tool_uses),
                                     low_32_bits(own_tokens ? own_tokens : total_tokens),
                                     current ? current : description});
        // Sent in addition to SubagentProgress, with the usage totals passed on unshortened and
        // without regard to the record's own counts.
        if (usage || entries) {
            to.emit(fe::WorkflowProgress{std::move(tool_use_id), std::move(task_id), std::move(description),
                                         total_tokens, tool_uses, std::move(entries)});
        }
    } else if (subtype == "task_complete") {
        to.emit(fe::SubagentComplete{std::move(tool_use_id), low_32_bits(json::count_member(extra, "tool_count")),
                                     low_32_bits(json::count_member(extra, "token_count"))});
    } else if (subtype == "task_notification") {
        std::optional<UsageInfo> usage;
        if (extra.contains("usage")) {
            auto read = read_usage_info(extra["usage"]);
            // Usage that cannot be read is left out, and the notification still goes out.
            if (read) usage = std::move(*read);
        }
        to.emit(fe::TaskNotification{std::move(tool_use_id), json::text_member(extra, "task_id").value_or(""),
                                     json::text_member(extra, "status").value_or(""),
                                     json::text_member(extra, "summary"), json::text_member(extra, "output_file"),
                                     std::move(usage)});
    }
}

}  // namespace ravel::agents::claude_code
