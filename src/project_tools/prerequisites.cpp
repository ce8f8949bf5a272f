/*
 * Decides whether the tools a template needs are present, runs install commands, and checks a new
 * project's name and location. Lookups use the login shell's PATH, and check scripts and installs
 * run as child processes under a deadline. validate_prerequisites chains the name rules, the
 * folder checks and a lookup of the programs detect_required_tools names, and stops at the first
 * check that fails. Its failures come back as error text, while a missing tool in
 * check_template_prerequisites is just an entry with found set to false.
 */
#include "project_tools/prerequisites.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "process/child_environment.h"
#include "process/contained_spawn.h"
#include "process/login_path.h"
#include "process/subprocess.h"
#include "project_tools/scaffold_runner.h"

namespace ravel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// A check script gets as long as a tool lookup.
constexpr auto kCheckScriptDeadline = 10s;
/// An install may download a toolchain, but never holds its task for ever.
constexpr auto kInstallDeadline = 600s;

// Only the exit status counts: the streams go to null, so a script that reads input gets end of
// file and its output is dropped. An error from run_with_deadline, a timeout and a non-zero exit
// all give false.
bool check_script_succeeds(std::string const& script, std::string const& path_value) {
    SpawnOptions options;
    options.argv = {command_shell_program(), "-c", script};
    options.env = inherited_environment_with_path(path_value);
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    auto out = run_with_deadline(std::move(options), kCheckScriptDeadline);
    return out && !out->timed_out && out->status.success();
}

}  // namespace

// Results keep the order and number of the checks, duplicates included, and one PATH value serves
// the whole list.
std::vector<PrerequisiteResult> check_template_prerequisites(std::vector<PrerequisiteCheck> const& checks) {
    std::string const path_value = login_shell_path();
    std::vector<PrerequisiteResult> results;
    results.reserve(checks.size());
    for (auto const& check : checks) {
        // A space marks a script: "docker info" runs through the shell and is judged by its exit
        // status, while "docker" is looked up by name.
        bool const script = check.command.find(' ') != std::string::npos;
        bool const found = script ? check_script_succeeds(check.command, path_value)
                                  : tool_exists_in_login_shell(check.command, path_value);
        // A check that does not say whether it is required counts as required.
        results.push_back({check.command, check.label, found, check.required.value_or(true)});
    }
    return results;
}

// The error result is kept for a command that could not be run to an outcome. A non-zero exit or a
// timeout is an ordinary result with success set to false, so callers must look at both.
std::expected<InstallPrerequisiteResult, std::string> install_prerequisite(std::string const& command) {
    SpawnOptions options = login_shell_command(command);
    options.in = Stdio::Null;
    auto out = run_with_deadline(std::move(options), kInstallDeadline);
    if (!out) return std::unexpected("Failed to run install command: " + out.error().text());
    std::string const stdout_text = utf8_lossy(out->stdout_text);
    std::string const stderr_text = utf8_lossy(out->stderr_text);
    // Stdout comes first, then stderr on a new line. A stream holding only whitespace is left out,
    // so it adds no blank lines.
    std::string output;
    if (!trim(stdout_text).empty()) output = stdout_text;
    if (!trim(stderr_text).empty()) {
        if (!output.empty()) output += '\n';
        output += stderr_text;
    }
    // A timeout keeps what was printed and puts the note on the line after it; with no output the
    // note, "Install command timed out after 600s", stands alone.
    if (out->timed_out) {
        std::string note = fmt::format("Install command timed out after {}s", kInstallDeadline.count());
        std::string kept(trim(output));
        return InstallPrerequisiteResult{false, kept.empty() ? note : kept + "\n" + note};
    }
    return InstallPrerequisiteResult{out->status.success(), std::string(trim(output))};
}

// A word with "=" anywhere in it is skipped, so "CI=1 npm install" gives "npm". A command with no
// other word gives nullopt.
std::optional<std::string> first_word(std::string_view command) {
    for (auto& word : split_command_words(command))
        if (word.find('=') == std::string::npos) return std::move(word);
    return std::nullopt;
}

// The set merges repeats: "npm install" and "npm run build" add one "npm" between them.
std::set<std::string> detect_required_tools(TemplateEntry const& entry) {
    std::set<std::string> tools;
    auto add = [&](std::string_view command) {
        if (auto word = first_word(command)) tools.insert(std::move(*word));
    };
    add(entry.install_command);
    if (entry.cli_command) add(*entry.cli_command);
    if (entry.post_commands)
        for (auto const& c : *entry.post_commands) add(c);
    // The creation flows run git themselves, whatever the template's commands are.
    tools.insert("git");
    return tools;
}

std::expected<void, std::string> validate_project_name(std::string_view name) {
    if (name.empty()) return std::unexpected(std::string("Project name cannot be empty"));
    // The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
    // refused.
    if (name.size() > 255) return std::unexpected(std::string("Project name too long"));
    if (name.front() == '-' || name.front() == '.')
        return std::unexpected(std::string("Project name must start with an alphanumeric character"));
    // Steps by code point, so a multi-byte letter is tested once as a whole. The loop relies on
    // cp.length being at least 1 to move on.
    for (std::size_t i = 0; i < name.size();) {
        auto const cp = code_point_at(name, i);
        bool const ok = is_alphanumeric(cp.value) || cp.value == '-' || cp.value == '_' || cp.value == '.';
        if (!ok)
            return std::unexpected(std::string(
                "Project name must contain only alphanumeric characters, hyphens, underscores, and dots"));
        i += cp.length;
    }
    return {};
}

std::expected<void, std::string> validate_prerequisites(Shell& app, std::string const& project_name,
                                                        std::string const& parent_dir,
                                                        std::string const& project_dir,
                                                        std::optional<TemplateEntry> const& entry) {
    emit_progress_detail(app, "validate", "in_progress", std::nullopt, std::nullopt);
    if (auto named = validate_project_name(project_name); !named) return named;

    std::error_code ec;
    if (!fs::is_directory(parent_dir, ec)) {
        emit_progress_detail(app, "validate", "error", std::string("Parent directory does not exist"), std::nullopt);
        return std::unexpected("Parent directory does not exist: " + parent_dir);
    }
    // lstat does not follow links, so even a dangling symlink counts as a taken name.
    struct stat st {};
    if (::lstat(project_dir.c_str(), &st) == 0) {
        emit_progress_detail(app, "validate", "error", std::string("A folder with this name already exists"),
                             std::nullopt);
        return std::unexpected(fmt::format("A folder named '{}' already exists at {}", project_name, parent_dir));
    }

    std::string const path_value = refresh_login_shell_path();
    if (entry) {
        // Missing tools are gathered before failing, so one message names them all, in the set's
        // sorted order.
        std::vector<std::string> missing;
        for (auto const& tool : detect_required_tools(*entry))
            if (!tool_exists_in_login_shell(tool, path_value)) missing.push_back(tool);
        if (!missing.empty()) {
            std::string const message =
                fmt::format("Required tools not found: {}. Please install them first.", join(missing, ", "));
            emit_progress_detail(app, "validate", "error", message, std::nullopt);
            return std::unexpected(message);
        }
    } else if (!tool_exists_in_login_shell("git", path_value)) {
        emit_progress_detail(app, "validate", "error", std::string("Git is not installed"), std::nullopt);
        return std::unexpected(std::string("Git is not installed. Please install Git first."));
    }
    emit_progress_detail(app, "validate", "done", std::nullopt, std::nullopt);
    return {};
}

}  // namespace ravel
