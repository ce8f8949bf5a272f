/*
 * Builds the project brief, a plain text of sections about the framework, dependencies, routes,
 * folders, specs and commits of a project, and holds the path helpers that other spec writer code
 * shares. gather_spec_context_impl calls one helper after another and joins their sections with
 * blank lines; a helper that finds nothing adds no section, and a problem in one does not stop the
 * others. Separately, extract_session_plan_paths picks path-like words out of free text, with
 * looks_path_like as its filter. file_contains_any searches a text file for given strings.
 * Everything is read from disk at each call and nothing is cached.
 */
#include "spec_writer/spec_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "core/unicode.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "json/json.h"
#include "spec_writer/file_text.h"
#include "spec_writer/spec_documents.h"
#include "spec_writer/text_head.h"
#include "spec_writer/tree_walk.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

// How much of a file file_contains_any searches for a NUL byte before it takes the file for text.
constexpr std::size_t kSniffBytes = 8192;

// Follows links, so a link whose target is gone does not exist here. A failed stat, for example
// for lack of permission, also counts as absent.
bool path_exists(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Joins at most count items, with no separator after the last; a count above the list's size takes
// the whole list.
std::string joined(std::vector<std::string> const& items, std::size_t count, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < count; ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// Works on the path text alone, without touching the disk, and writes forward slashes. The result
// is meant for display: a name that is not UTF-8 may no longer match the file.
std::string relative_wire(fs::path const& path, fs::path const& base) {
    return utf8_lossy(path.lexically_relative(base).generic_string());
}

// Three outcomes: a missing file gets a line saying so, an unreadable one gets no section, and a
// readable one is shown up to the line limit.
std::optional<std::string> claude_section(fs::path const& root) {
    fs::path const file = root / "CLAUDE.md";
    if (!path_exists(file)) return std::string("CLAUDE.md: not found");
    auto head = read_text_head(file, kBriefClaudeLines, kBriefLineBytes);
    if (!head) return std::nullopt;
    if (head->total_lines <= kBriefClaudeLines) return fmt::format("CLAUDE.md:\n{}", head->text);
    // The 100 is written out in the text rather than taken from kBriefClaudeLines, so the two have
    // to be changed together.
    return fmt::format(
        "CLAUDE.md (first 100 of {} lines):\n{}\n[CLAUDE.md truncated \u2014 request full file with "
        "\U0001F4C2 REQUEST_FILES if needed]",
        head->total_lines, head->text);
}

// Adds up to two sections from the package.json in the root, names only, without versions. A file
// that is missing, not UTF-8, not JSON or not an object adds none.
void dependency_sections(fs::path const& root, std::vector<std::string>& sections) {
    // A larger manifest counts as unreadable.
    auto text = read_regular_file_within(root / "package.json", kBriefManifestBytes);
    if (!text || !is_valid_utf8(*text)) return;
    Json const parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return;
    for (auto [key, label] : {std::pair<char const*, char const*>{"dependencies", "Dependencies"},
                              std::pair<char const*, char const*>{"devDependencies", "Dev Dependencies"}}) {
        auto member = parsed.find(key);
        // An absent, empty or wrongly typed member is skipped alone, so devDependencies can still
        // appear without dependencies.
        if (member == parsed.end() || !member->is_object() || member->empty()) continue;
        std::vector<std::string> names;
        for (auto it = member->begin(); it != member->end(); ++it) names.push_back(it.key());
        // Sorted here so that the brief does not depend on the order in which the JSON type keeps
        // its keys.
        std::sort(names.begin(), names.end());
        sections.push_back(fmt::format("{} ({}):\n  {}", label, names.size(), join(names, ", ")));
    }
}

// The order of folders is their precedence: the first one that exists decides, and later ones are
// not looked at even if it holds no files. With src/hooks present but empty, src/lib/hooks is
// never listed and there is no section. Names are relative to the chosen folder, and its
// subfolders are not entered.
void first_folder_section(fs::path const& root, std::initializer_list<char const*> folders, std::string_view label,
                          std::vector<std::string>& sections) {
    for (char const* folder : folders) {
        fs::path const dir = root / folder;
        if (!path_exists(dir)) continue;
        std::vector<std::string> files;
        list_files_shallow(dir, 1, files, dir);
        if (files.empty()) return;
        std::sort(files.begin(), files.end());
        sections.push_back(fmt::format("{}:\n  {}", label, join(files, "\n  ")));
        return;
    }
}

std::optional<std::string> specs_section(fs::path const& root) {
    fs::path const dir = root / "docs" / "specs";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A project without docs/specs ends here, with no section and no log entry.
    if (ec) return std::nullopt;
    std::vector<std::string> lines;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while moving on ends the listing but keeps the entries found so far.
        if (ec) break;
        fs::path const path = it->path();
        if (path.extension() != ".md" || path.stem().empty()) continue;
        std::string const name = utf8_lossy(path.filename().native());
        // The file name stands in as title until a heading is found, so an unreadable spec is
        // still listed.
        std::string title = name;
        if (auto head = read_file_head(path, kSpecTitleHeadBytes + 1)) {
            // Only a heading counts here: without one the entry shows its file name.
            std::string const found = spec_title_of_head(*head, "");
            if (!found.empty()) title = found;
        }
        lines.push_back(fmt::format("  {} \u2014 {}", name, title));
    }
    if (lines.empty()) return std::nullopt;
    return fmt::format("Existing Specs (in docs/specs/):\n{}", join(lines, "\n"));
}

std::optional<std::string> commits_section(fs::path const& root) {
    // In a linked worktree .git is a file, not a folder; path_exists accepts both.
    if (!path_exists(root / ".git")) return std::nullopt;
    // Without a commit git says so and there is no section; a git that gave
    // no answer leaves it out too (logged).
    auto run = git::read_git(root, {"log", "--oneline", "-3"}, {.answers = {git::kNoCommitsYet}});
    if (!run) {
        spdlog::warn("[spec] the recent commits are left out: {}", run.error().message());
        return std::nullopt;
    }
    if (run->code != 0) return std::nullopt;
    std::string const out = run->text();
    if (out.empty()) return std::nullopt;
    // Indents the lines after the first by two spaces; the first gets its indent from the format
    // string below. "a\nb" becomes "a\n  b".
    std::string indented;
    for (char c : out) {
        indented += c;
        if (c == '\n') indented += "  ";
    }
    return fmt::format("Recent Commits:\n  {}", indented);
}

// Characters that end a word in the sweep of extract_session_plan_paths. Dots, colons, brackets
// and braces are left out because they occur inside paths, as in app/[id]/page.tsx;
// trim_sweep_token removes them at the ends only.
bool is_sweep_separator(char32_t c) {
    return is_unicode_white_space(c) || c == '`' || c == '"' || c == '(' || c == ')' || c == ',' || c == ';' ||
           c == '<' || c == '>';
}

}  // namespace

// Strips sentence punctuation and brackets from both ends and leaves the middle alone:
// "[src/app/[id]/page.tsx]." becomes "src/app/[id]/page.tsx". A token made up of such characters
// becomes empty. The result is a view into the argument, so it lives no longer than that text.
std::string_view trim_sweep_token(std::string_view token) {
    constexpr std::string_view kTrimmed = ".:[]{}";
    while (!token.empty() && kTrimmed.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && kTrimmed.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    return token;
}

// The first marker present in the root wins, so the table's order is the precedence: a project
// with both vite.config.ts and Cargo.toml is reported as Vite. Only the root is searched.
std::string detect_framework(fs::path const& root) {
    static constexpr std::pair<char const*, char const*> kMarkers[] = {
        {"next.config.ts", "Next.js"}, {"next.config.js", "Next.js"},    {"next.config.mjs", "Next.js"},
        {"vite.config.ts", "Vite"},    {"vite.config.js", "Vite"},       {"astro.config.mjs", "Astro"},
        {"nuxt.config.ts", "Nuxt"},    {"svelte.config.js", "SvelteKit"}, {"angular.json", "Angular"},
        {"Cargo.toml", "Rust"},        {"pyproject.toml", "Python"},     {"requirements.txt", "Python"},
        {"go.mod", "Go"},
    };
    for (auto const& [marker, name] : kMarkers)
        if (path_exists(root / marker)) return name;
    return "Unknown";
}

// Collects files below dir, named relative to base, without clearing or sorting out. With depth 1
// no subfolder is entered, since level + 1 is at least 1; with depth 2 only those at level 0 are.
// Depth 0 lists nothing.
void list_files_shallow(fs::path const& dir, std::size_t depth, std::vector<std::string>& out, fs::path const& base) {
    static const std::set<std::string> kSkipped = {".git", "dist", "build", "node_modules"};
    if (depth == 0) return;
    walk_tree(dir, [&](fs::path const& path, std::string const& name, bool is_dir, std::size_t level) {
        if (is_dir) return level + 1 < depth && !kSkipped.contains(name) ? WalkStep::Descend : WalkStep::Skip;
        // An empty result means the two paths have no relative form, and a leading ".." means the
        // file lies outside base; both are left out.
        auto const rel = path.lexically_relative(base);
        if (!rel.empty() && *rel.begin() != "..") out.push_back(relative_wire(path, base));
        return WalkStep::Skip;
    });
}

// Collects files whose whole name equals one of the markers, with no depth limit of its own.
// Skipped folder names apply at each level, which keeps installed packages and build output from
// being counted as routes.
void find_routes_recursive(fs::path const& dir, std::vector<std::string> const& markers, std::vector<std::string>& out,
                           fs::path const& base) {
    static const std::set<std::string> kSkipped = {".git", "dist", ".next", "build", "target", "__pycache__",
                                                   "node_modules"};
    walk_tree(dir, [&](fs::path const& path, std::string const& name, bool is_dir, std::size_t) {
        if (is_dir) return kSkipped.contains(name) ? WalkStep::Skip : WalkStep::Descend;
        if (std::find(markers.begin(), markers.end(), name) != markers.end()) out.push_back(relative_wire(path, base));
        return WalkStep::Skip;
    });
}

// The order of the calls below is the order of the sections in the brief. The first three sections
// are always there, with "Unknown" or "unknown" where nothing was recognised; the others depend on
// what the project holds.
std::string gather_spec_context_impl(std::string_view project_path) {
    fs::path const root{std::string(project_path)};
    std::vector<std::string> sections;
    std::string const last = root.filename().native();
    std::string const name = !last.empty() && is_valid_utf8(last) ? last : "Unknown";
    sections.push_back(fmt::format("Project: {}\nPath: {}", name, project_path));
    sections.push_back(fmt::format("Framework: {}", detect_framework(root)));
    std::string manager = "unknown";
    // As with the frameworks, the first lock file found decides: pnpm-lock.yaml next to
    // package-lock.json gives pnpm.
    for (auto [marker, label] : {std::pair<char const*, char const*>{"pnpm-lock.yaml", "pnpm"},
                                 {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"},
                                 {"package-lock.json", "npm"}}) {
        if (path_exists(root / marker)) {
            manager = label;
            break;
        }
    }
    sections.push_back(fmt::format("Package Manager: {}", manager));
    if (auto claude = claude_section(root)) sections.push_back(std::move(*claude));
    dependency_sections(root, sections);

    std::vector<std::string> routes;
    find_routes_recursive(root, {"page.tsx", "page.ts", "page.jsx", "page.js", "route.tsx", "route.ts", "+page.svelte"},
                          routes, root);
    if (!routes.empty()) {
        // Sorting comes before the cut, so the routes shown are the first 30 by name rather than
        // the first 30 found. With 42 routes the heading says 42 and the last line says "... and
        // 12 more".
        std::sort(routes.begin(), routes.end());
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < routes.size() && i < 30; ++i) lines.push_back("  " + routes[i]);
        std::string const more = routes.size() > 30 ? fmt::format("\n  ... and {} more", routes.size() - 30) : "";
        sections.push_back(fmt::format("Routes ({}):\n{}{}", routes.size(), join(lines, "\n"), more));
    }
    fs::path const components = root / "src" / "components";
    if (path_exists(components)) {
        std::vector<std::string> files;
        // Names are relative to src/components itself, not to the project root as the routes are.
        list_files_shallow(components, 2, files, components);
        if (!files.empty()) {
            std::sort(files.begin(), files.end());
            std::string const more = files.size() > 50 ? fmt::format("\n  ... and {} more", files.size() - 50) : "";
            sections.push_back(fmt::format("Components ({}):\n  {}{}", files.size(), joined(files, 50, "\n  "), more));
        }
    }
    first_folder_section(root, {"src/hooks", "src/lib/hooks"}, "Hooks", sections);
    first_folder_section(root, {"src/stores", "src/store", "src/lib/stores"}, "Stores", sections);
    first_folder_section(root, {"src/types", "src/lib/types"}, "Type Definitions", sections);
    if (auto specs = specs_section(root)) sections.push_back(std::move(*specs));
    if (auto commits = commits_section(root)) sections.push_back(std::move(*commits));
    return join(sections, "\n\n");
}

// Guesses by form alone, without asking the disk. A slash is required, then a leading /, ./ or
// ../, a known first folder or a known extension is enough: "lib/a.rs" passes, "and/or" does not.
// Comparisons respect case.
bool looks_path_like(std::string_view text) {
    if (text.size() < 3 || text.find('/') == std::string_view::npos) return false;
    // Has to come before the acceptance tests, or a web address ending in .html or .json would
    // pass as a file.
    if (text.find("://") != std::string_view::npos || (text.size() > 3 && text.starts_with("http"))) return false;
    if (text.starts_with("/") || text.starts_with("./") || text.starts_with("../")) return true;
    for (std::string_view prefix : {"src/", "tests/", "docs/", "supabase/", "src-tauri/", "components/", "hooks/", "api/",
                                    "server/", "client/", "config/", "migrations/"})
        if (text.starts_with(prefix)) return true;
    std::size_t const dot = text.rfind('.');
    // Without a dot the whole text is compared; it contains a slash, so it equals no extension.
    std::string_view const ext = dot == std::string_view::npos ? text : text.substr(dot + 1);
    for (std::string_view known : {"rs", "ts", "js", "md", "py", "go", "tsx", "jsx", "yml", "sql", "css", "json", "toml",
                                   "yaml", "html", "scss"})
        if (ext == known) return true;
    return false;
}

// Reads the text twice: first the pieces between backticks, then each word. The first pass keeps a
// path with spaces whole, which the second would split; the second finds paths written without
// backticks. The result holds no duplicates and lists the finds of the first pass first.
std::vector<std::string> extract_session_plan_paths(std::string_view text) {
    std::vector<std::string> out;
    auto add = [&](std::string_view candidate) {
        if (looks_path_like(candidate) && std::find(out.begin(), out.end(), candidate) == out.end())
            out.emplace_back(candidate);
    };
    std::size_t index = 0;
    for (std::size_t start = 0;; ++index) {
        std::size_t const tick = text.find('`', start);
        std::string_view const piece = text.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
        // Splitting at backticks puts quoted pieces at odd positions: "see `src/a.ts` now" gives
        // "see " at 0, "src/a.ts" at 1 and " now" at 2.
        if (index % 2 == 1) add(trim(piece));
        if (tick == std::string_view::npos) break;
        start = tick + 1;
    }
    std::u32string current;
    auto flush = [&] {
        // The trimmed view points into the temporary from encode_utf8, which lives until the end
        // of this statement; add copies what it keeps.
        if (!current.empty()) add(trim_sweep_token(encode_utf8(current)));
        current.clear();
    };
    // Goes by code points instead of bytes so that white space outside ASCII also separates words.
    for (char32_t c : decode_utf8(text)) {
        if (is_sweep_separator(c)) {
            flush();
        } else {
            current.push_back(c);
        }
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
    return out;
}

// True if at least one needle occurs, compared byte by byte. Files that are missing, too large,
// binary or not UTF-8 count as containing nothing, so false does not prove that a search took
// place. An empty list of needles gives false; an empty needle matches each file that gets this
// far.
bool file_contains_any(fs::path const& path, std::vector<std::string> const& needles) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Turns a large file away before it is opened.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileBytes) return false;
    // Bounded again on reading: a device such as /dev/zero reports no size.
    auto bytes = read_regular_file_within(path, kMaxWholeFileBytes);
    if (!bytes) return false;
    // A NUL is valid UTF-8, so the encoding test below would let it through. One that comes after
    // the first 8192 bytes does not rule the file out.
    if (std::string_view(*bytes).substr(0, kSniffBytes).find('\0') != std::string_view::npos) return false;
    if (!is_valid_utf8(*bytes)) return false;
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string const& n) { return bytes->find(n) != std::string::npos; });
}

}  // namespace ravel::spec_writer
