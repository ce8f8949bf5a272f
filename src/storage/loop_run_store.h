// Loop run snapshots (table loop_runs): one JSON document per Loop run, with
// its project, session and status in columns of their own. A run keeps its
// creation time (the upsert changes a row only while its created_at is the
// one given), and a session has at most one run in an active status (a
// partial unique index).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// One stored Loop run; both times are the caller's.
struct LoopRunRow {
    std::string id;
    std::string project_path;
    std::string session_id;
    std::string status;
    std::string data_json;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// The loop_runs statements; each method holds the database lock for its one
/// statement.
class LoopRunStore {
public:
    explicit LoopRunStore(Database& db) : db_(db) {}

    Result<std::optional<LoopRunRow>> get_loop_run(std::string_view id);
    /// The runs of one project, or of all, most recently updated first.
    Result<std::vector<LoopRunRow>> list_loop_runs(std::optional<std::string_view> project_path);
    /// Inserts the run, or rewrites it when the stored creation time is the
    /// given one; "Update loop_run failed: created_at is immutable" otherwise.
    Result<void> upsert_loop_run(LoopRunRow const& row);
    Result<void> delete_loop_run(std::string_view id);

private:
    Database& db_;
};

}  // namespace ravel
