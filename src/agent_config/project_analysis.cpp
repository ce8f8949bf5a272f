/*
 * Inspects a project folder and fills one ProjectAnalysis record with its language, framework,
 * scripts and tooling, using marker files and the text of manifests. analyze_project goes through
 * the ecosystems in a fixed order, package.json first, and the record carries what was found from
 * step to step: Python, Go and Ruby are considered only while the language is still "Unknown".
 * Dependency questions go through has_dep and pkg_dep_version, which accept a manifest of any JSON
 * type. Files that cannot be read or parsed add nothing and raise no error. The install command
 * and the environment variable names are separate queries that do not touch the record.
 */
#include "agent_config/project_analysis.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent_config/cargo_manifest.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agent_config {

namespace fs = std::filesystem;

namespace {

// An absent value becomes null, so the key stays in the output instead of vanishing.
Json optional_json(std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); }

// Each pair becomes a two-element array, so order and repeated first members survive, as they
// might not in an object.
Json pairs_json(std::vector<TextPair> const& pairs) {
    Json out = Json::array();
    for (auto const& [a, b] : pairs) out.push_back(Json::array({a, b}));
    return out;
}

Json strings_json(std::vector<std::string> const& items) {
    Json out = Json::array();
    for (auto const& item : items) out.push_back(item);
    return out;
}

// The version text of one dependency table's member, from its first digit.
std::optional<std::string> table_version(Json const& manifest, char const* table, std::string_view name) {
    // Each level's type is checked before use, so a missing table, a table of another type or a
    // non-string version gives no version instead of an exception.
    if (!manifest.is_object()) return std::nullopt;
    auto deps = manifest.find(table);
    if (deps == manifest.end() || !deps->is_object()) return std::nullopt;
    auto member = deps->find(std::string(name));
    if (member == deps->end() || !member->is_string()) return std::nullopt;
    auto const& text = member->get_ref<std::string const&>();
    // Range operators and prefixes before the first digit are dropped: "^14.2.0" gives "14.2.0"
    // and "workspace:^1.0" gives "1.0". Text after the digit stays, so ">=1.2 <2" gives "1.2 <2".
    // "latest" or "*" has no digit and gives none.
    auto digit = text.find_first_of("0123456789");
    if (digit == std::string::npos) return std::nullopt;
    return text.substr(digit);
}

// Asks only whether the name is present, so a dependency declared as "latest" counts here although
// table_version finds no version for it.
bool table_declares(Json const& manifest, char const* table, std::string_view name) {
    if (!manifest.is_object()) return false;
    auto deps = manifest.find(table);
    return deps != manifest.end() && deps->is_object() && deps->contains(std::string(name));
}

// The order of the names is the priority; a name without a usable version is passed over for the
// next.
std::optional<std::string> first_version(Json const& manifest, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (auto v = pkg_dep_version(manifest, name)) return v;
    return std::nullopt;
}

// A missing version leaves framework_version as it was instead of clearing it.
void set_framework(ProjectAnalysis& a, std::string label, std::optional<std::string> version) {
    a.framework = std::move(label);
    if (version) a.framework_version = std::move(version);
}

// The first matching row of the framework rules.
void apply_framework_rules(Json const& m, fs::path const& folder, ProjectAnalysis& a) {
    // Frameworks built on others must be tested before their base, since a project often declares
    // both: one with "next" and "react" has to end as Next.js, and "nuxt" likewise comes before
    // "vue". A new row belongs above the library it builds on.
    if (has_dep(m, "next")) {
        set_framework(a, "Next.js", pkg_dep_version(m, "next"));
        // The app folders are tried first, so a project that has both app and pages is reported as
        // App Router.
        if (is_folder(folder / "src/app") || is_folder(folder / "app")) {
            a.router_type = "App Router";
            a.architecture_notes.emplace_back("Next.js App Router with server components");
        } else if (is_folder(folder / "src/pages") || is_folder(folder / "pages")) {
            a.router_type = "Pages Router";
        }
    } else if (has_dep(m, "astro")) {
        set_framework(a, "Astro", pkg_dep_version(m, "astro"));
    } else if (has_dep(m, "@sveltejs/kit") || has_dep(m, "svelte")) {
        // One branch serves both packages. With "@sveltejs/kit" at "^2.0.0" and "svelte" at
        // "^4.2.0" the result is SvelteKit 2.0.0; with "svelte" alone it is Svelte 4.2.0.
        bool const kit = has_dep(m, "@sveltejs/kit");
        set_framework(a, kit ? "SvelteKit" : "Svelte", first_version(m, {"@sveltejs/kit", "svelte"}));
        if (is_folder(folder / "src/routes")) a.router_type = "File-based routing";
    } else if (has_dep(m, "nuxt") || has_dep(m, "nuxt3")) {
        set_framework(a, "Nuxt", first_version(m, {"nuxt", "nuxt3"}));
        // Replaces the general JavaScript language, so the caller has to set that one before
        // applying these rules.
        a.language = "Vue/TypeScript";
    } else if (has_dep(m, "vue")) {
        set_framework(a, "Vue", pkg_dep_version(m, "vue"));
        a.language = "Vue/TypeScript";
    } else if (has_dep(m, "react")) {
        detect_react_framework(m, folder, a);
    } else if (has_dep(m, "express")) {
        set_framework(a, "Express.js", pkg_dep_version(m, "express"));
    } else if (has_dep(m, "fastify")) {
        set_framework(a, "Fastify", pkg_dep_version(m, "fastify"));
    } else if (has_dep(m, "hono")) {
        set_framework(a, "Hono", pkg_dep_version(m, "hono"));
    }
}

std::string folder_name(fs::path const& folder) {
    fs::path p = folder;
    // A path with a trailing slash has an empty last component: "/work/app/" first becomes
    // "/work/app" and then gives "app". The root folder has no name and gives an empty string.
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return utf8_lossy(p.filename().string());
}

constexpr std::string_view kEnvFiles[] = {".env",            ".env.local",           ".env.development",
                                          ".env.development.local", ".env.production", ".env.production.local",
                                          ".env.test",       ".env.test.local"};

}  // namespace

Json project_analysis_json(ProjectAnalysis const& a) {
    Json out = Json::object();
    out["name"] = a.name;
    out["description"] = optional_json(a.description);
    out["framework"] = optional_json(a.framework);
    out["framework_version"] = optional_json(a.framework_version);
    out["language"] = a.language;
    out["router_type"] = optional_json(a.router_type);
    out["css_framework"] = optional_json(a.css_framework);
    out["database"] = optional_json(a.database);
    out["orm"] = optional_json(a.orm);
    out["auth"] = optional_json(a.auth);
    out["test_framework"] = optional_json(a.test_framework);
    out["state_management"] = optional_json(a.state_management);
    out["deployment"] = optional_json(a.deployment);
    out["scripts"] = pairs_json(a.scripts);
    out["env_vars"] = strings_json(a.env_vars);
    out["directory_tree"] = a.directory_tree;
    out["key_directories"] = pairs_json(a.key_directories);
    out["conventions"] = strings_json(a.conventions);
    out["architecture_notes"] = strings_json(a.architecture_notes);
    out["has_monorepo"] = a.has_monorepo;
    out["package_manager"] = optional_json(a.package_manager);
    out["ui_library"] = optional_json(a.ui_library);
    out["key_files"] = pairs_json(a.key_files);
    return out;
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// reached for lack of permission.
bool path_exists(fs::path const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(fs::path const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_text_file(fs::path const& path) {
    auto text = read_regular_file_within(path, kProjectTextFileBytes);
    // A failed read and invalid UTF-8 give the same empty answer, so callers cannot tell them
    // apart and simply skip the file.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool has_dep(Json const& manifest, std::string_view name) {
    return table_declares(manifest, "dependencies", name) || table_declares(manifest, "devDependencies", name);
}

// The second table is also asked when the first declares the name without a digit: "latest" in
// dependencies and "^5.1.0" in devDependencies give "5.1.0".
std::optional<std::string> pkg_dep_version(Json const& manifest, std::string_view name) {
    if (auto v = table_version(manifest, "dependencies", name)) return v;
    return table_version(manifest, "devDependencies", name);
}

// Refines a project that declares react, from the most specific package to plain React. Expo is
// tested before React Native because Expo projects normally declare both.
void detect_react_framework(Json const& m, fs::path const& folder, ProjectAnalysis& a) {
    auto const react = pkg_dep_version(m, "react");
    // When the framework's own package gives no version, the version of react stands in for it.
    auto or_react = [&](std::optional<std::string> v) { return v ? v : react; };
    if (has_dep(m, "@remix-run/react") || has_dep(m, "remix")) {
        set_framework(a, "Remix", or_react(pkg_dep_version(m, "@remix-run/react")));
    } else if (has_dep(m, "gatsby")) {
        set_framework(a, "Gatsby", or_react(pkg_dep_version(m, "gatsby")));
    } else if (has_dep(m, "expo") || has_dep(m, "expo-router")) {
        set_framework(a, "Expo (React Native)", or_react(pkg_dep_version(m, "expo")));
    } else if (has_dep(m, "react-native")) {
        set_framework(a, "React Native", or_react(pkg_dep_version(m, "react-native")));
    } else if (path_exists(folder / "vite.config.ts") || path_exists(folder / "vite.config.js") ||
               path_exists(folder / "vite.config.mjs")) {
        auto const vite = pkg_dep_version(m, "vite");
        // Both versions share one text, such as "React 18.2.0, Vite 5.0.0". Vite is recognised by
        // its config file, so its version may be missing; then react's is used alone.
        set_framework(a, "React + Vite", vite ? fmt::format("React {}, Vite {}", react.value_or(""), *vite) : react);
    } else {
        set_framework(a, "React", react);
    }
}

std::optional<std::string> detect_package_manager(fs::path const& folder) {
    // The first existing file wins, so a lock file decides before package.json, which only
    // supplies npm as the default. With both pnpm-lock.yaml and package-lock.json the answer is
    // pnpm.
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"},          {"bun.lockb", "bun"},
        {"bun.lock", "bun"},        {"package-lock.json", "npm"}, {"package.json", "npm"},
    };
    for (auto const& [file, manager] : kRows)
        if (path_exists(folder / file)) return std::string(manager);
    return std::nullopt;
}

std::optional<std::string> detect_install_command(fs::path const& folder) {
    // Lock files of all listed ecosystems are tried before the plain manifests below. A folder
    // with package-lock.json and Cargo.lock therefore gets only "npm install".
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"pnpm-lock.yaml", "pnpm install"}, {"yarn.lock", "yarn install"},       {"bun.lockb", "bun install"},
        {"bun.lock", "bun install"},        {"package-lock.json", "npm install"}, {"Pipfile.lock", "pipenv install"},
        {"Gemfile.lock", "bundle install"}, {"go.sum", "go mod download"},       {"Cargo.lock", "cargo build"},
    };
    for (auto const& [file, command] : kRows)
        if (path_exists(folder / file)) return std::string(command);
    // uv.lock matters only next to pyproject.toml. This check precedes package.json, so a folder
    // with both manifests and none of the lock files above gets the Python command.
    if (path_exists(folder / "pyproject.toml"))
        return std::string(path_exists(folder / "uv.lock") ? "uv sync" : "pip install -e .");
    if (path_exists(folder / "package.json")) return std::string("npm install");
    return std::nullopt;
}

// Maps each variable name to the files that mention it, in the order of kEnvFiles; the values are
// not kept. With A=1 in .env and A=2 in .env.local, A maps to both file names. A name repeated
// within one file lists that file again.
std::map<std::string, std::vector<std::string>> read_env_keys_real_sources(fs::path const& folder) {
    std::map<std::string, std::vector<std::string>> keys;
    for (auto file : kEnvFiles) {
        auto text = read_text_file(folder / file);
        if (!text) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = trim(rest.substr(0, end));
            // The last line may lack a newline; rest then becomes empty, which ends the loop after
            // this line is handled.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.empty() || line.front() == '#') continue;
            // Without '=' the whole line is taken as the name; a line such as "=x" has an empty
            // name and is skipped.
            std::string_view name = trim(line.substr(0, line.find('=')));
            if (name.empty()) continue;
            keys[std::string(name)].emplace_back(file);
        }
    }
    return keys;
}

ProjectAnalysis analyze_project(fs::path const& folder) {
    ProjectAnalysis a;
    a.name = folder_name(folder);

    if (auto text = read_text_file(folder / "package.json")) {
        if (auto parsed = parse_json(*text)) {
            Json const& m = *parsed;
            // Set once the text parses, even if it is not an object. A package.json that fails to
            // parse leaves the language open for the checks further down.
            a.language = "TypeScript/JavaScript";
            if (m.is_object()) {
                if (auto d = m.find("description"); d != m.end() && d->is_string() && !d->get_ref<std::string const&>().empty())
                    a.description = d->get<std::string>();
            }
            a.package_manager = detect_package_manager(folder);
            if (m.is_object()) {
                if (auto s = m.find("scripts"); s != m.end() && s->is_object()) {
                    // A script whose value is not a string keeps its name, with an empty command.
                    for (auto it = s->begin(); it != s->end(); ++it)
                        a.scripts.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : std::string());
                }
            }
            apply_framework_rules(m, folder, a);
            detect_js_ecosystem(m, folder, a);
        }
    }

    if (path_exists(folder / "Cargo.toml")) {
        // The crate details below are collected for JavaScript projects too; only the language
        // yields to an earlier find.
        if (a.language == "Unknown") a.language = "Rust";
        if (auto text = read_text_file(folder / "Cargo.toml")) {
            if (auto cargo = read_cargo_manifest(*text)) {
                // A description from package.json takes precedence over the crate's.
                if (!a.description && cargo->package_description) a.description = cargo->package_description;
                if (cargo->edition) a.conventions.push_back("Rust edition: " + *cargo->edition);
                if (cargo->has_workspace) {
                    a.has_monorepo = true;
                    a.architecture_notes.emplace_back("Cargo workspace (monorepo)");
                }
            }
        }
    }

    if (path_exists(folder / "src-tauri/tauri.conf.json")) {
        // Replaces a web framework found in package.json, so this check has to come after the
        // rules applied there.
        a.framework = "Tauri";
        a.architecture_notes.emplace_back("Tauri desktop application (Rust + Web frontend)");
    }

    if (path_exists(folder / "pyproject.toml") && a.language == "Unknown") {
        a.language = "Python";
        if (auto text = read_text_file(folder / "pyproject.toml")) {
            // Lowercasing lets "Django" and "django" match alike. The whole text is searched
            // rather than a dependency table, and the first hit in the order FastAPI, Django,
            // Flask decides.
            std::string const lower = to_lower_ascii(*text);
            if (lower.find("fastapi") != std::string::npos) a.framework = "FastAPI";
            else if (lower.find("django") != std::string::npos) a.framework = "Django";
            else if (lower.find("flask") != std::string::npos) a.framework = "Flask";
            if (lower.find("pytest") != std::string::npos) a.test_framework = "pytest";
            if (lower.find("sqlalchemy") != std::string::npos) {
                a.orm = "SQLAlchemy";
                a.database = "SQLAlchemy";
            }
        }
    }

    if (path_exists(folder / "go.mod") && a.language == "Unknown") {
        a.language = "Go";
        if (auto text = read_text_file(folder / "go.mod")) {
            // The names are searched as plain, case-sensitive text anywhere in go.mod, and the
            // first match wins.
            if (text->find("gin-gonic") != std::string::npos) a.framework = "Gin";
            else if (text->find("echo") != std::string::npos) a.framework = "Echo";
            else if (text->find("fiber") != std::string::npos) a.framework = "Fiber";
        }
    }

    if (path_exists(folder / "Gemfile") && a.language == "Unknown") {
        a.language = "Ruby";
        // Rails is recognised by its routes file; the content of the Gemfile is not read.
        if (path_exists(folder / "config/routes.rb")) a.framework = "Ruby on Rails";
    }

    // Runs for every project, whatever language was found, on a record that already holds the
    // results above.
    detect_project_infrastructure(folder, a);
    return a;
}

}  // namespace ravel::agent_config
