/*
 * Builds the list of slash commands for a project and an agent, from Markdown files and fixed
 * tables. discover_commands picks the folders for the agent and scans them in order of precedence
 * with one shared set of taken names, so the first file to claim a name wins. Both scanners pass
 * their candidates to file_entry, which reads the front matter through parse_frontmatter and
 * decides whether the file is listed. Table rows are added afterwards without consulting that set,
 * and a final sort groups everything by category. A folder or file that cannot be read is left out
 * instead of failing the list.
 */
#include "agent_config/slash_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "core/unicode.h"

namespace ravel::agent_config {

namespace {

namespace fs = std::filesystem;

using Row = std::pair<std::string_view, std::string_view>;

// Listed for every agent, next to the one CLI table that fits it.
constexpr Row kBuiltinRows[] = {
    {"clear", "Clear conversation and restart session"},
    {"compact", "Compact conversation context"},
    {"cost", "Show session cost and token stats"},
    {"context", "Show context window usage"},
    {"exit", "Close current session"},
    {"help", "Show help information"},
    {"rename", "Rename current session"},
};

// Used for every agent except Codex, and also when no agent is given.
constexpr Row kClaudeCliRows[] = {
    {"add-dir", "Add a directory to context"},
    {"agents", "Manage agent configurations"},
    {"bug", "Report a bug to Anthropic"},
    {"chrome", "Open Chrome DevTools"},
    {"config", "Configure Claude Code preferences"},
    {"copy", "Copy last response to clipboard"},
    {"desktop", "Open desktop integration"},
    {"diff", "Show session diff"},
    {"doctor", "Run Claude doctor diagnostics"},
    {"export", "Export conversation"},
    {"fast", "Toggle fast mode"},
    {"fork", "Fork current session"},
    {"hooks", "Manage hooks"},
    {"ide", "Open IDE integration"},
    {"init", "Initialize CLAUDE.md in project"},
    {"keybindings", "Configure keybindings"},
    {"login", "Log in to Claude"},
    {"logout", "Log out of Claude"},
    {"loop", "Run a prompt on a recurring interval"},
    {"mcp", "Manage MCP servers"},
    {"memory", "Edit CLAUDE.md memory"},
    {"model", "Change model"},
    {"permissions", "Manage permissions"},
    {"plan", "Toggle plan mode"},
    {"plugin", "Manage plugins"},
    {"release-notes", "Show release notes"},
    {"remote-control", "Remote control settings"},
    {"resume", "Resume a session"},
    {"rewind", "Rewind conversation"},
    {"sandbox", "Sandbox settings"},
    {"skills", "List available skills"},
    {"stats", "Show usage stats"},
    {"status", "Show status"},
    {"statusline", "Configure status line"},
    {"terminal-setup", "Set up terminal"},
    {"theme", "Change theme"},
    {"usage", "Show account usage and billing"},
    {"vim", "Toggle vim mode"},
};

// Replaces the Claude table for Codex. The two are never listed together, so names found in both,
// such as "plan" or "model", do not appear twice.
constexpr Row kCodexCliRows[] = {
    {"plan", "Switch to Plan mode"},
    {"model", "Select model and reasoning effort"},
    {"approvals", "Adjust the approval policy"},
    {"review", "Review your working-tree changes"},
    {"status", "Show model, approvals, and token usage"},
    {"diff", "Show the working-tree git diff"},
    {"config", "Configure Codex (settings, MCP, account)"},
    {"mcp", "Manage external MCP servers"},
    {"apply", "Apply the latest diff to your working tree"},
    {"features", "Inspect feature flags"},
    {"fork", "Fork a previous interactive session"},
    {"login", "Manage Codex login"},
    {"logout", "Sign out of Codex"},
    {"plugin", "Manage Codex plugins"},
    {"resume", "Resume a previous interactive session"},
    {"sandbox", "Run a command in the Codex sandbox"},
    {"update", "Update Codex to the latest version"},
};

// N is deduced from the table, so a row can be added without changing a count.
template <std::size_t N>
std::vector<SlashCommand> table_commands(Row const (&rows)[N], std::string_view category) {
    std::vector<SlashCommand> out;
    out.reserve(N);
    for (auto const& [name, description] : rows)
        out.push_back(SlashCommand{std::string(name), std::string(description), std::string(category), std::nullopt,
                                   std::nullopt, std::nullopt, true});
    return out;
}

// The order of the groups in the list; a category not named here sorts last.
int category_rank(std::string_view category) {
    if (category == "skill") return 0;
    if (category == "built-in") return 1;
    if (category == "cli-only") return 2;
    return 3;
}

// Removes every such quote at either end, whether or not the two ends match, so a lone opening
// quote goes as well.
std::string_view strip_quotes(std::string_view value, char quote) {
    while (!value.empty() && value.front() == quote) value.remove_prefix(1);
    while (!value.empty() && value.back() == quote) value.remove_suffix(1);
    return value;
}

// A command or skill file is far smaller than this; a larger one (a sparse
// file of any size, say) is left out as an unreadable one is.
constexpr std::size_t kCommandFileBytes = std::size_t{1} << 20;

// The entry of one command or skill file, or none when it is left out.
std::optional<SlashCommand> file_entry(fs::path const& file, std::string fallback_name, std::string_view default_prefix,
                                       std::set<std::string>& taken) {
    auto text = read_regular_file_within(file, kCommandFileBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto front = parse_frontmatter(*text);
    // A name in the front matter overrides the one taken from the file or folder.
    std::string name = front.get("name").value_or(std::move(fallback_name));
    // Tested before the name is claimed, so a hidden file does not keep a later file of the same
    // name off the list. Only the exact lower-case value hides it; keys are lowered when parsed,
    // values are not.
    if (front.get("user-invocable") == "false") return std::nullopt;
    // insert reports whether the name was new. One found in an earlier folder, or earlier in the
    // same folder, keeps its place and this file is dropped.
    if (!taken.insert(name).second) return std::nullopt;
    SlashCommand entry;
    // Must come before name is moved into the entry below, because the default description is
    // built from it.
    entry.description = front.get("description").value_or(std::string(default_prefix) + name);
    entry.name = std::move(name);
    entry.category = "skill";
    entry.source_path = path_text(file);
    entry.argument_hint = front.get("argument-hint");
    entry.model = front.get("model");
    return entry;
}

// stat follows links, so a skill folder that is a symbolic link counts as a folder.
bool is_directory_following_links(fs::path const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Keys are stored in lower case, so key must be passed in lower case. A key that is present
// without a value gives empty text, not none.
std::optional<std::string> Frontmatter::get(std::string_view key) const {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Splits a text into its "---" block and the body after it. For "---", "name: x", "---", a blank
// line and "Hi", each on a line, values holds name = x and the body is "Hi".
Frontmatter parse_frontmatter(std::string_view text) {
    // The result when there is no block: no values and the whole text as body. An opening "---"
    // that is never closed ends up here too, so nothing of the text is lost.
    Frontmatter out{{}, text};
    std::string_view t = trim_start(text);
    if (t.size() < 3 || !t.starts_with("---")) return out;
    std::string_view r = t.substr(3);
    // Searching from just after the opening marker also finds the line break that ends it, so a
    // block with no lines between the markers is recognised.
    auto close = r.find("\n---");
    if (close == std::string_view::npos) return out;
    std::string_view block = r.substr(0, close);
    std::string_view body = r.substr(close + 4);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    out.body = body;
    while (!block.empty()) {
        auto end = block.find('\n');
        std::string_view line = trim(block.substr(0, end));
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        // The first colon separates, so "description: a: b" has the value "a: b". Lines without a
        // colon are skipped, and a repeated key keeps its last value.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = unicode_full_lower(trim(line.substr(0, colon)));
        // Double quotes come off first, then single ones: "'x'" becomes x, while '"x"' keeps its
        // double quotes.
        std::string_view value = strip_quotes(strip_quotes(trim(line.substr(colon + 1)), '"'), '\'');
        out.values[std::move(key)] = std::string(value);
    }
    return out;
}

// A table row holds only name and description, so the argument hint of "rename" is added here.
std::vector<SlashCommand> builtin_commands() {
    auto rows = table_commands(kBuiltinRows, "built-in");
    for (auto& row : rows)
        if (row.name == "rename") row.argument_hint = "new name";
    return rows;
}

std::vector<SlashCommand> cli_only_commands() { return table_commands(kClaudeCliRows, "cli-only"); }

std::vector<SlashCommand> codex_cli_only_commands() { return table_commands(kCodexCliRows, "cli-only"); }

// Lists the Markdown files directly in dir; subfolders are not entered. Names already in taken are
// skipped, and new ones are added for the scans that follow.
std::vector<SlashCommand> scan_command_dir(fs::path const& dir, std::set<std::string>& taken) {
    std::vector<SlashCommand> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Errors are reported through ec instead of thrown: a missing folder gives an empty list, and
    // a failure midway ends the scan with the entries found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string const file_name = it->path().filename().string();
        auto dot = file_name.rfind('.');
        // The ending is matched exactly: "a.b.md" has the stem "a.b", while ".md" and "notes.MD"
        // are skipped.
        if (dot == std::string::npos || dot == 0 || file_name.substr(dot + 1) != "md") continue;
        std::string stem = file_name.substr(0, dot);
        // A stem that is not UTF-8 cannot serve as a name. Several such files without a name of
        // their own share "unknown", so only the first is listed.
        std::string fallback = is_valid_utf8(stem) ? stem : std::string("unknown");
        if (auto entry = file_entry(it->path(), std::move(fallback), "Custom command: ", taken))
            out.push_back(std::move(*entry));
    }
    return out;
}

// Each subfolder that holds a SKILL.md is one skill, named after the folder unless its front
// matter says otherwise. Other folders are passed over, and errors are handled as in
// scan_command_dir.
std::vector<SlashCommand> scan_skills_dir(fs::path const& dir, std::set<std::string>& taken) {
    std::vector<SlashCommand> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_directory_following_links(it->path())) continue;
        fs::path const skill_file = it->path() / "SKILL.md";
        struct stat st{};
        if (::stat(skill_file.c_str(), &st) != 0) continue;
        std::string folder = it->path().filename().string();
        std::string fallback = is_valid_utf8(folder) ? folder : std::string("unknown");
        if (auto entry = file_entry(skill_file, std::move(fallback), "Skill: ", taken)) out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<SlashCommand> discover_commands(std::string const& project_path, std::optional<std::string> const& agent_id,
                                            fs::path const& home) {
    std::vector<SlashCommand> list;
    // Shared by all the scans below, which makes their order the precedence: project before home
    // and, for Claude, commands before skills within each.
    std::set<std::string> taken;
    fs::path const project(project_path);
    auto append = [&](std::vector<SlashCommand> entries) {
        for (auto& e : entries) list.push_back(std::move(e));
    };
    bool const codex = agent_id && *agent_id == "codex";
    if (codex) {
        append(scan_command_dir(project / ".codex" / "prompts", taken));
        append(scan_command_dir(home / ".codex" / "prompts", taken));
    } else {
        append(scan_command_dir(project / ".claude" / "commands", taken));
        append(scan_skills_dir(project / ".claude" / "skills", taken));
        append(scan_command_dir(home / ".claude" / "commands", taken));
        append(scan_skills_dir(home / ".claude" / "skills", taken));
    }
    append(builtin_commands());
    append(codex ? codex_cli_only_commands() : cli_only_commands());
    // Files come first, then built-in commands, then CLI ones, by name within each group. The sort
    // is stable, so entries with equal category and name keep the order in which they were
    // appended.
    std::stable_sort(list.begin(), list.end(), [](SlashCommand const& a, SlashCommand const& b) {
        int const ra = category_rank(a.category), rb = category_rank(b.category);
        if (ra != rb) return ra < rb;
        return a.name < b.name;
    });
    return list;
}

}  // namespace ravel::agent_config
