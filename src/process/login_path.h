// The PATH children get: the user's login-shell PATH merged with this
// process's PATH, the standard system directories and the usual per-user tool
// directories; computed once per process. Also tool look-up through it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// The cached PATH; computed on first use.
std::string login_shell_path();
/// Computes the PATH afresh (the login shell runs, with a 10 s limit), caches
/// and returns it.
std::string refresh_login_shell_path();

/// Offers dir to a PATH under construction: kept only when absolute, an
/// existing directory, free of ':' and not yet listed.
void append_path_dir(std::vector<std::filesystem::path>& dirs, std::filesystem::path const& dir);
/// Offers parent/child/suffix for every child of parent: children named as
/// semantic versions (leading "v"s stripped) first, highest first; the others
/// after them in descending path order.
void append_child_bin_dirs(std::vector<std::filesystem::path>& dirs, std::filesystem::path const& parent,
                           std::filesystem::path const& suffix);

/// The tool's absolute path as the command shell finds it with the login-shell
/// PATH; nothing when not found or not an existing path.
std::optional<std::filesystem::path> locate_via_login_shell(std::string_view tool);
/// Whether the command shell with PATH set to path_value finds the tool.
bool tool_exists_in_login_shell(std::string_view tool, std::string const& path_value);

/// The user's login shell: the password database's shell, else $SHELL, else
/// /bin/sh (each only when it is an executable absolute path and not a
/// no-login placeholder).
std::string user_login_shell();
/// The interpreter of shell command lines: /bin/zsh when present, else /bin/sh.
std::string command_shell_program();

/// The shell text of name as one literal word ('...' with ' escaped).
std::string shell_single_quote(std::string_view name);

}  // namespace ravel
