/*
 * Finds how a workspace is built, tested and run by reading well-known manifests, and turns each
 * finding into a candidate of claims, often with graph nodes and edges. Eight phases run in a
 * fixed order over one shared Run; each reads its files through read_source, which also records
 * their fingerprints, and declared commands then go through push_recipe. That order matters,
 * because push_recipe looks up the fingerprint its phase has just recorded and keeps the first of
 * two equal recipes. The commands are described and classified by their text, never executed.
 * Reaching certain caps or being cancelled keeps what was found and marks the result partial.
 */
#include "project_context/evidence/build_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "core/text.h"
#include "core/unique_fd.h"
#include "json/json.h"
#include "project_context/evidence/build_scanners.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/generic.h"
#include "project_context/evidence/normalize.h"
#include "project_context/graph/edges.h"
#include "project_context/graph/nodes.h"
#include "project_context/storage/database.h"

namespace ravel::project_context::evidence::build {

namespace {

namespace fs = std::filesystem;

// Going over the recipe or workflow cap marks the run truncated. The script, command and text caps
// shorten their input without touching that flag.
constexpr std::size_t kMaxRecipes = 64;
constexpr std::size_t kMaxScripts = 64;
constexpr std::size_t kMaxCommands = 8;
constexpr std::size_t kMaxWorkflows = 12;
constexpr std::size_t kMaxTextBytes = 524288;

struct KindText {
    std::string_view kind;
    std::string_view proves;
    std::string_view does_not_prove;
};

// The entry for manual has to stay last, because kind_text falls back to the final element. The
// texts are copied into recipes and claims, so a rewording here changes what is reported.
constexpr std::array<KindText, 6> kKinds = {{
    {"unit", "the covered units behave as their assertions specify",
     "integration behaviour, runtime wiring, or anything outside the mocked seams"},
    {"static", "the declared static check completed successfully",
     "that any behaviour is correct at runtime, or that any test passes"},
    {"backend", "the tests selected by the declared backend command pass in the current toolchain",
     "frontend behaviour, packaging, or platform-specific runtime paths"},
    {"runtime", "the declared runtime command completed or stayed running as configured",
     "that the covered paths are correct on other platforms or under load"},
    {"integration", "the tests selected by the declared integration command pass in its configured harness",
     "production runtime behaviour, real credentials, or user-visible UI state"},
    {"manual", "only that the declared command completed successfully",
     "any specific behaviour; the outcome must be read before it is trusted"},
}};

// An unknown kind gets the manual texts, the weakest promise in the table, so a new kind without
// an entry never claims too much.
KindText const& kind_text(std::string_view kind) {
    for (auto const& k : kKinds)
        if (k.kind == kind) return k;
    return kKinds.back();
}

// What the phases gather. The recipes serve to detect duplicates and enforce the cap, while the
// result handed back is made from the candidates and source fingerprints.
struct Discovery {
    std::vector<storage::VerificationRecipe> recipes;
    std::vector<EvidenceCandidate> candidates;
    std::vector<std::pair<std::string, std::string>> source_fingerprints;
    bool truncated = false;

    // Gives an empty string for a path that read_source has not recorded, so a recipe must be
    // pushed after its file was read.
    std::string fingerprint_of(std::string_view path) const {
        for (auto const& [p, f] : source_fingerprints)
            if (p == path) return f;
        return {};
    }
};

// State shared by the phases. The root is the path as requested and is used to build file names;
// the canonical root has its links resolved and is what containment is checked against.
struct Run {
    fs::path root;
    fs::path canonical_root;
    Scope scope;
    Discovery d;
};

// A file of the workspace, read through a descriptor whose real path lies
// inside the workspace: a link is followed only while it stays inside.
std::optional<std::pair<std::string, std::string>> read_source(Run& run, std::string_view name) {
    // The normalised name becomes the key for the fingerprint list and the path in claims and
    // nodes. Callers must pass on the returned name rather than their own spelling, or the later
    // fingerprint lookup could miss.
    auto normal = normalize_rel(name);
    if (!normal) return std::nullopt;
    fs::path file = run.root;
    for (auto segment : generic::segments(*normal)) file /= std::string(segment);
    auto fd = fingerprint::open_contained(run.canonical_root, file);
    if (!fd) return std::nullopt;
    auto bytes = fingerprint::read_at_most(fd.get(), kMaxTextBytes);
    if (!bytes) return std::nullopt;
    // Parsers see at most the first 524288 bytes, so a declaration beyond that point in a large
    // file is not found.
    if (bytes->size() > kMaxTextBytes) bytes->resize(kMaxTextBytes);
    // A failed fingerprint becomes an empty string and the source is still used. It is taken from
    // the file by path, not from the possibly shortened bytes.
    auto print = fingerprint::file_fingerprint(file.string()).value_or("");
    // One entry per path: a second read of the same file leaves the first fingerprint in place.
    if (std::none_of(run.d.source_fingerprints.begin(), run.d.source_fingerprints.end(),
                     [&](auto const& pair) { return pair.first == *normal; }))
        run.d.source_fingerprints.emplace_back(*normal, std::move(print));
    return std::pair{std::move(*normal), utf8_lossy(*bytes)};
}

// Builds a verified live-source claim with one evidence reference. The reference names the main
// path alone; further paths only widen the scope, and repeats are dropped, so a caller may pass a
// list that contains the main path again.
Claim make_claim(Scope const& scope, ClaimType type, std::string text, std::string const& path,
                 std::vector<std::string> const& further) {
    Claim c;
    c.id = new_id("claim");
    c.claim_type = type;
    c.claim_text = std::move(text);
    c.scope = scope;
    c.scope.paths = {path};
    for (auto const& p : further)
        if (std::find(c.scope.paths.begin(), c.scope.paths.end(), p) == c.scope.paths.end()) c.scope.paths.push_back(p);
    c.authority = Authority::LiveSource;
    c.confidence = 0.9F;
    c.status = ClaimStatus::Verified;
    c.created_at = now_iso();
    c.updated_at = c.created_at;
    EvidenceRef ref;
    ref.id = new_id("ev");
    ref.source_type = "manifest";
    ref.source_uri = fmt::format("file://{}", path);
    ref.path = path;
    ref.captured_at = now_iso();
    c.evidence_refs.push_back(std::move(ref));
    return c;
}

// Adds the path and fingerprint that the graph helper does not take. Without a fingerprint
// argument the node carries an empty one.
Node node_at(NodeKind kind, Scope const& scope, std::string_view key, std::string_view label, float confidence,
             std::optional<std::string> path, std::string fingerprint = {}) {
    auto n = graph::node(kind, scope, key, label, confidence);
    n.path = std::move(path);
    n.source_fingerprint = std::move(fingerprint);
    return n;
}

// Records one declared command list as a recipe plus a candidate of four nodes, three edges and a
// claim. Nothing is added when the list is empty or an equal recipe is already held.
void push_recipe(Run& run, std::string const& path, std::string_view label, std::vector<std::string> commands,
                 std::string_view kind) {
    auto& d = run.d;
    // The cap is tested before duplicates, so once 64 recipes are held a further call marks the
    // run truncated, even if it would have repeated one.
    if (d.recipes.size() >= kMaxRecipes) {
        d.truncated = true;
        return;
    }
    if (commands.size() > kMaxCommands) commands.resize(kMaxCommands);
    // Commands and label come from repository files and end up in claims and graph labels, so
    // embedded instructions are stripped before anything is derived from them.
    for (auto& command : commands) command = strip_embedded_instructions(command);
    if (commands.empty()) return;
    auto const clean_label = strip_embedded_instructions(label);
    // The id is made from the cleaned label and the shortened list. Two jobs with the same label
    // and the same first eight commands therefore count as one recipe.
    auto const id = recipe_id(clean_label, commands);
    // The path is not part of the id: if Makefile and GNUmakefile both have a target test, "make
    // test" is kept once, under the file read first.
    if (std::any_of(d.recipes.begin(), d.recipes.end(), [&](auto const& r) { return r.id == id; })) return;
    auto const fingerprint = d.fingerprint_of(path);
    auto const& texts = kind_text(kind);
    storage::VerificationRecipe recipe;
    recipe.scope = run.scope;
    recipe.scope.paths = {path};
    recipe.id = id;
    recipe.label = clean_label;
    recipe.commands = commands;
    recipe.kind = std::string(kind);
    recipe.proves = std::string(texts.proves);
    recipe.does_not_prove = std::string(texts.does_not_prove);
    recipe.source_fingerprint = fingerprint;
    d.recipes.push_back(std::move(recipe));

    auto const& scope = run.scope;
    auto recipe_node = node_at(NodeKind::VerificationRecipe, scope, id, clean_label, 0.95F, path, fingerprint);
    // Unlike the recipe id, the target key includes the file, for example "package.json#npm run
    // test".
    auto target = node_at(NodeKind::BuildTarget, scope, fmt::format("{}#{}", path, clean_label), clean_label, 0.95F,
                          path, fingerprint);
    auto file = graph::file_node(scope, path, fingerprint);
    // Spells out what a passing run leaves unproven, as a node of its own that warns about the
    // recipe.
    auto false_green = node_at(NodeKind::KnownFalseGreen, scope, fmt::format("false-green:{}", id),
                               fmt::format("green `{}` does not prove {}", clean_label, texts.does_not_prove), 0.85F,
                               path, fingerprint);
    EvidenceCandidate c;
    // The edges copy node ids, so they must be built before the nodes are moved into the candidate
    // at the end. All three point at the recipe: from the file, from the target and from the
    // warning.
    c.edges.push_back(graph::edge(EdgeKind::RequiresVerification, file.id, recipe_node.id, scope, 0.9F,
                                  "build:declared_command", fingerprint));
    c.edges.push_back(
        graph::edge(EdgeKind::Builds, target.id, recipe_node.id, scope, 0.9F, "build:declared_command", fingerprint));
    c.edges.push_back(graph::edge(EdgeKind::WarnsAbout, false_green.id, recipe_node.id, scope, 0.85F,
                                  "build:false_green", fingerprint));
    auto claim = make_claim(scope, ClaimType::Verification,
                            fmt::format("Declared {} verification `{}`: `{}`. Proves {}. Does not prove {}.", kind,
                                        clean_label, join(commands, " && "), texts.proves, texts.does_not_prove),
                            path, {});
    claim.verification_recipe_ids = {id};
    claim.source_fingerprint = fingerprint;
    c.claims.push_back(std::move(claim));
    c.nodes = {std::move(recipe_node), std::move(target), std::move(file), std::move(false_green)};
    d.candidates.push_back(std::move(c));
}

// Adds a constraint without a recipe. The key joins file and trigger, so two coverage scripts in
// one package.json stay apart, as in "coverage:package.json:test:coverage" for a script named
// test:coverage.
void push_coverage(Run& run, std::string const& path, std::string_view via) {
    EvidenceCandidate c;
    c.nodes.push_back(node_at(NodeKind::Constraint, run.scope, fmt::format("coverage:{}:{}", path, via),
                              "coverage requirement", 0.8F, path));
    c.claims.push_back(make_claim(run.scope, ClaimType::Constraint,
                                  fmt::format("`{}` declares a coverage requirement via `{}`.", path, via), path, {}));
    run.d.candidates.push_back(std::move(c));
}

void npm_scripts(Run& run) {
    auto source = read_source(run, "package.json");
    if (!source) return;
    auto document = parse_json(source->second);
    // A missing, malformed or oddly shaped package.json simply yields no recipes. Its fingerprint
    // stays recorded, because read_source has already run.
    if (!document || !document->is_object()) return;
    auto const scripts = document->find("scripts");
    if (scripts == document->end() || !scripts->is_object()) return;
    std::size_t examined = 0;
    for (auto const& [name, value] : scripts->items()) {
        // Entries are counted before their type is checked, so values that are not strings use up
        // the limit of 64 as well.
        if (examined++ >= kMaxScripts) break;
        if (!value.is_string()) continue;
        auto const command = value.get<std::string>();
        auto const label = fmt::format("npm run {}", name);
        // The recipe holds "npm run" with the script name, while the script body is used only to
        // classify it. A script test with body "vitest run" is searched as "test vitest run" and
        // becomes unit.
        push_recipe(run, source->first, label, {label}, classify_command(name, command));
        // Either the script name or the --coverage flag is enough, and the constraint is added
        // whether or not the recipe was kept.
        if (name.find("coverage") != std::string::npos || command.find("--coverage") != std::string::npos)
            push_coverage(run, source->first, name);
    }
}

void cargo_manifests(Run& run) {
    for (std::string_view name : {"Cargo.toml", "src-tauri/Cargo.toml"}) {
        auto source = read_source(run, name);
        if (!source) continue;
        auto const& path = source->first;
        auto const slash = path.rfind('/');
        // Commands are written to run from the workspace root: src-tauri/Cargo.toml gives the
        // prefix "cd src-tauri && ", the root manifest none. The prefix is part of the label too,
        // so recipes of the two manifests get different ids.
        auto const prefix = slash == std::string::npos ? std::string() : fmt::format("cd {} && ", path.substr(0, slash));
        auto one = [&](std::string_view command, std::string_view kind) {
            auto const full = prefix + std::string(command);
            push_recipe(run, path, full, {full}, kind);
        };
        // Kinds are stated here instead of being classified from the text; "cargo test --test '*'"
        // would otherwise match the backend group.
        one("cargo test", "backend");
        one("cargo clippy --all-targets -- -D warnings", "static");
        one("cargo build", "static");
        // A plain text search, not a TOML parse: either section header anywhere in the file, even
        // in a comment, adds the integration recipe.
        if (source->second.find("[[test]]") != std::string::npos ||
            source->second.find("[dev-dependencies]") != std::string::npos)
            one("cargo test --test '*'", "integration");
    }
}

void make_and_just(Run& run) {
    for (std::string_view name : {"Makefile", "GNUmakefile", "makefile", "justfile", "Justfile"}) {
        auto source = read_source(run, name);
        if (!source) continue;
        // Lowercasing covers both spellings of justfile; the other three names use make.
        std::string_view const tool = to_lower_ascii(name) == "justfile" ? "just" : "make";
        for (auto const& target : make_targets(source->second)) {
            auto const label = fmt::format("{} {}", tool, target);
            // Only the target name is known here, so it is passed as both name and command. A
            // target test becomes unit, while one called all matches no group and becomes manual.
            push_recipe(run, source->first, label, {label}, classify_command(target, target));
        }
    }
}

void workflows(Run& run) {
    auto files = discover_workflows(run.root);
    if (!files) return;
    if (files->size() > kMaxWorkflows) {
        // The first twelve files in the order of discovery are kept, and the flag makes the result
        // partial.
        files->resize(kMaxWorkflows);
        run.d.truncated = true;
    }
    for (auto const& file : *files) {
        auto const name = file.filename().string();
        if (!is_valid_utf8(name)) continue;
        // The path is rebuilt from the bare file name and read through read_source, so workflow
        // files pass the same containment check and size limit as the others.
        auto source = read_source(run, ".github/workflows/" + name);
        if (!source) continue;
        // The lines are copied into the call, not moved, because the same call also joins them for
        // classification and argument order is unspecified. Classification sees all lines, though
        // the recipe keeps at most eight.
        for (auto& [job, lines] : workflow_jobs(source->second))
            push_recipe(run, source->first, fmt::format("CI job {}", job), lines,
                        classify_command(job, join(lines, " ")));
    }
}

// The presence of a listed file is enough to declare a suite. No command is known from it, so this
// adds a candidate but no recipe; the contents are searched only for the word coverage.
void test_configs(Run& run) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "vitest.config.ts", "vitest.config.js",     "vitest.config.mts",    "vitest.workspace.ts",
        "jest.config.js",   "jest.config.ts",       "jest.config.mjs",      "playwright.config.ts",
        "playwright.config.js", "pytest.ini",       "tox.ini",              "setup.cfg"};
    for (auto name : kNames) {
        auto source = read_source(run, name);
        if (!source) continue;
        auto const& path = source->first;
        auto const& scope = run.scope;
        // The suite is keyed by the config path but has no path of its own; the Tests edge to the
        // file node ties it to the file.
        auto suite = node_at(NodeKind::TestSuite, scope, path, strip_embedded_instructions(name), 0.9F, std::nullopt);
        auto file = graph::file_node(scope, path, "");
        auto false_green = node_at(NodeKind::KnownFalseGreen, scope, fmt::format("false-green:{}", path),
                                   fmt::format("a green `{}` run does not prove {}", name, kind_text("unit").does_not_prove),
                                   0.85F, path);
        EvidenceCandidate c;
        c.edges.push_back(graph::edge(EdgeKind::Tests, suite.id, file.id, scope, 0.9F, "build:test_config", ""));
        c.edges.push_back(graph::edge(EdgeKind::WarnsAbout, false_green.id, suite.id, scope, 0.85F, "build:false_green", ""));
        c.claims.push_back(make_claim(scope, ClaimType::Verification,
                                      fmt::format("A test suite is declared by `{}`.", name), path, {}));
        c.nodes = {std::move(suite), std::move(file), std::move(false_green)};
        run.d.candidates.push_back(std::move(c));
        if (source->second.find("coverage") != std::string::npos) push_coverage(run, path, "coverage");
    }
}

void compose(Run& run) {
    for (std::string_view name : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
        auto source = read_source(run, name);
        if (!source) continue;
        auto const services = yaml_block_keys(source->second, "services");
        if (services.empty()) continue;
        EvidenceCandidate c;
        std::vector<std::string> labels;
        for (auto const& service : services) {
            // The key keeps the service name as written, while the label and the claim use the
            // stripped form. The key does not name the file, so a service db found in two compose
            // files has the key "compose:db" both times.
            auto label = strip_embedded_instructions(service);
            c.nodes.push_back(node_at(NodeKind::EnvironmentBoundary, run.scope, fmt::format("compose:{}", service), label,
                                      0.85F, source->first));
            labels.push_back(std::move(label));
        }
        c.claims.push_back(make_claim(run.scope, ClaimType::Environment,
                                      fmt::format("`{}` declares the runtime services {}.", name, join(labels, ", ")),
                                      source->first, {}));
        run.d.candidates.push_back(std::move(c));
    }
}

void env_templates(Run& run) {
    for (std::string_view name : {".env.example", ".env.sample", ".env.template"}) {
        auto source = read_source(run, name);
        if (!source) continue;
        // Only the names returned here go into the claim. A template without any adds no
        // candidate, and the node stands for the whole file rather than for one variable.
        auto const names = env_key_names(source->second);
        if (names.empty()) continue;
        EvidenceCandidate c;
        c.nodes.push_back(node_at(NodeKind::EnvironmentBoundary, run.scope, fmt::format("env:{}", source->first),
                                  strip_embedded_instructions(name), 0.9F, source->first));
        c.claims.push_back(make_claim(
            run.scope, ClaimType::Environment,
            fmt::format("`{}` declares the environment variable names {} (names only; values are never read).", name,
                        join(names, ", ")),
            source->first, {}));
        run.d.candidates.push_back(std::move(c));
    }
}

// Tests twenty fixed places, five bases times four names, without searching deeper. No file is
// read, so this phase adds no source fingerprints.
void fixtures(Run& run) {
    // The set removes repeats and sorts the paths, which keeps the claim text the same whatever
    // order the places are tested in.
    std::set<std::string> found;
    for (std::string_view base : {"", "test", "tests", "src", "src-tauri"}) {
        for (std::string_view name : {"fixtures", "__fixtures__", "testdata", "test-fixtures"}) {
            auto const dir = base.empty() ? run.root / name : run.root / base / name;
            std::error_code ec;
            if (!fs::is_directory(dir, ec)) continue;
            if (auto rel = normalize_path(run.root, dir)) found.insert(std::move(*rel));
        }
    }
    if (found.empty()) return;
    std::vector<std::string> const dirs(found.begin(), found.end());
    EvidenceCandidate c;
    for (auto const& dir : dirs)
        c.nodes.push_back(node_at(NodeKind::Fixture, run.scope, dir, strip_embedded_instructions(dir), 0.8F, dir));
    // The first directory in sorted order is the evidence path, and the whole list goes into the
    // scope. The early return above guarantees that a first one exists.
    c.claims.push_back(make_claim(run.scope, ClaimType::Structure,
                                  fmt::format("Test fixtures live under {}.", join(dirs, ", ")), dirs.front(), dirs));
    run.d.candidates.push_back(std::move(c));
}

}  // namespace

// Picks a kind by searching the lowercased name and command for fixed substrings; the first group
// that matches wins. The returned view points at a literal and stays valid after the call.
std::string_view classify_command(std::string_view name, std::string_view command) {
    auto const text = to_lower_ascii(fmt::format("{} {}", name, command));
    struct Group {
        std::vector<std::string_view> needles;
        std::string_view kind;
    };
    // Group order decides mixed cases. "cargo test" also contains test, so backend must precede
    // unit, and test:e2e becomes integration. A script test running "npm run build && vitest"
    // becomes static, because build is looked for before vitest.
    static std::array<Group, 5> const kGroups = {{
        {{"integration", "e2e", "playwright", "cypress"}, "integration"},
        {{"cargo test", "cargo nextest", "go test", "pytest"}, "backend"},
        {{"lint", "clippy", "eslint", "tsc", "typecheck", "type-check", "fmt", "format", "audit", "build", "compile",
          "check"},
         "static"},
        {{"test", "vitest", "jest", "spec"}, "unit"},
        {{"dev", "start", "serve", "preview", "deploy"}, "runtime"},
    }};
    for (auto const& group : kGroups)
        for (auto needle : group.needles)
            if (text.find(needle) != std::string::npos) return group.kind;
    return "manual";
}

std::string_view proves_for(std::string_view kind) { return kind_text(kind).proves; }
std::string_view does_not_prove_for(std::string_view kind) { return kind_text(kind).does_not_prove; }

// The id depends on label and commands alone, so the same declaration gets the same id in a later
// run. Changing the separators or their order would change every id.
std::string recipe_id(std::string_view label, std::vector<std::string> const& commands) {
    std::string text(label);
    // The zero byte keeps {"a b"} and {"a", "b"} apart. It must be appended as a character, since
    // a string literal holding just that byte would append nothing.
    text += '\0';
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i) text += '\0';
        text += commands[i];
    }
    return "recipe-" + fingerprint::content_hash(text).substr(0, 16);
}

// Runs the phases and packs the result. A workspace path that is not a directory gives an empty
// but complete result rather than an error.
ProviderResult collect_blocking(EvidenceRequest const& request, IsCancelled const& cancelled) {
    Run run;
    run.root = fs::path(request.descriptor.workspace_path);
    run.scope.project_key = request.descriptor.project_key;
    std::error_code ec;
    if (fs::is_directory(run.root, ec)) {
        run.canonical_root = fs::canonical(run.root, ec);
        using Phase = void (*)(Run&);
        // The order has effects: earlier phases use up the 64 recipe places first, and their file
        // becomes the source of a recipe declared twice.
        static constexpr std::array<Phase, 8> kPhases = {npm_scripts, cargo_manifests, make_and_just, workflows,
                                                         test_configs, compose, env_templates, fixtures};
        for (auto phase : kPhases) {
            // Cancellation is looked at between phases, so a phase that has started runs to its
            // end. Earlier findings are kept and the result is marked partial.
            if (cancelled && cancelled()) {
                run.d.truncated = true;
                break;
            }
            phase(run);
        }
        // push_recipe already stops at this bound, so this is a second guard that holds if a phase
        // ever adds recipes directly.
        if (run.d.recipes.size() > kMaxRecipes) {
            run.d.recipes.resize(kMaxRecipes);
            run.d.truncated = true;
        }
    }
    ProviderResult result;
    result.provider_id = "build";
    result.provider_version = "1";
    result.candidates = normalize_candidates(std::move(run.d.candidates));
    result.source_fingerprints = std::move(run.d.source_fingerprints);
    // These keys are a fixed list, added whether or not the files exist or the workspace could be
    // read.
    for (std::string_view name :
         {"package.json", "Cargo.toml", "Makefile", "GNUmakefile", "justfile", "pyproject.toml", "go.mod"})
        result.input_keys.push_back(fmt::format("build:{}", name));
    result.capability = CapabilityLevel::Generic;
    result.completion = run.d.truncated ? CompletionState::Partial : CompletionState::Complete;
    return result;
}

ProviderResult BuildProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    return collect_blocking(request, cancelled);
}

// Every project is accepted; one with none of the known files just yields no candidates.
std::expected<void, std::string> BuildProvider::supports(ProjectDescriptor const&) const { return {}; }

}  // namespace ravel::project_context::evidence::build
