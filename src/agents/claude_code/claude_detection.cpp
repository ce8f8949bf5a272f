/*
 * Looks for the CLI in a list of places and turns the first hit into a status record with its
 * version. find_claude_binary only decides on a path; get_claude_version then runs it through the
 * probe, and installed_status combines both. The overloads without an environment or places use
 * those of the running system, so the others can be driven with chosen inputs.
 */
#include "agents/claude_code/claude_detection.h"

#include <cstdlib>

#include "agents/claude_code/cli_version.h"
#include "core/app_paths.h"
#include "core/text.h"
#include "process/login_path.h"
#include "process/subprocess.h"

namespace ravel::agents::claude_code {

namespace fs = std::filesystem;

namespace {

// "Exists": the path's metadata can be read, following links.
bool candidate_exists(fs::path const& path) {
    // The error_code form makes an unreadable path count as absent instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

ClaudeStatus installed_status(std::string binary_path, std::optional<std::string> version) {
    ClaudeStatus status;
    status.installed = true;
    status.authenticated = false;
    // Parsing has to come before version is moved from below. Text that doesn't parse is still
    // kept as version, with parsed_version left absent.
    if (version)
        if (auto parsed = parse_version(*version)) status.parsed_version = version_text(*parsed);
    status.version = std::move(version);
    status.support = CliSupport::unknown(kCompatibilityNotChecked);
    status.binary_path = std::move(binary_path);
    return status;
}

}  // namespace

DetectionPlaces DetectionPlaces::of_this_process() {
    DetectionPlaces places;
    places.login_shell = [](std::string_view name) { return locate_via_login_shell(name); };
    if (char const* path = std::getenv("PATH")) places.path_value = path;
    places.home = home_dir();
    places.fixed_paths = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"};
    return places;
}

std::optional<fs::path> find_claude_binary(DetectionPlaces const& places) {
    // The shell's answer is accepted only if it names an existing path; otherwise the search goes
    // on to PATH.
    if (places.login_shell)
        if (auto found = places.login_shell(kClaudeExecutableName); found && !found->empty() && candidate_exists(*found))
            return found;
    if (places.path_value)
        if (auto found = find_in_path(std::string(kClaudeExecutableName), *places.path_value)) return found;
    if (places.home) {
        for (char const* rel : {".local/bin/claude", ".npm-global/bin/claude"})
            if (candidate_exists(*places.home / rel)) return *places.home / rel;
        std::error_code ec;
        // With no such folder the constructor sets ec instead of throwing, and the block is
        // skipped.
        fs::directory_iterator it(*places.home / ".nvm/versions/node", ec);
        if (!ec) {
            // Directory order is unspecified, so with both v18 and v20 holding a CLI the first one
            // listed wins, not the newest. A read error ends the scan and the fixed paths are
            // still tried.
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                fs::path candidate = it->path() / "bin" / "claude";
                if (candidate_exists(candidate)) return candidate;
            }
        }
    }
    for (auto const& fixed : places.fixed_paths)
        if (candidate_exists(fixed)) return fixed;
    return std::nullopt;
}

ClaudeStatus detect_claude() { return detect_claude(DetectionPlaces::of_this_process(), ProbeEnvironment::system()); }

ClaudeStatus detect_claude(DetectionPlaces const& places, ProbeEnvironment const& env) {
    auto found = find_claude_binary(places);
    if (!found) return ClaudeStatus{};
    // A failed version run still reports the CLI as installed, just without a version.
    return installed_status(utf8_lossy(found->native()), get_claude_version(*found, env));
}

std::optional<ClaudeStatus> validate_claude_binary(std::string const& path) {
    return validate_claude_binary(path, ProbeEnvironment::system());
}

std::optional<ClaudeStatus> validate_claude_binary(std::string const& path, ProbeEnvironment const& env) {
    if (!candidate_exists(path)) return std::nullopt;
    auto version = get_claude_version(path, env);
    // Stricter than detection: a path whose version run gives nothing is rejected, not recorded as
    // installed without a version.
    if (!version) return std::nullopt;
    return installed_status(path, std::move(version));
}

std::optional<std::string> get_claude_version(fs::path const& path) {
    return get_claude_version(path, ProbeEnvironment::system());
}

std::optional<std::string> get_claude_version(fs::path const& path, ProbeEnvironment const& env) {
    return run_version_probe(path, env);
}

std::optional<SemVer> parsed_binary_version(fs::path const& path) {
    auto version = get_claude_version(path);
    if (!version) return std::nullopt;
    return parse_version(*version);
}

}  // namespace ravel::agents::claude_code
