// Edits of a task whose board is shared: they travel as signed, encrypted
// changes of the shared board instead of local row writes. The checks that
// refuse an edit come first; only a current, active board this user may edit
// reaches the shared save.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "storage/project_task_store.h"

namespace ravel {
class AppState;
}  // namespace ravel

namespace ravel::task_sync {

/// The signed, sealed save of a checked board's task: none when the board
/// turns out not to be managed, the task as saved, or the refusal.
using SharedTaskSaveStep =
    std::function<std::expected<std::optional<ProjectTask>, std::string>(ProjectTask const&, std::int64_t)>;

/// None when no bound shared board has the task's project path as its board
/// path (the caller then writes the task locally); the task as saved through
/// the shared board by save_v2; or the refusal. Nothing is written after a
/// refusal.
std::expected<std::optional<ProjectTask>, std::string> save_shared_project_task_if_managed(
    AppState& state, ProjectTask const& task, std::int64_t now, SharedTaskSaveStep const& save_v2);

}  // namespace ravel::task_sync
