#include "json/token_tape.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/text.h"
#include "json/byte_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravel::json {

namespace {

std::uint64_t key_hash(std::string_view key) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    return h;
}


// Sizes out for size bytes; a large string's fresh pages are made at once
// rather than one fault each as they are first written.
void reserve_whole(std::string& out, std::size_t size) {
    out.reserve(size);
    if (size < (std::size_t{1} << 18)) return;
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const at = reinterpret_cast<std::uintptr_t>(out.data());
    auto const from = (at + page - 1) & ~(page - 1);
    auto const to = (at + size) & ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// The tokeniser of one line: strict JSON (RFC 8259: no comments, no
// trailing commas, strings of well-formed UTF-8 without raw control
// characters, paired surrogate escapes unless a lone half is to read as
// U+FFFD), read straight onto the tape. A
// number without fraction or exponent is an integer (unsigned when not
// negative) while it fits 64 bits, else a double, as a parsed JSON value
// holds it.
class TapeParser {
public:
    TapeParser(TokenTape& tape, std::string_view text, LoneSurrogates lone, std::size_t max_depth,
               TapeRefusal* refusal)
        : tape_(tape),
          p_(text.data()),
          begin_(text.data()),
          end_(text.data() + text.size()),
          lone_(lone),
          max_depth_(max_depth),
          refusal_(refusal) {}

    // True when the whole text is one JSON value; the failure in `error`.
    bool parse() {
        // A byte-order mark may open the text.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        skip_space();
        if (!value(0)) return false;
        skip_space();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

    std::string error;

private:
    bool fail(std::string_view what) {
        error = fmt::format("{} at column {}", what, static_cast<std::size_t>(p_ - begin_) + 1);
        if (refusal_) refusal_->fault = static_cast<std::size_t>(p_ - begin_);
        return false;
    }

    bool too_deep() {
        if (refusal_) refusal_->too_deep = true;
        return fail("recursion limit exceeded");
    }

    // What may follow a member's value within an object: a comma, the
    // object's end or white space.
    static bool ends_value(char c) { return c == ',' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return fail("expected value");
        }
        p_ += word.size();
        return true;
    }

    bool value(std::size_t depth) {
        if (p_ == end_) return fail("EOF while parsing a value");
        switch (*p_) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': return string(tape_.push(TapeTok::String).text);
        case 't': return literal("true") && (tape_.push(TapeTok::Bool).boolean = true, true);
        case 'f': return literal("false") && (tape_.push(TapeTok::Bool).boolean = false, true);
        case 'n': return literal("null") && (tape_.push(TapeTok::Null), true);
        default: return number();
        }
    }

    bool object(std::size_t depth) {
        if (depth > max_depth_) return too_deep();
        std::size_t at = tape_.size;
        tape_.push(TapeTok::Object).boolean = false;
        std::size_t key_base = keys_.size();
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                if (p_ == end_ || *p_ != '"') return fail("key must be a string");
                std::size_t key_at = tape_.size;
                std::string& key = tape_.push(TapeTok::Key).text;
                if (!string(key)) return false;
                if (note_key(key_base, key_at, key)) tape_.tokens[at].boolean = true;
                skip_space();
                if (p_ == end_ || *p_ != ':') return fail("expected `:`");
                ++p_;
                skip_space();
                if (!value(depth)) return false;
                // A member is read whole once a delimiter ends its value: a
                // number cut where the text ends ("{\"id\":4" of
                // "{\"id\":40143,...}") or run on into another character
                // ("00") may be the start of another value.
                if (depth == 1 && refusal_ && p_ != end_ && ends_value(*p_)) refusal_->top_members = tape_.size;
                skip_space();
                if (p_ != end_ && *p_ == ',') {
                    ++p_;
                    skip_space();
                    continue;
                }
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    break;
                }
                return fail("expected `,` or `}`");
            }
        }
        keys_.resize(key_base);
        if (!key_tables_.empty() && key_tables_.back().base == key_base) key_tables_.pop_back();
        tape_.tokens[at].next = static_cast<std::uint32_t>(tape_.size);
        return true;
    }

    bool array(std::size_t depth) {
        if (depth > max_depth_) return too_deep();
        std::size_t at = tape_.size;
        tape_.push(TapeTok::Array);
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                if (!value(depth)) return false;
                skip_space();
                if (p_ != end_ && *p_ == ',') {
                    ++p_;
                    skip_space();
                    continue;
                }
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    break;
                }
                return fail("expected `,` or `]`");
            }
        }
        tape_.tokens[at].next = static_cast<std::uint32_t>(tape_.size);
        return true;
    }

    // Remembers a key of the object whose keys start at key_base; true when
    // the object held it already. A few keys are compared one by one; past
    // that the object's keys go into a hash table, so an object of many keys
    // is checked in time linear in their number.
    bool note_key(std::size_t key_base, std::size_t key_at, std::string const& key) {
        std::uint64_t const h = key_hash(key);
        bool repeated = false;
        if (keys_.size() - key_base < kLinearKeys) {
            for (std::size_t j = key_base; j < keys_.size() && !repeated; ++j)
                repeated = keys_[j].hash == h && tape_.tokens[keys_[j].token].text == key;
            keys_.push_back({h, static_cast<std::uint32_t>(key_at)});
        } else {
            if (key_tables_.empty() || key_tables_.back().base != key_base) {
                key_tables_.push_back({key_base, {}, 0});
                for (std::size_t j = key_base; j < keys_.size(); ++j) insert_key(key_tables_.back(), j);
            }
            keys_.push_back({h, static_cast<std::uint32_t>(key_at)});
            repeated = !insert_key(key_tables_.back(), keys_.size() - 1);
        }
        if (repeated) tape_.repeated_keys = true;
        return repeated;
    }

    // An open object's keys by a hash of their bytes under a seed of this
    // reading, so no text can be made to crowd one slot: each slot holds an
    // index into keys_ plus one, 0 when free.
    struct KeyTable {
        std::size_t base;
        std::vector<std::uint32_t> slots;
        std::size_t count;
    };
    static constexpr std::size_t kLinearKeys = 16;

    std::uint64_t table_hash(std::string const& key) {
        if (!seeded_) {
            seed_ = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
            seeded_ = true;
        }
        std::uint64_t h = seed_ ^ 1469598103934665603ULL;
        for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
        // A final mix spreads the seed through the low bits that pick a slot.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h;
    }

    // Puts keys_[index] into table; false when an equal key is there already.
    bool insert_key(KeyTable& table, std::size_t index) {
        if ((table.count + 1) * 2 > table.slots.size()) {
            std::vector<std::uint32_t> old = std::move(table.slots);
            table.slots.assign(std::max<std::size_t>(64, old.size() * 2), 0);
            table.count = 0;
            for (std::uint32_t slot : old)
                if (slot) place_key(table, slot - 1);
        }
        std::string const& key = tape_.tokens[keys_[index].token].text;
        std::size_t const mask = table.slots.size() - 1;
        for (std::size_t i = table_hash(key) & mask;; i = (i + 1) & mask) {
            std::uint32_t const slot = table.slots[i];
            if (slot == 0) {
                table.slots[i] = static_cast<std::uint32_t>(index + 1);
                ++table.count;
                return true;
            }
            if (keys_[slot - 1].hash == keys_[index].hash && tape_.tokens[keys_[slot - 1].token].text == key) return false;
        }
    }

    // Puts a key known to be new into a table with room.
    void place_key(KeyTable& table, std::size_t index) {
        std::size_t const mask = table.slots.size() - 1;
        std::size_t i = table_hash(tape_.tokens[keys_[index].token].text) & mask;
        while (table.slots[i]) i = (i + 1) & mask;
        table.slots[i] = static_cast<std::uint32_t>(index + 1);
        ++table.count;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return fail("EOF while parsing a string");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(p_[i]);
            if (d < 0) return fail("invalid escape");
            out = out * 16 + static_cast<unsigned>(d);
        }
        p_ += 4;
        return true;
    }

    // Whether cp is a pair's first half and the escape of its second half
    // comes next.
    bool low_half_follows(unsigned cp) const {
        if (cp > 0xDBFF || end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        unsigned low = 0;
        for (int i = 2; i < 6; ++i) {
            int d = hex_digit(p_[i]);
            if (d < 0) return false;
            low = low * 16 + static_cast<unsigned>(d);
        }
        return low >= 0xDC00 && low <= 0xDFFF;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The length of the well-formed UTF-8 character at p_ (a lead byte of
    // 0x80 or more), or 0.
    std::size_t utf8_length() const {
        auto byte = [&](std::size_t i) -> unsigned {
            return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
        };
        auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
            unsigned b = byte(i);
            return b >= lo && b <= hi;
        };
        unsigned c = byte(0);
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    // The bytes from p_ to the quote that closes the string p_ is in (the
    // rest of the text when none does): no fewer than the string holds.
    std::size_t string_span() const {
        for (char const* q = p_;;) {
            q = static_cast<char const*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
            if (!q) return static_cast<std::size_t>(end_ - p_);
            std::size_t backslashes = 0;
            for (char const* b = q; b > p_ && b[-1] == '\\'; --b) ++backslashes;
            if (backslashes % 2 == 0) return static_cast<std::size_t>(q - p_);
            ++q;
        }
    }

    // Strings of fewer bytes than this are read the careful way alone.
    static constexpr std::size_t kQuickSpan = 64;
    // Room the quick way keeps past the bytes it writes: a block of sixteen
    // is stored whole wherever the string's next special byte lies in it,
    // and an escape writes up to three.
    static constexpr std::size_t kBlock = 16;
    static constexpr std::size_t kSlack = kBlock + 4;

    // A string at p_ (its opening quote) into out. A long one is read the
    // quick way; whatever that way leaves (a fault, a surrogate escape, a
    // control character) is read again from its start the careful way,
    // which tells what is wrong where.
    bool string(std::string& out) {
        ++p_;
        char const* const start = p_;
        std::size_t const span = string_span();
        bool read = false;
        if (span >= kQuickSpan) {
            read = quick_string(out, span);
            if (!read) p_ = start;
        }
        if (!read) read = careful_string(out, span);
        if (refusal_) {
            auto const from = static_cast<std::size_t>(start - begin_);
            if (!read)
                refusal_->open_string = from;
            else if (static_cast<std::size_t>(p_ - start) > kLongString)
                refusal_->long_strings.emplace_back(from, static_cast<std::size_t>(p_ - begin_) - 1);
        }
        return read;
    }

    static bool special_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

    // The byte each one-letter escape stands for (0: not such an escape).
    static constexpr std::array<char, 256> kEscaped = [] {
        std::array<char, 256> t{};
        t['"'] = '"';
        t['\\'] = '\\';
        t['/'] = '/';
        t['b'] = '\b';
        t['f'] = '\f';
        t['n'] = '\n';
        t['r'] = '\r';
        t['t'] = '\t';
        return t;
    }();

    // The string at p_, no more than span bytes to its closing quote, into
    // out: its bytes copied sixteen at a time up to each escape, written in
    // place, and then checked as UTF-8 whole (an escape writes whole
    // characters, which neither end nor begin another's bytes, so the text
    // is well-formed exactly when what it held between escapes was). True
    // at the closing quote (p_ past it); false where the careful way must
    // read the string (a fault, a surrogate escape).
    bool quick_string(std::string& out, std::size_t span) {
        out.clear();
        // What a string holds is never longer than its span.
        std::size_t const room = span + kSlack;
        bool ready = false;
        if (SpareText* const spare = tape_.spare; spare && room >= kSpareTextFrom) {
            spare->wanted = std::max(spare->wanted, room);
            if (spare->storage.capacity() >= room) {
                spare->storage.clear();
                out.swap(spare->storage);
                ready = true;
            }
        }
        if (!ready) reserve_whole(out, room);
        bool closed = false;
        out.resize_and_overwrite(out.capacity(), [&](char* const buf, std::size_t const cap) {
            char* d = buf;
            char const* s = p_;
            auto finish = [&](bool at_quote) {
                p_ = s;
                closed = at_quote;
                return static_cast<std::size_t>(d - buf);
            };
            for (;;) {
                if (static_cast<std::size_t>(buf + cap - d) < kSlack) return finish(false);
                unsigned char c = 0;
#if defined(__SSE2__)
                if (end_ - s >= static_cast<std::ptrdiff_t>(kBlock)) {
                    __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
                    __m128i const controls = _mm_set1_epi8(0x1f);
                    __m128i const hit = _mm_or_si128(
                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                        _mm_cmpeq_epi8(_mm_min_epu8(v, controls), v));
                    int const mask = _mm_movemask_epi8(hit);
                    if (mask == 0) {
                        s += kBlock;
                        d += kBlock;
                        continue;
                    }
                    auto const k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                    s += k;
                    d += k;
                    c = static_cast<unsigned char>(*s);
                } else
#endif
                {
                    if (s == end_) return finish(false);
                    c = static_cast<unsigned char>(*s);
                    if (!special_byte(c)) {
                        *d++ = *s++;
                        continue;
                    }
                }
                if (c == '"') {
                    ++s;
                    return finish(true);
                }
                if (c != '\\' || end_ - s < 2) return finish(false);
                if (char const plain = kEscaped[static_cast<unsigned char>(s[1])]) {
                    *d++ = plain;
                    s += 2;
                    continue;
                }
                if (s[1] != 'u' || end_ - s < 6) return finish(false);
                unsigned cp = 0;
                for (int i = 2; i < 6; ++i) {
                    int const digit = hex_digit(s[i]);
                    if (digit < 0) return finish(false);
                    cp = cp * 16 + static_cast<unsigned>(digit);
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    // A pair (an emoji as an ensure-ascii writer escapes it)
                    // is one character of four bytes; a lone half is left to
                    // the careful way, which knows what becomes of it.
                    unsigned low = 0;
                    if (cp > 0xDBFF || end_ - s < 12 || s[6] != '\\' || s[7] != 'u') return finish(false);
                    for (int i = 8; i < 12; ++i) {
                        int const digit = hex_digit(s[i]);
                        if (digit < 0) return finish(false);
                        low = low * 16 + static_cast<unsigned>(digit);
                    }
                    if (low < 0xDC00 || low > 0xDFFF) return finish(false);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    *d++ = static_cast<char>(0xF0 | (cp >> 18));
                    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
                    s += 12;
                    continue;
                }
                if (cp < 0x80) {
                    *d++ = static_cast<char>(cp);
                } else if (cp < 0x800) {
                    *d++ = static_cast<char>(0xC0 | (cp >> 6));
                    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    *d++ = static_cast<char>(0xE0 | (cp >> 12));
                    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
                }
                s += 6;
            }
        });
        return closed && is_valid_utf8(out);
    }

    // A string at p_ (just past its opening quote), no more than span bytes
    // to its closing quote, into out.
    bool careful_string(std::string& out, std::size_t span) {
        out.clear();
        reserve_whole(out, span);
        for (;;) {
            // Runs of plain characters (ASCII and well-formed UTF-8) are
            // copied whole.
            char const* run = p_;
            unsigned char c = 0;
            for (;;) {
                p_ = next_special_byte(p_, end_, true);
                if (p_ == end_) break;
                c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                std::size_t n = utf8_length();
                if (n == 0) break;
                p_ += n;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return fail("EOF while parsing a string");
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c >= 0x80) return fail("invalid UTF-8 in string");
            // An escape.
            if (end_ - p_ < 2) return fail("EOF while parsing a string");
            char e = p_[1];
            p_ += 2;
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                if (lone_ == LoneSurrogates::Replace && cp >= 0xD800 && cp <= 0xDFFF && !low_half_follows(cp)) {
                    append_utf8(out, 0xFFFD);
                    break;
                }
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired surrogate");
                    p_ += 2;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: --p_; return fail("invalid escape");
            }
        }
    }

    // A number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        char const* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        if (!digit()) return fail(negative ? "invalid number" : "expected value");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (digit()) ++p_;
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++p_;
        }
        std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (integral) {
            // Digits accumulate while they fit; a larger integer is a double.
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (char ch : text.substr(negative ? 1 : 0)) {
                unsigned d = static_cast<unsigned>(ch - '0');
                if (magnitude > (UINT64_MAX - d) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + d;
            }
            if (fits && !negative) {
                tape_.push(TapeTok::Uint).unsigned_integer = magnitude;
                return true;
            }
            if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                bool lowest = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1;
                tape_.push(TapeTok::Int).integer = lowest ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        double d = parse_double(text);
        if (!std::isfinite(d)) return fail("number out of range");
        tape_.push(TapeTok::Float).floating = d;
        return true;
    }

    // The nearest double; out-of-range values as the C library reads them
    // (infinity on overflow, refused by the caller; zero or a subnormal on
    // underflow).
    static double parse_double(std::string_view text) {
        double d = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec == std::errc() && ptr == text.data() + text.size()) return d;
        locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        std::string copy(text);
        d = strtod_l(copy.c_str(), nullptr, c_locale);
        if (c_locale) freelocale(c_locale);
        return d;
    }

    struct SeenKey {
        std::uint64_t hash;
        std::uint32_t token;
    };
    TokenTape& tape_;
    char const* p_;
    char const* begin_;
    char const* end_;
    LoneSurrogates lone_;
    std::size_t max_depth_;
    TapeRefusal* refusal_;
    std::vector<SeenKey> keys_;
    std::vector<KeyTable> key_tables_;  // of the open objects with many keys, innermost last
    std::uint64_t seed_ = 0;
    bool seeded_ = false;
};

// Lays a parsed value onto the tape (objects keep their member order).
void put_json(TokenTape& tape, Json const& v) {
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: tape.push(TapeTok::Null); return;
    case Json::value_t::boolean: tape.push(TapeTok::Bool).boolean = v.get<bool>(); return;
    case Json::value_t::number_integer: tape.push(TapeTok::Int).integer = v.get<std::int64_t>(); return;
    case Json::value_t::number_unsigned: tape.push(TapeTok::Uint).unsigned_integer = v.get<std::uint64_t>(); return;
    case Json::value_t::number_float: tape.push(TapeTok::Float).floating = v.get<double>(); return;
    case Json::value_t::string: tape.push(TapeTok::String).text = v.get_ref<std::string const&>(); return;
    case Json::value_t::binary: tape.push(TapeTok::Null); return;
    case Json::value_t::array: {
        std::size_t at = tape.size;
        tape.push(TapeTok::Array);
        for (auto const& e : v) put_json(tape, e);
        tape.tokens[at].next = static_cast<std::uint32_t>(tape.size);
        return;
    }
    case Json::value_t::object: {
        std::size_t at = tape.size;
        tape.push(TapeTok::Object).boolean = false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            tape.push(TapeTok::Key).text = it.key();
            put_json(tape, it.value());
        }
        tape.tokens[at].next = static_cast<std::uint32_t>(tape.size);
        return;
    }
    }
}

}  // namespace

bool tokenize_json_line(TokenTape& tape, std::string_view text, std::string& error, LoneSurrogates lone,
                        std::size_t max_depth, TapeRefusal* refusal) {
    tape.clear();
    if (refusal) *refusal = {};
    TapeParser parser(tape, text, lone, max_depth, refusal);
    if (parser.parse()) return true;
    error = std::move(parser.error);
    return false;
}

void load_json(TokenTape& tape, Json const& value) {
    tape.clear();
    put_json(tape, value);
}

Json tape_scalar(TokenTape const& tape, std::size_t i) {
    TapeToken const& t = tape.tokens[i];
    switch (t.kind) {
    case TapeTok::Bool: return t.boolean;
    case TapeTok::Int: return t.integer;
    case TapeTok::Uint: return t.unsigned_integer;
    case TapeTok::Float: return t.floating;
    case TapeTok::String:
    case TapeTok::Key: return t.text;
    default: return nullptr;
    }
}

namespace {

// collapsed_value of a tape read in place (Tape const) or taken apart (the
// texts moved out).
template <class Tape>
Json collapsed(Tape& tape, std::size_t i) {
    auto& t = tape.tokens[i];
    switch (t.kind) {
    case TapeTok::Object: {
        Json out = Json::object();
        auto& members = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
        std::size_t count = 0;
        for (std::size_t j = i + 1; j < t.next; j = tape.after(j + 1)) ++count;
        members.reserve(count);
        if (t.boolean) {
            // The object repeats a key: each keeps its last value at the
            // place of its first, found by key rather than by a search.
            std::unordered_map<std::string_view, std::size_t> place;
            place.reserve(count);
            for (std::size_t j = i + 1; j < t.next; j = tape.after(j + 1)) {
                auto const [it, fresh] = place.try_emplace(tape.tokens[j].text, members.size());
                if (fresh)
                    members.emplace_back(tape.tokens[j].text, collapsed(tape, j + 1));
                else
                    members[it->second].second = collapsed(tape, j + 1);
            }
            return out;
        }
        // Its keys do not repeat: members go in as they come, into storage
        // sized once.
        for (std::size_t j = i + 1; j < t.next; j = tape.after(j + 1)) {
            if constexpr (std::is_const_v<Tape>)
                members.emplace_back(tape.tokens[j].text, collapsed(tape, j + 1));
            else
                members.emplace_back(std::move(tape.tokens[j].text), collapsed(tape, j + 1));
        }
        return out;
    }
    case TapeTok::Array: {
        Json out = Json::array();
        auto& elements = *out.get_ptr<Json::array_t*>();
        std::size_t count = 0;
        for (std::size_t j = i + 1; j < t.next; j = tape.after(j)) ++count;
        elements.reserve(count);
        for (std::size_t j = i + 1; j < t.next; j = tape.after(j)) elements.push_back(collapsed(tape, j));
        return out;
    }
    case TapeTok::String:
        if constexpr (!std::is_const_v<Tape>) return std::move(t.text);
        [[fallthrough]];
    default: return tape_scalar(tape, i);
    }
}

}  // namespace

Json collapsed_value(TokenTape const& tape, std::size_t i) { return collapsed(tape, i); }

Json take_collapsed_value(TokenTape& tape, std::size_t i) { return collapsed(tape, i); }

}  // namespace ravel::json

namespace ravel {

void ready_spare_text(SpareText& spare) {
    std::size_t const wanted = std::exchange(spare.wanted, 0);
    if (wanted == 0 || wanted > kSpareTextMax || spare.storage.capacity() >= wanted) return;
    std::string fresh;
    json::reserve_whole(fresh, wanted);
    spare.storage = std::move(fresh);
}

}  // namespace ravel
