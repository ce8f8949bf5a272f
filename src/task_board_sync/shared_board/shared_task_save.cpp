/*
 * Saves an edited task on a managed shared board by comparing it with the verified state and
 * emitting one signed operation for each kind of change: text fields, workflow, owner and assets.
 * A task unknown to the board becomes a create, and one with a tombstone becomes a restore. The
 * number of operations is worked out first, since their sequences are reserved together, and owner
 * checks and uploads come before that reservation. Each operation is applied to a working state
 * that the next one builds on, and all of them are persisted in one call.
 */
#include "task_board_sync/shared_board/shared_task_save.h"

#include <algorithm>
#include <set>

#include "cloud/cloud_services.h"
#include "core/random.h"
#include "core/result.h"
#include "storage/project_task_store.h"
#include "task_board_sync/positions.h"
#include "task_board_sync/shared_board/asset_upload.h"
#include "task_board_sync/shared_board/mutation_context.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/member_roster.h"
#include "task_sync/records.h"

namespace ravel::task_board_sync {

namespace {

using task_sync::TaskSyncV2StateTask;

std::unexpected<std::string> refuse_save(std::string_view text) { return std::unexpected(std::string(text)); }

std::vector<std::string> all_fields() {
    return std::vector<std::string>(std::begin(task_sync::kVersionedFields), std::end(task_sync::kVersionedFields));
}

// The owner must be this membership, nobody, or a member of the board as the
// service lists it now, under the board's generation and key epoch.
Outcome<void> ensure_task_sync_v2_owner_is_active_member(task_collaboration::CloudRequestTarget const& target,
                                                         SharedTaskBoard const& board, std::string const& owner) {
    // An unassigned task and one owned by this membership need no roster, so those cases are
    // settled without a request to the service.
    if (owner.empty() || owner == board.membership_id) return {};
    auto roster = TRY(task_collaboration::cloud_task_share_member_roster(target, board.shared_project_id));
    constexpr std::string_view kChooseActive =
        "Choose an active participant as the task owner, then try again after the board synchronizes.";
    if (board.membership_generation < 0) return refuse_save("The local shared-board generation is invalid.");
    // A generation or epoch that differs means the roster describes another membership state than
    // the local binding, so its member list is not consulted even if the owner appears in it.
    if (roster.membership_generation != static_cast<std::uint64_t>(board.membership_generation)) return refuse_save(kChooseActive);
    if (board.key_epoch < 0) return refuse_save("The local shared-board key epoch is invalid.");
    if (roster.key_epoch != static_cast<std::uint64_t>(board.key_epoch)) return refuse_save(kChooseActive);
    bool const member = std::any_of(roster.members.begin(), roster.members.end(),
                                    [&](auto const& m) { return m.membership_id == owner; });
    if (!member) return refuse_save(kChooseActive);
    return {};
}

}  // namespace

// Only the text and relation fields are compared here; status, owner and media have their own
// checks and operations. The set yields the names in alphabetical order, so a changed title and
// details give details, title, updatedAt. An unchanged task gives an empty list, without
// updatedAt, and the caller reads that as no patch.
std::vector<std::string> changed_v2_patch_fields(task_sync::TaskSyncV2Projection const& current, ProjectTask const& task) {
    std::set<std::string> fields;
    if (current.title != task.title) fields.insert("title");
    if (current.details != task.details) fields.insert("details");
    if (current.spec != task.spec) fields.insert("spec");
    if (current.merged_into != task.merged_into) fields.insert("mergedInto");
    if (current.parent_task_id != task.parent_task_id) fields.insert("parentTaskId");
    if (current.needs_action != task.needs_action) fields.insert("needsAction");
    if (!fields.empty()) fields.insert("updatedAt");
    return {fields.begin(), fields.end()};
}

Outcome<bool> workflow_changed_v2(task_sync::TaskSyncV2Projection const& current, ProjectTask const& task) {
    if (current.status != task.status) return true;
    std::optional<std::uint64_t> completed_at;
    // The stored time is signed and the shared one unsigned, so it is converted before the
    // comparison. A failed conversion returns an error and not a yes or no.
    if (task.completed_at) completed_at = TRY(task_u64(*task.completed_at, "completion time"));
    if (current.completed_at != completed_at) return true;
    if (current.completion_note != task.completion_note) return true;
    std::optional<std::uint64_t> percent;
    if (task.completion_percent) {
        // The range is checked before the cast: 0 and 100 pass, -1 and 101 are refused. A missing
        // percentage stays an empty optional and so counts as different from 0.
        if (*task.completion_percent < 0 || *task.completion_percent > 100)
            return refuse_save("A task has an invalid completion percentage for encrypted sharing.");
        percent = static_cast<std::uint64_t>(*task.completion_percent);
    }
    return current.completion_percent != percent;
}

Outcome<std::optional<ProjectTask>> save_shared_project_task_v2_if_managed(
    task_collaboration::TaskCollaborationServices& services, ProjectTask const& task, std::int64_t now) {
    auto context = TRY(shared_task_mutation_context_v2(services, task.project_path));
    if (!context) return std::optional<ProjectTask>();
    TRY_VOID(validate_shareable_project_task(task));

    std::optional<TaskSyncV2StateTask> current;
    if (auto found = context->state.tasks.find(task.id); found != context->state.tasks.end()) current = found->second;
    bool const whole = !current || current->task.tombstone;  // a create or a restore
    std::vector<std::string> patch;
    bool workflow = false;
    if (current) {
        patch = changed_v2_patch_fields(current->task, task);
        workflow = TRY(workflow_changed_v2(current->task, task));
    }
    // For a task the board does not know, only a non-empty owner counts as a change, so creating
    // an unassigned task does not cause a roster lookup.
    bool const owner_changed = current ? current->task.owner_membership_id != task.owner_membership_id
                                       : !task.owner_membership_id.empty();

    auto stored = get_project_task(*services.database, task.id);
    if (!stored) return std::unexpected("Failed to read task media before sharing: " + stored.error().message());
    // The order of the tests matters: a missing row is caught before its images and attachments
    // are read.
    bool media_changed = whole || !*stored || (*stored)->images != task.images || (*stored)->attachments != task.attachments;
    // The row has media that this save leaves alone, but the shared task lists no assets, so the
    // media is treated as changed and uploaded now. This line is reached only when the task is not
    // a create or restore, which is why current can be read without a test.
    if (!media_changed && ((*stored)->images != "[]" || (*stored)->attachments != "[]"))
        media_changed = current->task.shared_assets.empty();

    // This must equal the number of emit calls made below. A create or restore carries everything
    // in one operation; otherwise a new title, a new status and a new owner make 3.
    std::size_t const count = whole ? 1
                                    : static_cast<std::size_t>(!patch.empty()) + workflow + owner_changed + media_changed;
    // A count of 0 means the media did not change, which in turn requires a stored row, so the
    // optional returned here holds a task.
    if (count == 0) return *stored;

    std::vector<task_sync::TaskSyncV2AssetDescriptor> assets;
    if (current && !media_changed) assets = current->task.shared_assets;
    // The access token is fetched only for an owner or media change, so an edit of text or status
    // alone is prepared without asking the session for one.
    if (owner_changed || media_changed) {
        auto token = services.cloud->session->cloud_access_token();
        if (!token) return std::unexpected(token.error());
        auto target = services.context().target(*token);
        // The owner is checked before the upload, so a refused owner stops the save before any
        // asset is sent.
        if (owner_changed) TRY_VOID(ensure_task_sync_v2_owner_is_active_member(target, context->board, task.owner_membership_id));
        if (media_changed) assets = TRY(prepare_and_upload_task_sync_v2_assets(target, *context, task));
    }

    // A new task goes after every live one; where the board's positions cannot
    // grow, the live tasks are renumbered first, in the same change.
    AppendPlacement placement;
    // Only a new task is given a place. A restored task keeps the position in its old record, and
    // the list of renumbered tasks then stays empty.
    if (!current) placement = TRY(next_append_position_v2(context->state, task.id));
    // Renumbered tasks need a number each as well: a create that moves four live tasks reserves 5.
    // The moves take the first four and the create takes the last.
    auto sequences = reserve_task_sync_actor_sequences(*services.database, context->board.shared_project_id,
                                                       context->device_id,
                                                       static_cast<std::int64_t>(count + placement.renumbered.size()));
    if (!sequences) return std::unexpected("Failed to reserve task-sync sequence numbers: " + sequences.error().message());

    auto working = context->state;
    std::vector<TaskSyncOperation> shells;
    std::size_t next = 0;
    // Seals one event with the next reserved number, applies it to the working state and keeps the
    // result for the final write. The number is taken even if a later step fails, as the
    // reservation is already made.
    auto emit = [&](std::string const& op_id, std::string const& op_class, TaskSyncV2StateTask const& shared,
                    std::vector<std::string> fields, std::optional<std::uint64_t> previous) -> Outcome<void> {
        auto event = TRY(local_task_v2_event(*context, context->device_id, op_id,
                                             static_cast<std::uint64_t>((*sequences)[next++]), op_class, shared,
                                             std::move(fields), previous));
        shells.push_back(TRY(seal_and_apply_local_task_v2_event(*context, working, event)));
        return {};
    };
    // Reads the task from the working state and not from the context, so that an operation builds
    // on the ones emitted before it in this save.
    auto working_task = [&](std::string_view missing) -> Outcome<TaskSyncV2StateTask> {
        auto found = working.tasks.find(task.id);
        if (found == working.tasks.end()) return refuse_save(missing);
        return found->second;
    };

    if (!current) {
        auto updated_at = TRY(task_u64(now, "update time"));
        // The moves are emitted ahead of the create, so the live tasks already hold their new
        // positions in the working state when the new task is added.
        for (auto const& [moved, position] : placement.renumbered) {
            auto move_id = uuid_v4();
            auto move_clock = TRY(next_lamport_v2(working));
            auto shared = working.tasks.at(moved);
            shared.task.position = position;
            shared.task.updated_at = updated_at;
            shared = stamped_fields(std::move(shared), {"position", "updatedAt"}, move_clock, context->device_id, move_id);
            TRY_VOID(emit(move_id, "task.position.set", shared, ordered_changed_fields({"position", "updatedAt"}),
                          std::nullopt));
        }
        auto op_id = uuid_v4();
        // Taken after the moves, because each of them has been applied to the working state and
        // the clock is derived from that state.
        auto clock = TRY(next_lamport_v2(working));
        auto shared = TRY(sync_v2_state_task_from_project_task(task, placement.position, assets, context->device_id,
                                                               op_id, clock));
        TRY_VOID(emit(op_id, "task.create", shared, ordered_changed_fields({std::begin(task_sync::kVersionedFields),
                                                                            std::end(task_sync::kVersionedFields)}),
                      std::nullopt));
    } else if (current->task.tombstone) {
        auto op_id = uuid_v4();
        auto clock = TRY(next_lamport_v2(working));
        auto shared = TRY(sync_v2_state_task_from_project_task(task, current->task.position, assets,
                                                               context->device_id, op_id, clock));
        // Tested before the addition, so the generation can reach the limit but not pass it.
        if (current->task.generation >= task_sync::kMaxUint53) return refuse_save("The shared task generation is exhausted.");
        shared.task.generation = current->task.generation + 1;
        // The event names the generation it replaces: a task deleted at generation 3 is restored
        // as generation 4 with 3 given as the previous one.
        TRY_VOID(emit(op_id, "task.restore", shared, all_fields(), current->task.generation));
    } else {
        if (!patch.empty()) {
            auto op_id = uuid_v4();
            auto clock = TRY(next_lamport_v2(working));
            // The patch is the first operation of this branch, so the task as first read still
            // equals the one in the working state. The old status change time is passed on, since
            // a text edit is not a workflow change.
            auto shared = TRY(updated_sync_v2_state_task(*current, task, current->task.position, assets, patch,
                                                         context->device_id, op_id, clock,
                                                         current->task.status_changed_at));
            TRY_VOID(emit(op_id, "task.fields.patch", shared, patch, std::nullopt));
        }
        if (workflow) {
            auto base = TRY(working_task("The shared task disappeared during local mutation preparation."));
            auto op_id = uuid_v4();
            auto clock = TRY(next_lamport_v2(working));
            auto changed_at = TRY(task_u64(now, "status change time"));
            // The workflow fields are sent as a group even if just one of them differs. Changing
            // only the percentage therefore also passes the current time as the status change
            // time.
            auto fields = ordered_changed_fields(
                {"completedAt", "completionNote", "completionPercent", "status", "statusChangedAt", "updatedAt"});
            auto shared = TRY(updated_sync_v2_state_task(base, task, base.task.position, assets, fields,
                                                         context->device_id, op_id, clock, changed_at));
            TRY_VOID(emit(op_id, "task.workflow.set", shared, fields, std::nullopt));
        }
        // Assignment and attachments change two fields each on the task as it
        // stands after the operations before them.
        auto two_fields = [&](std::string_view missing, std::string const& op_class,
                              std::string_view field) -> Outcome<void> {
            auto base = TRY(working_task(missing));
            auto op_id = uuid_v4();
            auto clock = TRY(next_lamport_v2(working));
            auto fields = ordered_changed_fields({field, "updatedAt"});
            // The task passed in already holds all the edits, so the field list is what limits
            // this operation to its own two fields. The earlier status change time is kept from
            // the base.
            auto shared = TRY(updated_sync_v2_state_task(base, task, base.task.position, assets, fields,
                                                         context->device_id, op_id, clock, base.task.status_changed_at));
            return emit(op_id, op_class, shared, fields, std::nullopt);
        };
        if (owner_changed)
            TRY_VOID(two_fields("The shared task disappeared during assignment preparation.", "task.assignment.set",
                                "ownerMembershipId"));
        if (media_changed)
            TRY_VOID(two_fields("The shared task disappeared during attachment preparation.", "task.assets.set",
                                "sharedAssets"));
    }

    auto media = TRY(v2_task_media_for_board(*services.database, context->board.board_path));
    // The edit's own images and attachments replace the entry read for this task, or add one for a
    // new task. This has to happen before the write below, which receives the map.
    media[task.id] = {task.images, task.attachments};
    auto tasks = TRY(persist_local_shared_task_v2_events(*services.database, *context, working, shells, media, now));
    // The caller gets the task as the persisting call returned it, not the one it passed in. If
    // the list does not contain the id, the optional is empty.
    for (auto& saved : tasks)
        if (saved.id == task.id) return std::optional<ProjectTask>(std::move(saved));
    return std::optional<ProjectTask>();
}

}  // namespace ravel::task_board_sync
