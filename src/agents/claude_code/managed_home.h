// The private home of an orchestration-managed Claude Code CLI: a fresh
// temporary directory holding only the user's two login records, and an
// environment rebuilt from a short allow-list that points every per-user
// location into it. The home is made exclusively and written through its
// descriptor alone, never through its path. Homes left behind by a crash are
// swept at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/claude_code/child_environment.h"
#include "core/dir_handle.h"
#include "core/result.h"
#include "core/temp_directory.h"

namespace ravel::agents::claude_code {

/// The name prefix of every managed home (26 bytes): TempDirectory names a
/// home for it and its maker.
inline constexpr std::string_view kManagedHomePrefix = "ravelthorn-managed-claude-";
/// A stranded home is swept once nothing in it changed for this long.
inline constexpr std::chrono::seconds kStrandedManagedHomeAge{3600};

/// Creates the managed home (mode 0700) with .claude/ (0700) and copies
/// "claudeAiOauth" of user_home/.claude/.credentials.json and "oauthAccount"
/// of user_home/.claude.json into it (0600), all through the home's
/// descriptor. On failure the home is deleted. Errors are ClaudeCliError.
Result<TempDirectory> prepare_managed_claude_home(std::filesystem::path const& user_home);

/// Writes {key: value} of the source file's top-level key to the new file
/// destination_name of destination_dir (compact, mode 0600, made
/// exclusively: whatever stands there already fails the write). A missing
/// source, a non-object document, and a missing or null key write nothing
/// and succeed.
Result<void> copy_managed_claude_json_field(std::filesystem::path const& source, DirHandle const& destination_dir,
                                            std::string_view destination_name, std::string_view key);

/// Replaces env with the allow-listed variables of this process (names
/// matched ignoring ASCII case), creates the home's .config, .local/share and
/// .cache (0700, through the home's descriptor, never through a link), and
/// points PATH, HOME, USERPROFILE, APPDATA, LOCALAPPDATA and the XDG
/// directories at it.
Result<void> configure_managed_claude_environment(EnvironmentList& env, DirHandle const& managed_home,
                                                  std::string_view path_value);

/// Removes managed homes in the temporaries folder (core/temp_folder, where
/// they are made) named as earlier builds named them (the prefix and six
/// characters, which name no maker) that nothing has changed for an hour;
/// returns how many were removed. A home named for its maker
/// (TempDirectory) is swept at start-up once its maker is gone, with the
/// folder's other temporaries. Only folders of the user's are taken, each through the
/// folder's descriptor and only while the same folder stands at its name.
/// Never fails.
std::size_t sweep_stranded_managed_homes();
/// The sweep over one directory, measured against now. A directory other
/// users may rearrange (core's judge_shared_folder) is not swept at all: a
/// folder of the user's found there at a home's name may be one they renamed.
std::size_t sweep_stranded_managed_homes_in(std::filesystem::path const& temp_dir,
                                            std::chrono::system_clock::time_point now);

}  // namespace ravel::agents::claude_code
