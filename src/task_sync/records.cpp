/*
 * Defines the JSON form of the task and removal records and the rules their values must meet. The
 * `RecordSpec` tables drive both directions: the read functions parse text into records, and
 * `compact_text` writes them back. The tables hold no value limits, so a task that was read still
 * has to pass `validate_projection`, or `validate_state_task` when it comes with its writers. The
 * remaining helpers put editors into the order the removal header needs and collect asset ids.
 */
#include "task_sync/records.h"

#include <algorithm>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"
#include "task_sync/canonical_json.h"

namespace ravel::json {
using namespace ravel::task_sync;
// The order of the entries is the order in compact text, so moving one changes that text. Only
// `completedAt` and `completionPercent` may be absent; a task without a parent or owner still
// carries those keys, with empty strings.
template <>
struct RecordSpec<TaskSyncV2Projection> {
    using P = TaskSyncV2Projection;
    static constexpr std::string_view name = "TaskSyncV2Projection";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&P::id>("id"),
        required<&P::generation>("generation"),
        required<&P::title>("title"),
        required<&P::details>("details"),
        required<&P::spec>("spec"),
        required<&P::status>("status"),
        required<&P::position>("position"),
        optional<&P::completed_at>("completedAt"),
        required<&P::completion_note>("completionNote"),
        optional<&P::completion_percent>("completionPercent"),
        required<&P::merged_into>("mergedInto"),
        required<&P::parent_task_id>("parentTaskId"),
        required<&P::needs_action>("needsAction"),
        required<&P::owner_membership_id>("ownerMembershipId"),
        required<&P::shared_assets>("sharedAssets"),
        required<&P::created_at>("createdAt"),
        required<&P::updated_at>("updatedAt"),
        required<&P::status_changed_at>("statusChangedAt"),
        required<&P::field_versions>("fieldVersions"),
        required<&P::tombstone>("tombstone"),
    };
};
template <>
struct RecordSpec<TaskSyncV2FieldWriter> {
    static constexpr std::string_view name = "TaskSyncV2FieldWriter";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2FieldWriter::actor_device>("actor_device"),
        required<&TaskSyncV2FieldWriter::op_id>("op_id"),
    };
};
// The outer keys use underscores while the nested task uses camel case. Both spellings are part of
// the stored text, so they can't be unified without breaking existing data.
template <>
struct RecordSpec<TaskSyncV2StateTask> {
    static constexpr std::string_view name = "TaskSyncV2StateTask";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2StateTask::task>("task"),
        required<&TaskSyncV2StateTask::field_writers>("field_writers"),
    };
};
// The signed removal header embeds this record through `json::write`, so a renamed or added key
// here changes what the owner signs as well as the request body.
template <>
struct RecordSpec<TaskSyncV2RotationSnapshotUpload> {
    using U = TaskSyncV2RotationSnapshotUpload;
    static constexpr std::string_view name = "TaskSyncV2RotationSnapshotUpload";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&U::creator_device_id>("creator_device_id"),
        required<&U::membership_generation>("membership_generation"),
        required<&U::snapshot_ciphertext>("snapshot_ciphertext"),
        required<&U::state_hash>("state_hash"),
        required<&U::ciphertext_sha256>("ciphertext_sha256"),
        required<&U::signature>("signature"),
        required<&U::high_water>("high_water"),
        required<&U::asset_refs>("asset_refs"),
    };
};
// The editor entries in the signed removal header are written from this table too.
template <>
struct RecordSpec<TaskSyncV2RemainingEditorBootstrap> {
    static constexpr std::string_view name = "TaskSyncV2RemainingEditorBootstrap";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2RemainingEditorBootstrap::membership_id>("membership_id"),
        required<&TaskSyncV2RemainingEditorBootstrap::member_account_id>("member_account_id"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2Projection)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2FieldWriter)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2StateTask)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2RotationSnapshotUpload)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2RemainingEditorBootstrap)

namespace ravel::task_sync {

namespace {

// The match is exact and case-sensitive: "done" passes, "Done" and an empty status do not.
bool is_status(std::string_view s) {
    return s == "todo" || s == "done" || s == "review" || s == "backlog" || s == "in_progress";
}

template <class T>
json::ReadResult<T> read_text(std::string_view text) {
    // Repeated keys are kept during parsing so that the record reader can see and refuse them. A
    // parser that merged them would hide the repeat.
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(parsed.error().message);
    return json::read<T>(*parsed);
}

}  // namespace

std::unexpected<std::string> invalid() { return closed_schema(); }

bool is_versioned_field(std::string_view name) {
    // Binary search works only while `kVersionedFields` stays in ascending byte order; a name
    // added out of place could make valid fields look unknown.
    return std::binary_search(std::begin(kVersionedFields), std::end(kVersionedFields), name);
}

// The limit is inclusive, and callers pass `std::string` sizes, so it counts bytes rather than
// characters: with a maximum of 8192, a length of 8192 passes and 8193 fails.
Outcome<void> validate_text(std::size_t length, std::size_t max) {
    if (length > max) return invalid();
    return {};
}

Outcome<void> validate_projection(TaskSyncV2Projection const& t) {
    if (!is_canonical_uuid(t.id)) return invalid();
    // The generation has to be positive, while the timestamps may be 0. Title, details and spec
    // have upper limits only, so they may be empty.
    if (!validate_positive_uint53(t.generation, "generation") || t.created_at > kMaxUint53 ||
        t.updated_at > kMaxUint53 || t.status_changed_at > kMaxUint53 || t.shared_assets.size() > kMaxAssetRefs ||
        t.title.size() > 8192 || t.details.size() > 131072 || t.spec.size() > 131072)
        return invalid();
    // Unlike the title, the position may not be empty; it takes 1 to 128 bytes.
    if (t.position.empty() || t.position.size() > 128) return invalid();
    TRY_VOID(validate_text(t.completion_note.size(), 32768));
    TRY_VOID(validate_text(t.merged_into.size(), 8192));
    if (!is_status(t.status)) return invalid();
    // An empty string means no parent and passes; anything else must be a canonical uuid. The
    // owner below follows the same rule.
    if (!t.parent_task_id.empty() && !is_canonical_uuid(t.parent_task_id)) return invalid();
    if (!t.owner_membership_id.empty() && !is_canonical_uuid(t.owner_membership_id)) return invalid();
    if (t.completed_at && *t.completed_at > kMaxUint53) return invalid();
    if (t.completion_percent && *t.completion_percent > 100) return invalid();
    // Strictly ascending asset ids give a set of assets a single order and refuse repeats.
    // Starting at 1 lets an empty or one-item list through.
    for (std::size_t i = 1; i < t.shared_assets.size(); ++i)
        if (!(std::string_view(t.shared_assets[i - 1].asset_id) < std::string_view(t.shared_assets[i].asset_id)))
            return invalid();
    for (auto const& d : t.shared_assets)
        if (!validate_descriptor(d)) return invalid();
    // Fields may be missing from the map, and version 0 is accepted here; `validate_state_task`
    // treats both as a field without a writer.
    for (auto const& [field, version] : t.field_versions)
        if (!is_versioned_field(field) || version > kMaxUint53) return invalid();
    return {};
}

// Beyond the task's own rules, versions and writers must match: a field has a writer exactly when
// its version is above 0. With `title` at version 3, a writer for `title` is required; with
// `title` at 0 or missing, one is refused.
Outcome<void> validate_state_task(TaskSyncV2StateTask const& st) {
    TRY_VOID(validate_projection(st.task));
    auto const& versions = st.task.field_versions;
    for (auto const& [field, writer] : st.field_writers) {
        if (!is_versioned_field(field)) return invalid();
        auto it = versions.find(field);
        if (it == versions.end() || it->second == 0) return invalid();
        if (!is_canonical_uuid(writer.actor_device) || !is_canonical_uuid(writer.op_id)) return invalid();
    }
    // The loop above goes from writers to versions; this one goes back, catching a written field
    // whose writer is missing.
    for (auto const& [field, version] : versions)
        if (version != 0 && !st.field_writers.contains(field)) return invalid();
    return {};
}

// Gives the order that `validate_member_remove_and_rotate_header` demands, so it has to run before
// the header is signed. Repeated ids end up side by side and are refused there, not removed here.
void sort_remaining_editors(std::vector<TaskSyncV2RemainingEditorBootstrap>& editors) {
    std::stable_sort(editors.begin(), editors.end(), [](auto const& a, auto const& b) {
        return std::string_view(a.membership_id) < std::string_view(b.membership_id);
    });
}

std::vector<std::string> attachment_ids(std::vector<TaskSyncV2StateTask> const& tasks) {
    std::vector<std::string> ids;
    // No task is skipped, so the assets of tombstoned tasks are listed too. An asset shared by two
    // tasks appears twice.
    for (auto const& t : tasks)
        for (auto const& d : t.task.shared_assets) ids.push_back(d.asset_id);
    return ids;
}

std::string compact_text(TaskSyncV2RotationSnapshotUpload const& upload) { return dump_json(json::write(upload)); }
std::string compact_text(TaskSyncV2RemainingEditorBootstrap const& editor) { return dump_json(json::write(editor)); }

json::ReadResult<TaskSyncV2Projection> read_projection(std::string_view text) {
    return read_text<TaskSyncV2Projection>(text);
}
json::ReadResult<TaskSyncV2StateTask> read_state_task(std::string_view text) {
    return read_text<TaskSyncV2StateTask>(text);
}
// `FieldWriters` is a map rather than a record, so its keys are not limited by a table;
// `validate_state_task` checks that they name versioned fields.
json::ReadResult<FieldWriters> read_field_writers(std::string_view text) { return read_text<FieldWriters>(text); }

}  // namespace ravel::task_sync
