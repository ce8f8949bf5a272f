/*
 * Tests whether the concrete-looking words of a note body occur in the commit it was made from.
 * extract_tokens cuts the body into words and keeps those that fact_like accepts; check then
 * searches for them in one text built from the paths and the added and removed lines. Both sides
 * are lowered, so case does not matter. The commit message is not evidence: an identifier found
 * only there is flagged.
 */
#include "recall/harvester/fidelity.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "git/output_text.h"
#include "recall/git/commit_reader.h"
#include "recall/vault/recall_text.h"

namespace ravel::recall::harvester {

namespace {

// The body with fenced blocks (and their fence lines) as empty lines.
std::string without_fenced_code(std::string_view body) {
    std::string out;
    bool inside = false;
    bool first = true;
    for (auto line : git::split_lines(body)) {
        // Written before the fence test, so dropped lines still leave their line break and words
        // on either side stay apart.
        if (!first) out += '\n';
        first = false;
        auto const text = trim_start(line);
        if (text.starts_with("```") || text.starts_with("~~~")) {
            // Either marker opens or closes a block, and a block left open drops the rest of the
            // body.
            inside = !inside;
            continue;
        }
        if (!inside) out += line;
    }
    return out;
}

// The characters '/', '.' and '_' are not separators, because paths and identifiers must stay
// whole for fact_like.
bool word_separator(char32_t c) {
    switch (c) {
    case '!': case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>': case '?': case 0x2019:
        return true;
    default: return is_white_space(c);
    }
}

bool all_chars(std::string_view text, auto keep) {
    auto const chars = text_chars(text);
    return std::all_of(chars.begin(), chars.end(), [&](TextChar const& c) { return keep(c.value); });
}

// Needs a non-empty word, since it reads the first character. Accepted are "db/store.cpp" (slash
// and dot), "src/core", "note_id", "HarvestLoops" (a capital, then both cases) and "commit.files";
// "Harvest" is not.
bool fact_like(std::string_view w) {
    bool const slash = w.find('/') != std::string_view::npos;
    bool const dot = w.find('.') != std::string_view::npos;
    if (slash && dot) return true;
    if (slash && (w.find("src/") != std::string_view::npos || w.find("tests/") != std::string_view::npos)) return true;
    if (w.find('_') != std::string_view::npos && all_chars(w, [](char32_t c) { return c == '_' || is_letter_or_digit(c); }))
        return true;
    if (w.front() >= 'A' && w.front() <= 'Z') {
        auto const rest = w.substr(1);
        bool const lower = std::any_of(rest.begin(), rest.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        bool const upper = std::any_of(rest.begin(), rest.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (lower && upper) return true;
    }
    if (dot) {
        std::size_t parts = 0;
        for (std::size_t start = 0;;) {
            auto const end = w.find('.', start);
            auto const part = w.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            // An empty part rejects words such as "wait..what".
            if (part.empty() || !all_chars(part, [](char32_t c) { return c == '_' || is_letter_or_digit(c); }))
                return false;
            ++parts;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return parts >= 2;
    }
    return false;
}

}  // namespace

std::vector<std::string> extract_tokens(std::string_view body) {
    std::string text = without_fenced_code(body);
    // Inline code loses its backticks, so a quoted identifier is tested as a bare word.
    std::replace(text.begin(), text.end(), '`', ' ');
    std::vector<std::string> tokens;
    std::unordered_set<std::string> seen;
    for (auto word : runs_of(text, [](char32_t c) { return !word_separator(c); })) {
        auto const strip = [](char c) { return c == '.' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}'; };
        while (!word.empty() && strip(word.front())) word.remove_prefix(1);
        while (!word.empty() && strip(word.back())) word.remove_suffix(1);
        // The length test also keeps words stripped to nothing away from fact_like.
        if (word.size() < 3 || !fact_like(word)) continue;
        auto token = to_lower_ascii(word);
        if (seen.insert(token).second) tokens.push_back(std::move(token));
    }
    return tokens;
}

FidelityReport check(std::string_view body, CommitInfo const& commit) {
    FidelityReport report;
    auto const tokens = extract_tokens(body);
    if (tokens.empty()) return report;
    std::string evidence;
    for (auto const& file : commit.files) {
        // The line break after each piece keeps a token from matching across two lines, as tokens
        // hold no white space.
        evidence += to_lower_ascii(file.path) + "\n";
        for (auto const& line : file.added_lines) evidence += to_lower_ascii(line) + "\n";
        for (auto const& line : file.removed_lines) evidence += to_lower_ascii(line) + "\n";
    }
    // A substring is enough: "note_id" is verified by "vault_note_id".
    for (auto const& token : tokens)
        (evidence.find(token) != std::string::npos ? report.verified_tokens : report.flagged_tokens).push_back(token);
    report.is_flagged = !report.flagged_tokens.empty();
    return report;
}

}  // namespace ravel::recall::harvester
