/*
 * Validates, encodes and decodes task events and merges them into a board state. Decoding checks
 * the canonical text, then the event's own rules, then its agreement with the operation header.
 * apply_event merges field by field: each changed field carries a version and a writer, and the
 * higher rank wins, so concurrent edits to different fields can both survive. Generations separate
 * the lives of a task before and after a restore, and events from another generation are ignored.
 * The merge runs on a copy, so a refused event leaves the state as it was.
 */
#include "task_sync/events.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"
#include "task_sync/canonical_json.h"

namespace ravel::json {
using namespace ravel::task_sync;
template <>
struct RecordSpec<TaskSyncV2EventPayload> {
    using P = TaskSyncV2EventPayload;
    static constexpr std::string_view name = "TaskSyncV2EventPayload";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    // previous_generation is left out of the JSON when absent, which keeps it apart from a null in
    // the canonical text.
    static constexpr FieldSpec fields[] = {
        required<&P::task>("task"),
        required<&P::field_writers>("field_writers"),
        required<&P::changed_fields>("changed_fields"),
        optional<&P::previous_generation>("previous_generation").skip_if_none(),
    };
};
template <>
struct RecordSpec<TaskSyncV2Event> {
    using E = TaskSyncV2Event;
    static constexpr std::string_view name = "TaskSyncV2Event";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&E::v>("v"),
        required<&E::kind>("kind"),
        required<&E::project>("project"),
        required<&E::op_id>("op_id"),
        required<&E::actor_device>("actor_device"),
        required<&E::actor_seq>("actor_seq"),
        required<&E::generation>("generation"),
        required<&E::key_epoch>("key_epoch"),
        required<&E::schema>("schema"),
        required<&E::op_class>("op_class"),
        required<&E::payload>("payload"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2EventPayload)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2Event)

namespace ravel::task_sync {

namespace {

// The exact changed fields of each class, in ascending byte order; empty for
// the two classes that change all seventeen and for the free patch.
std::vector<std::string_view> exact_fields(std::string_view op_class) {
    // Create and restore must list every versioned field, so the whole table is returned for them.
    if (op_class == "task.create" || op_class == "task.restore")
        return {std::begin(kVersionedFields), std::end(kVersionedFields)};
    if (op_class == "task.workflow.set")
        return {"completedAt", "completionNote", "completionPercent", "status", "statusChangedAt", "updatedAt"};
    if (op_class == "task.assignment.set") return {"ownerMembershipId", "updatedAt"};
    if (op_class == "task.assets.set") return {"sharedAssets", "updatedAt"};
    if (op_class == "task.delete") return {"tombstone", "updatedAt"};
    if (op_class == "task.position.set") return {"position", "updatedAt"};
    // The free patch never gets here, because check_class_rule returns before the call. For a
    // class without an entry, the empty list could match no event, since validate_event refuses an
    // empty changed list.
    return {};
}

Outcome<void> check_class_rule(TaskSyncV2Event const& e) {
    auto const& changed = e.payload.changed_fields;
    auto const& task = e.payload.task;
    if (e.op_class == "task.fields.patch") {
        // A patch may choose its fields, but updatedAt must be among them.
        if (std::find(changed.begin(), changed.end(), "updatedAt") == changed.end()) return closed_schema();
        if (e.payload.previous_generation) return closed_schema();
        return {};
    }
    auto exact = exact_fields(e.op_class);
    // The four-iterator form also compares lengths, so a missing or an extra field is refused.
    if (!std::equal(changed.begin(), changed.end(), exact.begin(), exact.end())) return closed_schema();
    if (e.op_class == "task.restore") {
        auto const& prev = e.payload.previous_generation;
        // A restore opens the next generation: previous 4 requires task generation 5. The presence
        // test comes first so that the dereferences are valid, and the uint53 check keeps the
        // addition from wrapping.
        if (!prev || !validate_positive_uint53(*prev, "previous generation") || task.generation != *prev + 1 ||
            task.tombstone)
            return closed_schema();
        return {};
    }
    // From here on the class is not a restore, and only a restore may name a previous generation.
    if (e.payload.previous_generation) return closed_schema();
    if (e.op_class == "task.create" && (task.generation != 1 || task.tombstone)) return closed_schema();
    if (e.op_class == "task.delete" && !task.tombstone) return closed_schema();
    return {};
}

// Copies the value of one versioned field.
void copy_field(TaskSyncV2Projection& to, TaskSyncV2Projection const& from, std::string_view f) {
    // An unknown name copies nothing and reports nothing. A new versioned field therefore needs a
    // branch here, or apply_event would advance its version and writer while the old value stayed.
    if (f == "completedAt") to.completed_at = from.completed_at;
    else if (f == "completionNote") to.completion_note = from.completion_note;
    else if (f == "completionPercent") to.completion_percent = from.completion_percent;
    else if (f == "createdAt") to.created_at = from.created_at;
    else if (f == "details") to.details = from.details;
    else if (f == "mergedInto") to.merged_into = from.merged_into;
    else if (f == "needsAction") to.needs_action = from.needs_action;
    else if (f == "ownerMembershipId") to.owner_membership_id = from.owner_membership_id;
    else if (f == "parentTaskId") to.parent_task_id = from.parent_task_id;
    else if (f == "position") to.position = from.position;
    else if (f == "sharedAssets") to.shared_assets = from.shared_assets;
    else if (f == "spec") to.spec = from.spec;
    else if (f == "status") to.status = from.status;
    else if (f == "statusChangedAt") to.status_changed_at = from.status_changed_at;
    else if (f == "title") to.title = from.title;
    else if (f == "tombstone") to.tombstone = from.tombstone;
    else if (f == "updatedAt") to.updated_at = from.updated_at;
}

using Rank = std::tuple<std::uint64_t, std::string_view, std::string_view>;

// Ranks compare by version, then device id, then operation id. Version 3 beats version 2 whatever
// the device; at equal versions the greater device id wins, which makes the outcome independent of
// arrival order. A missing entry counts as 0 or empty and ranks lowest. The views point into the
// writers map, so a rank must not outlive its entries.
Rank rank_of(TaskSyncV2Projection const& task, FieldWriters const& writers, std::string const& f) {
    auto v = task.field_versions.find(f);
    auto w = writers.find(f);
    return {v == task.field_versions.end() ? 0 : v->second,
            w == writers.end() ? std::string_view() : std::string_view(w->second.actor_device),
            w == writers.end() ? std::string_view() : std::string_view(w->second.op_id)};
}

}  // namespace

Outcome<void> validate_event(TaskSyncV2Event const& e) {
    if (e.v != 2 || e.kind != "event" || e.schema != 2) return closed_schema();
    // Generation and key epoch start at 1, while an actor sequence of 0 is accepted.
    if (e.generation == 0 || e.key_epoch == 0 || e.generation > kMaxUint53 || e.actor_seq > kMaxUint53 ||
        e.key_epoch > kMaxUint53)
        return closed_schema();
    if (!is_operation_class(e.op_class)) return closed_schema();
    if (!is_canonical_uuid(e.project) || !is_canonical_uuid(e.op_id) || !is_canonical_uuid(e.actor_device))
        return closed_schema();
    auto const& p = e.payload;
    TRY_VOID(validate_state_task(TaskSyncV2StateTask{p.task, p.field_writers}));
    auto const& changed = p.changed_fields;
    if (changed.empty() || changed.size() > std::size(kVersionedFields)) return closed_schema();
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (!is_versioned_field(changed[i])) return closed_schema();
        // Strict ascending order also rules out naming a field twice.
        if (i > 0 && !(std::string_view(changed[i - 1]) < std::string_view(changed[i]))) return closed_schema();
    }
    for (auto const& f : changed) {
        auto v = p.task.field_versions.find(f);
        if (v == p.task.field_versions.end() || v->second == 0) return closed_schema();
        // Each changed field must name this event's device and operation as its writer, so the
        // ranks used in the merge belong to the event itself. Unchanged fields may carry other
        // writers.
        auto w = p.field_writers.find(f);
        if (w == p.field_writers.end() || w->second.actor_device != e.actor_device || w->second.op_id != e.op_id)
            return closed_schema();
    }
    // Applies to every event, even one that leaves sharedAssets unchanged: the assets in its
    // projection must carry the event's own key epoch.
    for (auto const& d : p.task.shared_assets)
        if (d.key_epoch != e.key_epoch) return closed_schema();
    return check_class_rule(e);
}

Outcome<std::string> encode_canonical_event(TaskSyncV2Event const& event) {
    TRY_VOID(validate_event(event));
    auto text = TRY(canonicalize(json::write(event)));
    if (text.size() > plaintext_limit(FrameKind::Standard)) return closed_schema();
    return text;
}

Outcome<std::vector<std::string>> asset_refs_from_projection(TaskSyncV2Projection const& task) {
    std::vector<std::string> refs;
    refs.reserve(task.shared_assets.size());
    // The ids keep the order of the projection and are not sorted here, so assets listed out of
    // order are refused by the check below.
    for (auto const& d : task.shared_assets) refs.push_back(d.asset_id);
    TRY_VOID(validate_asset_refs(refs));
    return refs;
}

Outcome<TaskSyncV2Event> decode_canonical_event(std::string_view plaintext, TaskSyncV2OperationHeader const& h) {
    auto value = TRY(check_canonical_text(plaintext));
    auto event = json::read<TaskSyncV2Event>(value);
    if (!event) return closed_schema();
    TRY_VOID(validate_event(*event));
    auto const& e = *event;
    // The header arrives as a separate argument, so these eight fields must match it exactly
    // before the event is accepted for that operation.
    if (e.project != h.project || e.op_id != h.op_id || e.actor_device != h.actor_device ||
        e.actor_seq != h.actor_seq || e.generation != h.generation || e.key_epoch != h.key_epoch ||
        e.schema != h.schema || e.op_class != h.op_class)
        return closed_schema();
    auto refs = TRY(asset_refs_from_projection(e.payload.task));
    if (refs != h.asset_refs) return closed_schema();
    return std::move(*event);
}

// Returns true when the event was ignored and false when it was merged; an error means it was
// refused. State changes only on the false path.
Outcome<bool> apply_event(TaskSyncV2BoardState& state, TaskSyncV2Event const& e) {
    TRY_VOID(validate_event(e));
    auto const& p = e.payload;
    auto it = state.tasks.find(p.task.id);
    if (it == state.tasks.end()) {
        // An event for an unknown task is ignored, not queued, so the task's create has to be
        // applied first.
        if (e.op_class != "task.create") return true;
        state.tasks.emplace(p.task.id, TaskSyncV2StateTask{p.task, p.field_writers});
        return false;
    }
    auto const& stored = it->second;
    if (e.op_class == "task.create") return true;
    if (e.op_class == "task.restore") {
        // validate_event has made sure that a restore carries this value. With generation 4
        // stored, a restore naming 4 is merged, and later events still at generation 4 are then
        // ignored.
        if (*p.previous_generation != stored.task.generation) return true;
    } else if (p.task.generation != stored.task.generation) {
        return true;
    }
    TaskSyncV2StateTask work = stored;
    bool taken = false;
    for (auto const& f : p.changed_fields) {
        auto w = p.field_writers.find(f);
        if (w == p.field_writers.end()) return closed_schema();
        // Equal ranks are taken, so repeating an ordinary update writes the same values again and
        // returns false.
        if (rank_of(p.task, p.field_writers, f) >= rank_of(work.task, work.field_writers, f)) {
            copy_field(work.task, p.task, f);
            work.task.field_versions[f] = p.task.field_versions.at(f);
            work.field_writers[f] = w->second;
            taken = true;
        }
    }
    if (!taken) return true;
    // Reached once at least one field has won; fields where the stored rank is higher keep their
    // stored values in the new generation.
    if (e.op_class == "task.restore") work.task.generation = p.task.generation;
    // Fields from different writers can form a combination that neither event had, so the merged
    // task is checked before it replaces the stored one.
    TRY_VOID(validate_state_task(work));
    it->second = std::move(work);
    return false;
}

}  // namespace ravel::task_sync
