// The slash commands a session's agent offers: custom commands and skills
// read from Markdown files of the project and the user's home, the
// application's built-in commands and the agent's terminal-only commands;
// and the front-matter reader those files share with skill expansion. A
// command or skill file is read only when it is a regular file of at most
// 1 MiB in UTF-8; any other is left out of the list.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel::agent_config {

/// One entry of the slash-command list.
struct SlashCommand {
    std::string name;
    std::string description;
    std::string category;  ///< "skill", "built-in" or "cli-only"
    std::optional<std::string> source_path;
    std::optional<std::string> argument_hint;
    std::optional<std::string> model;
    bool user_invocable = true;
};

/// A file's front matter (keys lower-cased) and the text after it.
struct Frontmatter {
    std::map<std::string, std::string> values;
    std::string_view body;  ///< a slice of the text given to parse_frontmatter

    std::optional<std::string> get(std::string_view key) const;
};

/// Reads the "---" block at the start of text line by line ("key: value").
/// Text without a closed block has no front matter and is all body.
Frontmatter parse_frontmatter(std::string_view text);

std::vector<SlashCommand> builtin_commands();
std::vector<SlashCommand> cli_only_commands();
std::vector<SlashCommand> codex_cli_only_commands();

/// The Markdown files of a commands folder (not its subfolders); names
/// already taken are skipped, new ones taken.
std::vector<SlashCommand> scan_command_dir(std::filesystem::path const& dir, std::set<std::string>& taken);
/// The SKILL.md of each subfolder of a skills folder, the same way.
std::vector<SlashCommand> scan_skills_dir(std::filesystem::path const& dir, std::set<std::string>& taken);

/// Every command for a session of agent_id in project_path, sorted: file
/// entries, then built-in, then terminal-only, each by name. home is the
/// user's home folder (empty: relative to the working directory).
std::vector<SlashCommand> discover_commands(std::string const& project_path, std::optional<std::string> const& agent_id,
                                            std::filesystem::path const& home);

}  // namespace ravel::agent_config

namespace ravel::json {

template <>
struct RecordSpec<agent_config::SlashCommand> {
    using S = agent_config::SlashCommand;
    static constexpr std::string_view name = "SlashCommand";
    static constexpr FieldSpec fields[] = {
        required<&S::name>("name"),
        required<&S::description>("description"),
        required<&S::category>("category"),
        optional<&S::source_path>("source_path"),
        optional<&S::argument_hint>("argument_hint"),
        optional<&S::model>("model"),
        required<&S::user_invocable>("user_invocable"),
    };
};

}  // namespace ravel::json
