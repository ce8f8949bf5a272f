// The conversation the assistant panels send with every chat request, and
// its form for each provider: the Anthropic Messages API, OpenAI Chat
// Completions (OpenRouter takes the same form) and Gemini. The conversions
// copy roles, media types and payloads unchanged; only Gemini's role
// "assistant" becomes "model".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read.h"

namespace ravel::assistant_chat {

/// A piece of text.
struct TextPart {
    std::string text;
};
/// An image: its media type and its bytes as standard Base64.
struct ImagePart {
    std::string mime_type;
    std::string data;
};
/// A file such as a PDF, carried like an image.
struct DocumentPart {
    std::string mime_type;
    std::string data;
};
/// One piece of a multimodal message.
using ContentPart = std::variant<TextPart, ImagePart, DocumentPart>;
/// A message's content: one text, or a sequence of parts.
using ChatContent = std::variant<std::string, std::vector<ContentPart>>;

/// One turn of the conversation.
struct ChatMessage {
    std::string role;
    ChatContent content;
};

/// One part as the front end sends it (object or positional array); none
/// when it does not read.
std::optional<ContentPart> read_content_part(Json const& v);

/// Gemini's "parts" of one message.
Json gemini_parts(ChatContent const& content);
/// The "content" of one message for OpenAI and OpenRouter.
Json openai_content(ChatContent const& content);
/// The "content" of one message for Anthropic.
Json anthropic_content(ChatContent const& content);

/// The OpenAI (and OpenRouter) message list: the system message first.
Json openai_messages(std::string_view system_prompt, std::vector<ChatMessage> const& messages);
/// Gemini's "system_instruction" value.
Json gemini_system_instruction(std::string_view system_prompt);
/// Gemini's "contents" value.
Json gemini_contents(std::vector<ChatMessage> const& messages);
/// The Anthropic message list.
Json anthropic_messages(std::vector<ChatMessage> const& messages);

/// The whole body posted to the Anthropic Messages API.
Json build_anthropic_body(std::string_view model, std::uint32_t max_tokens, std::string_view system_prompt,
                          Json messages, std::optional<std::string> const& thinking);

}  // namespace ravel::assistant_chat

RAVEL_JSON_DECLARE(ravel::assistant_chat::ChatContent)
RAVEL_JSON_DECLARE(ravel::assistant_chat::ChatMessage)
