#include "agent_config/project_analysis.h"

#include <fstream>
#include <sstream>

#include "core/text.h"
#include "json/json.h"

namespace ravel::agent_config {

namespace fs = std::filesystem;

namespace {

bool exists_in(fs::path const& folder, char const* name) {
    std::error_code ec;
    return fs::exists(folder / name, ec);
}

std::optional<Json> read_manifest(fs::path const& folder) {
    std::ifstream in(folder / "package.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

bool has_dependency(Json const& manifest, char const* name) {
    for (char const* group : {"dependencies", "devDependencies"}) {
        auto it = manifest.find(group);
        if (it != manifest.end() && it->is_object() && it->contains(name)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> detect_package_manager(fs::path const& folder) {
    if (exists_in(folder, "pnpm-lock.yaml")) return "pnpm";
    if (exists_in(folder, "yarn.lock")) return "yarn";
    if (exists_in(folder, "bun.lockb") || exists_in(folder, "bun.lock")) return "bun";
    if (exists_in(folder, "package-lock.json") || exists_in(folder, "package.json")) return "npm";
    return std::nullopt;
}

std::optional<std::string> detect_install_command(fs::path const& folder) {
    struct Rule {
        char const* file;
        char const* command;
    };
    static constexpr Rule kRules[] = {
        {"pnpm-lock.yaml", "pnpm install"},   {"yarn.lock", "yarn install"},          {"bun.lockb", "bun install"},
        {"bun.lock", "bun install"},          {"package-lock.json", "npm install"},   {"Pipfile.lock", "pipenv install"},
        {"Gemfile.lock", "bundle install"},   {"go.sum", "go mod download"},          {"Cargo.lock", "cargo build"},
    };
    for (auto const& rule : kRules)
        if (exists_in(folder, rule.file)) return std::string(rule.command);
    if (exists_in(folder, "pyproject.toml"))
        return std::string(exists_in(folder, "uv.lock") ? "uv sync" : "pip install -e .");
    if (exists_in(folder, "package.json")) return std::string("npm install");
    return std::nullopt;
}

ProjectAnalysis analyze_project(fs::path const& folder) {
    ProjectAnalysis a;
    a.name = utf8_lossy(fs::path(folder).lexically_normal().filename().string());
    if (a.name.empty()) a.name = utf8_lossy(fs::path(folder).lexically_normal().parent_path().filename().string());
    if (auto manifest = read_manifest(folder)) {
        a.language = exists_in(folder, "tsconfig.json") ? "TypeScript" : "JavaScript";
        if (auto n = manifest->find("name"); n != manifest->end() && n->is_string()) a.name = n->get<std::string>();
        if (auto d = manifest->find("description"); d != manifest->end() && d->is_string())
            a.description = d->get<std::string>();
        static constexpr std::pair<char const*, char const*> kFrameworks[] = {
            {"next", "Next.js"}, {"@angular/core", "Angular"}, {"svelte", "Svelte"}, {"vue", "Vue"},
            {"react", "React"},  {"express", "Express"}};
        for (auto const& [package, label] : kFrameworks)
            if (!a.framework && has_dependency(*manifest, package)) a.framework = label;
        if (auto s = manifest->find("scripts"); s != manifest->end() && s->is_object())
            for (auto const& [name, value] : s->items())
                if (value.is_string()) a.scripts.emplace_back(name, value.get<std::string>());
    } else if (exists_in(folder, "Cargo.toml")) {
        a.language = "Rust";
    } else if (exists_in(folder, "go.mod")) {
        a.language = "Go";
    } else if (exists_in(folder, "pyproject.toml") || exists_in(folder, "requirements.txt")) {
        a.language = "Python";
    }
    a.package_manager = detect_package_manager(folder);
    return a;
}

}  // namespace ravel::agent_config
