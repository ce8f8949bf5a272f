/*
 * Sorts a path into a kind by running its lowercased file name, directories and extension through
 * a fixed ladder of checks, where the first match wins. The order of the checks is therefore part
 * of the behaviour: exact names and telling directories come before broad extension lists, and
 * moving a check changes the result for paths that match several. The returned views point at
 * string literals, so they outlive the local lowercase copy that the path pieces refer to.
 */
#include "project_context/evidence/classification.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/text.h"

namespace ravel::project_context::classification {

namespace {

using Names = std::initializer_list<std::string_view>;

bool one_of(std::string_view text, Names names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// Compares whole directory names at any depth, so "latest/" does not count as "test".
bool any_dir(std::vector<std::string_view> const& dirs, Names names) {
    return std::any_of(dirs.begin(), dirs.end(), [&](std::string_view d) { return one_of(d, names); });
}

}  // namespace

std::string_view classify(std::string_view relative_path) {
    std::string const lower = to_lower_ascii(relative_path);
    std::vector<std::string_view> segments;
    std::string_view rest = lower;
    // Empty pieces are dropped: "src//Foo.ts" gives "src" and "foo.ts".
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const piece = rest.substr(0, slash);
        if (!piece.empty()) segments.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.empty()) return "source";
    std::string_view const name = segments.back();
    // With the file name removed, a file that is itself called "vendor" cannot match a directory
    // rule.
    segments.pop_back();
    auto const& dirs = segments;
    auto const dot = name.rfind('.');
    std::string_view const ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);

    // Names are listed because many lack a "lock" extension; "package-lock.json" would otherwise
    // end up as "config".
    if (one_of(name, {"go.sum", "yarn.lock", "cargo.lock", "flake.lock", "poetry.lock", "pipfile.lock",
                      "gemfile.lock", "composer.lock", "pnpm-lock.yaml", "package-lock.json", "packages.lock.json",
                      "npm-shrinkwrap.json"}))
        return "lockfile";
    // Must precede the CI directories and the docs extensions: ".github/copilot-instructions.md"
    // is "policy", not "ci".
    if (one_of(name, {"agents.md", "claude.md", ".clinerules", ".cursorrules", "ravelthorn.md", ".windsurfrules",
                      "copilot-instructions.md"}))
        return "policy";
    if (ext == "lock") return "lockfile";
    if (any_dir(dirs, {".circleci", ".github", ".gitlab", ".buildkite"})) return "ci";
    if (one_of(name, {"jenkinsfile", ".travis.yml", "appveyor.yml", ".gitlab-ci.yml", "cloudbuild.yaml",
                      "azure-pipelines.yml"}))
        return "ci";
    if (any_dir(dirs, {"pods", "vendor", "third_party", "node_modules", "bower_components"})) return "vendor";
    if (name.ends_with(".min.js") || name.ends_with(".min.css") || name.ends_with(".map") ||
        name.find(".generated.") != std::string_view::npos || name.ends_with("_pb2.py") || name.ends_with(".pb.go") ||
        name.ends_with(".g.dart"))
        return "generated";
    if (any_dir(dirs, {"generated", "gen"})) return "generated";
    // Runs before the manifest names, so "tests/data/package.json" is "test".
    if (any_dir(dirs, {"e2e", "test", "spec", "tests", "specs", "__test__", "fixtures", "testdata", "__tests__"}))
        return "test";
    for (std::string_view marker : {".test.", ".spec.", "_test.", "_spec."})
        if (name.find(marker) != std::string_view::npos) return "test";
    if (name.starts_with("test_") || name.starts_with("spec_")) return "test";
    // Runs before the extension lists, which would make "requirements.txt" "docs" and
    // "package.json" "config".
    if (one_of(name, {"go.mod", "pom.xml", "gemfile", "setup.py", "makefile", "setup.cfg", "cargo.toml", "dockerfile",
                      "package.json", "build.gradle", "pubspec.yaml", "tsconfig.json", "composer.json",
                      "package.swift", "pyproject.toml", "cmakelists.txt", "settings.gradle", "requirements.txt",
                      "build.gradle.kts"}))
        return "manifest";
    if (one_of(ext, {"md", "markdown", "mdx", "rst", "txt", "adoc"})) return "docs";
    if (one_of(ext, {"png",  "jpg",  "jpeg", "gif",  "bmp",   "ico", "icns",    "webp",     "avif", "tiff",
                     "pdf",  "psd",  "mp3",  "mp4",  "mov",   "avi", "webm",    "wav",      "flac", "woff",
                     "woff2", "ttf", "otf",  "eot",  "zip",   "gz",  "bz2",     "xz",       "tar",  "rar",
                     "7z",   "jar",  "war",  "dmg",  "pkg",   "msi", "exe",     "dll",      "dylib", "so",
                     "a",    "o",    "obj",  "class", "wasm", "bin", "sqlite",  "sqlite3",  "db"}))
        return "binary";
    if (one_of(ext, {"json", "toml", "yaml", "yml", "ini", "cfg", "conf", "plist", "properties", "xml"}) ||
        name.starts_with('.'))
        return "config";
    // Unknown or absent extensions fall through to here, so a plain "LICENSE" counts as "source".
    return "source";
}

}  // namespace ravel::project_context::classification
