/*
 * Collects the notes that may matter to a prompt, then reads the vault's manifest and journal
 * beside them. gather runs four lookups into one map keyed by row id: paths, search terms,
 * backlinks of what those two found, and top landmines. A note found several times stays one
 * entry, and insert_or_promote keeps its strongest reason. The order matters, because backlinks
 * are followed from the map as the first two lookups left it.
 */
#include "recall/enricher/gather.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "recall/enricher/entity_extraction.h"
#include "recall/vault/calendar.h"
#include "recall/vault/vault.h"

namespace ravel::recall::enricher {

namespace {

constexpr std::int64_t kPathLimit = 25;
constexpr std::int64_t kTermHitLimit = 25;
constexpr std::size_t kBacklinkLimit = 25;
constexpr std::int64_t kAlwaysOnLandmines = 5;
constexpr std::size_t kTermsPerKind = 15;

// A regular file's whole text; none when it is missing, not regular or unreadable.
std::optional<std::string> read_vault_text(fs::path const& path) {
    // The error code overload turns a failed check into false instead of an exception. Text that
    // is not valid UTF-8 counts as unreadable too.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> read_journal(fs::path const& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    auto const today = today_utc();
    // Going through sys_days lets the subtraction cross month and year ends: 1 March gives the
    // last day of February.
    auto const yesterday = Date{std::chrono::sys_days(today) - std::chrono::days(1)};
    std::string text;
    if (auto day = read_vault_text(folder / (format_date(today) + ".md"))) text += "## Journal — today\n\n" + *day + "\n";
    if (auto day = read_vault_text(folder / (format_date(yesterday) + ".md")))
        text += "\n## Journal — yesterday\n\n" + *day + "\n";
    if (text.empty()) return std::nullopt;
    return text;
}

// The search terms: the first identifiers, then tag terms not already there
// (ignoring ASCII case).
std::vector<std::string> search_terms(Entities const& entities) {
    // At most 15 identifiers and 15 tag terms are taken. Identifiers come first, so they have
    // first claim on the hit budget in gather.
    std::vector<std::string> terms(entities.identifiers.begin(),
                                   entities.identifiers.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(kTermsPerKind, entities.identifiers.size())));
    for (std::size_t i = 0; i < entities.terms.size() && i < kTermsPerKind; ++i) {
        auto const lowered = to_lower_ascii(entities.terms[i]);
        bool const known = std::any_of(terms.begin(), terms.end(),
                                       [&](std::string const& t) { return to_lower_ascii(t) == lowered; });
        if (!known) terms.push_back(entities.terms[i]);
    }
    return terms;
}

}  // namespace

void insert_or_promote(CandidateMap& map, Candidate candidate) {
    // The candidate is passed as an lvalue, so insertion copies it. Reason and detail change
    // together: a note stored as MatchedTerm (3) and found again as AlwaysOnLandmine (1) takes
    // both, while a later LinkedFrom (4) changes nothing.
    auto [it, inserted] = map.try_emplace(candidate.note.row_id, candidate);
    if (inserted || candidate.reason >= it->second.reason) return;
    it->second.reason = candidate.reason;
    it->second.detail = std::move(candidate.detail);
}

std::string sanitize_fts_query(std::string_view term) {
    // Dropping inner quotes keeps a term from ending its phrase early: foo"bar becomes "foobar".
    std::string unquoted;
    for (char c : term)
        if (c != '"') unquoted += c;
    auto const trimmed = trim(unquoted);
    if (trimmed.empty()) return {};
    return "\"" + std::string(trimmed) + "\"";
}

RecallResult<GatherResult> gather(Database& db, Vault const& vault, std::int64_t vault_id, Entities const& entities) {
    CandidateMap map;
    if (!entities.paths.empty()) {
        for (auto& note : TRY(index::notes_by_path_overlap(db, vault_id, entities.paths, kPathLimit))) {
            auto const reason = note.note_type == "landmine" ? MatchReason::LandmineOnPath : MatchReason::TouchesPath;
            insert_or_promote(map, Candidate{std::move(note), reason, entities.paths.front()});
        }
    }

    std::int64_t hits = 0;
    for (auto const& term : search_terms(entities)) {
        if (hits >= kTermHitLimit) break;
        auto const query = sanitize_fts_query(term);
        if (query.empty()) continue;
        // The budget is shared by the terms: after 10 hits the next one may bring 15. A note found
        // by two terms counts twice; a rejected term uses nothing.
        auto found = index::search_notes_fts(db, vault_id, query, kTermHitLimit - hits);
        if (!found) {
            spdlog::debug("[recall.gather] fts term {} rejected: {}", debug_quote(query), found.error().message());
            continue;
        }
        for (auto& note : *found) {
            insert_or_promote(map, Candidate{std::move(note), MatchReason::MatchedTerm, term});
            ++hits;
        }
    }

    // Backlinks one level deep, from what the path and term steps found.
    std::vector<std::pair<std::int64_t, std::string>> snapshot;
    // The ids are copied first because the loop below adds to the map; walking the map itself
    // could reach the new notes and follow links deeper.
    for (auto const& [row_id, candidate] : map) snapshot.emplace_back(row_id, candidate.note.note_id);
    std::size_t links = 0;
    for (auto const& [row_id, note_id] : snapshot) {
        if (links >= kBacklinkLimit) break;
        for (auto& note : TRY(index::backlinks_of(db, row_id))) {
            if (links >= kBacklinkLimit) break;
            insert_or_promote(map, Candidate{std::move(note), MatchReason::LinkedFrom, note_id});
            ++links;
        }
    }

    for (auto& note : TRY(index::top_landmines(db, vault_id, kAlwaysOnLandmines)))
        insert_or_promote(map, Candidate{std::move(note), MatchReason::AlwaysOnLandmine, "always-on landmine"});

    GatherResult out;
    out.candidates.reserve(map.size());
    for (auto& [row_id, candidate] : map) out.candidates.push_back(std::move(candidate));
    // The map was walked in row id order, so notes with equal reason and title stay in that order.
    std::stable_sort(out.candidates.begin(), out.candidates.end(), [](Candidate const& a, Candidate const& b) {
        if (a.reason != b.reason) return a.reason < b.reason;
        return a.note.title < b.note.title;
    });
    out.manifest = read_vault_text(vault.root() / "MANIFEST.md");
    out.journal = read_journal(vault.root() / "journal");
    return out;
}

}  // namespace ravel::recall::enricher
