// Recall's hot paths beside their floors: parsing a 4 KB note beside a bare
// libyaml read of its front matter; re-indexing 1,000 note files beside
// plain inserts of the same rows in one transaction; enriching a prompt over
// 2,000 indexed notes with a journal (the model's answer given in-process)
// beside one FTS5 MATCH.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "documentation/yaml_tree.h"
#include "recall/enricher/enrich.h"
#include "recall/index/index_store.h"
#include "recall/llm_client.h"
#include "recall/vault/vault.h"
#include "settings/recall_config.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace ravel::recall;

// Each benchmark of the application's note handling is paired with a smaller one that does only
// the underlying library work. bench_note() makes predictable notes, BenchVault writes them as
// files beside a new database, and index::reindex_vault brings them into the tables that are
// searched. The two benchmarks over 2,000 notes share one fixture, which is written and indexed
// once before their loops. This front matter serves the parsing pair: whole inside a note for one,
// alone for the other.
std::string const kFrontMatter =
    "id: db-lock-order\ntype: landmine\nproject: null\nstatus: active\ntrust: high\nseverity: recurring\n"
    "discovered: 2025-01-02\nlast_verified: 2025-03-04\nsource_paths:\n  - src/db/pool.rs\n  - src/db/lock.rs\n"
    "source_commits:\n  - 0123456789abcdef0123456789abcdef01234567\nprior_occurrences:\n"
    "  - {commit: c0ffee, date: 2025-02-01, location: src/db/pool.rs}\nlinks: []\ntags: [db, locks, \"a: b\"]\n";

// Whole sentences of 72 bytes are added until the size is reached, so the text may run past it by
// up to 71 bytes, plus the last newline. For 4096 the result has between 4,097 and 4,168 bytes.
std::string note_text(std::size_t bytes) {
    std::string text = "---\n" + kFrontMatter + "---\n\n# Lock order in the pool\n\n";
    while (text.size() < bytes) text += "The pool takes the table lock before the row lock; see [[pool-design]]. ";
    return text + "\n";
}

void BM_ParseNote4K(benchmark::State& state) {
    auto const text = note_text(4096);
    for (auto _ : state) benchmark::DoNotOptimize(parse_note(text, "fallback"));
    // Uses the real length of the text, which is a little more than 4,096.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNote4K);

void BM_LibyamlFrontMatterOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(documentation::parse_yaml(kFrontMatter));
}
BENCHMARK(BM_LibyamlFrontMatterOnly);

// Everything but the dates follows from i, so BM_PlainInserts1000 can build the same notes in
// memory that BM_ReindexVault1000 reads from files. The link wraps at 1,000: note 999 points to
// note-0000, and in the larger vault note 1500 points to note-0501. "Pooling" stands in every
// body, which makes it a term that BM_OneFtsMatch2000 finds throughout the vault.
Note bench_note(int i, NoteType type) {
    Note n;
    n.id = fmt::format("note-{:04}", i);
    n.note_type = type;
    n.trust = Trust::High;
    n.discovered = n.last_verified = today_utc();
    n.title = fmt::format("Note {} about module {}", i, i % 37);
    n.body = fmt::format("Module {} keeps its lock order; see [[note-{:04}]]. Pooling term{} appears here.\n", i % 37,
                         (i + 1) % 1000, i % 50);
    n.source_paths = {fmt::format("src/m{}/file{}.rs", i % 37, i % 11)};
    n.tags = {fmt::format("m{}", i % 37), "lock"};
    return n;
}

// A project folder with a database file and a vault of count notes.
struct BenchVault {
    // The order of the members matters: the database and the vault live in this folder, and
    // vault_id needs both of them. Destruction runs the other way, so the folder goes last.
    test::TempDir dir;
    std::shared_ptr<Database> db = *Database::open((dir / "ravelthorn.db").string());
    Vault vault = *Vault::open_or_create(dir / "project/.recall");
    std::int64_t vault_id = *index::ensure_vault_row(*db, (dir / "project").string(), vault.root(), false);

    // Writes files only. The notes reach the database when reindex_vault is called, as
    // EnrichFixture and BM_ReindexVault1000 do.
    BenchVault(int count, NoteType type) {
        for (int i = 0; i < count; ++i) (void)vault.write_note(bench_note(i, type));
    }
};

void BM_ReindexVault1000(benchmark::State& state) {
    BenchVault v(1000, NoteType::Pattern);
    for (auto _ : state) {
        // The files do not change between iterations, so from the second one on the index already
        // holds these notes.
        auto report = index::reindex_vault(*v.db, v.vault_id, v.vault);
        if (!report || report->notes_indexed != 1000) state.SkipWithError("reindex failed");
    }
}
BENCHMARK(BM_ReindexVault1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same note rows and full-text rows inserted by plain SQL in
// one transaction (no files read, no child rows).
void BM_PlainInserts1000(benchmark::State& state) {
    // An empty vault is enough: only its row in the database is needed, for the vault_id of the
    // inserted notes.
    BenchVault v(0, NoteType::Pattern);
    std::vector<Note> notes;
    for (int i = 0; i < 1000; ++i) notes.push_back(bench_note(i, NoteType::Pattern));
    for (auto _ : state) {
        auto guard = *v.db->lock();
        auto& conn = guard.conn();
        (void)conn.execute_batch("BEGIN; DELETE FROM recall_notes_fts; DELETE FROM recall_notes;");
        for (auto const& n : notes) {
            auto insert = conn.prepare_cached(
                "INSERT INTO recall_notes (vault_id, note_id, type, title, status, trust, severity, discovered_at, "
                "last_verified_at, file_path, body_hash) VALUES (?1, ?2, 'pattern', ?3, 'active', 'high', NULL, "
                "'2025-01-01', '2025-01-01', ?4, ?5)");
            (void)insert->bind_all(v.vault_id, n.id, n.title, "notes/patterns/" + n.id + ".md", n.body_hash());
            (void)insert->run();
            // Must directly follow the note's insert, because last_insert_rowid() has to be that
            // of the note. The shared number is what BM_OneFtsMatch2000 joins on (f.rowid = n.id).
            auto fts = conn.prepare_cached("INSERT INTO recall_notes_fts(rowid, title, body) VALUES (?1, ?2, ?3)");
            (void)fts->bind_all(conn.last_insert_rowid(), n.title, n.body);
            (void)fts->run();
        }
        (void)conn.execute_batch("COMMIT;");
    }
}
BENCHMARK(BM_PlainInserts1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Stands in for the model without any request: answers at once, keeping
// none of the offered notes.
struct InstantClient final : LlmClient {
    // The empty selection comes back without any waiting, so the enrichment's time is that of the
    // local work around the model call.
    RecallResult<LlmResponse> call(LlmRequest request, std::string const&) override {
        return LlmResponse{R"({"selected": []})", request.model, request.provider, 0, 0, 0};
    }
};

struct EnrichFixture {
    BenchVault v{2000, NoteType::Landmine};
    EnrichFixture() {
        (void)index::reindex_vault(*v.db, v.vault_id, v.vault);
        (void)v.vault.append_journal(today_utc(), "- `abc1234` — added: [[note-0001]] — Note 1");
    }
};

EnrichFixture& enrich_fixture() {
    static EnrichFixture fixture;
    return fixture;
}

void BM_EnrichIfEnabled2000(benchmark::State& state) {
    auto& f = enrich_fixture();
    RecallConfig config;
    config.enabled = true;
    InstantClient client;
    // The path in the prompt belongs to notes with i % 37 == 3 and i % 11 == 3, which recur every
    // 407 notes: 3, 410, 817, 1224 and 1631, five of the 2,000.
    std::string const prompt = "The pooling deadlock in src/m3/file3.rs: check LockOrder and lock_order near module 3";
    for (auto _ : state) {
        // The project folder must be spelled as BenchVault passed it to ensure_vault_row.
        auto result = enricher::enrich_if_enabled(*f.v.db, config, client, "key", (f.v.dir / "project").string(),
                                                  prompt, std::nullopt);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EnrichIfEnabled2000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OneFtsMatch2000(benchmark::State& state) {
    auto& f = enrich_fixture();
    for (auto _ : state) {
        auto guard = *f.v.db->lock();
        auto stmt = guard.conn().prepare(
            "SELECT n.id FROM recall_notes n JOIN recall_notes_fts f ON f.rowid = n.id WHERE n.vault_id = ?1 AND "
            "recall_notes_fts MATCH ?2 ORDER BY rank LIMIT 25");
        (void)stmt->bind_all(f.v.vault_id, std::string("\"pooling\""));
        // Reads the result to its end, at most 25 rows. ORDER BY rank still makes SQLite score the
        // matching notes before the limit applies.
        while (*stmt->step()) {
        }
    }
}
BENCHMARK(BM_OneFtsMatch2000)->Unit(benchmark::kMillisecond);

}  // namespace
