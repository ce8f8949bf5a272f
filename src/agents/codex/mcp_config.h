// The part of the Codex CLI's config.toml this program understands: its
// `mcp_servers` table. The file is only read, never changed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ravel::agents::codex::mcp_config {

/// One entry of `mcp_servers`: a command server (stdio) or a URL server.
struct CodexMcpServer {
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;

    bool operator==(CodexMcpServer const&) const = default;
};

/// The file's top level as read; servers keyed by name, in name order.
struct CodexConfig {
    std::map<std::string, CodexMcpServer> mcp_servers;
};

/// Why the file could not be read: the file system's error or the TOML
/// reader's (a syntax error or a key of the wrong type).
struct McpConfigError {
    enum class Kind { Io, Toml };
    Kind kind = Kind::Io;
    std::string message;
};

/// Reads the file at path: none when it does not exist, else the
/// configuration or why it could not be read. Blocking; logs nothing.
Result<std::optional<CodexConfig>, McpConfigError> load(std::filesystem::path const& path);

/// config.toml in the Codex home directory, read as load() reads a file
/// (rollout::read_codex_config: a fallback home that is none of the user's
/// own is never read, and its refusal is the Io error).
Result<std::optional<CodexConfig>, McpConfigError> load_default();

}  // namespace ravel::agents::codex::mcp_config
