// A skill or custom-command file turned into the prompt sent to the agent:
// read only from the project's or the user's .claude folder, its inline
// commands ("!`command`") run and replaced by their output, its argument,
// session and folder placeholders filled in.
//
// Inline commands come from files a cloned project can ship, so they never
// reach a shell: the text is split into words (single and double quotes
// honoured, nothing expanded) and only a short list of reading programs is
// started, without shell syntax and without the options that would run
// other programs or write files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::agents {
class ProcessRegistrar;
}  // namespace ravel::agents

namespace ravel::agent_config {

/// The ledger one-shot runs are recorded in (see oneshot_supervisor.h).
using OneshotLedger = agents::ProcessRegistrar;

/// The prompt of a skill with the settings of its front matter.
struct ExpandedSkill {
    std::string prompt;
    std::optional<std::vector<std::string>> allowed_tools;
    std::optional<std::string> model;
    bool context_fork = false;
};

/// The program and arguments of an inline command, or why it is refused.
std::expected<std::vector<std::string>, std::string> parse_template_command(std::string_view command_text);
/// parse_template_command without its words.
std::expected<void, std::string> validate_template_command(std::string_view command_text);

/// Runs one inline command in the project under the repository mutation
/// guard (10 s); the text that takes its place: its trimmed standard output,
/// "[blocked: {}]" or "[command error: {}]". Never fails.
std::string execute_shell_command(AppState& state, TaskPool& pool, std::shared_ptr<OneshotLedger> ledger,
                                  std::string const& command_text, std::string const& project_path);

/// Runs an inline command's text and answers what replaces it.
using InlineCommandRunner = std::function<std::string(std::string const& command_text)>;

/// Expands source_path (which must lie below home/.claude or the project's
/// .claude) with the user's arguments.
std::expected<ExpandedSkill, std::string> expand_skill(std::string const& project_path, std::string const& source_path,
                                                       std::string const& arguments, std::string const& cli_session_id,
                                                       std::filesystem::path const& home,
                                                       InlineCommandRunner const& run_inline);

}  // namespace ravel::agent_config

namespace ravel::json {

template <>
struct RecordSpec<agent_config::ExpandedSkill> {
    using E = agent_config::ExpandedSkill;
    static constexpr std::string_view name = "ExpandedSkill";
    static constexpr FieldSpec fields[] = {
        required<&E::prompt>("prompt"),
        optional<&E::allowed_tools>("allowed_tools"),
        optional<&E::model>("model"),
        required<&E::context_fork>("context_fork"),
    };
};

}  // namespace ravel::json
