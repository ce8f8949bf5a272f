/*
 * Holds both ends of the exchange with the language model: the prompts that go out, and the
 * reading of the reply that comes back. The reply passes through isolate_json, the JSON parser and
 * read_extracted before build_manifest checks it against the catalogue and the request's sessions.
 * The model's text thus decides nothing alone: unknown references and unknown session numbers are
 * sorted out on the way. The functions share no mutable state, and the provider call between
 * prompt and parsing is the caller's.
 */
#include "preflight/extraction.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel::json {

using ravel::preflight::ExtractionRequest;
using ravel::preflight::SessionInput;

// The specialisations must stand before the RAVEL_JSON_DEFINE_RECORD lines that use them. The
// strings are the names on the wire, separate from the member names.
template <>
struct RecordSpec<SessionInput> {
    static constexpr std::string_view name = "SessionInput";
    static constexpr FieldSpec fields[] = {
        required<&SessionInput::index>("index"),
        required<&SessionInput::name>("name"),
        required<&SessionInput::body>("body"),
    };
};

template <>
struct RecordSpec<ExtractionRequest> {
    static constexpr std::string_view name = "ExtractionRequest";
    static constexpr FieldSpec fields[] = {
        required<&ExtractionRequest::project_path>("projectPath"),
        required<&ExtractionRequest::project_name>("projectName"),
        required<&ExtractionRequest::spec_content>("specContent"),
        required<&ExtractionRequest::sessions>("sessions"),
        required<&ExtractionRequest::ai_provider>("aiProvider"),
        required<&ExtractionRequest::ai_model>("aiModel"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::preflight::SessionInput)
RAVEL_JSON_DEFINE_RECORD(ravel::preflight::ExtractionRequest)

namespace ravel::preflight {

// The keys described here are the ones read_extracted looks up, so the two change together. The
// listed references are only advice to the model: build_manifest tests against the loaded
// catalogue, and a reference missing there ends up unresolved. The raw string is sent as it
// stands, so its braces need no escaping.
std::string_view const kExtractionSystemPrompt = R"PROMPT(You analyse software project specs and identify what external services and developer tools the project will need at runtime.

Respond with ONLY a JSON object: {"capabilities": [...]}.

Each capability is:
{
  "catalog_ref": "<canonical id from the known list below, or your own slug>",
  "display_name": "<human-friendly name>",
  "session_indices": [<list of session.index values that touch this capability>],
  "purpose": "<one sentence: why is this needed?>",
  "confidence": <0.0..1.0>,
  "required": <true if Vezu-Virov cannot proceed without it; false for nice-to-have>
}

Prefer these known catalog refs when applicable:
- anthropic.api_key       (Anthropic / Claude API)
- openai.api_key          (OpenAI / GPT API)
- gemini.api_key          (Google Gemini)
- openrouter.api_key      (OpenRouter; alternative LLM gateway)
- supabase.anon_key       (Supabase project public key)
- stripe.api_key.secret   (Stripe server-side API key)
- stripe.webhook.signing_secret (Stripe webhook signing secret)
- resend.api_key          (Resend transactional email)
- google_oauth.client_id  (Google OAuth Client ID, for Sign-in-with-Google)
- system.node.20          (Node.js 20+)
- system.pnpm             (pnpm package manager)
- system.git              (git)
- system.docker           (Docker Desktop)

Rules:
- Only list capabilities the spec or sessions actually rely on. Don't speculate.
- If the spec mentions Stripe, list both stripe.api_key.secret and stripe.webhook.signing_secret only if webhooks are explicitly used.
- Match catalog_ref to the known list when you can. For services not in the list, invent a slug like "service.subcomponent" — these will be marked as needing setup but no automated verification.
- session_indices must reference real session.index values from the input.)PROMPT";

namespace {

// Compared with size(), which counts bytes. The 8000 is also written out in the prompt's heading
// and must be changed there too.
constexpr std::size_t kSpecLimit = 8000;
constexpr std::size_t kSessionBodyLimit = 1500;

// The reply's capability: its reference is required, the rest has defaults.
json::ReadResult<ExtractedCapability> read_extracted(Json const& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ExtractedCapability"));
    ExtractedCapability out;
    auto ref = v.find("catalog_ref");
    if (ref == v.end()) return std::unexpected(json::missing_field("catalog_ref"));
    auto text = json::read<std::string>(*ref);
    if (!text) return std::unexpected(text.error());
    out.catalog_ref = std::move(*text);
    // For this and the keys below, absence keeps the struct's default, while a value of the wrong
    // type fails the item. Keys not looked up here are ignored.
    if (auto it = v.find("display_name"); it != v.end()) {
        auto name = json::read<std::optional<std::string>>(*it);
        if (!name) return std::unexpected(name.error());
        out.display_name = std::move(*name);
    }
    if (auto it = v.find("session_indices"); it != v.end()) {
        auto indices = json::read<std::vector<std::uint32_t>>(*it);
        if (!indices) return std::unexpected(indices.error());
        out.session_indices = std::move(*indices);
    }
    if (auto it = v.find("purpose"); it != v.end()) {
        auto purpose = json::read<std::optional<std::string>>(*it);
        if (!purpose) return std::unexpected(purpose.error());
        out.purpose = std::move(*purpose);
    }
    if (auto it = v.find("confidence"); it != v.end()) {
        auto confidence = json::read<float>(*it);
        if (!confidence) return std::unexpected(confidence.error());
        out.confidence = *confidence;
    }
    if (auto it = v.find("required"); it != v.end()) {
        auto required = json::read<bool>(*it);
        if (!required) return std::unexpected(required.error());
        out.required = *required;
    }
    return out;
}

// Pads to three digits and never cuts: 7 gives "SESS-007", 1234 gives "SESS-1234".
std::string session_id(std::uint32_t index) { return fmt::format("SESS-{:03}", index); }

}  // namespace

std::string build_user_prompt(ExtractionRequest const& request) {
    std::string out = "Project name: " + request.project_name;
    out += "\n\nSpec content (truncated to 8000 chars):\n---\n";
    if (request.spec_content.size() <= kSpecLimit) {
        out += request.spec_content;
    } else {
        // Cut through utf8_prefix and not by a plain substr, which could split a multi-byte
        // character. The marker tells the model that text is missing.
        out += utf8_prefix(request.spec_content, kSpecLimit);
        out += "\n…[truncated]";
    }
    out += "\n---\n\nSessions:\n";
    for (auto const& session : request.sessions) {
        out += fmt::format("- index {}: {}\n", session.index, session.name);
        // A session without a body is just its heading line.
        if (session.body.empty()) continue;
        std::string body = session.body.size() > kSessionBodyLimit
                               ? std::string(utf8_prefix(session.body, kSessionBodyLimit)) + "…"
                               : session.body;
        // Splits the body so that each line can be indented under its session. "a\r\nb\n" gives
        // "a" and "b": the carriage return is dropped only in front of a newline, and the final
        // newline adds no empty line because start then equals the size.
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < body.size()) {
            std::size_t end = body.find('\n', start);
            std::string_view line = std::string_view(body).substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
            lines.emplace_back(line);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        out += "    " + join(lines, "\n    ") + "\n";
    }
    out += "\nReturn JSON only.";
    return out;
}

std::string isolate_json(std::string_view reply) {
    std::string_view text = trim(reply);
    // The longer fence is tested first, since "```json" also starts with "```" and would otherwise
    // leave "json" behind.
    if (text.starts_with("```json"))
        text.remove_prefix(7);
    else if (text.starts_with("```"))
        text.remove_prefix(3);
    while (text.starts_with('\n')) text.remove_prefix(1);
    if (text.ends_with("```")) text.remove_suffix(3);
    text = trim(text);
    // Cuts away prose around the object: 'Here: {"a":1} done' becomes '{"a":1}'. Without a usable
    // pair of braces the text is returned as it is, and the parser then reports the error.
    auto open = text.find('{');
    auto close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
        return std::string(text.substr(open, close - open + 1));
    return std::string(text);
}

std::expected<std::vector<ExtractedCapability>, std::string> parse_llm_response(std::string_view reply) {
    std::string const text = isolate_json(reply);
    // Each failure quotes the start of the isolated text, not of the raw reply, so the message
    // shows what the parser was given.
    auto fail = [&](std::string const& why) {
        return std::unexpected(
            fmt::format("could not parse LLM JSON ({}): {}", why, std::string(utf8_char_prefix(text, 200))));
    };
    auto parsed = parse_json(text);
    if (!parsed) return fail(parsed.error().message);
    if (!parsed->is_object()) return fail(json::invalid_type(*parsed, "struct LlmResponse"));
    std::vector<ExtractedCapability> out;
    auto list = parsed->find("capabilities");
    // A reply without the key counts as one with no capabilities: "{}" gives an empty list and no
    // error.
    if (list == parsed->end()) return out;
    if (!list->is_array()) return fail(json::invalid_type(*list, "a sequence"));
    for (auto const& item : *list) {
        auto capability = read_extracted(item);
        // One malformed item rejects the whole reply; the items read before it are dropped.
        if (!capability) return fail(capability.error());
        out.push_back(std::move(*capability));
    }
    return out;
}

// Makes the id part of a capability: "stripe.api_key" becomes "STRIPE-API-KEY".
std::string slug(std::string_view text) {
    std::string out;
    // One output character per input character: a multi-byte character is one "-".
    for (std::size_t i = 0; i < text.size();) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        // The length is read from the UTF-8 lead byte: "é" is C3 A9, so it counts as two bytes and
        // yields one "-". A stray continuation byte falls below 0xC0 and counts as one.
        if (c >= 0xF0) length = 4;
        else if (c >= 0xE0) length = 3;
        else if (c >= 0xC0) length = 2;
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += static_cast<char>(c);
        else
            out += '-';
        // Limits the step to what is left, so a character cut off at the end of the text cannot
        // carry the index past it.
        i += std::min(length, text.size() - i);
    }
    return out;
}

ExtractionResult build_manifest(ExtractionRequest const& request, std::vector<ExtractedCapability> const& capabilities,
                                Catalog const& catalog, std::string const& generated_by) {
    // The session numbers that exist in the request; the ones named by the model are tested
    // against this set.
    std::set<std::uint32_t> sessions;
    for (auto const& s : request.sessions) sessions.insert(s.index);
    ExtractionResult result;
    Manifest& m = result.manifest;
    m.schema_version = "1.0";
    m.project = request.project_name;
    m.generated_by = generated_by;
    m.generated_at = rfc3339_utc();
    for (auto const& extracted : capabilities) {
        // An unknown reference is reported and left out of the manifest, once per occurrence. With
        // an empty catalogue this applies to the model's whole list.
        if (catalog.empty() || !catalog.get(extracted.catalog_ref)) {
            result.unresolved_refs.push_back(extracted.catalog_ref);
            continue;
        }
        // The prefix alone decides two things below: "system.git" becomes auto-resolvable with
        // environment storage, "openai.api_key" becomes guided with the secret box.
        bool const system = extracted.catalog_ref.starts_with("system.");
        Capability c;
        c.id = "PREFLIGHT-" + slug(extracted.catalog_ref);
        c.catalog_ref = extracted.catalog_ref;
        c.name = extracted.display_name.value_or(extracted.catalog_ref);
        c.category = system ? Category::AutoResolvable : Category::GuidedHuman;
        c.purpose = extracted.purpose;
        for (std::uint32_t index : extracted.session_indices) {
            // With sessions 1 and 2 in the request, a reply of [2, 9] keeps just 2, as "SESS-002".
            // A capability whose numbers all fail still enters the manifest, with no sessions.
            if (!sessions.contains(index)) continue;
            c.sessions_requiring.push_back(session_id(index));
            // Filled while c still owns its id, because c is moved into the manifest at the end of
            // the round.
            result.requires_by_session[index].push_back(c.id);
        }
        c.storage = Storage{system ? StorageKind::EnvVar : StorageKind::SecretBox, extracted.catalog_ref};
        c.verification = Verification{Verification::SecretPresent{extracted.catalog_ref}};
        // The model's one answer sets both flags, so a required capability also blocks self-drive.
        c.required = extracted.required;
        c.blocks_self_drive = extracted.required;
        m.capabilities.push_back(std::move(c));
    }
    return result;
}

Json extraction_result_json(ExtractionResult const& result) {
    Json out = Json::object();
    out["manifest"] = manifest_json(result.manifest);
    Json by_session = Json::object();
    // JSON object keys are strings, so index 2 becomes "2", the bare number and not the "SESS-002"
    // form used in the manifest.
    for (auto const& [index, ids] : result.requires_by_session) by_session[std::to_string(index)] = ids;
    out["requiresBySession"] = std::move(by_session);
    out["unresolvedRefs"] = result.unresolved_refs;
    // build_manifest does not set the counts; its caller fills them in before the result gets
    // here.
    out["inputTokens"] = result.input_tokens;
    out["outputTokens"] = result.output_tokens;
    return out;
}

}  // namespace ravel::preflight
