// The opencode.json of an ordinary OpenCode session: before the session
// starts, the selected model, its reasoning effort, one provider entry per
// custom OpenAI-compatible provider and a pointer to the session's
// instructions file are merged into the file in the working directory, which
// is then replaced atomically. Everything else the user keeps there stays.
//
// The instructions file (.ravelthorn/opencode-instructions.md) is one file
// per directory, shared by every ordinary OpenCode session working there:
// rewrites of one directory are serialised through OpenCodeConfigLocks, and
// a session's shutdown removes the file only when no other live ordinary
// OpenCode session works in that directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/opencode/managed_files.h"
#include "providers/config_error.h"
#include "runtime/handoff_mutex.h"
#include "runtime/keyed_mutexes.h"
#include "settings/settings_records.h"

namespace ravel {
class AppState;
}

namespace ravel::agents::acp::opencode {

using providers::ConfigError;

/// The file the merge manages, in the working directory.
inline constexpr std::string_view kOpenCodeConfigFileName = "opencode.json";

/// What write_managed_config merges into one directory's opencode.json.
struct ManagedConfigRequest {
    std::filesystem::path directory;  ///< the session's working directory
    std::span<OpenCodeProviderConfig const> providers;
    std::optional<std::string_view> model;             ///< "provider/model"
    std::optional<std::string_view> reasoning_effort;
    std::optional<std::string_view> instructions;      ///< the session's instruction text
};

/// One lock per canonical working directory, taken around every rewrite of
/// that directory's opencode.json and instructions file and around the
/// decision to remove the instructions file. One instance serves the whole
/// application (held as managed state).
class OpenCodeConfigLocks {
public:
    /// Waits for the directory's lock.
    HandoffMutex::Guard lock_directory(std::filesystem::path const& directory);
    /// The key of a directory: its canonical path when it resolves, else its
    /// absolute, lexically normal form.
    static std::string directory_key(std::filesystem::path const& directory);

private:
    KeyedMutexes locks_;
};

/// Merges the request into directory/opencode.json (comments and trailing
/// commas of the existing file are accepted and not kept) under the
/// directory's lock, writes the instructions file when instructions are
/// given, and replaces opencode.json through a temporary sibling named
/// ".opencode.json." plus 6 random characters. The path of the instructions
/// file when one was written. On failure opencode.json keeps its content.
std::expected<std::optional<std::filesystem::path>, ConfigError> write_managed_config(
    OpenCodeConfigLocks& locks, ManagedConfigRequest const& request);

/// The text as JSON without comments and without commas that stand right
/// before a closing brace or bracket; string literals are copied unchanged.
std::string strip_json_comments(std::string_view text);

/// Removes the instructions file; a file already gone is silent, any other
/// failure is logged as a warning.
void cleanup_instructions_file(std::filesystem::path const& path);

/// The working directory an instructions file path belongs to (the parent of
/// its `.ravelthorn` directory).
std::filesystem::path instructions_working_directory(std::filesystem::path const& instructions_file);

/// One session as the instructions-file cleanup sees it.
struct InstructionsUserCandidate {
    std::string session_id;
    bool opencode = false;                 ///< the session runs OpenCode
    bool live = false;                     ///< starting, running or in a lifecycle transition
    std::optional<bool> managed;           ///< orchestration-managed; none when it could not be told
    std::filesystem::path working_directory;
};

/// Whether a candidate other than closing_session_id is a live OpenCode
/// session, not known to be orchestration-managed, whose working directory
/// is directory (compared by directory_key). A session whose ownership could
/// not be read counts as a user: keeping the file is the safe side.
bool instructions_file_has_other_users(std::span<InstructionsUserCandidate const> candidates,
                                       std::string_view closing_session_id, std::filesystem::path const& directory);

/// The candidates of the application state: every OpenCode session of the
/// live records with its working directory (workspace path, else project
/// path), live when it is starting, has a live agent handle or a lifecycle
/// transition in progress; managed as the database records it. The maps are
/// read one at a time (records, claims, handles) and the database after.
std::vector<InstructionsUserCandidate> instructions_user_candidates(AppState& state);

/// The shutdown of an ordinary OpenCode session: under the directory's lock,
/// removes the instructions file unless another live ordinary OpenCode
/// session of state works in the same directory. True when it was removed
/// (or was already gone).
bool release_instructions_file(AppState& state, OpenCodeConfigLocks& locks, std::string_view closing_session_id,
                               std::filesystem::path const& instructions_file);

}  // namespace ravel::agents::acp::opencode
