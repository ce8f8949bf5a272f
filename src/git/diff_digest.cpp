/*
 * Takes a diff in pieces and keeps a running length, a bounded head and a count of added test
 * lines. DiffDigest decodes each piece and hands the text to take, which updates all three.
 * TestLineCounter is a byte-by-byte state machine whose phase, pending indent character and last
 * bytes outlive a call, so a cut inside a line or character changes nothing. DiffDigest::finish
 * must follow the last feed, because the decoder may still hold bytes back.
 */
#include "git/diff_digest.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::git {

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

// A line counts when it starts with '+', is no "+++" file header, and its
// text after the '+' and any leading white space starts with a test
// attribute or calls "it" or "test" ("it(", "test.each(" ...) as a word.
void TestLineCounter::feed(std::string_view text) {
    for (char c : text) {
        if (c == '\n') {
            finish();
            continue;
        }
        switch (phase_) {
        case Phase::Start: phase_ = c == '+' ? Phase::Plus : Phase::Done; break;
        case Phase::Plus:
            if (c == '+') {
                phase_ = Phase::PlusPlus;
            } else {
                // This byte already belongs to the line's content, so it is passed on and not just
                // used to change phase.
                phase_ = Phase::Indent;
                indent_byte(static_cast<unsigned char>(c));
            }
            break;
        case Phase::PlusPlus:
            if (c == '+') {
                phase_ = Phase::Done;  // a file header
            } else {
                phase_ = Phase::Text;
                text_byte('+');
                text_byte(c);
            }
            break;
        case Phase::Indent: indent_byte(static_cast<unsigned char>(c)); break;
        case Phase::Text: text_byte(c); break;
        case Phase::Done: break;
        }
    }
}

// Runs at each newline too. window_ keeps the old line's bytes; text_length_ at 0 stops them from
// matching.
void TestLineCounter::finish() {
    phase_ = Phase::Start;
    indent_char_.clear();
    text_length_ = 0;
}

void TestLineCounter::indent_byte(unsigned char c) {
    if (indent_char_.empty()) {
        if (c < 0x80) {
            if (is_ascii_space(c)) return;
            phase_ = Phase::Text;
            text_byte(static_cast<char>(c));
            return;
        }
        if (utf8_lead_length(c) == 0) {
            phase_ = Phase::Text;
            text_byte(static_cast<char>(c));
            return;
        }
        indent_char_.push_back(static_cast<char>(c));
        return;
    }
    // For E3 followed by "i", E3 becomes the first text byte and "i" the second.
    if ((c & 0xC0) != 0x80) {
        // A character cut short is no white space: the text starts with it.
        std::string const cut = std::exchange(indent_char_, {});
        phase_ = Phase::Text;
        for (char b : cut) text_byte(b);
        text_byte(static_cast<char>(c));
        return;
    }
    indent_char_.push_back(static_cast<char>(c));
    if (indent_char_.size() < utf8_lead_length(static_cast<unsigned char>(indent_char_[0]))) return;
    std::string const whole = std::exchange(indent_char_, {});
    // Validity comes first, as the bytes were only checked for their count and continuation form.
    // E3 80 80 is U+3000, white space, so the phase stays Indent.
    if (is_valid_utf8(whole) && is_unicode_white_space(code_point_at(whole, 0).value)) return;
    phase_ = Phase::Text;
    for (char b : whole) text_byte(b);
}

void TestLineCounter::text_byte(char c) {
    if (phase_ != Phase::Text) return;
    if (text_length_ < sizeof head_) head_[text_length_] = c;
    std::size_t const before = text_length_++;
    bool counts = false;
    // Both seven-byte markers are compared once, when head_ has just received its seventh byte.
    if (text_length_ == 7)
        counts = std::memcmp(head_, "#[test]", 7) == 0 || std::memcmp(head_, "#[test(", 7) == 0;
    else if (text_length_ == 14)
        counts = std::memcmp(head_, "#[tokio::test]", 14) == 0;
    if (!counts && (c == '(' || c == '.')) {
        // The word before c, and what stands before the word.
        auto call = [&](std::string_view word) {
            std::size_t const n = word.size();
            // In "submit(" the window ends in "it" but "m" precedes it, so it is no call; in "it("
            // before equals n and the word opens the text.
            if (before < n || std::string_view(window_ + sizeof window_ - n, n) != word) return false;
            return before == n || !is_word_char(window_[sizeof window_ - n - 1]);
        };
        counts = call("it") || call("test");
    }
    // Shifted only after the check, so that the window ends with the byte before c.
    std::memmove(window_, window_ + 1, sizeof window_ - 1);
    window_[sizeof window_ - 1] = c;
    if (counts) {
        ++count_;
        // Done skips the rest of the line, so a line counts at most once.
        phase_ = Phase::Done;
    }
}

void DiffDigest::feed(std::string_view bytes) {
    decoded_.clear();
    decoder_.feed(bytes, decoded_);
    take(decoded_);
}

void DiffDigest::finish() {
    decoded_.clear();
    decoder_.finish(decoded_);
    take(decoded_);
    // Comes after the flushed text, since resetting the phase earlier would make those bytes look
    // like a new line.
    tests_.finish();
    decoded_ = std::string();
}

void DiffDigest::take(std::string_view text) {
    text_bytes_ += text.size();
    // With 32000 bytes kept, a piece of 10 adds one; the length above still grows by 10.
    if (head_.size() < kKeptBytes) head_.append(text.substr(0, std::min(text.size(), kKeptBytes - head_.size())));
    tests_.feed(text);
}

}  // namespace ravel::git
