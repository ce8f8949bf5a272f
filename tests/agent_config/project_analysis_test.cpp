/*
 * Checks the analysis of a project folder and the texts made from it. Most tests write a small
 * project into a temporary folder, analyse it, and compare the detected language, framework,
 * scripts and conventions. The results feed the CLAUDE.md generator, which is tested against a
 * golden file, on hand-filled analyses, and as a command that writes into a project. The manifest
 * lookups, script descriptions and directory tree are also tested directly, because their rules
 * have many edge cases.
 */
#include <gtest/gtest.h>

#include "agent_config/claude_md.h"
#include "agent_config/project_analysis.h"
#include "agent_config/tree_descriptions.h"
#include "json/json.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "worktree/worktree_fixture.h"

namespace ravel::agent_config {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

fs::path fixture(std::string const& name) { return test::source_root() / "tests/agent_config/fixtures" / name; }

// The fixture project analysed and rendered gives its golden CLAUDE.md.
TEST(ClaudeMd, FixtureProjectMatchesItsGoldenFile) {
    TempDir dir;
    // Works on a copy, so the checked-in fixture is only read; the copy keeps the folder name
    // webapp.
    fs::copy(fixture("webapp"), dir / "webapp", fs::copy_options::recursive);
    auto analysis = analyze_project(dir / "webapp");
    EXPECT_EQ(generate_claude_md(analysis), read_text(fixture("webapp.CLAUDE.md")));
    EXPECT_EQ(analysis.framework_version, "14.2.3");
    EXPECT_EQ(analysis.router_type, "App Router");
    EXPECT_EQ(analysis.test_framework, "Vitest + Playwright (E2E)");
    EXPECT_EQ(analysis.database, "Prisma ORM + Supabase");
    Json const json = project_analysis_json(analysis);
    // Pins the number of members in the JSON form, so a field added to or dropped from it has to
    // be reflected here.
    EXPECT_EQ(json.size(), 23u);
    // A script is written as a two-element array of name and command, not as an object member,
    // which keeps the order of the scripts.
    EXPECT_EQ(json["scripts"][0], Json::array({"dev", "next dev"}));
    EXPECT_EQ(json["deployment"], "Docker");
}

// Exists to give these tests their own suite name on the shared fixture.
struct GenerateCommand : test::StateFixture {};

TEST_F(GenerateCommand, WritesOnceAndNeverOverwrites) {
    // The command returns the same text that it writes, which the next check compares with the
    // file.
    auto text = generate_claude_md_in_project(*state, project().string());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(read_text(project() / "CLAUDE.md"), *text);
    EXPECT_EQ(generate_claude_md_in_project(*state, project().string()).error(),
              "CLAUDE.md already exists — refusing to overwrite");
    EXPECT_EQ(read_text(project() / "CLAUDE.md"), *text);
    EXPECT_EQ(generate_claude_md_in_project(*state, (dir / "missing").string()).error(),
              "Project path does not exist: " + (dir / "missing").string());
    // The file has to go first, or the refusal below could come from its existence and not from
    // the guard.
    fs::remove(project() / "CLAUDE.md");
    add_receipt(checkout("owned"));
    switch_supervised(true);
    auto refused = generate_claude_md_in_project(*state, project().string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Supervised Git integration run-1 owns"));
    EXPECT_FALSE(fs::exists(project() / "CLAUDE.md"));
}

// One analysis is filled step by step, and fields set earlier stay set, so each expectation
// depends on the assignments above it.
TEST(ClaudeMd, RendersEachSectionByItsRules) {
    ProjectAnalysis a;
    a.name = "x";
    a.language = "TypeScript";
    a.framework = "Next.js";
    EXPECT_NE(generate_claude_md(a).find("\nA Next.js project.\n"), std::string::npos);
    // The description decides the opening line: without one the framework makes the sentence, a
    // short one gets "Built with" appended, and one of 80 characters stands alone.
    a.description = "Short.";
    EXPECT_NE(generate_claude_md(a).find("\nShort. Built with Next.js.\n"), std::string::npos);
    a.description = std::string(80, 'd');
    EXPECT_NE(generate_claude_md(a).find("\n" + std::string(80, 'd') + "\n"), std::string::npos);

    a.package_manager = "pnpm";
    a.scripts = {{"dev", "next dev"}, {"lint", "next lint"}};
    auto text = generate_claude_md(a);
    // The comments line up two spaces after the longest command: "pnpm lint" has 9 characters and
    // gets two, "pnpm dev" has 8 and gets three.
    EXPECT_NE(text.find("pnpm dev   # Start development server\npnpm lint  # Run linter\n"), std::string::npos) << text;
    // The padding has an upper width. With the prefix this command is 39 characters long, which is
    // past it, so the comment sign follows directly. The unknown command "x" is shown in backticks
    // for want of a description.
    a.scripts = {{"a-very-long-script-name-indeed-yes", "x"}};
    EXPECT_NE(generate_claude_md(a).find("pnpm a-very-long-script-name-indeed-yes# `x`"), std::string::npos)
        << "no room left for padding";
    a.package_manager.reset();
    // Scripts whose name starts with "make " are taken out of the package manager's block and
    // listed under their own heading. With no others left, the first block stays, but empty.
    a.scripts = {{"make build", "Build for production"}};
    EXPECT_NE(generate_claude_md(a).find("## Commands\n```bash\n```\n\nMake targets:\n```bash\nmake build\n```\n\n"),
              std::string::npos);

    a.orm = "Prisma";
    // Without directories or a tree there is no schema line; it appears once both are filled in
    // just below.
    EXPECT_NE(generate_claude_md(a).find("## Database\n- **ORM:** Prisma\n\n"), std::string::npos);
    a.key_directories = {{"src", "Source"}};
    a.directory_tree = "src/";
    EXPECT_NE(generate_claude_md(a).find("- **Schema:** `src/db/schema.ts`"), std::string::npos);

    // Variables keep their order. The second matches both the public prefix and the authentication
    // rule, and the latter wins; a name that matches no rule is listed without a description.
    a.env_vars = {"NEXT_PUBLIC_API_URL", "NEXT_PUBLIC_AUTH_URL", "DATABASE_URL", "PLAIN"};
    text = generate_claude_md(a);
    EXPECT_NE(text.find("- `NEXT_PUBLIC_API_URL` — Next.js public environment variable\n"
                        "- `NEXT_PUBLIC_AUTH_URL` — Authentication configuration\n"
                        "- `DATABASE_URL` — Database connection string\n- `PLAIN`\n"),
              std::string::npos);
}

TEST(ProjectAnalysis, ManifestLookups) {
    // "next" stands in both sections: "latest" gives no version, so the lookup goes on to
    // devDependencies and finds "^14.0.0".
    Json const m = Json::parse(R"({"dependencies": {"next": "latest", "a": ">=1.2 <2", "w": "workspace:*", "n": null},
                                  "devDependencies": {"next": "^14.0.0"}})");
    EXPECT_TRUE(has_dep(m, "next"));
    // Presence is judged by the key alone, so a null value still counts as a dependency.
    EXPECT_TRUE(has_dep(m, "n"));
    EXPECT_EQ(pkg_dep_version(m, "next"), "14.0.0");
    // Only the leading range operator is stripped; the rest of the range stays as it is.
    EXPECT_EQ(pkg_dep_version(m, "a"), "1.2 <2");
    EXPECT_EQ(pkg_dep_version(m, "w"), std::nullopt);
    // A dependencies member that is not an object holds nothing, even if the name is among its
    // elements.
    EXPECT_FALSE(has_dep(Json::parse(R"({"dependencies": ["next"]})"), "next"));
}

TEST(ProjectAnalysis, LanguagesFrameworksAndInstallers) {
    struct Case {
        // Maps each relative path to its content; an empty text is enough where the mere presence
        // of a file decides.
        std::map<std::string, std::string> files;
        std::string language;
        std::optional<std::string> framework;
        std::optional<std::string> version;
        std::optional<std::string> install;
    };
    // Some cases turn on precedence: with several lock files present, Pipfile.lock beats uv.lock
    // and pnpm-lock.yaml beats yarn.lock. Others turn on how a file is read: an unparsable
    // package.json leaves the language Unknown but still gives "npm install", and Flask is found
    // in a pyproject.toml where only a comment mentions it.
    Case const cases[] = {
        {{{"Gemfile", ""}, {"config/routes.rb", ""}}, "Ruby", "Ruby on Rails", std::nullopt, std::nullopt},
        {{{"package.json", "{oops"}}, "Unknown", std::nullopt, std::nullopt, "npm install"},
        {{{"package.json", R"({"dependencies": {"next": "latest", "react": "1"}})"}}, "TypeScript/JavaScript", "Next.js",
         std::nullopt, "npm install"},
        {{{"package.json", R"({"dependencies": {"vue": "^3.4.0"}})"}}, "Vue/TypeScript", "Vue", "3.4.0", "npm install"},
        {{{"package.json", R"({"dependencies": {"react": "^18.2.0", "vite": "^5.1.0"}})"}, {"vite.config.ts", ""}},
         "TypeScript/JavaScript", "React + Vite", "React 18.2.0, Vite 5.1.0", "npm install"},
        {{{"package.json", R"({"dependencies": {"react": "latest", "vite": "^5.1.0"}})"}, {"vite.config.js", ""}},
         "TypeScript/JavaScript", "React + Vite", "React , Vite 5.1.0", "npm install"},
        {{{"package.json", R"({"dependencies": {"react": "18.2.0", "remix": "2"}})"}}, "TypeScript/JavaScript", "Remix",
         "18.2.0", "npm install"},
        {{{"package.json", R"({"dependencies": {"next": "14.0.0"}})"}, {"app/page.tsx", ""}, {"src-tauri/tauri.conf.json", "{}"}},
         "TypeScript/JavaScript", "Tauri", "14.0.0", "npm install"},
        {{{"pyproject.toml", "# uses Flask maybe\n"}, {"uv.lock", ""}}, "Python", "Flask", std::nullopt, "uv sync"},
        {{{"pyproject.toml", ""}, {"uv.lock", ""}, {"Pipfile.lock", ""}}, "Python", std::nullopt, std::nullopt,
         "pipenv install"},
        {{{"go.mod", "require github.com/gin-gonic/gin"}, {"go.sum", ""}}, "Go", "Gin", std::nullopt, "go mod download"},
        {{{"pnpm-lock.yaml", ""}, {"yarn.lock", ""}, {"package.json", "{}"}}, "TypeScript/JavaScript", std::nullopt,
         std::nullopt, "pnpm install"},
        {{{"Cargo.toml", "[package]\nname = \"x\"\nedition = \"2021\"\n[workspace]\n"}}, "Rust", std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        TempDir dir;
        std::string trace;
        for (auto const& [path, text] : c.files) {
            write_text(dir / path, text);
            trace += path + " ";
        }
        // Names the files of the case in a failure message, since the table has no titles.
        SCOPED_TRACE(trace);
        auto a = analyze_project(dir.path());
        EXPECT_EQ(a.language, c.language);
        EXPECT_EQ(a.framework, c.framework);
        EXPECT_EQ(a.framework_version, c.version);
        // The install command is looked up from the folder itself, not taken from the analysis.
        EXPECT_EQ(detect_install_command(dir.path()), c.install);
    }
    TempDir dir;
    write_text(dir / "Cargo.toml", "[package]\nname = \"x\"\nedition = \"2021\"\n[workspace]\n");
    auto rust = analyze_project(dir.path());
    EXPECT_EQ(rust.conventions, std::vector<std::string>{"Rust edition: 2021"});
    EXPECT_TRUE(rust.has_monorepo);
}

TEST(ProjectAnalysis, InfrastructureReadsReadmeMakefileTsconfigAndEnv) {
    TempDir dir;
    // The badge and the title are skipped, then the lines up to the next heading are joined with a
    // space, giving "## Heading first line".
    write_text(dir / "README.md", "[![b](x)](y)\n\n# Name\n\n## Heading\nfirst line\n### Next\n");
    // Only "build" and "test" are plain targets. The others must be passed over: a dot name, a
    // variable, a path with a slash, an assignment with := and an indented recipe line that
    // contains a colon.
    write_text(dir / "Makefile",
               "build: deps\ntest:\n.PHONY: build\n$(OUT): x\ndist/app: main.go\nVAR := 1\n\techo done: ok\n");
    write_text(dir / "tsconfig.json", "{\"compilerOptions\": {\"paths\": {\"@/*\": [\"src/*\"], \"#x\": []}}} // end");
    // Comments and the line without a name are skipped, "B" counts even without an equals sign,
    // and the repeated "A" is kept twice.
    write_text(dir / ".env.sample", "A=1\n# c\nB\n=x\nA=2\n");
    // The expected variables do not include REAL: names are taken from the sample, not from the
    // real environment file.
    write_text(dir / ".env", "REAL=1\n");
    write_text(dir / "turbo.json", "{}");
    for (int i = 0; i < 10; ++i) write_text(dir / "src/components" / ("c" + std::to_string(i) + ".tsx"), "");
    // The subfolder counts as an item too: ten files and one folder make eleven, eight are named,
    // and "3 more" remain.
    write_text(dir / "src/components/sub/x", "");
    // These files are empty, so their descriptions can only come from their names.
    for (auto const* name : {"utils.ts", "storeHelpers.ts", "queryClient.ts"}) write_text(dir / "src/lib" / name, "");
    write_text(dir / "prisma/a", "");
    write_text(dir / "prisma/b", "");
    write_text(dir / "prisma/c", "");
    std::filesystem::create_directories(dir / "tests");
    auto a = analyze_project(dir.path());
    EXPECT_EQ(a.description, "## Heading first line");
    std::vector<std::string> targets;
    // Each Makefile target becomes a script with the prefix "make " and a description in place of
    // a command.
    for (auto const& [name, description] : a.scripts) targets.push_back(name + " = " + description);
    EXPECT_EQ(targets, (std::vector<std::string>{"make build = Build for production", "make test = Run tests"}));
    EXPECT_EQ(a.conventions, (std::vector<std::string>{"TypeScript: strict mode disabled",
                                                       "Import aliases: `@/*` → `src/*`, `#x` → `?`"}));
    EXPECT_EQ(a.env_vars, (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_TRUE(a.has_monorepo);
    // The pairs are put into a map for lookup by path; a missing folder would read as an empty
    // string and fail the comparison.
    std::map<std::string, std::string> dirs(a.key_directories.begin(), a.key_directories.end());
    EXPECT_EQ(dirs["prisma"], "Prisma ORM schema and migrations (3 items)");
    EXPECT_EQ(dirs["tests"], "Test files");
    EXPECT_EQ(dirs["src/components"], "React components: c0, c1, c2, c3, c4, c5, c6, c7, and 3 more");
    std::map<std::string, std::string> files(a.key_files.begin(), a.key_files.end());
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"src/lib/queryClient.ts", "API/service client"},
                                                         {"src/lib/storeHelpers.ts", "State management"},
                                                         {"src/lib/utils.ts", "Shared utility functions"}}));
}

// Cases with a telling name leave the command empty, and those named "x" match no name rule, so
// the command decides. The last command is cut to its first 57 characters plus three dots, 60 in
// all.
TEST(TreeDescriptions, ScriptDescriptions) {
    struct Case {
        std::string_view name, command, want;
    };
    Case const cases[] = {
        {"build:prod", "", "Production build (optimized)"}, {"build:Docs", "", "Build (Docs)"},
        {"test:e2e", "", "Run end-to-end tests"},           {"lint:fix", "", "Run linter with auto-fix"},
        {"dev:api", "", "Start dev server (api)"},          {"generate:types:all", "", "Generate all"},
        {"db:migrate", "", "Run database migrations"},      {"db:push", "", "Database: push"},
        {"db:db:seed2", "", "Seed the database"},           {"generate", "", "Run code generation"},
        {"db:ΛΟΓΟΣ", "", "Database: λογος"},  // the name lower-cased in full ends in a final sigma
        {"start:dev", "", "Start development server"},      {"x", "a && b", "Run multiple tasks"},
        {"x", "vite build", "Vite build"},                  {"x", "vite", "Start Vite dev server"},
        {"x", "next Start -p 3", "Next.js: Start"},          {"x", "tsx run.ts", "Run script"},
        {"x", "cargo run", "`cargo run`"},
        {"x", std::string_view("0123456789012345678901234567890123456789012345678901234567890123456789"),
         "`012345678901234567890123456789012345678901234567890123456...`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.command));
        EXPECT_EQ(infer_script_description(c.name, c.command), c.want);
    }
}

TEST(TreeDescriptions, TreeHidesAndCollapses) {
    TempDir dir;
    // Dependency, repository and build output folders must not appear in the tree, so only src and
    // README.md remain at the top.
    for (auto const* f : {"node_modules/x", ".git/HEAD", "src/a.ts", "README.md", "dist/out.js", "build/x"})
        write_text(dir / f, "");
    for (int i = 0; i < 12; ++i) write_text(dir / "src/big" / std::to_string(i), "");
    std::vector<std::string> lines;
    build_tree_recursive(dir.path(), "", 0, lines);
    // Folders come before files on each level. The folder "big" shrinks to one line with its item
    // count, and the bars before its line carry on the level above.
    EXPECT_EQ(lines, (std::vector<std::string>{"├── src/", "│   ├── big/ (12 items)", "│   └── a.ts", "└── README.md"}));
    // The tree function appends to the vector, so it has to be emptied before the second call.
    lines.clear();
    // The same folder that was collapsed above is now the root at depth 0, where its twelve
    // entries are listed in full.
    build_tree_recursive(dir / "src/big", "", 0, lines);
    EXPECT_EQ(lines.size(), 12u) << "the top level never collapses";
}

}  // namespace
}  // namespace ravel::agent_config
