// Reading a version number out of what a command-line program prints for
// its version ("codex-cli 0.46.0", "opencode 1.17.18", "v2.1").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel {

/// The last white-space-separated word that reads as a version: leading "v"s
/// dropped, at least two dot-separated parts, the first all ASCII digits, the
/// second (and third, when there is one) non-empty ASCII letters, digits, "+"
/// and "-". Its first three parts joined with "."; nothing when no word
/// qualifies.
std::optional<std::string> parse_cli_version(std::string_view text);

}  // namespace ravel
