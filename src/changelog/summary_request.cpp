/*
 * Has a provider word one turn and reads its reply back into five texts. build_prompt flattens the
 * turn into one text, summarize_turn sends it with a system text to the named provider, and
 * parse_response reads the reply with read_raw, first whole and then between its outer braces.
 * Whatever was read passes validate_response before it leaves. Failures travel back as error
 * strings, and no state is kept between calls.
 */
#include "changelog/summary_request.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "changelog/limits.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::changelog::summarizer {

namespace {

// This text and the reader depend on each other: the member names must match kKeys in read_raw,
// and the categories must match kCategories. It asks for 120 characters in the headline while
// validate_response bounds at 160, so a slightly long headline is not cut.
constexpr std::string_view kSystemText =
    "Summarize this coding session turn as a detailed changelog entry. Return JSON only, no markdown.\n"
    "\n"
    "JSON format:\n"
    "{\n"
    "  \"headline\": \"max 120 chars \u2014 concise summary of what was accomplished\",\n"
    "  \"description\": \"2-4 sentences explaining what was done and why, with enough context that someone reading "
    "the changelog later can understand the change without looking at the code\",\n"
    "  \"category\": \"feature|bugfix|refactor|docs|config|test|plan|git\",\n"
    "  \"technical_details\": \"Bullet-point list (each starting with '\u2022 ') of specific technical changes made: "
    "files created/modified, functions added/changed, key implementation decisions. 3-8 bullets.\",\n"
    "  \"tools_summary\": \"Brief count of operations, e.g. '3 files edited, 1 file created, 2 bash commands'\"\n"
    "}\n"
    "\n"
    "Guidelines:\n"
    "- Treat \"Authoritative implementation evidence\" as the ONLY proof of completed code changes. It may include a "
    "bounded diff excerpt \u2014 use it to describe WHAT actually changed. The user request describes intent and the "
    "assistant summary may be mistaken. Never claim that code, UI, configuration, tests, or behavior changed unless "
    "the evidence contains that change.\n"
    "- Write the headline as the OUTCOME of the turn, naming its real subject (component, feature, file area) \u2014 "
    "e.g. \"Pin Gemini Flash for extraction and expand the 300-row limit\", never \"Update 4 files\".\n"
    "- If the authoritative evidence says no verified file changes, describe only planning, investigation, status, "
    "or conversation progress \u2014 restated in your own words, not the user's prompt echoed verbatim. Do not use "
    "feature, bugfix, refactor, docs, config, or test as the category.\n"
    "- Use category \"plan\" when the session is in plan mode (architecture planning, implementation design, no "
    "actual code changes being committed)\n"
    "- Use category \"git\" when the turn's dominant work is version-control operations \u2014 committing, merging, "
    "pushing, branching, rebasing, tagging \u2014 rather than writing or changing code. Start the headline with the "
    "operation name (e.g. \"Merge: \u2026\", \"Commit: \u2026\") so the UI can label it \"GIT Merge\" / \"GIT "
    "Commit\".\n"
    "- For description: explain the WHY and WHAT, not just tool operations. What problem was solved? What capability "
    "was added?\n"
    "- For technical_details: be specific about file names, function names, component names. Each bullet should "
    "convey one discrete change.\n"
    "- For tools_summary: summarize the scope of work (how many files touched, how many operations)";

constexpr std::array<std::string_view, 8> kCategories = {"feature", "bugfix", "refactor", "docs",
                                                         "config",  "test",   "plan",     "git"};

// One reading attempt: an object with string members (headline, description
// and category required, no member twice) or an array of three to five
// strings.
std::optional<RawSummarizeResponse> read_raw(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::Reject);
    if (!value) return std::nullopt;
    RawSummarizeResponse raw;
    // The order must stay that of kKeys below, since one index addresses both, and the array form
    // is filled purely by position.
    std::string* const slots[] = {&raw.headline, &raw.description, &raw.category, &raw.technical_details,
                                  &raw.tools_summary};
    if (value->is_array()) {
        // The upper limit keeps the index inside the five slots. An array of three strings fills
        // headline, description and category and leaves the last two texts empty.
        if (value->size() < 3 || value->size() > 5) return std::nullopt;
        for (std::size_t i = 0; i < value->size(); ++i) {
            if (!(*value)[i].is_string()) return std::nullopt;
            *slots[i] = (*value)[i].get<std::string>();
        }
        return raw;
    }
    if (!value->is_object()) return std::nullopt;
    static constexpr std::string_view kKeys[] = {"headline", "description", "category", "technical_details",
                                                 "tools_summary"};
    for (std::size_t i = 0; i < 5; ++i) {
        auto it = value->find(kKeys[i]);
        if (it == value->end()) {
            // Indexes 0 to 2 are the required members; a missing technical_details or
            // tools_summary just stays empty.
            if (i < 3) return std::nullopt;
            continue;
        }
        // A member that is present must be a string even when it is optional, so "tools_summary":
        // null rejects the whole object. Members with other names are ignored.
        if (!it->is_string()) return std::nullopt;
        *slots[i] = it->get<std::string>();
    }
    return raw;
}

}  // namespace

std::string_view default_summary_system_text() { return kSystemText; }

// The tool lines are joined before they are cut, so the 8000-byte budget covers the whole list and
// not each tool. The four budgets add up to at most 50,000 bytes, to which the fixed labels are
// added.
std::string build_prompt(SummarizeRequest const& request) {
    std::string tools;
    for (std::size_t i = 0; i < request.tools_used.size(); ++i) {
        if (i) tools += '\n';
        tools += request.tools_used[i];
    }
    // The evidence label repeats the wording that the system text declares to be the only proof,
    // so the two must change together. The plan mode line is added after the cut evidence, so long
    // evidence cannot push it out, and it brings its own line feed.
    return fmt::format(
        "User request (intent, not implementation proof): {}\n\nTool operations performed:\n{}\n\nAssistant summary "
        "(context, not implementation proof): {}\n\nAuthoritative implementation evidence:\n{}{}",
        utf8_prefix(request.user_prompt, 4000), utf8_prefix(tools, 8000), utf8_prefix(request.assistant_summary, 6000),
        utf8_prefix(request.implementation_evidence, 32000),
        request.session_mode == "plan"
            ? "\nSession mode: PLAN MODE (this is a planning/architecture session, use category \"plan\")"
            : "");
}

// Only the headline and the category are corrected; the other three texts pass unchanged. The
// category must match exactly, case included, so "Bugfix" is read as "feature".
SummarizeResponse validate_response(RawSummarizeResponse const& raw) {
    SummarizeResponse out;
    out.headline = limits::bounded_text(raw.headline, 160);
    out.description = raw.description;
    bool const known = std::find(kCategories.begin(), kCategories.end(), raw.category) != kCategories.end();
    out.category = known ? raw.category : "feature";
    out.technical_details = raw.technical_details;
    out.tools_summary = raw.tools_summary;
    return out;
}

// The whole reply goes first because only that attempt can accept the array form; the second one
// starts at a brace. It rescues an object wrapped in prose or a code fence.
std::expected<SummarizeResponse, std::string> parse_response(std::string_view reply) {
    if (auto raw = read_raw(reply)) return validate_response(*raw);
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    // In "} {" the first opening brace is at 2 and the last closing brace at 0; without the order
    // test the unsigned length would wrap around. A reply with two separate objects is cut from
    // the first to the last brace, which is not valid JSON, and ends in the error.
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
        if (auto raw = read_raw(reply.substr(open, close - open + 1))) return validate_response(*raw);
    return std::unexpected(fmt::format("Failed to parse AI response as JSON: {}", reply));
}

std::expected<SummarizeResponse, std::string> summarize_turn(providers::ProviderClient const& client,
                                                             std::string_view provider, std::string_view api_key,
                                                             std::string_view model,
                                                             std::optional<std::string> const& custom_system,
                                                             SummarizeRequest const& request) {
    std::string const prompt = build_prompt(request);
    // The view points into custom_system or the constant text, and both outlive the call below. A
    // blank custom text counts as none.
    std::string_view const system =
        custom_system && !trim(*custom_system).empty() ? std::string_view(*custom_system) : kSystemText;
    // Provider names are matched exactly, and an unknown one becomes an error without a request.
    // The lambda lets the reply be initialised once from whichever branch applies.
    providers::ProviderResult reply = [&]() -> providers::ProviderResult {
        if (provider == "anthropic") return providers::call_anthropic(client, api_key, model, system, prompt, "off");
        if (provider == "gemini") return providers::call_gemini(client, api_key, model, system, prompt, "off");
        if (provider == "openai") return providers::call_openai(client, api_key, model, system, prompt, "off");
        if (provider == "openrouter") return providers::call_openrouter(client, api_key, model, system, prompt);
        return std::unexpected(fmt::format("Unknown provider: {}", provider));
    }();
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto parsed = parse_response(reply->text);
    if (!parsed) return parsed;
    // validate_response leaves both counts at 0, so they are copied from the reply here, after
    // parsing has succeeded.
    parsed->input_tokens = reply->input_tokens;
    parsed->output_tokens = reply->output_tokens;
    return parsed;
}

}  // namespace ravel::changelog::summarizer
