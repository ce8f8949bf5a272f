// The settings store: where settings.json lies, how every access is
// serialised (a process-wide mutex, then an exclusive lock on the lock file
// beside it), how it is read (defaults, clamps, unsealing of the API keys,
// one-time migrations) and how it is written (keys sealed, atomic replace).
// There is no cache: every read parses the file again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/result.h"
#include "settings/app_settings.h"

namespace ravel {

class Shell;
class TaskPool;
class ProjectContextHook;

/// Settings operations fail with one human-readable text.
template <class T>
using SettingsResult = std::expected<T, std::string>;

/// settings.json in the application data directory ("." when none is known).
std::filesystem::path settings_path();

/// The lock file beside a settings file: its extension replaced by "lock".
std::filesystem::path settings_lock_path(std::filesystem::path const& settings_file);

/// Opens (creating it 0600, never following a final link) and locks the lock
/// file beside settings_file, waiting as long as it takes.
Result<FileLock> acquire_settings_process_lock(std::filesystem::path const& settings_file);

/// Both settings locks, held together: the process-wide mutex, then the lock
/// file. Released in reverse order when destroyed. A holder that unwinds by
/// exception poisons the mutex for the rest of the process.
class SettingsLocks {
public:
    /// "Settings file lock is poisoned" or "Could not lock settings: {}".
    static SettingsResult<SettingsLocks> acquire(std::filesystem::path const& settings_file);

    SettingsLocks(SettingsLocks&&) noexcept = default;
    ~SettingsLocks();

private:
    SettingsLocks(std::unique_lock<std::mutex> mutex, FileLock file);
    std::unique_lock<std::mutex> mutex_;
    FileLock file_;
    int exceptions_;
};

/// "en", "ro" or "de" when text is one of them after trimming and ASCII
/// lower-casing; "system" otherwise.
std::string normalize_language(std::string_view text);

/// The settings in wire form, read under both locks.
SettingsResult<AppSettings> get_settings();

/// Reads settings_file; the caller holds both locks. No file gives the
/// defaults; otherwise the stored record with the language normalised, the
/// project-context section clamped, the sealed keys opened into `api_keys`
/// (a sealed key that cannot be opened is kept sealed in
/// `api_keys_encrypted` and logged) and the one-time migrations applied and
/// written back.
SettingsResult<AppSettings> get_settings_from_path(std::filesystem::path const& settings_file);

/// Turns the wire form into the disk form: every non-empty plain key sealed
/// into `api_keys_encrypted`, `api_keys` emptied. Sealed keys already in
/// `api_keys_encrypted` that `api_keys` does not name are kept as they are.
SettingsResult<void> encrypt_api_keys_for_disk(AppSettings& settings);

/// Writes the record exactly as passed (callers seal first): a temporary
/// ".settings.json.XXXXXX" (0600) in the same directory, flushed to disk,
/// renamed over the file, the directory flushed.
SettingsResult<void> write_settings_to_path(std::filesystem::path const& settings_file, AppSettings const& settings);

/// Normalises the language, seals the keys and writes.
SettingsResult<void> persist_wire_settings_at_path(std::filesystem::path const& settings_file, AppSettings settings);

/// Merges an edited record with the stored one and writes it, under both
/// locks: other keys of the file survive, the worktree roots merge,
/// `approvedToolsByProject` stays as stored, an empty `agentDisplayOrder`
/// keeps the stored order, the project-context section is clamped, and the
/// incoming `apiKeys` become the complete set of keys.
SettingsResult<void> update_settings_at_path(std::filesystem::path const& settings_file, AppSettings incoming);

/// As update_settings_at_path, for a change made to the stored record itself:
/// reads it, lets change edit a copy, merges and writes, all in one hold of
/// the locks, so no concurrent writer's change is lost in between.
SettingsResult<void> modify_settings_at_path(std::filesystem::path const& settings_file,
                                             std::function<SettingsResult<void>(AppSettings&)> const& change);

/// update_settings_at_path on settings_path(); after success tells project
/// context in the background (without waiting).
SettingsResult<void> update_settings_for_backend(AppSettings settings, std::shared_ptr<ProjectContextHook> hook,
                                                 Shell* app, TaskPool& pool);

}  // namespace ravel
