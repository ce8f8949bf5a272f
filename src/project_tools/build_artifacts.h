// Around a build run: the working folder mapped into a session's checkout,
// the git build signature of a folder, the application bundles recognised in
// a build's output and the artifact chosen when it completes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// The configured working folder (inside the project) at the same place in
/// the checkout, canonical; nothing when any of the three folders is missing,
/// the configured one lies outside the project, or the result leaves the
/// checkout.
std::optional<std::string> resolve_run_build_working_dir(std::string const& project_path,
                                                         std::string const& configured_working_dir,
                                                         std::string const& checkout_path);

/// True when path equals base or lies below it, compared component by component.
bool path_is_within(std::filesystem::path const& path, std::filesystem::path const& base);

/// "{HEAD}:{16 hex digits}" of the commit checked out and a SipHash-1-3 of
/// the porcelain status; empty when git cannot tell (no repository, no
/// commit, a failed or timed-out run).
std::string git_build_signature(std::string const& dir);

/// The absolute .dmg or .app path a build output line names, if any.
std::optional<std::string> artifact_path_from_line(std::string_view line);

/// Appends path to candidates unless an equal path is there or 16 are.
void push_artifact_candidate(std::vector<std::string>& candidates, std::string path);

/// The artifact reported at completion: the newest existing candidate of the
/// first kind that has one, else the latest bundle of the project (for a
/// failed build only when it was modified since the build started).
std::optional<std::string> resolve_completion_artifact(bool success, std::vector<std::string> const& candidates,
                                                       std::string const& project_path,
                                                       std::chrono::system_clock::time_point started_at);

/// The newest disk image or application bundle a Tauri project has built,
/// searched in the cargo target folder, release before debug.
std::optional<std::string> find_latest_build_artifact(std::string const& project_path);

}  // namespace ravel
