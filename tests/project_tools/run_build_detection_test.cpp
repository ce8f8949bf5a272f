/*
 * Feeds small made-up projects to detect_run_build_commands and checks the stack labels, the
 * suggested run and build commands and the reasons given with them. Each project is written into a
 * fresh temporary folder, so a case holds just the files it lists. The table covers which manifest
 * wins when several are present and what makes one yield nothing. Other tests cover the wording of
 * the reasons and input that cannot be read: a missing folder, a plain file and manifests too
 * costly to load.
 */
#include "project_tools/run_build_detection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/endless_files.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

struct Files {
    std::vector<std::pair<std::string, std::string>> entries;
};

struct DetectionCase {
    char const* name;
    Files files;
    // Compared in order. A label may be present though its manifest supplied no command; nullopt
    // in the fields below means that nothing is suggested.
    std::vector<std::string> stack;
    std::optional<std::string> run;
    std::optional<std::string> build;
};

std::string const kPnpmReason = "pnpm-lock.yaml found → pnpm is the package manager";

TEST(RunBuildDetection, SuggestsFromTopLevelFiles) {
    // A package.json with only a dev script gives a run command and no build. Where it gives
    // neither, npm stays in the stack and the Cargo commands are used. A script has to be a string
    // to count, so with dev set to 1 the choice passes to start, ahead of serve. Make targets must
    // begin their line: a tab or blanks before the name, or running: in place of run:, give
    // nothing.
    DetectionCase const cases[] = {
        {"nothing recognisable", {{{"README.md", "hi"}}}, {}, std::nullopt, std::nullopt},
        {"pnpm vite",
         {{{"package.json", R"({"scripts":{"dev":"vite","build":"vite build"},"devDependencies":{"vite":"5"}})"},
           {"pnpm-lock.yaml", ""}}},
         {"pnpm", "Vite"},
         "pnpm run dev",
         "pnpm run build"},
        {"yarn wins over npm lock",
         {{{"package.json", R"({"scripts":{"dev":"x"}})"}, {"yarn.lock", ""}, {"package-lock.json", ""}}},
         {"yarn"},
         "yarn run dev",
         std::nullopt},
        {"start when dev is not a string",
         {{{"package.json", R"({"scripts":{"dev":1,"start":"a","serve":"b"}})"}}},
         {"npm"},
         "npm run start",
         std::nullopt},
        {"tauri file without the cli dependency",
         {{{"package.json", R"({"scripts":{"dev":"x"}})"}, {"src-tauri/tauri.conf.json", "{}"}}},
         {"npm"},
         "npm tauri dev",
         "npm tauri build"},
        {"package.json without commands falls to cargo",
         {{{"package.json", R"({"scripts":{"test":"x"}})"}, {"Cargo.toml", ""}}},
         {"npm", "Rust (Cargo)"},
         "cargo run",
         "cargo build --release"},
        {"invalid package.json is skipped whole",
         {{{"package.json", "{not json"}, {"go.mod", "module x"}}},
         {"Go"},
         "go run .",
         "go build ./..."},
        {"python without entry point, make build",
         {{{"requirements.txt", ""}, {"Makefile", "all:\n\techo\nbuild:\n\tcc x.c\n"}}},
         {"Python", "Make"},
         std::nullopt,
         "make build"},
        {"django wins over main.py",
         {{{"manage.py", ""}, {"main.py", ""}, {"pyproject.toml", ""}}},
         {"Python", "Django"},
         "python manage.py runserver",
         "python -m build"},
        {"python entry in src", {{{"requirements.txt", ""}, {"src/main.py", ""}}}, {"Python"}, "python src/main.py",
         std::nullopt},
        {"Flutter with a capital F only", {{{"pubspec.yaml", "name: Flutter app"}}}, {}, std::nullopt, std::nullopt},
        {"flutter", {{{"pubspec.yaml", "dependencies:\n  flutter:\n"}}}, {"Flutter"}, "flutter run", "flutter build"},
        {"capital csproj", {{{"App.CSPROJ", ""}}}, {".NET"}, "dotnet run", "dotnet build"},
        {"csproj in a subfolder only", {{{"src/App.csproj", ""}}}, {}, std::nullopt, std::nullopt},
        {"gradle without wrapper, with pom", {{{"build.gradle", ""}, {"pom.xml", ""}}}, {"JVM (Gradle)"},
         "./gradlew run", "./gradlew build"},
        {"maven", {{{"pom.xml", ""}}}, {"JVM (Maven)"}, "mvn exec:java", "mvn package"},
        {"indented make targets are not targets",
         {{{"Makefile", "\trun:\n  build:\nrunning:\n"}}},
         {},
         std::nullopt,
         std::nullopt},
        {"make with CRLF and a double-colon rule", {{{"Makefile", "run::\r\nbuild:\r\n"}}}, {"Make"}, "make run",
         "make build"},
        {"lower-case makefile is not read", {{{"makefile", "run:\n"}}}, {}, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (auto const& [rel, text] : c.files.entries) test::write_text(dir / rel, text);
        RunBuildDetection const d = detect_run_build_commands(dir.path().string());
        EXPECT_EQ(d.stack, c.stack);
        // Only the command is compared here; the reasons have a test of their own.
        EXPECT_EQ(d.run ? std::optional(d.run->command) : std::nullopt, c.run);
        EXPECT_EQ(d.build ? std::optional(d.build->command) : std::nullopt, c.build);
    }
}

TEST(RunBuildDetection, ReasonsNameTheFindingAndThePackageManager) {
    test::TempDir dir;
    test::write_text(dir / "package.json", R"({"scripts":{"dev":"vite","build":"b"}})");
    test::write_text(dir / "pnpm-lock.yaml", "");
    auto d = detect_run_build_commands(dir.path().string());
    // Both must be present before the reasons are reached through them. The finding comes first
    // and the package manager after it, for build as for run.
    ASSERT_TRUE(d.run && d.build);
    EXPECT_EQ(d.run->reasons, (std::vector<std::string>{"package.json has a `dev` script", kPnpmReason}));
    EXPECT_EQ(d.build->reasons, (std::vector<std::string>{"package.json has a `build` script", kPnpmReason}));

    test::TempDir rust;
    test::write_text(rust / "Cargo.toml", "");
    auto r = detect_run_build_commands(rust.path().string());
    ASSERT_TRUE(r.build);
    EXPECT_EQ(r.build->reasons, (std::vector<std::string>{"Cargo.toml found → Rust crate",
                                                          "release profile produces the optimized binary"}));
}

TEST(RunBuildDetection, MissingFolderOrFileGivesTheEmptyDetection) {
    test::TempDir dir;
    test::write_text(dir / "file", "");
    // A path to a plain file is answered like a missing folder, with an empty result and no error.
    for (auto const& path : {(dir / "absent").string(), (dir / "file").string()}) {
        auto d = detect_run_build_commands(path);
        EXPECT_TRUE(d.stack.empty());
        EXPECT_FALSE(d.run);
        EXPECT_FALSE(d.build);
    }
}

// A crafted project's manifest that a whole read pays dearly for (a sparse
// 2 GiB file, a link to /dev/zero, a named pipe) is taken for an unreadable
// one, in a process that could not hold a tenth of the sparse file and
// without waiting on the pipe.
TEST(RunBuildDetection, CostlyManifestsAreTakenForUnreadableOnes) {
    struct Case {
        char const* file;
        // Text that gives commands in an ordinary manifest, so a detection that made use of it
        // would differ from the one for an unreadable file.
        std::string head;
    };
    Case const cases[] = {
        {"package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})"},
        {"Makefile", "run:\n\t./app\nbuild:\n\tcc app.c\n"},
        {"pubspec.yaml", "dependencies:\n  flutter:\n"},
    };
    // Flattens a detection into one string, so that two can be compared whole. An empty one gives
    // " [none] [none]"; a Flutter project starts with "Flutter," followed by the run part and the
    // build part, each with its command and reasons.
    auto const detected = [](fs::path const& project) {
        auto const d = detect_run_build_commands(project.string());
        std::string out;
        for (auto const& label : d.stack) out += label + ",";
        for (auto const* s : {&d.run, &d.build})
            out += *s ? fmt::format(" [{}: {}]", (*s)->command, fmt::join((*s)->reasons, "; ")) : " [none]";
        return out;
    };
    for (auto const& c : cases) test::expect_costly_file_read_as_unreadable(c.file, c.head, detected);
}

}  // namespace
}  // namespace ravel
