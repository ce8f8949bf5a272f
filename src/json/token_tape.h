// The token tape of one JSON text: its tokens in document order, filled by a
// strict tokeniser (or from a parsed value) and read by typed line readers
// that want the fields of a line without building a JSON value (the Claude
// Code stream reader, the Codex notification reader, parse_json_fast).
//
// Repeated keys are noted on the tape and on the object that repeats one; an
// object of many keys is checked through a hash table, so in time linear in
// their number. Strings are scanned sixteen bytes at a time (json/byte_scan.h):
// a long string's plain runs are copied a block at a time straight into its
// storage, sized once, each UTF-8 character checked and each escape written in
// place; a string that cannot be taken that way (a fault, a lone surrogate
// half) is read again from its start, so values and failures stay the same.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace ravel::json {

/// The kind of a token: a scalar, an object key, or the start of a container.
enum class TapeTok : std::uint8_t { Null, Bool, Int, Uint, Float, String, Key, Object, Array };

/// One token of a parsed line. A container's `next` is the index just past
/// its last token, so a value is skipped in one step.
struct TapeToken {
    TapeTok kind = TapeTok::Null;
    bool boolean = false;  // Bool: the value; Object: whether it holds a key twice
    std::uint32_t next = 0;
    union {
        std::int64_t integer;
        std::uint64_t unsigned_integer;
        double floating;
    };
    std::string text;  // String and Key

    TapeToken() : integer(0) {}
};

/// The tokens of one JSON text, in document order. Slots are reused from line
/// to line, so steady-state reading allocates only what the records keep.
class TokenTape {
public:
    std::vector<TapeToken> tokens;
    std::size_t size = 0;
    bool repeated_keys = false;  // some object holds a key twice
    SpareText* spare = nullptr;  // storage a long string may take (not cleared)

    void clear() {
        size = 0;
        repeated_keys = false;
    }
    TapeToken& push(TapeTok kind) {
        if (size == tokens.size()) tokens.emplace_back();
        TapeToken& t = tokens[size++];
        t.kind = kind;
        return t;
    }
    std::size_t after(std::size_t i) const {
        TapeToken const& t = tokens[i];
        return (t.kind == TapeTok::Object || t.kind == TapeTok::Array) ? t.next : i + 1;
    }
};

/// What becomes of an escape of half a surrogate pair without its other half
/// ("\ud83d" alone, as JavaScript writes a string cut inside an emoji): the
/// text is refused, or the half reads as U+FFFD, as JavaScript's readers take
/// it.
enum class LoneSurrogates : std::uint8_t { Refuse, Replace };

/// How deep a stream line may nest (as JSON no stream line comes near it); it
/// also bounds the recursion of everything that walks a value.
inline constexpr std::size_t kTapeNesting = 128;

/// A string longer than this is one a refusal's retelling passes over.
inline constexpr std::size_t kLongString = 4096;

/// Where a refused text went wrong, for a caller that tells the refusal as
/// another reader would without reading the text's long strings again.
struct TapeRefusal {
    std::size_t fault = 0;      ///< offset of the byte the tape stopped at
    bool too_deep = false;      ///< nested deeper than allowed
    /// Tape tokens of the outermost object's members read whole: each value
    /// followed by a delimiter (a comma, "}" or white space) before the fault.
    std::size_t top_members = 0;
    /// [begin, end) of the contents of each string of more than kLongString
    /// bytes read whole before the fault, in document order.
    std::vector<std::pair<std::size_t, std::size_t>> long_strings;
    /// Where the contents of the string the fault lies in begin.
    std::optional<std::size_t> open_string;
};

/// Tokenises text, one JSON value, onto the tape (cleared first); false with
/// the failure in `error` (and, with refusal, where it lies). Nesting deeper
/// than max_depth fails.
bool tokenize_json_line(TokenTape& tape, std::string_view text, std::string& error,
                        LoneSurrogates lone = LoneSurrogates::Refuse, std::size_t max_depth = kTapeNesting,
                        TapeRefusal* refusal = nullptr);

/// Lays a parsed value onto the tape (cleared first).
void load_json(TokenTape& tape, Json const& value);

/// The value at i of a tape whose objects may repeat keys, each repeated key
/// keeping its last value at the place of its first (as a parsed value holds it).
Json collapsed_value(TokenTape const& tape, std::size_t i);

/// collapsed_value with the tape's texts moved into the value (the tape is
/// read once, then cleared or refilled).
Json take_collapsed_value(TokenTape& tape, std::size_t i);

/// The scalar token at i as a JSON value (null for a container).
Json tape_scalar(TokenTape const& tape, std::size_t i);

}  // namespace ravel::json
