// The shell of integrated terminals, the quoting of a command line for it,
// and the path rules that decide which terminals work in a repository or a
// checkout.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ravel {

/// $SHELL when it is set and valid UTF-8 (even empty), else /bin/zsh when it
/// is installed, else the user's login shell.
std::string default_shell();

/// One word for a POSIX shell: unchanged when made only of ASCII letters,
/// digits and + , - . / : = @ _; '' for the empty word; else single-quoted
/// with every ' written '\''.
std::string shell_quote(std::string_view word);

/// Whether a terminal in terminal_dir can write the repository: the same
/// path or one inside the other (as given, then canonically), or both in
/// one repository (the same canonical git common directory).
bool terminal_path_overlaps_repository(std::filesystem::path const& terminal_dir,
                                       std::filesystem::path const& repository);

/// Whether path is root or lies below it (as given when both are absolute,
/// else canonically).
bool terminal_path_is_same_or_descendant(std::filesystem::path const& path, std::filesystem::path const& root);

}  // namespace ravel
