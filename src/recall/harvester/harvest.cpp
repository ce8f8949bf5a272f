/*
 * Takes one commit from the repository to a note in the vault, and records the result in the
 * index, the journal and recall_harvests. Cheap checks come first, so duplicates and skipped
 * commits cost no model call. The recall_harvests row is both the record and what
 * already_harvested looks up, so a logged commit is not harvested again. An error returned on the
 * way leaves no such row, and a later call with the same commit starts over.
 */
#include "recall/harvester/harvest.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/time_format.h"
#include "json/json.h"
#include "recall/git/commit_reader.h"
#include "recall/harvester/classify.h"
#include "recall/harvester/dedupe.h"
#include "recall/harvester/fidelity.h"
#include "recall/harvester/generate.h"
#include "recall/index/db_access.h"
#include "recall/index/index_recovery.h"
#include "recall/index/index_store.h"
#include "recall/llm_client.h"
#include "recall/vault/vault.h"
#include "settings/recall_config.h"

namespace ravel::recall::harvester {

namespace {

constexpr std::chrono::seconds kHarvestTimeout{30};

// An integer of one row (COUNT(*) and the like).
RecallResult<std::int64_t> count_of(Database& db, std::string_view sql, auto const&... args) {
    // Declared before the statement, so the statement is destroyed before the lock is released.
    // The lock ends with this function and is not held during the model call.
    auto guard = TRY(lock_database(db));
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_failure(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    // A query that yields no row counts as 0.
    return *row ? stmt->column_int64(0) : 0;
}

// The note's path for the index: relative to the vault folder when it lies
// under it, else as written.
std::filesystem::path index_path(Vault const& vault, std::filesystem::path const& written) {
    // Works on the text of the paths and does not look at the disk. With root "/v",
    // "/v/notes/a.md" becomes "notes/a.md"; "/w/a.md" would become "../w/a.md" and is kept as
    // written. The relative form matters because dedupe later hands indexed paths back to the
    // vault.
    auto relative = written.lexically_relative(vault.root());
    if (relative.empty() || *relative.begin() == "..") return written;
    return relative;
}

// A hash shorter than seven characters is returned whole.
std::string short_hash(std::string const& hash) { return hash.substr(0, 7); }

}  // namespace

// Gives an empty text when the field that applies was not set.
std::string HarvestResult::label() const { return skipped ? skip_reason.value_or("") : outcome.value_or(""); }

HarvestResult skipped_result(std::string commit_hash, std::string reason) {
    HarvestResult r;
    r.commit_hash = std::move(commit_hash);
    r.skip_reason = std::move(reason);
    r.skipped = true;
    return r;
}

// The project is part of the key, so the same commit can be harvested for another project.
RecallResult<bool> already_harvested(Database& db, std::string const& project_path, std::string const& commit_hash) {
    return TRY(count_of(db, "SELECT COUNT(*) FROM recall_harvests WHERE project_path = ?1 AND commit_hash = ?2",
                        project_path, commit_hash)) > 0;
}

// A free id is kept as it is; a taken one, such as "cache-race", gets a time stamp after a hyphen.
// Ids are compared within one vault, so two vaults may hold the same one.
RecallResult<std::string> make_unique_slug(Database& db, std::int64_t vault_id, std::string const& note_id) {
    if (TRY(count_of(db, "SELECT COUNT(*) FROM recall_notes WHERE vault_id = ?1 AND note_id = ?2", vault_id,
                     note_id)) == 0)
        return note_id;
    return fmt::format("{}-{}", note_id, utc_digits_stamp());
}

// Reports failure only as a warning, since the note is already written by the time a harvest is
// logged. The note must have been ingested before the call, or its row cannot be found.
void log_harvest(Database& db, std::string const& project_path, HarvestResult const& result,
                 std::optional<std::string> const& note_id) {
    std::string const now = rfc3339_utc();
    Json flagged = Json::array();
    for (auto const& token : result.flagged_tokens) flagged.push_back(token);
    std::optional<std::int64_t> row_id;
    // Best effort: if the lock, the query or the row is missing, row_id stays empty and the
    // harvest is still logged. The guard ends with this block, before the insert takes the lock
    // again.
    if (note_id) {
        if (auto guard = db.lock()) {
            auto stmt = guard->conn().prepare(
                "SELECT n.id FROM recall_notes n JOIN recall_vaults v ON v.id = n.vault_id "
                "WHERE v.project_path = ?1 AND n.note_id = ?2");
            if (stmt && stmt->bind_all(project_path, *note_id)) {
                auto row = stmt->step();
                if (row && *row) row_id = stmt->column_int64(0);
            }
        }
    }
    // One column serves both outcomes: "flagged" or "clean" for a note, the reason such as
    // "docs-only" for a skipped commit.
    auto const status = result.fidelity_status ? result.fidelity_status : result.skip_reason;
    // Wrapped in a lambda so that TRY can return an error inside a void function and one warning
    // covers the failures.
    auto inserted = [&]() -> RecallResult<void> {
        auto guard = TRY(lock_database(db));
        auto stmt = guard->prepare(
            "INSERT INTO recall_harvests (project_path, session_id, commit_hash, occurred_at, note_id, "
            "fidelity_status, flagged_tokens, model_used, cost_usd) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        auto bound = stmt->bind_all(project_path, result.commit_hash, now, row_id, status, dump_json(flagged),
                                    result.model_used, result.cost_usd);
        if (!bound) return std::unexpected(db_failure(bound.error()));
        if (auto ran = stmt->run(); !ran) return std::unexpected(db_failure(ran.error()));
        return {};
    }();
    if (!inserted) spdlog::warn("[recall.harvest] failed to log harvest row: {}", inserted.error().text);
}

// Produces a line such as "- `1a2b3c4` — added: [[cache-race]] — Cache race".
RecallResult<void> journal::append(Vault const& vault, Date date, std::string_view short_hash, Note const& note,
                                   std::string_view event) {
    TRY(vault.append_journal(date, fmt::format("- `{}` — {}: [[{}]] — {}", short_hash, event, note.id, note.title)));
    return {};
}

RecallResult<HarvestResult> harvest_commit(Database& db, Vault const& vault, std::string const& project_path,
                                           std::filesystem::path const& repo_dir, LlmClient& client,
                                           std::string const& api_key, RecallConfig const& config,
                                           std::string const& head) {
    // Read before the duplicate check because that check uses the hash of the commit found, not
    // the text given as head.
    auto const commit = TRY(show_commit(repo_dir, head));
    if (TRY(already_harvested(db, project_path, commit.hash))) return skipped_result(commit.hash, "duplicate");
    auto const classification = classify(commit);
    if (auto const* reason = std::get_if<SkipReason>(&classification)) {
        auto skipped = skipped_result(commit.hash, std::string(skip_reason_text(*reason)));
        // Logging the skip makes a later call for this commit end as "duplicate". Duplicates
        // themselves are not logged, as their row exists.
        log_harvest(db, project_path, skipped, std::nullopt);
        return skipped;
    }

    LlmRequest request{config.harvester_provider, config.harvester_model, std::string(kHarvesterSystemPrompt),
                       render_user_payload(commit), config.harvester_thinking, kHarvestTimeout, true};
    auto const answer = TRY(client.call(std::move(request), api_key));
    // The SkipReason case has returned above, so the variant holds a NoteType here.
    auto note = TRY(build_note(commit, std::get<NoteType>(classification), TRY(parse_response(answer.text))));

    auto const fidelity = check(note.body, commit);
    // A flagged note is kept with less trust, not rejected.
    if (fidelity.is_flagged) note.trust = Trust::Medium;

    auto const vault_id = TRY(index::ensure_vault_row(db, project_path, vault.root(), false));
    std::string const location = commit.files.empty() ? commit.subject : commit.files.front().path;
    auto const decision = TRY(decide(db, vault, vault_id, note, commit.hash, location));
    // Optional so that the mark can be ended by reset once vault and index have both been changed,
    // before the journal is written. If a step in between returns an error, leaving the function
    // destroys it.
    std::optional<index::IndexChangeMark> mark;
    mark.emplace(vault);

    // For a recurrence this becomes the existing note, since the new one is not written.
    Note named = note;  // the note the journal and the record name
    std::string outcome;
    std::string event;
    // The id is settled before writing, because file and index must carry the same one. Ingesting
    // follows the write, as it needs the path that write_note returns.
    auto write_new = [&]() -> RecallResult<void> {
        note.id = TRY(make_unique_slug(db, vault_id, note.id));
        auto const written = TRY(vault.write_note(note));
        TRY(index::ingest_note(db, vault_id, note, index_path(vault, written)));
        named = note;
        return {};
    };
    if (std::holds_alternative<NewNote>(decision)) {
        TRY(write_new());
        outcome = "created";
        event = "added";
    } else if (auto const* recurrence = std::get_if<Recurrence>(&decision)) {
        // The generated text is dropped here; the existing note gains an occurrence and is
        // ingested again so the index follows the file.
        auto const updated =
            TRY(apply_recurrence(vault, recurrence->file_path, recurrence->occurrence, recurrence->escalate_severity));
        TRY(index::ingest_note(db, vault_id, updated, recurrence->file_path));
        named = updated;
        outcome = event = "recurrence";
    } else {
        auto const& supersede = std::get<Supersede>(decision);
        // The old note is marked and ingested first, then the new one is written.
        TRY(apply_supersede(vault, supersede.file_path));
        auto const old = TRY(vault.read_note(supersede.file_path));
        TRY(index::ingest_note(db, vault_id, old.note, supersede.file_path));
        // Must be added before write_new, or the link would be in neither the file nor the index.
        note.links.push_back(fmt::format("[[{}]]", supersede.note_id));
        TRY(write_new());
        outcome = event = "superseded";
    }
    // The journal result is discarded below, so a failed journal line does not undo a finished
    // harvest.
    mark.reset();
    (void)journal::append(vault, today_utc(), short_hash(commit.hash), named, event);

    HarvestResult result;
    result.commit_hash = commit.hash;
    result.flagged_tokens = fidelity.flagged_tokens;
    result.note_id = named.id;
    result.outcome = outcome;
    result.fidelity_status = fidelity.is_flagged ? "flagged" : "clean";
    // Taken from the answer, not from the configured model name.
    result.model_used = answer.model;
    result.cost_usd = answer.cost_usd;
    log_harvest(db, project_path, result, named.id);
    return result;
}

}  // namespace ravel::recall::harvester
