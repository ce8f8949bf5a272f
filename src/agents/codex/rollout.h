// The Codex CLI's home directory and its saved conversations (rollout files
// below "sessions", named after their thread).
//
// With no home known, the home is ".codex" in the system temporary folder, a
// name any local user can take first: it is made 0700, written and read only
// through the folder held, and only where it is the user's own folder; where
// it is not, codex_open_config_toml answers why, and neither the MCP servers
// listed nor a launch's MCP arguments take anything from it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/own_files.h"

namespace ravel::agents::codex::rollout {

/// CODEX_HOME when set (a relative one made absolute against the working
/// folder; unusable where that cannot be found), else ~/.codex, else
/// ".codex" in the system temporary folder (core's system_temp_folder, the
/// one every user finds).
std::filesystem::path codex_home();
/// Whether codex_home() is that last one: no CODEX_HOME and no home folder.
bool codex_home_is_fallback();
/// The fallback home, held. It is used only where it is the user's own
/// folder: not a link, the user's, open to no one else's writes, in a
/// temporary folder whose sticky bit keeps others from renaming it (or that
/// no one else may write); where nothing stands there it is made so with
/// Missing::Create (with Missing::Fail, ENOENT: missing()). Anything else
/// there is left as it is, nothing is made, written or read through it, and
/// the error names it ("… is a symbolic link", "… is not the user's own",
/// "… is open to other users' writes", or the temporary folder "… is open
/// to other users' writes without the sticky bit").
OwnResult<DirHandle> open_codex_fallback_home(Missing missing);
/// The text of config.toml in the Codex home: none where no file stands
/// there. The user's home (CODEX_HOME, ~/.codex) is read by its path; the
/// fallback only through open_codex_fallback_home, so nothing another user
/// put there is ever read. The error says why it could not be read.
std::expected<std::optional<std::string>, std::string> read_codex_config();
/// False only when it is certain that the thread has no rollout file: no
/// sessions directory, a fallback home that is none of the user's own
/// (open_codex_fallback_home), or a complete walk without a match. Blocking.
bool rollout_exists(std::string_view thread_id);

}  // namespace ravel::agents::codex::rollout
