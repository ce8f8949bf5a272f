/*
 * Compares a new note with indexed notes that share a source path, and updates existing notes in
 * the vault. decide changes nothing itself; its answer tells the caller which apply function to
 * use. Those read the note, alter it and write it back without touching the index, so the caller
 * must ingest the returned state.
 */
#include "recall/harvester/dedupe.h"

#include <algorithm>

#include "core/text.h"
#include "recall/index/query.h"
#include "recall/vault/calendar.h"
#include "recall/vault/recall_text.h"
#include "recall/vault/vault.h"

namespace ravel::recall::harvester {

namespace {

constexpr std::int64_t kCandidateLimit = 25;
constexpr double kSimilarityThreshold = 0.6;

// Shared words divided by the words of both sets together. {fix, cache, race} and {cache, race,
// lock} share 2 of 4, giving 0.5. The early return also avoids dividing zero by zero.
double jaccard(std::set<std::string> const& a, std::set<std::string> const& b) {
    if (a.empty() || b.empty()) return 0;
    std::size_t shared = 0;
    for (auto const& token : a) shared += b.count(token);
    return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

}  // namespace

std::set<std::string> tokenize_title(std::string_view title) {
    std::set<std::string> tokens;
    auto const lowered = to_lower_ascii(title);
    for (auto word : runs_of(lowered, is_letter_or_digit))
        if (word.size() >= 3) tokens.emplace(word);
    return tokens;
}

RecallResult<DedupeDecision> decide(Database& db, Vault const& vault, std::int64_t vault_id, Note const& note,
                                    std::string const& commit, std::string const& location) {
    if (note.source_paths.empty()) return NewNote{};
    auto const candidates = TRY(index::notes_by_path_overlap(db, vault_id, note.source_paths, kCandidateLimit));
    if (candidates.empty()) return NewNote{};
    auto const mine = tokenize_title(note.title);
    index::IndexedNote const* best = nullptr;
    double best_score = 0;
    for (auto const& candidate : candidates) {
        // The same id counts as a full match whatever the titles say, and ends the search.
        if (candidate.note_id == note.id) {
            best = &candidate;
            best_score = 1.0;
            break;
        }
        double const score = jaccard(mine, tokenize_title(candidate.title));
        // The first candidate is taken even at score 0, so best is set after the loop; a tie keeps
        // the earlier candidate.
        if (!best || score > best_score) {
            best = &candidate;
            best_score = score;
        }
    }
    // A shared path with a title below the threshold means replacement, even at score 0. Three
    // shared words of five give exactly 0.6 and count as a recurrence.
    if (best_score < kSimilarityThreshold) return Supersede{best->note_id, best->file_path};
    auto const existing = TRY(vault.read_note(best->file_path));
    // Counts the occurrences before this one is added, so the third one recorded escalates.
    return Recurrence{best->note_id, best->file_path, PriorOccurrence{commit, today_utc(), location},
                      existing.note.prior_occurrences.size() >= 2};
}

RecallResult<Note> apply_supersede(Vault const& vault, std::filesystem::path const& relative) {
    auto note = TRY(vault.read_note(relative)).note;
    note.status = Status::Superseded;
    note.last_verified = today_utc();
    TRY(vault.write_note(note));
    return note;
}

RecallResult<Note> apply_recurrence(Vault const& vault, std::filesystem::path const& relative,
                                    PriorOccurrence occurrence, bool escalate) {
    auto note = TRY(vault.read_note(relative)).note;
    note.prior_occurrences.push_back(std::move(occurrence));
    note.last_verified = today_utc();
    if (escalate && note.severity != "recurring") note.severity = "recurring";
    TRY(vault.write_note(note));
    return note;
}

}  // namespace ravel::recall::harvester
