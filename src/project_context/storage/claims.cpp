// The claim store: writing claims with their full-text and evidence rows,
// the claim reads with the workspace overlay and hydration, claim search
// and the store-level invalidation of claims that cite changed paths.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "process/redaction.h"
#include "project_context/storage/database.h"
#include "project_context/storage/sql_helpers.h"
#include "storage/row_reader.h"

namespace ravel::project_context::storage {

namespace {

// The order here is a contract with claim_from_row, which reads columns by position 0 to 19.
// Adding or moving a column means changing both. The c. prefix requires each query that uses this
// list to alias pc_claims as c.
constexpr std::string_view kClaimColumns =
    "c.id, c.project_key, c.workspace_key, c.claim_type, c.claim_text, c.negative_knowledge, c.branch, "
    "c.head_commit, c.dirty_generation, c.paths, c.symbols, c.authority, c.confidence, c.status, "
    "c.verified_at_commit, c.source_fingerprint, c.invalidated_by, c.verification_recipe_ids, c.created_at, "
    "c.updated_at";

// On a conflict the stored project_key, workspace_key and created_at stay as first written, so
// saving an existing id cannot move a claim to another scope. An update also keeps the rowid,
// which ties the claim to its full-text row. The parameter numbers follow the bind order in
// upsert_claims_tx.
constexpr std::string_view kClaimUpsert =
    "INSERT INTO pc_claims (id, project_key, workspace_key, claim_type, claim_text, negative_knowledge, branch, "
    "head_commit, dirty_generation, paths, symbols, authority, confidence, status, verified_at_commit, "
    "source_fingerprint, invalidated_by, verification_recipe_ids, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
    "ON CONFLICT(id) DO UPDATE SET claim_type = excluded.claim_type, claim_text = excluded.claim_text, "
    "negative_knowledge = excluded.negative_knowledge, branch = excluded.branch, "
    "head_commit = excluded.head_commit, dirty_generation = excluded.dirty_generation, paths = excluded.paths, "
    "symbols = excluded.symbols, authority = excluded.authority, confidence = excluded.confidence, "
    "status = excluded.status, verified_at_commit = excluded.verified_at_commit, "
    "source_fingerprint = excluded.source_fingerprint, invalidated_by = excluded.invalidated_by, "
    "verification_recipe_ids = excluded.verification_recipe_ids, updated_at = excluded.updated_at";

// An evidence id that already exists is reassigned to the claim being written, because claim_id is
// among the updated columns. Its project_key and workspace_key keep their first values.
constexpr std::string_view kEvidenceUpsert =
    "INSERT INTO pc_evidence_refs (id, project_key, workspace_key, claim_id, source_type, source_uri, path, "
    "line_start, line_end, symbol, revision, content_hash, excerpt_hash, captured_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(id) DO UPDATE SET claim_id = excluded.claim_id, source_type = excluded.source_type, "
    "source_uri = excluded.source_uri, path = excluded.path, line_start = excluded.line_start, "
    "line_end = excluded.line_end, symbol = excluded.symbol, revision = excluded.revision, "
    "content_hash = excluded.content_hash, excerpt_hash = excluded.excerpt_hash, "
    "captured_at = excluded.captured_at";

// An empty workspace_key marks a row shared by the whole project, so a read sees those rows plus
// the ones of its own workspace. The condition uses ?1 and ?2, so queries built on it number their
// further parameters from ?3.
constexpr std::string_view kScopeCondition =
    "c.project_key = ?1 AND (c.workspace_key = ?2 OR c.workspace_key = '') AND c.status != 'invalidated'";

// Integer values are accepted as well, since a whole number such as 1 may be stored in SQLite as
// an integer, and column_double converts it. NULL, text and blobs give a mismatch error instead of
// SQLite's silent conversion to a number.
sqlite::Result<double> read_real(sqlite::Statement const& stmt, int col) {
    int const type = stmt.column_type(col);
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return stmt.column_double(col);
    return std::unexpected(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                         fmt::format("Invalid column type at index: {}, expected Real", col)});
}

// Builds the plain text that goes into the full-text table, where a space separates the entries
// for the tokenizer. An empty list gives an empty string.
std::string join_spaced(std::vector<std::string> const& items) {
    std::string out;
    for (auto const& item : items) {
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

// Clamps a stored 64-bit value into the unsigned 32-bit range instead of letting the cast wrap: -5
// becomes 0 and 5000000000 becomes 4294967295. A missing value stays missing.
std::optional<std::uint32_t> line_number(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    if (*value < 0) return 0U;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

// Runs a claim statement with the lock held; unreadable rows are skipped and
// a failing step ends the list.
template <class... A>
std::vector<Claim> query_claims(sqlite::Connection& conn, std::string_view sql, A const&... args) {
    std::vector<Claim> claims;
    auto stmt = conn.prepare(sql);
    // Reads degrade rather than fail: an error in prepare or bind is logged and the caller gets an
    // empty list, which looks the same as no matches.
    if (!stmt) {
        log_read_degraded(stmt.error());
        return claims;
    }
    if (auto bound = stmt->bind_all(args...); !bound) {
        log_read_degraded(bound.error());
        return claims;
    }
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (auto claim = claim_from_row(*stmt)) claims.push_back(std::move(*claim));
    }
    return claims;
}

// Both tests are needed because claim_from_row always sets the optional, even to an empty string
// for a shared claim. Testing only for presence would treat every loaded claim as a workspace
// claim.
bool is_workspace_claim(Claim const& claim) {
    return claim.scope.workspace_key && !claim.scope.workspace_key->empty();
}

// Takes its argument by value so that sorting leaves the claim's own list alone. The lists {b, a}
// and {a, b} both give "a,b", which makes the result independent of the stored order.
std::string sorted_joined(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out;
    for (auto const& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

}  // namespace

// Expects a statement whose first 20 columns are kClaimColumns in that order. The first column
// that cannot be read ends the conversion with its error, and query_claims then skips the row.
// Evidence is not loaded here; hydrate adds it later.
sqlite::Result<Claim> claim_from_row(sqlite::Statement const& stmt) {
    using ravel::storage::read_i64;
    using ravel::storage::read_optional_i64;
    using ravel::storage::read_optional_text;
    using ravel::storage::read_text;
    Claim claim;
    auto fail = [](sqlite::Error e) -> sqlite::Result<Claim> { return std::unexpected(std::move(e)); };
// Evaluates the read once, returns from claim_from_row on failure and otherwise moves the value
// into the target. The do/while wrapper makes each use a single statement.
#define PC_READ(target, expr)              \
    do {                                   \
        auto value_ = (expr);              \
        if (!value_) return fail(value_.error()); \
        target = std::move(*value_);       \
    } while (0)
    // These three are scratch variables, overwritten by each read that needs a conversion before
    // the value fits its claim field.
    std::string text;
    std::int64_t number = 0;
    double real = 0;
    PC_READ(claim.id, read_text(stmt, 0));
    PC_READ(claim.scope.project_key, read_text(stmt, 1));
    PC_READ(text, read_text(stmt, 2));
    claim.scope.workspace_key = text;
    PC_READ(text, read_text(stmt, 3));
    claim.claim_type = parse_claim_type(text);
    PC_READ(claim.claim_text, read_text(stmt, 4));
    PC_READ(number, read_i64(stmt, 5));
    claim.negative_knowledge = number != 0;
    PC_READ(claim.scope.branch, read_optional_text(stmt, 6));
    PC_READ(claim.scope.head_commit, read_optional_text(stmt, 7));
    PC_READ(claim.scope.dirty_generation, read_optional_i64(stmt, 8));
    PC_READ(text, read_text(stmt, 9));
    claim.scope.paths = decode_list(text);
    PC_READ(text, read_text(stmt, 10));
    claim.scope.symbols = decode_list(text);
    PC_READ(number, read_i64(stmt, 11));
    claim.authority = authority_from_number(number);
    // Confidence is a float in memory but is bound as a double when written, so it is read as a
    // double and narrowed here.
    PC_READ(real, read_real(stmt, 12));
    claim.confidence = static_cast<float>(real);
    PC_READ(text, read_text(stmt, 13));
    claim.status = parse_claim_status(text);
    PC_READ(claim.verified_at_commit, read_optional_text(stmt, 14));
    PC_READ(claim.source_fingerprint, read_text(stmt, 15));
    PC_READ(text, read_text(stmt, 16));
    claim.invalidated_by = decode_list(text);
    PC_READ(text, read_text(stmt, 17));
    claim.verification_recipe_ids = decode_list(text);
    PC_READ(claim.created_at, read_text(stmt, 18));
    PC_READ(claim.updated_at, read_text(stmt, 19));
#undef PC_READ
    return claim;
}

// Two claims get the same key when they agree on type, the negative flag and the sets of paths and
// symbols; the claim text plays no part. The NUL characters keep neighbouring fields apart, so
// path "a" with no symbols differs from symbol "a" with no paths.
std::string claim_shadow_key(Claim const& claim) {
    std::string key(claim_type_text(claim.claim_type));
    key += '\0';
    key += claim.negative_knowledge ? "1" : "0";
    key += '\0';
    key += sorted_joined(claim.scope.paths);
    key += '\0';
    key += sorted_joined(claim.scope.symbols);
    return key;
}

// Supplies the two rules the overlay works with: which claims belong to a workspace, and which
// claims count as being about the same thing.
std::vector<Claim> overlay_claims(std::vector<Claim> claims) {
    return apply_overlay_precedence(std::move(claims), is_workspace_claim, claim_shadow_key);
}

PcResult<std::size_t> PcDatabase::upsert_claims(std::vector<Claim> const& claims) {
    if (claims.empty()) return 0;
    std::lock_guard lock(mutex_);
    // A deferred start is enough because the first statement run inside is a write, so no earlier
    // read has to be upgraded to a write lock. The mutex is taken here, as upsert_claims_tx does
    // no locking of its own.
    return in_transaction(conn_, kBeginDeferred,
                          [&](sqlite::Connection& conn) { return upsert_claims_tx(conn, claims); });
}

// Needs the caller to hold the mutex and an open transaction. Each claim takes several statements
// across three tables, and a return in the middle leaves the earlier ones executed, so only the
// surrounding transaction can keep the tables in step.
PcResult<std::size_t> PcDatabase::upsert_claims_tx(sqlite::Connection& conn, std::vector<Claim> const& claims) {
    auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
    for (auto const& claim : claims) {
        // The redacted text is computed once and used for both the claim row and its full-text
        // row, so the original wording reaches neither table.
        std::string const text = redact_secrets(claim.claim_text);
        std::string const workspace(workspace_text(claim.scope));
        auto upsert = conn.prepare(kClaimUpsert);
        if (!upsert) return err(upsert.error());
        if (auto b = upsert->bind_all(claim.id, claim.scope.project_key, workspace,
                                      std::string(claim_type_text(claim.claim_type)), text,
                                      std::int64_t{claim.negative_knowledge ? 1 : 0}, claim.scope.branch,
                                      claim.scope.head_commit, claim.scope.dirty_generation,
                                      encode_list(claim.scope.paths), encode_list(claim.scope.symbols),
                                      authority_number(claim.authority), static_cast<double>(claim.confidence),
                                      std::string(claim_status_text(claim.status)), claim.verified_at_commit,
                                      claim.source_fingerprint, encode_list(claim.invalidated_by),
                                      encode_list(claim.verification_recipe_ids), claim.created_at,
                                      claim.updated_at);
            !b)
            return err(b.error());
        if (auto r = upsert->run(); !r) return err(r.error());

        // The rowid is looked up by id because an upsert that ends as an update does not set
        // SQLite's last insert rowid, which could then belong to some other row.
        auto rowid_stmt = conn.prepare("SELECT rowid FROM pc_claims WHERE id = ?1");
        if (!rowid_stmt) return err(rowid_stmt.error());
        if (auto b = rowid_stmt->bind(1, claim.id); !b) return err(b.error());
        auto row = rowid_stmt->step();
        if (!row) return err(row.error());
        if (!*row)
            return err(sqlite::Error{SQLITE_NOTFOUND, SQLITE_NOTFOUND, "Query returned no rows"});
        std::int64_t const rowid = rowid_stmt->column_int64(0);
        // An updated claim already has a full-text row under this rowid, so it is removed before
        // the new one goes in. For a new claim the delete matches nothing.
        if (auto r = run_sql(conn, "DELETE FROM pc_claims_fts WHERE rowid = ?1", rowid); !r) return err(r.error());
        if (auto r = run_sql(conn, "INSERT INTO pc_claims_fts (rowid, claim_text, paths, symbols) VALUES (?1, ?2, ?3, ?4)",
                             rowid, text, join_spaced(claim.scope.paths), join_spaced(claim.scope.symbols));
            !r)
            return err(r.error());
        // Evidence is replaced as a whole, so references dropped from the claim disappear from the
        // table. A claim saved with an empty evidence_refs loses all its stored evidence, which
        // matters when saving a claim that was read but not hydrated.
        if (auto r = run_sql(conn, "DELETE FROM pc_evidence_refs WHERE claim_id = ?1", claim.id); !r)
            return err(r.error());
        for (auto const& evidence : claim.evidence_refs) {
            std::optional<std::string> path;
            if (evidence.path) path = redact_secrets(*evidence.path);
            std::optional<std::int64_t> line_start;
            std::optional<std::int64_t> line_end;
            if (evidence.line_start) line_start = *evidence.line_start;
            if (evidence.line_end) line_end = *evidence.line_end;
            if (auto r = run_sql(conn, kEvidenceUpsert, evidence.id, claim.scope.project_key, workspace, claim.id,
                                 evidence.source_type, redact_secrets(evidence.source_uri), path, line_start, line_end,
                                 evidence.symbol, evidence.revision, evidence.content_hash, evidence.excerpt_hash,
                                 evidence.captured_at);
                !r)
                return err(r.error());
        }
    }
    // Counts the claims passed in, not distinct rows: a list holding the same id twice returns 2
    // although one row remains, with the values of the later entry.
    return claims.size();
}

std::vector<Claim> PcDatabase::claims_for_project(std::string_view project_key, std::string_view workspace_key,
                                                  std::uint64_t limit) {
    std::vector<Claim> claims;
    {
        std::lock_guard lock(mutex_);
        // Strongest authority comes first, then the latest update, with the id as a tie-break that
        // keeps the order stable. The limit applies before the overlay, so a claim the overlay
        // drops is not replaced by a further row.
        claims = query_claims(conn_,
                              fmt::format("SELECT {} FROM pc_claims c WHERE {} "
                                          "ORDER BY c.authority DESC, c.updated_at DESC, c.id LIMIT ?3",
                                          kClaimColumns, kScopeCondition),
                              project_key, workspace_key, clamp_limit(limit));
    }
    // This runs outside the block above so that the mutex is released first, because hydrate locks
    // the same mutex itself.
    return hydrate(overlay_claims(std::move(claims)));
}

std::vector<Claim> PcDatabase::landmines(std::string_view project_key, std::string_view workspace_key,
                                         std::uint64_t limit) {
    std::vector<Claim> claims;
    {
        std::lock_guard lock(mutex_);
        // A claim qualifies through its type or through the negative flag, so flagged claims of
        // other types are listed too. Within one authority level, confidence decides the order
        // instead of the update time.
        claims = query_claims(conn_,
                              fmt::format("SELECT {} FROM pc_claims c WHERE {} AND "
                                          "(c.claim_type = 'landmine' OR c.negative_knowledge = 1) "
                                          "ORDER BY c.authority DESC, c.confidence DESC, c.id LIMIT ?3",
                                          kClaimColumns, kScopeCondition),
                              project_key, workspace_key, clamp_limit(limit));
    }
    return hydrate(overlay_claims(std::move(claims)));
}

// Runs one query per value, merges the results without duplicates, then applies the overlay, the
// limit and the evidence load in that order. Results are grouped by the order of the values first,
// and sorted by authority only within each value's matches.
std::vector<Claim> PcDatabase::claims_by_list_column(ListColumn column, std::string_view project_key,
                                                     std::string_view workspace_key,
                                                     std::vector<std::string> const& values, std::uint64_t limit) {
    if (values.empty()) return {};
    // The column name is one of two fixed names; every value is bound.
    std::string_view const name = column == ListColumn::Paths ? "paths" : "symbols";
    std::string const sql = fmt::format("SELECT {} FROM pc_claims c WHERE {} AND c.{} LIKE ?3 "
                                        "ORDER BY c.authority DESC, c.updated_at DESC, c.id LIMIT ?4",
                                        kClaimColumns, kScopeCondition, name);
    auto const clamped = clamp_limit(limit);
    std::vector<Claim> collected;
    std::unordered_set<std::string> seen;
    for (auto const& value : values) {
        // Once enough claims are collected, the remaining values are not queried. With a limit of
        // 10, a first value that yields 10 claims ends the loop.
        if (collected.size() >= static_cast<std::size_t>(clamped)) break;
        // The column holds the whole list encoded as one text, so a value is found by looking for
        // its encoded form anywhere inside that text.
        std::string const pattern = "%" + json_fragment(value) + "%";
        std::vector<Claim> found;
        {
            // The lock is held for one query at a time, so other threads can write between two
            // values and the merged list is not a single snapshot.
            std::lock_guard lock(mutex_);
            found = query_claims(conn_, sql, project_key, workspace_key, pattern, clamped);
        }
        // A claim that lists two of the requested values is found twice and kept at its first
        // position. The id is copied into the set before the claim is moved from.
        for (auto& claim : found)
            if (seen.insert(claim.id).second) collected.push_back(std::move(claim));
    }
    collected = overlay_claims(std::move(collected));
    // The limit holds per query, so the merged list can exceed it: with a limit of 10, 9 claims
    // from one value and 10 new ones from the next make 19. Cutting after the overlay means
    // dropped claims use up no places, and evidence is then loaded only for the claims that
    // remain.
    if (collected.size() > static_cast<std::size_t>(clamped)) collected.resize(static_cast<std::size_t>(clamped));
    return hydrate(std::move(collected));
}

std::vector<Claim> PcDatabase::search_claims_fts(std::string_view project_key, std::string_view workspace_key,
                                                 std::string_view query, std::uint64_t limit) {
    // Turns the caller's text into a full-text match expression. When none can be made, the result
    // is empty and the database is not touched.
    auto match = fts_query(query);
    if (!match) return {};
    std::vector<Claim> claims;
    {
        std::lock_guard lock(mutex_);
        // The scope test is written out because ?1 is the match expression here, which shifts the
        // numbers kScopeCondition relies on. bm25 gives better matches lower values, so ascending
        // order puts the best first. The join drops invalidated claims, whose full-text rows stay
        // in place.
        claims = query_claims(conn_,
                              fmt::format("SELECT {} FROM pc_claims_fts f JOIN pc_claims c ON c.rowid = f.rowid "
                                          "WHERE pc_claims_fts MATCH ?1 AND c.project_key = ?2 AND "
                                          "(c.workspace_key = ?3 OR c.workspace_key = '') AND "
                                          "c.status != 'invalidated' ORDER BY bm25(pc_claims_fts), c.id LIMIT ?4",
                                          kClaimColumns),
                              *match, project_key, workspace_key, clamp_limit(limit));
    }
    return hydrate(overlay_claims(std::move(claims)));
}

// Loads the evidence of all claims with one query and attaches it by claim id, keeping the order
// of the list. If the query cannot be prepared or bound, the claims come back without evidence
// loaded here. The caller must not hold the mutex.
std::vector<Claim> PcDatabase::hydrate(std::vector<Claim> claims) {
    if (claims.empty()) return claims;
    std::string sql =
        "SELECT claim_id, id, source_type, source_uri, path, line_start, line_end, symbol, revision, captured_at, "
        "content_hash, excerpt_hash FROM pc_evidence_refs WHERE claim_id IN (";
    // Adds one placeholder per claim, so three claims give "?,?,?". The early return above keeps
    // the IN list from being empty.
    for (std::size_t i = 0; i < claims.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ") ORDER BY claim_id, id";
    std::unordered_map<std::string, std::vector<EvidenceRef>> groups;
    {
        std::lock_guard lock(mutex_);
        auto stmt = conn_.prepare(sql);
        if (!stmt) {
            log_read_degraded(stmt.error());
            return claims;
        }
        for (std::size_t i = 0; i < claims.size(); ++i) {
            // SQLite numbers parameters from 1, hence the offset from the vector index.
            if (auto b = stmt->bind(static_cast<int>(i + 1), claims[i].id); !b) {
                log_read_degraded(b.error());
                return claims;
            }
        }
        using ravel::storage::read_optional_i64;
        using ravel::storage::read_optional_text;
        using ravel::storage::read_text;
        for (;;) {
            auto row = stmt->step();
            // A failing step ends the loop just as the last row does, and the evidence gathered so
            // far is still attached.
            if (!row || !*row) break;
            auto claim_id = read_text(*stmt, 0);
            auto id = read_text(*stmt, 1);
            auto source_type = read_text(*stmt, 2);
            auto source_uri = read_text(*stmt, 3);
            auto path = read_optional_text(*stmt, 4);
            auto line_start = read_optional_i64(*stmt, 5);
            auto line_end = read_optional_i64(*stmt, 6);
            auto symbol = read_optional_text(*stmt, 7);
            auto revision = read_optional_text(*stmt, 8);
            auto captured_at = read_text(*stmt, 9);
            auto content_hash = read_optional_text(*stmt, 10);
            auto excerpt_hash = read_optional_text(*stmt, 11);
            // This tests whether each read succeeded, not whether an optional column holds a
            // value. One unreadable column skips that evidence row only, and the claim keeps its
            // others.
            if (!claim_id || !id || !source_type || !source_uri || !path || !line_start || !line_end || !symbol ||
                !revision || !captured_at || !content_hash || !excerpt_hash)
                continue;
            // The values are positional and must follow the field order of EvidenceRef, where
            // captured_at comes before the two hashes, unlike in the table's insert.
            groups[*claim_id].push_back(EvidenceRef{*id, *source_type, *source_uri, *path, line_number(*line_start),
                                                    line_number(*line_end), *symbol, *revision, *captured_at,
                                                    *content_hash, *excerpt_hash});
        }
    }
    for (auto& claim : claims) {
        auto it = groups.find(claim.id);
        // The group is copied, not moved, so the same id appearing twice in the list would get its
        // evidence both times. Claims without a group are left as they were.
        if (it != groups.end()) claim.evidence_refs = it->second;
    }
    return claims;
}

// Marks the claims citing one of the paths as invalidated and records an entry for each. Shared
// claims of the project are affected too, not just those of the given workspace. Unlike the reads,
// errors are returned to the caller.
PcResult<std::size_t> PcDatabase::invalidate_claims_for_paths(std::string_view project_key,
                                                              std::string_view workspace_key,
                                                              std::vector<std::string> const& paths) {
    if (paths.empty()) return 0;
    std::lock_guard lock(mutex_);
    // One timestamp serves the whole call, so all claims and records it writes carry the same
    // time.
    std::string const now = now_iso();
    // Reads the matching claims, then writes: the write lock is taken at the
    // start so another handle's commit in between cannot fail the call.
    return in_transaction(conn_, kBeginImmediate, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
        std::size_t count = 0;
        for (auto const& path : paths) {
            std::string const pattern = "%" + json_fragment(path) + "%";
            // The ids are collected first and the select statement ends with its block, so the
            // updates below do not change the table while it is still being read.
            std::vector<std::string> ids;
            {
                auto stmt = conn.prepare(
                    "SELECT id FROM pc_claims WHERE project_key = ?1 AND (workspace_key = ?2 OR workspace_key = '') "
                    "AND status != 'invalidated' AND paths LIKE ?3");
                if (!stmt) return err(stmt.error());
                if (auto b = stmt->bind_all(project_key, workspace_key, pattern); !b) return err(b.error());
                for (;;) {
                    auto row = stmt->step();
                    // A failing step must abort here, since treating it as the end of the rows
                    // would leave matching claims valid while reporting success.
                    if (!row) return err(row.error());
                    if (!*row) break;
                    if (stmt->column_type(0) == SQLITE_TEXT) ids.push_back(stmt->column_text(0));
                }
            }
            for (auto const& id : ids) {
                // This update is visible to the select for the next path, which skips invalidated
                // rows. A claim citing a.cpp and b.cpp, with both passed in that order, is
                // therefore counted once and recorded under a.cpp.
                if (auto r = run_sql(conn, "UPDATE pc_claims SET status = 'invalidated', updated_at = ?2 WHERE id = ?1",
                                     id, now);
                    !r)
                    return err(r.error());
                // ?5 is used twice, so the changed path is both the invalidation key and the path.
                // The workspace recorded is the caller's, even when the claim itself is shared.
                if (auto r = run_sql(conn,
                                     "INSERT INTO pc_invalidations (id, project_key, workspace_key, target_kind, "
                                     "target_id, invalidation_key, path, reason, occurred_at) "
                                     "VALUES (?1, ?2, ?3, 'claim', ?4, ?5, ?5, 'path_changed', ?6)",
                                     new_id("inv"), project_key, workspace_key, id, path, now);
                    !r)
                    return err(r.error());
                ++count;
            }
        }
        return count;
    });
}

}  // namespace ravel::project_context::storage
