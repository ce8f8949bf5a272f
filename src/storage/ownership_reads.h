// The one-row reads that the recovery-ownership transfer and the handover
// advance decide from. Each runs on the caller's connection, inside the
// caller's transaction, and tells a missing row apart from a failed read.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "storage/sqlite.h"

namespace ravel {

/// No row matches the key.
struct NoRow {};
/// A read's failure: no row, or the statement's or a column's error.
using RowReadError = std::variant<NoRow, sqlite::Error>;
template <class T>
using RowRead = std::expected<T, RowReadError>;

struct SessionLocation {
    std::string project_path;
    std::optional<std::string> cli_session_id;
};
struct SessionIdentityFlags {
    std::optional<std::string> cli_session_id;
    bool is_pinned = false;
    bool auto_continue = false;
};
struct SessionOwnershipState {
    std::string project_path;
    std::string isolation;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::string status;
    std::optional<std::string> closed_at;
    bool was_open = false;
    bool is_pinned = false;
};
struct HandoverRunStage {
    std::string stage;
    std::string status;
    std::optional<std::string> merge_sha;
};

RowRead<SessionLocation> read_session_location(sqlite::Connection& conn, std::string const& session_id);
RowRead<SessionIdentityFlags> read_session_identity_flags(sqlite::Connection& conn, std::string const& session_id);
RowRead<SessionOwnershipState> read_session_ownership_state(sqlite::Connection& conn, std::string const& session_id);
RowRead<HandoverRunStage> read_merge_handover_run_stage(sqlite::Connection& conn, std::string const& run_id);

}  // namespace ravel
