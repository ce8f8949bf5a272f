// Item starts and completions: each Codex item announced and completed in
// the common tool vocabulary ("Bash", "Write", "Edit", "Read", "WebSearch",
// "mcp__{}__{}"...), with its buffer opened at the start and closed at the
// completion.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/file_change_activity.h"
#include "agents/codex/json_members.h"
#include "agents/codex/translation.h"
#include "agents/codex/translation_values.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {

Json const& item_in_params(Json const& params) {
    Json const* item = member(params, "item");
    return item ? *item : params;
}

Json item_tool_input(std::initializer_list<std::pair<char const*, Json>> members) {
    Json input = Json::object();
    for (auto const& [key, value] : members) input[key] = value;
    return input;
}

// The content of a tool result: the first of "aggregatedOutput", "output"
// and "result" present in the item, when it is a string.
std::optional<std::string> item_tool_output(Json const& item, bool& found_string) {
    found_string = false;
    for (char const* key : {"aggregatedOutput", "output", "result"}) {
        Json const* value = member(item, key);
        if (!value) continue;
        if (!value->is_string()) return std::nullopt;
        found_string = true;
        return value->get<std::string>();
    }
    return std::nullopt;
}

std::string item_reasoning_text(Json const& item, std::optional<ItemBuffer> const& buffer) {
    for (char const* key : {"content", "summary"}) {
        std::vector<std::string> parts = string_elements(member(item, key));
        if (!parts.empty()) return join(parts, "\n\n");
    }
    if (auto summary = string_member(item, "summary")) return *summary;
    if (auto text = string_member(item, "text")) return *text;
    if (buffer) return buffer->text;
    return std::string();
}

std::optional<std::string> item_dynamic_tool_content(Json const& item) {
    std::vector<std::string> parts;
    Json const* items = member(item, "contentItems");
    if (items && items->is_array()) {
        for (Json const& element : *items) {
            auto type = string_member(element, "type");
            if (type == "inputText") {
                if (auto text = string_member(element, "text")) parts.push_back(*text);
            } else if (type == "inputImage") {
                if (auto url = string_member(element, "imageUrl"))
                    parts.push_back(fmt::format("![dynamic tool output]({})", *url));
            }
        }
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, "\n\n");
}

}  // namespace

std::vector<NormalizedEvent> Translator::on_item_started(Json const& params) const {
    Json const& item = item_in_params(params);
    auto type = string_member(item, "type");
    if (type == "contextCompaction" && !is_owned_thread_notification(params)) return {};
    auto id = string_member(item, "id");
    if (!type || !id) return {};
    thread_state_->open_item_buffer(*id, item);

    auto tool_start = [&](std::string name, Json input) {
        return event(event::ToolUseStart{*id, std::move(name), std::move(input)});
    };
    std::vector<NormalizedEvent> out;
    if (*type == "commandExecution") {
        out.push_back(tool_start("Bash", item_tool_input({{"command", string_member(item, "command").value_or("")},
                                                         {"cwd", string_member(item, "cwd").value_or("")}})));
    } else if (*type == "fileChange") {
        return file_change_tool_starts(session_id_, *id, item);
    } else if (*type == "mcpToolCall") {
        out.push_back(tool_start(fmt::format("mcp__{}__{}", string_member(item, "serverName").value_or("?"),
                                             string_member(item, "toolName").value_or("?")),
                                 copy_member(item, "arguments")));
    } else if (*type == "dynamicToolCall") {
        std::string const tool = string_member(item, "tool").value_or("?");
        auto ns = string_member(item, "namespace");
        std::string name = ns && !ns->empty() ? fmt::format("dyn__{}__{}", *ns, tool) : fmt::format("dyn__{}", tool);
        out.push_back(tool_start(std::move(name), copy_member(item, "arguments")));
    } else if (*type == "webSearch") {
        out.push_back(tool_start("WebSearch", item_tool_input({{"query", string_member(item, "query").value_or("")}})));
    } else if (*type == "imageView") {
        out.push_back(
            tool_start("Read", item_tool_input({{"file_path", string_member(item, "filePath").value_or("")}})));
    } else if (*type == "imageGeneration") {
        out.push_back(tool_start("ImageGeneration", item_tool_input({{"revisedPrompt", copy_member(item, "revisedPrompt")}})));
    } else if (*type == "collabAgentToolCall") {
        std::string const tool = string_member(item, "tool").value_or("?");
        std::vector<std::string> receivers = string_elements(member(item, "receiverThreadIds"));
        Json receiver_array = Json::array();
        for (std::string const& receiver : receivers) receiver_array.push_back(receiver);
        out.push_back(tool_start("AgentCoordination", item_tool_input({{"tool", tool},
                                                                       {"receiverThreadIds", std::move(receiver_array)},
                                                                       {"prompt", copy_member(item, "prompt")},
                                                                       {"model", copy_member(item, "model")},
                                                                       {"reasoningEffort", copy_member(item, "reasoningEffort")}})));
        if (tool == "spawnAgent" && !receivers.empty()) {
            std::string const& child = receivers.front();
            thread_state_->register_child_agent(child, "agent");
            out.push_back(event(event::SubAgentStarted{child, string_member(item, "prompt").value_or("Codex child agent"),
                                                       "agent", string_member(item, "model")}));
        }
    } else if (*type == "contextCompaction") {
        spdlog::info("[codex {}] contextCompaction started (item/started)", session_id_);
        out.push_back(event(event::CompactingStatus{true}));
    } else if (*type == "subAgentActivity") {
        return on_sub_agent_activity(item);
    }
    return out;
}

std::vector<NormalizedEvent> Translator::on_item_completed(Json const& params) const {
    Json const& item = item_in_params(params);
    auto type = string_member(item, "type");
    if (type == "contextCompaction" && !is_owned_thread_notification(params)) return {};
    auto id = string_member(item, "id");
    if (!type || !id) return {};
    std::string const status = string_member(item, "status").value_or("completed");
    bool const status_error = status != "completed";
    std::optional<ItemBuffer> const buffer = thread_state_->take_item_buffer(*id);

    auto result = [&](std::string tool_use_id, std::optional<std::string> content, bool is_error) {
        return event(event::ToolResult{std::move(tool_use_id), std::move(content), is_error});
    };
    std::vector<NormalizedEvent> out;
    if (*type == "agentMessage") {
        std::string text = string_member(item, "text").value_or(buffer ? buffer->text : std::string());
        out.push_back(event(event::TextComplete{std::move(text)}));
    } else if (*type == "reasoning") {
        out.push_back(event(event::ThinkingComplete{item_reasoning_text(item, buffer)}));
    } else if (*type == "commandExecution" || *type == "webSearch" || *type == "imageView" || *type == "mcpToolCall") {
        bool found_string = false;
        std::optional<std::string> content = item_tool_output(item, found_string);
        if (!found_string && *type == "commandExecution" && buffer && !buffer->text.empty()) content = buffer->text;
        out.push_back(result(*id, std::move(content), status_error));
    } else if (*type == "fileChange") {
        std::optional<std::string> content;
        Json const* output = member(item, "output");
        if (!output) output = member(item, "result");
        if (output && output->is_string()) content = output->get<std::string>();
        Json const& source = buffer && buffer->item ? *buffer->item : item;
        std::size_t const count = file_change_activities(source).size();
        for (std::size_t n = 0; n < count; ++n)
            out.push_back(result(file_change_tool_use_id(*id, n, count), content, status_error));
    } else if (*type == "imageGeneration") {
        Json const* saved = member(item, "savedPath");
        std::optional<std::string> path;
        if (saved && saved->is_string()) path = saved->get<std::string>();
        else path = string_member(item, "result");
        std::optional<std::string> content;
        if (path && !path->empty()) content = fmt::format("![Generated]({})", *path);
        out.push_back(result(*id, std::move(content), status_error));
    } else if (*type == "dynamicToolCall") {
        auto success = bool_member(item, "success");
        out.push_back(result(*id, item_dynamic_tool_content(item), success ? !*success : status_error));
    } else if (*type == "collabAgentToolCall") {
        std::string content = fmt::format("agents: {}", dump_json(copy_member(item, "agentsStates")));
        out.push_back(result(*id, std::move(content), string_member(item, "status") != "completed"));
    } else if (*type == "plan") {
        std::string text = string_member(item, "text").value_or(buffer ? buffer->text : std::string());
        Json input = Json::object();
        input["plan"] = std::move(text);
        out.push_back(event(event::ToolUseStart{*id, "ExitPlanMode", std::move(input)}));
        out.push_back(result(*id, std::nullopt, false));
    } else if (*type == "enteredReviewMode") {
        out.push_back(event(event::ReviewModeEntered{*id, string_member(item, "review").value_or("")}));
    } else if (*type == "exitedReviewMode") {
        out.push_back(event(event::ReviewModeExited{*id, string_member(item, "review").value_or("")}));
    } else if (*type == "hookPrompt") {
        std::vector<HookPromptFragment> fragments;
        Json const* list = member(item, "fragments");
        if (list && list->is_array()) {
            for (Json const& fragment : *list) {
                auto run = string_member(fragment, "hookRunId");
                auto text = string_member(fragment, "text");
                if (run && text) fragments.push_back(HookPromptFragment{*run, *text});
            }
        }
        if (!fragments.empty()) out.push_back(event(event::HookPrompt{*id, std::move(fragments)}));
    } else if (*type == "contextCompaction") {
        spdlog::info("[codex {}] contextCompaction completed (item/completed status={})", session_id_, status);
        if (status == "completed") {
            out.push_back(event(event::CompactComplete{"auto", count_member(item, "preTokens"), std::nullopt}));
        } else {
            out.push_back(event(event::ProcessError{
                fmt::format("Context compaction failed (Codex reported status: {})", status)}));
        }
    } else if (*type == "subAgentActivity") {
        return on_sub_agent_activity(item);
    }
    return out;
}

}  // namespace ravel::agents::codex
