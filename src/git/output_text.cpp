/*
 * Cuts the bytes git prints into lines, fields, numbers and records. The split functions return
 * views into the caller's text, which has to outlive them, while the record parsers copy what they
 * keep into strings. parse_numstat_z and parse_name_status_z pull fields from one NulFields
 * cursor, so the order and number of next() calls is what keeps their records aligned. A number is
 * taken only if its whole text is used up.
 */
#include "git/output_text.h"

#include <charconv>

namespace ravel::git {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Ends at the size, so "a\n" gives "a" alone, while "a\n\nb" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        // Only one carriage return goes, and only before a line feed; a last line without a line
        // feed was pushed above as it stands.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

std::vector<std::string_view> split_fields(std::string_view text, char sep, std::size_t max_fields) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // One place is kept for the rest: "a,b,c,d" split at commas with a limit of 3 gives "a", "b"
    // and "c,d". Empty text, or a limit of 0 or 1, gives the whole text as one piece.
    while (out.size() + 1 < max_fields) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t at = text.find('\0', start);
        std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!piece.empty()) out.push_back(piece);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    std::vector<std::string_view> words;
    for (auto start = text.find_first_not_of(kSpace); start != std::string_view::npos;) {
        auto const end = text.find_first_of(kSpace, start);
        // For a word that runs to the end of the text, end is npos; substr cuts the length down to
        // what is left, and the search from npos finds nothing, which ends the loop.
        words.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(kSpace, end);
    }
    return words;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_two_counts(std::string_view answer) {
    auto const words = split_whitespace(answer);
    if (words.size() != 2) return std::nullopt;
    auto const left = parse_u32(words[0]);
    auto const right = parse_u32(words[1]);
    if (!left || !right) return std::nullopt;
    return std::pair{*left, *right};
}

namespace {

// NUL-terminated fields read one at a time; a field without its NUL is not one.
struct NulFields {
    std::string_view bytes;
    std::size_t at = 0;
    std::optional<std::string_view> next() {
        std::size_t const end = bytes.find('\0', at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view field = bytes.substr(at, end - at);
        at = end + 1;
        return field;
    }
};

}  // namespace

std::vector<NumstatRecord> parse_numstat_z(std::string_view bytes) {
    std::vector<NumstatRecord> out;
    NulFields fields{bytes};
    while (auto head = fields.next()) {
        // The limit of 3 keeps a tab inside the path: "3\t1\ta\tb" has the path "a\tb".
        auto f = split_fields(*head, '\t', 3);
        if (f.size() < 3) continue;
        NumstatRecord r{std::string(f[0]), std::string(f[1]), std::string(f[2])};
        // An empty path marks a rename or copy, whose old and new path follow as two fields. Both
        // have to be consumed here, or the next turn would read a path as the head of a record.
        if (r.path.empty()) {
            auto old_path = fields.next();
            auto new_path = old_path ? fields.next() : std::nullopt;
            if (!new_path) break;
            r.old_path = std::string(*old_path);
            r.path = std::string(*new_path);
        }
        if (r.path.empty()) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<NameStatusRecord> parse_name_status_z(std::string_view bytes) {
    std::vector<NameStatusRecord> out;
    NulFields fields{bytes};
    while (auto status = fields.next()) {
        if (status->empty()) continue;
        bool const two_paths = status->front() == 'R' || status->front() == 'C';
        auto first = fields.next();
        // With one path, second is first again, so old_path and path come out equal; "R100" takes
        // another field.
        auto second = first && two_paths ? fields.next() : first;
        if (!second) break;
        out.push_back(NameStatusRecord{std::string(status->substr(0, 1)), std::string(*first), std::string(*second),
                                       std::string(*status)});
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Requires a digit after the one sign removed above, so "+" and "++5" are refused.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Refuses trailing text such as "12a", and 4294967296, which from_chars reports as out of
    // range.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool neg = false;
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    } else if (text.starts_with('-')) {
        neg = true;
        text.remove_prefix(1);
    }
    // from_chars takes a minus itself for a signed type, so without this check "--5" would pass as
    // 5.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    // Read in 64 bits, since the digits of "-2147483648" do not fit 32 signed bits before the sign
    // is applied.
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

}  // namespace ravel::git
