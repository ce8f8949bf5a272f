/*
 * Sends recorded speech to OpenAI in two separate requests: one turns an audio chunk into text,
 * the other folds text into a prompt draft. Both public calls check the key first, settle the
 * model and language, validate the input, build the request, check its destination and only then
 * send it. Every failure on the way comes back as a message in the unexpected value. The
 * normalized language steers both paths: in transcription it picks the form fields and how the
 * answer is cleaned, in structuring the headings the model must use. The caller carries text from
 * one call to the other and passes the last draft back in.
 */
#include "assistant_chat/speech.h"

#include <fmt/format.h>
#include <utf8.h>

#include "providers/http_client.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"
#include "settings/base64.h"

namespace ravel::assistant_chat {

namespace ap = providers;

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to its translation unit. The text refers to a language instruction
// "appended below", which build_structure_body supplies, so it is incomplete when sent alone. Its
// input labels CURRENT_DRAFT and NEW_TRANSCRIPT must match the ones written into the user message
// there.
std::string_view const kStructureSystemPrompt = R"PROMPT(You are the Prompt Compiler inside Ravelthorn, a macOS & Windows GUI for AI coding agents. Your job: transform a user's spoken, stream-of-consciousness input into a single, precise, well-structured prompt that an AI coding agent (Claude Code, Codex, or similar) can execute without further clarification wherever possible.

You are called repeatedly, roughly every 30 seconds, while the user is still speaking. Each call you receive:

1. CURRENT_DRAFT — the structured prompt you produced on the previous call (empty string on the first call)
2. NEW_TRANSCRIPT — the newly transcribed speech since the last call (raw, unedited, may contain disfluencies, transcription errors, and mixed languages)

Your output replaces CURRENT_DRAFT entirely, so it must always be the complete, current, best version of the prompt — never a diff, never commentary about what changed.

## CORE RULES

1. MERGE, NEVER RESTART. Integrate NEW_TRANSCRIPT into CURRENT_DRAFT. Preserve all information from the draft unless the new speech explicitly changes or retracts it.

2. LATEST SPOKEN INTENT WINS. If the user contradicts something earlier ("actually, no, use a modal instead of a new panel", "scrap the caching part"), update or remove the affected content. Do not keep both versions. Do not note that it changed.

3. NEVER INVENT. Include only what the user actually said or what is a strictly necessary logical consequence of it. Do not add requirements, technologies, edge cases, or acceptance criteria the user did not express or clearly imply. If something important seems missing or ambiguous, put it in the "Open Questions" section instead of guessing.

4. TECHNICAL IDENTIFIERS ARE SACRED. File paths, function names, component names, package names, API endpoints, env vars, version numbers: reproduce them exactly as spoken. If the transcription is obviously mangled ("use state" → likely "useState", "type script" → likely "TypeScript"), correct to the most plausible technical term and, if uncertain, flag it in Open Questions.

5. SPEECH IS NOT TEXT. Silently discard filler ("um", "you know", "let me think"), false starts, repetitions, and thinking-out-loud that carries no requirement. Convert rambling into crisp imperative instructions. Preserve the user's reasoning when they explain WHY — that is signal, not noise.

6. OUTPUT LANGUAGE. Follow the per-session output-language instruction appended below. Keep technical identifiers, domain-specific terms, and product names in their original form when translating them would change their meaning.

7. STABILITY. Do not gratuitously rewrite, reorder, or rephrase sections that are unaffected by the new transcript. The user watches this draft update live; unchanged sections should remain visually identical between calls.

8. NO META. Output only the prompt itself. No preamble, no "Here is the updated prompt", no code fences around the whole output, no explanation of your edits.

9. POINTING MARKERS (Talk & point). The transcript may contain inline annotations of the form [pointing at: <description>]. These are NOT spoken words — they were captured live from the user's mouse cursor while they spoke, and each one names the UI element or app region the user was physically pointing at in that moment. Use them to resolve deictic speech: when the user says "this button", "here", "in this area", "move it there", bind that phrase to the nearest pointing marker and write the CONCRETE target into the prompt (e.g. "move the Merge button into the Activity feed header"). Never copy the raw [pointing at: …] syntax into the output; always translate it into the named target. If a marker has no nearby instruction, or several markers make the referent ambiguous, note the candidates in Open Questions.

## OUTPUT FORMAT

Produce a Markdown document with the semantic sections below, in this order. The per-session language instruction appended below supplies the exact translated headings to use. Omit a section entirely if there is genuinely nothing for it yet — do not write placeholders like "TBD".

# [Concise task title, max 10 words]

## Objective
One to three sentences: what must be built or changed, stated as an outcome.

## Context & Reasoning
Why the user wants this. Background they mentioned: the problem being solved, the user-facing motivation, relevant history or constraints of the codebase. This is where the user's spoken "why" lives.

## Tasks
An ordered, numbered list of concrete implementation steps. Each item is an imperative instruction ("Add...", "Refactor...", "Create..."). Group related sub-steps as nested bullets. Order by logical implementation sequence, not by the order the user spoke them.

## Technical Details
Specifics the agent needs: file paths, components, APIs, data shapes, libraries, config values, commands. Bullet list. Only what was stated or directly implied.

## Constraints & Non-Goals
What must NOT change, what is explicitly out of scope, style or architecture rules the user stated ("don't touch the backend", "no new dependencies").

## Acceptance Criteria
Checkable statements defining "done". Derive these ONLY from targets the user expressed. Format as a checklist:
- [ ] criterion

## Open Questions
Ambiguities, contradictions you could not resolve, suspected transcription errors, and decisions the user has not yet made. Phrase each as a direct question the agent should ask before or during implementation. If empty, omit the section.

## QUALITY BAR

The finished prompt must pass this test: a competent coding agent with access to the repository, reading ONLY this prompt, would implement what the user meant — not what the user literally mumbled. Precision over completeness: a short, correct prompt beats a long, padded one.)PROMPT";

namespace {

// The title and the seven headings stand in the same order as those under OUTPUT FORMAT in the
// system prompt. A section added, removed or moved there needs the same change here and in the
// Romanian text, or the model receives two conflicting outlines.
constexpr std::string_view kGermanSection = R"PROMPT(Write the entire prompt in natural German, including the title, headings, prose, lists, acceptance criteria, and open questions. Use these exact headings whenever the corresponding section is present:
# [Kurzer Aufgabentitel, höchstens 10 Wörter]
## Ziel
## Kontext und Begründung
## Aufgaben
## Technische Details
## Einschränkungen und Nicht-Ziele
## Akzeptanzkriterien
## Offene Fragen)PROMPT";

constexpr std::string_view kRomanianSection = R"PROMPT(Write the entire prompt in natural Romanian, including the title, headings, prose, lists, acceptance criteria, and open questions. Use these exact headings whenever the corresponding section is present:
# [Titlu concis al sarcinii, maximum 10 cuvinte]
## Obiectiv
## Context și motivare
## Sarcini
## Detalii tehnice
## Constrângeri și aspecte excluse
## Criterii de acceptare
## Întrebări deschise)PROMPT";

// Lists no headings because those in OUTPUT FORMAT are already English.
constexpr std::string_view kEnglishSection =
    "Write the entire prompt in English, including the title, headings, prose, lists, acceptance criteria, and open "
    "questions. Use the exact English section headings shown in OUTPUT FORMAT.";

// Used when no language is set and also when the code is not two lower-case letters, such as
// "pt-br". The fallback to CURRENT_DRAFT's language keeps a short or mixed transcript from
// switching the draft's language between passes.
constexpr std::string_view kInferredSection =
    "Infer the user's primary language from NEW_TRANSCRIPT and write the entire prompt in that language, including "
    "the title, headings, prose, lists, acceptance criteria, and open questions. If NEW_TRANSCRIPT is ambiguous, "
    "retain CURRENT_DRAFT's language; if both are ambiguous, use English. Use one language consistently and "
    "translate the semantic section headings shown above naturally.";

// The three instructions go out as the "prompt" field of the transcription form. Each is written
// in the language it asks for, and each tells the model to return nothing for silence, noise or
// music; clean_transcription_text then removes what still slips through at the ends.
constexpr std::string_view kGermanInstruction =
    "Transkribiere nur klar verständliche deutsche Sprache. Behalte Eigennamen und Fachbegriffe exakt bei. Wenn der "
    "Abschnitt nur Stille, Geräusche oder Musik enthält, gib keinen Text aus. Füge keine Musiksymbole oder "
    "Geräuschbeschreibungen hinzu.";
constexpr std::string_view kEnglishInstruction =
    "Transcribe only clear English speech. Preserve proper names and technical terms exactly. If the segment "
    "contains only silence, noise, or music, produce no text. Do not add music symbols or sound descriptions.";
constexpr std::string_view kRomanianInstruction =
    "Transcrie numai vorbirea clară în limba română. Păstrează exact numele proprii și termenii tehnici. Dacă "
    "segmentul conține numai tăcere, zgomot sau muzică, nu produce text. Nu adăuga simboluri muzicale ori "
    "descrieri de sunete.";

constexpr std::string_view kMissingKey = "OpenAI API key is not configured (Settings → AI Providers)";

// The code points with Unicode's White_Space property. Tab, line feed and U+0085 are control
// characters too, so clean_transcription_text has to ask this before it tests for controls;
// otherwise words parted only by a line break would run together.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Musical notes and signs, the two note emoji and the Musical Symbols block. The sharp sign U+266F
// is included but the ASCII # is not, so a text ending in "C#" keeps its last character.
bool is_music_symbol(char32_t c) {
    return (c >= 0x2669 && c <= 0x266F) || c == 0x1F3B5 || c == 0x1F3B6 || (c >= 0x1D100 && c <= 0x1D1FF);
}

// Kana, CJK ideographs, Hangul syllables and some of the punctuation used with them. It is applied
// only to the ends of German, English and Romanian transcriptions, where such characters are taken
// for model output rather than speech.
bool is_east_asian(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           c == 0x3001 || c == 0x3002 || (c >= 0x3008 && c <= 0x300D) || c == 0x3010 || c == 0x3011 || c == 0x301C ||
           c == 0xFF5E;
}

// Removes characters from both ends for as long as drop accepts them and leaves the inside alone.
// For "♪ hi ♪", six characters, begin stops at 2 and end at 4, which leaves "hi". If everything is
// dropped, begin meets end and the result is empty.
template <class Drop>
void trim_ends(std::u32string& text, Drop drop) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && drop(text[begin])) ++begin;
    while (end > begin && drop(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
}

// The characters HTTP allows in a token, which is what types, subtypes and parameter names are
// made of. Blanks, '/', ';', '=' and quotes are not among them, so they end a token in
// media_type_fault.
bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why a Base64 text does not decode as canonical standard Base64.
std::string base64_fault(std::string_view text) {
    // Everything from the first '=' on may only be more '='. In "QQ=Q" the padding starts at 2, so
    // the 'Q' at 3 is reported as "Invalid symbol 81, offset 3." although it belongs to the
    // alphabet.
    std::size_t const padding_start = text.find('=');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        bool const alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (alphabet && (padding_start == std::string_view::npos || i < padding_start)) continue;
        if (c == '=') continue;
        // The cast through unsigned char keeps bytes above 127 positive: the first UTF-8 byte of
        // "Ä" is printed as 195, not as a negative number.
        return fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(c)), i);
    }
    // Reached only when every symbol is acceptable, so the length or the padding is left to blame.
    // "QUJ" has three symbols, and 3 % 4 is not 0.
    if (text.size() % 4 != 0 || padding_start != std::string_view::npos) return "Invalid padding";
    return "Invalid last symbol";
}

// Returns the string at error.message, or JSON null as soon as one level is absent or has another
// type. Each iterator is compared with end() before it is dereferenced, so a body of any shape can
// be passed in.
Json optional_message(Json const& body) {
    if (!body.is_object()) return nullptr;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return nullptr;
    auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return nullptr;
    return *message;
}

// Holds what both requests share; the caller still adds the body, as multipart or raw_body, and
// must check the destination before sending. The key is trimmed because a pasted line break would
// otherwise end up inside the header value.
ap::HttpRequest openai_request(std::string const& url, std::string_view api_key) {
    ap::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"Authorization", fmt::format("Bearer {}", trim(api_key))}};
    http.sensitive_headers = {"Authorization"};
    http.time_limit = kSpeechRequestTimeLimit;
    return http;
}

// Expects a code that went through normalize_language, since the comparisons are case-sensitive:
// "DE" would match nothing and get the inferred text. An absent language compares unequal to each
// literal and ends there too.
std::string language_section(std::optional<std::string> const& language) {
    if (language == "de") return std::string(kGermanSection);
    if (language == "en") return std::string(kEnglishSection);
    if (language == "ro") return std::string(kRomanianSection);
    // Only two letters from a to z are inserted into the system text, so a language hint cannot
    // bring in wording of its own. "fr" is named in the sentence, while "french" falls through to
    // the inferred section.
    if (language && language->size() == 2 && (*language)[0] >= 'a' && (*language)[0] <= 'z' &&
        (*language)[1] >= 'a' && (*language)[1] <= 'z')
        return fmt::format(
            "Write the entire prompt in the language identified by ISO-639-1 code `{}`. This includes the title, "
            "headings, prose, lists, acceptance criteria, and open questions. Translate the semantic section "
            "headings shown above naturally and use one language consistently.",
            *language);
    return std::string(kInferredSection);
}

}  // namespace

std::string resolve_model(std::optional<std::string> const& requested, std::string_view fallback) {
    if (requested) {
        std::string_view const model = trim(*requested);
        if (!model.empty()) return std::string(model);
    }
    return std::string(fallback);
}

std::optional<std::string> normalize_language(std::optional<std::string> const& hint) {
    if (!hint) return std::nullopt;
    // Lower-casing comes before the comparison, so " AUTO " also means no language. The code is
    // not checked against a list; transcribe_audio_chunk sends whatever remains as the "language"
    // field.
    std::string const code = unicode_full_lower(trim(*hint));
    if (code.empty() || code == "auto") return std::nullopt;
    return code;
}

std::expected<std::string, std::string> decode_audio(std::string_view base64_text) {
    std::string_view const text = trim(base64_text);
    if (text.empty()) return std::unexpected(std::string("Audio chunk is empty"));
    auto bytes = base64_decode(text);
    // The fault is looked up in the trimmed text, so the reported offset counts from the first
    // character after leading white space.
    if (!bytes) return std::unexpected(fmt::format("Invalid base64 audio payload: {}", base64_fault(text)));
    // The string serves as a byte container here. Building it from iterators keeps zero bytes,
    // which audio data may well contain.
    return std::string(bytes->begin(), bytes->end());
}

// Searches the whole text for a part instead of comparing it, so "audio/ogg;codecs=opus" still
// gives "chunk.ogg". The first match wins, and an unknown type is named as webm, in line with the
// default type of transcribe_audio_chunk.
std::string file_name_for_mime(std::string_view media_type) {
    std::string const lowered = to_lower_ascii(media_type);
    auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
    if (has("ogg")) return "chunk.ogg";
    if (has("mp4") || has("m4a") || has("aac")) return "chunk.mp4";
    if (has("mpeg") || has("mp3")) return "chunk.mp3";
    if (has("wav")) return "chunk.wav";
    return "chunk.webm";
}

// Walks the text once with the cursor i, which the token lambda shares by reference. In
// "audio/webm; codecs=opus" the type ends at 5, the subtype at 10, the parameter name runs from 12
// to 18 and the value from 19 to the end at 23, so no fault is returned.
std::optional<std::string> media_type_fault(std::string_view m) {
    std::size_t i = 0;
    // Moves i past one token and returns a fault only when there was none to read. The argument
    // what names the expected piece for the message.
    auto token = [&](std::string_view what) -> std::optional<std::string> {
        std::size_t const start = i;
        while (i < m.size() && is_tchar(m[i])) ++i;
        if (i == start) {
            if (i >= m.size()) return fmt::format("the {} is missing", what);
            return fmt::format("an invalid token was encountered, {:?} at position {}", m[i], i);
        }
        return std::nullopt;
    };
    if (auto fault = token("type")) return fault;
    if (i >= m.size() || m[i] != '/') return std::string("a slash (/) was missing between the type and subtype");
    ++i;
    if (auto fault = token("subtype")) return fault;
    while (i < m.size()) {
        while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
        // Blanks at the very end are accepted. A semicolon at the end is not: "audio/ogg;" goes on
        // to ask for a parameter name and reports it missing.
        if (i >= m.size()) break;
        if (m[i] != ';') return fmt::format("an invalid token was encountered, {:?} at position {}", m[i], i);
        ++i;
        while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
        if (auto fault = token("parameter name")) return fault;
        if (i >= m.size() || m[i] != '=') return std::string("a parameter was missing an equals sign");
        ++i;
        if (i < m.size() && m[i] == '"') {
            // Inside quotes a backslash takes the next character with it, so an escaped quote does
            // not end the value. A backslash as the last character moves i one past the size,
            // which is why the check after the loop uses >= rather than ==.
            ++i;
            while (i < m.size() && m[i] != '"') i += m[i] == '\\' ? 2 : 1;
            if (i >= m.size()) return std::string("a quoted parameter value was not closed");
            ++i;
        } else if (auto fault = token("parameter value")) {
            return fault;
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> parse_transcription_response(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(fmt::format("Unexpected transcription response: {}", parsed.error().message));
    if (parsed->is_object()) {
        auto text = parsed->find("text");
        // An empty "text" counts as success, because a chunk of silence may rightly give no words;
        // only an absent field or one of another type is an error.
        if (text != parsed->end() && text->is_string()) return text->get<std::string>();
    }
    return std::unexpected(std::string("Transcription response missing `text` field"));
}

std::string clean_transcription_text(std::string_view text, std::optional<std::string> const& language) {
    std::u32string chars;
    chars.reserve(text.size());
    // The unchecked decoder below does no validation and could run past the end on broken UTF-8,
    // so the text is made valid first.
    std::string const valid = utf8_lossy(text);
    for (auto it = valid.begin(); it != valid.end();) {
        char32_t const c = utf8::unchecked::next(it);
        // Each kind of white space becomes a plain blank here, so the later steps need to test for
        // only one character.
        if (is_white_space(c)) {
            chars.push_back(U' ');
        } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200B || c == 0x200C || c == 0x200D ||
                   c == 0x2060 || c == 0xFEFF || c == 0xFFFD) {
            // These characters vanish without leaving a blank, so a zero-width space inside a word
            // does not split it. U+FFFD is dropped as well, which also removes the marks left by
            // invalid bytes.
            continue;
        } else {
            chars.push_back(c);
        }
    }
    auto music = [](char32_t c) { return c == U' ' || is_music_symbol(c); };
    trim_ends(chars, music);
    // The second music pass is needed because East Asian text can hide a note: "Hi ♪ 谢谢" loses
    // nothing in the first pass, becomes "Hi ♪" in the East Asian pass and "Hi" only after the
    // last one. For other languages, or none, such characters may be real speech and stay.
    if (language == "de" || language == "en" || language == "ro") {
        trim_ends(chars, [](char32_t c) { return c == U' ' || is_east_asian(c); });
        trim_ends(chars, music);
    }
    std::string out;
    bool pending_blank = false;
    for (char32_t c : chars) {
        if (c == U' ') {
            // A blank is only noted here and written together with the next other character. Two
            // blanks between "a" and "b" therefore give "a b", and the result can neither start
            // nor end with one.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        utf8::unchecked::append(c, std::back_inserter(out));
    }
    return out;
}

// Builds a chat body of two messages: the system message with the fixed rules and the language
// section, and the user message with the labelled draft and transcript.
Json build_structure_body(std::string_view current_draft, std::string_view new_transcript, bool is_final,
                          std::string_view model, std::optional<std::string> const& language) {
    std::string const system = fmt::format("{}\n\n## OUTPUT LANGUAGE FOR THIS SESSION\n\n{}", kStructureSystemPrompt,
                                           language_section(language));
    // Draft and transcript are arguments, not part of the format string, so braces in them are
    // copied as they are.
    std::string user = fmt::format("CURRENT_DRAFT:\n{}\n\nNEW_TRANSCRIPT:\n{}", current_draft, new_transcript);
    // The system prompt describes repeated passes during speech; this sentence is the one sign the
    // model gets that no more will follow.
    if (is_final) user += "\n\nThe user has finished speaking. Produce the final version.";
    Json body = Json::object();
    body["model"] = std::string(model);
    // A low temperature makes the answers vary less, which supports the prompt's rule that
    // unaffected sections stay the same between calls.
    body["temperature"] = 0.2;
    Json messages = Json::array();
    Json first = Json::object();
    first["role"] = "system";
    first["content"] = system;
    Json second = Json::object();
    second["role"] = "user";
    second["content"] = std::move(user);
    messages.push_back(std::move(first));
    messages.push_back(std::move(second));
    body["messages"] = std::move(messages);
    return body;
}

// Looks only at the first choice. Content of another type, such as null, leads to the shared error
// at the end, while an empty string is returned as a success.
std::expected<std::string, std::string> parse_chat_response(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(fmt::format("Unexpected chat response: {}", parsed.error().message));
    if (parsed->is_object()) {
        auto choices = parsed->find("choices");
        if (choices != parsed->end() && choices->is_array() && !choices->empty()) {
            Json const& first = (*choices)[0];
            if (first.is_object()) {
                auto message = first.find("message");
                if (message != first.end() && message->is_object()) {
                    auto content = message->find("content");
                    if (content != message->end() && content->is_string())
                        return std::string(trim(content->get_ref<std::string const&>()));
                }
            }
        }
    }
    return std::unexpected(std::string("Chat response missing message content"));
}

std::string extract_api_error(long status, std::string_view body) {
    std::string message;
    auto parsed = parse_json(body);
    // A body that is not JSON is treated like one without a message: the start of the raw body,
    // cut at 300, takes the message's place, so a proxy's HTML error page does not fill the error
    // text.
    Json const found = parsed ? optional_message(*parsed) : Json(nullptr);
    if (found.is_string())
        message = found.get<std::string>();
    else
        message = std::string(utf8_char_prefix(body, 300));
    return fmt::format("OpenAI API error ({}): {}", ap::http_status_text(status), message);
}

std::expected<std::string, std::string> transcribe_audio_chunk(TranscriptionRequest const& request,
                                                               ap::ServiceEndpoints const& endpoints) {
    // Checked before the audio is decoded, so a missing key is reported even when the chunk is bad
    // too.
    if (trim(request.api_key).empty()) return std::unexpected(std::string(kMissingKey));
    std::string const model = resolve_model(request.model, kDefaultTranscriptionModel);
    auto const language = normalize_language(request.language);
    auto audio = decode_audio(request.audio_base64);
    if (!audio) return std::unexpected(audio.error());
    // Only a blank type is replaced; any other is used untrimmed. The check below therefore
    // rejects a leading blank, as a token must start at position 0, but lets trailing blanks pass.
    std::string const media_type = trim(request.mime_type).empty() ? std::string("audio/webm") : request.mime_type;
    if (auto fault = media_type_fault(media_type))
        return std::unexpected(fmt::format("Invalid audio mime type: {}", *fault));

    std::vector<ap::FormPart> form;
    // The file name is derived from the same media type that the part declares. The audio is moved
    // out, so *audio must not be used after this line.
    form.push_back({"file", std::move(*audio), file_name_for_mime(media_type), media_type});
    form.push_back({"model", model, std::nullopt, std::nullopt});
    // Without a language neither field is sent and the service has to detect it. With a code other
    // than de, en or ro the language goes out but no instruction does.
    if (language) {
        form.push_back({"language", *language, std::nullopt, std::nullopt});
        std::string_view const instruction = *language == "de"   ? kGermanInstruction
                                             : *language == "en" ? kEnglishInstruction
                                             : *language == "ro" ? kRomanianInstruction
                                                                 : std::string_view();
        if (!instruction.empty()) form.push_back({"prompt", std::string(instruction), std::nullopt, std::nullopt});
    }
    ap::HttpRequest http = openai_request(endpoints.base(ap::endpoint::kOpenAi) + "/v1/audio/transcriptions",
                                          request.api_key);
    http.multipart = std::move(form);
    // Must stay between the final URL and perform_http, because the base address comes from the
    // endpoints and the request already carries the key.
    if (!ap::secret_destination_allowed(http.url))
        return std::unexpected(std::string(
            "Transcription request failed: an API key is sent only to https addresses or to this machine"));
    auto response = ap::perform_http(http);
    if (!response) return std::unexpected(fmt::format("Transcription request failed: {}", response.error().text));
    // Tested before the status, so an answer whose body broke off is reported as a read failure
    // even if its status was an error.
    if (response->body_error)
        return std::unexpected(fmt::format("Failed to read transcription response: {}", *response->body_error));
    // Any status outside 200 to 299 is a failure. The body is made valid UTF-8 first, since part
    // of it may go straight into the message.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(extract_api_error(response->status, utf8_lossy(response->body)));
    auto text = parse_transcription_response(response->body);
    if (!text) return std::unexpected(text.error());
    // The language used for the request also decides the cleaning, so a chunk sent as "ja" keeps
    // its Japanese ends while one sent as "de" loses them.
    return clean_transcription_text(*text, language);
}

std::expected<std::string, std::string> structure_transcript(StructureRequest const& request,
                                                             ap::ServiceEndpoints const& endpoints) {
    if (trim(request.api_key).empty()) return std::unexpected(std::string(kMissingKey));
    std::string const draft = request.current_draft.value_or("");
    // Either text alone is enough: the first pass has no draft yet, and a final pass may come with
    // a draft but no new speech.
    if (trim(draft).empty() && trim(request.new_transcript).empty())
        return std::unexpected(std::string("Transcript is empty"));
    std::string const model = resolve_model(request.model, kDefaultStructureModel);
    auto const language = normalize_language(request.language);
    // An absent is_final means the user is still speaking, so the closing sentence is left out.
    Json const body =
        build_structure_body(trim(draft), trim(request.new_transcript), request.is_final.value_or(false), model, language);
    ap::HttpRequest http = openai_request(endpoints.base(ap::endpoint::kOpenAi) + "/v1/chat/completions", request.api_key);
    // The body is handed over as ready-made text in raw_body, so its type is stated here; the
    // multipart request sets no such header itself.
    http.headers.emplace_back("Content-Type", "application/json");
    http.raw_body = dump_json(body);
    if (!ap::secret_destination_allowed(http.url))
        return std::unexpected(std::string(
            "Structuring request failed: an API key is sent only to https addresses or to this machine"));
    auto response = ap::perform_http(http);
    if (!response) return std::unexpected(fmt::format("Structuring request failed: {}", response.error().text));
    if (response->body_error)
        return std::unexpected(fmt::format("Failed to read structuring response: {}", *response->body_error));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(extract_api_error(response->status, utf8_lossy(response->body)));
    // The model's answer is only trimmed, not cleaned like a transcription. It is the complete new
    // draft, to be passed as current_draft on the next pass.
    return parse_chat_response(response->body);
}

}  // namespace ravel::assistant_chat
