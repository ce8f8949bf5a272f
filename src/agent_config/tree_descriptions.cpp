/*
 * Turns a project folder and its scripts into short text, working only from names, entry types and
 * command strings, never from file contents. The tree drawing and the one-line summary both take a
 * folder's entries from one shared listing helper, then sort and filter them in their own way, and
 * both use the entry count for folders they do not open. A folder that cannot be listed adds
 * nothing to the tree and gives no summary, rather than an error. Script descriptions are a
 * separate path: an ordered chain of tests in which the first match wins.
 */
#include "agent_config/tree_descriptions.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::agent_config {

namespace fs = std::filesystem;

namespace {

// Compared with the depth argument, so a walk started at depth 0 draws depths 0, 1 and 2.
constexpr int kTreeDepth = 3;
// A folder with exactly 10 entries is still opened; the eleventh collapses it.
constexpr std::size_t kCollapseAbove = 10;
constexpr std::size_t kSummaryItems = 8;
// Both command limits count bytes: up to 60 are shown whole, and a longer command is cut to 57 so
// that the three dots bring it back to 60.
constexpr std::size_t kCommandShown = 60;
constexpr std::size_t kCommandCut = 57;

// Matched by exact, case-sensitive name against files as well as folders. Only the tree uses this
// list; the one-line summary still names these folders.
constexpr std::array<std::string_view, 8> kTreeHidden = {"node_modules", "target", "dist",  "build",
                                                         "__pycache__",  "venv",   "vendor", "coverage"};

/// One listed entry: raw name and whether it is a folder itself.
struct Listed {
    // Kept as the file system gave it, since it is joined to the parent path again; only the
    // displayed copy goes through utf8_lossy.
    std::string name;
    bool dir = false;
};

// Returns nothing when the folder cannot be opened, which callers can tell from an empty folder.
// If reading fails partway, the entries gathered so far are returned. The order is whatever the
// file system yields, so callers sort.
std::optional<std::vector<Listed>> list_folder(fs::path const& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<Listed> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // Looks at the link itself, not its target: a symbolic link to a folder is listed as a
        // plain file, so the tree walk cannot follow it out of the project or round in a loop. An
        // entry whose type cannot be read also counts as a file.
        auto status = it->symlink_status(type_ec);
        out.push_back(Listed{it->path().filename().string(), !type_ec && fs::is_directory(status)});
    }
    return out;
}

// Counts colon-separated parts from 0: for "build:dev:fast", index 1 drops "build:" and returns
// "dev". The result is empty when there are too few colons, and is a slice of name, valid only as
// long as name's text.
std::string_view name_segment(std::string_view name, std::size_t index) {
    for (std::size_t i = 0; i < index; ++i) {
        auto colon = name.find(':');
        if (colon == std::string_view::npos) return {};
        name = name.substr(colon + 1);
    }
    return name.substr(0, name.find(':'));
}

bool any_of(std::string_view text, std::initializer_list<std::string_view> values) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

// Tests run from most to least specific: prefixed names, whole names, words inside the name, then
// the command. Moving a test changes results, because later ones are broader. Comparisons use
// lower-cased copies, while most texts that quote the name take it from the original, so
// "build:iOS" gives "Build (iOS)".
std::string infer_script_description(std::string_view name, std::string_view command) {
    std::string const n = unicode_full_lower(name);
    std::string const c = unicode_full_lower(command);
    std::string_view const segment = name.find(':') == std::string_view::npos ? std::string_view{} : name_segment(name, 1);
    std::string const seg = unicode_full_lower(segment);

    if (n.starts_with("build:")) {
        if (seg == "dev") return "Development build (unminified, source maps)";
        if (seg == "css") return "Build CSS";
        if (seg == "prod" || seg == "production") return "Production build (optimized)";
        if (seg == "watch") return "Build in watch mode";
        if (seg == "analyze") return "Build with bundle analysis";
        return fmt::format("Build ({})", segment);
    }
    if (n.starts_with("test:")) {
        if (seg == "ci") return "Run tests in CI mode";
        if (seg == "e2e" || seg == "integration") return "Run end-to-end tests";
        if (seg == "cov" || seg == "coverage") return "Run tests with coverage";
        if (seg == "unit") return "Run unit tests";
        if (seg == "watch") return "Run tests in watch mode";
        return fmt::format("Run tests ({})", segment);
    }
    if (n.starts_with("lint:")) {
        if (seg == "styles" || seg == "css") return "Lint stylesheets";
        if (seg == "fix") return "Run linter with auto-fix";
        return fmt::format("Lint ({})", segment);
    }
    if (n.starts_with("dev:")) return fmt::format("Start dev server ({})", segment);
    // Takes the part after the last colon, unlike the neighbouring cases, which take the second
    // part: "gen:api:types" becomes "Generate types".
    if (n.starts_with("generate:") || n.starts_with("gen:")) return fmt::format("Generate {}", name.substr(name.rfind(':') + 1));
    if (n.starts_with("docker:")) return fmt::format("Docker: {}", segment);
    if (any_of(n, {"dev", "start:dev"})) return "Start development server";
    if (any_of(n, {"tsc", "typecheck", "type-check"})) return "Type check";
    if (n == "test") return "Run tests";
    if (n == "lint") return "Run linter";
    if (n == "build") return "Build for production";
    if (any_of(n, {"start", "serve"})) return "Start the application";
    if (any_of(n, {"format", "prettier"})) return "Format code";
    // Stands before the "db:" case so that "db:migrate" and "db:seed" get their own wording;
    // "db:push" matches neither and becomes "Database: push".
    if (contains(n, "migrate")) return "Run database migrations";
    if (contains(n, "seed")) return "Seed the database";
    if (contains(n, "storybook")) return "Start Storybook";
    if (n == "clean") return "Clean build artifacts";
    if (n == "preview") return "Preview production build";
    if (n.starts_with("db:")) {
        std::string_view rest = n;
        while (rest.starts_with("db:")) rest.remove_prefix(3);
        return fmt::format("Database: {}", rest);
    }
    if (n == "deploy") return "Deploy the application";
    if (any_of(n, {"codegen", "generate"})) return "Run code generation";
    // Chained commands are caught before any single tool is looked for, so "tsc && vite build" is
    // described as multiple tasks and not as a type check.
    if (contains(c, "concurrently") || contains(c, "&&")) return "Run multiple tasks";
    // Has to precede the "vite" prefix test below, which "vitest run" would also pass.
    if (contains(c, "vitest") || contains(c, "jest")) return "Run tests";
    if (contains(c, "eslint")) return "Run ESLint";
    if (contains(c, "prettier")) return "Format with Prettier";
    if (contains(c, "tsc")) return "TypeScript type check";
    // The longer prefix goes first; after the plain "vite" test it could not be reached.
    if (c.starts_with("vite build")) return "Vite build";
    if (c.starts_with("vite")) return "Start Vite dev server";
    if (c.starts_with("next ")) {
        std::string_view rest = trim_start(command);
        // Skips the first word and keeps the second: "next build --debug" gives "Next.js: build".
        // The min clamps a failed search to the end of the text, as substr throws on a start
        // beyond it.
        rest = rest.substr(std::min(rest.size(), rest.find_first_of(" \t\n\r")));
        rest = trim_start(rest);
        return fmt::format("Next.js: {}", rest.substr(0, rest.find_first_of(" \t\n\r")));
    }
    if (c.starts_with("node ") || c.starts_with("tsx ")) return "Run script";
    if (command.size() > kCommandShown)
        return fmt::format("`{}...`", command.substr(0, utf8_floor_boundary(command, kCommandCut)));
    return fmt::format("`{}`", command);
}

// Adds lines depth first, so a folder's contents directly follow its own line. prefix holds the
// drawing for all outer levels and is passed on longer by one column group per level.
void build_tree_recursive(fs::path const& dir, std::string const& prefix, int depth, std::vector<std::string>& lines) {
    if (depth == kTreeDepth) return;
    auto listed = list_folder(dir);
    if (!listed) return;
    // Folders come before files, each group in byte order, so upper-case names precede lower-case
    // ones.
    std::sort(listed->begin(), listed->end(), [](Listed const& a, Listed const& b) {
        if (a.dir != b.dir) return a.dir;
        return a.name < b.name;
    });
    // Filtering must finish before the loop, because the last remaining entry gets the closing
    // corner.
    std::erase_if(*listed, [](Listed const& e) {
        return e.name.starts_with('.') || std::find(kTreeHidden.begin(), kTreeHidden.end(), e.name) != kTreeHidden.end();
    });
    for (std::size_t i = 0; i < listed->size(); ++i) {
        auto const& entry = (*listed)[i];
        bool const last = i + 1 == listed->size();
        std::string_view const connector = last ? "└── " : "├── ";
        std::string const name = utf8_lossy(entry.name);
        if (entry.dir) {
            fs::path const child = dir / entry.name;
            // Top-level folders are opened whatever their size, so their count is not taken. The
            // count includes hidden and filtered entries: a folder with 3 visible and 9 dot files
            // shows "(12 items)".
            std::size_t const count = depth >= 1 ? count_dir_entries(child) : 0;
            if (depth >= 1 && count > kCollapseAbove) {
                lines.push_back(fmt::format("{}{}{}/ ({} items)", prefix, connector, name, count));
                continue;
            }
            lines.push_back(fmt::format("{}{}{}/", prefix, connector, name));
            // Below a last entry the column stays blank; otherwise the bar continues down to the
            // next sibling. Both fillers are four columns wide, matching the connectors.
            build_tree_recursive(child, prefix + (last ? "    " : "│   "), depth + 1, lines);
        } else {
            lines.push_back(fmt::format("{}{}{}", prefix, connector, name));
        }
    }
}

// Folders and files are mixed in one name order here. Nothing is returned when the folder cannot
// be listed or holds only dot entries.
std::optional<std::string> describe_directory_contents(fs::path const& dir) {
    auto listed = list_folder(dir);
    if (!listed) return std::nullopt;
    std::sort(listed->begin(), listed->end(), [](Listed const& a, Listed const& b) { return a.name < b.name; });
    std::vector<std::string> items;
    for (auto const& entry : *listed) {
        if (entry.name.starts_with('.')) continue;
        std::string name = utf8_lossy(entry.name);
        if (entry.dir) {
            items.push_back(fmt::format("{} ({} items)", name, count_dir_entries(dir / entry.name)));
            continue;
        }
        // At most one ending is removed, and only from files: "Button.test.tsx" becomes
        // "Button.test".
        for (std::string_view suffix : {".tsx", ".ts", ".jsx", ".js", ".vue", ".svelte"}) {
            if (name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
                break;
            }
        }
        items.push_back(std::move(name));
    }
    if (items.empty()) return std::nullopt;
    // Eight items are listed in full; with nine, the first eight are followed by "and 1 more".
    if (items.size() > kSummaryItems) {
        std::vector<std::string> shown(items.begin(), items.begin() + kSummaryItems);
        return fmt::format("{}, and {} more", join(shown, ", "), items.size() - kSummaryItems);
    }
    return join(items, ", ");
}

// Walks the folder without storing names. If reading fails partway, the result is the number
// reached by then.
std::size_t count_dir_entries(fs::path const& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::size_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++count;
    }
    return count;
}

}  // namespace ravel::agent_config
