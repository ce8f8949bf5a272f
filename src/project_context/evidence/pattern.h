// Regular expressions of evidence collection: PCRE2 patterns with Unicode
// classes, compiled once per process and shared read-only by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ravel::project_context::evidence {

/// Case-insensitive matching.
inline constexpr std::uint32_t kPatternCaseless = 0x00000008U;
/// White space and comments in the pattern text are ignored.
inline constexpr std::uint32_t kPatternExtended = 0x00000080U;

/// One match: the whole span and each capture group (none when unset).
struct PatternMatch {
    std::string_view text;
    std::vector<std::optional<std::string_view>> groups;  ///< group 1 first
};

/// A compiled pattern; matching a text that is not valid UTF-8 never fails.
class Pattern {
public:
    /// Compiles with UTF and Unicode classes and the given options.
    explicit Pattern(char const* pattern, std::uint32_t extra_options = 0);
    ~Pattern();
    Pattern(Pattern const&) = delete;
    Pattern& operator=(Pattern const&) = delete;

    /// Whether the pattern compiled; one that did not never matches.
    bool valid() const { return code_ != nullptr; }
    /// Whether it matches anywhere in the text.
    bool matches(std::string_view text) const;
    /// The first match in the text, or none.
    std::optional<PatternMatch> find(std::string_view text) const;
    /// Every non-overlapping match, leftmost first.
    std::vector<PatternMatch> find_all(std::string_view text) const;

private:
    std::optional<PatternMatch> find_from(std::string_view text, std::size_t offset) const;
    void* code_ = nullptr;
};

}  // namespace ravel::project_context::evidence
