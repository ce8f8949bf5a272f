/*
 * Finds the bundle a Tauri build produced and supplies the working folder and source signature
 * that go with a build. Paths picked out of output lines by artifact_path_from_line can be
 * gathered with push_artifact_candidate and handed to resolve_completion_artifact, which prefers
 * them and otherwise searches the target folders on disk. Both routes walk the same table of
 * bundle kinds, so a dmg is preferred to an app within each. Failures of the file system, git or
 * cargo are not reported as errors: they end in an empty result or in the next fallback.
 */
#include "project_tools/build_artifacts.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "core/siphash.h"
#include "core/text.h"
#include "git/git_read.h"
#include "json/json.h"
#include "process/subprocess.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

/// The bundle subfolders and their extensions, in the order both the folder
/// search and the completion choice walk them.
struct ArtifactKind {
    char const* subfolder;
    // Written in lower case and without the dot, because it is compared with an extension already
    // lowered and stripped.
    char const* extension;
};
// Order is preference: a dmg wins over an app even when the app is newer.
constexpr std::array<ArtifactKind, 2> kArtifactKinds{{{"dmg", "dmg"}, {"macos", "app"}}};

/// cargo metadata reads only, but a hung registry lock must not hold the caller.
constexpr std::chrono::seconds kCargoMetadataDeadline{60};

// Resolves symbolic links and requires the path to exist, but does not check that it is a folder;
// callers test that with is_dir.
std::optional<fs::path> canonical_dir(fs::path const& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

bool is_dir(fs::path const& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

/// The extension of the path's last component without the dot ("" without one).
std::string extension_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // An app bundle is a folder and may be written with a trailing slash; with the slashes
    // removed, "/out/Foo.app/" gives "app" instead of an empty name.
    fs::path const name = fs::path(std::string(path)).filename();
    std::string const ext = name.extension().string();
    return ext.empty() ? std::string() : ext.substr(1);
}

bool extension_is(std::string_view path, std::string_view wanted) {
    return to_lower_ascii(extension_of(path)) == wanted;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim_chars_end(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    return trim_chars_end(text, chars);
}

// With follow_links false, a symbolic link reports its own time rather than its target's. A path
// that cannot be read gives no time.
std::optional<std::chrono::system_clock::time_point> mtime_of(fs::path const& path, bool follow_links) {
    struct stat st {};
    int const rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    auto const since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// What git printed; nothing where it gave no answer (no signature is then
// made, rather than one of half a status).
std::optional<std::string> git_text(std::string const& dir, char const* a, char const* b) {
    auto out = git::read_git_output(dir, {a, b});
    if (!out) return std::nullopt;
    return utf8_lossy(*out);
}

/// The target folder cargo reports for the project's Tauri crate, if any.
std::optional<fs::path> cargo_target_directory(fs::path const& tauri_dir) {
    // The manifest is named explicitly and --no-deps leaves dependencies out of the report.
    // Standard input is null so that cargo cannot wait for input.
    SpawnOptions options;
    options.argv = {"cargo", "metadata", "--format-version", "1", "--no-deps", "--manifest-path",
                    (tauri_dir / "Cargo.toml").string()};
    options.cwd = tauri_dir;
    options.in = Stdio::Null;
    auto out = run_with_deadline(std::move(options), kCargoMetadataDeadline);
    // A failed start, a timeout and a non-zero exit all count as no answer, which leaves the
    // caller with the default target folder.
    if (!out || out->timed_out || !out->status.success()) return std::nullopt;
    auto parsed = parse_json(out->stdout_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("target_directory");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    std::string dir = it->get<std::string>();
    if (dir.empty()) return std::nullopt;
    return fs::path(dir);
}

/// The newest entry with the extension in one bundle folder.
std::optional<fs::path> newest_in(fs::path const& folder, std::string_view extension) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    std::chrono::system_clock::time_point best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path const path = it->path();
        std::string const ext = path.extension().string();
        if (ext.size() < 2 || !is_valid_utf8(ext) || to_lower_ascii(ext.substr(1)) != extension) continue;
        // An entry whose time cannot be read counts as the epoch, so it stays eligible but loses
        // to anything newer.
        auto const time = mtime_of(path, /*follow_links=*/false).value_or(std::chrono::system_clock::time_point{});
        // Equal times are settled by the greater path, so the result does not depend on the
        // directory's iteration order.
        if (!best || time > best_time || (time == best_time && path > *best)) {
            best = path;
            best_time = time;
        }
    }
    return best;
}

}  // namespace

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. The
// test is purely lexical: links and ".." must be resolved beforehand.
bool path_is_within(fs::path const& path, fs::path const& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// Maps the configured folder to the same place in another checkout: with project /p, configured
// /p/app and checkout /w, the result is /w/app. All three folders must exist.
std::optional<std::string> resolve_run_build_working_dir(std::string const& project_path,
                                                         std::string const& configured_working_dir,
                                                         std::string const& checkout_path) {
    auto project = canonical_dir(project_path);
    if (!project) return std::nullopt;
    auto configured = canonical_dir(configured_working_dir);
    if (!configured) return std::nullopt;
    auto checkout = canonical_dir(checkout_path);
    if (!checkout) return std::nullopt;
    if (!is_dir(*project) || !is_dir(*configured) || !is_dir(*checkout)) return std::nullopt;
    if (!path_is_within(*configured, *project)) return std::nullopt;
    fs::path const relative = configured->lexically_relative(*project);
    fs::path const joined = relative == "." ? *checkout : *checkout / relative;
    // The joined path is resolved again because a symbolic link inside the checkout may lead out
    // of it, which the check below refuses.
    auto resolved = canonical_dir(joined);
    if (!resolved || !is_dir(*resolved) || !path_is_within(*resolved, *checkout)) return std::nullopt;
    return utf8_lossy(resolved->string());
}

// The signature is the commit, a colon and a hash of the status text, so a clean tree still gets
// one. An empty string means that no signature could be made.
std::string git_build_signature(std::string const& dir) {
    auto head = git_text(dir, "rev-parse", "HEAD");
    if (!head) return {};
    std::string_view const commit = trim(*head);
    if (commit.empty()) return {};
    auto status = git_text(dir, "status", "--porcelain");
    if (!status) return {};
    return std::string(commit) + ":" + hex16(siphash13_of_text(*status));
}

std::optional<std::string> artifact_path_from_line(std::string_view line) {
    std::string_view const text = trim_chars(trim(line), "\"'`");
    std::vector<std::string_view> candidates;
    // The last parentheses are tried first, then the text before them, then the whole line.
    // "/out/A.dmg (12 MB)" matches on the second try, and "/out/A (1).dmg" only on the third.
    auto const open = text.rfind('(');
    auto const close = text.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        candidates.push_back(text.substr(open + 1, close - open - 1));
        candidates.push_back(trim_end(text.substr(0, open)));
    }
    candidates.push_back(text);
    for (std::string_view candidate : candidates) {
        candidate = trim_chars_end(trim(candidate), "\"',;");
        // Only absolute paths are accepted, as a line does not tell which folder a relative one
        // starts from.
        if (!candidate.starts_with('/')) continue;
        std::string const ext = to_lower_ascii(extension_of(candidate));
        if (ext.size() == 3 && (ext == "dmg" || ext == "app")) return std::string(candidate);
    }
    return std::nullopt;
}

void push_artifact_candidate(std::vector<std::string>& candidates, std::string path) {
    // Once 16 paths are held, later ones are dropped and the earliest stay.
    if (candidates.size() >= 16) return;
    fs::path const p(path);
    // Comparing as paths treats "/a//b" and "/a/b" as equal. A repeated path keeps its first
    // position, which matters to the backwards search in resolve_completion_artifact.
    for (auto const& existing : candidates)
        if (fs::path(existing) == p) return;
    candidates.push_back(std::move(path));
}

std::optional<std::string> resolve_completion_artifact(bool success, std::vector<std::string> const& candidates,
                                                       std::string const& project_path,
                                                       std::chrono::system_clock::time_point started_at) {
    for (auto const& kind : kArtifactKinds) {
        // Walks from the last candidate back, so the latest addition that still exists wins within
        // its kind.
        for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
            std::error_code ec;
            if (extension_is(*it, kind.extension) && fs::exists(*it, ec)) return *it;
        }
    }
    auto latest = find_latest_build_artifact(project_path);
    if (!latest) return std::nullopt;
    if (success) return latest;
    // After a failed build, a bundle found on disk counts only if it was modified at or after the
    // start, which keeps out leftovers of earlier builds. Links are followed here, so the target's
    // time decides.
    auto const modified = mtime_of(*latest, /*follow_links=*/true);
    if (modified && *modified >= started_at) return latest;
    return std::nullopt;
}

std::optional<std::string> find_latest_build_artifact(std::string const& project_path) {
    fs::path const tauri_dir = fs::path(project_path) / "src-tauri";
    std::vector<fs::path> targets;
    std::error_code ec;
    if (fs::is_regular_file(tauri_dir / "Cargo.toml", ec)) {
        if (auto target = cargo_target_directory(tauri_dir)) targets.push_back(*target);
    }
    fs::path const default_target = tauri_dir / "target";
    // The default folder is searched as a fallback, but not twice when cargo reported that same
    // path.
    if (targets.empty() || targets.front() != default_target) targets.push_back(default_target);
    // The first hit ends the search, so target folder and profile outrank age: a release app is
    // returned before a newer debug dmg in the same target.
    for (auto const& target : targets) {
        for (char const* profile : {"release", "debug"}) {
            for (auto const& kind : kArtifactKinds) {
                if (auto found = newest_in(target / profile / "bundle" / kind.subfolder, kind.extension))
                    return utf8_lossy(found->string());
            }
        }
    }
    return std::nullopt;
}

}  // namespace ravel
