/*
 * Reads and writes plan definitions, run events and run artifacts. Inputs are checked, and JSON is
 * serialized for definitions and artifacts, before the connection is locked, so a bad argument
 * costs no database work. Definitions are handled by single statements on the locked connection,
 * while appending an event or saving an artifact uses a transaction, because an artifact and its
 * event must be stored together. Rows become records through the shared column lists and map
 * functions, and saved rows are read back so that callers get what the database holds.
 */
#include "orchestration/store/journal.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/rows.h"
#include "orchestration/rules/journal.h"
#include "orchestration/store/rows_query.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

// A client id when it has more than white space, used as given; else a new
// UUID.
std::string given_or_new_id(std::optional<std::string> const& id) {
    if (id && !trim(*id).empty()) return *id;
    return uuid_v4();
}

}  // namespace

// Saves and reloads under one lock but without a transaction. The write is already in effect when
// the reload starts, so an error with the reload context does not mean that the save was undone.
Result<OrchestrationDefinition> save_orchestration_definition(Database& db,
                                                              SaveOrchestrationDefinitionInput const& input,
                                                              OrchestrationClock const& clock) {
    TRY_VOID(non_empty(input.name, "name"));
    std::string const id = given_or_new_id(input.id);
    std::string const plan = TRY(json_string(input.plan, "plan"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    {
        constexpr std::string_view context = "Save orchestration definition failed";
        // One upsert covers both cases. A new id gets version 1 and the same time in both
        // timestamps through ?6; an existing id at version 3 goes to 4 and keeps its created_at,
        // which the update leaves out. The other fields are replaced by the new input, including
        // an absent project path or description.
        auto stmt = TRY(in_context(
            guard.conn().prepare(
                "INSERT INTO orchestration_definitions (id, project_path, name, description, version, plan_json, "
                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?6) ON CONFLICT(id) DO UPDATE SET "
                "project_path = excluded.project_path, name = excluded.name, description = excluded.description, "
                "plan_json = excluded.plan_json, version = orchestration_definitions.version + 1, "
                "updated_at = excluded.updated_at"),
            context));
        // The name is stored without surrounding white space, so " Deploy " becomes "Deploy".
        TRY_VOID(in_context(
            stmt.bind_all(id, input.project_path, std::string(trim(input.name)), input.description, plan, now), context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    constexpr std::string_view context = "Reload orchestration definition failed";
    auto stmt = TRY(in_context(
        guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_definitions WHERE id = ?1", kDefinitionColumns)),
        context));
    TRY_VOID(in_context(stmt.bind(1, id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
    return in_context(map_definition(stmt), context);
}

Result<std::vector<OrchestrationDefinition>> list_orchestration_definitions(
    Database& db, std::optional<std::string> const& project_path) {
    // The ?1 placeholder is in the text only when a project path is given, which is why the bind
    // below depends on the same condition. Without a path the definitions of all projects are
    // listed.
    std::string const sql =
        fmt::format("SELECT {} FROM orchestration_definitions {}ORDER BY updated_at DESC, name COLLATE NOCASE",
                    kDefinitionColumns, project_path ? "WHERE project_path IS NULL OR project_path = ?1 " : "");
    auto guard = TRY(lock_orchestration(db));
    auto stmt = TRY(in_context(guard.conn().prepare(sql), "Prepare orchestration definition list failed"));
    if (project_path) TRY_VOID(in_context(stmt.bind(1, *project_path), "List orchestration definitions failed"));
    return collect_rows(stmt, map_definition, "Decode orchestration definitions failed");
}

Result<std::optional<OrchestrationDefinition>> get_orchestration_definition(Database& db, std::string_view id) {
    auto guard = TRY(lock_orchestration(db));
    constexpr std::string_view context = "Get orchestration definition failed";
    auto stmt = TRY(in_context(
        guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_definitions WHERE id = ?1", kDefinitionColumns)),
        context));
    TRY_VOID(in_context(stmt.bind(1, id), context));
    // No row is an ordinary answer here, unlike in the reload after a save, where it is an error.
    if (!TRY(in_context(stmt.step(), context))) return std::nullopt;
    return TRY(in_context(map_definition(stmt), context));
}

Result<bool> delete_orchestration_definition(Database& db, std::string_view id) {
    TRY_VOID(non_empty(id, "definition id"));
    auto guard = TRY(lock_orchestration(db));
    constexpr std::string_view context = "Delete orchestration definition failed";
    auto stmt = TRY(in_context(guard.conn().prepare("DELETE FROM orchestration_definitions WHERE id = ?1"), context));
    TRY_VOID(in_context(stmt.bind(1, id), context));
    // The statement reports how many rows it changed; an unknown id gives 0 and therefore false,
    // not an error.
    return TRY(in_context(stmt.run(), context)) > 0;
}

// Reads one window of the journal. A caller pages on by passing the last sequence number it
// received: after 40 with a limit of 2 returns at most two events, both above 40.
Result<std::vector<OrchestrationEvent>> list_orchestration_events(Database& db, std::string_view run_id,
                                                                  std::optional<std::int64_t> after_seq,
                                                                  std::optional<std::int64_t> limit) {
    std::int64_t const after = after_seq && *after_seq > 0 ? *after_seq : 0;
    // An out-of-range limit is pulled into range and not refused: 0 becomes 1 and 1000 becomes
    // 500.
    std::int64_t const bounded = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
    auto guard = TRY(lock_orchestration(db));
    auto stmt = TRY(in_context(
        guard.conn().prepare(fmt::format(
            "SELECT {} FROM orchestration_events WHERE run_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3", kEventColumns)),
        "Prepare orchestration event list failed"));
    TRY_VOID(in_context(stmt.bind_all(run_id, after, bounded), "List orchestration events failed"));
    return collect_rows(stmt, map_event, "Decode orchestration events failed");
}

// The type check comes first, so a type outside the custom namespace is refused before the lock is
// taken. The run, step and payload are passed on to append_event_tx, which the backend's own
// artifact event also goes through.
Result<OrchestrationEvent> append_orchestration_event(Database& db, AppendOrchestrationEventInput const& input,
                                                      OrchestrationClock const& clock) {
    TRY_VOID(validate_custom_event_type(input.event_type));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin orchestration event append failed"));
    OrchestrationEvent event =
        TRY(append_event_tx(transaction.tx(), input.run_id, input.step_id, input.event_type, input.payload, now));
    TRY_VOID(transaction.commit("Commit orchestration event failed"));
    return event;
}

// Inserts the row, reads it back and appends the event in one transaction; if any of these fails,
// neither the artifact nor its event remains.
Result<std::pair<OrchestrationArtifact, OrchestrationEvent>> save_orchestration_artifact(
    Database& db, SaveOrchestrationArtifactInput const& input, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(input.kind, "artifact kind"));
    TRY_VOID(non_empty(input.name, "artifact name"));
    std::string const id = given_or_new_id(input.id);
    std::string const metadata = TRY(json_string(input.metadata, "artifact metadata"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin artifact save failed"));
    OrchestrationTx& tx = transaction.tx();
    // The run itself is not needed, only the error that stops the save when it cannot be read.
    TRY_VOID(read_run_tx(tx, input.run_id));
    {
        constexpr std::string_view context = "Insert orchestration artifact failed";
        // A plain insert with no conflict clause, so an artifact, unlike a definition, has no path
        // here that updates an existing row.
        auto stmt = TRY(in_context(tx.prepare("INSERT INTO orchestration_artifacts (id, run_id, step_id, attempt, kind, "
                                              "name, uri, sha256, metadata_json, created_at) VALUES (?1, ?2, ?3, ?4, "
                                              "?5, ?6, ?7, ?8, ?9, ?10)"),
                                   context));
        // Kind and name are stored as given; the check above only requires that they are not
        // empty.
        TRY_VOID(in_context(stmt.bind_all(id, input.run_id, input.step_id, input.attempt, input.kind, input.name,
                                          input.uri, input.sha256, metadata, now),
                            context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    OrchestrationArtifact artifact;
    {
        constexpr std::string_view context = "Reload orchestration artifact failed";
        // Read through the same transaction, since the new row is not committed yet.
        auto stmt = TRY(in_context(
            tx.prepare(fmt::format("SELECT {} FROM orchestration_artifacts WHERE id = ?1", kArtifactColumns)), context));
        TRY_VOID(in_context(stmt.bind(1, id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(database_error(context, "Query returned no rows"));
        artifact = TRY(in_context(map_artifact(stmt), context));
    }
    // The event carries only what identifies the artifact. Its uri, hash and metadata stay in the
    // artifact row, to be found by artifactId.
    Json payload = Json::object();
    payload["artifactId"] = id;
    payload["kind"] = input.kind;
    payload["name"] = input.name;
    OrchestrationEvent event = TRY(append_event_tx(tx, input.run_id, input.step_id, "artifact.created", payload, now));
    TRY_VOID(transaction.commit("Commit orchestration artifact failed"));
    return std::pair{std::move(artifact), std::move(event)};
}

Result<std::vector<OrchestrationArtifact>> list_orchestration_artifacts(Database& db, std::string_view run_id) {
    auto guard = TRY(lock_orchestration(db));
    // Ordering by id as well keeps the list stable when several artifacts share a millisecond.
    auto stmt = TRY(in_context(guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_artifacts WHERE run_id "
                                                                "= ?1 ORDER BY created_at, id",
                                                                kArtifactColumns)),
                               "Prepare orchestration artifact list failed"));
    TRY_VOID(in_context(stmt.bind(1, run_id), "List orchestration artifacts failed"));
    return collect_rows(stmt, map_artifact, "Decode orchestration artifacts failed");
}

}  // namespace ravel::orchestration
