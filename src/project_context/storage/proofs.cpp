// Verification recipes (read per path with workspace precedence) and runtime
// proofs bound to one exact repository version.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "project_context/errors.h"
#include "project_context/storage/database.h"
#include "project_context/storage/sql_helpers.h"
#include "storage/row_reader.h"

namespace ravel::project_context::storage {

namespace {

// The project-wide rows (empty workspace_key) are selected beside those of the workspace, so that
// the overlay can choose between them afterwards. The brackets around the OR must stay, because a
// caller appends a further AND condition. ?1 and ?2 are taken here, so appended text numbers its
// parameters from ?3.
constexpr std::string_view kRecipeSelect =
    "SELECT id, project_key, workspace_key, label, commands, kind, proves, does_not_prove, paths, symbols, "
    "source_fingerprint FROM pc_verification_recipes WHERE project_key = ?1 AND "
    "(workspace_key = ?2 OR workspace_key = '')";

// Decodes by position: the eleven indexes follow the column order of kRecipeSelect, so the two
// must change together. The first column that cannot be read fails the whole row, and the caller
// then skips that row alone.
sqlite::Result<VerificationRecipe> recipe_from_row(sqlite::Statement const& stmt) {
    using ravel::storage::read_text;
    std::string cols[11];
    for (int i = 0; i < 11; ++i) {
        auto value = read_text(stmt, i);
        if (!value) return std::unexpected(value.error());
        cols[i] = std::move(*value);
    }
    VerificationRecipe recipe;
    recipe.id = cols[0];
    recipe.scope.project_key = cols[1];
    recipe.scope.workspace_key = cols[2];
    recipe.label = cols[3];
    recipe.commands = decode_list(cols[4]);
    recipe.kind = cols[5];
    recipe.proves = cols[6];
    recipe.does_not_prove = cols[7];
    recipe.scope.paths = decode_list(cols[8]);
    recipe.scope.symbols = decode_list(cols[9]);
    recipe.source_fingerprint = cols[10];
    return recipe;
}

// Positions follow the SELECT in verified_runtime_proofs_for_repository_version. Only the evidence
// column is read as optional; all seven reads are made before their errors are checked together,
// and none is dereferenced until then.
sqlite::Result<RuntimeProof> runtime_proof_from_row(sqlite::Statement const& stmt) {
    using ravel::storage::read_optional_text;
    using ravel::storage::read_text;
    auto id = read_text(stmt, 0);
    auto command = read_text(stmt, 1);
    auto outcome = read_text(stmt, 2);
    auto scope = read_text(stmt, 3);
    auto evidence = read_optional_text(stmt, 4);
    auto session = read_text(stmt, 5);
    auto recorded = read_text(stmt, 6);
    if (auto error = first_read_error(id, command, outcome, scope, evidence, session, recorded))
        return std::unexpected(*error);
    // The closing true is the verified flag. It is not read from the row because the query already
    // demands verified = 1; a query without that condition could not use this function.
    return RuntimeProof{*id, *command, *outcome, *scope, *evidence, *session, *recorded, true};
}

// A recipe read from the database has its workspace key set even for a project-wide row, where it
// is the empty string. Testing the optional alone would therefore count every stored recipe as a
// workspace one.
bool is_workspace_recipe(VerificationRecipe const& recipe) {
    return recipe.scope.workspace_key && !recipe.scope.workspace_key->empty();
}

// The version columns of a proof row: kind, branch, detached, head, dirty
// generation, workspace generation.
struct VersionColumns {
    std::string kind;
    std::optional<std::string> branch;
    std::int64_t detached = 0;
    std::optional<std::string> head;
    std::optional<std::int64_t> dirty;
    std::int64_t workspace = 0;
};

// Both the insert and the lookup of proofs take their version columns from here, so a proof is
// found again under the version it was stored with. A change to the mapping leaves rows already
// stored under the old one unmatched.
VersionColumns version_columns(VerificationVersion const& version) {
    VersionColumns c;
    c.kind = std::string(version.kind_text());
    c.workspace = to_i64(version.workspace_generation);
    // For any other kind, branch, head and dirty stay null and detached stays 0, whatever the
    // version carries in those fields. The workspace generation is set for every kind.
    if (version.kind == VerificationVersion::Kind::Git) {
        c.branch = version.branch;
        c.detached = version.detached ? 1 : 0;
        c.head = version.head_commit;
        c.dirty = to_i64(version.dirty_generation);
    }
    return c;
}

}  // namespace

// Identifies what a recipe is about, apart from its id and workspace. Paths are sorted in a copy,
// so their order does not matter: kind "test", label "unit" and paths {b, a} give "test", NUL,
// "unit", NUL, "a,b". The NUL keeps kind "ab" with label "c" apart from kind "a" with label "bc".
std::string recipe_shadow_key(VerificationRecipe const& recipe) {
    std::vector<std::string> paths = recipe.scope.paths;
    std::sort(paths.begin(), paths.end());
    return recipe.kind + '\0' + recipe.label + '\0' + join(paths, ",");
}

std::vector<VerificationRecipe> overlay_recipes(std::vector<VerificationRecipe> recipes) {
    return apply_overlay_precedence(std::move(recipes), is_workspace_recipe, recipe_shadow_key);
}

// Gathers rows under the lock, cuts them to the cap and applies the overlay last, on copies and
// with the lock released. A statement that cannot be prepared or bound is logged and gives an
// empty list, dropping anything gathered for earlier paths.
std::vector<VerificationRecipe> PcDatabase::verification_recipes(std::string_view project_key,
                                                                 std::string_view workspace_key,
                                                                 std::vector<std::string> const& paths,
                                                                 std::uint64_t limit) {
    auto const clamped = clamp_limit(limit);
    auto const cap = static_cast<std::size_t>(clamped);
    std::vector<VerificationRecipe> result;
    std::unordered_set<std::string> seen;
    {
        std::lock_guard lock(mutex_);
        auto collect = [&](sqlite::Statement& stmt) -> bool {
            for (;;) {
                auto row = stmt.step();
                if (!row || !*row) break;
                auto recipe = recipe_from_row(stmt);
                if (!recipe) continue;
                // A recipe without paths comes back for every path asked about, and one naming
                // several paths may match more than once. The id set keeps the first occurrence
                // only.
                if (seen.insert(recipe->id).second) result.push_back(std::move(*recipe));
            }
            return true;
        };
        if (paths.empty()) {
            auto stmt = conn_.prepare(fmt::format("{} ORDER BY id LIMIT ?3", kRecipeSelect));
            if (!stmt) {
                log_read_degraded(stmt.error());
                return {};
            }
            if (auto b = stmt->bind_all(project_key, workspace_key, clamped); !b) {
                log_read_degraded(b.error());
                return {};
            }
            collect(*stmt);
        } else {
            // A recipe whose path list is empty, stored as "[]" or as an empty text, applies to
            // every path and so passes the filter too.
            auto stmt = conn_.prepare(fmt::format(
                "{} AND (paths LIKE ?3 OR paths = '[]' OR paths = '') ORDER BY id LIMIT ?4", kRecipeSelect));
            if (!stmt) {
                log_read_degraded(stmt.error());
                return {};
            }
            for (auto const& path : paths) {
                // Each query has the full limit of its own, so the list can overshoot. With a cap
                // of 10, a first path giving 8 recipes still lets the second add up to 10 new
                // ones; the 18 are cut to 10 after the loop.
                if (result.size() >= cap) break;
                (void)stmt->reset();
                if (auto b = stmt->bind_all(project_key, workspace_key, "%" + json_fragment(path) + "%", clamped);
                    !b) {
                    log_read_degraded(b.error());
                    return {};
                }
                collect(*stmt);
            }
        }
    }
    if (result.size() > cap) result.resize(cap);
    return overlay_recipes(std::move(result));
}

// Stores a proof under its id. A second insert with the same id overwrites every other column, the
// version included, so the proof then belongs to the newer version only.
PcResult<void> PcDatabase::insert_runtime_proof_exact(RuntimeProof const& proof, std::string_view project_key,
                                                      std::string_view workspace_key,
                                                      VerificationVersion const& version) {
    if (trim(project_key).empty())
        return std::unexpected(make_error(ErrorClass::Identity, "runtime proof project key is empty"));
    // Checked before the lock is taken, so a refused proof leaves the table as it was.
    if (proof.outcome != "passed" && proof.outcome != "failed" && proof.outcome != "unavailable")
        return std::unexpected(make_error(ErrorClass::Storage, "runtime proof outcome is outside the pinned vocabulary"));
    std::optional<std::string> evidence;
    // The stored verified column follows this value and not proof.verified: a proof marked
    // verified but with a blank reference, or with the outcome "unavailable", is written without
    // evidence and with verified 0, and the lookup passes it over.
    if (proof.outcome != "unavailable" && proof.verified && proof.evidence_ref &&
        !trim(*proof.evidence_ref).empty())
        evidence = durable_evidence_token(proof.session_id, trim(*proof.evidence_ref));
    auto const columns = version_columns(version);
    std::lock_guard lock(mutex_);
    auto r = run_sql(conn_,
                     "INSERT INTO pc_runtime_proofs (id, project_key, workspace_key, command_or_check, outcome, scope, "
                     "evidence_ref, session_id, verified, version_kind, branch, detached, head_commit, "
                     "dirty_generation, workspace_generation, provenance_complete, recorded_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 1, ?16) "
                     "ON CONFLICT(id) DO UPDATE SET project_key = excluded.project_key, "
                     "workspace_key = excluded.workspace_key, command_or_check = excluded.command_or_check, "
                     "outcome = excluded.outcome, scope = excluded.scope, evidence_ref = excluded.evidence_ref, "
                     "session_id = excluded.session_id, verified = excluded.verified, "
                     "version_kind = excluded.version_kind, branch = excluded.branch, detached = excluded.detached, "
                     "head_commit = excluded.head_commit, dirty_generation = excluded.dirty_generation, "
                     "workspace_generation = excluded.workspace_generation, provenance_complete = 1, "
                     "recorded_at = excluded.recorded_at",
                     proof.id, project_key, workspace_key, proof.command_or_check, proof.outcome, proof.scope, evidence,
                     proof.session_id, std::int64_t{evidence ? 1 : 0}, columns.kind, columns.branch, columns.detached,
                     columns.head, columns.dirty, columns.workspace, proof.recorded_at);
    if (!r) return std::unexpected(sqlite_error(r.error()));
    return {};
}

// Returns proofs whose version columns all match, newest first, with the id deciding ties.
// Verified means backed by evidence, not successful: a "failed" proof with evidence is returned as
// well, so callers must look at the outcome.
std::vector<RuntimeProof> PcDatabase::verified_runtime_proofs_for_repository_version(
    std::string_view project_key, std::string_view workspace_key, VerificationVersion const& version,
    std::uint64_t limit) {
    if (limit == 0 || trim(project_key).empty()) return {};
    auto const columns = version_columns(version);
    std::vector<RuntimeProof> proofs;
    std::lock_guard lock(mutex_);
    // Branch, head and dirty generation are compared with IS because they can be null, and in SQL
    // null = null is not true. With a plain = no proof of a version outside Git would ever match.
    auto stmt = conn_.prepare(
        "SELECT id, command_or_check, outcome, scope, evidence_ref, session_id, recorded_at FROM pc_runtime_proofs "
        "WHERE project_key = ?1 AND workspace_key = ?2 AND version_kind = ?3 AND branch IS ?4 AND detached = ?5 "
        "AND head_commit IS ?6 AND dirty_generation IS ?7 AND workspace_generation = ?8 AND provenance_complete = 1 "
        "AND verified = 1 AND evidence_ref IS NOT NULL AND TRIM(evidence_ref) != '' "
        "ORDER BY recorded_at DESC, id LIMIT ?9");
    if (!stmt) {
        log_read_degraded(stmt.error());
        return proofs;
    }
    if (auto b = stmt->bind_all(project_key, workspace_key, columns.kind, columns.branch, columns.detached,
                                columns.head, columns.dirty, columns.workspace, clamp_limit(limit));
        !b) {
        log_read_degraded(b.error());
        return proofs;
    }
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        // A row that does not decode is left out, and the rows after it are still read.
        if (auto proof = runtime_proof_from_row(*stmt)) proofs.push_back(std::move(*proof));
    }
    return proofs;
}

}  // namespace ravel::project_context::storage
