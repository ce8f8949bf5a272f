#include "project_context/task_input.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace ravel::project_context {

namespace {

bool is_word_break(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view strip_wrapping(std::string_view word) {
    constexpr std::string_view kLeading = "\"'`([{<*";
    constexpr std::string_view kTrailing = "\"'`)]}>*,;:.!?";
    while (!word.empty() && kLeading.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kTrailing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // "path:12" or "path:12:3" as compilers print locations.
    while (!word.empty()) {
        std::size_t const colon = word.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == word.size()) break;
        std::string_view const tail = word.substr(colon + 1);
        if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
        word = word.substr(0, colon);
    }
    return word;
}

// "name.ext" with an extension of 1 to 8 letters or digits, one letter at least.
bool has_file_extension(std::string_view word) {
    std::size_t const dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == word.size()) return false;
    std::string_view const ext = word.substr(dot + 1);
    if (ext.size() > 8) return false;
    bool letter = false;
    for (char c : ext) {
        if (std::isalpha(static_cast<unsigned char>(c))) letter = true;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return letter;
}

bool looks_like_path(std::string_view word) {
    if (word.empty() || word == "." || word == ".." || word.starts_with('-')) return false;
    if (word.find("://") != std::string_view::npos) return false;
    if (word.find_first_of("=\\|$") != std::string_view::npos) return false;
    if (word.find('/') != std::string_view::npos) return word != "/" && word.find("//") == std::string_view::npos;
    return has_file_extension(word);
}

}  // namespace

TaskInput extract_task_input(std::string_view text) {
    TaskInput input;
    input.task_text = std::string(trim(text));
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_word_break(text[i])) ++i;
        std::size_t const start = i;
        while (i < text.size() && !is_word_break(text[i])) ++i;
        std::string_view const word = strip_wrapping(text.substr(start, i - start));
        if (!looks_like_path(word)) continue;
        std::string path(word);
        if (std::find(input.mentioned_paths.begin(), input.mentioned_paths.end(), path) == input.mentioned_paths.end())
            input.mentioned_paths.push_back(std::move(path));
    }
    return input;
}

}  // namespace ravel::project_context
