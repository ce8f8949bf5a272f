/*
 * Creates a project either by cloning a template repository or by running a generator command,
 * then installs, verifies, documents and commits it. Both flows load the registry, validate first
 * and report each stage through emit_progress_detail. Errors up to the point where the project's
 * files are in place end the flow; later steps only add to a list of warnings returned in
 * ScaffoldResult. The order matters, because CLAUDE.md and the telemetry files must exist before
 * the closing commit picks them up.
 */
#include "project_tools/scaffold_flows.h"

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "monitoring/telemetry_bootstrap.h"
#include "project_tools/prerequisites.h"
#include "project_tools/template_registry.h"
#include "project_tools/template_verification.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

// Each limit covers one command, not a whole flow: three post commands may take up to 540 seconds
// together.
constexpr unsigned kTemplateCloneTimeoutSeconds = 120;
constexpr unsigned kGenerateTimeoutSeconds = 120;
constexpr unsigned kPostCommandTimeoutSeconds = 180;
// Used when the environment carries no trace receiver port.
constexpr std::uint16_t kDefaultOtlpPort = 4318;

// The user's local calendar day as YYYY-MM-DD, which fills {{DATE}}. Near midnight it can differ
// from the UTC day.
std::string local_date() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The text takes 10 characters and a terminator, so 16 bytes leave room to spare.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

/// The trace export files; a warning when they cannot be written.
std::vector<std::string> bootstrap_telemetry(ScaffoldEnvironment const& env, std::string const& project) {
    std::uint16_t const port = env.trace_receiver_port.value_or(kDefaultOtlpPort);
    auto setup = monitoring::setup_for(project, "dev", true, port);
    if (auto written = monitoring::write_bootstrap(setup, false); !written)
        return {"Telemetry bootstrap: " + written.error()};
    return {};
}

// The list is taken by value so its strings can be moved; earlier warnings keep their place ahead
// of the new ones.
void append(std::vector<std::string>& to, std::vector<std::string> from) {
    for (auto& w : from) to.push_back(std::move(w));
}

/// Runs one git step of the template's fresh history; the error ends the flow.
std::expected<void, std::string> clean_git_step(Shell& app, std::vector<std::string> const& args,
                                                std::string const& project, unsigned timeout, char const* label) {
    // Two kinds of failure are told apart: no result at all, where only the error text exists, and
    // a git that ran but failed, where the event also carries a summary of its output. Both are
    // reported under "clean".
    auto out = run_command("git", args, project, timeout);
    if (!out) {
        emit_progress_detail(app, "clean", "error", out.error(), std::nullopt);
        return std::unexpected(out.error());
    }
    if (!out->success) {
        std::string const message = out->error_msg(label);
        emit_progress_detail(app, "clean", "error", message, out->summary(10));
        return std::unexpected(message);
    }
    return {};
}

}  // namespace

// Reads the text for template_id from the resources, fills in the placeholders and writes it to
// the project. Every failure is sent as a "claude_md" error event and returned as a single
// warning, so the flow goes on without the file. An empty list means it was written.
std::vector<std::string> write_claude_md(Shell& app, std::expected<fs::path, std::string> const& resource_dir,
                                         std::string const& project_path, std::string const& template_id,
                                         std::string const& template_name, std::string const& project_name) {
    emit_progress_detail(app, "claude_md", "in_progress", std::nullopt, std::nullopt);
    // Collects the failure from whichever source step went wrong (resource folder, reading, UTF-8
    // check), so one block below logs and reports all three.
    std::optional<std::string> source_error;
    std::string text;
    if (!resource_dir) {
        source_error = "Failed to resolve CLAUDE.md template: " + resource_dir.error();
    } else if (auto source = read_file(*resource_dir / "resources" / "claude-md" / (template_id + ".md")); !source) {
        source_error = fmt::format("Failed to read CLAUDE.md template for {}: {}", template_id, source.error().text());
    } else if (!is_valid_utf8(*source)) {
        source_error = fmt::format("Failed to read CLAUDE.md template for {}: stream did not contain valid UTF-8",
                                   template_id);
    } else {
        text = std::move(*source);
    }
    if (source_error) {
        spdlog::warn("Failed to write CLAUDE.md (non-fatal): {}", *source_error);
        emit_progress_detail(app, "claude_md", "error", *source_error, std::nullopt);
        return {"CLAUDE.md not created: " + *source_error};
    }
    // Replacements run one after another, so a later one also sees text put in by an earlier one.
    // A project name that passed validation has no braces and cannot bring in a placeholder.
    text = replace_placeholder(std::move(text), "{{PROJECT_NAME}}", project_name);
    text = replace_placeholder(std::move(text), "{{TEMPLATE_NAME}}", template_name);
    text = replace_placeholder(std::move(text), "{{DATE}}", local_date());
    std::error_code ec;
    // A generator can succeed without creating a folder of the expected name. That case ends here
    // with the system's "no such file" text.
    if (!fs::is_directory(project_path, ec)) {
        std::string const message = "Failed to write CLAUDE.md: " + os_error_text(ENOENT);
        emit_progress_detail(app, "claude_md", "error", message, std::nullopt);
        return {message};
    }
    if (auto written = atomic_write_file(fs::path(project_path) / "CLAUDE.md", text); !written) {
        std::string const message = "Failed to write CLAUDE.md: " + written.error().text();
        emit_progress_detail(app, "claude_md", "error", message, std::nullopt);
        return {message};
    }
    emit_progress_detail(app, "claude_md", "done", std::nullopt, std::nullopt);
    return {};
}

// The template flow: validate, clone, replace the git history, install, verify, write the extra
// files, commit. An unknown template id is an error here, because the repository address and
// branch come from its entry.
std::expected<ScaffoldResult, std::string> scaffold_from_template(Shell& app, ScaffoldEnvironment const& env,
                                                                  std::string const& template_id,
                                                                  std::string const& project_path,
                                                                  std::string const& project_name) {
    spdlog::info("Scaffold started: template={}, project={}", template_id, project_name);
    auto registry = load_bundled_registry(env.resource_dir);
    if (!registry) return std::unexpected(registry.error());
    auto entry = find_template(*registry, template_id);
    if (!entry) return std::unexpected(entry.error());
    // The joined path is the clone target, the working directory of the later steps and the path
    // in the result: "/work" and "demo" give "/work/demo".
    std::string const project = utf8_lossy((fs::path(project_path) / project_name).string());
    if (auto valid = validate_prerequisites(app, project_name, project_path, project, *entry); !valid)
        return std::unexpected(valid.error());

    emit_progress_detail(app, "clone", "in_progress", std::nullopt, std::nullopt);
    // A depth of 1 is enough, since the fetched history is thrown away below. Git runs in the
    // parent folder because the project folder does not exist yet.
    auto cloned = run_command("git", {"clone", "--depth", "1", "--branch", entry->branch, entry->repo_url, project},
                              project_path, kTemplateCloneTimeoutSeconds);
    if (!cloned) {
        emit_progress_detail(app, "clone", "error", cloned.error(), std::nullopt);
        return std::unexpected(cloned.error());
    }
    if (!cloned->success) {
        std::string const message = cloned->error_msg("Git clone failed");
        emit_progress_detail(app, "clone", "error", message, cloned->summary(20));
        return std::unexpected(message);
    }
    emit_progress_detail(app, "clone", "done", std::nullopt, std::nullopt);

    emit_progress_detail(app, "clean", "in_progress", std::nullopt, std::nullopt);
    std::error_code ec;
    // The template's .git must go before "git init": on an existing repository init keeps the
    // history and remotes. symlink_status looks at the entry itself, so a link named .git is found
    // even if its target is missing.
    fs::path const git_dir = fs::path(project) / ".git";
    if (fs::symlink_status(git_dir, ec).type() != fs::file_type::not_found) {
        fs::remove_all(git_dir, ec);
        if (ec) return std::unexpected("Failed to remove .git: " + os_error_text(ec));
    }
    // Removes the paths the template lists, before "git add -A", so they never enter the new
    // history. Errors are ignored and a path that does not exist is skipped.
    if (entry->post_clone_cleanup) {
        for (auto const& rel : *entry->post_clone_cleanup) {
            fs::path const target = fs::path(project) / rel;
            std::error_code ignored;
            if (fs::is_directory(target, ignored))
                fs::remove_all(target, ignored);
            else if (fs::exists(target, ignored))
                fs::remove(target, ignored);
        }
    }
    // Init, add and commit depend on one another, so the first failure ends the flow. That
    // includes a commit git refuses because no user identity is configured.
    if (auto s = clean_git_step(app, {"init"}, project, 10, "git init failed"); !s) return std::unexpected(s.error());
    if (auto s = clean_git_step(app, {"add", "-A"}, project, 30, "git add failed"); !s)
        return std::unexpected(s.error());
    // --no-verify skips the pre-commit and commit-msg hooks, which may need tools that are not
    // installed until the next stage.
    if (auto s = clean_git_step(app, {"commit", "--no-verify", "-m", "Initial scaffold from " + entry->name}, project,
                                30, "git commit failed");
        !s)
        return std::unexpected(s.error());
    emit_progress_detail(app, "clean", "done", std::nullopt, std::nullopt);

    // From here on nothing ends the flow: each step hands back its warnings, kept in the order the
    // steps ran.
    std::vector<std::string> warnings;
    emit_progress_detail(app, "install", "in_progress", std::nullopt, std::nullopt);
    append(warnings, run_install(app, entry->install_command, project));
    append(warnings, run_verify(app, project, *entry));
    append(warnings, write_claude_md(app, env.resource_dir, project, template_id, entry->name, project_name));
    append(warnings, bootstrap_telemetry(env, project));

    // A second commit holds what install, verification, CLAUDE.md and telemetry changed, apart
    // from the template's own files. Results are dropped, since git also exits non-zero when there
    // is nothing to commit, so "done" here does not prove that a commit was made.
    emit_progress_detail(app, "commit", "in_progress", std::nullopt, std::nullopt);
    (void)run_command("git", {"add", "-A"}, project, 10);
    (void)run_command("git", {"commit", "--no-verify", "-m", "Add CLAUDE.md and post-install changes"}, project, 10);
    emit_progress_detail(app, "commit", "done", std::nullopt, std::nullopt);

    emit_progress_detail(app, "complete", "done", std::nullopt, std::nullopt);
    spdlog::info("Scaffold completed: template={}, project={}", template_id, project_name);
    return ScaffoldResult{project, project_name, template_id, std::move(warnings)};
}

// Runs the commands in order inside the project and stops at the first failure, as later ones may
// build on it. With three commands and the second failing, the third never runs and one warning
// comes back. An empty list sends no "configure" event at all.
std::vector<std::string> run_post_commands(Shell& app, std::vector<std::string> const& commands,
                                           std::string const& project_path) {
    if (commands.empty()) return {};
    emit_progress_detail(app, "configure", "in_progress", std::nullopt, std::nullopt);
    for (auto const& command : commands) {
        auto out = run_shell(command, project_path, kPostCommandTimeoutSeconds);
        std::optional<std::string> message;
        if (!out) {
            message = fmt::format("'{}': {}", command, out.error());
            emit_progress_detail(app, "configure", "error", *message, std::nullopt);
        } else if (!out->success) {
            message = out->error_msg(fmt::format("'{}' failed", command));
            emit_progress_detail(app, "configure", "error", *message, out->summary(20));
        }
        // Set by either failure above. Returning here also keeps the "done" event from following
        // an "error".
        if (message) {
            spdlog::warn("Post command failed: {}", *message);
            return {"Post-setup failed: " + *message};
        }
    }
    emit_progress_detail(app, "configure", "done", std::nullopt, std::nullopt);
    return {};
}

// The generator flow: a command line creates the project folder, and the registry entry only adds
// to it. It differs from the template flow in running post commands between install and
// verification, and in making one commit at the end instead of two.
std::expected<ScaffoldResult, std::string> scaffold_from_cli(Shell& app, ScaffoldEnvironment const& env,
                                                             std::string const& template_id,
                                                             std::string const& cli_command,
                                                             std::string const& project_path,
                                                             std::string const& project_name,
                                                             std::vector<std::string> const& post_commands) {
    spdlog::info("Scaffold (CLI) started: template={}, project={}", template_id, project_name);
    auto registry = load_bundled_registry(env.resource_dir);
    if (!registry) return std::unexpected(registry.error());
    // An id the registry does not know is accepted. The entry then stays empty: validation asks
    // only for git, install and verify are reported done without running, and the id stands in for
    // the name.
    std::optional<TemplateEntry> entry;
    if (auto found = find_template(*registry, template_id)) entry = std::move(*found);
    std::string const project = utf8_lossy((fs::path(project_path) / project_name).string());
    if (auto valid = validate_prerequisites(app, project_name, project_path, project, entry); !valid)
        return std::unexpected(valid.error());

    emit_progress_detail(app, "generate", "in_progress", std::nullopt, std::nullopt);
    // The name goes into a shell command line unquoted, so this must stay after
    // validate_prerequisites, which rejects spaces, shell symbols and a leading hyphen. "npm
    // create vite {{PROJECT_NAME}}" with "demo" becomes "npm create vite demo".
    std::string const command = replace_placeholder(cli_command, "{{PROJECT_NAME}}", project_name);
    // Runs in the parent folder, as the generator is expected to create the project folder itself.
    auto generated = run_shell(command, project_path, kGenerateTimeoutSeconds);
    if (!generated) {
        emit_progress_detail(app, "generate", "error", generated.error(), std::nullopt);
        return std::unexpected(generated.error());
    }
    if (!generated->success) {
        std::string const message = generated->error_msg("CLI scaffold command failed");
        emit_progress_detail(app, "generate", "error", message, generated->summary(20));
        return std::unexpected(message);
    }
    emit_progress_detail(app, "generate", "done", std::nullopt, std::nullopt);

    std::vector<std::string> warnings;
    emit_progress_detail(app, "install", "in_progress", std::nullopt, std::nullopt);
    // Without an entry there is no install command, but the stage still gets its "done" event, so
    // the "in_progress" sent above is closed.
    if (entry)
        append(warnings, run_install(app, entry->install_command, project));
    else
        emit_progress_detail(app, "install", "done", std::nullopt, std::nullopt);
    // Comes after install so post commands can use the installed packages, and before verification
    // so their changes are covered by it.
    append(warnings, run_post_commands(app, post_commands, project));
    if (entry)
        append(warnings, run_verify(app, project, *entry));
    else
        emit_progress_detail(app, "verify", "done", std::nullopt, std::nullopt);
    std::string const display_name = entry ? entry->name : template_id;
    append(warnings, write_claude_md(app, env.resource_dir, project, template_id, display_name, project_name));
    append(warnings, bootstrap_telemetry(env, project));

    emit_progress_detail(app, "commit", "in_progress", std::nullopt, std::nullopt);
    std::error_code ec;
    // Some generators create their own repository, so init runs only when there is no .git entry;
    // an existing history is kept and the commit goes on top. Failures of the three git calls are
    // ignored, and the project is still returned as created.
    if (fs::symlink_status(fs::path(project) / ".git", ec).type() == fs::file_type::not_found)
        (void)run_command("git", {"init"}, project, 10);
    (void)run_command("git", {"add", "-A"}, project, 30);
    (void)run_command("git", {"commit", "--no-verify", "-m", "Initial scaffold from " + display_name}, project, 30);
    emit_progress_detail(app, "commit", "done", std::nullopt, std::nullopt);

    emit_progress_detail(app, "complete", "done", std::nullopt, std::nullopt);
    spdlog::info("Scaffold (CLI) completed: template={}, project={}", template_id, project_name);
    return ScaffoldResult{project, project_name, template_id, std::move(warnings)};
}

}  // namespace ravel
