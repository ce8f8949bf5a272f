/*
 * Turns a project analysis into the text of a CLAUDE.md and writes it into the project. The text
 * is built by appending line by line to one string, section by section, and sections without data
 * are left out. Writing goes through a guard on the repository, a check that the folder exists and
 * the file does not, the analysis, and finally an exclusive create. An existing CLAUDE.md is never
 * overwritten, and on success the caller gets the text that was written.
 */
#include "agent_config/claude_md.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agent_config/tree_descriptions.h"
#include "core/fd_lines.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "worktree/integration_guard.h"

namespace ravel::agent_config {

namespace {

namespace fs = std::filesystem;

// Descriptions shorter than this many bytes get "Built with" and the framework appended.
constexpr std::size_t kBuiltWithBelow = 80;
// Upper limit of the column at which the script comments line up, so that one very long script
// name does not push all of them far to the right.
constexpr std::size_t kCommandColumnMax = 32;
constexpr std::string_view kFence = "```";

void line(std::string& out, std::string_view text = {}) {
    out.append(text);
    out.push_back('\n');
}

// Appends nothing when the value is absent, which lets the caller list all stack entries without
// testing them.
void stack_line(std::string& out, std::string_view label, std::optional<std::string> const& value) {
    if (value) line(out, fmt::format("- **{}:** {}", label, *value));
}

// Guesses a description from parts of the name, ignoring case. The first match wins, so the order
// of the tests matters: AUTH_SECRET is a "Secret key" because SECRET is tested before AUTH, and
// NEXT_PUBLIC_API_URL is a Next.js variable because that prefix is tested before URL.
std::optional<std::string_view> env_description(std::string_view name) {
    std::string const upper = [&] {
        std::string u(name);
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    auto has = [&](std::string_view needle) { return upper.find(needle) != std::string::npos; };
    // The more specific names come before the bare DATABASE and DB_ tests, which would otherwise
    // catch DATABASE_URL as well.
    if (has("DATABASE_URL") || has("DB_URL")) return "Database connection string";
    if (has("DATABASE") || has("DB_")) return "Database configuration";
    if (has("SECRET") || has("JWT")) return "Secret key";
    if (has("API_KEY") || has("APIKEY")) return "API key";
    if (has("AUTH") || has("OAUTH")) return "Authentication configuration";
    if (has("REDIS")) return "Redis connection";
    if (has("SMTP") || has("MAIL") || has("EMAIL")) return "Email/SMTP configuration";
    if (has("AWS") || has("S3")) return "AWS configuration";
    if (has("STRIPE")) return "Stripe payment configuration";
    if (has("PORT")) return "Server port";
    if (has("HOST") || has("HOSTNAME")) return "Server hostname";
    if (upper.starts_with("NEXT_PUBLIC")) return "Next.js public environment variable";
    if (upper.starts_with("VITE_")) return "Vite public environment variable";
    if (has("URL") || has("ENDPOINT")) return "Service URL";
    if (has("NODE_ENV") || has("APP_ENV")) return "Environment mode";
    return std::nullopt;
}

void commands_section(std::string& out, ProjectAnalysis const& a) {
    std::vector<TextPair const*> package_scripts, make_targets;
    // Make targets arrive in the same list as package scripts and are told apart by their "make "
    // prefix. Pointers into the analysis are stored, which is fine as long as `a` is not changed
    // here.
    for (auto const& script : a.scripts) (script.first.starts_with("make ") ? make_targets : package_scripts).push_back(&script);
    if (package_scripts.empty() && make_targets.empty()) return;
    line(out, "## Commands");
    line(out, "```bash");
    // npm, also assumed when no manager is known, needs "run" before a script name; for other
    // managers the name follows directly, as in "pnpm build".
    std::string const prefix =
        !a.package_manager || *a.package_manager == "npm" ? std::string("npm run ") : *a.package_manager + " ";
    std::size_t width = 0;
    for (auto const* script : package_scripts) width = std::max(width, prefix.size() + script->first.size());
    // Two spaces after the longest command, up to the limit. With npm and the scripts "dev" and
    // "build" the longest is "npm run build" with 13 characters, so the width is 15 and "npm run
    // dev" gets 4 spaces.
    width = std::min(width + 2, kCommandColumnMax);
    for (auto const* script : package_scripts) {
        std::string const command = prefix + script->first;
        // The comparison comes first because the sizes are unsigned and a command longer than the
        // column would make the subtraction wrap around.
        std::string const pad(command.size() < width ? width - command.size() : 0, ' ');
        line(out, fmt::format("{}{}# {}", command, pad, infer_script_description(script->first, script->second)));
    }
    line(out, kFence);
    if (!make_targets.empty()) {
        line(out);
        line(out, "Make targets:");
        line(out, "```bash");
        // Printed as they are, since the name already contains "make ".
        for (auto const* target : make_targets) line(out, target->first);
        line(out, kFence);
    }
    line(out);
}

}  // namespace

// Pure text building: it reads nothing from disk, so the same analysis yields the same document.
std::string generate_claude_md(ProjectAnalysis const& a) {
    std::string out;
    out.reserve(4096);
    line(out, fmt::format("# CLAUDE.md — {}", a.name));
    line(out);

    line(out, "## What This Is");
    // An absent and an empty description are treated alike and replaced by a sentence naming the
    // framework or, without one, the language.
    if (!a.description || a.description->empty())
        line(out, fmt::format("A {} project.", a.framework ? *a.framework : a.language));
    else if (a.framework && a.description->size() < kBuiltWithBelow)
        line(out, fmt::format("{} Built with {}.", *a.description, *a.framework));
    else
        line(out, *a.description);
    line(out);

    line(out, "## Stack");
    // Version and router type are shown just as additions to a framework, for example "Next.js 14
    // (App Router)", and are dropped when no framework was found.
    if (a.framework) {
        std::string text = *a.framework;
        if (a.framework_version) text += " " + *a.framework_version;
        if (a.router_type) text += " (" + *a.router_type + ")";
        line(out, "- **Framework:** " + text);
    }
    line(out, "- **Language:** " + a.language);
    stack_line(out, "Styling", a.css_framework);
    stack_line(out, "Database", a.database);
    stack_line(out, "Auth", a.auth);
    stack_line(out, "Testing", a.test_framework);
    stack_line(out, "State Management", a.state_management);
    stack_line(out, "UI Components", a.ui_library);
    stack_line(out, "Deployment", a.deployment);
    stack_line(out, "Package Manager", a.package_manager);
    line(out);

    if (!a.directory_tree.empty()) {
        line(out, "## Project Structure");
        line(out, kFence);
        line(out, a.directory_tree);
        line(out, kFence);
        line(out);
        // Key directories and key files are nested under the tree, so without a directory tree
        // neither list appears.
        if (!a.key_directories.empty()) {
            line(out, "Key directories:");
            for (auto const& [path, description] : a.key_directories) line(out, fmt::format("- `{}/` — {}", path, description));
            line(out);
        }
        if (!a.key_files.empty()) {
            line(out, "Key files:");
            for (auto const& [path, description] : a.key_files) line(out, fmt::format("- `{}` — {}", path, description));
            line(out);
        }
    }

    commands_section(out, a);

    if (a.orm) {
        line(out, "## Database");
        line(out, "- **ORM:** " + *a.orm);
        // Names the first candidate whose path begins with a listed key directory, so "prisma"
        // selects prisma/schema.prisma. The match is made on the names in the analysis, not on the
        // disk, and without one the section has just the ORM line.
        for (std::string_view schema : {"prisma/schema.prisma", "drizzle/schema.ts", "src/db/schema.ts", "src/schema.ts"}) {
            bool const listed = std::ranges::any_of(a.key_directories,
                                                    [&](TextPair const& dir) { return schema.starts_with(dir.first); });
            if (listed) {
                line(out, fmt::format("- **Schema:** `{}`", schema));
                break;
            }
        }
        line(out);
    }

    if (!a.env_vars.empty()) {
        line(out, "## Environment Variables");
        line(out, "Required environment variables (from `.env.example`):");
        for (auto const& name : a.env_vars) {
            // A name that matches no pattern is still listed, but without a description.
            auto description = env_description(name);
            line(out, description ? fmt::format("- `{}` — {}", name, *description) : fmt::format("- `{}`", name));
        }
        line(out);
    }
    if (!a.conventions.empty()) {
        line(out, "## Conventions");
        for (auto const& c : a.conventions) line(out, "- " + c);
        line(out);
    }
    if (!a.architecture_notes.empty()) {
        line(out, "## Architecture Notes");
        for (auto const& n : a.architecture_notes) line(out, "- " + n);
        line(out);
    }
    return out;
}

std::expected<std::string, std::string> generate_claude_md_in_project(AppState& state, std::string const& project_path) {
    // Taken before anything is looked at and held until the function returns, so the checks, the
    // analysis and the write all happen under the same guard.
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project_path});
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!is_folder(project_path)) return std::unexpected("Project path does not exist: " + project_path);
    fs::path const file = fs::path(project_path) / "CLAUDE.md";
    struct stat st{};
    // lstat does not follow links, so a CLAUDE.md that is a dangling symbolic link also counts as
    // existing. Checking this early avoids a useless analysis.
    if (::lstat(file.c_str(), &st) == 0) return std::unexpected(std::string("CLAUDE.md already exists — refusing to overwrite"));
    spdlog::info("Generating CLAUDE.md for: {}", project_path);
    std::string const text = generate_claude_md(analyze_project(project_path));
    // Created exclusively: a file that appeared meanwhile is not replaced.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        // The same message as for the early check, because to the caller it is the same situation,
        // met a little later.
        if (errno == EEXIST) return std::unexpected(std::string("CLAUDE.md already exists — refusing to overwrite"));
        return std::unexpected("Failed to write CLAUDE.md: " + os_error_text(errno));
    }
    if (!write_all_bytes(fd.get(), text)) return std::unexpected("Failed to write CLAUDE.md: " + os_error_text(errno));
    return text;
}

}  // namespace ravel::agent_config
