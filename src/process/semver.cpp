/*
 * Turns version text into three numbers plus pre-release and build identifier lists, and gives two
 * such versions a total preorder. Parsing is strict: a missing number, an empty identifier or a
 * stray character makes the whole text fail with no value. Comparison goes from the numbers to the
 * pre-release list and, as the last tie-break, to the build list, so versions that differ only in
 * build do not compare equal.
 */
#include "process/semver.h"

#include <charconv>

namespace ravel {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Refuses leading zeros ("0" passes, "01" does not) and a value too large for 64 bits, which
// from_chars reports through ec.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t dot = s.find('.', pos);
        std::string_view id = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // Catches empty text, doubled dots and a trailing dot: after "a." pos equals the size, and
        // substr there yields an empty view.
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!is_identifier_char(c)) return std::nullopt;
        if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return out;
}

// Compares as text because identifiers have no length limit and may not fit an integer. Leading
// zeros can only come from build lists: "007" becomes "7", which is shorter than "12" and so
// smaller, while "007" and "7" are equal.
int compare_numeric_text(std::string_view a, std::string_view b) {
    // Both all digits: strip leading zeros, then longer is larger.
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing pair decides: numeric ranks below alphanumeric, and two alphanumeric ones go
// by character code, so "Beta" precedes "alpha". If one list is a prefix of the other, the shorter
// is smaller: "alpha" before "alpha.1".
int compare_identifiers(std::vector<std::string> const& a, std::vector<std::string> const& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        bool an = is_digits(a[i]), bn = is_digits(b[i]);
        int c;
        if (an && bn)
            c = compare_numeric_text(a[i], b[i]);
        else if (an != bn)
            c = an ? -1 : 1;
        else
            c = a[i] < b[i] ? -1 : (a[i] > b[i] ? 1 : 0);
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

template <class T>
int three_way(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part is cut off before a dash is looked for, since it may hold dashes itself:
    // "1.0.0+a-b" has no pre-release.
    std::size_t plus = text.find('+');
    std::string_view core_pre = text.substr(0, plus);
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
    }
    std::size_t dash = core_pre.find('-');
    std::string_view core = core_pre.substr(0, dash);
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(core_pre.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
    }
    std::size_t d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    std::size_t d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = parse_number(core.substr(0, d1));
    auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_semver(SemVer const& a, SemVer const& b) {
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre)) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace ravel
