/*
 * Fills a project's recall vault with starter notes and brings the index up to date with them.
 * run_cold_start opens the vault, ingests existing project files, analyzes the git log, writes
 * pattern and landmine notes from it, generates the manifest and re-indexes last.
 * write_and_index_decision follows the same frame for a single decision note. The seed writers
 * build notes with seeded_note and store them through write_if_absent, so their counts cover new
 * notes only. An error ends a run early and leaves the files written so far in place.
 */
#include "recall/seed/cold_start.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "recall/index/index_recovery.h"
#include "recall/index/index_store.h"
#include "recall/seed/git_hotspots.h"
#include "recall/seed/ingest_existing.h"
#include "recall/seed/manifest_starter.h"
#include "recall/vault/slug.h"
#include "recall/vault/vault.h"

namespace ravel::recall::seed {

namespace {

// These limits cut lists that analyze_log has already sorted by descending count, so the strongest
// pairs and hotspots are the ones kept.
constexpr std::size_t kCochangeNotes = 25;
constexpr std::size_t kHotspotNotes = 10;
constexpr std::size_t kManifestLandmineTitles = 5;

// Sets the fields all seeds share, with one date for both discovery and last verification. Source
// paths and prior occurrences are left for the caller to add.
Note seeded_note(std::string id, NoteType type, Trust trust, std::string label, std::vector<std::string> tags,
                 std::string title, std::string body, Date today) {
    Note n;
    n.id = std::move(id);
    n.note_type = type;
    n.trust = trust;
    n.trust_label = std::move(label);
    n.tags = std::move(tags);
    n.title = std::move(title);
    n.body = std::move(body);
    n.discovered = n.last_verified = today;
    return n;
}

}  // namespace

RecallResult<bool> write_if_absent(Vault const& vault, Note const& note) {
    auto const path = TRY(vault.resolve(TRY(note_relative_path(note))));
    struct ::stat st {};
    // Only existence counts; contents are not compared. An edited note therefore survives another
    // run, and a seed with newer commit counts does not refresh an old file.
    if (::stat(path.c_str(), &st) == 0) return false;
    TRY(vault.write_note(note));
    return true;
}

RecallResult<std::size_t> write_cochange_seeds(
    Vault const& vault, std::vector<std::tuple<std::string, std::string, std::uint32_t>> const& pairs) {
    // Read once, so all notes of a run carry the same date even if it passes midnight.
    auto const today = today_utc();
    std::size_t written = 0;
    for (std::size_t i = 0; i < pairs.size() && i < kCochangeNotes; ++i) {
        // analyze_log builds pairs from a sorted set, so a sorts before b whatever order git
        // listed them in. The id thus stays the same between runs, and the changing count n
        // appears only in the body.
        auto const& [a, b, n] = pairs[i];
        auto note = seeded_note(
            fmt::format("pattern-cochange-{}-{}", slugify(a), slugify(b)), NoteType::Pattern, Trust::Inferred,
            "seeded:cochange", {"seed", "seeded:cochange", "pattern"}, fmt::format("`{}` and `{}` change together", a, b),
            fmt::format("## What\n\n`{}` and `{}` were committed together **{}** times in recent history. Whenever "
                        "you touch one, check whether the other needs a matching change.\n\n_This note was seeded "
                        "automatically from `git log` co-change analysis (trust: inferred). The Harvester will "
                        "supersede it when a real commit produces a more specific note._\n",
                        a, b, n),
            today);
        note.source_paths = {a, b};
        // A failed write returns from the function at once; a note that already exists is merely
        // not counted.
        if (TRY(write_if_absent(vault, note))) ++written;
    }
    return written;
}

RecallResult<std::size_t> write_hotspot_landmine_seeds(
    Vault const& vault, std::vector<std::pair<std::string, std::uint32_t>> const& hotspots) {
    auto const today = today_utc();
    std::size_t written = 0;
    for (std::size_t i = 0; i < hotspots.size() && i < kHotspotNotes; ++i) {
        auto const& [p, n] = hotspots[i];
        auto note = seeded_note(
            fmt::format("landmine-hotspot-{}", slugify(p)), NoteType::Landmine, Trust::Inferred,
            "seeded:hotspot-bugfix", {"seed", "seeded:hotspot-bugfix", "landmine"},
            fmt::format("`{}` is a recurrent bugfix hotspot", p),
            fmt::format("## What\n\n`{}` has received **{}** bugfix commits in the recent history walked at seed "
                        "time. Treat changes here with care; a future spec touching this path should verify which "
                        "bug class kept biting.\n\n_Seeded from `git log` bugfix-cluster analysis (trust: inferred). "
                        "Superseded when a real harvest run produces a specific landmine note._\n",
                        p, n),
            today);
        note.source_paths = {p};
        // One occurrence is recorded per hotspot, however many commits were counted: a path with 7
        // bugfix commits gets a single entry, and the 7 appears only in the body.
        note.prior_occurrences = {PriorOccurrence{fmt::format("seeded-{}", utc_digits_stamp()), today, p}};
        if (TRY(write_if_absent(vault, note))) ++written;
    }
    return written;
}

RecallResult<bool> write_decision_seed(Vault const& vault, std::string_view title, std::string const& body) {
    // The trimmed title serves as both the note's title and the source of its id. A title of
    // blanks alone becomes "First feature", so neither is ever empty.
    auto trimmed = std::string(trim(title));
    if (trimmed.empty()) trimmed = "First feature";
    auto note = seeded_note(fmt::format("decision-{}", slugify(trimmed)), NoteType::Decision, Trust::Seeded,
                            "seeded:first-feature", {"seed", "seeded:first-feature", "decision"}, trimmed, body,
                            today_utc());
    return write_if_absent(vault, note);
}

RecallResult<bool> write_and_index_decision(Database& db, std::string const& project_path, std::string_view title,
                                            std::string const& body) {
    auto const folder = fs::path(project_path) / ".recall";
    auto const vault = TRY(Vault::open_or_create(folder));
    auto const vault_id = TRY(index::ensure_vault_row(db, project_path, folder, false));
    // Constructed before the first write and destroyed on return, so it spans both the file change
    // and the re-indexing, also when a TRY leaves early.
    index::IndexChangeMark const mark(vault);
    auto const written = TRY(write_decision_seed(vault, title, body));
    // Runs even when the note already existed, so the index also picks up other changes in the
    // vault.
    TRY(index::reindex_vault(db, vault_id, vault));
    return written;
}

RecallResult<SeedReport> run_cold_start(Database& db, std::filesystem::path const& project, RecallConfig const& config,
                                        std::string const& api_key, LlmClient* client) {
    auto const started = std::chrono::steady_clock::now();
    auto const folder = project / ".recall";
    auto const vault = TRY(Vault::open_or_create(folder));
    auto const vault_id = TRY(index::ensure_vault_row(db, path_text(project), folder, false));
    index::IndexChangeMark const mark(vault);
    // Comes before the manifest step, which needs the rules text collected here.
    auto const ingested = TRY(ingest(project, vault));
    // A git log that fails or runs out of time gives an empty report, and seeding goes on without
    // git notes. Only a failure to start git is an error that ends the run.
    auto const hotspots = TRY(analyze(project, HotspotConfig{500, 25, 5, 3, 2}));
    SeedReport report;
    report.seeded_cochange_patterns = TRY(write_cochange_seeds(vault, hotspots.cochange_pairs));
    report.seeded_hotspot_landmines = TRY(write_hotspot_landmine_seeds(vault, hotspots.bugfix_hotspots));
    // The landmine titles come from the hotspot list, not from the notes just written, so on a
    // repeated run the manifest input still names hotspots whose notes already existed.
    ManifestInput input{ingested.rules_text, read_project_manifest_summary(project), {}};
    for (std::size_t i = 0; i < hotspots.bugfix_hotspots.size() && i < kManifestLandmineTitles; ++i)
        input.landmine_titles.push_back(fmt::format("Recurring bugfixes on `{}`", hotspots.bugfix_hotspots[i].first));
    report.manifest_outcome = std::string(TRY(generate(vault, input, client, api_key, config)).label());
    // Must follow all the writing steps, so that the index covers what they put in the vault.
    report.notes_indexed = TRY(index::reindex_vault(db, vault_id, vault)).notes_indexed;
    report.ingest_existing_memory_files = ingested.memory_files;
    report.ingest_adrs = ingested.adrs;
    // Measured with the steady clock, which changes to the system time do not affect, and includes
    // the re-indexing.
    report.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return report;
}

}  // namespace ravel::recall::seed
