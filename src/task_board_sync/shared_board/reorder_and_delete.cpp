/*
 * Turns a reorder or a delete into signed operations when the project has a managed shared board,
 * and into plain row writes otherwise. The two public entry points first refuse a binding of an
 * older protocol, then try the shared path, and go on to the plain store only when that path
 * reports false. The shared path reserves actor sequences, builds each operation against a working
 * copy of the verified state, seals and applies it there, and persists the result together with
 * the original context in one call at the end.
 */
#include "task_board_sync/shared_board/reorder_and_delete.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/random.h"
#include "core/result.h"
#include "core/text.h"
#include "storage/project_task_order.h"
#include "storage/project_task_store.h"
#include "storage/shared_task_boards.h"
#include "task_board_sync/positions.h"
#include "task_board_sync/shared_board/mutation_context.h"
#include "task_collaboration/collaboration_services.h"

namespace ravel::task_board_sync {

namespace {

std::unexpected<std::string> refuse_reorder(std::string_view text) { return std::unexpected(std::string(text)); }

// The task's place among the ids, or npos.
std::size_t place_of(std::vector<std::string> const& ids, std::string const& id) {
    auto found = std::find(ids.begin(), ids.end(), id);
    return found == ids.end() ? std::string::npos : static_cast<std::size_t>(found - ids.begin());
}

// Takes the list by value, so the caller's order stays intact while the id is removed from the
// copy.
std::vector<std::string> without(std::vector<std::string> ids, std::string const& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    return ids;
}

// Live ids first in the order requested (first occurrence wins), then the
// live tasks the request left out, in board order.
std::vector<std::string> requested_order(std::vector<std::string> const& current,
                                         std::vector<std::string> const& ordered_ids) {
    // With live tasks A, B, C and a request of C, X, C, the unknown X and the second C are
    // skipped, and A and B follow from the loop below, giving C, A, B. The result therefore holds
    // each live id once, whatever the request contained.
    std::set<std::string> live(current.begin(), current.end());
    std::set<std::string> kept;
    std::vector<std::string> order;
    for (auto const& id : ordered_ids)
        if (live.contains(id) && kept.insert(id).second) order.push_back(id);
    for (auto const& id : current)
        if (!kept.contains(id)) order.push_back(id);
    return order;
}

// The new position of each task that moves, by task id.
std::map<std::string, std::string> new_positions(task_sync::TaskSyncV2BoardState const& state,
                                                 std::vector<std::string> const& current,
                                                 std::vector<std::string> const& order) {
    // Looks for a single task whose move explains the whole change, so that one operation is
    // enough. From A, B, C, D to A, C, D, B, removing A, C or D leaves different lists, but
    // removing B leaves A, C, D on both sides, so only B gets a new position.
    for (auto const& moved : order) {
        if (without(current, moved) != without(order, moved)) continue;
        auto place = place_of(order, moved);
        // An end of the list has no neighbour, so its bound stays empty: a task moved to the front
        // has only an upper bound, and one moved to the back only a lower one.
        std::optional<std::string_view> before, after;
        if (place > 0) before = state.tasks.at(order[place - 1]).task.position;
        if (place + 1 < order.size()) after = state.tasks.at(order[place + 1]).task.position;
        if (auto position = position_between(before, after, moved)) return {{moved, *position}};
        // The right task was found but no position fits between its neighbours, so the search
        // stops and the whole board is renumbered below. The same happens when no single move
        // explains the new order.
        break;
    }
    std::map<std::string, std::string> renumbered;
    for (std::size_t place = 0; place < order.size(); ++place) {
        auto wanted = twenty_digit_position(place);
        // Tasks that already hold the wanted position are left out, which keeps the number of
        // operations down. If every task already matches, the map is empty and the caller has
        // nothing to send.
        if (state.tasks.at(order[place]).task.position != wanted) renumbered.emplace(order[place], wanted);
    }
    return renumbered;
}

// The active binding of the path; a binding of an older protocol (which the
// board listing leaves out) is refused rather than edited as a plain board.
Outcome<std::optional<SharedTaskBoard>> current_board_for_path(TaskCollaborationServices& services,
                                                               std::string const& path) {
    // The binding is read straight from the database first, because the active-board lookup leaves
    // out older protocols and would make such a board look like no board at all.
    auto bound = bound_shared_task_board(*services.database, path);
    if (!bound) return std::unexpected("Failed to read task-board sharing state: " + bound.error().message());
    if (*bound && ((*bound)->protocol_version != "task-sync-v2" || (*bound)->schema_version != 2))
        return refuse_reorder("This shared task board is not a current V2 board. Refresh its board list.");
    auto board = TRY(task_collaboration::active_shared_board_for_path(*services.boards, path));
    if (board) TRY_VOID(require_current_v2_board(*board));
    return board;
}

Outcome<std::uint64_t> update_time(std::int64_t now) {
    // The negative case is tested first, so the cast to unsigned is reached only with a value it
    // preserves.
    if (now < 0 || static_cast<std::uint64_t>(now) > task_sync::kMaxUint53)
        return refuse_reorder("A task has an invalid update time for encrypted sharing.");
    return static_cast<std::uint64_t>(now);
}

}  // namespace

Outcome<bool> reorder_shared_project_tasks_v2_if_managed(TaskCollaborationServices& services,
                                                         std::string const& project_path,
                                                         std::vector<std::string> const& ordered_ids, std::int64_t now) {
    auto context = TRY(shared_task_mutation_context_v2(services, project_path));
    if (!context) return false;
    auto current = live_task_order(context->state);
    auto order = requested_order(current, ordered_ids);
    // This return and the one after the positions are computed come before the reservation, so a
    // reorder without effect uses up no sequence numbers. They return true because the board is
    // managed and the plain path must not run.
    if (order == current) return true;
    auto positions = new_positions(context->state, current, order);
    if (positions.empty()) return true;

    // One number is reserved for each entry in the positions map, and the loop below takes them in
    // turn. The two counts must stay equal, as the loop indexes the reservation without a bounds
    // check.
    auto sequences = reserve_task_sync_actor_sequences(*services.database, context->board.shared_project_id,
                                                       context->device_id, static_cast<std::int64_t>(positions.size()));
    if (!sequences) return std::unexpected("Failed to reserve task-sync sequence numbers: " + sequences.error().message());
    auto updated_at = TRY(update_time(now));

    // Operations are applied to this copy while the context keeps the state as it was verified.
    // The persisting call at the end receives both.
    auto working = context->state;
    std::vector<TaskSyncOperation> shells;
    std::size_t next = 0;
    // The map runs in task id order, not board order. Each operation sets its own task's position
    // outright, so the final order does not depend on which is sealed first.
    for (auto const& [task_id, position] : positions) {
        auto op_id = uuid_v4();
        // The clock is derived from the working copy, which already contains the operations sealed
        // in earlier rounds. Deriving it from the context's state would ignore them.
        auto clock = TRY(next_lamport_v2(working));
        auto found = working.tasks.find(task_id);
        if (found == working.tasks.end()) return refuse_reorder("The shared task disappeared during reorder preparation.");
        auto task = found->second;
        task.task.position = position;
        task.task.updated_at = updated_at;
        // The two changed fields are stamped with the same operation id and clock that belong to
        // this event. The field list here and the one given to the event must name the same
        // fields.
        task = stamped_fields(std::move(task), {"position", "updatedAt"}, clock, context->device_id, op_id);
        auto event = TRY(local_task_v2_event(*context, context->device_id, op_id,
                                             static_cast<std::uint64_t>((*sequences)[next++]), "task.position.set",
                                             task, ordered_changed_fields({"position", "updatedAt"}), std::nullopt));
        shells.push_back(TRY(seal_and_apply_local_task_v2_event(*context, working, event)));
    }
    auto media = TRY(v2_task_media_for_board(*services.database, context->board.board_path));
    TRY_VOID(persist_local_shared_task_v2_events(*services.database, *context, working, shells, media, now));
    return true;
}

Outcome<bool> delete_shared_project_task_v2_if_managed(TaskCollaborationServices& services, std::string const& task_id,
                                                       std::int64_t now) {
    // Only the task id is known at this point, so the stored row supplies the project path by
    // which the board is found.
    auto stored = get_project_task(*services.database, task_id);
    if (!stored) return std::unexpected("Failed to load the task to delete: " + stored.error().message());
    if (!*stored) return false;
    auto context = TRY(shared_task_mutation_context_v2(services, (*stored)->project_path));
    if (!context) return false;
    auto found = context->state.tasks.find(task_id);
    if (found == context->state.tasks.end()) return refuse_reorder("The task is missing from the verified shared-board state.");
    // Deleting twice is harmless: a task that already has its tombstone counts as handled, with no
    // second operation and no reserved number.
    if (found->second.task.tombstone) return true;

    auto sequences = reserve_task_sync_actor_sequences(*services.database, context->board.shared_project_id,
                                                       context->device_id, 1);
    if (!sequences) return std::unexpected("Failed to reserve a task-sync sequence number: " + sequences.error().message());
    auto op_id = uuid_v4();
    auto clock = TRY(next_lamport_v2(context->state));
    auto updated_at = TRY(update_time(now));
    auto task = found->second;
    // The task is marked and not removed from the state. The save path depends on that record when
    // it restores a deleted task with its old position and the next generation.
    task.task.tombstone = true;
    task.task.updated_at = updated_at;
    task = stamped_fields(std::move(task), {"tombstone", "updatedAt"}, clock, context->device_id, op_id);
    auto event = TRY(local_task_v2_event(*context, context->device_id, op_id, static_cast<std::uint64_t>(sequences->front()),
                                         "task.delete", task, ordered_changed_fields({"tombstone", "updatedAt"}),
                                         std::nullopt));
    auto working = context->state;
    auto shell = TRY(seal_and_apply_local_task_v2_event(*context, working, event));
    auto media = TRY(v2_task_media_for_board(*services.database, context->board.board_path));
    TRY_VOID(persist_local_shared_task_v2_events(*services.database, *context, working, {shell}, media, now));
    return true;
}

Outcome<void> reorder_project_tasks(TaskCollaborationServices& services, std::string const& project_path,
                                    std::vector<std::string> const& ordered_ids) {
    if (trim(project_path).empty()) return refuse_reorder("Project path must not be empty");
    auto now = task_collaboration::now_secs();
    // This first check is what refuses an older-protocol board with an error. The shared function
    // alone would return false for it, and the plain reorder would then run on a shared board.
    if (TRY(current_board_for_path(services, project_path))) {
        if (TRY(reorder_shared_project_tasks_v2_if_managed(services, project_path, ordered_ids, now))) return {};
    }
    // The qualified name selects the storage function that takes the database, not the function of
    // the same name being defined here.
    auto plain = ravel::reorder_project_tasks(*services.database, project_path, ordered_ids);
    if (!plain) return std::unexpected("Failed to reorder project tasks: " + plain.error().message());
    return {};
}

Outcome<void> delete_project_task(TaskCollaborationServices& services, std::string const& task_id) {
    auto now = task_collaboration::now_secs();
    auto stored = get_project_task(*services.database, task_id);
    if (!stored) return std::unexpected("Failed to load the task to delete: " + stored.error().message());
    // With no stored row there is no project path to look up a board by, so the call goes directly
    // to the plain delete.
    if (*stored) {
        if (TRY(current_board_for_path(services, (*stored)->project_path))) {
            if (TRY(delete_shared_project_task_v2_if_managed(services, task_id, now))) return {};
        }
    }
    auto plain = ravel::delete_project_task(*services.database, task_id);
    if (!plain) return std::unexpected("Failed to delete project task: " + plain.error().message());
    return {};
}

}  // namespace ravel::task_board_sync
