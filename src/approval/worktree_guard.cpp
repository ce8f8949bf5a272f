#include "approval/worktree_guard.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel::approval {

namespace {

std::string_view guard_trim_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// A word character glues an occurrence to its neighbour; everything else
// (every non-ASCII byte included) is a boundary.
bool guard_is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool guard_occurs_as_whole(std::string_view command, std::string_view pattern) {
    for (std::size_t from = 0; from <= command.size();) {
        std::size_t at = command.find(pattern, from);
        if (at == std::string_view::npos) return false;
        std::size_t end = at + pattern.size();
        bool before_ok = at == 0 || !guard_is_word_byte(command[at - 1]);
        bool after_ok = end == command.size() || !guard_is_word_byte(command[end]);
        if (before_ok && after_ok) return true;
        from = at + 1;
    }
    return false;
}

}  // namespace

std::vector<std::string> load_guard_patterns(std::string const& project_path) {
    // The project's file, which anything running in the project may have
    // replaced: only a regular file is read, never a pipe waited on (the
    // approval waits on this read), and at most a bound of it.
    auto read = read_regular_file_within(std::filesystem::path(project_path) / ".ravelthorn" / "handover.md",
                                         kGuardFileMaxBytes);
    if (!read) return {};
    std::string const text = std::move(*read);
    if (!is_valid_utf8(text)) return {};

    std::string_view rest = text;
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());

    auto next_line = [&rest]() -> std::optional<std::string_view> {
        if (rest.empty()) return std::nullopt;
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };

    auto first = next_line();
    if (!first || trim(*first) != "---") return {};

    std::vector<std::string> patterns;
    bool open = false;
    while (auto raw = next_line()) {
        std::string_view line = trim(*raw);
        if (line == "---") return patterns;
        if (line == "guard:") {
            open = true;
            continue;
        }
        if (!open) {
            if (line.starts_with("guard:")) open = true;
            continue;
        }
        if (line.empty()) continue;
        if (!line.starts_with('-')) {
            open = false;
            continue;
        }
        std::string_view item = trim(line.substr(1));
        item = guard_trim_char(item, '"');
        item = guard_trim_char(item, '\'');
        item = trim(item);
        if (!item.empty()) patterns.emplace_back(item);
    }
    return {};  // the front matter never closed
}

std::optional<std::string> worktree_guard_decision(std::string_view command, std::vector<std::string> const& patterns,
                                                   std::string const& primary_checkout) {
    std::string const normalized_command = normalize_whitespace(command);
    for (std::string const& pattern : patterns) {
        std::string const normalized = normalize_whitespace(pattern);
        if (normalized.empty()) continue;
        if (guard_occurs_as_whole(normalized_command, normalized))
            return fmt::format(
                "\"{}\" is declared as a post-merge action for this project (.ravelthorn/handover.md) and must not "
                "run from an isolated worktree \u2014 worktree state can lag deployed truth. Merge the branch first; "
                "the post-merge handover flow then runs it from the primary checkout ({}). Do not rework the command "
                "to bypass this \u2014 report it to the user instead.",
                pattern, primary_checkout);
    }
    return std::nullopt;
}

std::optional<std::string> extract_acp_command(Json const& tool_call) {
    if (!tool_call.is_object()) return std::nullopt;
    auto raw = tool_call.find("rawInput");
    if (raw == tool_call.end() || !raw->is_object()) return std::nullopt;
    auto command = raw->find("command");
    if (command == raw->end()) return std::nullopt;
    if (command->is_string()) return command->get<std::string>();
    if (!command->is_array()) return std::nullopt;
    std::string joined;
    bool any = false;
    for (Json const& element : *command) {
        if (!element.is_string()) continue;
        if (any) joined.push_back(' ');
        joined += element.get_ref<std::string const&>();
        any = true;
    }
    if (!any) return std::nullopt;
    return joined;
}

}  // namespace ravel::approval
