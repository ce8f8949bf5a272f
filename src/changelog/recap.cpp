/*
 * Turns a conversation transcript into a plain-text recap through one provider call. The outer
 * function reads the settings, picks model and key, and builds the client; the inner one sends the
 * request and checks the reply. The outcome is then logged, success or failure, before it is
 * handed back.
 */
#include "changelog/recap.h"

#include <fmt/format.h>

#include "core/text.h"
#include "settings/app_settings.h"

namespace ravel::changelog {

namespace summarizer {

namespace {

constexpr std::string_view kRecapSystemText =
    "You are summarizing a coding-assistant conversation so the work can continue in a FRESH context window (the "
    "previous context was lost to a failed compaction).\n"
    "\n"
    "Write a concise but complete recap as plain text (NOT JSON, NOT markdown headings). Cover:\n"
    "- The overall goal / task being worked on.\n"
    "- Key decisions, constraints, and conclusions reached.\n"
    "- The current state: what is done, what is in progress, and the immediate next step.\n"
    "- Any important file paths, function/component names, or commands that matter for continuing.\n"
    "\n"
    "Be specific and information-dense. Omit pleasantries and filler. Aim for at most ~400 words. Start directly "
    "with the recap.";

}  // namespace

std::string_view recap_system_text() { return kRecapSystemText; }

// Does no logging and reads no settings, so a caller that needs the call on record must log the
// outcome itself.
std::expected<ConversationRecap, std::string> summarize_conversation(providers::ProviderClient const& client,
                                                                     std::string_view provider,
                                                                     std::string_view api_key, std::string_view model,
                                                                     std::string_view transcript) {
    std::string const prompt = fmt::format("Conversation transcript:\n\n{}", transcript);
    auto reply = providers::call_provider_text(client, provider, api_key, model, kRecapSystemText, prompt, "off");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // This is a view into the reply's text, so the result below copies it before the reply goes
    // out of scope.
    auto text = trim(reply->text);
    if (text.empty()) return std::unexpected(std::string("recap summary was empty"));
    return ConversationRecap{std::string(text), reply->input_tokens, reply->output_tokens};
}

}  // namespace summarizer

// Failures before the request, such as unreadable settings or a missing key, return early and
// leave no log entry, because no call was made.
std::expected<std::string, std::string> summarize_conversation_for_recap(Database& db, std::string_view session_id,
                                                                         std::string_view transcript,
                                                                         SettingsReader const& read_settings,
                                                                         std::chrono::milliseconds provider_time_limit) {
    auto const settings = read_settings();
    if (!settings) return std::unexpected(settings.error());
    // A reference into the settings, which must therefore stay alive until the call has been
    // logged.
    std::string const& provider = settings->changelog_provider;
    std::string const model = validate_model_for_provider(provider, settings->changelog_model);
    auto key = settings->api_keys.find(provider);
    // A key of nothing but white space counts as missing, so no request is sent with it.
    if (key == settings->api_keys.end() || trim(key->second).empty()) return std::unexpected(std::string("NO_API_KEY"));
    providers::ProviderClient const client{providers::ServiceEndpoints::from_settings(*settings),
                                            provider_time_limit};
    auto recap = summarizer::summarize_conversation(client, provider, key->second, model, transcript);
    // Must come before the return below, which moves the error text out of the recap. An error
    // carries no token counts, so a failed call, including one with a blank reply, is logged with
    // zeros.
    log_changelog_api_call(db, *settings, session_id, provider, model,
                           recap ? ProviderCallOutcome{recap->input_tokens, recap->output_tokens, std::nullopt}
                                 : ProviderCallOutcome{0, 0, recap.error()},
                           "Failed to insert API log entry for recap");
    if (!recap) return std::unexpected(std::move(recap.error()));
    return std::move(recap->text);
}

}  // namespace ravel::changelog
