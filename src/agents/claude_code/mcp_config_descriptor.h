// How an ordinary session's --mcp-config document reaches its CLI: the
// document names the session's capability, and a command line is readable by
// every local user, so it travels in a sealed in-memory file the CLI inherits
// at a fixed descriptor number and opens through /dev/fd.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace ravel::agents::claude_code {

/// The descriptor number the CLI finds the internal servers' document at.
inline constexpr int kMcpConfigChildFd = 3;

/// The --mcp-config value naming that descriptor: "/dev/fd/3".
std::string mcp_config_descriptor_path();

/// A close-on-exec, read-only-sealed in-memory file holding the document,
/// for the spawn to hand to the CLI; nothing of it is ever on disk.
Result<UniqueFd> sealed_document_fd(std::string_view document);

}  // namespace ravel::agents::claude_code
