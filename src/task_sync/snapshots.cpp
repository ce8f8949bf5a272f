/*
 * Checks, encodes, hashes and decodes whole-board snapshots. Encoding validates the record first
 * and hashing encodes it first, so a hash is produced only for a valid snapshot. Decoding parses
 * the text, validates the record, then recomputes the hash and the attachment list and compares
 * them with the header, returning the board state only when they agree.
 */
#include "task_sync/snapshots.h"

#include <algorithm>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"
#include "task_sync/canonical_json.h"

namespace ravel::json {
using namespace ravel::task_sync;
// All eight fields are required and unknown ones refused, so a record with a missing or extra key
// fails to read instead of falling back to the struct's defaults.
template <>
struct RecordSpec<TaskSyncV2Snapshot> {
    using S = TaskSyncV2Snapshot;
    static constexpr std::string_view name = "TaskSyncV2Snapshot";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::v>("v"),
        required<&S::kind>("kind"),
        required<&S::project>("project"),
        required<&S::high_water>("high_water"),
        required<&S::membership_generation>("membership_generation"),
        required<&S::key_epoch>("key_epoch"),
        required<&S::schema>("schema"),
        required<&S::tasks>("tasks"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2Snapshot)

namespace ravel::task_sync {

Outcome<TaskSyncV2BoardState> validate_snapshot(TaskSyncV2Snapshot const& s) {
    if (s.v != 2 || s.kind != "snapshot" || s.schema != 2) return closed_schema();
    if (s.membership_generation == 0 || s.key_epoch == 0 || s.high_water > kMaxUint53 ||
        s.membership_generation > kMaxUint53 || s.key_epoch > kMaxUint53)
        return closed_schema();
    if (s.tasks.size() > kMaxSnapshotTasks) return closed_schema();
    if (!is_canonical_uuid(s.project)) return closed_schema();
    TaskSyncV2BoardState state;
    for (std::size_t i = 0; i < s.tasks.size(); ++i) {
        auto const& entry = s.tasks[i];
        TRY_VOID(validate_state_task(entry));
        // Strictly ascending ids rule out duplicates: a, b passes while b, a and a, a are refused.
        // The order also makes the end of the container the right hint for the insertion below.
        if (i > 0 && !(std::string_view(s.tasks[i - 1].task.id) < std::string_view(entry.task.id)))
            return closed_schema();
        state.tasks.emplace_hint(state.tasks.end(), entry.task.id, entry);
    }
    return state;
}

Outcome<std::string> encode_canonical_snapshot(TaskSyncV2Snapshot const& s) {
    // Validation fixes the task list in ascending id order, so the record
    // written is the input itself.
    TRY_VOID(validate_snapshot(s));
    auto text = TRY(canonicalize(json::write(s)));
    // The limit applies to the canonical text in bytes, so a snapshot within the task count can
    // still be refused for long content.
    if (text.size() > plaintext_limit(FrameKind::Snapshot)) return closed_schema();
    return text;
}

Outcome<std::string> snapshot_state_hash(TaskSyncV2Snapshot const& s) {
    auto text = TRY(encode_canonical_snapshot(s));
    return sha256_text(text);
}

Outcome<std::vector<std::string>> asset_refs_from_snapshot(TaskSyncV2Snapshot const& s) {
    auto ids = attachment_ids(s.tasks);
    std::sort(ids.begin(), ids.end(), [](auto const& a, auto const& b) { return std::string_view(a) < std::string_view(b); });
    // Sorting put equal ids side by side, so an id collected twice is refused here, not merged.
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return closed_schema();
    TRY_VOID(validate_asset_refs(ids));
    return ids;
}

Outcome<TaskSyncV2BoardState> decode_canonical_snapshot(std::string_view plaintext,
                                                        TaskSyncV2SnapshotHeader const& h) {
    auto value = TRY(check_canonical_text(plaintext));
    auto snapshot = json::read<TaskSyncV2Snapshot>(value);
    if (!snapshot) return closed_schema();
    auto state = TRY(validate_snapshot(*snapshot));
    auto const& s = *snapshot;
    if (s.project != h.project || s.high_water != h.high_water || s.membership_generation != h.membership_generation ||
        s.key_epoch != h.key_epoch || s.schema != h.schema)
        return closed_schema();
    // The hash is computed from the record as encoded again, so it also covers the tasks, which
    // the field comparison above does not look at.
    if (TRY(snapshot_state_hash(s)) != h.state_hash) return closed_schema();
    auto refs = TRY(asset_refs_from_snapshot(s));
    if (refs != h.asset_refs) return closed_schema();
    return state;
}

}  // namespace ravel::task_sync
