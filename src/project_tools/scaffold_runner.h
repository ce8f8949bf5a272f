// The small runner the project-creation flows and template verification
// share: programs and allow-listed shell lines on the login-shell PATH under
// a deadline, output summaries, the non-fatal install step, and the
// "scaffold-progress" event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel {

class Shell;

/// What a command that ran to its end produced.
struct CmdOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;  ///< absent when a signal ended it
    bool success = false;

    /// Standard error then standard output, trimmed, cut to the last lines.
    std::string summary(std::size_t max_lines) const;
    /// "{label} (exit code {n})", -1 without an exit code.
    std::string error_msg(std::string_view label) const;
};

/// What the three project-creation commands answer.
struct ScaffoldResult {
    std::string project_path;
    std::string project_name;
    std::string template_id;
    std::vector<std::string> warnings;
};

/// Runs program with args in cwd on the login-shell PATH; fails only when it
/// cannot start or passes the deadline.
std::expected<CmdOutput, std::string> run_command(std::string const& program, std::vector<std::string> const& args,
                                                  std::string const& cwd, unsigned timeout_seconds);

/// Runs an allow-listed command line through "sh -c".
std::expected<CmdOutput, std::string> run_shell(std::string const& command, std::string const& cwd,
                                                unsigned timeout_seconds);

/// Accepts a line whose first program is one of the scaffold programs.
std::expected<void, std::string> validate_shell_command(std::string_view command);

/// The install step of a flow: its warnings (none or one); never fails.
std::vector<std::string> run_install(Shell& app, std::string const& install_command, std::string const& project_path);

/// The pieces of a command line split at Unicode white space and at the given
/// separator characters, empty pieces dropped.
std::vector<std::string> split_command_words(std::string_view text, std::string_view separators = {});

/// text with every occurrence of placeholder replaced by value.
std::string replace_placeholder(std::string text, std::string_view placeholder, std::string_view value);

/// Emits "scaffold-progress" {step, status, error?, output?}.
void emit_progress_detail(Shell& app, std::string_view step, std::string_view status,
                          std::optional<std::string> const& error, std::optional<std::string> const& output);

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<ScaffoldResult> {
    using S = ScaffoldResult;
    static constexpr std::string_view name = "ScaffoldResult";
    static constexpr FieldSpec fields[] = {
        required<&S::project_path>("project_path"),
        required<&S::project_name>("project_name"),
        required<&S::template_id>("template_id"),
        required<&S::warnings>("warnings"),
    };
};

}  // namespace ravel::json
