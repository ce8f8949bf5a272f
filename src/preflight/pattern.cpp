#include "preflight/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace ravel::preflight {

namespace {

// Patterns come from project files: a search that backtracks without end is
// stopped instead of holding the check.
constexpr std::uint32_t kMatchLimit = 10'000'000;

pcre2_code* code_of(void* code) { return static_cast<pcre2_code*>(code); }

}  // namespace

std::expected<SearchPattern, std::string> SearchPattern::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<char const*>(message), offset));
    }
    return SearchPattern(code);
}

SearchPattern::SearchPattern(SearchPattern&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

SearchPattern& SearchPattern::operator=(SearchPattern&& other) noexcept {
    if (this != &other) {
        if (code_) pcre2_code_free(code_of(code_));
        code_ = std::exchange(other.code_, nullptr);
    }
    return *this;
}

SearchPattern::~SearchPattern() {
    if (code_) pcre2_code_free(code_of(code_));
}

bool SearchPattern::found_in(std::string_view text) const {
    if (!code_) return false;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_of(code_), nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    if (!data || !context) return false;
    pcre2_set_match_limit(context.get(), kMatchLimit);
    int const rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               data.get(), context.get());
    return rc >= 0;
}

bool pattern_found(std::string_view pattern, std::string_view value) {
    auto compiled = SearchPattern::compile(pattern);
    return compiled && compiled->found_in(value);
}

}  // namespace ravel::preflight
