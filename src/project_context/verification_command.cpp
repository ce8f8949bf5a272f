/*
 * Decides whether a shell command line is a verification run simple enough to be recognised from
 * its text. verification_command refuses in steps: forbidden characters, text that redaction would
 * change, then a second word, remaining words or runner that do not fit the fixed lists. What
 * passes is reduced to a kind, a scoped flag and a hash of the trimmed line. The two public
 * predicates hold the rules for subcommands and script names, and the parser relies on both.
 */
#include "project_context/verification_command.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "process/redaction.h"

namespace ravel::project_context {

namespace {

// One of these anywhere refuses the whole command, even inside an argument. '=' and '/' are not
// listed because they are tested word by word.
constexpr std::string_view kForbiddenChars = "\n\r\"#$%&'()*;<>?[\\]^`{|}~";

constexpr std::array<std::string_view, 21> kRunners = {
    "go",   "bun",  "mvn",  "npm",  "npx",   "tsc",   "deno",   "jest",   "make",   "mypy",   "pnpm",
    "ruff", "yarn", "cargo", "rustc", "swift", "dotnet", "eslint", "gradle", "pytest", "vitest",
};

// For these a second word is mandatory: "run" followed by a script name, or the script name
// itself.
constexpr std::array<std::string_view, 5> kPackageManagers = {"npm", "npx", "bun", "pnpm", "yarn"};

// Options that point the runner at another directory or configuration.
constexpr std::array<std::string_view, 9> kRedirectingOptions = {
    "-C", "--dir", "--cwd", "--prefix", "--config", "--project", "--rootdir", "--project-dir", "--manifest-path",
};

template <std::size_t N>
bool one_of(std::array<std::string_view, N> const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The ranges are spelled out in ASCII, so the result does not depend on the locale. ':' admits
// script names such as "test:unit".
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
}

// An empty word passes too, so callers that need a name test for emptiness themselves.
bool is_plain_word(std::string_view word) { return std::all_of(word.begin(), word.end(), is_word_char); }

// The code point at i and its length in bytes; an ill-formed byte counts as
// one non-space unit.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    // Requires i < text.size(). The lead byte gives the length and each further byte adds six
    // bits: C2 A0 starts as 2 and becomes (2 << 6) | 0x20 = 0xA0, the no-break space.
    auto const b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text advances by one byte, so the caller's loop still
    // moves on and stays in range.
    if (i + len > text.size()) return {0xFFFD, 1};
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto const c = static_cast<unsigned char>(text[i + k]);
        if ((c >> 6) != 0x2) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

// The words are views into text, which must outlive them. Runs of white space give no empty words.
std::vector<std::string_view> split_unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        auto [cp, len] = decode_at(text, i);
        if (is_unicode_white_space(static_cast<char32_t>(cp))) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string_view strip_suffixes(std::string_view word, std::string_view suffix) {
    while (word.ends_with(suffix)) word.remove_suffix(suffix.size());
    return word;
}

// A value attached with '=' is refused here. A value given as a separate word fails as well, since
// it lacks the leading dash.
bool is_option(std::string_view word) {
    return word.starts_with('-') && word.find('=') == std::string_view::npos &&
           word.find('/') == std::string_view::npos && !one_of(kRedirectingOptions, word);
}

}  // namespace

std::string VerificationCommand::display_text() const {
    return scoped ? fmt::format("{} (scoped invocation)", kind) : kind;
}

bool package_verification_script_allowed(std::string_view name) {
    if (name.empty() || !is_plain_word(name)) return false;
    static constexpr std::array<std::string_view, 10> kScripts = {
        "tsc", "test", "lint", "jest", "ruff", "mypy", "check", "build", "vitest", "eslint",
    };
    if (one_of(kScripts, name)) return true;
    // The prefix needs something after it: "test:ci" passes, "test:" does not.
    for (std::string_view prefix : {"test:", "lint:", "check:", "build:"})
        if (name.starts_with(prefix) && name.size() > prefix.size()) return true;
    return false;
}

bool runner_subcommand_allowed(std::string_view runner, std::string_view word) {
    if (!is_plain_word(word)) return false;
    if (runner == "go") return word == "vet" || word == "test" || word == "build";
    if (runner == "cargo") {
        static constexpr std::array<std::string_view, 7> kCargo = {"fmt",   "doc",   "test",  "check",
                                                                   "build", "bench", "clippy"};
        return one_of(kCargo, word);
    }
    if (runner == "mvn" || runner == "gradle")
        return word == "test" || word == "check" || word == "build" || word == "verify";
    if (runner == "dotnet") return word == "test" || word == "build";
    // Targets are free names, so any plain word will do; the empty one has to be excluded because
    // is_plain_word accepts it.
    if (runner == "make") return !word.empty();
    if (one_of(kPackageManagers, runner))
        return word == "run" || word == "tsc" || package_verification_script_allowed(word);
    // Other runners take no subcommand: "pytest tests" is refused, while "pytest -q" never gets
    // here because its second word is an option.
    return false;
}

std::optional<VerificationCommand> verification_command(std::string_view command) {
    if (command.find_first_of(kForbiddenChars) != std::string_view::npos) return std::nullopt;
    std::string_view const text = trim(command);
    if (text.empty() || redact_secrets(text) != text) return std::nullopt;
    std::vector<std::string_view> const words = split_unicode_words(text);
    if (words.empty()) return std::nullopt;
    std::string_view const first = words[0];
    if (first.find('=') != std::string_view::npos || first.find('/') != std::string_view::npos) return std::nullopt;
    // "npm.cmd" is thus treated as npm and gets the same kind, though its command hash differs.
    std::string_view const runner = strip_suffixes(strip_suffixes(first, ".cmd"), ".exe");
    if (runner.empty()) return std::nullopt;

    // Index of the first word that must be an option: 3 for "npm run test", 2 for "cargo test", 1
    // for "pytest -q".
    std::size_t head = 1;
    if (one_of(kPackageManagers, runner)) {
        if (words.size() < 2 || words[1].starts_with('-')) return std::nullopt;
        if (words[1] == "run") {
            if (words.size() < 3 || words[2].starts_with('-') || !package_verification_script_allowed(words[2]))
                return std::nullopt;
            head = 3;
        } else {
            if (!package_verification_script_allowed(words[1])) return std::nullopt;
            head = 2;
        }
    } else if (words.size() >= 2 && !words[1].starts_with('-')) {
        if (!runner_subcommand_allowed(runner, words[1])) return std::nullopt;
        head = 2;
    }
    for (std::size_t i = head; i < words.size(); ++i)
        if (!is_option(words[i])) return std::nullopt;
    // Still needed at this point: "ls -l" has no subcommand to refuse and passes the option check,
    // so only this test stops it.
    if (!one_of(kRunners, runner)) return std::nullopt;

    VerificationCommand out;
    if (words.size() >= 2 && !words[1].starts_with('-') && runner_subcommand_allowed(runner, words[1]))
        out.kind = fmt::format("{} {}", runner, words[1]);
    else
        out.kind = std::string(runner);
    std::size_t const kind_words = out.kind.find(' ') == std::string::npos ? 1 : 2;
    // "cargo test" has two words and a kind of two, so it is not scoped; "cargo test --release"
    // is. "npm run lint" is scoped as well, since its kind is only "npm run".
    out.scoped = kind_words < words.size();
    // Inner spacing counts: "cargo test" typed with two blanks has the same kind but another hash,
    // and evidence is matched by hash.
    out.command_hash = fingerprint::text_hash(text);
    return out;
}

}  // namespace ravel::project_context
