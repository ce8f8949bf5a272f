// Worktree storage roots and the supervised git switch: two narrow readers of
// settings.json that take no lock (every write replaces the file atomically),
// and the rules by which worktree roots are compared and merged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings_store.h"

namespace ravel {

/// The root with white space trimmed at both ends; none when empty.
std::optional<std::string> normalized_worktree_root(std::optional<std::string> const& root);

/// The comparison key of a root: backslashes become slashes, then trailing
/// slashes are removed; letter case stays.
std::string worktree_root_key(std::string_view root);

/// A root is usable when its path is absolute and has a parent directory
/// (the file-system root alone is not usable).
bool is_usable_worktree_root(std::string_view root);

/// The isolated worktree root (if set and usable) and the usable managed
/// roots, in stored order, as settings.json holds them now. A missing file
/// gives nothing; an unreadable one is logged and gives nothing.
std::pair<std::optional<std::filesystem::path>, std::vector<std::filesystem::path>> worktree_storage_roots();

/// The supervised git switch: false when there is no settings file, the
/// error text when the file cannot be read or parsed (the switch is then
/// unknown). A value read is cached until the next settings write.
std::expected<bool, std::string> read_supervised_git_integration_switch();
/// Whether supervised git integration may be on: an unknown switch counts as
/// on (and is logged), so that the guards behind it are asked and refuse.
bool supervised_git_integration_enabled();

/// Forgets the cached supervised git switch (after every settings write).
void reset_supervised_git_cache();

/// Applies the worktree-root merge of a settings update to incoming, with
/// stored the record on disk: validates and (when it changed) creates the new
/// isolated root, and keeps every earlier usable root among the managed ones.
SettingsResult<void> merge_worktree_roots(AppSettings const& stored, AppSettings& incoming);

}  // namespace ravel
