/*
 * Checks, cuts, escapes and trims UTF-8 text, and puts system errors into words.
 * utf8_sequence_length decides what a well-formed character is for the lossy conversion, the
 * quoting, the trimming and the scalar validation; the SSSE3 validation reaches the same verdict
 * with tables, so a change to one must be matched in the other. The cutting and counting functions
 * look only at whether a byte is a continuation (10xxxxxx), and so give whole characters only for
 * well-formed text. Functions that return a view point into the caller's text, which must outlive
 * it.
 */
#include "core/text.h"
#include "core/unicode.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include <fmt/format.h>
#include <utf8.h>

namespace ravel {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// bytes there are ill-formed (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    // i must lie inside the text: the first byte is read without a check.
    auto const* s = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t n = text.size();
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as ill-formed.
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // C0 and C1 could only open overlong forms and 80..BF are continuations, so both ranges fall
    // through to the final 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        unsigned char c1 = s[i + 1];
        // E0 9F BF would be U+07FF, which fits in two bytes; on the next line, ED A0 80 would be
        // U+D800.
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 > 0x9F) return 0;   // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = s[i + 1];
        // F0 8F BF BF would be U+FFFF, which fits in three bytes; on the next line, F4 90 80 80
        // would be U+110000, past the last code point.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Bytes an ill-formed sequence at i covers before the next possible start, per
// the "maximal subpart" rule (one U+FFFD per maximal subpart).
std::size_t maximal_subpart(std::string_view text, std::size_t i) {
    auto const* s = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t n = text.size();
    unsigned char c = s[i];
    std::size_t need = 0;
    // The range allowed for the second byte, narrowed below for the same four leads that
    // utf8_sequence_length treats specially.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // The first byte is always covered, so the result is at least 1 and utf8_lossy moves on. E2 82
    // 41 gives 2, leaving the 41 to be read as "A"; ED A0 80 gives 1, as A0 is above the limit for
    // ED.
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
        unsigned char b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    return k;
}

std::size_t white_space_len_front(std::string_view t) {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    std::size_t len = utf8_sequence_length(t, 0);
    // Ill-formed bytes are not white space, so trimming stops at them. The test must also come
    // before unchecked::next, which decodes without checking.
    if (len == 0) return 0;
    auto it = t.begin();
    char32_t cp = utf8::unchecked::next(it);
    return is_unicode_white_space(cp) ? len : 0;
}

#if defined(__x86_64__) || defined(__i386__)
// The whole text checked sixteen bytes at a time, every byte's class and
// those of the three before it looked up in small tables (the lookup method
// of Keiser and Lemire): each pair of neighbours, and each third or fourth
// byte of a sequence, is told apart from every ill-formed arrangement
// (overlong, surrogate, above U+10FFFF, too short or too long) at once.
struct Utf8Blocks {
    // What each arrangement of two neighbours may show.
    static constexpr std::uint8_t kTooShort = 1 << 0;       // a lead byte, then no continuation
    static constexpr std::uint8_t kTooLong = 1 << 1;        // ASCII, then a continuation
    static constexpr std::uint8_t kOverlong3 = 1 << 2;      // E0, then 80..9F
    static constexpr std::uint8_t kTooLarge = 1 << 3;       // F4 90.., F5.. and above
    static constexpr std::uint8_t kSurrogate = 1 << 4;      // ED, then A0..BF
    static constexpr std::uint8_t kOverlong2 = 1 << 5;      // C0 or C1
    // Shares its bit with kOverlong4. The low nibble of the lead keeps them apart, 0 for F0 and 5
    // to F here, and either one is an error.
    static constexpr std::uint8_t kTooLarge1000 = 1 << 6;   // F5.. and above, then 80..8F
    static constexpr std::uint8_t kOverlong4 = 1 << 6;      // F0, then 80..8F
    // Must stay the top bit: check() cancels it against must_continue, which is masked with 0x80.
    static constexpr std::uint8_t kTwoConts = 1 << 7;       // two continuations: wrong unless a third or fourth byte
    // The arrangements that do not depend on the first byte's low nibble; every entry of first_low
    // carries them so that the AND does not lose them.
    static constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

    // Takes sixteen values, the one for nibble 0 first, as _mm_shuffle_epi8 looks them up.
    template <class... V>
    static __m128i table(V... v) {
        return _mm_setr_epi8(static_cast<char>(v)...);
    }

    // Looked up by the high nibble of the earlier byte of a pair, first_low by its low nibble and
    // second_high by the high nibble of the later byte. An arrangement is found only where all
    // three entries have its bit.
    __m128i first_high = table(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0___
        kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10__
        kTooShort | kOverlong2,                                                          // 1100
        kTooShort,                                                                       // 1101
        kTooShort | kOverlong3 | kSurrogate,                                             // 1110
        kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                             // 1111
    __m128i first_low = table(
        kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ____0000
        kCarry | kOverlong2,                            // ____0001
        kCarry, kCarry,                                 // ____001_
        kCarry | kTooLarge,                             // ____0100
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // ____1101
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000);
    __m128i second_high = table(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // 0___
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,             // 1000
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                              // 1001
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                              // 1010
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                              // 1011
        kTooShort, kTooShort, kTooShort, kTooShort);                                             // 11__
    // A block ending in the first bytes of a sequence that needs more.
    __m128i incomplete_above =
        table(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF);

    // Gathers errors over all blocks and is never cleared, so the verdict can wait until the end.
    __m128i error = _mm_setzero_si128();
    __m128i incomplete = _mm_setzero_si128();
    // Zero bytes stand for ASCII before the text, so a continuation as the very first byte shows
    // up as kTooLong.
    __m128i previous = _mm_setzero_si128();

    // Blocks must come in text order, since incomplete and previous carry over from one call to
    // the next.
    __attribute__((target("ssse3"))) void check(__m128i const input) {
        if (_mm_movemask_epi8(input) == 0) {
            // ASCII: wrong only after a block that ended inside a sequence.
            error = _mm_or_si128(error, incomplete);
            // incomplete needs no reset: it is either zero or has just been made part of error.
            previous = input;
            return;
        }
        __m128i const nibble = _mm_set1_epi8(0x0F);
        // Every byte is lined up with the one before it; the first takes the last byte of the
        // previous block, so pairs across the border are seen too.
        __m128i const prev1 = _mm_alignr_epi8(input, previous, 15);
        __m128i const prev2 = _mm_alignr_epi8(input, previous, 14);
        __m128i const prev3 = _mm_alignr_epi8(input, previous, 13);
        // The shift works on 16-bit lanes, so the nibble mask also drops bits that came in from
        // the neighbouring byte. For C0 80 the three lookups share only kOverlong2.
        __m128i const special = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                          _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble))),
            _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
        // Where the byte two or three back opens a sequence of three or four,
        // two continuations in a row are what must be there.
        __m128i const third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        // The subtraction saturates at 0 and leaves the top bit set exactly for F0 and above (F0
        // gives 80, EF gives 7F); third does the same from E0.
        __m128i const fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        __m128i const must_continue =
            _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
        // In E2 82 AC, the AC has kTwoConts in special and 80 in must_continue, which cancel. In
        // E2 82 41 only must_continue is set, and in a continuation too many only special, so both
        // leave an error.
        error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
        // Non-zero only where one of the last three bytes is above EF, DF or BF in turn: a lead
        // whose sequence cannot end within this block.
        incomplete = _mm_subs_epu8(input, incomplete_above);
        previous = input;
    }
};

// Runs only on a processor with SSSE3, which the caller has to make sure of.
__attribute__((target("ssse3"))) bool is_valid_utf8_ssse3(std::string_view bytes) {
    Utf8Blocks blocks;
    std::size_t i = 0;
    for (; i + 16 <= bytes.size(); i += 16)
        blocks.check(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes.data() + i)));
    // At least one zero byte follows the tail, so a sequence cut off at the end of the text meets
    // ASCII and is found as an error.
    if (i < bytes.size()) {
        // The rest, padded with ASCII.
        alignas(16) char last[16] = {};
        std::memcpy(last, bytes.data() + i, bytes.size() - i);
        blocks.check(_mm_load_si128(reinterpret_cast<__m128i const*>(last)));
    }
    // Where the size is a multiple of 16 there is no padded block, and incomplete alone tells of a
    // sequence cut off at the end, such as a final C3.
    __m128i const error = _mm_or_si128(blocks.error, blocks.incomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

// One sequence at a time.
bool is_valid_utf8_by_sequences(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, 32 bytes, then eight bytes at a time.
        while (i + 32 <= bytes.size()) {
            std::uint64_t w[4];
            // memcpy reads the words whatever the alignment of the text.
            std::memcpy(w, bytes.data() + i, sizeof w);
            if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        // Steps over the fewer than eight ASCII bytes before a longer character, or at the end of
        // the text.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace

// Both ways give the same answer, so the length only decides speed. The processor test is needed,
// as SSSE3 instructions fault where they are not supported.
bool is_valid_utf8(std::string_view bytes) {
#if defined(__x86_64__) || defined(__i386__)
    // Short texts (most names and keys) are not worth the set-up.
    if (bytes.size() >= 64 && __builtin_cpu_supports("ssse3")) return is_valid_utf8_ssse3(bytes);
#endif
    return is_valid_utf8_by_sequences(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            // The three bytes of U+FFFD. The output can outgrow the reserved size, since one
            // ill-formed byte may become three.
            out += "\xEF\xBF\xBD";
            i += maximal_subpart(bytes, i);
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t index) {
    // An index at or past the end gives the size unexamined. Otherwise it moves back off
    // continuations: in C3 A9, index 1 becomes 0.
    if (index >= text.size()) return text.size();
    while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
    return index;
}

// Judges the lead alone, not the bytes after it; 0 means 80..C1 or F5..FF, which open no sequence.
std::size_t utf8_lead_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    return text.substr(0, utf8_floor_boundary(text, max_bytes));
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // max_bytes limits the excerpt, not the result: ten ASCII bytes cut to four still get the
    // ellipsis and "(10 bytes)" added.
    std::string out(utf8_prefix(text, max_bytes));
    out += "\u2026 (";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view utf8_char_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts where the first character too many begins, so the last one kept has all its
            // continuations: "aéb" cut to 2 gives the three bytes of "aé".
            if (seen == max_chars) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            // Each ill-formed byte is written out by itself, so the original bytes can be read
            // from the result, unlike with utf8_lossy.
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (len > 1) {
            auto it = text.begin() + static_cast<std::ptrdiff_t>(i);
            char32_t cp = utf8::unchecked::next(it);
            if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
                (cp >= 0x200B && cp <= 0x200F))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            else
                out.append(text.substr(i, len));
            i += len;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf, so msg is what must be used.
    char const* msg = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

std::string os_error_text(std::error_code const& ec) {
    // Only in these two categories is the value taken as an errno number; another category's own
    // message is used without a number.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

std::string_view trim_start(std::string_view t) {
    while (std::size_t n = white_space_len_front(t)) t.remove_prefix(n);
    return t;
}

std::string_view trim_end(std::string_view t) {
    while (!t.empty()) {
        std::size_t start = utf8_floor_boundary(t, t.size() - 1);
        // The white space must fill the whole tail. In a space followed by a stray 80, the tail is
        // 2 bytes but the white space 1, so trimming stops.
        if (white_space_len_front(t.substr(start)) != t.size() - start) break;
        t.remove_suffix(t.size() - start);
    }
    return t;
}

std::string_view trim(std::string_view t) { return trim_end(trim_start(t)); }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    // Bytes of longer characters lie above 7F and stay unchanged, so UTF-8 text keeps its form and
    // length.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string optional_debug_form(std::optional<std::string> const& value) {
    // The value is quoted, so the text "None" reads as Some("None") and cannot be mistaken for no
    // value.
    return value ? "Some(" + debug_quote(*value) + ")" : std::string("None");
}

std::string optional_debug_form(std::optional<long long> value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::string join(std::vector<std::string> const& pieces, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += sep;
        out += pieces[i];
    }
    return out;
}

}  // namespace ravel
