// What a free text (a prompt, a plan) says about the task: the paths it
// mentions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel::project_context {

/// The task read from a text.
struct TaskInput {
    std::string task_text;                     ///< the text, trimmed
    std::vector<std::string> mentioned_paths;  ///< in order of first mention, no repeats
};

/// The task of a text. A mentioned path is a word (quotes, backticks,
/// brackets and trailing punctuation removed) that contains a "/" or ends in
/// a file extension, and is not a URL, an option or "." / "..".
TaskInput extract_task_input(std::string_view text);

}  // namespace ravel::project_context
