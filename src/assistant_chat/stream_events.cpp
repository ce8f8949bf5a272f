/*
 * Turns single stream lines into answer text and token counts. The provider selects a reader,
 * which parses the JSON after the data prefix, overwrites the counts in the caller's StreamState
 * and returns the text piece it has just appended there. One answer needs one StreamState and its
 * lines in order, because Anthropic names an event on one line and sends its data on a later one.
 */
#include "assistant_chat/stream_events.h"

#include "json/json.h"
#include "json/members.h"

namespace ravel::assistant_chat {

namespace {

constexpr std::string_view kData = "data: ";

using json::first;
using json::member;

// A count when the value is a non-negative integer.
void read_count(Json const* value, std::uint32_t& into) {
    // A missing, negative, fractional or non-numeric value leaves the earlier count standing, so a
    // line without usage does not reset it.
    if (!value) return;
    if (value->is_number_unsigned())
        into = static_cast<std::uint32_t>(value->get<std::uint64_t>());
    else if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        into = static_cast<std::uint32_t>(value->get<std::int64_t>());
}

std::optional<std::string> append_piece(Json const* value, StreamState& state) {
    if (!value || !value->is_string()) return std::nullopt;
    auto const& piece = value->get_ref<std::string const&>();
    // An empty piece is answered as none, so the caller has no empty delta to emit.
    if (piece.empty()) return std::nullopt;
    state.text += piece;
    return piece;
}

std::optional<Json> data_payload(std::string_view line) {
    // The prefix includes its space, so a line "data:{}" is passed over.
    if (!line.starts_with(kData)) return std::nullopt;
    auto parsed = parse_json(line.substr(kData.size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> openai_line(std::string_view line, StreamState& state) {
    // The end marker is not an event, so it is set aside before any parsing.
    if (!line.starts_with(kData) || line.substr(kData.size()) == "[DONE]") return std::nullopt;
    auto payload = data_payload(line);
    if (!payload) return std::nullopt;
    if (Json const* usage = member(&*payload, "usage")) {
        read_count(member(usage, "prompt_tokens"), state.input_tokens);
        read_count(member(usage, "completion_tokens"), state.output_tokens);
    }
    // The path is choices, first entry, delta, content: {"choices":[{"delta":{"content":"Hi"}}]}
    // appends "Hi" to the text and returns it.
    return append_piece(member(member(first(member(&*payload, "choices")), "delta"), "content"), state);
}

std::optional<std::string> gemini_line(std::string_view line, StreamState& state) {
    auto payload = data_payload(line);
    if (!payload) return std::nullopt;
    if (Json const* usage = member(&*payload, "usageMetadata")) {
        read_count(member(usage, "promptTokenCount"), state.input_tokens);
        read_count(member(usage, "candidatesTokenCount"), state.output_tokens);
    }
    Json const* candidate = first(member(&*payload, "candidates"));
    return append_piece(member(first(member(member(candidate, "content"), "parts")), "text"), state);
}

std::optional<std::string> anthropic_line(std::string_view line, StreamState& state) {
    constexpr std::string_view kEvent = "event: ";
    if (line.starts_with(kEvent)) {
        state.event_type = std::string(line.substr(kEvent.size()));
        return std::nullopt;
    }
    if (!line.starts_with(kData)) return std::nullopt;
    auto payload = data_payload(line);
    // The event name serves one data line and is used up even when the JSON does not parse;
    // otherwise a failed line's name would be applied to the next data line.
    std::string const event = std::move(state.event_type);
    state.event_type.clear();
    if (!payload) return std::nullopt;
    if (event == "message_start") {
        Json const* usage = member(member(&*payload, "message"), "usage");
        if (usage && usage->is_object()) read_count(member(usage, "input_tokens"), state.input_tokens);
    } else if (event == "message_delta") {
        // The count replaces the earlier one instead of being added to it, so the last
        // message_delta with a count decides.
        if (Json const* usage = member(&*payload, "usage")) read_count(member(usage, "output_tokens"), state.output_tokens);
    } else if (event == "content_block_delta") {
        return append_piece(member(member(&*payload, "delta"), "text"), state);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ChatProvider> chat_provider(std::string_view text) {
    if (text == "anthropic") return ChatProvider::Anthropic;
    if (text == "openai") return ChatProvider::OpenAi;
    if (text == "gemini") return ChatProvider::Gemini;
    if (text == "openrouter") return ChatProvider::OpenRouter;
    return std::nullopt;
}

std::string_view provider_label(ChatProvider provider) {
    switch (provider) {
    case ChatProvider::Anthropic: return "Anthropic";
    case ChatProvider::OpenAi: return "OpenAI";
    case ChatProvider::Gemini: return "Gemini";
    case ChatProvider::OpenRouter: return "OpenRouter";
    }
    return "";
}

std::optional<std::string> handle_stream_line(ChatProvider provider, std::string_view line, StreamState& state) {
    switch (provider) {
    case ChatProvider::Anthropic: return anthropic_line(line, state);
    case ChatProvider::Gemini: return gemini_line(line, state);
    case ChatProvider::OpenAi:
    case ChatProvider::OpenRouter: return openai_line(line, state);
    }
    return std::nullopt;
}

}  // namespace ravel::assistant_chat
