/*
 * Wraps a compiled PCRE2 pattern: the constructor compiles it, the destructor frees it, and every
 * search goes through find_from. Match data is allocated per search, so a search changes nothing
 * in the object. Results point into the searched text, which must outlive them.
 */
#include "project_context/evidence/pattern.h"

// Must stand before the include: it selects the 8-bit functions behind the plain pcre2_ names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace ravel::project_context::evidence {

// The constructor passes extra_options straight to pcre2_compile, so the header's values must
// equal PCRE2's own bits.
static_assert(kPatternCaseless == PCRE2_CASELESS && kPatternExtended == PCRE2_EXTENDED);

namespace {

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

}  // namespace

Pattern::Pattern(char const* pattern, std::uint32_t extra_options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra_options, &error, &offset,
                               nullptr);
    // The result can be ignored: without JIT code pcre2_match uses its interpreter.
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = code;
}

Pattern::~Pattern() {
    if (code_) pcre2_code_free(as_code(code_));
}

bool Pattern::matches(std::string_view text) const { return find_from(text, 0).has_value(); }

std::optional<PatternMatch> Pattern::find(std::string_view text) const { return find_from(text, 0); }

std::optional<PatternMatch> Pattern::find_from(std::string_view text, std::size_t offset) const {
    // A pattern that failed to compile leaves code_ null, and searches then find nothing.
    if (!code_ || offset > text.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(as_code(code_), nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    // The whole text is passed with an offset, not a substring, so \b and lookbehind still see
    // what precedes it.
    int const rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0,
                               data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE const* ovector = pcre2_get_ovector_pointer(data.get());
    std::uint32_t const pairs = pcre2_get_ovector_count(data.get());
    PatternMatch match;
    match.text = text.substr(ovector[0], ovector[1] - ovector[0]);
    std::uint32_t groups = 0;
    pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &groups);
    for (std::uint32_t i = 1; i <= groups; ++i) {
        // A group that took no part still gets an entry, which keeps positions fixed: (a)|(b) on
        // "b" gives an empty entry, then "b".
        if (i >= pairs || ovector[2 * i] == PCRE2_UNSET) {
            match.groups.emplace_back();
        } else {
            match.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        }
    }
    return match;
}

std::vector<PatternMatch> Pattern::find_all(std::string_view text) const {
    std::vector<PatternMatch> out;
    std::size_t offset = 0;
    // The end of the text is a valid offset, so x* on "ab" matches empty at 0, 1 and 2; then
    // offset 3 ends the loop.
    while (offset <= text.size()) {
        auto match = find_from(text, offset);
        if (!match) break;
        auto const start = static_cast<std::size_t>(match->text.data() - text.data());
        auto end = start + match->text.size();
        out.push_back(std::move(*match));
        if (end == start) {
            // An empty match: step over one whole character.
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
        offset = end;
    }
    return out;
}

}  // namespace ravel::project_context::evidence
