/*
 * Gives a captured changelog entry its final wording and stores it. The capture token is split and
 * claimed first; the claimed row then becomes the deterministic entry, and settings, credentials
 * and the provider are tried in that order. If one of them is missing or fails, the capture is
 * completed with the deterministic texts, so the caller still gets an entry. A parsed answer is
 * not stored as it came: compose_step_summary weighs it against a fallback built from the captured
 * statistics. After a successful claim, each path ends in the same completion lambda, and a failed
 * completion is an error.
 */
#include "changelog/summarize.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "changelog/capture.h"
#include "changelog/grounding.h"
#include "changelog/summary_request.h"
#include "changelog/wording.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "process/redaction.h"
#include "settings/app_settings.h"
#include "storage/api_log_store.h"
#include "storage/changelog_captures.h"

namespace ravel::changelog {

namespace {

// The first name in each of these lists is the provider's default, so reordering a list changes
// what an unaccepted model falls back to.
constexpr std::string_view kAnthropicModels[] = {"claude-sonnet-4-6", "claude-sonnet-5",           "claude-haiku-4-5",
                                                 "claude-haiku-4-5-20251001", "claude-opus-4-8", "claude-fable-5"};
constexpr std::string_view kOpenAiModels[] = {"gpt-5.4-mini", "gpt-5.4", "gpt-5.5"};
constexpr std::string_view kGeminiModels[] = {"gemini-2.5-flash-lite", "gemini-2.5-flash", "gemini-3.1-flash-lite",
                                              "gemini-3.5-flash", "gemini-3.1-pro-preview"};

// The array is taken by reference so that its length is deduced, and an array cannot be empty, so
// models[0] exists. With the OpenAI list, "gpt-5.5" is returned as it is, while "claude-opus-4-8"
// gives "gpt-5.4-mini".
template <std::size_t N>
std::string accepted_or_default(std::string_view const (&models)[N], std::string_view model) {
    for (auto m : models)
        if (m == model) return std::string(model);
    return std::string(models[0]);
}

// Text that is not JSON, or not a list of strings, reads as no tools, so a bad column costs the
// prompt its tool lines but does not fail the summary.
std::vector<std::string> stored_tools(std::string_view json_text) {
    auto parsed = parse_json(json_text);
    if (!parsed) return {};
    auto list = json::Reader<std::vector<std::string>>::read(*parsed);
    return list ? std::move(*list) : std::vector<std::string>{};
}

// The statistics the capture stored, rebuilt for the fallback wording (no
// status letters are stored, so its verb is always "Update").
git::TurnGitStats stored_stats(ClaimedChangelogCapture const& claim, ChangelogEntry const& entry) {
    git::TurnGitStats stats;
    stats.commit_hash = entry.commit_hash;
    stats.branch = entry.branch;
    stats.changed_files = entry.files_changed;
    stats.file_stats = entry.file_stats;
    stats.lines_added = entry.lines_added;
    stats.lines_removed = entry.lines_removed;
    // A negative count is raised to 0 before the cast; -1 would otherwise become 4294967295.
    stats.tests_added = static_cast<std::uint32_t>(std::max(entry.tests_added, 0));
    stats.implementation_evidence = claim.implementation_evidence;
    stats.verified = claim.has_verified_changes;
    stats.commit_subject = claim.attributable_commit_subject.value_or("");
    return stats;
}

}  // namespace

// Provider names are compared exactly. A provider without a list here, such as "openrouter", keeps
// its configured model unchanged, even an empty one.
std::string validate_model_for_provider(std::string_view provider, std::string_view model) {
    if (provider == "anthropic") return accepted_or_default(kAnthropicModels, model);
    if (provider == "openai") return accepted_or_default(kOpenAiModels, model);
    if (provider == "gemini") return accepted_or_default(kGeminiModels, model);
    return std::string(model);
}

// The key is looked up under the configured provider's own name, so a key stored for another
// provider does not count. The model is validated here, which means later steps use and log the
// same accepted name.
std::optional<ChangelogCredentials> changelog_provider_credentials(AppSettings const& settings) {
    auto key = settings.api_keys.find(settings.changelog_provider);
    if (key == settings.api_keys.end() || trim(key->second).empty()) return std::nullopt;
    return ChangelogCredentials{settings.changelog_provider,
                                validate_model_for_provider(settings.changelog_provider, settings.changelog_model),
                                std::string(trim(key->second))};
}

void log_changelog_api_call(Database& db, AppSettings const& settings, std::string_view session_id,
                            std::string_view provider, std::string_view model, ProviderCallOutcome const& outcome,
                            std::string_view log_prefix) {
    log_provider_api_call(db, settings, session_id, provider, model, outcome,
                          fmt::format("[commands::changelog] {}", log_prefix));
}

std::expected<ChangelogEntry, std::string> summarize_captured_changelog_entry_impl(
    Database& db, std::string_view capture_token, std::string_view session_id, SettingsReader const& read_settings,
    std::chrono::milliseconds provider_time_limit) {
    // A token is two non-empty parts around exactly one dot: "a.b" passes, while "ab", ".b", "a."
    // and "a.b.c" are refused before the database is touched.
    auto const dot = capture_token.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == capture_token.size() ||
        capture_token.find('.', dot + 1) != std::string_view::npos)
        return std::unexpected(std::string("Invalid or already-consumed changelog capture"));
    // From a successful claim on, the capture has to be completed on every path; an early return
    // without completing would leave it claimed but unworded.
    auto claim = claim_changelog_capture(db, capture_token.substr(0, dot), capture_token.substr(dot + 1), session_id);
    if (!claim) return std::unexpected(claim.error().message());

    ChangelogEntry const deterministic = changelog_entry_from_row(claim->entry);
    // The identifiers and version come from the claim, not from the caller's arguments. The lambda
    // holds references to locals, so it must not outlive this call.
    auto complete = [&](ChangelogSummaryTexts const& texts) -> std::expected<void, std::string> {
        auto done = complete_changelog_capture(db, claim->capture_id, claim->session_id, claim->version,
                                               claim->entry_id, texts);
        if (!done) return std::unexpected(done.error().message());
        return {};
    };
    // The entry is returned without another read because the texts just written are its own.
    auto complete_deterministically = [&]() -> std::expected<ChangelogEntry, std::string> {
        auto done = complete({deterministic.headline, deterministic.description, deterministic.category,
                              deterministic.technical_details, deterministic.tools_summary});
        if (!done) return std::unexpected(done.error());
        return deterministic;
    };

    // Unreadable settings are not an error for the caller. The warning waits for the completion to
    // succeed, since it says that the deterministic capture was preserved.
    auto const settings = read_settings();
    if (!settings) {
        auto done = complete_deterministically();
        if (done)
            spdlog::warn(
                "[commands::changelog] Changelog settings unavailable for session {}; preserving deterministic "
                "capture: {}",
                claim->session_id, settings.error());
        return done;
    }
    // A disabled changelog and a missing key are ordinary configurations, so both complete without
    // a warning and without a provider call.
    if (!settings->changelog_enabled) return complete_deterministically();
    auto credentials = changelog_provider_credentials(*settings);
    if (!credentials) return complete_deterministically();

    summarizer::SummarizeRequest request{claim->user_prompt, claim->assistant_summary, stored_tools(claim->tools_used),
                                         claim->session_mode, claim->implementation_evidence};
    // Redaction runs before the blank test, so the text that is tested is the text that is sent.
    // Left unset, the option makes summarize_turn use the built-in system text.
    std::optional<std::string> custom_system;
    if (std::string redacted = redact_secrets(settings->changelog_prompt); !trim(redacted).empty())
        custom_system = std::move(redacted);
    providers::ProviderClient client{providers::ServiceEndpoints::from_settings(*settings),
                                      provider_time_limit};
    auto answer = summarizer::summarize_turn(client, credentials->provider, credentials->api_key, credentials->model,
                                             custom_system, request);
    // Logged before the answer is examined, so a failed call gets its entry too, with 0 tokens and
    // the error text.
    log_changelog_api_call(db, *settings, claim->session_id, credentials->provider, credentials->model,
                           answer ? ProviderCallOutcome{answer->input_tokens, answer->output_tokens, std::nullopt}
                                  : ProviderCallOutcome{0, 0, answer.error()},
                           "Failed to insert API log entry");
    if (!answer) {
        spdlog::warn("[commands::changelog] Changelog provider failed for session {}; preserving deterministic "
                     "capture: {}",
                     claim->session_id, answer.error());
        return complete_deterministically();
    }

    // Only the token counts of the answer enter the fallback; its texts come from the stored
    // statistics, the commit subject and the prompt.
    auto const fallback = fallback_changelog_response(*answer, stored_stats(*claim, deterministic),
                                                      claim->attributable_commit_subject, request.user_prompt);
    auto const composed =
        compose_step_summary(claim->session_id, *answer, fallback, request, claim->has_verified_changes);
    if (auto done = complete({composed.headline, composed.description, composed.category, composed.technical_details,
                              composed.tools_summary});
        !done)
        return std::unexpected(done.error());
    // Read back rather than assembled here, so the caller gets the row as the completion left it.
    auto stored = get_changelog_entry(db, claim->entry_id, session_id);
    if (!stored) return std::unexpected(stored.error().message());
    return changelog_entry_from_row(*stored);
}

std::expected<ChangelogEntry, std::string> generate_changelog_entry(KeyedMutexes& capture_locks, Database& db,
                                                                    CaptureRequest const& request,
                                                                    SettingsReader const& read_settings,
                                                                    std::chrono::milliseconds provider_time_limit) {
    auto captured = capture_changelog_entry_locked(capture_locks, db, request, read_settings);
    if (!captured) return std::unexpected(std::move(captured.error()));
    // An empty capture id means there is nothing to claim, so the entry is already final. Passed
    // on, the empty token would be refused as invalid, because it has no dot.
    if (captured->capture_id.empty()) return std::move(captured->entry);
    return summarize_captured_changelog_entry_impl(db, captured->capture_id, request.session_id, read_settings,
                                                   provider_time_limit);
}

}  // namespace ravel::changelog
