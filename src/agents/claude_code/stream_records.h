// The typed records of the Claude Code CLI's stream-json output: one
// RawStreamEvent per stdout line, with the messages, content blocks, deltas
// and rate-limit reports inside it. Made only by the stream reader, consumed
// only by the message router; never written back to JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/agent_types.h"

namespace ravel::agents::claude_code {

/// The entries of a message's content list.
namespace block {
struct Text {
    std::string text;
};
struct ToolUse {
    std::string id;
    std::string name;
    Json input;  ///< a JSON null stays a value
};
struct ToolResult {
    std::string tool_use_id;
    std::optional<Json> content;  ///< raw: a string or a list of content objects
    std::optional<bool> is_error;
};
struct Thinking {
    std::string thinking;  ///< empty when the key is missing
};
struct Unknown {};
}  // namespace block

/// One content block; a block of an unlisted "type" is Unknown.
using ContentBlock = std::variant<block::Text, block::ToolUse, block::ToolResult, block::Thinking, block::Unknown>;

/// The increments of a streamed content block.
namespace delta {
struct TextDelta {
    std::string text;
};
struct InputJsonDelta {
    std::optional<std::string> partial_json;
};
struct ThinkingDelta {
    std::string thinking;
};
struct Unknown {};
}  // namespace delta

/// One delta; a delta of an unlisted "type" is Unknown.
using StreamDelta = std::variant<delta::TextDelta, delta::InputJsonDelta, delta::ThinkingDelta, delta::Unknown>;

/// The message of an "assistant" or "user" line.
struct AssistantMessage {
    std::optional<std::string> role;
    std::optional<std::vector<ContentBlock>> content;
    std::optional<std::string> model;
    std::optional<std::string> stop_reason;
    std::optional<UsageInfo> usage;
};

/// The account's rate-limit state of a "rate_limit_event" line.
struct RateLimitInfo {
    std::optional<std::string> status;
    std::optional<double> resets_at;                    ///< "resetsAt"
    std::optional<double> utilization;                  ///< a fraction: 1 is the whole limit
    std::optional<std::string> rate_limit_type;         ///< "rateLimitType"
    std::optional<std::string> overage_status;          ///< "overageStatus"
    std::optional<std::string> overage_disabled_reason; ///< "overageDisabledReason"
    std::optional<bool> is_using_overage;               ///< "isUsingOverage"
    Json extra = Json::object();                        ///< every other key, in line order
};

/// The kinds of a stream line. Every kind but Unknown keeps the keys it does
/// not name, in line order, in `extra` ("type" excepted).
namespace stream {
struct System {
    std::optional<std::string> subtype;
    std::optional<std::string> session_id;  ///< the CLI's own session id
    std::optional<std::string> model;
    std::optional<std::vector<Json>> tools;
    std::optional<std::vector<Json>> mcp_servers;
    Json extra = Json::object();
};
struct Assistant {
    AssistantMessage message;
    std::optional<std::string> session_id;
    Json extra = Json::object();
};
struct ContentBlockStart {
    std::optional<std::uint32_t> index;
    std::optional<ContentBlock> content_block;
    Json extra = Json::object();
};
struct ContentBlockDelta {
    std::optional<std::uint32_t> index;
    std::optional<StreamDelta> delta;
    Json extra = Json::object();
};
struct ContentBlockStop {
    std::optional<std::uint32_t> index;
    Json extra = Json::object();
};
struct Result {
    std::optional<std::string> subtype;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> session_id;
    std::optional<std::string> result;
    std::optional<double> cost_usd;  ///< "cost_usd" or "total_cost_usd"
    std::optional<bool> is_error;
    std::optional<UsageInfo> usage;
    std::optional<std::uint32_t> num_turns;
    std::optional<std::uint64_t> duration_api_ms;
    std::optional<std::string> stop_reason;
    std::optional<std::string> terminal_reason;
    std::optional<std::uint16_t> api_error_status;
    std::optional<Json> model_usage;  ///< "modelUsage"
    std::optional<std::vector<PermissionDenial>> permission_denials;
    Json extra = Json::object();
};
struct MessageStart {
    Json extra = Json::object();
};
struct MessageDelta {
    std::optional<Json> delta;
    std::optional<UsageInfo> usage;
    Json extra = Json::object();
};
struct MessageStop {
    Json extra = Json::object();
};
struct RateLimitEvent {
    std::optional<RateLimitInfo> rate_limit_info;
    Json extra = Json::object();
};
struct ToolProgress {
    std::optional<std::string> tool_use_id;
    std::optional<std::string> tool_name;
    std::optional<double> elapsed_time_seconds;
    Json extra = Json::object();
};
struct User {
    std::optional<AssistantMessage> message;
    Json extra = Json::object();
};
struct ControlResponse {
    std::optional<Json> response;
    Json extra = Json::object();
};
struct Unknown {};
}  // namespace stream

/// One stdout line of the CLI, by its "type": "system", "assistant",
/// "content_block_start", "content_block_delta", "content_block_stop",
/// "result", "message_start", "message_delta", "message_stop",
/// "rate_limit_event", "tool_progress", "user", "control_response", or any
/// other tag (Unknown).
using RawStreamEvent =
    std::variant<stream::System, stream::Assistant, stream::ContentBlockStart, stream::ContentBlockDelta,
                 stream::ContentBlockStop, stream::Result, stream::MessageStart, stream::MessageDelta,
                 stream::MessageStop, stream::RateLimitEvent, stream::ToolProgress, stream::User,
                 stream::ControlResponse, stream::Unknown>;

}  // namespace ravel::agents::claude_code
