// Running one reserved command gate: the helper started in its own group,
// that group recorded and published before the helper is admitted, the wait
// for exit, deadline or cancellation, both output streams captured within
// 2 MiB each, the group stopped when needed and settled. The durable
// execution is the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "orchestration/gates/command_gate_registry.h"

namespace ravel {
class TaskPool;
}

namespace ravel::orchestration {

/// Most bytes kept of each stream.
inline constexpr std::size_t kCommandGateOutputLimit = 2'097'152;
/// Ends a stream that went over the limit (49 bytes).
inline constexpr std::string_view kCommandGateTruncationMark = "\n...[output truncated by Ravelthorn command gate]";

/// Stores the helper's pid and ledger record in the gate's handle.
/// "Command gate process ownership was already published".
std::expected<void, std::string> publish_command_gate_process(CommandGateRunHandle const& handle, std::uint32_t pid,
                                                              pid_tracker::ProcessRegistration registration);

/// Reads a pipe to its end, keeping at most the limit (then the mark) and
/// draining the rest; stops early when abort_fd becomes readable.
std::expected<std::string, std::string> read_command_gate_pipe(int fd, int abort_fd);

/// Runs the reserved gate and builds its result; the terminal worktree
/// lifecycle guard ends up in terminal_slot.
CommandGateOutcome execute_reserved_command_gate(TaskPool& pool, std::string const& project_path,
                                                 std::string const& command, std::string const& execution_id,
                                                 std::uint64_t timeout_ms, CommandGateRunHandle const& handle,
                                                 CommandGateSpawnAuthority* authority,
                                                 std::unique_ptr<worktree::WorktreeLifecycleGuard>* terminal_slot);

}  // namespace ravel::orchestration
