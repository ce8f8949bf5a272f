// The project task rows (table project_tasks): the task record as the task
// commands send and answer it, and the reads and writes of one project's
// board. Free functions over Database; each holds the connection for its
// whole body, and the store reads no clock (callers pass `now`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace ravel {

namespace sqlite {
class Connection;
}

class Database;

/// One task of a project's board (times in seconds since the Unix epoch).
struct ProjectTask {
    std::string id;
    std::string project_path;
    std::string title;
    std::string details;
    std::string spec;
    std::string status;
    std::int64_t order_index = 0;
    std::string images = "[]";  ///< JSON text of an array, kept verbatim
    std::optional<std::int64_t> completed_at;
    std::string completion_note;
    std::optional<std::int64_t> completion_percent;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string merged_into;
    std::string parent_task_id;
    bool needs_action = false;
    std::string owner_membership_id;
    std::string completed_session_id;
    std::string attachments = "[]";  ///< JSON text of an array, kept verbatim
};

/// One entry of an atomic completion.
struct ProjectTaskCompletion {
    std::string id;
    std::string completed_session_id;
    std::string merged_into;
};

/// The task with that id, if any.
Result<std::optional<ProjectTask>> get_project_task(Database& db, std::string_view id);
/// One project's tasks by order index, then creation time.
Result<std::vector<ProjectTask>> list_project_tasks(Database& db, std::string_view project_path);
/// Every task by project path, order index, creation time.
Result<std::vector<ProjectTask>> list_all_project_tasks(Database& db);
/// Inserts the task, or replaces every column but the creation time.
Result<void> upsert_project_task(Database& db, ProjectTask const& task);
/// The same on a connection the caller holds (inside its transaction).
Result<void> upsert_project_task_on(sqlite::Connection& conn, ProjectTask const& task);
/// "done" keeps the first completion time; any other status clears the
/// completion time, percentage and session. An unknown id changes nothing.
Result<void> set_project_task_status(Database& db, std::string_view id, std::string_view status, std::int64_t now);
/// Marks every listed task of the project done with its provenance, in one
/// transaction: all of them or none.
Result<void> complete_project_tasks_atomic(Database& db, std::string_view project_path,
                                           std::vector<ProjectTaskCompletion> const& completions, std::int64_t now);

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<ProjectTask> {
    using T = ProjectTask;
    static constexpr std::string_view name = "ProjectTask";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        required<&T::project_path>("projectPath"),
        required<&T::title>("title"),
        required<&T::details>("details"),
        optional<&T::spec>("spec"),
        required<&T::status>("status"),
        required<&T::order_index>("orderIndex"),
        optional<&T::images>("images"),
        optional<&T::completed_at>("completedAt"),
        optional<&T::completion_note>("completionNote"),
        optional<&T::completion_percent>("completionPercent"),
        required<&T::created_at>("createdAt"),
        required<&T::updated_at>("updatedAt"),
        optional<&T::merged_into>("mergedInto"),
        optional<&T::parent_task_id>("parentTaskId"),
        optional<&T::needs_action>("needsAction"),
        optional<&T::owner_membership_id>("ownerMembershipId"),
        optional<&T::completed_session_id>("completedSessionId"),
        optional<&T::attachments>("attachments"),
    };
};

template <>
struct RecordSpec<ProjectTaskCompletion> {
    using C = ProjectTaskCompletion;
    static constexpr std::string_view name = "ProjectTaskCompletion";
    static constexpr FieldSpec fields[] = {
        required<&C::id>("id"),
        required<&C::completed_session_id>("completedSessionId"),
        required<&C::merged_into>("mergedInto"),
    };
};

}  // namespace ravel::json
