/*
 * Guards and wraps access to the Loop run store. A save first passes through validation, which
 * checks the row's own columns, then parses its JSON document and compares the two, so a refused
 * row never reaches the store. Load, list and delete check only their arguments and do not
 * validate stored documents again. Each call builds its own store over the caller's database and
 * turns a store error into a prefixed message.
 */
#include "run_modes/loop_snapshot.h"

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"

namespace ravel::run_modes {

namespace {

constexpr std::array<std::string_view, 8> kLoopStatuses{"queued",  "running",   "pausing", "paused",
                                                        "waiting_quota", "completed", "failed",  "cancelled"};

bool blank(std::string_view s) { return trim(s).empty(); }

// A JSON integer written without fraction or exponent that fits 64 signed bits.
std::optional<std::int64_t> json_i64(Json const& v) {
    // An integer test also accepts unsigned numbers, so this case has to come first:
    // 9223372036854775808 is refused here instead of wrapping to a negative value.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// A missing key or a value of another type counts as a mismatch. The type test must precede
// get_ref, which throws on a non-string, and the comparison is exact, without trimming.
bool text_member_is(Json const& doc, char const* key, std::string const& expected) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && it->get_ref<std::string const&>() == expected;
}

// Since json_i64 refuses fractions, a document holding 1.0 does not match an expected 1.
bool integer_member_is(Json const& doc, char const* key, std::int64_t expected) {
    auto it = doc.find(key);
    if (it == doc.end()) return false;
    auto value = json_i64(*it);
    return value && *value == expected;
}

std::string mismatch(std::string_view field) {
    return fmt::format("Loop snapshot field `{}` does not match its indexed value", field);
}

}  // namespace

// Returns the first failure, and the order matters: the size check stands before the parse, so no
// document above 16777216 bytes is ever parsed, and the member lookups come after the object check
// they rely on.
std::optional<std::string> validate_loop_snapshot(LoopRunRow const& row) {
    if (blank(row.id) || blank(row.project_path) || blank(row.session_id))
        return "Loop id, project path, and session id are required";
    // The match is exact and case-sensitive, so "Running" is refused.
    if (std::find(kLoopStatuses.begin(), kLoopStatuses.end(), row.status) == kLoopStatuses.end())
        return fmt::format("Unsupported loop status: {}", row.status);
    // Equal times are accepted, and together the two tests also keep updated_at from being
    // negative.
    if (row.created_at < 0 || row.updated_at < row.created_at) return "Loop timestamps are invalid";
    if (row.data_json.size() > kLoopSnapshotLimit) return "Loop snapshot exceeds the 16 MiB persistence limit";
    auto doc = parse_json(row.data_json);
    if (!doc) return fmt::format("Invalid loop snapshot JSON: {}", doc.error().message);
    if (!doc->is_object()) return "Loop snapshot must be a JSON object";
    // A document without schemaVersion gets this same refusal.
    if (!integer_member_is(*doc, "schemaVersion", 1)) return "Unsupported loop snapshot schemaVersion";
    if (!text_member_is(*doc, "id", row.id)) return mismatch("id");
    if (!text_member_is(*doc, "projectPath", row.project_path)) return mismatch("projectPath");
    if (!text_member_is(*doc, "sessionId", row.session_id)) return mismatch("sessionId");
    if (!text_member_is(*doc, "status", row.status)) return mismatch("status");
    if (!integer_member_is(*doc, "createdAt", row.created_at)) return mismatch("createdAt");
    if (!integer_member_is(*doc, "updatedAt", row.updated_at)) return mismatch("updatedAt");
    return std::nullopt;
}

std::expected<void, std::string> save_loop_run_state_inner(Database& db, LoopRunRow const& row) {
    if (auto refused = validate_loop_snapshot(row)) return std::unexpected(std::move(*refused));
    if (auto saved = LoopRunStore(db).upsert_loop_run(row); !saved)
        return std::unexpected(fmt::format("Failed to save Loop run: {}", saved.error().message()));
    return {};
}

// The result has two layers: an error for a blank id or a failed read, and inside a success an
// optional that callers must still test.
std::expected<std::optional<LoopRunStatePayload>, std::string> load_loop_run_state_inner(Database& db,
                                                                                       std::string_view id) {
    if (blank(id)) return std::unexpected(std::string("Loop id is required"));
    auto row = LoopRunStore(db).get_loop_run(id);
    if (!row) return std::unexpected(fmt::format("Failed to load Loop run: {}", row.error().message()));
    return std::move(*row);
}

std::expected<std::vector<LoopRunStatePayload>, std::string> list_loop_run_states_inner(
    Database& db, std::optional<std::string_view> project_path) {
    // No filter and a blank filter differ: nullopt is handed on to the store, while "" or spaces
    // are refused. Trimming serves only this test, and the store receives the path as given.
    if (project_path && blank(*project_path))
        return std::unexpected(std::string("Project path cannot be empty when filtering loop runs"));
    auto rows = LoopRunStore(db).list_loop_runs(project_path);
    if (!rows) return std::unexpected(fmt::format("Failed to list Loop runs: {}", rows.error().message()));
    return std::move(*rows);
}

std::expected<void, std::string> delete_loop_run_state_inner(Database& db, std::string_view id) {
    if (blank(id)) return std::unexpected(std::string("Loop id is required"));
    if (auto deleted = LoopRunStore(db).delete_loop_run(id); !deleted)
        return std::unexpected(fmt::format("Failed to delete Loop run: {}", deleted.error().message()));
    return {};
}

}  // namespace ravel::run_modes
