// A direct chat of an assistant panel with a provider: the streaming
// request, every piece of the answer forwarded as an "assistant-stream-{id}"
// event the moment it arrives, the end ("done", "cancelled" or "error"), the
// cancel registry of running chats, and the API call log row with its cost.
// Every provider address is an entry of the service endpoints (which the
// settings' "providerEndpoints" may override), and a key goes only to an
// https address or to this machine (providers::secret_destination_allowed),
// here as in the model list and dictation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/http_client.h"
#include "providers/service_endpoints.h"
#include "assistant_chat/chat_messages.h"
#include "assistant_chat/stream_events.h"

namespace ravel {
class AppState;
class Shell;
}  // namespace ravel

namespace ravel::assistant_chat {

/// How long connecting to a provider may take; the stream itself is bounded
/// only by a cancel.
inline constexpr std::chrono::milliseconds kChatConnectLimit{15'000};

/// One chat request as the front end sends it.
struct ChatRequest {
    std::string assistant_id;
    std::string provider;
    std::string api_key;
    std::string model;
    std::string system_prompt;
    std::vector<ChatMessage> messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> thinking;
};

/// The token counts of a chat that ended with "done" or "cancelled".
struct ChatTokens {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
};

/// "assistant-stream-{assistant id}".
std::string stream_event_name(std::string_view assistant_id);

/// The streaming request of one provider (its address, headers and body).
providers::HttpRequest provider_request(ChatProvider provider, ChatRequest const& request,
                                                providers::ServiceEndpoints const& endpoints);

/// Sends the request and streams the answer, emitting "delta" events and the
/// final "done" or "cancelled"; the failure text otherwise (the caller emits
/// "error"). Raising cancel ends the stream as "cancelled".
std::expected<ChatTokens, std::string> stream_chat(Shell& shell, std::string const& event_name,
                                                   ChatProvider provider, ChatRequest const& request,
                                                   providers::ServiceEndpoints const& endpoints,
                                                   std::shared_ptr<providers::HttpAbort> cancel);

/// The whole chat: registered under its assistant id (replacing and ending a
/// running chat of the same assistant), streamed, then settled: registry
/// entry removed when still its own, result logged, API call log row
/// written, "error" emitted for a failure. Null on "done" or "cancelled",
/// else the failure text.
std::expected<void, std::string> run_assistant_chat(AppState& state, Shell& shell, ChatRequest request,
                                                    providers::ServiceEndpoints const& endpoints);

/// Raises the cancel of the assistant's running chat, if any.
void cancel_assistant_chat(AppState& state, std::string const& assistant_id);

}  // namespace ravel::assistant_chat
