// The approval server: the loopback HTTP endpoint the agents' permission
// hooks and the preview window's toolbar call.
//
// It keeps up to 256 live connections, above the loopback servers' usual 64:
// a hook request holds its connection while it waits up to 300 s for the
// user, and many agents may be waiting at once. Every route checks the
// access token from the request head, before any of the body is read: a
// client without it is answered 403 at once (a hook route in the hook's own
// form) and its body is never kept. A declared body above the route's limit
// is answered 413 before it is sent; every hook call that cannot be read is
// denied in the hook's own form (Claude Code's or Grok Build's), never with a
// plain-text refusal.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ravel {
class ApprovalServerState;
class LoopbackServer;
}  // namespace ravel

namespace ravel::approval {

/// The header every caller sends with the per-run access token.
inline constexpr std::string_view kApprovalTokenHeader = "X-Ravelthorn-Approval-Token";
/// The largest hook request body read. A hook call carries the tool's whole
/// input (a Write its whole file), which is what the model wrote in one call:
/// a few MiB at most even with every byte escaped, so this leaves ample room.
inline constexpr std::size_t kHookBodyLimit = 32 * 1024 * 1024;
/// The largest body of the preview window's calls (a URL, or the console
/// lines the user sends to the chat).
inline constexpr std::size_t kPreviewBodyLimit = 4 * 1024 * 1024;

/// Binds 127.0.0.1 on a port the system chooses, registers the hook and
/// preview routes over state and serves them until the process ends.
/// Errors: "Failed to bind approval server: {}", "Failed to get approval
/// server address: {}".
std::expected<std::shared_ptr<LoopbackServer>, std::string> start_approval_server(
    std::shared_ptr<ApprovalServerState> state);

}  // namespace ravel::approval
