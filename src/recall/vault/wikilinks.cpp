/*
 * Finds the [[…]] links of a note body in one left-to-right pass. extract tracks whether the
 * position is inside a fence or a code span, and hands the text between brackets outside both to
 * link_of, which splits it into target and text or drops it when no target remains.
 */
#include "recall/vault/wikilinks.h"

#include <optional>

#include "core/text.h"

namespace ravel::recall::wikilinks {

namespace {

// The link a bracketed text makes, if any.
std::optional<Wikilink> link_of(std::string_view inner) {
    auto const text = trim(inner);
    if (text.empty()) return std::nullopt;
    Wikilink link;
    link.text = std::string(text);
    std::string_view target = text;
    // The alias is cut first, then the meta prefix, then the heading: "meta: a#b | c" becomes
    // "meta: a#b", then "a#b" and at last "a", while link.text keeps the whole.
    if (auto bar = target.find('|'); bar != std::string_view::npos) target = trim(target.substr(0, bar));
    if (target.size() >= 5 && target.starts_with("meta:")) {
        link.is_meta = true;
        target = trim(target.substr(5));
    }
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = trim(target.substr(0, hash));
    // "[[#top]]" and "[[|x]]" end up here: nothing is left to link to.
    if (target.empty()) return std::nullopt;
    link.target = std::string(target);
    return link;
}

// Whether a run of at least three of body[i] starts at i.
bool fence_run(std::string_view body, std::size_t i) {
    char const c = body[i];
    return i + 2 < body.size() && body[i + 1] == c && body[i + 2] == c;
}

}  // namespace

std::vector<Wikilink> extract(std::string_view body) {
    std::vector<Wikilink> out;
    bool in_fence = false;
    char fence_char = 0;
    bool in_code = false;
    std::size_t i = 0;
    while (i < body.size()) {
        char const c = body[i];
        bool const line_start = i == 0 || body[i - 1] == '\n';
        if (line_start && (c == '`' || c == '~') && fence_run(body, i)) {
            if (!in_fence) {
                in_fence = true;
                // Only the character that opened the fence closes it, so tildes inside a backtick
                // block are content.
                fence_char = c;
            } else if (c == fence_char) {
                in_fence = false;
            }
            // The rest of a fence line is skipped, so backticks after the run cannot toggle
            // in_code.
            auto const end = body.find('\n', i);
            i = end == std::string_view::npos ? body.size() : end + 1;
            continue;
        }
        if (in_fence) {
            ++i;
            continue;
        }
        if (c == '`') {
            in_code = !in_code;
            ++i;
            continue;
        }
        if (in_code) {
            ++i;
            continue;
        }
        if (c == '[' && i + 1 < body.size() && body[i + 1] == '[' && body.size() - i >= 4) {
            auto const close = body.find("]]", i + 2);
            if (close == std::string_view::npos) {
                ++i;
                continue;
            }
            if (auto link = link_of(body.substr(i + 2, close - i - 2))) out.push_back(std::move(*link));
            i = close + 2;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace ravel::recall::wikilinks
