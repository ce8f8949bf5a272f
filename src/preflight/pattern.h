// A regular expression of a preflight rule, searched anywhere in a text
// (PCRE2, with a bound on the work one search may do).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ravel::preflight {

/// A compiled pattern.
class SearchPattern {
public:
    /// The pattern, or the compiler's message ("{} at offset {}").
    static std::expected<SearchPattern, std::string> compile(std::string_view pattern);

    SearchPattern(SearchPattern&& other) noexcept;
    SearchPattern& operator=(SearchPattern&& other) noexcept;
    SearchPattern(SearchPattern const&) = delete;
    SearchPattern& operator=(SearchPattern const&) = delete;
    ~SearchPattern();

    /// Whether the pattern matches anywhere in text; a search that runs out
    /// of its bound counts as no match.
    bool found_in(std::string_view text) const;

private:
    explicit SearchPattern(void* code) : code_(code) {}
    void* code_ = nullptr;
};

/// Compiles pattern and searches value; a pattern that does not compile finds nothing.
bool pattern_found(std::string_view pattern, std::string_view value);

}  // namespace ravel::preflight
