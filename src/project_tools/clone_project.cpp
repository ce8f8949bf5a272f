/*
 * Creates a project by cloning a repository, then optionally installs its dependencies, writes a
 * CLAUDE.md and checks the outcome. Each stage reports itself to the shell as a progress event
 * under its own step name. Validation and the clone can fail the whole call; from then on,
 * problems are gathered as warnings in the result, so a usable clone is not given up for a later
 * stage. The later stages work on the folder that the clone made, so they cannot come before it.
 */
#include "project_tools/clone_project.h"

#include <sys/stat.h>

#include <filesystem>

#include <spdlog/spdlog.h>

#include "agent_config/claude_md.h"
#include "agent_config/project_analysis.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unicode.h"
#include "process/redaction.h"
#include "project_tools/prerequisites.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kGitCloneTimeoutSeconds = 300;

// stat follows symbolic links, so a link whose target is missing counts as absent, as does a path
// that cannot be examined.
bool clone_entry_present(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

/// The number of entries, counting unreadable ones; nothing when unlistable.
std::optional<std::size_t> entry_count(fs::path const& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::size_t n = 0;
    // An entry is counted before the step to the next one, so a failing step ends the walk with
    // the count so far. Only a folder that cannot be opened gives nothing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
        if (ec) break;
    }
    return n;
}

}  // namespace

// The text is lower-cased first, so every needle must be written in lower case. Git's "could not
// read Username" matches that way.
std::string clone_failure_message(CmdOutput const& output) {
    std::string const err = unicode_full_lower(output.stderr_text);
    auto has = [&](std::string_view needle) { return err.find(needle) != std::string::npos; };
    // The first match wins, so access problems are tested before missing repositories: a text with
    // both "403" and "not found" gets the authentication message.
    if (has("authentication") || has("could not read username") || has("permission denied") || has("401") ||
        has("403"))
        return "This repository requires authentication. Clone it manually via terminal, then open the folder in "
               "Ravelthorn.";
    if (has("not found") || has("does not exist") || has("404"))
        return "Repository not found. Check the URL and try again.";
    return output.error_msg("Git clone failed");
}

std::vector<std::string> verify_clone(std::string const& project_path) {
    fs::path const root(project_path);
    // With no folder the other checks have nothing to look at, so this issue is returned alone.
    if (!clone_entry_present(root)) return {"Project directory was not created"};
    std::vector<std::string> issues;
    auto count = entry_count(root);
    if (!count || *count == 0) issues.emplace_back("Cloned directory appears empty");
    if (clone_entry_present(root / "package.json") && clone_entry_present(root / "node_modules")) {
        auto modules = entry_count(root / "node_modules");
        // A folder that cannot be listed is flagged like an empty one. Two entries still raise the
        // issue, three do not.
        if (!modules || *modules <= 2)
            issues.emplace_back("node_modules appears empty — dependencies may not have installed correctly");
    }
    return issues;
}

std::expected<ScaffoldResult, std::string> clone_from_git(Shell& app, CloneRequest const& r) {
    // The redacted form is for the log lines; git itself is given the URL as it came.
    std::string const shown_url = redact_secrets(r.repo_url);
    spdlog::info("Clone started: repo={}, project={}", shown_url, r.project_name);
    std::string const project = utf8_lossy((fs::path(r.project_path) / r.project_name).string());
    if (auto valid = validate_prerequisites(app, r.project_name, r.project_path, project, std::nullopt); !valid)
        return std::unexpected(valid.error());

    emit_progress_detail(app, "clone", "in_progress", std::nullopt, std::nullopt);
    // The end-of-options marker keeps a URL that begins with a dash a repository.
    auto cloned = run_command("git", {"clone", "--", r.repo_url, project}, r.project_path, kGitCloneTimeoutSeconds);
    // Two failures are kept apart: here the command gave no output to judge and its own error is
    // passed on, while below git ran and its standard error picks the message.
    if (!cloned) {
        emit_progress_detail(app, "clone", "error", cloned.error(), std::nullopt);
        return std::unexpected(cloned.error());
    }
    if (!cloned->success) {
        std::string const message = clone_failure_message(*cloned);
        emit_progress_detail(app, "clone", "error", message, cloned->summary(20));
        return std::unexpected(message);
    }
    emit_progress_detail(app, "clone", "done", std::nullopt, std::nullopt);

    std::vector<std::string> warnings;
    if (!r.install_deps) {
        // A stage that was not asked for is still reported as done, so its step does not stay
        // open.
        emit_progress_detail(app, "install", "done", std::nullopt, std::nullopt);
    } else {
        emit_progress_detail(app, "install", "in_progress", std::nullopt, std::nullopt);
        if (auto command = agent_config::detect_install_command(project)) {
            spdlog::info("Auto-detected install command: {}", *command);
            // Nothing is emitted in this branch after the install; only the warnings it returns
            // are collected.
            for (auto& w : run_install(app, *command, project)) warnings.push_back(std::move(w));
        } else {
            emit_progress_detail(app, "install", "done", std::nullopt,
                                 std::string("No package manager lock file found — skipping install"));
        }
    }

    if (!r.generate_claude_md) {
        emit_progress_detail(app, "claude_md", "done", std::nullopt, std::nullopt);
    } else {
        emit_progress_detail(app, "claude_md", "in_progress", std::nullopt, std::nullopt);
        fs::path const file = fs::path(project) / "CLAUDE.md";
        struct stat st {};
        // lstat looks at the link itself, so a CLAUDE.md that is a dangling link also counts as
        // present and is not replaced.
        if (::lstat(file.c_str(), &st) == 0) {
            std::string const note = "CLAUDE.md already exists — keeping the existing one";
            emit_progress_detail(app, "claude_md", "done", std::nullopt, note);
            warnings.push_back(note);
        } else {
            std::string const text = agent_config::generate_claude_md(agent_config::analyze_project(project));
            if (auto written = atomic_write_file(file, text); !written) {
                std::string const message = "Failed to write CLAUDE.md: " + written.error().text();
                emit_progress_detail(app, "claude_md", "error", message, std::nullopt);
                warnings.push_back(message);
            } else {
                emit_progress_detail(app, "claude_md", "done", std::nullopt, std::nullopt);
                spdlog::info("Generated CLAUDE.md for {}", r.project_name);
            }
        }
    }

    emit_progress_detail(app, "verify", "in_progress", std::nullopt, std::nullopt);
    // The issues are joined for the event before the loop below moves them into the warnings; the
    // other way round, the event would carry emptied strings.
    auto issues = verify_clone(project);
    if (issues.empty())
        emit_progress_detail(app, "verify", "done", std::nullopt, std::nullopt);
    else
        emit_progress_detail(app, "verify", "error", std::string("Issues detected"), join(issues, "\n"));
    for (auto& i : issues) warnings.push_back(std::move(i));

    // This is sent even when verification found issues, because those count as warnings and the
    // clone itself succeeded.
    emit_progress_detail(app, "complete", "done", std::nullopt, std::nullopt);
    spdlog::info("Clone completed: repo={}, project={}", shown_url, r.project_name);
    return ScaffoldResult{project, r.project_name, "git-clone", std::move(warnings)};
}

}  // namespace ravel
