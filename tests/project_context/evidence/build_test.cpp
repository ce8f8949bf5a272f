#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "project_context/evidence/build_provider.h"
#include "project_context/evidence/build_scanners.h"
#include "support/temp_dir.h"

namespace ravel::project_context::evidence::build {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

void write(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(BuildScanners, TargetsJobsKeysAndNames) {
    EXPECT_EQ(make_targets("all: build test\n.PHONY: all\n%.o: %.c\n$(OUT): x\nCC := gcc\n\tgcc -c x\na b: c\n"),
              (Strings{"all"}));
    EXPECT_EQ(make_targets("set shell := [\"bash\"]\ndefault: test\ntest name:\n  echo {{name}}\n"), (Strings{"default"}));
    EXPECT_EQ(make_targets("VAR ::= x\n"), (Strings{"VAR"}));
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += fmt::format("t{}:\n", i);
    EXPECT_EQ(make_targets(seventy).size(), 64U);

    auto const jobs = workflow_jobs(
        "on: push\n  - run: early\njobs:\n  build:\n    runs-on: x\n    steps:\n      - run: cargo build\n"
        "      - run: \"cargo test\"\n  lint:\n    steps:\n      - run: |\n          cargo clippy\n");
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].first, "build");
    EXPECT_EQ(jobs[0].second, (Strings{"cargo build", "cargo test"}));
    std::string ten = "jobs:\n  t:\n    steps:\n";
    for (int i = 0; i < 10; ++i) ten += fmt::format("      - run: step {}\n", i);
    EXPECT_EQ(workflow_jobs(ten).at(0).second.size(), 8U);

    EXPECT_EQ(yaml_block_keys("services:\n  web:\n    image: x\n  db:\n    image: y\nvolumes:\n  data:\n", "services"),
              (Strings{"web", "db"}));
    EXPECT_TRUE(yaml_block_keys("services: # the stack\n  web:\n", "services").empty());
    EXPECT_TRUE(yaml_block_keys("services:\n  - web\n  - db\n", "services").empty());

    EXPECT_EQ(env_key_names("export DATABASE_URL=postgres://u:secret@h/db\nAPI_TOKEN=abc\n# X=1\nBAD-NAME=1\nEMPTY=\n"
                            "API_TOKEN=again\nCOLON: x\n"),
              (Strings{"DATABASE_URL", "API_TOKEN", "EMPTY"}));
}

TEST(BuildScanners, WorkflowDirectoryListing) {
    test::TempDir dir;
    auto const flows = dir / ".github/workflows";
    write(flows / "b.yml", "x");
    write(flows / "a.yaml", "x");
    write(flows / "notes.txt", "x");
    write(flows / "UPPER.YML", "x");
    fs::create_directories(flows / "sub.yml");
    fs::create_symlink(flows / "b.yml", flows / "link.yml");
    auto const files = discover_workflows(dir.path());
    ASSERT_TRUE(files);
    Strings names;
    for (auto const& f : *files) names.push_back(f.filename().string());
    EXPECT_EQ(names, (Strings{"a.yaml", "b.yml"}));
    EXPECT_FALSE(discover_workflows(dir / "none"));
}

TEST(BuildCommands, ClassificationTable) {
    struct Case {
        char const* name;
        char const* command;
        char const* kind;
    };
    for (auto const& c : std::vector<Case>{{"test", "cargo test --test integration", "integration"},
                                           {"build:test", "vitest", "static"},
                                           {"test", "vitest run", "unit"},
                                           {"lint", "eslint .", "static"},
                                           {"check", "check", "static"},
                                           {"serve", "serve", "runtime"},
                                           {"docs", "docs", "manual"},
                                           {"ci", "go test ./...", "backend"}})
        EXPECT_EQ(classify_command(c.name, c.command), c.kind) << c.name;
    EXPECT_EQ(proves_for("other"), "only that the declared command completed successfully");
    EXPECT_EQ(recipe_id("a", {"b", "c"}), recipe_id("a", {"b", "c"}));
    EXPECT_NE(recipe_id("a", {"b", "c"}), recipe_id("a", {"c", "b"}));
    EXPECT_TRUE(recipe_id("a", {"b"}).starts_with("recipe-"));
}

EvidenceRequest request_for(fs::path const& root) {
    EvidenceRequest request;
    request.descriptor.project_key = "p";
    request.descriptor.workspace_key = "w";
    request.descriptor.workspace_path = root.string();
    return request;
}

Strings texts(ProviderResult const& result) {
    Strings out;
    for (auto const& c : result.candidates) out.push_back(c.claims.at(0).claim_text);
    return out;
}

TEST(BuildProviderRun, DeclaredRecipesAndConfigurationEvidence) {
    test::TempDir dir;
    auto const root = dir / "ws";
    write(root / "package.json",
          R"({"scripts": {"test": "vitest run", "lint": "eslint .", "n": 3, "test:coverage": "vitest --coverage"}})");
    write(root / "src-tauri/Cargo.toml", "[package]\nname = \"app\"\n[dev-dependencies]\nx = 1\n");
    write(root / "justfile", "check:\n  cargo check\n");
    write(root / "Makefile", "serve:\n\tpython -m http.server\ndocs:\n\ttouch made-by-make\n");
    write(root / "vitest.config.ts", "export default { test: { coverage: {} } }\n");
    write(root / "docker-compose.yml", "services:\n  web:\n    image: x\n  db:\n    image: y\n");
    write(root / "compose.yaml", "services:\n  cache:\n    image: z\n");
    write(root / ".env.example", "export DATABASE_URL=postgres://user:hunter2@host/db\nAPI_TOKEN=abc123\n");
    write(root / ".github/workflows/ci.yml", "jobs:\n  test:\n    steps:\n      - run: touch made-by-ci\n");
    fs::create_directories(root / "tests/fixtures");
    fs::create_directories(root / "src/__fixtures__");
    write(dir / "outside.yml", "services:\n  secret-service:\n    image: x\n");
    fs::create_symlink(dir / "outside.yml", root / "compose.yml");

    auto const result = collect_blocking(request_for(root), {});
    EXPECT_EQ(result.completion, CompletionState::Complete);
    EXPECT_TRUE(result.diagnostics.empty());
    auto const all = texts(result);
    auto has = [&](std::string const& text) { return std::find(all.begin(), all.end(), text) != all.end(); };
    EXPECT_TRUE(has("Declared unit verification `npm run test`: `npm run test`. Proves the covered units behave as their "
                    "assertions specify. Does not prove integration behaviour, runtime wiring, or anything outside the "
                    "mocked seams."));
    EXPECT_TRUE(has("`package.json` declares a coverage requirement via `test:coverage`."));
    EXPECT_TRUE(has("Declared static verification `cd src-tauri && cargo clippy --all-targets -- -D warnings`: `cd "
                    "src-tauri && cargo clippy --all-targets -- -D warnings`. Proves the declared static check completed "
                    "successfully. Does not prove that any behaviour is correct at runtime, or that any test passes."));
    EXPECT_TRUE(has("Declared integration verification `cd src-tauri && cargo test --test '*'`: `cd src-tauri && cargo "
                    "test --test '*'`. Proves the tests selected by the declared integration command pass in its "
                    "configured harness. Does not prove production runtime behaviour, real credentials, or user-visible "
                    "UI state."));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto const& t) { return t.starts_with("Declared static verification `just check`"); }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto const& t) { return t.starts_with("Declared runtime verification `make serve`"); }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto const& t) { return t.starts_with("Declared manual verification `make docs`"); }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto const& t) { return t.starts_with("Declared unit verification `CI job test`: `touch made-by-ci`"); }));
    EXPECT_TRUE(has("A test suite is declared by `vitest.config.ts`."));
    EXPECT_TRUE(has("`vitest.config.ts` declares a coverage requirement via `coverage`."));
    EXPECT_TRUE(has("`docker-compose.yml` declares the runtime services web, db."));
    EXPECT_TRUE(has("`compose.yaml` declares the runtime services cache."));
    EXPECT_TRUE(has("`.env.example` declares the environment variable names DATABASE_URL, API_TOKEN (names only; values "
                    "are never read)."));
    EXPECT_TRUE(has("Test fixtures live under src/__fixtures__, tests/fixtures."));
    for (auto const& t : all) {
        EXPECT_EQ(t.find("hunter2"), std::string::npos);
        EXPECT_EQ(t.find("secret-service"), std::string::npos) << "a link out of the workspace was read";
    }
    // A recipe candidate: claim with its recipe id, four nodes, three edges.
    for (auto const& c : result.candidates) {
        if (!c.claims[0].claim_text.starts_with("Declared unit verification `npm run test`")) continue;
        EXPECT_EQ(c.nodes.size(), 4U);
        EXPECT_EQ(c.edges.size(), 3U);
        EXPECT_EQ(c.claims[0].verification_recipe_ids.size(), 1U);
        EXPECT_EQ(c.claims[0].evidence_refs.at(0).source_uri, "file://package.json");
    }
    EXPECT_EQ(result.input_keys.size(), 7U);
    EXPECT_EQ(result.input_keys.front(), "build:package.json");
    // Nothing declared was run.
    EXPECT_FALSE(fs::exists(root / "made-by-make"));
    EXPECT_FALSE(fs::exists(root / "made-by-ci"));

    auto const cancelled = collect_blocking(request_for(root), [] { return true; });
    EXPECT_EQ(cancelled.completion, CompletionState::Partial);
    EXPECT_TRUE(cancelled.candidates.empty());
    auto const missing = collect_blocking(request_for(dir / "absent"), {});
    EXPECT_EQ(missing.completion, CompletionState::Complete);
    EXPECT_TRUE(missing.candidates.empty());
    EXPECT_EQ(missing.input_keys.size(), 7U);
}

TEST(BuildProviderRun, CapsMarkThePartialResult) {
    test::TempDir dir;
    auto const root = dir / "ws";
    std::string targets;
    for (int i = 0; i < 70; ++i) targets += fmt::format("t{}:\n", i);
    write(root / "Makefile", targets.substr(0, targets.size() / 2));
    write(root / "justfile", targets);
    for (int i = 0; i < 13; ++i) write(root / fmt::format(".github/workflows/w{:02}.yml", i), "x");
    auto const result = collect_blocking(request_for(root), {});
    EXPECT_EQ(result.completion, CompletionState::Partial);
    std::size_t recipes = 0;
    for (auto const& c : result.candidates) recipes += c.claims[0].verification_recipe_ids.size();
    EXPECT_EQ(recipes, 64U);
}

}  // namespace
}  // namespace ravel::project_context::evidence::build
