/*
 * Produces a short title for what a session is working toward. generate_session_goal numbers the
 * prompts into a request, sends it to the changelog provider, cleans the reply down to one line
 * and accepts it only if its words can be found in the prompts. The title is returned to the
 * caller and not stored here. Failures come back as error strings, and a title that fails the word
 * check is also logged.
 */
#include "changelog/goal.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <fmt/format.h>

#include "changelog/limits.h"
#include "changelog/text_rules.h"
#include "core/text.h"
#include "core/unicode.h"
#include "settings/app_settings.h"

namespace ravel::changelog {

namespace {

// The request to reuse the user's own words goes with is_session_goal_grounded, which rejects
// titles that bring in new ones; loosening one without the other would change how many titles are
// refused.
constexpr std::string_view kGoalSystemText =
    "You title a coding session by its cumulative goal. Given the user's prompts so far, reply with a 3-6 word title "
    "describing what the session is working toward OVERALL (the accumulated intent, not just the latest message). "
    "Stay in the user's language and be extractive: use only meaningful words, product names, and technologies that "
    "occur in the user's prompts; minor grammatical inflections are allowed. NEVER infer or add an editor, framework, "
    "language, runtime, database, operating system, storage technology, project type, or objective that the user did "
    "not explicitly mention. If uncertain, reuse words from the first prompt. Use sentence case, preserving the "
    "spelling of explicit proper names. Output ONLY the title \u2014 no quotes, no trailing punctuation, no preamble "
    "or explanation.";

// Words the grounding check ignores, because they say nothing about the subject. They are compared
// byte for byte, so entries must have the same form as the tokens goal_tokens returns.
constexpr std::string_view kStopWords[] = {
    "a",   "o",   "an",  "as",   "at",   "by",   "in",   "of",  "on",  "or",     "to",     "ai",
    "al",  "cu",  "de",  "la",   "pe",   "si",   "un",   "and", "for", "the",    "via",    "ale",
    "din", "în",  "lui", "și",   "una",  "from", "into", "with", "prin", "pentru", "without",
};

constexpr std::size_t kPromptsShown = 12;

bool is_stop_word(std::string_view token) {
    return std::find(std::begin(kStopWords), std::end(kStopWords), token) != std::end(kStopWords);
}

}  // namespace

std::string_view goal_system_text() { return kGoalSystemText; }

// Numbers follow the position in the list, so a blank second prompt leaves "1." and "3.". Blank
// prompts still use up one of the 12 places, and 15 prompts end with "(+3 later prompts omitted)".
std::string build_session_goal_input(std::vector<std::string> const& prompts) {
    std::string out;
    for (std::size_t i = 0; i < prompts.size() && i < kPromptsShown; ++i) {
        auto const trimmed = trim(prompts[i]);
        if (trimmed.empty()) continue;
        out += fmt::format("{}. {}\n", i + 1, limits::bounded_text(trimmed, 240));
    }
    if (prompts.size() > kPromptsShown) out += fmt::format("(+{} later prompts omitted)\n", prompts.size() - kPromptsShown);
    return out;
}

// Keeps the first line only, so an explanation after the title is dropped. Quotes go before the
// closing punctuation: a quoted "Fix login." first loses its quotes and then its full stop.
std::string clean_session_goal(std::string_view reply) {
    std::string_view line = reply.substr(0, reply.find('\n'));
    if (reply.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!line.empty() && is_quote(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_quote(line.back())) line.remove_suffix(1);
    std::string collapsed = normalize_whitespace(trim(line));
    while (!collapsed.empty() && std::string_view(".,!?").find(collapsed.back()) != std::string_view::npos)
        collapsed.pop_back();
    // The cut at 60 can fall right after a word, so the result is trimmed once more.
    return std::string(trim(limits::bounded_text(collapsed, 60)));
}

// Every title word that is not a stop word must occur in the prompts. All prompts count, including
// those past the twelfth that the request leaves out. An empty title, or prompts without tokens,
// fails.
bool is_session_goal_grounded(std::string_view title, std::vector<std::string> const& prompts) {
    auto const title_tokens = goal_tokens(title);
    if (title_tokens.empty()) return false;
    std::vector<std::string> prompt_tokens;
    for (auto const& prompt : prompts) {
        auto tokens = goal_tokens(prompt);
        prompt_tokens.insert(prompt_tokens.end(), tokens.begin(), tokens.end());
    }
    if (prompt_tokens.empty()) return false;
    // Joining the tokens without spaces lets a title word match one the user wrote in two parts:
    // "database" is found in the tokens "data" and "base".
    std::string joined;
    for (auto const& t : prompt_tokens) joined += t;
    bool any = false;
    for (auto const& token : title_tokens) {
        if (is_stop_word(token)) continue;
        any = true;
        bool const exact = std::find(prompt_tokens.begin(), prompt_tokens.end(), token) != prompt_tokens.end();
        // Tokens of up to three bytes must match exactly, since such short strings turn up by
        // chance inside the joined text.
        bool const inside = token.size() > 3 && joined.find(token) != std::string::npos;
        if (!exact && !inside) return false;
    }
    // A title made up of stop words alone has nothing to check and is rejected.
    return any;
}

std::expected<std::string, std::string> generate_session_goal(Database& db, std::string_view session_id,
                                                              std::vector<std::string> const& prompts,
                                                              SettingsReader const& read_settings,
                                                              std::chrono::milliseconds provider_time_limit) {
    auto const settings = read_settings();
    if (!settings) return std::unexpected(settings.error());
    std::string const& provider = settings->changelog_provider;
    std::string const model = validate_model_for_provider(provider, settings->changelog_model);
    auto key = settings->api_keys.find(provider);
    // A key that is missing or blank ends the call before any request is built.
    if (key == settings->api_keys.end() || trim(key->second).empty()) return std::unexpected(std::string("NO_API_KEY"));
    std::string const input = build_session_goal_input(prompts);
    // No prompts, or a short list of blank ones, gives an empty input and no provider call.
    if (trim(input).empty()) return std::unexpected(std::string("NO_PROMPTS"));

    providers::ProviderClient const client{providers::ServiceEndpoints::from_settings(*settings),
                                            provider_time_limit};
    auto reply = providers::call_provider(client, provider, key->second, model, kGoalSystemText, input, "off");
    // Has to run before the error return below, which moves the error text out of reply; it also
    // records failed calls, with zero tokens.
    log_changelog_api_call(db, *settings, session_id, provider, model,
                           reply ? ProviderCallOutcome{reply->input_tokens, reply->output_tokens, std::nullopt}
                                 : ProviderCallOutcome{0, 0, reply.error()},
                           "Failed to insert API log entry for session goal");
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::string title = clean_session_goal(reply->text);
    // Checked against the full prompt list and after cleaning, so the text that was verified is
    // exactly the text returned.
    if (is_session_goal_grounded(title, prompts)) return title;
    spdlog::warn("[commands::changelog] Rejected ungrounded generated session goal for session {}: {}", session_id,
                 debug_quote(title));
    return std::unexpected(std::string("UNGROUNDED_GOAL"));
}

}  // namespace ravel::changelog
