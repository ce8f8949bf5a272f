/*
 * Finds declared commands and rule-like prose in project files by scanning text, with a real
 * parser only for JSON. The extractors share one path: text_lines cuts the text into views, a line
 * or span is tested, and a hit becomes a Declared with its path, name, command and one-based line.
 * The extractors other than the JSON one take their hits from the shared patterns, which are built
 * on first use and then kept. Rule detection is separate: bullet_text isolates an item, and
 * is_imperative judges words in the padded form that normalize_words makes.
 */
#include "project_context/evidence/generic_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "core/regex.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel::project_context::evidence::generic {

namespace {

// Entries must be lower case, because is_policy_file lowers the file name before it compares.
constexpr std::array<std::string_view, 5> kPolicyFileNames = {"agents.md", "claude.md", ".cursorrules",
                                                              "ravelthorn.md", "contributing.md"};

// Each phrase is searched with a blank on both sides in the output of normalize_words, so an entry
// must be lower case, with single blanks between its words.
constexpr std::array<std::string_view, 18> kImperativePhrases = {
    "must",   "must not", "never",  "always", "do not", "don't",  "required", "require", "forbidden",
    "should", "shall",    "avoid",  "ensure", "prefer", "only",   "cannot",   "can't",   "non-negotiable"};

// Compared with the first word of a text only: "Use tabs" counts through this table, "We use tabs"
// does not.
constexpr std::array<std::string_view, 40> kImperativeVerbs = {
    "use",    "run",     "add",     "keep",   "avoid",  "prefer",   "ensure", "never",  "always", "do",
    "don't",  "write",   "call",    "return", "handle", "check",    "reuse",  "follow", "treat",  "apply",
    "store",  "put",     "place",   "register", "update", "remove", "delete", "replace", "verify", "test",
    "document", "name",  "import",  "export", "wrap",   "route",    "emit",   "read",   "make",   "spawn"};

// Compared with the whole first word of a backtick span after ASCII lowering, so "Cargo test" is
// accepted and "cargo-deny check" is not.
constexpr std::array<std::string_view, 27> kPolicyPrograms = {
    "go",   "sh",   "npm",   "bun",   "mvn",    "tsc",    "pnpm",   "yarn",   "make",
    "just", "node", "deno",  "jest",  "bash",   "pwsh",   "cargo",  "swift",  "python",
    "pytest", "dotnet", "gradle", "eslint", "vitest", "clippy", "python3", "rustfmt", "flutter"};

// Turns a zero-based index into a one-based line. Index 4294967294 still fits as 4294967295; the
// next one gives no line instead of wrapping to 0.
std::optional<std::uint32_t> line_number(std::size_t index) {
    if (index + 1 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(index + 1);
}

// A group that took no part in the match becomes an empty string. The copy lets the text outlive
// the match.
std::string group_text(RegexMatch const& match, std::size_t group) {
    return std::string(match.group(group).value_or(std::string_view()));
}

}  // namespace

// The result is a view into path, so the caller must keep that text alive. Only a forward slash
// separates, and "src/" gives an empty name.
std::string_view file_name_of(std::string_view path) {
    auto const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_policy_file(std::string_view path) {
    auto const name = to_lower_ascii(file_name_of(path));
    if (name.empty()) return false;
    return std::find(kPolicyFileNames.begin(), kPolicyFileNames.end(), name) != kPolicyFileNames.end();
}

// Builds the padded form that is_imperative relies on: "Don't  do X!" becomes " don't do x ". The
// leading blank and the one after each word let a search for " do " hit whole words only, and
// in_word folds a run of separators into a single blank.
std::string normalize_words(std::string_view text) {
    std::u32string out = U" ";
    bool in_word = false;
    for (char32_t c : decode_utf8(text)) {
        if (c == U'-' || c == U'\'' || is_alphanumeric(c)) {
            // Full lower-casing may append more than one code point for a single character, so it
            // writes to out directly.
            append_full_lower(out, c);
            in_word = true;
        } else if (in_word) {
            out.push_back(U' ');
            in_word = false;
        }
    }
    if (in_word) out.push_back(U' ');
    return encode_utf8(out);
}

std::optional<std::string_view> extension_of(std::string_view path) {
    // The dot is sought in the file name, not in the path, so "conf.d/hosts" has no extension.
    // "a.tar.gz" gives "gz".
    auto const name = file_name_of(path);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return name.substr(dot + 1);
}

// Counts characters rather than bytes, so the cut never splits a UTF-8 sequence. The three dots
// come on top of max.
std::string bound_chars(std::string_view text, std::size_t max) {
    if (utf8_char_count(text) <= max) return std::string(text);
    return std::string(utf8_char_prefix(text, max)) + "...";
}

std::string join_bounded(std::vector<std::string> const& items, std::size_t max) {
    if (items.size() <= max) return join(items, ", ");
    std::vector<std::string> const head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(max));
    // Five items with max 3 give "a, b, c, ... (+2 more)".
    return fmt::format("{}, ... (+{} more)", join(head, ", "), items.size() - max);
}

// The lines are views into text and are valid only as long as it is. "a\r\nb\n" gives "a" and "b";
// a carriage return at the very end, without a line feed, stays.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const feed = text.find('\n');
        auto line = text.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

Regex const& reference_token_regex() {
    // Not anchored, so a token is found in the middle of prose. The first segment can't be empty:
    // "/usr/bin" yields "usr/bin".
    static Regex const pattern = Regex::fixed(R"([A-Za-z0-9_@.\-]+(?:/[A-Za-z0-9_@.\-]+)+)");
    return pattern;
}

Regex const& makefile_target_regex() {
    // The character after the colon must not be "=", which keeps "CC := gcc" out while "all:" and
    // "all: lib" pass. The first character class leaves out names such as ".PHONY".
    static Regex const pattern = Regex::fixed(R"(^([A-Za-z0-9_][A-Za-z0-9_.\-/]*)[ \t]*:([^=].*)?$)");
    return pattern;
}

Regex const& toml_name_regex() {
    // Anchored at the start without allowing blanks there, so cargo_targets trims a line before
    // searching it.
    static Regex const pattern = Regex::fixed("^name[ \t]*=[ \t]*\"([^\"]+)\"");
    return pattern;
}

Regex const& workflow_run_regex() {
    // The optional dash accepts both "- run: make" and "run: make". The value may be empty, which
    // workflow_commands checks for.
    static Regex const pattern = Regex::fixed(R"(^[ \t]*-?[ \t]*run:[ \t]*(.*)$)");
    return pattern;
}

Regex const& bullet_regex() {
    // A blank must follow the marker, so "-v" and "1.5 times" are not items.
    static Regex const pattern = Regex::fixed(R"(^[ \t]*(?:[-*+]|\d+[.)])[ \t]+(.+)$)");
    return pattern;
}

Regex const& backtick_span_regex() {
    static Regex const pattern = Regex::fixed("`([^`]{2,200})`");
    return pattern;
}

// Text that doesn't parse, or has no "scripts" object, gives an empty list; a script whose value
// is not a string is passed over. The command recorded is the script's body, not the call that
// would start it.
std::vector<Declared> package_json_scripts(std::string_view path, std::string_view text) {
    std::vector<Declared> out;
    auto document = parse_json(text);
    if (!document || !document->is_object()) return out;
    auto const scripts = document->find("scripts");
    if (scripts == document->end() || !scripts->is_object()) return out;
    auto const lines = text_lines(text);
    for (auto const& [key, value] : scripts->items()) {
        if (!value.is_string()) continue;
        Declared d{std::string(path), key, value.get<std::string>(), std::nullopt, "package.json script",
                   ClaimStatus::Verified};
        // The line is searched for in the raw text: the first line holding the key in double
        // quotes is taken, and d.line stays empty if there is none.
        auto const quoted = fmt::format("\"{}\"", key);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(quoted) != std::string_view::npos) {
                d.line = line_number(i);
                break;
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Declared> makefile_targets(std::string_view path, std::string_view text) {
    std::vector<Declared> out;
    auto const& pattern = makefile_target_regex();
    auto const lines = text_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with('\t')) continue;
        auto match = pattern.search(lines[i]);
        if (!match) continue;
        auto name = group_text(*match, 1);
        // Must be built before name is moved into the record below.
        auto command = fmt::format("make {}", name);
        out.push_back({std::string(path), std::move(name), std::move(command), line_number(i), "make target",
                       ClaimStatus::Verified});
    }
    return out;
}

std::vector<Declared> cargo_targets(std::string_view path, std::string_view text) {
    std::vector<Declared> out;
    auto const& pattern = toml_name_regex();
    bool in_section = false;
    auto const lines = text_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const line = trim(lines[i]);
        if (line.starts_with('[')) {
            // The closing bracket is part of the test, so "[package.metadata]" does not count as
            // "[package]".
            in_section = line.starts_with("[package]") || line.starts_with("[[bin]]");
            continue;
        }
        if (!in_section) continue;
        auto match = pattern.search(line);
        if (!match) continue;
        out.push_back({std::string(path), group_text(*match, 1), "cargo build / cargo test", line_number(i),
                       "cargo package", ClaimStatus::Provisional});
        // One name per section: after the first, further lines are ignored until the next accepted
        // header.
        in_section = false;
    }
    return out;
}

std::vector<Declared> workflow_commands(std::string_view path, std::string_view text) {
    std::vector<Declared> out;
    auto const& pattern = workflow_run_regex();
    auto const lines = text_lines(text);
    auto indent = [](std::string_view line) { return line.size() - trim_start(line).size(); };
    auto step = [&](std::size_t index, std::string command) {
        out.push_back({std::string(path), fmt::format("line {}", index + 1), std::move(command), line_number(index),
                       "CI step", ClaimStatus::Verified});
    };
    std::size_t i = 0;
    while (i < lines.size()) {
        auto match = pattern.search(lines[i]);
        if (!match) {
            ++i;
            continue;
        }
        // trim returns a view into a temporary, so the copy has to be made within this same
        // statement.
        auto const value = std::string(trim(group_text(*match, 1)));
        if (value.empty()) {
            ++i;
            continue;
        }
        if (!value.starts_with('>') && !value.starts_with('|')) {
            step(i, value);
            ++i;
            continue;
        }
        // The indent of the "run:" line bounds its block. With "run: |" at indent 4, lines at 6
        // are steps, and the next non-blank line at 4 or less ends the block.
        auto const run_indent = indent(lines[i]);
        std::size_t j = i + 1;
        for (; j < lines.size(); ++j) {
            // A blank line inside a block has no meaningful indent and must not end it.
            if (trim(lines[j]).empty()) continue;
            if (indent(lines[j]) <= run_indent) break;
            step(j, std::string(trim(lines[j])));
        }
        // Resumes at the line that ended the block, since that line may itself hold a "run:".
        i = j;
    }
    return out;
}

std::vector<Declared> policy_commands(std::string_view path, std::string_view text) {
    std::vector<Declared> out;
    auto const& pattern = backtick_span_regex();
    std::set<std::string, std::less<>> seen;
    auto const lines = text_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (auto const& match : pattern.find_all(lines[i])) {
            auto command = std::string(trim(group_text(match, 1)));
            auto const chars = decode_utf8(command);
            auto const end = std::find_if(chars.begin(), chars.end(), is_unicode_white_space);
            auto const word = encode_utf8(std::u32string(chars.begin(), end));
            if (word.empty()) continue;
            auto const lower = to_lower_ascii(word);
            if (std::find(kPolicyPrograms.begin(), kPolicyPrograms.end(), lower) == kPolicyPrograms.end()) continue;
            // The whole command is the key, so "npm test" on two lines is kept once, with the
            // first line, while "npm test" and "npm ci" are both kept. The set takes its own copy,
            // because command is moved right after.
            if (!seen.insert(command).second) continue;
            out.push_back({std::string(path), word, std::move(command), line_number(i), "policy command",
                           ClaimStatus::Verified});
        }
    }
    return out;
}

std::optional<std::string> bullet_text(std::string_view line) {
    auto const& pattern = bullet_regex();
    auto match = pattern.search(line);
    if (!match) return std::nullopt;
    auto text = std::string(trim(group_text(*match, 1)));
    // A marker followed by blanks only can still match the pattern, with a blank as its text; it
    // counts as no item.
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_imperative(std::string_view text) {
    auto const words = normalize_words(text);
    // The blanks around the phrase keep "only" from matching inside "commonly".
    for (auto phrase : kImperativePhrases)
        if (words.find(fmt::format(" {} ", phrase)) != std::string::npos) return true;
    // normalize_words puts a blank first even for empty input, so dropping one character is valid.
    // For a text without words, first is then empty.
    auto const rest = std::string_view(words).substr(1);
    auto const first = rest.substr(0, rest.find(' '));
    if (first.empty()) return false;
    return std::find(kImperativeVerbs.begin(), kImperativeVerbs.end(), first) != kImperativeVerbs.end();
}

}  // namespace ravel::project_context::evidence::generic
