// The identity of an MCP server independent of the agent, file and name under
// which it is configured, and the one-line description shown beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace ravel::agents::mcp_registry {

/// "http:" and the URL with its token-like query parts dropped, the others
/// sorted, and trailing slashes of the base removed.
std::string http_identity(std::string_view url);
/// "stdio:", the package or program key, then each remaining argument after a
/// U+0001 character.
std::string stdio_identity(std::string_view command, std::vector<std::string> const& args);
/// The package or program name without folder, scope or version suffix.
std::string normalize_package(std::string_view text);
/// The normalised URL without "http:", else the program followed by every
/// argument, space-separated.
std::string describe(std::optional<std::string> const& command, std::vector<std::string> const& args,
                     std::optional<std::string> const& url);
/// The string items of a JSON array, in order; other items and non-arrays give none.
std::vector<std::string> string_items(Json const& value);

}  // namespace ravel::agents::mcp_registry
