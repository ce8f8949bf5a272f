// A signature of a project's build inputs: every regular file's relative path,
// size and modification time folded into one 64-bit SipHash-1-3, without
// reading contents. Dependency, output and version-control folders stay out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::run_modes {

/// The most files one signature takes in.
inline constexpr std::size_t kSignatureFileLimit = 50000;

/// Appends the regular files under dir (links and excluded folders skipped),
/// depth first in byte order of names, until the limit.
void collect_signature_files(std::filesystem::path const& root, std::filesystem::path const& dir,
                             std::vector<std::filesystem::path>& files);

/// "fs:" and 16 hex digits; empty when the path is not a folder.
std::string workspace_build_signature(std::string_view project_path);

}  // namespace ravel::run_modes
