/*
 * Turns a provider's answer into digest Markdown, whatever wrapping it came in.
 * unwrap_digest_envelope strips an outer code fence, then tries the text as a JSON object: first
 * for a single member holding the whole summary, then as one member per section through
 * render_sectioned_digest. Each stage that does not apply falls back to the text reached so far,
 * so plain Markdown passes through with only its outer whitespace trimmed.
 */
#include "changelog/digest_envelope.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel::changelog::summarizer {

namespace {

constexpr std::string_view kFence = "```";

// value points into the Json object being rendered, so a Section must not outlive it.
struct Section {
    std::string heading;
    int order = 6;
    bool recognised = false;
    Json const* value = nullptr;
};

// Expects keys already reduced by normalize_section_key. The three spellings of the open-work
// section have neighbouring orders 2, 3 and 4, so that sorting puts them side by side and they can
// be merged under one heading.
std::optional<std::pair<std::string, int>> known_section(std::string_view key) {
    if (key == "objective") return std::pair<std::string, int>{"Objective", 0};
    if (key == "accomplished") return std::pair<std::string, int>{"Accomplished", 1};
    if (key == "inprogress") return std::pair<std::string, int>{"In progress / open", 2};
    if (key == "inprogressopen") return std::pair<std::string, int>{"In progress / open", 3};
    if (key == "open") return std::pair<std::string, int>{"In progress / open", 4};
    if (key == "currentstate") return std::pair<std::string, int>{"Current state", 5};
    return std::nullopt;
}

// "nextSteps" → "Next steps", "in_progress" → "In progress".
std::string derived_heading(std::string_view name) {
    std::u32string out;
    auto chars = decode_utf8(name);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // A separator or an inner capital starts a new word; the test on i keeps a leading capital
        // from gaining a space in front.
        char32_t const c = chars[i];
        if (c == '-' || c == '_') {
            out.push_back(' ');
        } else if (i > 0 && is_upper_case(c)) {
            out.push_back(' ');
            append_full_lower(out, c);
        } else {
            out.push_back(c);
        }
    }
    std::string text(trim(encode_utf8(out)));
    // A name made only of dashes and underscores trims to nothing, and rest[0] below needs at
    // least one character.
    if (text.empty()) return text;
    auto rest = decode_utf8(text);
    rest[0] = upper_char(rest[0]);
    return encode_utf8(rest);
}

std::optional<std::string> scalar(Json const& value) {
    if (value.is_string()) return std::string(trim(value.get_ref<std::string const&>()));
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return dump_json(value);
    return std::nullopt;
}

}  // namespace

// Makes spelling variants compare equal: "In progress / open" becomes "inprogressopen" and
// "in_progress" becomes "inprogress".
std::string normalize_section_key(std::string_view name) {
    std::u32string out;
    for (char32_t c : decode_utf8(name))
        if (is_alphanumeric(c)) append_full_lower(out, c);
    return encode_utf8(out);
}

// An empty string means nothing to show, while none means the value cannot be rendered. The list
// [1, "a", ""] gives "- 1" and "- a"; a null, list or object inside a list makes the whole value
// fail.
std::optional<std::string> render_section_value(Json const& value) {
    if (value.is_null()) return std::string();
    if (!value.is_array()) return scalar(value);
    std::vector<std::string> lines;
    for (auto const& element : value) {
        auto text = scalar(element);
        if (!text) return std::nullopt;
        if (!text->empty()) lines.push_back("- " + *text);
    }
    return join(lines, "\n");
}

std::optional<std::string> render_sectioned_digest(Json const& object) {
    if (!object.is_object()) return std::nullopt;
    std::vector<Section> members;
    bool any_recognised = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        Section s;
        s.value = &it.value();
        if (auto known = known_section(normalize_section_key(it.key()))) {
            s.heading = known->first;
            s.order = known->second;
            s.recognised = true;
            any_recognised = true;
        } else {
            s.heading = derived_heading(it.key());
            if (s.heading.empty()) return std::nullopt;
        }
        members.push_back(std::move(s));
    }
    // Without one known section the object is probably not a digest, so it is left for the caller
    // to show as it stands.
    if (!any_recognised) return std::nullopt;
    // Unknown sections carry order 6 and go last; the stable sort keeps them in the order they
    // were met.
    std::stable_sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.order < b.order; });
    std::vector<std::pair<std::string, std::string>> sections;
    for (auto const& m : members) {
        auto body = render_section_value(*m.value);
        // One value that cannot be rendered rejects the whole object, so no section is dropped
        // silently.
        if (!body) return std::nullopt;
        std::string text(trim(*body));
        if (text.empty()) continue;
        // Merges neighbours with the same heading, so "inProgress" and "open" yield one section
        // with both bodies.
        if (!sections.empty() && sections.back().first == m.heading)
            sections.back().second += "\n" + text;
        else
            sections.emplace_back(m.heading, std::move(text));
    }
    std::vector<std::string> rendered;
    for (auto const& [heading, body] : sections) rendered.push_back("## " + heading + "\n" + body);
    return join(rendered, "\n\n");
}

std::string unwrap_digest_envelope(std::string_view answer) {
    std::string_view const t = trim(answer);
    std::string candidate(t);
    std::optional<std::string_view> inner;
    // The longer prefix is tested first, because the plain fence matches it too and would leave
    // "json" in front of the object.
    if (t.size() >= 7 && t.starts_with(std::string(kFence) + "json"))
        inner = t.substr(7);
    else if (t.size() >= 3 && t.starts_with(kFence))
        inner = t.substr(3);
    if (inner) {
        // Searching from the end keeps code fences inside the answer intact. With no closing fence
        // the candidate remains the full trimmed answer.
        auto close = inner->rfind(kFence);
        if (close != std::string_view::npos) candidate = std::string(trim(inner->substr(0, close)));
    }
    auto value = parse_json(candidate);
    if (!value || !value->is_object()) return candidate;
    // The first of these names with non-blank text wins, so "summary" beats "digest" when both are
    // filled.
    for (char const* key : {"summary", "digest", "markdown", "text"}) {
        auto it = value->find(key);
        if (it != value->end() && it->is_string() && !trim(it->get_ref<std::string const&>()).empty())
            return std::string(trim(it->get_ref<std::string const&>()));
    }
    auto rendered = render_sectioned_digest(*value);
    if (rendered && !rendered->empty()) return *rendered;
    return candidate;
}

}  // namespace ravel::changelog::summarizer
