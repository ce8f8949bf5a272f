/*
 * Decides which parts of a provider's changelog wording may stand, by looking up the concrete
 * things it mentions in the evidence of the turn. Text is split into punctuation-trimmed tokens,
 * and three predicates pick out paths, numbers and identifiers; other words go unchecked.
 * compose_step_summary builds the lower-cased evidence, puts headline, description and single
 * bullets through that check, and uses the deterministic fallback where they fail.
 */
#include "changelog/grounding.h"

#include <spdlog/spdlog.h>

#include "changelog/limits.h"
#include "changelog/text_rules.h"
#include "core/text.h"
#include "core/unicode.h"

namespace ravel::changelog {

namespace {

// Covers ASCII marks such as quotes, brackets, commas, hyphens and full stops, plus the Unicode
// minus sign. Slash and underscore are left out because the claim predicates depend on them.
bool is_claim_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x23) || (c >= 0x27 && c <= 0x2E) || (c >= 0x3A && c <= 0x3C) || c == 0x3E ||
           c == 0x3F || c == 0x5B || c == 0x5D || c == 0x60 || c == 0x7B || c == 0x7D || c == 0x2212;
}

// The pieces of a text between runs of Unicode white space, each trimmed of
// claim punctuation.
std::vector<std::string_view> claim_tokens(std::string_view text) {
    // An entry can be empty, as a lone "-" trims to nothing; the predicates reject it through
    // their minimum lengths.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        auto cp = code_point_at(text, pos);
        if (is_unicode_white_space(cp.value)) {
            if (start != std::string_view::npos) out.push_back(trim_claim_token(text.substr(start, pos - start)));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += cp.length;
    }
    if (start != std::string_view::npos) out.push_back(trim_claim_token(text.substr(start)));
    return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A slash is enough, so "and/or" counts too. Without one, the last dot needs an alphanumeric
// character before it and one to five ASCII letters or digits after it, at least one a letter:
// "main.cpp" is a path, "3.14" is not.
bool is_path_claim(std::string_view token) {
    if (utf8_char_count(token) < 2) return false;
    if (token.find('/') != std::string_view::npos) return true;
    auto dot = token.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    // The character just before the last ".".
    std::size_t before = utf8_floor_boundary(token, dot - 1);
    char32_t const c = code_point_at(token, before).value;
    if (!is_alphanumeric(c)) return false;
    auto ext = token.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return false;
    bool letter = false;
    for (char e : ext) {
        if (!is_ascii_alnum(e)) return false;
        letter = letter || is_ascii_alpha(e);
    }
    return letter;
}

// Single digits go unchecked. "42," is trimmed to "42" and counts; "42%" and "3.5" do not, as they
// hold other characters.
bool is_number_claim(std::string_view token) {
    return token.size() >= 2 && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Besides the length and character set, it takes an underscore or a lower-case letter directly
// followed by an upper-case one: "read_all" and "parseJson" qualify, "Parser" and "HTTPServer" do
// not.
bool is_identifier_claim(std::string_view token) {
    if (token.size() < 4) return false;
    bool letter = false;
    bool underscore = false;
    bool camel = false;
    for (std::size_t i = 0; i < token.size(); ++i) {
        char const c = token[i];
        if (!is_ascii_alnum(c) && c != '_') return false;
        letter = letter || is_ascii_alpha(c);
        underscore = underscore || c == '_';
        if (i > 0 && token[i - 1] >= 'a' && token[i - 1] <= 'z' && c >= 'A' && c <= 'Z') camel = true;
    }
    return letter && (underscore || camel);
}

template <class Pred>
std::vector<std::string> claims_of(std::string_view text, Pred is_claim) {
    std::vector<std::string> out;
    for (auto token : claim_tokens(text))
        if (is_claim(token)) out.emplace_back(token);
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Removes whole code points, first from the front and then from the back, and returns a view into
// the argument's text.
std::string_view trim_claim_token(std::string_view token) {
    while (!token.empty()) {
        auto cp = code_point_at(token, 0);
        if (!is_claim_punctuation(cp.value)) break;
        token.remove_prefix(cp.length);
    }
    while (!token.empty()) {
        std::size_t start = utf8_floor_boundary(token, token.size() - 1);
        auto cp = code_point_at(token, start);
        // Also stops when the decoded character does not end exactly at the token's end, so bytes
        // not recognised as punctuation stay.
        if (start + cp.length != token.size() || !is_claim_punctuation(cp.value)) break;
        token.remove_suffix(token.size() - start);
    }
    return token;
}

std::vector<std::string> extract_path_claims(std::string_view text) { return claims_of(text, is_path_claim); }
std::vector<std::string> extract_number_claims(std::string_view text) { return claims_of(text, is_number_claim); }
std::vector<std::string> extract_identifier_claims(std::string_view text) {
    return claims_of(text, is_identifier_claim);
}

// Claims are lowered here but the evidence is not, so the caller must pass it lower-cased. One
// missing claim fails the text; a text without claims passes.
bool text_claims_are_grounded(std::string_view text, std::string_view evidence) {
    for (auto const& claim : extract_path_claims(text)) {
        std::string const lowered = lower_text(claim);
        if (contains(evidence, lowered)) continue;
        // The last component alone is enough: "lib/Foo.cpp" passes when the evidence holds just
        // "foo.cpp".
        auto slash = lowered.rfind('/');
        std::string_view last = slash == std::string::npos ? std::string_view(lowered)
                                                           : std::string_view(lowered).substr(slash + 1);
        if (!contains(evidence, last)) return false;
    }
    for (auto const& claim : extract_number_claims(text))
        if (!contains(evidence, claim)) return false;
    for (auto const& claim : extract_identifier_claims(text))
        if (!contains(evidence, lower_text(claim))) return false;
    return true;
}

std::vector<std::string> split_technical_bullets(std::string_view text) {
    std::string replaced;
    for (std::size_t i = 0; i < text.size();) {
        // A bullet mark with a space after it starts a new line even in mid-line, so "• a • b"
        // gives two bullets. Hyphens are handled below, at line starts only.
        if (text.substr(i).starts_with("\u2022 ")) {
            replaced += '\n';
            i += std::string_view("\u2022 ").size();
        } else {
            replaced += text[i++];
        }
    }
    std::vector<std::string> bullets;
    for (auto line : text_lines(replaced)) {
        line = trim(line);
        while (line.starts_with("- ")) line.remove_prefix(2);
        while (line.starts_with("\u2022")) line.remove_prefix(std::string_view("\u2022").size());
        line = trim(line);
        if (!line.empty()) bullets.emplace_back(line);
    }
    return bullets;
}

summarizer::SummarizeResponse compose_step_summary(std::string_view session_id,
                                                   summarizer::SummarizeResponse const& provider,
                                                   summarizer::SummarizeResponse const& fallback,
                                                   summarizer::SummarizeRequest const& request,
                                                   bool has_verified_changes) {
    std::string tools;
    for (std::size_t i = 0; i < request.tools_used.size(); ++i) {
        if (i) tools += '\n';
        tools += request.tools_used[i];
    }
    // The line breaks keep a claim from matching across two parts, since a claim contains no white
    // space.
    std::string const evidence = lower_text(request.implementation_evidence + "\n" + tools + "\n" +
                                            request.user_prompt + "\n" + request.assistant_summary);
    summarizer::SummarizeResponse out;
    std::string_view const category = provider.category;
    // "git" and "plan" need no proof. The categories that assert a change become "plan" without
    // verified changes, and an unknown one gives way to the fallback's.
    if (category == "git" || category == "plan")
        out.category = std::string(category);
    else if (category == "feature" || category == "bugfix" || category == "refactor" || category == "docs" ||
             category == "config" || category == "test")
        out.category = has_verified_changes ? std::string(category) : "plan";
    else
        out.category = fallback.category;

    // The whole headline is checked before it is cut, so an ungrounded claim beyond the limit
    // still rejects it. A blank one is replaced without a warning.
    if (!trim(provider.headline).empty() && text_claims_are_grounded(provider.headline, evidence)) {
        out.headline = limits::bounded_text(provider.headline, 160);
    } else {
        out.headline = fallback.headline;
        if (!trim(provider.headline).empty())
            spdlog::warn("[commands::changelog] Rejected ungrounded changelog headline for session {}: {}",
                         session_id, debug_quote(provider.headline));
    }
    out.description = !trim(provider.description).empty() && text_claims_are_grounded(provider.description, evidence)
                          ? limits::bounded_text(provider.description, 1200)
                          : fallback.description;
    // Bullets are judged one by one, so a single ungrounded bullet does not cost the others; the
    // description above stands or falls as a whole.
    std::vector<std::string> kept;
    for (auto const& bullet : split_technical_bullets(provider.technical_details))
        if (text_claims_are_grounded(bullet, evidence)) kept.push_back("\u2022 " + bullet);
    out.technical_details = kept.empty() ? fallback.technical_details : join(kept, "\n");
    out.tools_summary = fallback.tools_summary;
    // The counts come from the provider even when its wording was rejected, because the tokens
    // were spent.
    out.input_tokens = provider.input_tokens;
    out.output_tokens = provider.output_tokens;
    return out;
}

}  // namespace ravel::changelog
