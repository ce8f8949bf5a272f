/*
 * Connects six IPC commands to the functions for chat, model list, key test and dictation. Each
 * handler receives its arguments by position from its args list, packs them into a request struct
 * where the called function takes one, and returns that function's result. The handlers that
 * contact a provider ask for the service endpoints at each call, not at registration, so they work
 * with the settings of that moment.
 */
#include "assistant_chat/commands/assistant_chat_commands.h"

#include "app_state/app_state.h"
#include "assistant_chat/chat_stream.h"
#include "assistant_chat/openrouter_models.h"
#include "assistant_chat/speech.h"
#include "providers/key_test.h"
#include "providers/provider_client.h"
#include "shell/command.h"

namespace ravel {

namespace {

// The provider addresses of the settings, the built-in ones when they cannot be read.
providers::ServiceEndpoints current_endpoints() {
    // The endpoints are returned by value, so nothing refers to the temporary client once this
    // returns.
    return providers::ProviderClient::from_current_settings().endpoints;
}

}  // namespace

void register_assistant_chat_commands(CommandRegistry& r) {
    // The args list and the lambda's parameters pair up by position, not by name. Several
    // neighbours are plain strings, so swapping "provider" and "apiKey" on one side would still
    // compile and send the key as the provider name. Change both lists together.
    add_command(r, "send_assistant_chat", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("assistantId"),
                     arg<std::string>("provider"), arg<std::string>("apiKey"), arg<std::string>("model"),
                     arg<std::string>("systemPrompt"), arg<std::vector<assistant_chat::ChatMessage>>("messages"),
                     arg<std::optional<std::uint32_t>>("maxTokens"), arg<std::optional<std::string>>("thinking")),
                [](Shell& shell, AppState& s, std::string assistant_id, std::string provider, std::string api_key,
                   std::string model, std::string system_prompt, std::vector<assistant_chat::ChatMessage> messages,
                   std::optional<std::uint32_t> max_tokens, std::optional<std::string> thinking) {
                    // Filled by position in the field order of ChatRequest; a field added or moved
                    // there needs the same change here.
                    assistant_chat::ChatRequest request{std::move(assistant_id), std::move(provider),
                                                        std::move(api_key),      std::move(model),
                                                        std::move(system_prompt), std::move(messages),
                                                        max_tokens,               std::move(thinking)};
                    // The temporary endpoints live until this call returns, which is after the
                    // stream has ended, so passing them by reference holds for the whole chat.
                    return assistant_chat::run_assistant_chat(s, shell, std::move(request), current_endpoints());
                });

    add_command(r, "fetch_openrouter_models", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("apiKey")),
                [](AppState& s, std::string const& api_key) {
                    // May answer from the cache in AppState without a request. The clock parameter
                    // is left at its default.
                    return assistant_chat::fetch_openrouter_models(s, api_key, current_endpoints());
                });

    // The provider is fixed to "openrouter", so the front end supplies just the key.
    add_command(r, "test_openrouter_key", CommandMode::Async, args(arg<std::string>("apiKey")),
                [](std::string const& api_key) {
                    return providers::test_api_key("openrouter", api_key, "", current_endpoints());
                });

    add_command(r, "transcribe_audio_chunk", CommandMode::Async,
                args(arg<std::string>("apiKey"), arg<std::string>("audioBase64"), arg<std::string>("mimeType"),
                     arg<std::optional<std::string>>("language"), arg<std::optional<std::string>>("model")),
                [](std::string api_key, std::string audio, std::string mime_type, std::optional<std::string> language,
                   std::optional<std::string> model) {
                    // Also filled by position; an omitted language or model stays an empty
                    // optional for transcribe_audio_chunk to deal with.
                    assistant_chat::TranscriptionRequest request{std::move(api_key), std::move(audio),
                                                                 std::move(mime_type), std::move(language),
                                                                 std::move(model)};
                    return assistant_chat::transcribe_audio_chunk(request, current_endpoints());
                });

    add_command(r, "structure_transcript", CommandMode::Async,
                args(arg<std::string>("apiKey"), arg<std::string>("newTranscript"),
                     arg<std::optional<std::string>>("currentDraft"), arg<std::optional<std::string>>("model"),
                     arg<std::optional<bool>>("isFinal"), arg<std::optional<std::string>>("language")),
                [](std::string api_key, std::string transcript, std::optional<std::string> draft,
                   std::optional<std::string> model, std::optional<bool> is_final, std::optional<std::string> language) {
                    // An omitted isFinal is passed on as an empty optional, so
                    // structure_transcript can tell it from false.
                    assistant_chat::StructureRequest request{std::move(api_key), std::move(transcript), std::move(draft),
                                                             std::move(model),   is_final,              std::move(language)};
                    return assistant_chat::structure_transcript(request, current_endpoints());
                });

    // Runs while send_assistant_chat is still in progress and returns once the handle is raised.
    // The end of the chat is reported by the chat itself, through its "cancelled" event.
    add_command(r, "cancel_assistant_chat", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("assistantId")),
                [](AppState& s, std::string const& assistant_id) {
                    assistant_chat::cancel_assistant_chat(s, assistant_id);
                });
}

}  // namespace ravel
