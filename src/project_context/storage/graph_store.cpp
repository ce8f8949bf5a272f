// The graph store: node and edge writes with the symbol full-text rows, the
// bounded neighbour read, and the replacement of a snapshot-style source's
// whole output.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "project_context/storage/database.h"
#include "project_context/storage/sql_helpers.h"
#include "storage/row_reader.h"

namespace ravel::project_context::storage {

namespace {

// Conflicts are found by id alone. An update keeps the row's row id, under which the symbol's
// full-text row is stored, and also leaves project_key and workspace_key as first written, since
// neither is in the update list.
constexpr std::string_view kNodeUpsert =
    "INSERT INTO pc_nodes (id, project_key, workspace_key, kind, label, path, symbol, branch, head_commit, "
    "dirty_generation, confidence, source_fingerprint, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, label = excluded.label, path = excluded.path, "
    "symbol = excluded.symbol, branch = excluded.branch, head_commit = excluded.head_commit, "
    "dirty_generation = excluded.dirty_generation, confidence = excluded.confidence, "
    "source_fingerprint = excluded.source_fingerprint, updated_at = excluded.updated_at";
// The full-text row of a node lives under the node row's row id. The row is
// looked up first so that the full-text statements take the row id and
// texts as plain values: a batch of writes runs several times faster than
// with statements that select them from pc_nodes themselves.
constexpr std::string_view kNodeRow = "SELECT rowid, symbol, COALESCE(path, '') FROM pc_nodes WHERE id = ?1";
// Also run for nodes that have no full-text row, where it deletes nothing.
constexpr std::string_view kSymbolFtsDelete = "DELETE FROM pc_symbols_fts WHERE rowid = ?1";
// Needs a free row id, so kSymbolFtsDelete has to run for the same row first.
constexpr std::string_view kSymbolFtsInsert = "INSERT INTO pc_symbols_fts (rowid, symbol, path) VALUES (?1, ?2, ?3)";
// Follows the same rule as the node upsert: the id decides, and an existing edge keeps the project
// and workspace it was first written with.
constexpr std::string_view kEdgeUpsert =
    "INSERT INTO pc_edges (id, project_key, workspace_key, kind, from_id, to_id, branch, head_commit, "
    "dirty_generation, confidence, provenance, source_fingerprint, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, from_id = excluded.from_id, to_id = excluded.to_id, "
    "branch = excluded.branch, head_commit = excluded.head_commit, dirty_generation = excluded.dirty_generation, "
    "confidence = excluded.confidence, provenance = excluded.provenance, "
    "source_fingerprint = excluded.source_fingerprint, updated_at = excluded.updated_at";
// node_from_row reads these columns by position, so a column added or moved here shifts the
// indexes there.
constexpr std::string_view kNodeColumns =
    "id, project_key, workspace_key, kind, label, path, symbol, branch, head_commit, dirty_generation, confidence, "
    "source_fingerprint, updated_at";
// edge_from_row reads by these positions. They differ from the node list after kind: from_id and
// to_id stand at 4 and 5, which puts branch at 6 instead of 7.
constexpr std::string_view kEdgeColumns =
    "id, project_key, workspace_key, kind, from_id, to_id, branch, head_commit, dirty_generation, confidence, "
    "provenance, source_fingerprint, updated_at";

// Takes integers as well as reals, because SQLite can hold a whole number such as 1 as an integer,
// depending on the column's affinity. NULL, text and blobs give a mismatch error instead of the 0
// that a plain conversion could yield.
sqlite::Result<double> read_confidence_column(sqlite::Statement const& stmt, int col) {
    int const type = stmt.column_type(col);
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return stmt.column_double(col);
    return std::unexpected(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                         fmt::format("Invalid column type at index: {}, expected Real", col)});
}

// Reads the scope columns (project, workspace, branch, head, dirty) at the
// given positions; the workspace key is always present after reading.
sqlite::Result<Scope> read_scope(sqlite::Statement const& stmt, int project, int workspace, int branch, int head,
                                 int dirty) {
    using ravel::storage::read_optional_i64;
    using ravel::storage::read_optional_text;
    using ravel::storage::read_text;
    Scope scope;
    auto p = read_text(stmt, project);
    auto w = read_text(stmt, workspace);
    auto b = read_optional_text(stmt, branch);
    auto h = read_optional_text(stmt, head);
    auto d = read_optional_i64(stmt, dirty);
    // The values are read first and checked together; they are dereferenced below this line only,
    // once none of them holds an error.
    if (auto error = first_read_error(p, w, b, h, d)) return std::unexpected(*error);
    scope.project_key = *p;
    scope.workspace_key = *w;
    scope.branch = *b;
    scope.head_commit = *h;
    scope.dirty_generation = *d;
    return scope;
}

sqlite::Result<Node> node_from_row(sqlite::Statement const& stmt) {
    using ravel::storage::read_optional_text;
    using ravel::storage::read_text;
    auto id = read_text(stmt, 0);
    // The scope columns are not adjacent: project and workspace are at 1 and 2, branch, head and
    // dirty generation at 7 to 9, with the node's own fields between them.
    auto scope = read_scope(stmt, 1, 2, 7, 8, 9);
    auto kind = read_text(stmt, 3);
    auto label = read_text(stmt, 4);
    auto path = read_optional_text(stmt, 5);
    auto symbol = read_optional_text(stmt, 6);
    auto confidence = read_confidence_column(stmt, 10);
    auto fingerprint = read_text(stmt, 11);
    auto updated = read_text(stmt, 12);
    if (auto error = first_read_error(id, scope, kind, label, path, symbol, confidence, fingerprint, updated))
        return std::unexpected(*error);
    // The initializer is positional and must follow the field order of Node. Confidence is stored
    // as a double and narrowed back to float here.
    return Node{*id, parse_node_kind(*kind), *label, *path, *symbol, *scope, static_cast<float>(*confidence),
                *fingerprint, *updated};
}

sqlite::Result<Edge> edge_from_row(sqlite::Statement const& stmt) {
    using ravel::storage::read_text;
    auto id = read_text(stmt, 0);
    // Branch, head and dirty generation sit at 6 to 8 here, one place earlier than in a node row.
    auto scope = read_scope(stmt, 1, 2, 6, 7, 8);
    auto kind = read_text(stmt, 3);
    auto from = read_text(stmt, 4);
    auto to = read_text(stmt, 5);
    auto confidence = read_confidence_column(stmt, 9);
    auto provenance = read_text(stmt, 10);
    auto fingerprint = read_text(stmt, 11);
    auto updated = read_text(stmt, 12);
    if (auto error = first_read_error(id, scope, kind, from, to, confidence, provenance, fingerprint, updated))
        return std::unexpected(*error);
    return Edge{*id, parse_edge_kind(*kind), *from, *to, *scope, static_cast<float>(*confidence), *provenance,
                *fingerprint, *updated};
}

// The three statements that keep a node's symbol row in step.
struct SymbolRowStatements {
    // Looks up the row id and texts by node id. The two full-text statements depend on that row
    // id, so this one runs first.
    sqlite::Statement node_row;
    sqlite::Statement fts_delete;
    sqlite::Statement fts_insert;

    // Prepares all three statements or returns the first error, so a SymbolRowStatements that
    // exists is ready for replace. Callers prepare it once and reuse it for a batch.
    static sqlite::Result<SymbolRowStatements> prepare(sqlite::Connection& conn) {
        auto node_row = conn.prepare(kNodeRow);
        if (!node_row) return std::unexpected(node_row.error());
        auto fts_delete = conn.prepare(kSymbolFtsDelete);
        if (!fts_delete) return std::unexpected(fts_delete.error());
        auto fts_insert = conn.prepare(kSymbolFtsInsert);
        if (!fts_insert) return std::unexpected(fts_insert.error());
        return SymbolRowStatements{std::move(*node_row), std::move(*fts_delete), std::move(*fts_insert)};
    }

    // Deletes the node's symbol row and, when reinsert is set and the stored
    // node has a non-empty symbol, writes it again from the stored row.
    sqlite::Result<void> replace(std::string const& node_id, bool reinsert) {
        (void)node_row.reset();
        if (auto b = node_row.bind(1, node_id); !b) return b;
        auto found = node_row.step();
        if (!found) return std::unexpected(found.error());
        // A node that is not stored has no row id and so no full-text row to remove; this counts
        // as success.
        if (!*found) return {};
        std::int64_t const rowid = node_row.column_int64(0);
        // The symbol can be NULL, so the type is checked before the text. NULL and an empty symbol
        // both mean that the node gets no full-text row.
        bool const has_symbol = node_row.column_type(1) == SQLITE_TEXT && !node_row.column_text(1).empty();
        // Copied into strings of its own because the reset below ends the validity of the column
        // data.
        std::string const symbol = has_symbol ? node_row.column_text(1) : std::string();
        std::string const path = node_row.column_text(2);
        (void)node_row.reset();
        (void)fts_delete.reset();
        // The delete runs even when the node has no symbol now, because it may have had one
        // before. A node whose symbol changes from "parse" to NULL loses its old row here and gets
        // no new one.
        if (auto b = fts_delete.bind(1, rowid); !b) return b;
        if (auto r = fts_delete.run(); !r) return std::unexpected(r.error());
        if (!reinsert || !has_symbol) return {};
        (void)fts_insert.reset();
        if (auto b = fts_insert.bind_all(rowid, symbol, path); !b) return b;
        if (auto r = fts_insert.run(); !r) return std::unexpected(r.error());
        return {};
    }
};

}  // namespace

// Takes the lock and opens the transaction, then leaves the work to upsert_nodes_tx. That method
// does neither, so replace_provider_snapshot can call it inside its own transaction.
PcResult<std::size_t> PcDatabase::upsert_nodes(std::vector<Node> const& nodes) {
    if (nodes.empty()) return 0;
    std::lock_guard lock(mutex_);
    // A deferred start is enough here: the first statement run is a write, so the transaction
    // holds no earlier read that another writer could make stale.
    return in_transaction(conn_, kBeginDeferred,
                          [&](sqlite::Connection& conn) { return upsert_nodes_tx(conn, nodes); });
}

// The caller must hold mutex_ and have a transaction open. Otherwise a failure part way would
// leave the earlier nodes written, and a node could be stored without its symbol row.
PcResult<std::size_t> PcDatabase::upsert_nodes_tx(sqlite::Connection& conn, std::vector<Node> const& nodes) {
    if (nodes.empty()) return 0;
    auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
    auto upsert = conn.prepare(kNodeUpsert);
    if (!upsert) return err(upsert.error());
    auto symbol_rows = SymbolRowStatements::prepare(conn);
    if (!symbol_rows) return err(symbol_rows.error());
    std::size_t count = 0;
    for (auto const& node : nodes) {
        (void)upsert->reset();
        // The order must match ?1 to ?13 in kNodeUpsert.
        if (auto b = upsert->bind_all(node.id, node.scope.project_key, workspace_text(node.scope),
                                      node_kind_str(node.kind), node.label, node.path, node.symbol, node.scope.branch,
                                      node.scope.head_commit, node.scope.dirty_generation,
                                      static_cast<double>(node.confidence), node.source_fingerprint, node.updated_at);
            !b)
            return err(b.error());
        auto changed = upsert->run();
        if (!changed) return err(changed.error());
        count += static_cast<std::size_t>(*changed);
        // Must come after the upsert, since replace reads the symbol and path back from the stored
        // row.
        if (auto r = symbol_rows->replace(node.id, /*reinsert=*/true); !r) return err(r.error());
    }
    return count;
}

// Locks and opens the transaction for upsert_edges_tx, in the same split as for nodes.
PcResult<std::size_t> PcDatabase::upsert_edges(std::vector<Edge> const& edges) {
    if (edges.empty()) return 0;
    std::lock_guard lock(mutex_);
    return in_transaction(conn_, kBeginDeferred,
                          [&](sqlite::Connection& conn) { return upsert_edges_tx(conn, edges); });
}

// Expects the lock and an open transaction from the caller. Edges have no full-text row, so one
// statement per edge does the work. The ends are written as given, without a lookup of the nodes
// they name.
PcResult<std::size_t> PcDatabase::upsert_edges_tx(sqlite::Connection& conn, std::vector<Edge> const& edges) {
    if (edges.empty()) return 0;
    auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
    auto upsert = conn.prepare(kEdgeUpsert);
    if (!upsert) return err(upsert.error());
    std::size_t count = 0;
    for (auto const& edge : edges) {
        (void)upsert->reset();
        if (auto b = upsert->bind_all(edge.id, edge.scope.project_key, workspace_text(edge.scope),
                                      edge_kind_str(edge.kind), edge.from_id, edge.to_id, edge.scope.branch,
                                      edge.scope.head_commit, edge.scope.dirty_generation,
                                      static_cast<double>(edge.confidence), edge.provenance, edge.source_fingerprint,
                                      edge.updated_at);
            !b)
            return err(b.error());
        auto changed = upsert->run();
        if (!changed) return err(changed.error());
        count += static_cast<std::size_t>(*changed);
    }
    return count;
}

// Walks the edges outward from the seeds, level by level and in both directions, then loads the
// nodes reached. It reports no error: failures are logged and the result is shorter or has no
// nodes.
Neighborhood PcDatabase::neighbors(std::string_view project_key, std::string_view workspace_key,
                                   std::vector<std::string> const& seeds, std::uint8_t depth, std::uint64_t limit) {
    Neighborhood result;
    if (seeds.empty()) return result;
    // However large the depth asked for, the walk goes at most three levels; depth 0 reads no
    // edges and returns the seed nodes alone.
    std::uint8_t const levels = std::min<std::uint8_t>(depth, 3);
    auto const clamped = clamp_limit(limit);
    auto const max_ids = static_cast<std::size_t>(clamped);
    // The seeds count as visited from the start, so they take up part of the limit and are loaded
    // with the other nodes.
    std::unordered_set<std::string> visited(seeds.begin(), seeds.end());
    std::vector<std::string> frontier = seeds;
    // An edge between two visited nodes is found from each end, and this set lets it into the
    // result once.
    std::unordered_set<std::string> seen_edges;
    // ?3 is used twice, so one bound id matches either end of an edge. The limit applies per node,
    // not to the whole walk, and the order by id makes the same edges survive it each time.
    std::string const edge_sql =
        fmt::format("SELECT {} FROM pc_edges WHERE project_key = ?1 AND (workspace_key = ?2 OR workspace_key = '') "
                    "AND (from_id = ?3 OR to_id = ?3) ORDER BY id LIMIT ?4",
                    kEdgeColumns);
    for (std::uint8_t level = 0; level < levels; ++level) {
        if (frontier.empty() || visited.size() >= max_ids) break;
        std::vector<std::string> next;
        for (auto const& id : frontier) {
            std::vector<Edge> found;
            {
                // Locked for one node's edges at a time, so other calls can run in between during
                // a long walk. The result is therefore not a single snapshot: a write between two
                // reads can show up in the later one.
                std::lock_guard lock(mutex_);
                auto stmt = conn_.prepare(edge_sql);
                if (!stmt) {
                    log_read_degraded(stmt.error());
                    // Skips this node's edges only; the walk goes on with the rest of the
                    // frontier.
                    continue;
                }
                if (auto b = stmt->bind_all(project_key, workspace_key, id, clamped); !b) {
                    log_read_degraded(b.error());
                    continue;
                }
                for (;;) {
                    auto row = stmt->step();
                    if (!row || !*row) break;
                    if (auto edge = edge_from_row(*stmt)) found.push_back(std::move(*edge));
                }
            }
            for (auto& edge : found) {
                if (!seen_edges.insert(edge.id).second) continue;
                for (auto const* end : {&edge.from_id, &edge.to_id}) {
                    // An end beyond the limit still enters visited but is not walked further. With
                    // a limit of 3, seed a and edges to b, c and d, visited grows to 4 while next
                    // gets only b and c, and the next level stops at once.
                    if (visited.insert(*end).second && visited.size() <= max_ids) next.push_back(*end);
                }
                // Moved last, because the loop above points into the edge's own ids.
                result.edges.push_back(std::move(edge));
            }
        }
        frontier = std::move(next);
    }
    std::vector<std::string> ids(visited.begin(), visited.end());
    // The set has no fixed order, so sorting makes the cut repeatable. It keeps the lowest ids and
    // takes no account of distance from the seeds. Edges are not trimmed to match, so an edge can
    // name an end that is not among the nodes.
    std::sort(ids.begin(), ids.end());
    if (ids.size() > max_ids) ids.resize(max_ids);
    std::lock_guard lock(mutex_);
    auto stmt = conn_.prepare(fmt::format("SELECT {} FROM pc_nodes WHERE id = ?1", kNodeColumns));
    if (!stmt) {
        log_read_degraded(stmt.error());
        return result;
    }
    for (auto const& id : ids) {
        (void)stmt->reset();
        if (auto b = stmt->bind(1, id); !b) {
            log_read_degraded(b.error());
            // One failed node read empties the node list rather than leaving a partial one; the
            // edges already found are kept.
            result.nodes.clear();
            return result;
        }
        auto row = stmt->step();
        if (!row) {
            log_read_degraded(row.error());
            result.nodes.clear();
            return result;
        }
        // An edge can name a node that has no stored row; such an id is passed over.
        if (!*row) continue;
        auto node = node_from_row(*stmt);
        if (!node) {
            log_read_degraded(node.error());
            result.nodes.clear();
            return result;
        }
        result.nodes.push_back(std::move(*node));
    }
    return result;
}

// Makes the given output the whole output of source_id. Items the source owned before and no
// longer lists are removed, unless another source in the workspace still owns them, and then the
// new items are written. The result counts what was removed or invalidated, not what was written.
// If the source owned claim c1 and node n1 and now lists only n1, c1 is invalidated and n1 is
// written again.
PcResult<std::size_t> PcDatabase::replace_provider_snapshot(std::string_view project_key,
                                                            std::string_view workspace_key, std::string_view source_id,
                                                            std::vector<std::string> const& claim_ids,
                                                            std::vector<Claim> const& claims,
                                                            std::vector<Node> const& nodes,
                                                            std::vector<Edge> const& edges) {
    using Item = std::pair<std::string, std::string>;
    // The standard library has no hash for pairs. Shifting the second hash keeps a pair and its
    // swapped form apart, and stops two equal strings from cancelling out to 0.
    struct ItemHash {
        std::size_t operator()(Item const& item) const {
            return std::hash<std::string>()(item.first) ^ (std::hash<std::string>()(item.second) << 1);
        }
    };
    // The vector keeps the items in the order given for the inserts, and the set answers whether
    // an old item is still listed. The kind is part of the key, so a node and an edge with the
    // same id stay two items.
    std::vector<Item> new_items;
    std::unordered_set<Item, ItemHash> new_set;
    auto add = [&](std::string kind, std::string const& id) {
        Item item{std::move(kind), id};
        if (new_set.insert(item).second) new_items.push_back(std::move(item));
    };
    // Ownership of claims comes from claim_ids and not from claims, so an id listed here stays
    // owned even if claims has no entry for it.
    for (auto const& id : claim_ids) add("claim", id);
    for (auto const& node : nodes) add("node", node.id);
    for (auto const& edge : edges) add("edge", edge.id);

    std::lock_guard lock(mutex_);
    // Reads the previous ownership before it rewrites it: a write transaction
    // from the start, so another handle's commit cannot fail it half-way.
    return in_transaction(conn_, kBeginImmediate, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
        // Read fully into memory first, because the next statement deletes these very rows.
        std::vector<Item> previous;
        {
            auto stmt = conn.prepare(
                "SELECT item_kind, item_id FROM pc_provider_snapshot_items "
                "WHERE project_key = ?1 AND workspace_key = ?2 AND source_id = ?3");
            if (!stmt) return err(stmt.error());
            if (auto b = stmt->bind_all(project_key, workspace_key, source_id); !b) return err(b.error());
            for (;;) {
                auto row = stmt->step();
                if (!row || !*row) break;
                if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT) continue;
                previous.emplace_back(stmt->column_text(0), stmt->column_text(1));
            }
        }
        if (auto r = run_sql(conn,
                             "DELETE FROM pc_provider_snapshot_items "
                             "WHERE project_key = ?1 AND workspace_key = ?2 AND source_id = ?3",
                             project_key, workspace_key, source_id);
            !r)
            return err(r.error());
        // The new ownership is in place before old items are examined, so the owner count below
        // already reflects this output.
        for (auto const& [kind, id] : new_items) {
            if (auto r = run_sql(conn,
                                 "INSERT OR IGNORE INTO pc_provider_snapshot_items "
                                 "(project_key, workspace_key, source_id, item_kind, item_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 project_key, workspace_key, source_id, kind, id);
                !r)
                return err(r.error());
        }
        std::size_t removed = 0;
        for (auto const& item : previous) {
            if (new_set.contains(item)) continue;
            auto const& [kind, id] = item;
            {
                // This source's row for the item is gone by now, since the item is not in the new
                // set. A count above 0 thus means that another source in the same project and
                // workspace still owns it, and it must stay.
                auto stmt = conn.prepare(
                    "SELECT COUNT(*) FROM pc_provider_snapshot_items "
                    "WHERE project_key = ?1 AND workspace_key = ?2 AND item_kind = ?3 AND item_id = ?4");
                if (!stmt) return err(stmt.error());
                if (auto b = stmt->bind_all(project_key, workspace_key, kind, id); !b) return err(b.error());
                auto row = stmt->step();
                if (!row) return err(row.error());
                if (!*row) return err(sqlite::Error{SQLITE_NOTFOUND, SQLITE_NOTFOUND, "Query returned no rows"});
                if (stmt->column_int64(0) > 0) continue;
            }
            // Claims are kept and marked invalidated, whereas edges and nodes are deleted.
            if (kind == "claim") {
                std::string const now = now_iso();
                auto changed = run_sql(conn,
                                       "UPDATE pc_claims SET status = 'invalidated', updated_at = ?2 "
                                       "WHERE id = ?1 AND status != 'invalidated'",
                                       id, now);
                if (!changed) return err(changed.error());
                // The update skips claims already invalidated, so a claim that was marked earlier
                // gets no second invalidation record and adds nothing to removed.
                if (*changed > 0) {
                    if (auto r = run_sql(conn,
                                         "INSERT INTO pc_invalidations (id, project_key, workspace_key, target_kind, "
                                         "target_id, invalidation_key, path, reason, occurred_at) "
                                         "VALUES (?1, ?2, ?3, 'claim', ?4, ?5, NULL, 'provider_snapshot_replaced', ?6)",
                                         new_id("inv"), project_key, workspace_key, id, source_id, now);
                        !r)
                        return err(r.error());
                }
                // Only the status change is counted, not the invalidation record.
                removed += static_cast<std::size_t>(*changed);
            } else if (kind == "edge") {
                // The scope in the condition keeps an edge that was stored under another project
                // or workspace.
                auto changed = run_sql(conn, "DELETE FROM pc_edges WHERE id = ?1 AND project_key = ?2 AND workspace_key = ?3",
                                       id, project_key, workspace_key);
                if (!changed) return err(changed.error());
                removed += static_cast<std::size_t>(*changed);
            } else if (kind == "node") {
                // The edges are collected before any is deleted, so the select is finished and not
                // stepping through a table that is changing under it.
                std::vector<std::string> edge_ids;
                {
                    auto stmt = conn.prepare(
                        "SELECT id FROM pc_edges WHERE project_key = ?1 AND workspace_key = ?2 "
                        "AND (from_id = ?3 OR to_id = ?3)");
                    if (!stmt) return err(stmt.error());
                    if (auto b = stmt->bind_all(project_key, workspace_key, id); !b) return err(b.error());
                    for (;;) {
                        auto row = stmt->step();
                        if (!row) return err(row.error());
                        if (!*row) break;
                        if (stmt->column_type(0) == SQLITE_TEXT) edge_ids.push_back(stmt->column_text(0));
                    }
                }
                for (auto const& edge_id : edge_ids) {
                    // Without a source_id condition this clears the edge's ownership for each
                    // source in the workspace, because the edge goes away with its node whoever
                    // listed it.
                    if (auto r = run_sql(conn,
                                         "DELETE FROM pc_provider_snapshot_items WHERE project_key = ?1 AND "
                                         "workspace_key = ?2 AND item_kind = 'edge' AND item_id = ?3",
                                         project_key, workspace_key, edge_id);
                        !r)
                        return err(r.error());
                    auto changed = run_sql(conn,
                                           "DELETE FROM pc_edges WHERE id = ?1 AND project_key = ?2 AND workspace_key = ?3",
                                           edge_id, project_key, workspace_key);
                    if (!changed) return err(changed.error());
                    // If such an edge is also in previous and comes up later, its own delete finds
                    // no row and adds 0, so it is counted once.
                    removed += static_cast<std::size_t>(*changed);
                }
                auto symbol_rows = SymbolRowStatements::prepare(conn);
                if (!symbol_rows) return err(symbol_rows.error());
                // Must run before the node is deleted, because replace finds the full-text row
                // through the node's row id. With reinsert false it only deletes.
                if (auto r = symbol_rows->replace(id, /*reinsert=*/false); !r) return err(r.error());
                auto changed = run_sql(conn, "DELETE FROM pc_nodes WHERE id = ?1 AND project_key = ?2 AND workspace_key = ?3",
                                       id, project_key, workspace_key);
                if (!changed) return err(changed.error());
                removed += static_cast<std::size_t>(*changed);
            }
        }
        // Runs once per call, however many items went, and is skipped when nothing was removed.
        if (removed > 0) {
            if (auto r = conn.execute_batch(kGenerationIncrement); !r)
                return err(r.error());
        }
        // The writes come after the removals, so an edge deleted along with an old node but
        // present in the new output is stored again. These helpers already return a PcResult
        // error, so it is passed on without the err conversion.
        if (auto r = upsert_claims_tx(conn, claims); !r) return std::unexpected(r.error());
        if (auto r = upsert_nodes_tx(conn, nodes); !r) return std::unexpected(r.error());
        if (auto r = upsert_edges_tx(conn, edges); !r) return std::unexpected(r.error());
        // An edge of this output that touched a node removed above lost its
        // ownership row with the node's edges; it was written again, so the
        // source owns it again.
        for (auto const& edge : edges) {
            // Suppose the source had nodes n1 and n2 with edge e1 between them, and now lists n1
            // and e1. Removing n2 also deletes e1 and its ownership row, so removed is 2. The
            // upsert brings e1 back, and this insert its ownership. For edges that kept their row,
            // OR IGNORE changes nothing.
            if (auto r = run_sql(conn,
                                 "INSERT OR IGNORE INTO pc_provider_snapshot_items "
                                 "(project_key, workspace_key, source_id, item_kind, item_id) "
                                 "VALUES (?1, ?2, ?3, 'edge', ?4)",
                                 project_key, workspace_key, source_id, edge.id);
                !r)
                return err(r.error());
        }
        return removed;
    });
}

}  // namespace ravel::project_context::storage
