/*
 * Pulls three kinds of keys out of a prompt: file paths, code identifiers and lower-case terms.
 * Code is masked first so that it yields nothing, then the text is read three times, split by a
 * different rule each time. Each list keeps first-seen order without duplicates, but the lists are
 * independent: src/recall/brief.cpp is one path and also gives the terms recall and brief. The tag
 * dictionary only decides about words shorter than four bytes.
 */
#include "recall/enricher/entity_extraction.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/text.h"
#include "recall/index/db_access.h"
#include "recall/vault/recall_text.h"

namespace ravel::recall::enricher {

namespace {

// The size must match the entries: a spare slot would be an empty string, which every token starts
// with, so and/or would pass as a path.
constexpr std::array<std::string_view, 20> kPathPrefixes = {
    "src/",    "tests/",  "docs/",   "lib/",     "app/", "pages/", "components/", "hooks/",     "api/",     "server/",
    "client/", "config/", "scripts/", "internal/", "pkg/", "cmd/",  "src-tauri/", "examples/", "supabase/", "migrations/"};
constexpr std::array<std::string_view, 22> kPathExtensions = {"rs",  "ts",  "js",   "md",   "py",   "go",   "kt",   "sh",
                                                              "tsx", "jsx", "yml",  "css",  "sql",  "cfg",  "json", "toml",
                                                              "yaml", "java", "scss", "html", "lock", "swift"};
constexpr std::array<std::string_view, 41> kStopWords = {
    "with", "from", "into",  "that",  "this", "these", "those", "have",  "were",   "what", "when",
    "where", "which", "while", "will", "would", "should", "could", "than", "then", "your", "they",
    "them", "their", "ours", "some", "uses", "using", "used", "make", "made", "makes", "gets",
    "still", "very", "just", "also", "such", "said", "says", "seen"};

bool contains(auto const& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Appends value unless it was seen before.
void add_once(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string value) {
    if (seen.insert(value).second) out.push_back(std::move(value));
}

// Colons and square brackets do not split a token; trim_path_punctuation takes them off its ends.
// The backtick needs no case, since mask_code has already blanked it.
bool path_separator(char32_t c) {
    switch (c) {
    case '!': case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>': case '?': return true;
    default: return is_white_space(c);
    }
}

// Without this, "web/a.ts." would show an empty extension after its last dot and be refused;
// trimmed, it passes by "ts".
std::string_view trim_path_punctuation(std::string_view token) {
    auto const strip = [](char c) { return c == '(' || c == ')' || c == '.' || c == ':' || c == '[' || c == ']'; };
    while (!token.empty() && strip(token.front())) token.remove_prefix(1);
    while (!token.empty() && strip(token.back())) token.remove_suffix(1);
    return token;
}

// A slash is required, so a bare brief.cpp is no path. and/or has one but fails on prefix and
// extension, while web/main.go passes by its extension. Prefixes and extensions are matched
// case-sensitively.
bool looks_like_path(std::string_view token) {
    if (token.find('/') == std::string_view::npos || token.find("://") != std::string_view::npos) return false;
    if (to_lower_ascii(token.substr(0, 4)) == "http") return false;
    if (token.starts_with('/') || token.starts_with("./") || token.starts_with("../")) return true;
    for (auto prefix : kPathPrefixes)
        if (token.starts_with(prefix)) return true;
    auto const dot = token.rfind('.');
    return dot != std::string_view::npos && contains(kPathExtensions, token.substr(dot + 1));
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The word must not be empty, as front() is read at once. TaskPool passes at the step from k to P;
// Hello has no step from small letter to capital, and neither has HTTPServer.
bool is_identifier(std::string_view word) {
    if (word.front() != '_' && word.find('_') != std::string_view::npos) return true;  // snake_case
    if (!ascii_upper(word.front())) return false;
    bool hump = false;
    for (std::size_t i = 1; i < word.size(); ++i) {
        char const c = word[i];
        if (!ascii_upper(c) && !ascii_lower(c) && !ascii_digit(c)) return false;
        if (ascii_lower(word[i - 1]) && ascii_upper(c)) hump = true;
    }
    return hump;
}

}  // namespace

// Overwrites code with spaces byte for byte and keeps newlines, so lines stay in place and the
// words around the code do not join: the five bytes of `a_b` become five spaces. A fence left open
// masks everything to the end.
std::string mask_code(std::string_view prompt) {
    std::string out(prompt);
    bool in_fence = false;
    char fence_char = 0;
    bool in_code = false;
    for (std::size_t i = 0; i < out.size();) {
        char const c = out[i];
        bool const line_start = i == 0 || prompt[i - 1] == '\n';
        // A fence counts only at the very start of a line and closes only with its own character:
        // a ~~~ line inside a ``` block is blanked but leaves the block open.
        if (line_start && (c == '`' || c == '~') && i + 2 < out.size() && prompt[i + 1] == c && prompt[i + 2] == c) {
            if (!in_fence) {
                in_fence = true;
                fence_char = c;
            } else if (c == fence_char) {
                in_fence = false;
            }
            in_code = false;
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
            continue;
        }
        if (c == '\n') {
            // Inline code ends with its line, so a stray backtick masks no more than the rest of
            // that line.
            in_code = false;
        } else if (in_fence) {
            out[i] = ' ';
        } else if (c == '`') {
            out[i] = ' ';
            in_code = !in_code;
        } else if (in_code) {
            out[i] = ' ';
        }
        ++i;
    }
    return out;
}

Entities extract(std::string_view prompt, std::vector<std::string> const& tags) {
    std::string const masked = mask_code(prompt);
    Entities out;
    std::unordered_set<std::string> seen_paths, seen_identifiers, seen_terms;

    for (auto token : runs_of(masked, [](char32_t c) { return !path_separator(c); })) {
        if (token.size() < 3) continue;
        token = trim_path_punctuation(token);
        if (token.empty() || !looks_like_path(token)) continue;
        std::string path(token);
        // Done before the duplicate check, so src/a\b.ts and src/a/b.ts count as one path.
        std::replace(path.begin(), path.end(), '\\', '/');
        add_once(out.paths, seen_paths, std::move(path));
    }

    for (auto word : runs_of(masked, [](char32_t c) { return c == '_' || is_letter_or_digit(c); })) {
        if (word.size() >= 3 && is_identifier(word)) add_once(out.identifiers, seen_identifiers, std::string(word));
    }

    for (auto word : runs_of(masked, [](char32_t c) { return c == '-' || is_letter_or_digit(c); })) {
        std::string term = to_lower_ascii(word);
        bool keep = false;
        // Length is in bytes. "with" falls to the stop words and "2024" to the digit test, while
        // "API" becomes "api" and stays only if the tags hold exactly that.
        if (term.size() >= 4)
            keep = !contains(kStopWords, term) && !std::all_of(term.begin(), term.end(), ascii_digit);
        else
            keep = contains(tags, term);
        if (keep) add_once(out.terms, seen_terms, std::move(term));
    }
    return out;
}

RecallResult<std::vector<std::string>> load_tag_dictionary(Database& db, std::int64_t vault_id) {
    auto guard = TRY(lock_database(db));
    // There is no ORDER BY, so which 500 tags come back from a vault with more is unspecified.
    auto stmt = guard->prepare(
        "SELECT DISTINCT t.tag\n           FROM recall_note_tags t\n           JOIN recall_notes n ON n.id = t.note_id\n"
        "          WHERE n.vault_id = ?1 LIMIT 500");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto bound = stmt->bind(1, vault_id); !bound) return std::unexpected(db_failure(bound.error()));
    std::vector<std::string> tags;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) break;
        if (stmt->column_type(0) == SQLITE_TEXT) tags.push_back(stmt->column_text(0));
    }
    return tags;
}

}  // namespace ravel::recall::enricher
