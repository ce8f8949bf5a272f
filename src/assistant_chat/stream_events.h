// What each provider's stream says: the answer's text pieces and the token
// counts, read line by line (OpenAI and OpenRouter "data: " lines, Gemini's,
// and Anthropic's named events).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::assistant_chat {

/// The four providers of the direct chat.
enum class ChatProvider { Anthropic, OpenAi, Gemini, OpenRouter };

/// The provider named exactly (lower case) by text.
std::optional<ChatProvider> chat_provider(std::string_view text);
/// "Anthropic", "OpenAI", "Gemini" or "OpenRouter".
std::string_view provider_label(ChatProvider provider);

/// What a chat's stream has said so far.
struct StreamState {
    std::string text;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::string event_type;  ///< Anthropic's current event
};

/// Handles one complete line: updates the counts and the text, and answers
/// the non-empty text piece the line added (to be emitted as a delta).
std::optional<std::string> handle_stream_line(ChatProvider provider, std::string_view line, StreamState& state);

}  // namespace ravel::assistant_chat
