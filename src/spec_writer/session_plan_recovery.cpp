/*
 * Asks an LLM provider to repair a spec and decides whether the answer may be used.
 * recover_session_plan_impl checks its input, builds the user prompt and lets provider_call turn
 * it into a ProviderCall, which holds both the HTTP request and the route to the text in that
 * provider's reply. After the exchange text_at follows the route, strip_fence_wrapper unwraps the
 * text, and the title of the original spec is looked for in the result. Nothing is kept between
 * calls, and each failure comes back as a message for the user.
 */
#include "spec_writer/session_plan_recovery.h"

#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_info.h"
#include "core/text.h"
#include "json/json.h"
#include "providers/http_client.h"
#include "providers/service_endpoints.h"

namespace ravel::spec_writer {

namespace {

// One output limit for all providers; provider_call sends it under the field name each API uses:
// max_tokens, max_completion_tokens or maxOutputTokens.
constexpr std::size_t kMaxOutputTokens = 32000;
constexpr std::size_t kErrorBodyBytes = 500;
// Has to stay identical to the marker spelled out in kSystemText: the model copies it from there,
// and envelope_has_title compares the first line of the reply with this constant.
constexpr std::string_view kEnvelopeMarker = "<!-- SESSION-PLAN-JSON -->";
// The public web address OpenRouter is told the requests come from.
constexpr std::string_view kOpenRouterReferer = "https://ravelthorn.dev";

// Two parts of this text are tied to code below. The envelope's marker line and its "title" member
// are what envelope_has_title reads, and the rule to keep the `#` title is what the final check in
// recover_session_plan_impl relies on. Changing either wording means changing that code too.
constexpr std::string_view kSystemText =
    "You repair multi-session implementation specs whose Session Plan section failed a strict regex parser.\n"
    "\n"
    "PREFERRED OUTPUT \u2014 a structured JSON envelope (regex-free, most reliable). Return ONLY a fenced code block "
    "whose first line is exactly `<!-- SESSION-PLAN-JSON -->`, followed by a JSON object of shape:\n"
    "{\"title\":\"<spec title>\",\"sessions\":[{\"title\":\"<short title>\",\"prompt\":\"<full instruction Claude "
    "Code should receive to implement this session>\",\"scope\":\"<optional>\",\"readSections\":\"<optional>\","
    "\"files\":[\"path/one.ts\"],\"verify\":[\"<check>\"]}]}\n"
    "One entry per implementable session, in order. `prompt` is REQUIRED and must be concrete and self-contained. "
    "Skip pure gates (Phase 0) and audit-only wrap-ups; include every session that ships code. Derive each prompt "
    "from the spec's existing Scope / Read sections / Files \u2014 do NOT invent work.\n"
    "\n"
    "FALLBACK OUTPUT \u2014 if you cannot produce the envelope, return the FULL spec markdown with the Session Plan "
    "section made parseable instead. You do this by ensuring every implementable Session block contains a "
    "`**Prompt for Claude Code:**` label followed by a fenced code block. You preserve everything else verbatim.\n"
    "\n"
    "Rules \u2014 every single one is non-negotiable:\n"
    "1. Preserve every byte of content outside the Session Plan section. The `#` title, Overview, Data Model, all "
    "other sections \u2014 return them exactly as given.\n"
    "2. Inside the Session Plan, preserve every Session's existing Scope, Read sections, Files, Verification Prompt, "
    "Verify-before-next-session checklist, Cross-system actions, etc. Do not paraphrase. Do not reorder. Do not "
    "renumber.\n"
    "3. For every Session that lacks a `**Prompt for Claude Code:**` fenced code block, SYNTHESIZE one by composing "
    "the existing Scope + Read sections + Files into a concrete instruction Claude Code can execute. Use this "
    "template:\n"
    "\n"
    "   **Prompt for Claude Code:**\n"
    "   ```\n"
    "   Read docs/specs/<filename> \u2014 ONLY: <Read sections content>.\n"
    "\n"
    "   <Scope content rewritten as imperative instruction>\n"
    "\n"
    "   Files:\n"
    "   - <file 1> (<create|modify>)\n"
    "   - <file 2> ...\n"
    "\n"
    "   <Verification Prompt body, if present, prefixed with \"When done, verify with:\">\n"
    "\n"
    "   Scope = deliverables, not file fences (fix upstream when required, no silent workarounds).\n"
    "   ```\n"
    "\n"
    "4. If a Session block is a final audit wrap-up (it has `**Verify (full audit):**`), leave it alone \u2014 the "
    "parser handles those.\n"
    "5. If a Session block is a wrapper for sub-sessions like 1a/1b/1c, add `**Indivisible note:** This session is "
    "split into Na/Nb/Nc \u2014 see those entries.` to its body so the parser skips it. Do not invent a Prompt for "
    "Claude Code for a wrapper.\n"
    "6. Do not invent files, do not invent steps, do not invent acceptance criteria. If a Session is so empty you "
    "can't synthesize a reasonable prompt from its existing content, leave it as-is and let the parser fail loudly "
    "\u2014 silent fabrication is worse than a visible error.\n"
    "7. Return ONLY the raw markdown (or, if you chose the PREFERRED JSON envelope, only that one fenced block). No "
    "commentary. No \"Here is the repaired spec:\" preamble. Just the bytes.\n";

// A prepared request together with what is needed to read its answer. A string step in reply_path
// is an object key and a number is an array index. The views own nothing; provider_call fills them
// from string literals, so a value taken from the request arguments would have to outlive the
// call.
struct ProviderCall {
    std::string_view label;  ///< as error texts name the provider
    providers::HttpRequest request;
    std::vector<std::variant<std::string_view, std::size_t>> reply_path;
    std::string_view no_text;
};

// The error body cut to 500 bytes, never inside a character.
std::string error_excerpt(std::string_view body) {
    // A body of exactly 500 bytes is still returned whole, so past this line body[500] exists and
    // the loop below may read it.
    if (body.size() <= kErrorBodyBytes) return utf8_lossy(body);
    std::size_t cut = kErrorBodyBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut has moved back to a byte
    // that starts one. With a three-byte character at 499 to 501, the cut goes from 500 to 499 and
    // the whole character is dropped.
    return utf8_lossy(body.substr(0, cut));
}

// Follows reply_path from the root of the reply, checking the type at each step so that an
// unexpected shape gives nullopt instead of an exception. For the path content, 0, text the reply
// {"content":[{"text":"hi"}]} yields "hi"; an empty content array yields nothing, and the caller
// then reports no_text.
std::optional<std::string> text_at(Json const& reply, ProviderCall const& call) {
    Json const* node = &reply;
    for (auto const& step : call.reply_path) {
        if (auto const* key = std::get_if<std::string_view>(&step)) {
            if (!node->is_object()) return std::nullopt;
            auto it = node->find(*key);
            if (it == node->end()) return std::nullopt;
            node = &*it;
        } else {
            std::size_t const index = std::get<std::size_t>(step);
            if (!node->is_array() || node->size() <= index) return std::nullopt;
            node = &(*node)[index];
        }
    }
    // A null or structured value at the end of the path counts as no text; get<std::string>()
    // would throw on it.
    if (!node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

// Builds the request without sending it. The branches differ in URL, authentication header, place
// of the system text and reply path; all of them carry the same system text and user prompt. The
// provider name is matched exactly, so "OpenAI" in capitals ends in the unknown provider error.
std::expected<ProviderCall, std::string> provider_call(RecoverSessionPlanRequest const& r, std::string const& user,
                                                       providers::ServiceEndpoints const& endpoints) {
    namespace endpoint = providers::endpoint;
    using Step = std::variant<std::string_view, std::size_t>;
    ProviderCall call;
    call.request.method = "POST";
    // Ten minutes become 600000 milliseconds.
    call.request.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRecoveryTimeLimit);
    Json body = Json::object();
    std::string const bearer = "Bearer " + r.api_key;
    // The chat form, with the system text as the first message, is used by the OpenAI and
    // OpenRouter branch only. The other two APIs take the system text in a field of its own.
    Json const chat = Json::array({Json{{"role", "system"}, {"content", std::string(kSystemText)}},
                                   Json{{"role", "user"}, {"content", user}}});
    if (r.provider == "anthropic") {
        call.label = "Anthropic";
        call.request.url = endpoints.base(endpoint::kAnthropic) + "/v1/messages";
        call.request.headers = {{"x-api-key", r.api_key}, {"anthropic-version", "2023-06-01"},
                                {"content-type", "application/json"}};
        body["model"] = r.model;
        body["max_tokens"] = kMaxOutputTokens;
        body["system"] = std::string(kSystemText);
        body["messages"] = Json::array({Json{{"role", "user"}, {"content", user}}});
        // The index is written as std::size_t{0} because a plain 0 is an int, and the variant's
        // constructor rejects the narrowing conversion to std::size_t.
        call.reply_path = {Step("content"), Step(std::size_t{0}), Step("text")};
        call.no_text = "No text in Anthropic response";
    } else if (r.provider == "openai" || r.provider == "openrouter") {
        // Both services take the same body and answer in the same shape, so they share a branch.
        // OpenRouter differs in its base address and path, two extra headers and the texts that
        // name it.
        bool const router = r.provider == "openrouter";
        call.label = router ? "OpenRouter" : "OpenAI";
        call.request.url = router ? endpoints.base(endpoint::kOpenRouter) + "/api/v1/chat/completions"
                                  : endpoints.base(endpoint::kOpenAi) + "/v1/chat/completions";
        call.request.headers = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
        if (router) {
            call.request.headers.emplace_back("HTTP-Referer", std::string(kOpenRouterReferer));
            call.request.headers.emplace_back("X-Title", std::string(kAppName));
        }
        body["model"] = r.model;
        body["messages"] = chat;
        body["max_completion_tokens"] = kMaxOutputTokens;
        call.reply_path = {Step("choices"), Step(std::size_t{0}), Step("message"), Step("content")};
        call.no_text = router ? "No content in OpenRouter response" : "No content in OpenAI response";
    } else if (r.provider == "gemini") {
        call.label = "Gemini";
        // Here the model is part of the URL, so the body carries no model field. The key goes into
        // a header and stays out of the URL.
        call.request.url = endpoints.base(endpoint::kGemini) + "/v1beta/models/" + r.model + ":generateContent";
        call.request.headers = {{"x-goog-api-key", r.api_key}, {"Content-Type", "application/json"}};
        body["system_instruction"] = Json{{"parts", Json::array({Json{{"text", std::string(kSystemText)}}})}};
        body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", user}}})}}});
        body["generationConfig"] = Json{{"temperature", 0.1}, {"maxOutputTokens", kMaxOutputTokens}};
        call.reply_path = {Step("candidates"), Step(std::size_t{0}), Step("content"), Step("parts"),
                           Step(std::size_t{0}), Step("text")};
        call.no_text = "No text in Gemini response";
    } else {
        return std::unexpected(fmt::format("Unknown recovery provider: {}", r.provider));
    }
    call.request.raw_body = body.dump();
    return call;
}

// Finds the first level-one heading and returns it trimmed, with its "# ". Indentation and a CR at
// the line end are tolerated, and deeper headings do not count: "## Intro\n# Plan\r\n" gives "#
// Plan". A spec without such a line gives nullopt, which switches off the title check of the
// caller.
std::optional<std::string> first_title_line(std::string_view spec) {
    while (!spec.empty()) {
        std::size_t const end = spec.find('\n');
        std::string_view line = spec.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_start(line).starts_with("# ")) return std::string(trim(line));
        if (end == std::string_view::npos) break;
        spec.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// A JSON envelope reply carries the title as a value, not as a heading line.
bool envelope_has_title(std::string_view reply, std::string_view title_line) {
    // Expects the text after strip_fence_wrapper, when the marker has become the first line. A
    // marker with no line after it has no JSON to parse and is refused.
    std::size_t const end = reply.find('\n');
    if (trim(reply.substr(0, end)) != kEnvelopeMarker || end == std::string_view::npos) return false;
    // Parsing without exceptions turns malformed JSON into a discarded value. Text after the
    // closing brace makes it malformed too, so the envelope has to be the whole reply.
    Json const parsed = Json::parse(reply.substr(end + 1), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto title = parsed.find("title");
    return title != parsed.end() && title->is_string() &&
           title->get<std::string>() == trim(title_line.substr(2));
}

}  // namespace

std::string_view recovery_system_text() { return kSystemText; }

// Drops the opening fence line with its language tag and, if there is one, the closing fence:
// "```markdown\n# A\n```" becomes "# A". Text that does not start with a fence, or has no line
// break after it, is only trimmed. Fences further inside are left alone.
std::string strip_fence_wrapper(std::string_view text) {
    std::string_view trimmed = trim(text);
    bool const fenced = trimmed.starts_with("```") || trimmed.starts_with("~~~");
    std::size_t const newline = trimmed.find('\n');
    if (trimmed.size() <= 2 || !fenced || newline == std::string_view::npos) return std::string(trimmed);
    std::string_view rest = trim_end(trimmed.substr(newline + 1));
    // The closing fence is optional, so a reply that ends before it still loses its opening line.
    // The two kinds of fence are not matched against each other.
    if (rest.ends_with("```") || rest.ends_with("~~~")) rest.remove_suffix(3);
    return std::string(trim(rest));
}

std::expected<RecoverSessionPlanResponse, std::string> recover_session_plan_impl(
    RecoverSessionPlanRequest const& r, std::optional<std::string> const& landmine_block,
    providers::ServiceEndpoints const& endpoints) {
    // Both input checks come before the prompt is built, so a missing key or a blank spec never
    // causes a request.
    if (trim(r.api_key).empty())
        return std::unexpected(std::string(
            "Guide auto-recovery needs an API key. Configure an API provider in Settings \u2192 AI Providers, or fix "
            "the spec manually."));
    if (trim(r.spec_markdown).empty())
        return std::unexpected(std::string("Spec markdown is empty \u2014 nothing to recover."));
    std::string const base = fmt::format(
        "The Session Plan in the spec below failed to parse. The parser said:\n\n{}\n\nSpec filename (use this "
        "verbatim in any synthesized `Read docs/specs/<filename>` instructions): `{}`\n\nReturn the FULL spec "
        "markdown with the Session Plan section repaired per the system prompt rules.\n\n"
        "\u2500\u2500\u2500 SPEC START \u2500\u2500\u2500\n{}\n\u2500\u2500\u2500 SPEC END \u2500\u2500\u2500",
        r.diagnosis, r.filename, r.spec_markdown);
    // The landmine block comes first and the spec last, so the text between the SPEC START and
    // SPEC END lines is the spec alone.
    std::string const user = landmine_block ? *landmine_block + "\n\n" + base : base;
    auto call = provider_call(r, user, endpoints);
    if (!call) return std::unexpected(call.error());

    auto response = providers::perform_http(call->request);
    if (!response) return std::unexpected(fmt::format("{} request failed: {}", call->label, response.error().text));
    // The status is tested before body_error, so a refusal whose body could not be read still
    // reports its status, with an empty excerpt.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("{} API error {}: {}", call->label, providers::http_status_text(response->status),
                                           error_excerpt(response->body_error ? "" : response->body)));
    // With a success status a broken body is still a failure; what arrived of it is not parsed.
    if (response->body_error)
        return std::unexpected(fmt::format("{} request failed: {}", call->label, *response->body_error));
    Json reply;
    try {
        // Unlike the envelope check, this parse lets the exception happen, because its message
        // goes into the error text.
        reply = Json::parse(response->body);
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("{} response parse failed: {}", call->label, e.what()));
    }
    auto text = text_at(reply, *call);
    if (!text) return std::unexpected(std::string(call->no_text));

    std::string recovered = strip_fence_wrapper(*text);
    // Catches a reply that held nothing but a fence: "```\n```" has become an empty string by now.
    if (trim(recovered).empty())
        return std::unexpected(
            fmt::format("{} returned an empty response \u2014 recovery cannot proceed.", r.provider));
    // Refuses a reply that lost the document. The title line may appear anywhere in the markdown,
    // or its text may be the title value of a JSON envelope: "# Plan" matches {"title":"Plan"}. A
    // title the model reworded fails both tests.
    if (auto title = first_title_line(r.spec_markdown);
        title && recovered.find(*title) == std::string::npos && !envelope_has_title(recovered, *title)) {
        spdlog::warn("[recover_session_plan] Model response missing original title `{}` \u2014 refusing to use it",
                     *title);
        return std::unexpected(fmt::format(
            "{} returned a response that does not look like the original spec (missing title `{}`). Recovery "
            "aborted to avoid silent data loss.",
            r.provider, *title));
    }
    spdlog::info("[recover_session_plan] {} ({}) returned {} bytes; original was {} bytes", r.provider, r.model,
                 recovered.size(), r.spec_markdown.size());
    // Moves recovered away, so its size has to be logged before this line.
    return RecoverSessionPlanResponse{std::move(recovered), r.provider, r.model};
}

}  // namespace ravel::spec_writer
