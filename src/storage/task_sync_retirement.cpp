/*
 * Deletes the local rows of shared boards whose stored protocol is older than the one spoken here.
 * read_unsupported collects the bindings to retire before the transaction is opened, and retire
 * then deletes their rows table by table and commits. The entry point at the end opens the
 * transaction and rolls it back if retire fails, so the bindings found are retired together or not
 * at all.
 */
#include "storage/task_sync_retirement.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "storage/migrator.h"
#include "storage/row_reader.h"

namespace ravel::storage {

namespace {

// The part of a shared_task_boards row that retire needs, copied out so that the query is finished
// before the deletes begin.
struct Binding {
    std::string shared_project_id;
    std::string board_path;
    std::string role;
};

constexpr std::string_view kJournalTables[] = {
    "task_sync_outbox", "task_sync_inbox", "task_sync_cursors", "task_sync_reconstruction_state",
    "task_sync_actor_sequences",
};

// The protocol this version speaks: "task-sync-v2" with schema version 2.
constexpr std::string_view kProtocolPrefix = "task-sync-v";
constexpr std::int64_t kProtocolNumber = 2;
constexpr std::int64_t kSchemaVersion = 2;

// Whether a binding's protocol is one this version knows to be retired: an
// earlier "task-sync-v<n>", or the current one with an earlier schema. A
// later protocol or schema (a newer version wrote it), or a protocol this
// version cannot name, is not its to judge: such a binding stays as it is,
// neither listed nor synced here, for the version that speaks it.
bool is_retired_protocol(std::string_view protocol, std::int64_t schema_version) {
    if (!protocol.starts_with(kProtocolPrefix)) return false;
    std::string_view const digits = protocol.substr(kProtocolPrefix.size());
    // At most nine digits keeps the number below 1,000,000,000, so the sum cannot overflow. A
    // suffix such as "2-beta" has a non-digit and is not judged.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::int64_t number = 0;
    for (char c : digits) number = number * 10 + (c - '0');
    // "task-sync-v1" gives 1 and is retired at any schema; "task-sync-v2" gives 2 and is retired
    // at schema 1 but not at 2 or 3.
    return number < kProtocolNumber || (number == kProtocolNumber && schema_version < kSchemaVersion);
}

Result<std::vector<Binding>> read_unsupported(sqlite::Connection& conn) {
    // The SQL only narrows the rows to those that differ from the current version, which includes
    // later ones; is_retired_protocol makes the decision.
    auto stmt = conn.prepare(
        "SELECT shared_project_id, board_path, role, protocol_version, schema_version FROM shared_task_boards "
        "WHERE protocol_version != 'task-sync-v2' OR schema_version != 2");
    if (!stmt) return std::unexpected(step_error("Prepare unsupported board cleanup: {}", stmt.error()));
    std::vector<Binding> bindings;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(step_error("Query unsupported board cleanup: {}", row.error()));
        if (!*row) break;
        auto id = read_text(*stmt, 0);
        auto path = read_text(*stmt, 1);
        auto role = read_text(*stmt, 2);
        auto protocol = read_text(*stmt, 3);
        auto schema_version = read_i64(*stmt, 4);
        // Returns the first error among the five columns; past this loop all five values may be
        // dereferenced.
        for (auto const* e : {id ? nullptr : &id.error(), path ? nullptr : &path.error(),
                              role ? nullptr : &role.error(), protocol ? nullptr : &protocol.error(),
                              schema_version ? nullptr : &schema_version.error()})
            if (e) return std::unexpected(step_error("Read unsupported board cleanup: {}", *e));
        if (!is_retired_protocol(*protocol, *schema_version)) continue;
        bindings.push_back({std::move(*id), std::move(*path), std::move(*role)});
    }
    return bindings;
}

Result<void> run_one(sqlite::Connection& conn, std::string const& sql, std::string const& param,
                     std::string_view message, std::string_view table = {}) {
    // A message with one placeholder takes the error alone; one with two takes the table name
    // first. Whether table is passed must therefore match the placeholders in message.
    auto error = [&](sqlite::Error const& e) {
        return table.empty() ? step_error(message, e) : step_error(message, table, e);
    };
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(error(stmt.error()));
    if (auto r = stmt->bind(1, param); !r) return std::unexpected(error(r.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(error(r.error()));
    return {};
}

Result<void> retire(sqlite::Connection& conn, std::vector<Binding> const& bindings) {
    for (auto const& b : bindings) {
        // An editor's board is a copy of someone else's; an owner's tasks are
        // the owner's own and stay.
        if (b.role == "editor")
            TRY_VOID(run_one(conn, "DELETE FROM project_tasks WHERE project_path = ?1", b.board_path,
                             "Remove retired editor tasks: {}"));
        for (auto table : kJournalTables)
            TRY_VOID(run_one(conn, fmt::format("DELETE FROM {} WHERE shared_project_id = ?1", table),
                             b.shared_project_id, "Clear retired task-sync state from {}: {}", table));
        TRY_VOID(run_one(conn, "DELETE FROM shared_task_boards WHERE shared_project_id = ?1", b.shared_project_id,
                         "Remove unsupported shared board: {}"));
    }
    // The commit is part of retire so that its failure takes the caller's rollback path like a
    // failed delete.
    if (auto r = conn.execute_batch("COMMIT"); !r)
        return std::unexpected(step_error("Commit unsupported board cleanup: {}", r.error()));
    return {};
}

}  // namespace

Result<std::int64_t> retire_unsupported_task_sync_boards_from_connection(sqlite::Connection& conn) {
    auto bindings = TRY(read_unsupported(conn));
    if (bindings.empty()) return 0;
    if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r)
        return std::unexpected(step_error("Begin unsupported board cleanup: {}", r.error()));
    if (auto r = retire(conn, bindings); !r) {
        // SQLite can end a transaction itself on some errors, and a ROLLBACK without one would
        // fail, hence the check. Its own result is dropped so that the first error is the one
        // returned.
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
        return std::unexpected(std::move(r.error()));
    }
    return static_cast<std::int64_t>(bindings.size());
}

}  // namespace ravel::storage
