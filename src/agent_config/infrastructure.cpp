// The layout and tooling pass of the analysis, run for every project: README
// description, Make targets, directory tree, key folders and files,
// conventions, example environment names and infrastructure notes.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent_config/project_analysis.h"
#include "agent_config/tree_descriptions.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel::agent_config {

namespace {

namespace fs = std::filesystem;

// Lines of README.md that are looked at. A paragraph that starts beyond this is not found, and one
// that runs across the limit is cut there.
constexpr std::size_t kReadmeLines = 50;

// One folder to look for and the text that describes it. path is relative to the project root and
// may have several parts.
struct KeyDirectory {
    std::string_view path;
    std::string_view description;
    // Chooses what is added to description: true asks describe_directory_contents for a summary,
    // false appends the number of entries.
    bool by_contents;
};

// Rows are tested one by one in this order, and key_directories keeps the order. A match does not
// stop the search, so a project with both "app" and "src/app" lists both.
constexpr KeyDirectory kKeyDirectories[] = {
    {"src/app", "Next.js App Router pages and layouts", false},
    {"src/pages", "Page components (file-based routing)", true},
    {"src/routes", "Route definitions (file-based routing)", true},
    {"app", "Application routes or entry point", false},
    {"pages", "Page components", false},
    {"src/components", "React components", true},
    {"src/hooks", "Custom React hooks", true},
    {"src/stores", "State management stores", true},
    {"src/store", "State management store", true},
    {"src/lib", "Shared utilities and helpers", true},
    {"src/utils", "Utility functions", true},
    {"src/types", "TypeScript type definitions", true},
    {"src/services", "Service layer / API clients", true},
    {"src/api", "API route handlers", true},
    {"prisma", "Prisma ORM schema and migrations", false},
    {"drizzle", "Drizzle ORM configuration", false},
    {"migrations", "Database migrations", false},
    {"supabase", "Supabase configuration and functions", false},
    {"tests", "Test files", false},
    {"__tests__", "Test files", false},
    {"test", "Test files", false},
    {"e2e", "End-to-end tests", false},
    {".github/workflows", "CI/CD workflows", false},
    {"docker", "Docker configuration", false},
    {"scripts", "Build and utility scripts", false},
    {"public", "Static assets", false},
    {"assets", "Project assets", false},
    {"src/styles", "Stylesheets", false},
    {"src/config", "Configuration files", false},
    {"src/middleware", "Middleware handlers", true},
    {"src/models", "Data models", true},
    {"src/controllers", "Request controllers", false},
};

// Files recognised by exact path. They are listed before anything found by scanning src/lib, and
// the descriptions here win over the ones guessed from a file name.
constexpr std::pair<std::string_view, std::string_view> kKeyFiles[] = {
    {"src/lib/ai-providers.ts", "AI provider configuration"},
    {"src/lib/ai-provider.ts", "AI provider configuration"},
    {"src/config/ai.ts", "AI configuration"},
    {"src/lib/api.ts", "API client"},
    {"src/lib/api-client.ts", "API client"},
    {"src/lib/auth.ts", "Authentication utilities"},
    {"src/lib/db.ts", "Database client"},
    {"src/lib/prisma.ts", "Prisma client instance"},
    {"src/lib/drizzle.ts", "Drizzle client instance"},
    {"src/lib/supabase.ts", "Supabase client"},
    {"src/lib/firebase.ts", "Firebase configuration"},
    {"src/lib/stripe.ts", "Stripe integration"},
    {"src/lib/utils.ts", "Shared utility functions"},
    {"src/lib/constants.ts", "Application constants"},
    {"src/lib/schema.ts", "Validation schemas"},
    {"src/lib/validators.ts", "Input validators"},
    {"src/lib/i18n.ts", "Internationalization setup"},
    {"src/middleware.ts", "Next.js middleware"},
    {"src/instrumentation.ts", "Instrumentation/monitoring setup"},
    {"src/env.ts", "Environment variable validation"},
    {"src/env.mjs", "Environment variable validation"},
};

// Order matters: the first of these that exists is the one named in the ESLint convention.
constexpr std::string_view kEslintFiles[] = {"eslint.config.js", "eslint.config.mjs", "eslint.config.cjs",
                                             ".eslintrc.json",   ".eslintrc.js",      ".eslintrc.cjs",
                                             ".eslintrc.yml",    ".eslintrc.yaml",    ".eslintrc"};
// Order has no effect here or in the Commitlint list, because only the existence of some entry is
// used.
constexpr std::string_view kPrettierFiles[] = {".prettierrc",        ".prettierrc.json",   ".prettierrc.js",
                                               ".prettierrc.cjs",    ".prettierrc.mjs",    ".prettierrc.yml",
                                               ".prettierrc.yaml",   "prettier.config.js", "prettier.config.cjs",
                                               "prettier.config.mjs"};
constexpr std::string_view kCommitlintFiles[] = {".commitlintrc.json", "commitlint.config.js", "commitlint.config.cjs",
                                                 "commitlint.config.mjs"};
// Tried in order. The first that can be read supplies the names, and the others are then not
// merged in.
constexpr std::string_view kExampleEnvFiles[] = {".env.example", ".env.sample", ".env.template"};

// The lines of a text: split at line feeds, a carriage return before one
// removed, no empty last line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\n\nb\n" gives "a", ""
    // and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // On the last line without a line feed end is npos, so substr takes the whole rest.
        std::string_view line = text.substr(0, end);
        // Bound to a found line feed: a text that ends in "b\r" keeps the carriage return, and
        // callers that care trim the line themselves.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text = text.substr(end + 1);
    }
    return lines;
}

// N is deduced from the array, so lists of different length can be passed without a separate
// count.
template <std::size_t N>
bool any_exists(fs::path const& folder, std::string_view const (&files)[N]) {
    for (auto file : files)
        if (path_exists(folder / file)) return true;
    return false;
}

// The first paragraph of the README, its lines joined with spaces. The lines "# Tool", "",
// "[![build](x)](y)", "Converts files", "in bulk.", "" give "Converts files in bulk.". The views
// in lines refer to text, which lives to the end of the function; the result is built from copies.
std::optional<std::string> readme_description(fs::path const& folder) {
    auto text = read_text_file(folder / "README.md");
    if (!text) return std::nullopt;
    auto lines = text_lines(*text);
    if (lines.size() > kReadmeLines) lines.resize(kReadmeLines);
    std::vector<std::string> collected;
    bool in_paragraph = false;
    for (auto raw : lines) {
        std::string_view line = trim(raw);
        if (!in_paragraph) {
            // Before the paragraph starts, blank lines, images, linked badges, HTML and a
            // top-level title are passed over. The space in "# " is part of the test.
            if (line.empty() || line.starts_with("![") || line.starts_with("[![") || line.starts_with("<") ||
                line.starts_with("# "))
                continue;
            collected.emplace_back(line);
            in_paragraph = true;
        } else {
            // Once inside the paragraph the tests differ: a blank line or a heading of any level
            // ends it, while an image line in its middle is dropped and the text goes on after it.
            if (line.empty() || line.starts_with("#")) break;
            if (line.starts_with("![") || line.starts_with("[![")) continue;
            collected.emplace_back(line);
        }
    }
    // No prose in the examined lines counts the same as no README, so the description stays unset
    // rather than becoming an empty string.
    if (collected.empty()) return std::nullopt;
    return join(collected, " ");
}

// Appends one script per rule line, after the scripts already in the analysis. "build: main.o"
// becomes "make build", with a description inferred from the name alone since no command text is
// passed.
void add_make_targets(fs::path const& folder, ProjectAnalysis& a) {
    auto text = read_text_file(folder / "Makefile");
    if (!text) return;
    for (auto line : text_lines(*text)) {
        // Indented lines are recipes or continuations, and a colon inside a shell command must not
        // be taken for a target.
        if (line.starts_with('\t') || line.starts_with(' ')) continue;
        // The colon has to end the line or be followed by a space or tab. That keeps out
        // assignments such as "CC := gcc", where "=" follows it.
        bool const qualifies = line.ends_with(':') || line.find(": ") != std::string_view::npos ||
                               line.find(":\t") != std::string_view::npos;
        if (!qualifies) continue;
        std::string_view target = trim(line.substr(0, line.find(':')));
        // Leaves out special targets such as .PHONY, names built from variables and names that are
        // paths, which are rarely commands a person would type.
        if (target.empty() || target.starts_with('.') || target.find_first_of("$/") != std::string_view::npos) continue;
        a.scripts.emplace_back(fmt::format("make {}", target), infer_script_description(target, ""));
    }
}

// Fills key_files in two steps: the fixed table first, then entries of src/lib whose names contain
// a telling word. The second part follows the directory iterator, whose order is unspecified.
void add_key_files(fs::path const& folder, ProjectAnalysis& a) {
    std::vector<TextPair> files;
    for (auto const& [path, description] : kKeyFiles)
        if (path_exists(folder / path)) files.emplace_back(path, description);
    if (is_folder(folder / "src/lib")) {
        std::error_code ec;
        // The error_code overloads keep an unreadable folder from throwing. A failure to open
        // skips the loop, and one during increment ends it; the files found so far are kept.
        fs::directory_iterator it(folder / "src/lib", ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // The name goes into text output, so it is made valid UTF-8 before it is compared or
            // stored.
            std::string const name = utf8_lossy(it->path().filename().string());
            std::string path = "src/lib/" + name;
            // Already listed from the table: src/lib/api-client.ts keeps "API client" and does not
            // appear a second time through the "client" rule.
            if (std::ranges::any_of(files, [&](TextPair const& f) { return f.first == path; })) continue;
            std::string const lower = unicode_full_lower(name);
            auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
            std::optional<std::string_view> description;
            // The first matching word decides, so the order of these tests is part of the result:
            // "client-config.ts" is an "API/service client", not "Configuration". The entry's type
            // is not checked, so a subfolder named "hooks" matches too.
            if (has("schema") || has("detect")) description = "Schema/format detection";
            else if (has("provider")) description = "Service provider configuration";
            else if (has("client")) description = "API/service client";
            else if (has("config")) description = "Configuration";
            else if (has("hook")) description = "Custom hook utilities";
            else if (has("store")) description = "State management";
            else if (has("middleware")) description = "Middleware";
            else if (has("context")) description = "React context provider";
            // A name without a known word is left out, which keeps the list to entries that can be
            // described.
            if (description) files.emplace_back(std::move(path), *description);
        }
    }
    a.key_files = std::move(files);
}

std::string tsconfig_alias(std::string const& name, Json const& value) {
    std::string target = "?";
    if (value.is_array() && !value.empty() && value.front().is_string()) target = value.front().get<std::string>();
    return fmt::format("`{}` → `{}`", name, target);
}

// Appends to conventions in a fixed order: TypeScript settings, linting, formatting, hooks,
// commits. Each part stands alone, so a missing or malformed tsconfig.json costs the TypeScript
// lines and nothing else.
void add_conventions(fs::path const& folder, ProjectAnalysis& a) {
    if (auto text = read_text_file(folder / "tsconfig.json")) {
        // tsconfig.json commonly contains comments, which a strict JSON parser rejects, so they
        // are removed first. A text that still fails to parse is passed over silently.
        if (auto parsed = parse_json(strip_json_comments(*text)); parsed && parsed->is_object()) {
            if (auto options = parsed->find("compilerOptions"); options != parsed->end()) {
                bool strict = false;
                if (options->is_object()) {
                    auto s = options->find("strict");
                    strict = s != options->end() && s->is_boolean() && s->get<bool>();
                }
                // Written whenever compilerOptions is present. A "strict" that is absent or not a
                // boolean is reported as disabled.
                a.conventions.push_back(fmt::format("TypeScript: strict mode {}", strict ? "enabled" : "disabled"));
                if (options->is_object()) {
                    if (auto paths = options->find("paths"); paths != options->end() && paths->is_object() && !paths->empty()) {
                        std::vector<std::string> items;
                        for (auto it = paths->begin(); it != paths->end(); ++it) items.push_back(tsconfig_alias(it.key(), *it));
                        a.conventions.push_back("Import aliases: " + join(items, ", "));
                    }
                    if (auto target = options->find("target"); target != options->end() && target->is_string())
                        a.conventions.push_back("TypeScript target: " + target->get<std::string>());
                }
            }
        }
    }
    for (auto file : kEslintFiles) {
        if (path_exists(folder / file)) {
            a.conventions.push_back(fmt::format("Linting: ESLint (config: {})", file));
            // One ESLint line is enough, even where an old and a new style of config lie side by
            // side.
            break;
        }
    }
    if (any_exists(folder, kPrettierFiles)) a.conventions.emplace_back("Formatting: Prettier");
    if (is_folder(folder / ".husky")) a.conventions.emplace_back("Git hooks: Husky");
    if (any_exists(folder, kCommitlintFiles)) a.conventions.emplace_back("Commits: Conventional Commits (Commitlint)");
}

// Takes the names and drops the values: "PORT=3000" gives "PORT". A line without "=" is taken
// whole, because find then returns npos.
std::vector<std::string> example_env_names(fs::path const& folder) {
    for (auto file : kExampleEnvFiles) {
        auto text = read_text_file(folder / file);
        // A file that is missing or cannot be read moves on to the next candidate.
        if (!text) continue;
        std::vector<std::string> names;
        for (auto raw : text_lines(*text)) {
            std::string_view line = trim(raw);
            if (line.empty() || line.starts_with('#')) continue;
            std::string_view name = trim(line.substr(0, line.find('=')));
            if (!name.empty()) names.emplace_back(name);
        }
        // Returned even when empty: an example file that holds nothing but comments still ends the
        // search.
        return names;
    }
    return {};
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            out.push_back(c);
            // An escape is copied as a pair, so the quote in \" does not end the string. In "\\"
            // the two backslashes form the pair and the next quote does end it.
            if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            out.push_back(c);
            in_string = true;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            auto close = text.find("*/", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            auto end = text.find('\n', i + 2);
            if (end == std::string_view::npos) break;
            // The line feed is put back so that the tokens on either side of a line comment stay
            // apart and on their own lines.
            out.push_back('\n');
            i = end;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Fills the analysis in place. The tree, key directories, key files and environment names are
// replaced, while scripts, conventions and architecture notes are appended to, so a second run on
// the same analysis would repeat those entries.
void detect_project_infrastructure(fs::path const& folder, ProjectAnalysis& a) {
    // A description found earlier takes precedence; the README is read just when there is none.
    if (!a.description) a.description = readme_description(folder);
    add_make_targets(folder, a);

    std::vector<std::string> tree;
    build_tree_recursive(folder, "", 0, tree);
    a.directory_tree = join(tree, "\n");

    a.key_directories.clear();
    for (auto const& row : kKeyDirectories) {
        fs::path const dir = folder / row.path;
        if (!is_folder(dir)) continue;
        std::string description(row.description);
        // The row's own text stands whenever nothing can be added: no summary for a by_contents
        // row, or no entries for the others. A "tests" folder with 12 entries reads "Test files
        // (12 items)", an empty one "Test files".
        if (row.by_contents) {
            if (auto summary = describe_directory_contents(dir)) description = fmt::format("{}: {}", row.description, *summary);
        } else if (auto count = count_dir_entries(dir); count >= 1) {
            description = fmt::format("{} ({} items)", row.description, count);
        }
        a.key_directories.emplace_back(std::string(row.path), std::move(description));
    }

    add_key_files(folder, a);
    add_conventions(folder, a);
    a.env_vars = example_env_names(folder);

    // Either file gives the same single note.
    if (path_exists(folder / "Dockerfile") || path_exists(folder / "docker-compose.yml"))
        a.architecture_notes.emplace_back("Docker containerization configured");
    if (is_folder(folder / ".github/workflows")) a.architecture_notes.emplace_back("GitHub Actions CI/CD");
    // Turborepo and Nx are tested independently and can both add a note. has_monorepo is only ever
    // raised here, so a value set by another pass survives.
    if (path_exists(folder / "turbo.json")) {
        a.has_monorepo = true;
        a.architecture_notes.emplace_back("Turborepo build system");
    }
    if (path_exists(folder / "nx.json")) {
        a.has_monorepo = true;
        a.architecture_notes.emplace_back("Nx workspace");
    }
}

}  // namespace ravel::agent_config
