// Regular expressions (PCRE2, 8-bit): a pattern compiled once with its
// options and limits, then searched, iterated and substituted from any
// thread. The library's header stays inside regex.cpp, the one place PCRE2 is
// called. Machine-code searches reuse one match data per thread; an
// interpreted search, which keeps its backtracking frames there, gets its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ravel {

/// How a Regex is compiled and matched.
struct RegexOptions {
    /// UTF-8 pattern and subjects; ill-formed bytes in a subject are allowed
    /// and never matched.
    bool utf = true;
    /// "\d", "\w", "\s", "\b" and the POSIX classes see every script (UTF only).
    bool unicode_classes = true;
    bool caseless = false;
    /// "." matches a line feed too.
    bool dot_all = false;
    /// White space and "#" comments in the pattern are ignored.
    bool extended = false;
    /// Compiled to machine code where the platform allows it (else interpreted).
    bool jit = true;
    /// A search the machine code could not finish (its stack or a limit) is
    /// run again in the interpreter.
    bool interpreter_retry = false;
    /// The most backtracking one search may do; 0 keeps the library's default.
    std::uint32_t match_limit = 0;
    /// The deepest nesting of backtracking (interpreter only); 0 keeps the default.
    std::uint32_t depth_limit = 0;
};

/// Why a pattern did not compile or a search could not finish.
struct RegexError {
    int code = 0;                       ///< the library's error number
    std::string message;                ///< the library's text for it
    std::optional<std::size_t> offset;  ///< where in the pattern compiling stopped
    /// "{message} at offset {offset}" for a pattern, else the message.
    std::string text() const;
};

/// One match in a subject: group 0 is the whole match; views point into the
/// subject searched.
class RegexMatch {
public:
    std::string_view text() const { return *group(0); }
    std::size_t start() const { return spans_[0].first; }
    std::size_t end() const { return spans_[0].second; }
    /// Group i of the match; none when the pattern has no such group or it
    /// took no part in the match.
    std::optional<std::string_view> group(std::size_t i) const;
    /// The groups of the pattern, counting group 0.
    std::size_t group_count() const { return spans_.size(); }

private:
    friend class Regex;
    RegexMatch() = default;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos when unset
};

/// A compiled pattern; copies share it, read-only, between threads.
class Regex {
public:
    /// The compiled pattern, or why it did not compile.
    static Result<Regex, RegexError> compile(std::string_view pattern, RegexOptions const& options = {});
    /// A pattern written into the program: one that does not compile is a
    /// fault of the program, logged with name before it stops.
    static Regex fixed(std::string_view pattern, RegexOptions const& options = {}, std::string_view name = {});

    /// Whether it matches anywhere in text; a search a limit cut off counts
    /// as no match.
    bool matches(std::string_view text) const;
    /// Whether it matches anywhere in text, or the error a limit cut the
    /// search off with.
    Result<bool, RegexError> checked_matches(std::string_view text) const;
    /// The first match starting at or after from (what lies before from is
    /// still seen by lookbehind and "\b"); none also when a limit cut the
    /// search off.
    std::optional<RegexMatch> search(std::string_view text, std::size_t from = 0) const;
    /// Every non-overlapping match, leftmost first; after an empty match the
    /// search goes on one whole character later. Stops at a search a limit
    /// cut off.
    std::vector<RegexMatch> find_all(std::string_view text) const;
    /// Every match replaced by replacement, where "$1" or "${1}" stands for a
    /// group and "$$" for a dollar sign. Matches are found as Perl's s///g
    /// finds them: after an empty match the next may not be empty at the same
    /// place. An error when a limit cut a search off.
    Result<std::string, RegexError> replace_all(std::string_view text, std::string_view replacement) const;

    /// The capture groups of the pattern (group 0 not counted).
    std::size_t capture_count() const;

private:
    struct Compiled;
    explicit Regex(std::shared_ptr<Compiled const> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<Compiled const> compiled_;
};

}  // namespace ravel
