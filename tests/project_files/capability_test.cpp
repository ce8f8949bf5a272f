/*
 * Checks how a project's capabilities are stored, detected and tried out: reading and writing the
 * JSON record under .claude, probing the project's files for a new record, and sending live
 * requests with the keys found in its env files. Each test builds its project in a temporary
 * directory. The global config path, the service hosts and the clock are passed in as arguments,
 * which keeps the user's home directory and real services out and makes timestamps predictable.
 * Order is part of what is tested, since many checks compare whole lists or fixed positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "json/json.h"
#include "json/read.h"
#include "project_files/capability_probe.h"
#include "project_files/capability_record.h"
#include "project_files/live_fire.h"
#include "support/fake_http_service.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Carries the same four top-level keys as the records that read successfully below. It serves the
// case where extra text follows the closing brace.
constexpr std::string_view kMinimal =
    R"({"schemaVersion": 1, "probedAt": "t", "capabilities": [], "stalenessWindow": "PT24H"})";

TEST(CapabilityRecord, ReadingRules) {
    struct Case {
        std::string text;
        std::string error_start;  // empty: reads
    };
    std::string const capability =
        R"({"id":"a","status":"verified","discoveredBy":"passive-probe","evidence":"e","lastVerifiedAt":"t"})";
    // Pastes both arguments in as raw JSON, so a version can be negative or fractional. The
    // "extra" key is in every record built here, so the cases that read also show that unknown
    // keys are accepted.
    auto record_with = [](std::string const& capabilities, std::string const& version = "1") {
        return R"({"schemaVersion": )" + version + R"(, "probedAt": "t", "capabilities": [)" + capabilities +
               R"(], "stalenessWindow": "PT24H", "extra": 1})";
    };
    // The version must be a whole number that is not negative, and 4294967295, the largest
    // unsigned 32-bit value, still reads. The "magic" case fails because of discoveredBy: a status
    // of "s" is accepted in the next test. A repeated key is an error, not a case of the last one
    // winning.
    Case const cases[] = {
        {record_with(capability), ""},
        {record_with(capability, "4294967295"), ""},
        {record_with(capability, "-1"), "Failed to parse project-capabilities.json: "},
        {record_with(capability, "1.5"), "Failed to parse project-capabilities.json: "},
        {record_with(R"({"id":"a","status":"s","discoveredBy":"magic","evidence":"e","lastVerifiedAt":"t"})"),
         "Failed to parse project-capabilities.json: "},
        {record_with(R"({"id":"a","status":"s","discoveredBy":"live-fire","evidence":"e"})"),
         "Failed to parse project-capabilities.json: missing field `lastVerifiedAt`"},
        {"{\"schemaVersion\": 1, // note\n}", "Failed to parse project-capabilities.json: "},
        {R"({"schemaVersion": 1, "schemaVersion": 2, "probedAt": "t", "capabilities": [], "stalenessWindow": "x"})",
         "Failed to parse project-capabilities.json: "},
        {std::string(kMinimal) + " x", "Failed to parse project-capabilities.json: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        write_text(dir / ".claude/project-capabilities.json", c.text);
        auto got = read_project_capabilities(dir.path().string());
        if (c.error_start.empty()) {
            ASSERT_TRUE(got && *got) << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
        }
    }
}

TEST(CapabilityRecord, WritesPrettyAndDropsUnknownKeys) {
    TempDir dir;
    // The result has two layers. A missing file is a success holding no record, while a file that
    // cannot be read or parsed is an error.
    auto none = read_project_capabilities((dir / "none").string());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A directory takes the place of the file, so the path exists but reading fails. This must be
    // reported and not be mistaken for a missing record.
    fs::create_directories(dir / "folder/.claude/project-capabilities.json");
    auto folder = read_project_capabilities((dir / "folder").string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read project-capabilities.json: Is a directory (os error 21)");

    write_text(dir / "p/.claude/project-capabilities.json",
               R"({"schemaVersion": 7, "probedAt": "t", "capabilities": [{"id":"a","status":"s","discoveredBy":
               "user-handshake","evidence":"e","lastVerifiedAt":"t","notes":null,"mine":1}], "stalenessWindow": "PT1H",
               "own": true})");
    auto read = read_project_capabilities((dir / "p").string());
    ASSERT_TRUE(read && *read);
    // Optional fields absent from the input, such as verifyMethod and expires, come back as
    // explicit nulls. The unknown keys "mine" and "own" are gone, and so is the null "notes", so
    // reading and writing a record again does not preserve them.
    EXPECT_EQ(dump_json(json::write(**read)),
              R"({"schemaVersion":7,"probedAt":"t","probedByCliVersion":null,"probedByDedeRevoroVersion":null,)"
              R"("capabilities":[{"id":"a","status":"s","discoveredBy":"user-handshake","evidence":"e",)"
              R"("lastVerifiedAt":"t","verifyMethod":null,"expires":null}],"stalenessWindow":"PT1H"})");

    // Neither "new" nor "project" exists yet, so the writer has to create the whole directory
    // chain.
    ASSERT_TRUE(write_project_capabilities_inner((dir / "new/project").string(), **read));
    std::string const text = test::read_text(dir / "new/project/.claude/project-capabilities.json");
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 7,\n  \"probedAt\": \"t\",\n")) << text;
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    // No temporary file may stay beside the record after a successful write.
    EXPECT_FALSE(fs::exists(dir / "new/project/.claude/project-capabilities.tmp"));

    // A regular file named .claude blocks the directory, so the write fails at that step and the
    // error names it.
    write_text(dir / "blocked/.claude", "a file");
    auto blocked = write_project_capabilities_inner((dir / "blocked").string(), **read);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create .claude/ directory: ")) << blocked.error();
}

// Flattens each capability to its id, status and, if it has one, verify method, so a whole probe
// compares as a list of strings. Evidence is left out and checked separately. The default global
// config path does not exist, so a real one on the machine cannot change the result.
std::vector<std::string> probe_lines(fs::path const& project, fs::path const& global = "/nonexistent/.claude.json") {
    auto record = probe_project_capabilities(project.string(), global, std::chrono::system_clock::time_point{});
    std::vector<std::string> lines;
    for (auto const& c : record.capabilities)
        lines.push_back(c.id + " " + c.status + (c.verify_method ? " | " + *c.verify_method : ""));
    return lines;
}

TEST(CapabilityProbe, GroupsInOrder) {
    TempDir dir;
    fs::path const p = dir / "p";
    // A dependency counts by its name, even when its version is null as for jest. Vitest still
    // comes first, so the order is the probe's and not the file's. The typecheck script is a
    // number and is ignored, which leaves the default "tsc --noEmit", while the lint script
    // supplies the eslint command.
    write_text(p / "package.json", R"({"dependencies": {"jest": null, "eslint": "8"}, "devDependencies": {"vitest": "1"},
                                     "scripts": {"typecheck": 5, "lint": "eslint ."}})");
    // An empty references list counts as an ordinary configuration. Only the filled list in the
    // next test selects the project reference entry.
    write_text(p / "tsconfig.json", R"({"files": [], "references": []})");
    write_text(p / "Cargo.toml", "");
    // The probe looks at variable names in .env.test as well as .env, and a longer name such as
    // OPENAI_API_KEY_2 still counts. Finding a key proves only that it is there, so the entry
    // stays claimed-unverified and names the live request that would settle it.
    write_text(p / ".env.test", "MY_SUPABASE_URL=x\nSUPABASE_SERVICE_ROLE_SECRET=y\nOPENAI_API_KEY_2=z\n");
    write_text(p / ".env", "GOOGLE_API_KEY=a\nGEMINI_API_KEY=b\n");
    write_text(p / "supabase/config.toml", "");
    EXPECT_EQ(probe_lines(p), (std::vector<std::string>{
                                  "test-runner.vitest verified",
                                  "test-runner.jest verified",
                                  "typecheck.tsc-default verified | tsc --noEmit",
                                  "lint.eslint verified | eslint .",
                                  "lint.clippy verified | cargo clippy",
                                  "browser-mcp absent",
                                  "db.supabase-service-role claimed-unverified | live-fire: sentinel row write + revert on "
                                  "a known table",
                                  "llm-key.openai claimed-unverified | live-fire: GET /v1/models → 200",
                                  "llm-key.gemini claimed-unverified | live-fire: GET /v1beta/models → 200",
                                  "db.supabase.local-stack verified | file: supabase/config.toml",
                                  "git.repo absent",
                              }));
    auto record = probe_project_capabilities(p.string(), "/nonexistent", std::chrono::system_clock::time_point{});
    // Two variables can supply the Gemini key, but they give a single entry. GEMINI_API_KEY is the
    // one cited, although GOOGLE_API_KEY stands first in the file.
    auto gemini = std::ranges::find_if(record.capabilities, [](auto const& c) { return c.id == "llm-key.gemini"; });
    EXPECT_EQ(gemini->evidence, "Env key 'GEMINI_API_KEY' present");
    // A default time_point of the system clock is the Unix epoch, and each entry takes the same
    // stamp as the record.
    EXPECT_EQ(record.probed_at, "1970-01-01T00:00:00Z");
    EXPECT_EQ(gemini->last_verified_at, record.probed_at);
}

TEST(CapabilityProbe, MissingProjectAndEdgeFiles) {
    TempDir dir;
    write_text(dir / "home/.claude.json", R"({"mcpServers": {"Browser-MCP": {"command": "x"}}})");
    // A missing project directory is not an error. Test runner, type check and repository are
    // listed as absent, while lint gets no entry. The browser server comes from the global config,
    // and its mixed-case name still matches.
    EXPECT_EQ(probe_lines(dir / "missing", dir / "home/.claude.json"),
              (std::vector<std::string>{"test-runner.any absent", "typecheck.tsc-default absent",
                                        "browser-mcp claimed-unverified | live-fire: mcp__browsermcp__browser_navigate "
                                        "about:blank + browser_snapshot",
                                        "git.repo absent"}));

    fs::path const p = dir / "p";
    write_text(p / "package.json", "{not json");
    write_text(p / "tsconfig.json", "{ // comment\n}");
    write_text(p / ".mcp.json", "{oops");
    // A service role name without SUPABASE in it adds no database entry.
    write_text(p / ".env", "SERVICE_ROLE_KEY=x\n");
    EXPECT_EQ(probe_lines(p, dir / "home/.claude.json"),
              (std::vector<std::string>{"test-runner.any absent", "git.repo absent"}))
        << "a broken MCP file hides the browser entry; a commented tsconfig gives no type-check entry";

    // With a reference in the list the entry changes to tsc-projectref, and the typecheck script
    // now supplies its command.
    write_text(p / "tsconfig.json", R"({"files": [], "references": [{"path": "a"}]})");
    write_text(p / "package.json", R"({"scripts": {"typecheck": "tsc -b"}})");
    // This name alone brings up the local stack entry, reported as absent because its config file
    // is missing, but no service role claim. The broken .mcp.json from above still hides the
    // browser entry, which is why the local stack stands at index 2.
    write_text(p / ".env", "SUPABASE_SERVICE_ROLE=x\n");
    auto lines = probe_lines(p, dir / "none.json");
    EXPECT_EQ(lines[1], "typecheck.tsc-projectref verified | tsc -b");
    EXPECT_EQ(lines[2], "db.supabase.local-stack absent | file: supabase/config.toml (not found)");
}

TEST(CapabilityProbe, GitWorkingTree) {
    TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a");
    repo.commit_all("one");
    // The git entry comes last in the record, so back() finds it whatever else was detected.
    EXPECT_EQ(probe_lines(repo.path()).back(), "git.clean-tree verified | git status --porcelain");
    repo.write("b.txt", "b");
    auto record = probe_project_capabilities(repo.path().string(), "/none", std::chrono::system_clock::now());
    EXPECT_EQ(record.capabilities.back().evidence, "git status --porcelain: 9 bytes of output (dirty tree)");
    // Something named .git exists here, so the probe does run git, and the evidence quotes the
    // command that failed.
    write_text(dir / "fake/.git", "not a repository");
    record = probe_project_capabilities((dir / "fake").string(), "/none", std::chrono::system_clock::now());
    // A git that answers nothing of the tree says why, never that it is dirty.
    EXPECT_EQ(record.capabilities.back().status, "absent");
    EXPECT_TRUE(record.capabilities.back().evidence.starts_with(
        "git -C " + (dir / "fake").string() + " status --porcelain gave no answer: "))
        << record.capabilities.back().evidence;
}

TEST(LiveFire, EnvironmentValues) {
    TempDir dir;
    // Quotes are stripped from the ends only, so B keeps its inner quote and the trailing comment,
    // while F loses both layers. "export" stays part of the name. The commented line, the line
    // without an equals sign and the one without a name are skipped.
    write_text(dir / ".env", "A=1\nexport B = \"two words\" # kept\r\n#C=3\nD\n=5\nE=''\nF=\"'q'\"\nA=from env\n");
    // This file overrides .env, so A becomes "last". Its empty F does not erase the earlier "q",
    // and E, empty in both files, is left out of the map.
    write_text(dir / ".env.production.local", "A=last\nE=\nF=\n");
    // Live checks do not read .env.test, although the probe above does look there for key names.
    write_text(dir / ".env.test", "T=never\n");
    auto env = read_env_values_for_live_fire(dir.path().string());
    EXPECT_EQ(env, (std::map<std::string, std::string>{
                       {"A", "last"}, {"export B", "two words\" # kept"}, {"F", "q"}}));
}

TEST(LiveFire, ChecksNameVariablesNeverValues) {
    test::FakeHttpService fake;
    fake.answer("/v1/models", 401, "denied");
    fake.answer("/rest/v1/", 404, "");
    TempDir dir;
    // SUPABASE_URL is preferred even though the VITE_ variant stands first. A request to the wrong
    // host would not give the 404 expected below.
    write_text(dir / ".env", "VITE_SUPABASE_URL=http://wrong\nSUPABASE_URL=" + fake.base() +
                                 "\nSUPABASE_SERVICE_ROLE_KEY=service-secret\nOPENAI_API_KEY=sk-secret\n");
    // The OpenAI check reaches the fake service, while the Gemini host points to a local port
    // where the connection is expected to be refused.
    LiveFireHosts hosts{fake.base(), fake.base(), "http://127.0.0.1:1"};
    // Results follow the order of the requested ids, one for each, whether the check ran, was
    // skipped or is unknown.
    auto results = live_fire_capabilities(dir.path().string(),
                                          {"llm-key.openai", "nothing", "db.supabase-service-role", "db.supabase-anon",
                                           "llm-key.anthropic", "llm-key.gemini"},
                                          hosts, std::chrono::system_clock::time_point{});
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0].evidence, "GET " + fake.base() + "/v1/models returned 401");
    EXPECT_EQ(results[0].status, "absent");
    // An id without a handler still gets a result that says so, and it has no verify method
    // because nothing was tried.
    EXPECT_EQ(results[1].evidence, "Live-fire requested for unknown capability `nothing` — dispatcher has no handler.");
    EXPECT_EQ(results[1].verify_method, std::nullopt);
    EXPECT_EQ(results[2].evidence, "REST " + fake.base() + "/rest/v1/ returned 404");
    EXPECT_EQ(results[3].evidence, "Required env vars missing at live-fire time");
    // The URL is set but the anon key is not, so the check is skipped and the message names both
    // variables it needs.
    EXPECT_EQ(results[3].verify_method, "skipped: SUPABASE_URL + SUPABASE_ANON_KEY required");
    EXPECT_EQ(results[4].evidence, "ANTHROPIC_API_KEY missing at live-fire time");
    EXPECT_EQ(results[5].evidence, "GEMINI_API_KEY / GOOGLE_API_KEY missing at live-fire time");
    for (auto const& r : results) EXPECT_EQ(r.last_verified_at, "1970-01-01T00:00:00Z");
    // Skipped and unknown checks send nothing, so the first two requests belong to OpenAI and the
    // Supabase service role. The keys travel in the header, while the evidence shows only address
    // and status.
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(fake.requests()[1].header("authorization"), "Bearer service-secret");
    EXPECT_TRUE(live_fire_capabilities(dir.path().string(), {}, hosts, {}).empty());

    // A refused connection of the Gemini check shows neither its address nor its key.
    write_text(dir / ".env.local", "GOOGLE_API_KEY=gem-secret-value\n");
    auto gemini = live_fire_capabilities(dir.path().string(), {"llm-key.gemini"}, hosts, {});
    ASSERT_EQ(gemini.size(), 1u);
    EXPECT_TRUE(gemini[0].evidence.starts_with("HTTP error: ")) << gemini[0].evidence;
    EXPECT_EQ(gemini[0].evidence.find("gem-secret-value"), std::string::npos);
    // The question mark would begin the query of the request address, so its absence shows that
    // the query did not leak into the error text. The verify method names only the path.
    EXPECT_EQ(gemini[0].evidence.find("v1beta/models?"), std::string::npos);
    EXPECT_EQ(gemini[0].verify_method, "GET v1beta/models");
}

}  // namespace
}  // namespace ravel::project_files
