/*
 * Works out how to run and build a project by probing for well-known files at the top of its
 * folder. detect_run_build_commands tries one ecosystem after another and returns at the first
 * that yields a command, with the Makefile as the last resort. The steps share one
 * RunBuildDetection, which they fill in place. A step that recognises its files but finds no
 * command leaves its stack labels behind, so the stack can name more than the ecosystem whose
 * commands were chosen.
 */
#include "project_tools/run_build_detection.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a permission or path error from throwing; such an entry counts as
// absent.
bool entry_exists(fs::path const& root, std::string_view name) {
    std::error_code ec;
    return fs::exists(root / name, ec);
}

// The manifests read here (package.json, Cargo.toml, pyproject.toml and the
// like) are far smaller than this; a larger one (a sparse file of any size,
// say) counts as unreadable.
constexpr std::size_t kManifestBytes = std::size_t{1} << 20;

/// The file as UTF-8 text; nothing when missing, unreadable, not a regular
/// file, larger than kManifestBytes or not UTF-8.
std::optional<std::string> read_text(fs::path const& path) {
    auto text = read_regular_file_within(path, kManifestBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

RunBuildSuggestion suggestion(std::string command, std::vector<std::string> reasons) {
    return {std::move(command), std::move(reasons)};
}

// True only when the member exists, is an object and holds the name, so a "dependencies" that is a
// list or a string counts as empty.
bool has_key(Json const& package, char const* member, std::string const& name) {
    auto it = package.find(member);
    return it != package.end() && it->is_object() && it->contains(name);
}

// A script counts only when its value is a string; the command text itself is not examined.
bool has_string_script(Json const& package, char const* script) {
    auto scripts = package.find("scripts");
    if (scripts == package.end() || !scripts->is_object()) return false;
    auto entry = scripts->find(script);
    return entry != scripts->end() && entry->is_string();
}

/// The JavaScript step; true when it set run or build.
bool detect_javascript(fs::path const& root, RunBuildDetection& d) {
    // A missing, unreadable or unparsable package.json ends the step before anything is written to
    // the detection.
    auto text = read_text(root / "package.json");
    if (!text) return false;
    auto parsed = parse_json(*text);
    if (!parsed) return false;
    Json const& package = *parsed;

    struct LockFile {
        char const* file;
        char const* manager;
        char const* reason;
    };
    static constexpr std::array<LockFile, 5> kLockFiles{{
        {"pnpm-lock.yaml", "pnpm", "pnpm-lock.yaml found → pnpm is the package manager"},
        {"yarn.lock", "yarn", "yarn.lock found → yarn is the package manager"},
        {"bun.lockb", "bun", "bun lockfile found → bun is the package manager"},
        {"bun.lock", "bun", "bun lockfile found → bun is the package manager"},
        {"package-lock.json", "npm", "package-lock.json found → npm is the package manager"},
    }};
    // The first lock file in table order decides. With both pnpm-lock.yaml and package-lock.json
    // present the manager is pnpm; with none it stays npm.
    std::string manager = "npm";
    std::string manager_reason = "no lockfile found → defaulting to npm";
    for (auto const& lock : kLockFiles) {
        if (entry_exists(root, lock.file)) {
            manager = lock.manager;
            manager_reason = lock.reason;
            break;
        }
    }
    // Pushed before any command is known, so the manager stays in the stack even if this step
    // returns false. A package.json with no usable script beside a Cargo.toml gives "npm", then
    // "Rust (Cargo)".
    d.stack.push_back(manager);

    static constexpr std::array<std::pair<char const*, char const*>, 9> kFrameworks{{
        {"@tauri-apps/cli", "Tauri"},
        {"next", "Next.js"},
        {"vite", "Vite"},
        {"react", "React"},
        {"vue", "Vue"},
        {"svelte", "Svelte"},
        {"electron", "Electron"},
        {"@angular/core", "Angular"},
        {"express", "Express"},
    }};
    if (package.is_object()) {
        // Labels follow the table's order, not the manifest's, and each is added once even if the
        // name is in both dependency lists.
        for (auto const& [name, label] : kFrameworks)
            if (has_key(package, "dependencies", name) || has_key(package, "devDependencies", name))
                d.stack.emplace_back(label);
    }

    // Tauri comes before the scripts: its commands start the frontend too, so a "dev" script that
    // may start only the frontend must not win.
    if (entry_exists(root, "src-tauri/tauri.conf.json")) {
        std::string const tauri_reason =
            "src-tauri/tauri.conf.json found → Tauri desktop app; `tauri dev`/`tauri build` compile the Rust shell "
            "and run the frontend together";
        d.run = suggestion(manager + " tauri dev", {tauri_reason, manager_reason});
        d.build = suggestion(manager + " tauri build", {tauri_reason, manager_reason});
        return true;
    }
    if (!package.is_object()) return false;
    // The first script present in this order becomes the run command: with "start" and "dev" both
    // defined and yarn.lock found, the result is "yarn run dev".
    for (char const* script : {"dev", "start", "serve", "preview"}) {
        if (has_string_script(package, script)) {
            d.run = suggestion(manager + " run " + script,
                               {std::string("package.json has a `") + script + "` script", manager_reason});
            break;
        }
    }
    if (has_string_script(package, "build"))
        d.build = suggestion(manager + " run build", {"package.json has a `build` script", manager_reason});
    // One of the two is enough to end detection. A package with only a "build" script returns true
    // with run left empty, and later steps do not fill the gap.
    return d.run || d.build;
}

/// The Python step; true when it set run or build.
bool detect_python(fs::path const& root, RunBuildDetection& d) {
    // Any one of the three files marks the project as Python; a lone main.py does not.
    bool const pyproject = entry_exists(root, "pyproject.toml");
    bool const requirements = entry_exists(root, "requirements.txt");
    bool const manage = entry_exists(root, "manage.py");
    if (!pyproject && !requirements && !manage) return false;
    d.stack.emplace_back("Python");
    if (manage) {
        d.stack.emplace_back("Django");
        d.run = suggestion("python manage.py runserver", {"manage.py found → Django project"});
    } else {
        // Entry files are tried in this order and the first one found wins, so main.py beats
        // app.py. Django projects skip this, since manage.py is their entry point.
        for (char const* entry : {"main.py", "app.py", "src/main.py"}) {
            if (entry_exists(root, entry)) {
                d.run = suggestion(std::string("python ") + entry,
                                   {std::string(entry) + " found → Python entry point"});
                break;
            }
        }
    }
    // Only pyproject.toml gives a build command. With requirements.txt alone and no entry file the
    // step returns false, and detection goes on with "Python" already in the stack.
    if (pyproject) d.build = suggestion("python -m build", {"pyproject.toml found → PEP 517 build backend"});
    return d.run || d.build;
}

// Project files have no fixed name, so this step lists the folder instead of probing. The first
// match ends the scan, which makes the directory's order irrelevant: each match gives the same
// result.
bool detect_dotnet(fs::path const& root, RunBuildDetection& d) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        // Lower-casing lets "App.SLN" match ".sln"; utf8_lossy comes first because a file name
        // need not be valid UTF-8.
        std::string const name = unicode_full_lower(utf8_lossy(it->path().filename().string()));
        if (name.ends_with(".sln") || name.ends_with(".csproj") || name.ends_with(".fsproj")) {
            d.stack.emplace_back(".NET");
            std::string const reason = ".sln/.csproj found → .NET project";
            d.run = suggestion("dotnet run", {reason});
            d.build = suggestion("dotnet build", {reason});
            return true;
        }
    }
    return false;
}

}  // namespace

// Scans line by line and takes the first match for each target. A target must start its line with
// the colon right after the name, so "run-all:" and an indented "run:" do not match.
void detect_make(std::string const& project_path, RunBuildDetection& d) {
    auto text = read_text(fs::path(project_path) / "Makefile");
    if (!text) return;
    bool run = false, build = false;
    for (std::string_view rest = *text; !rest.empty();) {
        auto const nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline leaves rest empty, which ends the loop after that line is
        // handled.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!run && line.starts_with("run:")) {
            run = true;
            d.run = suggestion("make run", {"Makefile has a `run:` target"});
        }
        if (!build && line.starts_with("build:")) {
            build = true;
            d.build = suggestion("make build", {"Makefile has a `build:` target"});
        }
        if (run && build) break;
    }
    // One label covers either target or both; without them the detection is untouched.
    if (run || build) d.stack.emplace_back("Make");
}

// The order of the steps is the priority. A folder with a "dev" script in package.json and also a
// Cargo.toml gets the JavaScript commands, so moving a step changes the answer for mixed projects.
RunBuildDetection detect_run_build_commands(std::string const& project_path) {
    RunBuildDetection d;
    fs::path const root(project_path);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return d;

    if (detect_javascript(root, d)) return d;

    if (entry_exists(root, "Cargo.toml")) {
        d.stack.emplace_back("Rust (Cargo)");
        std::string const reason = "Cargo.toml found → Rust crate";
        d.run = suggestion("cargo run", {reason});
        d.build = suggestion("cargo build --release", {reason, "release profile produces the optimized binary"});
        return d;
    }
    if (entry_exists(root, "go.mod")) {
        d.stack.emplace_back("Go");
        std::string const reason = "go.mod found → Go module";
        d.run = suggestion("go run .", {reason});
        d.build = suggestion("go build ./...", {reason});
        return d;
    }
    if (detect_python(root, d)) return d;

    // The word "flutter" anywhere in the file is enough; the YAML is not parsed. A pubspec.yaml
    // without it falls through to the next steps.
    if (auto pubspec = read_text(root / "pubspec.yaml"); pubspec && pubspec->find("flutter") != std::string::npos) {
        d.stack.emplace_back("Flutter");
        std::string const reason = "pubspec.yaml with a flutter dependency → Flutter app";
        d.run = suggestion("flutter run", {reason});
        d.build = suggestion("flutter build", {reason});
        return d;
    }
    if (detect_dotnet(root, d)) return d;

    // Any one of the three files selects Gradle, and both commands go through the ./gradlew
    // wrapper.
    bool const gradle = entry_exists(root, "gradlew") || entry_exists(root, "build.gradle") ||
                        entry_exists(root, "build.gradle.kts");
    if (gradle) {
        d.stack.emplace_back("JVM (Gradle)");
        std::string const reason = "Gradle build files found → JVM project";
        d.run = suggestion("./gradlew run", {reason});
        d.build = suggestion("./gradlew build", {reason});
        return d;
    }
    if (entry_exists(root, "pom.xml")) {
        d.stack.emplace_back("JVM (Maven)");
        std::string const reason = "pom.xml found → Maven project";
        d.run = suggestion("mvn exec:java", {reason});
        d.build = suggestion("mvn package", {reason});
        return d;
    }
    // Reached only while run and build are both empty, so the Makefile never replaces another
    // step's command.
    detect_make(project_path, d);
    return d;
}

}  // namespace ravel
