/*
 * Translates tasks between the local project form and the shared board form, in both directions.
 * Going out, a task is validated, then its fields are copied by name through one setter, and each
 * written field is stamped with a version and with the device and operation that wrote it. Coming
 * back, live board tasks are sorted by position, converted, joined with local media and validated
 * by the same rules. Position texts and local order indexes are turned into each other by rank.
 * The first error ends a conversion, so a caller never gets a partly converted board.
 */
#include "task_board_sync/project_mapping.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/random.h"
#include "storage/project_task_store.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {

namespace {

using task_sync::TaskSyncV2AssetDescriptor;
using task_sync::TaskSyncV2Projection;

// The status texts a shared board accepts; the match is exact, so other spellings or letter cases
// fail validation.
bool board_status(std::string_view status) {
    return status == "todo" || status == "in_progress" || status == "review" || status == "done" ||
           status == "backlog";
}

// Keeps absence apart from failure: an empty value succeeds as an empty optional, while a value
// that task_u64 refuses returns its error.
Outcome<std::optional<std::uint64_t>> optional_u64(std::optional<std::int64_t> value, std::string_view label) {
    if (!value) return std::optional<std::uint64_t>();
    auto converted = task_u64(*value, label);
    if (!converted) return std::unexpected(converted.error());
    return std::optional<std::uint64_t>(*converted);
}

// The way back from optional_u64, with the same split between an absent value and a failed
// conversion.
Outcome<std::optional<std::int64_t>> optional_i64(std::optional<std::uint64_t> value, std::string_view label) {
    if (!value) return std::optional<std::int64_t>();
    auto converted = task_sync_i64(*value, label);
    if (!converted) return std::unexpected(converted.error());
    return std::optional<std::int64_t>(*converted);
}

// Copies one field, chosen by its shared name, into the projection. Position, assets and status
// change time come from the arguments instead of the project task, and writing "tombstone" always
// marks the task live. An unknown name is an error, so a name added to kVersionedFields needs a
// branch here or building new tasks fails.
Outcome<void> set_field(TaskSyncV2Projection& p, ProjectTask const& t, std::string_view field,
                        std::string const& position, std::uint64_t status_changed_at,
                        std::vector<TaskSyncV2AssetDescriptor> const& assets) {
    // Writes the target after a successful conversion and otherwise passes the error on, leaving
    // the field as it was.
    auto assign = [](auto& target, auto converted) -> Outcome<void> {
        if (!converted) return std::unexpected(converted.error());
        target = *converted;
        return {};
    };
    if (field == "title") p.title = t.title;
    else if (field == "details") p.details = t.details;
    else if (field == "spec") p.spec = t.spec;
    else if (field == "status") p.status = t.status;
    else if (field == "completionNote") p.completion_note = t.completion_note;
    else if (field == "mergedInto") p.merged_into = t.merged_into;
    else if (field == "parentTaskId") p.parent_task_id = t.parent_task_id;
    else if (field == "ownerMembershipId") p.owner_membership_id = t.owner_membership_id;
    else if (field == "needsAction") p.needs_action = t.needs_action;
    else if (field == "position") p.position = position;
    else if (field == "sharedAssets") p.shared_assets = assets;
    else if (field == "statusChangedAt") p.status_changed_at = status_changed_at;
    else if (field == "tombstone") p.tombstone = false;
    else if (field == "createdAt") return assign(p.created_at, task_u64(t.created_at, "creation time"));
    else if (field == "updatedAt") return assign(p.updated_at, task_u64(t.updated_at, "update time"));
    else if (field == "completedAt") return assign(p.completed_at, optional_u64(t.completed_at, "completion time"));
    else if (field == "completionPercent")
        return assign(p.completion_percent, optional_u64(t.completion_percent, "completion percentage"));
    else return std::unexpected(std::string("The shared task mutation contains an unsupported field."));
    return {};
}

}  // namespace

// Runs both before a task is shared and after one is rebuilt from a board, so tightening a rule
// here can also make existing boards unreadable. Checks stop at the first failure and return its
// text.
Outcome<void> validate_shareable_project_task(ProjectTask const& t) {
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (!task_sync::validate_canonical_uuid(t.id)) return fail("Every task on a shared board must use a canonical UUID.");
    if (!board_status(t.status)) return fail("Every task on a shared board must use a current board status.");
    // Holds a reference to the task's own text, so checking large details or specifications copies
    // nothing.
    struct Size {
        std::string const& text;
        std::size_t max;
        char const* label;
    };
    // Limits count bytes, not characters, and the maximum itself passes: a title of 8192 bytes is
    // accepted and one of 8193 is refused. The merge reference is checked for length alone, unlike
    // the parent and owner ids.
    for (auto const& s : {Size{t.title, 8192, "title"}, Size{t.details, 131072, "details"},
                          Size{t.spec, 131072, "specification"}, Size{t.completion_note, 32768, "completion note"},
                          Size{t.merged_into, 8192, "merge reference"}})
        if (s.text.size() > s.max) return fail(fmt::format("A task's {} is too large for encrypted sharing.", s.label));
    // An empty parent means the task has none, so the UUID rule applies just to a text that is
    // present.
    if (!t.parent_task_id.empty() && !task_sync::validate_canonical_uuid(t.parent_task_id))
        return fail("A shared-board task parent reference must be a canonical UUID.");
    if (auto v = task_u64(t.created_at, "creation time"); !v) return fail(v.error());
    if (auto v = task_u64(t.updated_at, "update time"); !v) return fail(v.error());
    if (t.completed_at)
        if (auto v = task_u64(*t.completed_at, "completion time"); !v) return fail(v.error());
    // Both ends are allowed, so 0 and 100 pass while -1 and 101 fail; a missing percentage is
    // valid.
    if (t.completion_percent && (*t.completion_percent < 0 || *t.completion_percent > 100))
        return fail("A task has an invalid completion percentage for encrypted sharing.");
    if (!t.owner_membership_id.empty() && !task_sync::validate_canonical_uuid(t.owner_membership_id))
        return fail("A shared task owner must be a valid board-member identity.");
    return {};
}

// Takes the assets by value because it sorts them. The position and field version are stored as
// given, so the caller answers for their being right.
Outcome<task_sync::TaskSyncV2StateTask> sync_v2_state_task_from_project_task(
    ProjectTask const& task, std::string const& position, std::vector<TaskSyncV2AssetDescriptor> assets,
    std::string const& actor_device, std::string const& op_id, std::uint64_t field_version) {
    if (auto valid = validate_shareable_project_task(task); !valid) return std::unexpected(valid.error());
    // Sorting by asset id puts duplicates side by side, so the loop below finds them by comparing
    // neighbours. It also makes the stored list independent of the order the assets arrived in.
    std::stable_sort(assets.begin(), assets.end(), [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    for (std::size_t i = 1; i < assets.size(); ++i)
        if (assets[i - 1].asset_id == assets[i].asset_id)
            return std::unexpected(std::string("A shared task contains duplicate encrypted asset references."));
    task_sync::TaskSyncV2StateTask state;
    state.task.id = task.id;
    state.task.generation = 1;
    // A new shared task has no earlier status change to refer to, so its update time is used for
    // that field.
    auto status_changed_at = task_u64(task.updated_at, "update time");
    if (!status_changed_at) return std::unexpected(status_changed_at.error());
    // Value, version and writer are set together for each versioned field, so no field of a new
    // task lacks its version or writer.
    for (auto field : task_sync::kVersionedFields) {
        if (auto set = set_field(state.task, task, field, position, *status_changed_at, assets); !set)
            return std::unexpected(set.error());
        state.task.field_versions[std::string(field)] = field_version;
        state.field_writers[std::string(field)] = task_sync::TaskSyncV2FieldWriter{actor_device, op_id};
    }
    return state;
}

// The whole project task must be valid, even when a single field is named. Position, assets and
// status change time take effect just when their fields are listed. Unlike the function for new
// tasks, this one neither sorts the assets nor checks them for duplicates, so the caller must pass
// a list in its final form.
Outcome<task_sync::TaskSyncV2StateTask> updated_sync_v2_state_task(
    task_sync::TaskSyncV2StateTask const& existing, ProjectTask const& task, std::string const& position,
    std::vector<TaskSyncV2AssetDescriptor> const& assets, std::vector<std::string> const& fields,
    std::string const& actor_device, std::string const& op_id, std::uint64_t field_version,
    std::uint64_t status_changed_at) {
    if (auto valid = validate_shareable_project_task(task); !valid) return std::unexpected(valid.error());
    // Works on a copy, so an unknown field name or a failed conversion halfway through leaves the
    // existing task unchanged. An empty field list returns the copy as it is.
    auto updated = existing;
    for (auto const& field : fields) {
        if (auto set = set_field(updated.task, task, field, position, status_changed_at, assets); !set)
            return std::unexpected(set.error());
        // The new version replaces the old one without a comparison, so the caller has to choose a
        // number that fits the field's history.
        updated.task.field_versions[field] = field_version;
        updated.field_writers[field] = task_sync::TaskSyncV2FieldWriter{actor_device, op_id};
    }
    return updated;
}

// Checks the device id, board size, tasks, id uniqueness and asset owners before it builds a
// state. An empty task list gives an empty board.
Outcome<task_sync::TaskSyncV2BoardState> initial_task_sync_v2_state_from_project_tasks(
    std::vector<ProjectTask> const& tasks, TaskAssetDescriptors const& assets, std::string const& device_id) {
    if (auto valid = task_sync::validate_canonical_uuid(device_id); !valid) return std::unexpected(valid.error());
    if (tasks.size() > 10000)
        return std::unexpected(std::string("The task board cannot be represented by the encrypted sharing protocol."));
    for (auto const& task : tasks)
        if (auto valid = validate_shareable_project_task(task); !valid) return std::unexpected(valid.error());
    std::vector<std::size_t> order(tasks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes instead of tasks, so the tasks stay where they are. Equal order indexes fall
    // back to creation time and then id, which gives tied tasks a definite order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        auto const& x = tasks[a];
        auto const& y = tasks[b];
        return std::tie(x.order_index, x.created_at, x.id) < std::tie(y.order_index, y.created_at, y.id);
    });
    std::vector<std::string> positions(tasks.size());
    // Turns the sorted order back into a position per input index. Order indexes 5, 2 and 9 sort
    // as inputs 1, 0, 2, so input 1 gets place 0, input 0 gets place 1 and input 2 gets place 2.
    // Gaps in the local indexes disappear.
    for (std::size_t rank = 0; rank < order.size(); ++rank) positions[order[rank]] = fmt::format("{:020}", rank);
    // The set holds views into the ids of the tasks, which outlive it. Without this check, emplace
    // below would keep the first task with a repeated id and silently drop the later one.
    std::set<std::string_view> ids;
    for (auto const& task : tasks)
        if (!ids.insert(task.id).second)
            return std::unexpected(std::string("Task ids must be unique before a board can be shared."));
    // Assets are looked up by task id below, so a list under an unknown id would otherwise be
    // ignored without notice.
    for (auto const& [id, list] : assets)
        if (!ids.contains(id))
            return std::unexpected(std::string("Encrypted assets were prepared for a task outside this board."));
    // Made once outside the loop, so the whole first state is attributed to a single operation.
    std::string const op_id = uuid_v4();
    task_sync::TaskSyncV2BoardState board;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // A task without prepared assets is normal and gets an empty list.
        auto found = assets.find(tasks[i].id);
        auto state = sync_v2_state_task_from_project_task(
            tasks[i], positions[i], found == assets.end() ? std::vector<TaskSyncV2AssetDescriptor>() : found->second,
            device_id, op_id, 1);
        if (!state) return std::unexpected(state.error());
        board.tasks.emplace(tasks[i].id, std::move(*state));
    }
    return board;
}

// Shared asset descriptors, field versions and the status change time are not carried over,
// because the local task is filled from the plain fields and the media map. One task that fails to
// convert or validate fails the whole board.
Outcome<std::vector<ProjectTask>> project_tasks_from_reconstructed_state_v2(task_sync::TaskSyncV2BoardState const& board,
                                                                           std::string const& board_path,
                                                                           LocalTaskMedia const& media) {
    std::vector<TaskSyncV2Projection const*> live;
    for (auto const& [id, state] : board.tasks)
        if (!state.task.tombstone) live.push_back(&state.task);
    // Must stay the same order as live_task_order, position first and id on ties, or the local
    // board would show tasks in a different order from the one used for placing them.
    std::stable_sort(live.begin(), live.end(), [](auto const* a, auto const* b) {
        return std::tie(a->position, a->id) < std::tie(b->position, b->id);
    });
    std::vector<ProjectTask> tasks;
    tasks.reserve(live.size());
    for (std::size_t rank = 0; rank < live.size(); ++rank) {
        auto const& p = *live[rank];
        ProjectTask t;
        t.id = p.id;
        t.project_path = board_path;
        t.title = p.title;
        t.details = p.details;
        t.spec = p.spec;
        t.status = p.status;
        t.completion_note = p.completion_note;
        t.merged_into = p.merged_into;
        t.parent_task_id = p.parent_task_id;
        t.owner_membership_id = p.owner_membership_id;
        t.needs_action = p.needs_action;
        if (rank > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string("The decrypted task-board order is invalid."));
        // The rank becomes the local index, so live tasks are numbered from 0 without gaps;
        // tombstoned tasks were left out before ranking.
        t.order_index = static_cast<std::int64_t>(rank);
        auto completed = optional_i64(p.completed_at, "completion time");
        if (!completed) return std::unexpected(completed.error());
        t.completed_at = *completed;
        auto percent = optional_i64(p.completion_percent, "completion percentage");
        if (!percent) return std::unexpected(percent.error());
        t.completion_percent = *percent;
        auto created = task_sync_i64(p.created_at, "creation time");
        if (!created) return std::unexpected(created.error());
        t.created_at = *created;
        auto updated = task_sync_i64(p.updated_at, "update time");
        if (!updated) return std::unexpected(updated.error());
        t.updated_at = *updated;
        // Media texts come from the local map, not from the board. A task without an entry keeps
        // the default values of a new ProjectTask.
        if (auto m = media.find(p.id); m != media.end()) {
            t.images = m->second.first;
            t.attachments = m->second.second;
        }
        // The board's contents did not pass through the local checks on the way in, so each
        // rebuilt task has to meet the sharing rules before it is returned.
        if (auto valid = validate_shareable_project_task(t); !valid) return std::unexpected(valid.error());
        tasks.push_back(std::move(t));
    }
    return tasks;
}

}  // namespace ravel::task_board_sync
