/*
 * Checks which test, lint and build commands are proposed for a project, judged from the manifests
 * and lock files in its folder. A test writes such files into a temporary project, runs the
 * detection on that folder and compares the commands in order, or the whole record with its reason
 * and timeout. Manifests that cannot be read or parsed add no gates and do not stop the others
 * from being found.
 */
#include "run_modes/quality_gates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "json/json.h"
#include "support/endless_files.h"
#include "support/temp_dir.h"

namespace ravel::run_modes {
namespace {

namespace fs = std::filesystem;

// Writes each (relative path, text) into a fresh project folder.
struct Project {
    // Owns the folder, which lasts as long as the Project does.
    test::TempDir dir;
    explicit Project(std::vector<std::pair<std::string, std::string>> files) {
        for (auto const& [path, text] : files) test::write_text(dir / path, text);
    }
    // Runs the detection anew at each call and keeps the order of the gates, which the cases
    // compare too.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (auto const& g : detect_loop_quality_gates(dir.path().string())) out.push_back(g.command);
        return out;
    }
};

using Commands = std::vector<std::string>;

TEST(QualityGatesTest, CommandsByManifestAndLockFile) {
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> files;
        Commands commands;
    };
    // Where several scripts serve one purpose, a single one is taken: typecheck wins over tsc, and
    // test:unit over test. A Cargo.toml at the root hides the one in src-tauri, so its commands
    // are not proposed twice. Without a usable package.json, the other manifests still count:
    // go.mod gives go test and pytest.ini gives pytest. Solution and project files are looked for
    // in the top folder alone, which is why src/app.csproj yields nothing.
    Case const cases[] = {
        {"npm fallback, first candidate wins",
         {{"package.json", R"({"scripts":{"test":"x","test:unit":"y","tsc":"z","typecheck":"t","lint":"l"}})"},
          {"package-lock.json", "{}"}},
         {"npm run typecheck", "npm run lint", "npm run test:unit"}},
        {"pnpm before yarn", {{"package.json", R"({"scripts":{"build":"b"}})"}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
         {"pnpm run build"}},
        {"bun lockb", {{"package.json", R"({"scripts":{"integration:test":"i"}})"}, {"bun.lockb", ""}},
         {"bun run integration:test"}},
        {"scripts not an object", {{"package.json", R"({"scripts":["test"]})"}, {"go.mod", "module x"}},
         {"go test ./..."}},
        {"broken package.json", {{"package.json", "{"}, {"pytest.ini", ""}}, {"python -m pytest"}},
        {"both cargo manifests", {{"Cargo.toml", ""}, {"src-tauri/Cargo.toml", ""}},
         {"cargo test", "cargo clippy --all-targets -- -D warnings"}},
        {"tauri manifest only", {{"src-tauri/Cargo.toml", ""}},
         {"cargo test --manifest-path src-tauri/Cargo.toml",
          "cargo clippy --manifest-path src-tauri/Cargo.toml --all-targets -- -D warnings"}},
        {"pyproject mentions PyTest", {{"pyproject.toml", "[tool.PyTest]"}}, {"python -m pytest"}},
        {"pyproject without pytest", {{"pyproject.toml", "[tool.ruff]"}}, {}},
        {"solution in any case", {{"App.SLN", ""}}, {"dotnet test"}},
        {"project only in a sub-folder", {{"src/app.csproj", ""}}, {}},
    };
    // The temporary Project lives until the end of this full expression, so its folder is still
    // there while commands() looks into it.
    for (auto const& c : cases) EXPECT_EQ(Project(c.files).commands(), c.commands) << c.name;
}

TEST(QualityGatesTest, RecordsCarryTheirReasonsAndTimeouts) {
    // Gives three gates in this order: the lint script, cargo test and cargo clippy. The lock file
    // decides that the script runs through bun.
    Project p({{"package.json", R"({"scripts":{"lint":"l"}})"}, {"bun.lockb", ""}, {"src-tauri/Cargo.toml", ""}});
    auto gates = detect_loop_quality_gates(p.dir.path().string());
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_EQ(dump_json(json::write(gates[0])),
              R"({"id":"lint","label":"Lint","command":"bun run lint","required":true,"timeoutMs":600000,)"
              R"("reason":"package.json defines `lint`; bun lockfile selected bun"})");
    // Clippy is proposed but not required, unlike the lint script above.
    EXPECT_FALSE(gates[2].required);
    EXPECT_EQ(gates[2].reason, "src-tauri/Cargo.toml found; clippy is advisory by default");
    // A path to a file, or to nothing, is no project and gives an empty list.
    EXPECT_TRUE(detect_loop_quality_gates((p.dir / "package.json").string()).empty());
    EXPECT_TRUE(detect_loop_quality_gates((p.dir / "missing").string()).empty());
}

// A crafted project's package.json or pyproject.toml that a whole read pays
// dearly for (a sparse 2 GiB file, a link to /dev/zero, a named pipe) is taken
// for an unreadable one, in a process that could not hold a tenth of the
// sparse file and without waiting on the pipe.
TEST(QualityGatesTest, CostlyManifestsAreTakenForUnreadableOnes) {
    struct Case {
        char const* file;
        // A beginning that would yield gates if the file were read: two scripts for package.json,
        // a mention of pytest for pyproject.toml. A result without them thus shows that the file
        // was not used.
        std::string head;
    };
    Case const cases[] = {
        {"package.json", R"({"scripts":{"test":"vitest","lint":"eslint ."}})"},
        {"pyproject.toml", "[tool.pytest.ini_options]\n"},
    };
    // Joins commands and reasons into one text, so a gate found from a costly file would show in
    // the comparison.
    auto const gates_of = [](fs::path const& project) {
        std::string out;
        for (auto const& g : detect_loop_quality_gates(project.string())) out += g.command + ": " + g.reason + "\n";
        return out;
    };
    for (auto const& c : cases) test::expect_costly_file_read_as_unreadable(c.file, c.head, gates_of);
}

}  // namespace
}  // namespace ravel::run_modes
