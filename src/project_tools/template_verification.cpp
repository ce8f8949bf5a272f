#include "project_tools/template_verification.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/temp_directory.h"
#include "core/text.h"
#include "process/login_path.h"
#include "project_tools/prerequisites.h"
#include "project_tools/scaffold_runner.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kCreateTimeoutSeconds = 120;
constexpr unsigned kVerifyInstallTimeoutSeconds = 300;

bool verify_entry_present(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

/// True when the folder can be listed and holds more than two entries.
bool has_more_than_two_entries(fs::path const& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    std::size_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (++n > 2) return true;
    }
    return false;
}

std::string exit_message(std::string_view label, std::optional<int> code) {
    return fmt::format("{} (exit code {})", label, code.value_or(-1));
}

}  // namespace

std::vector<std::string> verify_project(std::string const& project_path, TemplateEntry const& entry) {
    fs::path const root(project_path);
    if (!verify_entry_present(root)) return {"Project directory was not created"};
    std::vector<std::string> warnings;
    std::string const& install = entry.install_command;
    bool const docker = install.find("docker") != std::string::npos;
    if (verify_entry_present(root / "package.json") && !docker) {
        if (!verify_entry_present(root / "node_modules"))
            warnings.push_back(fmt::format("Dependencies not installed — run '{}' manually", install));
        else if (!has_more_than_two_entries(root / "node_modules"))
            warnings.push_back(fmt::format("node_modules appears empty — run '{}' manually", install));
    }
    if (verify_entry_present(root / "pyproject.toml") && install.find("uv") != std::string::npos && !verify_entry_present(root / ".venv"))
        warnings.emplace_back("Virtual environment missing — run 'uv sync' manually");
    if (docker) {
        bool found = false;
        for (char const* name : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"})
            found = found || verify_entry_present(root / name);
        if (!found) warnings.emplace_back("Docker Compose file not found in project");
    }
    return warnings;
}

std::vector<std::string> run_verify(Shell& app, std::string const& project_path, TemplateEntry const& entry) {
    emit_progress_detail(app, "verify", "in_progress", std::nullopt, std::nullopt);
    auto warnings = verify_project(project_path, entry);
    if (warnings.empty())
        emit_progress_detail(app, "verify", "done", std::nullopt, std::nullopt);
    else
        emit_progress_detail(app, "verify", "error", std::string("Issues detected"), join(warnings, "\n"));
    return warnings;
}

std::expected<VerifyResult, std::string> verify_template(
    Shell& app, std::expected<fs::path, std::string> const& resource_dir, std::string const& template_id) {
    auto const started = std::chrono::steady_clock::now();
    auto registry = load_bundled_registry(resource_dir);
    if (!registry) return std::unexpected(registry.error());
    auto entry = find_template(*registry, template_id);
    if (!entry) return std::unexpected(entry.error());
    auto base = TempDirectory::create("ravelthorn-verify-");
    if (!base) return std::unexpected("Failed to create temp dir: " + base.error().text());
    std::string const base_dir = base->path().string();
    std::string const project_name = "verify-" + template_id;
    fs::path const project = base->path() / project_name;

    VerifyResult result;
    result.template_id = template_id;
    auto finish = [&](std::optional<std::string> step, std::optional<std::string> error) {
        result.success = !step;
        result.step_failed = std::move(step);
        result.error = std::move(error);
        result.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - started)
                                                            .count());
        return result;
    };

    std::string const path_value = login_shell_path();
    std::vector<std::string> missing;
    for (auto const& tool : detect_required_tools(*entry))
        if (!tool_exists_in_login_shell(tool, path_value)) missing.push_back(tool);
    if (!missing.empty()) return finish("prerequisites", "Missing tools: " + join(missing, ", "));

    emit_progress_detail(app, "verify_template", "in_progress", std::nullopt, std::nullopt);
    if (entry->scaffold_type == "cli") {
        if (!entry->cli_command) return std::unexpected(std::string("CLI template missing cli_command"));
        std::string const command = replace_placeholder(*entry->cli_command, "{{PROJECT_NAME}}", project_name);
        auto out = run_shell(command, base_dir, kCreateTimeoutSeconds);
        if (!out) return finish("generate", out.error());
        if (!out->success) return finish("generate", exit_message("CLI scaffold failed", out->exit_code));
        if (!verify_entry_present(project)) return finish("generate", "CLI command did not create project directory");
    } else if (entry->scaffold_type == "git-clone") {
        auto out = run_command("git",
                               {"clone", "--depth", "1", "--branch", entry->branch, entry->repo_url,
                                utf8_lossy(project.string())},
                               base_dir, kCreateTimeoutSeconds);
        if (!out) return finish("clone", out.error());
        if (!out->success) return finish("clone", exit_message("git clone failed", out->exit_code));
    } else {
        return finish("prerequisites", "Unknown scaffold_type: " + entry->scaffold_type);
    }

    std::vector<std::string> warnings;
    auto install = run_shell(entry->install_command, project.string(), kVerifyInstallTimeoutSeconds);
    if (!install)
        warnings.push_back("Install failed: " + install.error());
    else if (!install->success)
        warnings.push_back("Install failed: " + exit_message(entry->install_command, install->exit_code));
    for (auto& w : verify_project(project.string(), *entry)) warnings.push_back(std::move(w));

    if (!warnings.empty()) {
        emit_progress_detail(app, "verify_template", "error", std::string("Issues detected"), std::nullopt);
        result.warnings = warnings;
        return finish("verify", join(warnings, "; "));
    }
    emit_progress_detail(app, "verify_template", "done", std::nullopt, std::nullopt);
    return finish(std::nullopt, std::nullopt);
}

}  // namespace ravel
