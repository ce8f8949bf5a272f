/*
 * Gives log messages that differ only in variable parts the same identifier. normalize reduces the
 * first line of a text to a template by lowercasing it and replacing timestamps, ids, numbers and
 * long quoted strings; fingerprint hashes that template together with the environment. Since the
 * result depends on each pattern, their order and the length limits, changing one of them gives
 * affected messages new fingerprints that no longer equal stored ones.
 */
#include "monitoring/fingerprint.h"

#include <openssl/sha.h>

#include <array>

#include "core/text.h"
#include "core/unicode.h"
#include "monitoring/log_pattern.h"

namespace ravel::monitoring {

namespace {

constexpr std::size_t kQuotedKeep = 40;
constexpr std::size_t kNormalizedChars = 300;

Regex normalizer_pattern(std::string_view pattern, char const* what) {
    return Regex::fixed(pattern, log_pattern_options(), what);
}

// The trailing part needs at least one character, so a quoted string of 40 characters stays whole
// and one of 41 is shortened to its first 40.
std::string quoted_pattern(char quote) {
    std::string const q(1, quote);
    return q + "([^" + q + "]{" + std::to_string(kQuotedKeep) + "})[^" + q + "]+" + q;
}

// The seven replacements, compiled once per process and read-only after.
struct Normalizer {
    Regex timestamp = normalizer_pattern(
        R"(\d{4}-\d{2}-\d{2}[t ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:z|[+-]\d{2}:?\d{2})?)", "timestamp regex");
    Regex uuid = normalizer_pattern(
        R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", "uuid regex");
    Regex hex = normalizer_pattern(R"(\b[0-9a-f]{8,}\b)", "hex regex");
    Regex digits = normalizer_pattern(R"(\d+)", "digits regex");
    Regex dq = normalizer_pattern(quoted_pattern('"'), "dq regex");
    Regex sq = normalizer_pattern(quoted_pattern('\''), "sq regex");
    Regex ws = normalizer_pattern(R"(\s+)", "ws regex");
};

Normalizer const& normalizer() {
    static Normalizer const instance;
    return instance;
}

std::string_view first_line(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::string normalize(std::string_view text) {
    Normalizer const& n = normalizer();
    // Lowercasing comes first because the patterns spell "t", "z" and the hex digits in lowercase.
    std::string s = unicode_full_lower(first_line(text));
    // A replacement a limit cut off leaves the text as it was.
    auto replace = [&s](Regex const& pattern, std::string_view replacement) {
        if (auto replaced = pattern.replace_all(s, replacement)) s = std::move(*replaced);
    };
    // Specific patterns run before general ones: digits would break up timestamps, and hex would
    // take the longer groups out of a UUID. "Job 42 failed, id 12345678" becomes "job <n> failed,
    // id <hex>", as eight digits already count as hex.
    replace(n.timestamp, "<ts>");
    replace(n.uuid, "<uuid>");
    replace(n.hex, "<hex>");
    replace(n.digits, "<n>");
    replace(n.dq, "\"$1\u2026\"");
    replace(n.sq, "'$1\u2026'");
    replace(n.ws, " ");
    return std::string(utf8_char_prefix(trim(s), kNormalizedChars));
}

std::string fingerprint(std::string_view environment, std::string_view text) {
    std::string input;
    input.reserve(environment.size() + 1 + text.size());
    input.append(environment);
    input.push_back('|');
    input.append(normalize(text));
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<unsigned char const*>(input.data()), input.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    // Only the first 16 of the 32 digest bytes are used, each written as two hex digits, high half
    // first: 0xAF becomes "af".
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace ravel::monitoring
