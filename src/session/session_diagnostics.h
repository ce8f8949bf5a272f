// Read-only facts about a session that seems stuck: the build, its record,
// its agent process and the processes the ownership ledger attributes to
// it, the git state of its checkout, the runs that hold that checkout, and
// the tail of the application log with secrets masked.
//
// A git fact git gave no answer for is left unknown, with a warning naming
// the run. The log is read only as the application's own file
// (core/own_files.h): anything else at its name is a warning at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"

namespace ravel {
class AppState;
struct SessionInfo;
}  // namespace ravel

namespace ravel::session {

/// Facts about the build.
struct AppDiagnostics {
    std::string version;
    std::string platform;
    std::string os_version;
};

/// The session's live record as the recovery panel shows it.
struct SessionFacts {
    std::string id;
    std::string name;
    std::string agent_id;
    std::string status;
    std::optional<std::string> model;
    std::string isolation;
    std::string project_path;
    std::optional<std::string> worktree_path;
    std::optional<std::string> workspace_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;
    bool has_cli_session_id = false;
    std::string created_at;
};

/// The agent process and the process ids the ledger attributes to the session.
struct ProcessFacts {
    bool registered = false;
    bool running = false;
    std::vector<std::uint32_t> owned_pids;
};

/// The git state of the inspected checkout.
struct GitFacts {
    std::optional<std::string> inspected_path;
    std::optional<std::string> branch;
    std::optional<std::uint32_t> dirty_files;
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
    bool has_index_lock = false;
    bool has_merge_head = false;
    bool has_rebase_in_progress = false;
};

/// A handover or merge-integration run that holds the checkout.
struct OwnershipRow {
    std::string kind;
    std::string run_id;
    std::string phase;
    std::string status;
    std::string workspace_path;
    std::optional<std::string> session_id;
    std::string updated_at;
    bool owner_session_live = false;
};

/// Everything collect_session_diagnostics answers.
struct SessionDiagnostics {
    AppDiagnostics app;
    SessionFacts session;
    ProcessFacts process;
    GitFacts git;
    std::vector<OwnershipRow> ownership;
    std::vector<std::string> log_tail;
    std::vector<std::string> collection_warnings;
};

/// The checkout a session works in: its workspace path, else its worktree
/// path, else its project path.
std::string inspected_checkout(SessionInfo const& info);

/// Whether two path texts name the same path once "\" is read as "/",
/// trailing "/" are dropped and ASCII letters are lower-cased (no file
/// system look-up).
bool paths_equivalent(std::string_view a, std::string_view b);

/// The checkout's git directory: ".git" when it is a directory, else the
/// path a ".git" file names after "gitdir:"; none otherwise.
std::optional<std::filesystem::path> git_dir_for(std::filesystem::path const& checkout);

/// The git facts of the checkout; a missing checkout adds a warning.
GitFacts collect_git_facts(std::string const& checkout, std::vector<std::string>& warnings);

/// The handover runs, then the active merge-integration runs, that hold the
/// workspace (every run without one); a failed read adds a warning.
std::vector<OwnershipRow> collect_ownership(AppState& state, std::optional<std::string> const& workspace,
                                            std::vector<std::string>& warnings);

/// The non-blank lines of the text with their secrets masked.
std::vector<std::string> redact_tail(std::string_view text);

/// The masked lines of the last 16384 bytes of "ravelthorn.log" in the log
/// directory; a missing directory or unreadable file adds a warning.
std::vector<std::string> app_log_tail(std::optional<std::filesystem::path> const& log_dir,
                                      std::vector<std::string>& warnings);

/// The diagnostics of an open session, or "No session is registered with id {}".
std::expected<SessionDiagnostics, std::string> collect_session_diagnostics(
    AppState& state, std::string const& session_id, std::optional<std::filesystem::path> const& log_dir);

}  // namespace ravel::session

namespace ravel::json {

template <>
struct Writer<session::SessionDiagnostics> {
    static Json write(session::SessionDiagnostics const& v);
};

}  // namespace ravel::json
