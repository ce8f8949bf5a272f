// The Codex CLI's home directory and its saved conversations (rollout files
// below "sessions", named after their thread).
#pragma once

#include <filesystem>
#include <string_view>

namespace ravel::agents::codex::rollout {

/// CODEX_HOME when set, else ~/.codex, else /tmp/.codex.
std::filesystem::path codex_home();
/// False only when it is certain that the thread has no rollout file: no
/// sessions directory, or a complete walk without a match. Blocking.
bool rollout_exists(std::string_view thread_id);

}  // namespace ravel::agents::codex::rollout
