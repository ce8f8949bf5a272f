// Giving an isolated checkout the project's installed dependencies and its
// ignored environment files as symbolic links, and recognising those links.
//
// The discovery of the environment files reads git's listings NUL-separated
// (`-z`) and uses every path byte for byte, never quoted or trimmed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ravel::worktree {

/// Outcome of the node_modules step.
enum class DependencyReuse { Linked, AlreadyLinked, NoInstalledDependencies, LockfileMismatch, WorktreeDependenciesExist, LinkFailed };
/// Outcome of one environment file.
enum class EnvProvision { Linked, AlreadyPresent, Failed };

std::string_view dependency_reuse_name(DependencyReuse r);
std::string_view env_provision_name(EnvProvision p);

inline constexpr std::size_t kMaxEnvFiles = 32;

/// Links node_modules and the environment files; never fails, logs outcomes.
void provision_worktree_shared_state(std::filesystem::path const& project, std::filesystem::path const& dependency_path);
DependencyReuse provision_shared_dependencies(std::filesystem::path const& project,
                                              std::filesystem::path const& dependency_path);
bool has_shared_dependencies(std::filesystem::path const& project, std::filesystem::path const& dependency_path);
/// The project's ignored environment files (".env", ".env.local", ...),
/// sorted, at most the first kMaxEnvFiles; the error names the git run that
/// gave no answer.
std::expected<std::vector<std::string>, std::string> discover_primary_env_files(std::filesystem::path const& project);
std::vector<std::pair<std::string, EnvProvision>> prepare_shared_env_files(std::filesystem::path const& project,
                                                                           std::filesystem::path const& dependency_path,
                                                                           std::vector<std::string> const& names);
bool managed_shared_env_entry(std::filesystem::path const& project, std::filesystem::path const& dependency_path,
                              std::filesystem::path const& entry);
std::expected<std::filesystem::path, std::string> effective_dependency_worktree_path(
    std::filesystem::path const& project, std::filesystem::path const& checkout);
std::expected<void, std::string> detach_shared_dependencies_for_verification(
    std::filesystem::path const& project, std::filesystem::path const& dependency_path);
bool same_text_file_contents(std::filesystem::path const& a, std::filesystem::path const& b);
/// ".env" or ".env.{anything}".
bool is_env_file_name(std::string_view name);

}  // namespace ravel::worktree
