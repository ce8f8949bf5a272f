// What a turn's unified diff is reduced to as git streams it: its length as
// text, its first bytes for the evidence excerpt, and how many of its added
// lines declare a test. Nothing else of it is held, whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8_stream.h"

namespace ravel::git {

/// Counts the lines of a text that declare a test (counts_as_test_line),
/// fed in pieces cut anywhere; a line's bytes are looked at once, in order.
class TestLineCounter {
public:
    void feed(std::string_view text);
    /// Ends the last line.
    void finish();
    std::uint32_t count() const { return count_; }

private:
    enum class Phase { Start, Plus, PlusPlus, Indent, Text, Done };
    void indent_byte(unsigned char c);
    void text_byte(char c);

    Phase phase_ = Phase::Start;
    std::string indent_char_;  ///< a character of the indentation still incomplete
    std::size_t text_length_ = 0;
    char head_[14] = {};       ///< the text's first bytes, for the attribute markers
    char window_[5] = {};      ///< the text's last bytes, most recent last
    std::uint32_t count_ = 0;
};

/// The digest of a unified diff's bytes (decoded as UTF-8, ill-formed
/// sequences replaced).
class DiffDigest {
public:
    /// How much of the text's start is kept: the evidence budget and the one
    /// byte that shows where a character ends.
    static constexpr std::size_t kKeptBytes = 32001;

    void feed(std::string_view bytes);
    /// Ends the diff: what was held back of its last character counts.
    void finish();

    /// The text's first kKeptBytes bytes (all of it when shorter).
    std::string const& head() const { return head_; }
    /// The text's whole length in bytes.
    std::size_t text_bytes() const { return text_bytes_; }
    std::uint32_t tests_added() const { return tests_.count(); }

private:
    void take(std::string_view text);

    Utf8LossyStream decoder_;
    std::string decoded_;
    std::string head_;
    std::size_t text_bytes_ = 0;
    TestLineCounter tests_;
};

}  // namespace ravel::git
