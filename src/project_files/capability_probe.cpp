/*
 * Inspects a project folder and records which development tools and services it appears to offer,
 * each with a status and its evidence. The entry point loads package.json and one timestamp into a
 * shared input, then runs the checks in turn, each appending to the same list. Most conclusions
 * come from files, configuration and environment key names; git status is the one command run.
 * "claimed-unverified" marks what was only found configured, with the live check that would
 * confirm it.
 */
#include "project_files/capability_probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agent_config/mcp_config.h"
#include "agent_config/project_analysis.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "git/git_read.h"
#include "json/json.h"

namespace ravel::project_files {

namespace {

namespace fs = std::filesystem;

/// The probe's view of one project.
struct ProbeInputs {
    fs::path project;
    // Starts as an empty object, so a missing or unparsable package.json reads as one without
    // dependencies or scripts.
    Json manifest = Json::object();
    std::string now;
};

// Follows links and does not look at the type, so a directory counts and a dangling link does not.
// Any stat failure, a permission error included, reads as not existing.
bool probe_path_exists(fs::path const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Unreadable, not UTF-8 and unparsable all give the same empty result, so callers that must tell a
// missing file apart test for it first.
std::optional<Json> strict_json_file(fs::path const& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Each level is checked for being an object before the lookup, since package.json may hold any
// JSON value. A script that is not a string counts as undefined.
std::optional<std::string> manifest_script(Json const& manifest, char const* name) {
    if (!manifest.is_object()) return std::nullopt;
    auto scripts = manifest.find("scripts");
    if (scripts == manifest.end() || !scripts->is_object()) return std::nullopt;
    auto script = scripts->find(name);
    if (script == scripts->end() || !script->is_string()) return std::nullopt;
    return script->get<std::string>();
}

// The values are matched to the fields by position, so this order must follow the declaration of
// ProbedCapability.
ProbedCapability entry(ProbeInputs const& in, std::string id, std::string status, std::string evidence,
                       std::optional<std::string> verify = std::nullopt, std::optional<std::string> notes = std::nullopt) {
    return ProbedCapability{std::move(id),  std::move(status), DiscoveryMethod::PassiveProbe, std::move(evidence),
                            in.now,         std::move(verify), std::nullopt,                  std::move(notes)};
}

// Adds one entry for each runner package found, so a project with both vitest and cypress gets
// two. The general "absent" entry appears only when none matched.
void test_runners(ProbeInputs const& in, std::vector<ProbedCapability>& out) {
    static constexpr std::pair<std::string_view, std::string_view> kRunners[] = {
        {"test-runner.vitest", "vitest"},           {"test-runner.jest", "jest"},
        {"test-runner.playwright", "@playwright/test"}, {"test-runner.cypress", "cypress"},
        {"test-runner.bun-test", "bun-types"},
    };
    bool any = false;
    for (auto const& [id, package] : kRunners) {
        if (!agent_config::has_dep(in.manifest, package)) continue;
        any = true;
        out.push_back(entry(in, std::string(id), "verified",
                            fmt::format("package.json:dependencies/devDependencies contains '{}'", package)));
    }
    if (!any)
        out.push_back(entry(in, "test-runner.any", "absent",
                            "package.json: no vitest/jest/playwright/cypress in deps or devDeps", std::nullopt,
                            "Spec must substitute (e.g. browser-mcp) or DEFER behavioral checks."));
}

// Adds at most one entry, telling a tsconfig.json that checks code itself from one that merely
// points to other projects.
void type_check(ProbeInputs const& in, std::vector<ProbedCapability>& out) {
    fs::path const tsconfig = in.project / "tsconfig.json";
    if (!probe_path_exists(tsconfig)) {
        out.push_back(entry(in, "typecheck.tsc-default", "absent", "tsconfig.json not found"));
        return;
    }
    auto config = strict_json_file(tsconfig);
    // A file that exists but cannot be parsed gives no entry, as neither "verified" nor "absent"
    // would be supported.
    if (!config) return;
    // The returned pointer refers into config and is valid only as long as config lives unchanged.
    auto member = [&](char const* key) -> Json const* {
        if (!config->is_object()) return nullptr;
        auto it = config->find(key);
        return it == config->end() ? nullptr : &*it;
    };
    Json const* files = member("files");
    Json const* references = member("references");
    // The list must be present and empty; a missing `files` does not count. {"files": [],
    // "references": [{"path": "./app"}]} makes both tests true and leads to the project-reference
    // entry, while the same object without `files` leads to the default one.
    bool const files_empty = files && files->is_array() && files->empty();
    bool const has_references = references && references->is_array() && !references->empty();
    auto const script = manifest_script(in.manifest, "typecheck");
    if (files_empty && has_references) {
        std::string const notes =
            "Specs MUST reference this capability, not `typecheck.tsc-default`. Bare `tsc --noEmit` resolves to root "
            "tsconfig and does nothing.";
        // Plain tsc would check nothing in this layout, so only the project's own `typecheck`
        // script can serve as the command. Without one the capability is absent, and no fallback
        // command is offered.
        if (script)
            out.push_back(entry(in, "typecheck.tsc-projectref", "verified",
                                "tsconfig.json has empty `files` + project references → bare `tsc` is vacuous. Real cmd: " +
                                    *script,
                                *script, notes));
        else
            out.push_back(entry(in, "typecheck.tsc-projectref", "absent",
                                "tsconfig.json has empty `files` + project references → bare `tsc` is vacuous. No "
                                "`typecheck` script defined.",
                                std::nullopt, notes));
        return;
    }
    // Here plain tsc is meaningful, so it stands in when the project defines no `typecheck`
    // script.
    out.push_back(entry(in, "typecheck.tsc-default", "verified",
                        "tsconfig.json has non-empty `files` or no project-reference indirection",
                        script.value_or("tsc --noEmit")));
}

// The three tests are independent, so several entries or none may result, and a linter that is not
// found leaves no "absent" entry.
void linters(ProbeInputs const& in, std::vector<ProbedCapability>& out) {
    // Both package.json linters get this one script: with "lint": "eslint ." and both packages
    // installed, the biome entry also carries "eslint .". Without a script their command stays
    // empty.
    auto const script = manifest_script(in.manifest, "lint");
    if (agent_config::has_dep(in.manifest, "eslint"))
        out.push_back(entry(in, "lint.eslint", "verified", "package.json devDeps contains 'eslint'", script));
    if (agent_config::has_dep(in.manifest, "@biomejs/biome"))
        out.push_back(entry(in, "lint.biome", "verified", "package.json devDeps contains '@biomejs/biome'", script));
    if (probe_path_exists(in.project / "Cargo.toml"))
        out.push_back(entry(in, "lint.clippy", "verified", "Cargo.toml present (clippy ships with the Rust toolchain)",
                            std::string("cargo clippy")));
}

void browser_mcp(ProbeInputs const& in, fs::path const& global_mcp_file, std::vector<ProbedCapability>& out) {
    auto servers = agent_config::get_mcp_servers(global_mcp_file, path_text(in.project));
    // If the server list cannot be had, nothing is recorded, since "absent" would claim that a
    // list had been searched.
    if (!servers) return;
    bool any = false;
    for (auto const& server : *servers) {
        std::string const lower = to_lower_ascii(server.name);
        // Matches anywhere in the lowercased name, so "My-BrowserMCP" counts but "browser_mcp"
        // does not. Each matching server adds an entry under the same id, told apart by the name
        // and scope in its evidence.
        if (lower.find("browsermcp") == std::string::npos && lower.find("browser-mcp") == std::string::npos) continue;
        any = true;
        out.push_back(entry(in, "browser-mcp", "claimed-unverified",
                            fmt::format("MCP server '{}' configured (scope: {})", server.name, server.scope),
                            std::string("live-fire: mcp__browsermcp__browser_navigate about:blank + browser_snapshot"),
                            std::string("Live-fire required to confirm reachability. Phase 0c (PR 2) will fire it.")));
    }
    if (!any)
        out.push_back(entry(in, "browser-mcp", "absent", "No MCP server matching 'browsermcp' in .mcp.json or ~/.claude.json",
                            std::nullopt,
                            std::string("Without browser-mcp, behavioral checks must use a test runner or be marked SKIPPED.")));
}

// Returns the first key name, in the map's sorted order, that contains any needle; the order of
// the needles does not matter. With NEXT_PUBLIC_SUPABASE_URL and SUPABASE_PROJECT_URL both
// present, the first is returned whichever needle is listed first. Substring matching is what lets
// such prefixed names count.
std::optional<std::string> first_containing(std::map<std::string, std::vector<std::string>> const& names,
                                            std::initializer_list<std::string_view> needles) {
    for (auto const& [name, files] : names)
        for (auto needle : needles)
            if (name.find(needle) != std::string::npos) return name;
    return std::nullopt;
}

// Works from key names alone and puts no value in the evidence, so a key with a useless value
// still counts as present. That is why nothing here goes beyond "claimed-unverified".
void declared_keys(ProbeInputs const& in, std::vector<ProbedCapability>& out) {
    auto const names = agent_config::read_env_keys_real_sources(in.project);
    auto const url = first_containing(names, {"SUPABASE_URL", "SUPABASE_PROJECT_URL"});
    auto const anon = first_containing(names, {"SUPABASE_ANON_KEY", "SUPABASE_PUBLISHABLE"});
    auto const service = first_containing(names, {"SUPABASE_SERVICE_ROLE", "SERVICE_ROLE_KEY"});
    // A key without a URL cannot be tried, so each entry needs the pair. One URL may serve both: a
    // URL, an anon key and a service key give two entries.
    if (url && anon)
        out.push_back(entry(in, "db.supabase-anon", "claimed-unverified", fmt::format("Env keys present: {} + {}", *url, *anon),
                            std::string("live-fire: GET $URL/rest/v1/<any-table>?select=id&limit=1 → 200")));
    if (url && service)
        out.push_back(entry(in, "db.supabase-service-role", "claimed-unverified",
                            fmt::format("Env keys present: {} + {}", *url, *service),
                            std::string("live-fire: sentinel row write + revert on a known table")));
    static constexpr std::tuple<std::string_view, std::string_view, std::string_view> kProviderKeys[] = {
        {"llm-key.anthropic", "ANTHROPIC_API_KEY", "POST /v1/messages with max_tokens=1 → 200"},
        {"llm-key.openai", "OPENAI_API_KEY", "GET /v1/models → 200"},
        {"llm-key.gemini", "GEMINI_API_KEY", "GET /v1beta/models → 200"},
        {"llm-key.gemini", "GOOGLE_API_KEY", "GET /v1beta/models → 200"},
    };
    // Two rows share the id "llm-key.gemini". If GEMINI_API_KEY and GOOGLE_API_KEY are both
    // present, the earlier row wins and the later is skipped, so the id appears once.
    std::vector<std::string_view> added;
    for (auto const& [id, needle, method] : kProviderKeys) {
        auto name = first_containing(names, {needle});
        if (!name || std::find(added.begin(), added.end(), id) != added.end()) continue;
        added.push_back(id);
        out.push_back(entry(in, std::string(id), "claimed-unverified", fmt::format("Env key '{}' present", *name),
                            fmt::format("live-fire: {}", method)));
    }
}

// The config file settles the matter when it exists, and the environment keys are then not read.
// Otherwise "absent" is recorded only if some key name points to Supabase; a project with no sign
// of it gets no entry.
void local_stack(ProbeInputs const& in, std::vector<ProbedCapability>& out) {
    if (probe_path_exists(in.project / "supabase" / "config.toml")) {
        out.push_back(entry(in, "db.supabase.local-stack", "verified", "supabase/config.toml present at project root",
                            std::string("file: supabase/config.toml"),
                            std::string("Local stack assumed available — `supabase start` / `db reset` / `psql -h "
                                        "localhost:54322` are legal evidence shapes.")));
        return;
    }
    auto const names = agent_config::read_env_keys_real_sources(in.project);
    if (!first_containing(names, {"SUPABASE_URL", "SUPABASE_PROJECT_URL", "SUPABASE_ANON_KEY", "SUPABASE_PUBLISHABLE",
                                  "SUPABASE_SERVICE_ROLE"}))
        return;
    out.push_back(entry(in, "db.supabase.local-stack", "absent",
                        "no supabase/config.toml; cloud-only Supabase setup detected via env keys",
                        std::string("file: supabase/config.toml (not found)"),
                        std::string("Do not emit `supabase db reset`, `supabase start`, or `psql -h localhost`. Use "
                                    "`supabase db push`, `supabase db query --linked`, or live REST/MCP.")));
}

void git_state(ProbeInputs const& in, std::vector<ProbedCapability>& out) {
    // Any kind of .git passes, including the plain file a linked worktree has. No "git.repo" entry
    // is added in that case; the clean-tree result follows instead.
    if (!probe_path_exists(in.project / ".git")) {
        out.push_back(entry(in, "git.repo", "absent", "No .git directory at project root"));
        return;
    }
    // Under the git runner's deadline. A git that cannot start gives no
    // entry; one that gave no answer (it hung, was ended, failed) leaves the
    // clean tree unverified and says why, never that the tree is dirty.
    auto status = git::read_git_output(in.project, {"-C", path_text(in.project), "status", "--porcelain"},
                                       {.leave_untouched = true});
    // The runner error is optional, so its presence is tested before its kind is read.
    if (!status && status.error().runner && status.error().runner->kind == git::GitCommandError::Kind::Spawn) return;
    // Porcelain output is empty only for a clean tree, and by default it lists untracked files
    // too, so one stray new file is enough for "absent". The evidence text is what separates a
    // dirty tree from a failed command.
    std::string const verify = "git status --porcelain";
    if (!status)
        out.push_back(entry(in, "git.clean-tree", "absent", status.error().message(), verify));
    else if (status->empty())
        out.push_back(entry(in, "git.clean-tree", "verified", "git status --porcelain returned no output", verify));
    else
        out.push_back(entry(in, "git.clean-tree", "absent",
                            fmt::format("git status --porcelain: {} bytes of output (dirty tree)", status->size()),
                            verify));
}

}  // namespace

ProjectCapabilitiesRecord probe_project_capabilities(std::string const& project_path, fs::path const& global_mcp_file,
                                                     std::chrono::system_clock::time_point now) {
    ProbeInputs in;
    in.project = project_path;
    // Formatted once from the caller's time, so the record and all its entries carry the same
    // timestamp.
    in.now = rfc3339_seconds_z(now);
    // The empty default is replaced only after a successful parse; the value may still be
    // something other than an object.
    if (auto manifest = strict_json_file(in.project / "package.json")) in.manifest = std::move(*manifest);

    ProjectCapabilitiesRecord record;
    record.schema_version = 1;
    record.probed_at = in.now;
    record.probed_by_dede_revoro_version = std::string(kProbeAppVersion);
    // An ISO 8601 duration of 24 hours, stored for readers of the record; nothing in the probe
    // acts on it.
    record.staleness_window = "PT24H";
    // The order of these calls is the order of entries in the record. No check reads what another
    // appended.
    test_runners(in, record.capabilities);
    type_check(in, record.capabilities);
    linters(in, record.capabilities);
    browser_mcp(in, global_mcp_file, record.capabilities);
    declared_keys(in, record.capabilities);
    local_stack(in, record.capabilities);
    git_state(in, record.capabilities);
    spdlog::info("Probed project capabilities: project={}, capabilities={}", project_path, record.capabilities.size());
    return record;
}

}  // namespace ravel::project_files
