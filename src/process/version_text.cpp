/*
 * Cuts a program's output into words and tries them from last to first, answering with the first
 * one that reads as a version. Words and parts are views into the input, so text is copied only
 * once a match is built.
 */
#include "process/version_text.h"

#include <algorithm>
#include <vector>

namespace ravel {

namespace {

bool cli_version_part_ok(std::string_view part, bool digits_only) {
    // all_of is true for an empty range, so without this check "1." would pass with an empty
    // second part.
    if (part.empty()) return false;
    return std::all_of(part.begin(), part.end(), [&](char c) {
        bool digit = c >= '0' && c <= '9';
        if (digits_only) return digit;
        return digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-';
    });
}

bool cli_version_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> parse_cli_version(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && cli_version_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !cli_version_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    // For "codex-cli 0.46.0" the number is tried first and "codex-cli" is never looked at.
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
        std::string_view word = *w;
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        std::vector<std::string_view> parts;
        std::size_t pos = 0;
        while (true) {
            auto dot = word.find('.', pos);
            parts.push_back(word.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
            if (dot == std::string_view::npos) break;
            pos = dot + 1;
        }
        if (parts.size() < 2 || !cli_version_part_ok(parts[0], true) || !cli_version_part_ok(parts[1], false)) continue;
        if (parts.size() >= 3 && !cli_version_part_ok(parts[2], false)) continue;
        std::string out = std::string(parts[0]) + "." + std::string(parts[1]);
        if (parts.size() >= 3) out += "." + std::string(parts[2]);
        return out;
    }
    return std::nullopt;
}

}  // namespace ravel
