/*
 * Breaks UTF-8 text into lower-cased forms, words, tokens and command spans that other stages
 * compare. tokenize builds on alnum_runs and lower, and its sorted, distinct output lets callers
 * search by bisection or compare whole token lists for equality. The installer and mention tests
 * are substring searches over lower-cased text. words returns views into its argument, so that
 * text must outlive them.
 */
#include "project_context/compiler_text.h"

#include <algorithm>
#include <array>

#include "core/regex.h"
#include "core/text.h"
#include "core/unicode.h"
#include "project_context/task_input.h"

namespace ravel::project_context::text {

namespace {

// Both expressions are built on the first call and then shared; initialization of function-local
// statics is thread-safe.
Regex const& run_regex(bool underscore_joins) {
    static Regex const letters_digits = Regex::fixed(R"([\p{L}\p{N}]+)");
    static Regex const with_underscore = Regex::fixed(R"([\p{L}\p{N}_]+)");
    return underscore_joins ? with_underscore : letters_digits;
}

// Looked up with lower-cased words, so entries must be lower case. The stated size must match the
// list: a larger one would pad the table with empty strings, a smaller one fails to compile.
constexpr std::array<std::string_view, 26> kCommandWords = {
    "sh",   "gh",    "npm",  "npx",   "git",   "tsc",    "zsh",    "pnpm",   "yarn",    "node",     "make",       "jest",
    "bash", "cargo", "cmake", "tauri", "rustc", "python", "vitest", "pytest", "eslint", "docker", "python3", "sqlite3",
    "prettier", "powershell"};

constexpr std::array<std::string_view, 22> kStopWords = {"a",  "an", "is", "to",  "of",  "in",  "on",   "or",
                                                         "it", "be", "by", "at",  "as",  "the", "are",  "was",
                                                         "for", "and", "were", "this", "that", "with"};

template <std::size_t N>
bool in(std::array<std::string_view, N> const& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace

std::string lower(std::string_view text) {
    // Ill-formed bytes are kept as they were; each well-formed run between
    // them is lower-cased as a whole.
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        CodePoint const cp = code_point_at(text, i);
        // The length separates an ill-formed byte from a genuine U+FFFD in the text, which takes
        // three bytes in UTF-8 and is treated like any other character.
        if (cp.value == 0xFFFD && cp.length == 1) {
            out += unicode_full_lower(text.substr(run, i - run));
            out += text[i];
            run = ++i;
        } else {
            i += cp.length;
        }
    }
    // Flushes what follows the last ill-formed byte, which is the whole text when there was none.
    out += unicode_full_lower(text.substr(run));
    return out;
}

std::size_t char_count(std::string_view text) { return utf8_char_count(text); }

std::string_view first_chars(std::string_view text, std::size_t max_chars) { return utf8_char_prefix(text, max_chars); }

bool is_space(char32_t cp) { return is_unicode_white_space(cp); }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        // Remembers where the character began, so that a word ends before the white space that
        // closes it, however many bytes that takes.
        std::size_t const at = i;
        CodePoint const cp = code_point_at(text, i);
        i += cp.length;
        if (is_space(cp.value)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::vector<std::string_view> alnum_runs(std::string_view text, bool underscore_joins) {
    std::vector<std::string_view> out;
    for (auto const& match : run_regex(underscore_joins).find_all(text)) out.push_back(match.text());
    return out;
}

bool is_numeric(std::string_view text) {
    static Regex const numeric = Regex::fixed(R"(^\p{N}+$)");
    return !text.empty() && numeric.matches(text);
}

bool is_command_word(std::string_view lowered_word) { return in(kCommandWords, lowered_word); }

// "Run the pre-commit tests" gives "commit", "pre", "run", "tests": the hyphen splits, the stop
// word goes and the order is alphabetical.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view run : alnum_runs(text, true)) {
        // Counts bytes, so a lone ASCII letter is dropped while a lone "é", two bytes long, stays.
        if (run.size() < 2) continue;
        std::string token = lower(run);
        if (in(kStopWords, token)) continue;
        out.push_back(std::move(token));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Splits at backticks, so odd-numbered pieces lie inside a pair. In "use `npm test` or `foo`"
// piece 1 is "npm test" and is taken; piece 3 is "foo", a single word that is no command word, and
// is skipped.
std::vector<std::string> commands_in(std::string_view text) {
    std::vector<std::string> out;
    std::size_t piece = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t const tick = text.find('`', start);
        if (tick == std::string_view::npos) break;  // the last piece is never a closed span
        if (piece % 2 == 1) {
            std::string_view const span = trim(text.substr(start, tick - start));
            if (!span.empty()) {
                auto const ws = words(span);
                bool const command = ws.size() >= 2 || (ws.size() == 1 && is_command_word(lower(ws.front())));
                // Repeats are recognized by exact text; differences in case or inner spacing keep
                // both.
                if (command && std::find(out.begin(), out.end(), span) == out.end()) out.emplace_back(span);
            }
        }
        ++piece;
        start = tick + 1;
    }
    return out;
}

bool is_installer_shaped(std::string_view text) {
    std::string const t = lower(text);
    auto has = [&](std::string_view needle) { return t.find(needle) != std::string::npos; };
    // A download alone is not enough: it needs a pipe into a shell or the word "install" somewhere
    // in the text. The patterns below count by themselves.
    if ((has("curl ") || has("wget ")) && (has("| sh") || has("| bash") || has("|sh") || has("|bash") || has("install")))
        return true;
    return has("iwr ") || has("invoke-webrequest") || has("install.sh");
}

// The caller must pass the word in lower case, since just the task's side is converted. It matches
// inside longer words, so "install" is also found in "uninstall".
bool task_mentions(TaskInput const& task, std::string_view word) {
    if (lower(task.text).find(word) != std::string::npos) return true;
    for (auto const* list : {&task.terms, &task.commands})
        for (auto const& entry : *list)
            if (lower(entry).find(word) != std::string::npos) return true;
    return false;
}

}  // namespace ravel::project_context::text
