// A new project cloned from a git repository: the whole history, then an
// optional install detected from its lock files, an optional CLAUDE.md from
// an analysis of its files, and a check of the result.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "project_tools/scaffold_runner.h"

namespace ravel {

class Shell;

/// What clone_from_git is given.
struct CloneRequest {
    std::string repo_url;
    std::string project_path;  ///< the existing parent folder
    std::string project_name;
    bool install_deps = false;
    bool generate_claude_md = false;
};

/// Clones the repository into parent/name; only validation and the clone
/// itself end it with an error.
std::expected<ScaffoldResult, std::string> clone_from_git(Shell& app, CloneRequest const& request);

/// The issues of a cloned folder (missing, empty, empty node_modules).
std::vector<std::string> verify_clone(std::string const& project_path);

/// The message for a failed clone from git's standard error and exit.
std::string clone_failure_message(CmdOutput const& output);

}  // namespace ravel
