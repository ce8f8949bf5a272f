/*
 * Checks the tables behind the recall index: one row per project vault, note rows with their
 * paths, commits, tags and links, and the full-text copy. Single notes go through ingest_note,
 * which compares bodies to decide between inserting, leaving and rewriting a row, while
 * reindex_vault builds everything anew from the files. Links are resolved against the notes
 * already indexed at that moment, so the order in which notes arrive shows in the results. The
 * tests read the tables directly with SQL to see what each call left behind.
 */
#include <thread>

#include <gtest/gtest.h>

#include "recall/index/index_store.h"
#include "recall/support/recall_fixtures.h"
#include "support/temp_dir.h"

namespace ravel::recall::index {
namespace {

using test::column;
using test::IndexedVault;
using test::make_note;

TEST(RecallVaultRows, RegisterLookUpAndStatus) {
    auto db = test::recall_database();
    EXPECT_EQ(*lookup_vault(*db, "/p", false), std::nullopt);
    EXPECT_EQ(*status_for_project(*db, "/p"), std::nullopt);

    auto id = ensure_vault_row(*db, "/p", "/p/.recall", false);
    ASSERT_TRUE(id);
    // Registering a known project again returns its existing id, and the new root is ignored: the
    // status read below still has "/p/.recall".
    EXPECT_EQ(*ensure_vault_row(*db, "/p", "/elsewhere", false), *id);
    EXPECT_EQ(*lookup_vault(*db, "/p", false), *id);
    EXPECT_EQ(*lookup_vault(*db, "/p/", false), std::nullopt);  // paths are not normalised

    auto status = *status_for_project(*db, "/p");
    ASSERT_TRUE(status);
    // A registered vault that was never indexed reports zero notes and no time stamp; only
    // touch_last_indexed_at below gives it one.
    EXPECT_EQ(*status, (IndexStatus{*id, "/p", "/p/.recall", false, 0, std::nullopt}));
    ASSERT_TRUE(touch_last_indexed_at(*db, *id));
    auto const stamped = (*status_for_project(*db, "/p"))->last_indexed_at;
    ASSERT_TRUE(stamped);
    EXPECT_TRUE(stamped->ends_with("+00:00")) << *stamped;
    // A time to the second with its offset, such as 2025-01-01T00:00:00+00:00, has 19 + 6 = 25
    // characters; fractions of a second may make it longer.
    EXPECT_EQ(column(*db, "SELECT created_at FROM recall_vaults").front().size() >= 25u, true);
}

// Two registrations of one project at the same moment both get the one row.
TEST(RecallVaultRows, SimultaneousRegistrationsShareTheRow) {
    // Whether the threads really collide depends on scheduling, so the race is tried 20 times,
    // each time on a new database where the row does not exist yet.
    for (int round = 0; round < 20; ++round) {
        auto db = test::recall_database();
        // All eight slots exist before the first thread starts, and each thread writes only its
        // own, so the results need no lock. The vector must not grow while the threads run, since
        // they hold references into it.
        std::vector<RecallResult<std::int64_t>> ids(8);
        std::vector<std::thread> threads;
        for (auto& slot : ids) threads.emplace_back([&] { slot = ensure_vault_row(*db, "/p", "/p/.recall", false); });
        // Every thread is joined before the results are read, and before a failed assertion can
        // leave the test with threads still running.
        for (auto& t : threads) t.join();
        for (auto const& r : ids) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *ids.front());
        }
    }
}

TEST(RecallIngest, ByBodyHash) {
    ravel::test::TempDir dir;
    IndexedVault v(dir.path());
    // The path, the source commit, one tag and one link are each given twice on purpose; the child
    // tables must hold each of them once.
    auto note = make_note("db-lock", NoteType::Landmine, "Lock", {"src/db.rs", "src/db.rs"});
    note.source_commits = {"c1", "c1"};
    note.prior_occurrences = {{"c0", std::chrono::year(2024) / 2 / 3, "src/db.rs"}};
    note.tags = {"db", "db", "lock"};
    note.body = "See [[other]] and [[other]] and [[meta:some-note]] and [[ghost|G]].\n";
    auto first = ingest_note(*v.db, v.vault_id, note, "notes/landmines/db-lock.md");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, IngestOutcome::Kind::Inserted);
    EXPECT_EQ(column(*v.db, "SELECT source_path FROM recall_note_paths"), (std::vector<std::string>{"src/db.rs"}));
    // Source commits and prior occurrences share one table and are told apart by role: c1 is
    // stored once as origin, c0 as occurrence with its date.
    EXPECT_EQ(column(*v.db, "SELECT commit_hash || ':' || role FROM recall_note_commits ORDER BY commit_hash"),
              (std::vector<std::string>{"c0:occurrence", "c1:origin"}));
    EXPECT_EQ(column(*v.db, "SELECT occurred_at FROM recall_note_commits WHERE role = 'occurrence'"),
              (std::vector<std::string>{"2024-02-03"}));
    EXPECT_EQ(column(*v.db, "SELECT tag FROM recall_note_tags ORDER BY tag"), (std::vector<std::string>{"db", "lock"}));
    // A link keeps its full text, label included, so "ghost|G" is stored as written. None of the
    // targets is indexed yet, so every dst_note_id is NULL, and only the "meta:" link carries the
    // flag.
    EXPECT_EQ(column(*v.db, "SELECT dst_text || ':' || ifnull(dst_note_id, 'NULL') || ':' || is_meta FROM "
                            "recall_note_links ORDER BY dst_text"),
              (std::vector<std::string>{"ghost|G:NULL:0", "meta:some-note:NULL:1", "other:NULL:0"}));

    // Same body, changed front matter and file path: only the path moves.
    auto changed = note;
    changed.status = Status::Superseded;
    changed.tags.push_back("new");
    auto second = ingest_note(*v.db, v.vault_id, changed, "moved.md");
    // The superseded status and the third tag are not taken over while the body is the same: the
    // row stays active with two tags.
    EXPECT_EQ(*second, (IngestOutcome{IngestOutcome::Kind::Unchanged, first->row_id}));
    EXPECT_EQ(column(*v.db, "SELECT status || ':' || file_path FROM recall_notes"),
              (std::vector<std::string>{"active:moved.md"}));
    EXPECT_EQ(column(*v.db, "SELECT count(*) FROM recall_note_tags"), (std::vector<std::string>{"2"}));

    // A changed body rewrites the row and its children; the link now resolves.
    auto other = v.add(make_note("other", NoteType::Pattern, "Other"));
    // The note "other" has to be indexed before this ingest, because links are resolved when the
    // note that holds them is written.
    changed.body += "More.\n";
    auto third = ingest_note(*v.db, v.vault_id, changed, "notes/landmines/db-lock.md");
    // The update keeps the row id, so references to the note from other tables stay valid. It also
    // brings in the front matter that the unchanged body held back: the status becomes superseded
    // and the tags go from 2 to 3.
    EXPECT_EQ(*third, (IngestOutcome{IngestOutcome::Kind::Updated, first->row_id}));
    EXPECT_EQ(column(*v.db, "SELECT status FROM recall_notes WHERE note_id = 'db-lock'"),
              (std::vector<std::string>{"superseded"}));
    EXPECT_EQ(column(*v.db, "SELECT count(*) FROM recall_note_tags"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(column(*v.db, "SELECT dst_note_id FROM recall_note_links WHERE dst_text = 'other'"),
              (std::vector<std::string>{std::to_string(other)}));
    // The full-text entry is found under the id of the note's row, so both must change together
    // when a body does.
    EXPECT_EQ(column(*v.db, "SELECT body FROM recall_notes_fts WHERE rowid = " + std::to_string(first->row_id)),
              (std::vector<std::string>{changed.body}));
}

TEST(RecallReindex, RebuildsFromTheFilesInListingOrder) {
    ravel::test::TempDir dir;
    IndexedVault v(dir.path());
    // "a-target" sorts before "b-source", whose link therefore resolves;
    // "c-source" links to "d-target", which sorts after it.
    v.vault.write_note(make_note("a-target", NoteType::Module, "A"));
    v.vault.write_note(make_note("b-source", NoteType::Module, "B", {}, "[[a-target]]\n"));
    v.vault.write_note(make_note("c-source", NoteType::Module, "C", {}, "[[d-target]]\n"));
    v.vault.write_note(make_note("d-target", NoteType::Module, "D"));
    // A file without front matter is still indexed, under its file name as the note id, and is
    // counted as a partial parse.
    ravel::test::write_text(v.vault.root() / "notes/modules/e-partial.md", "no front matter");
    // This note is put into the index and then loses its file, so the rebuild has to drop its row.
    auto stale = v.add(make_note("gone", NoteType::Landmine, "Gone"));
    std::filesystem::remove(v.vault.root() / "notes/landmines/gone.md");
    {
        // The block releases the database lock before reindex_vault runs on the same database.
        auto guard = v.db->lock();
        ASSERT_TRUE(guard->conn().execute_batch(
            "INSERT INTO recall_harvests (project_path, occurred_at, note_id) VALUES ('p', 'now', " +
            std::to_string(stale) + ")"));
    }

    auto report = reindex_vault(*v.db, v.vault_id, v.vault);
    ASSERT_TRUE(report) << report.error().message();
    // Four complete notes and the partial one make 5; "gone" no longer has a file and is not
    // counted.
    EXPECT_EQ(report->notes_indexed, 5u);
    EXPECT_EQ(report->partial_parses, 1u);
    // Ordering by row id shows the order of insertion, which is what decides the links below.
    EXPECT_EQ(column(*v.db, "SELECT note_id FROM recall_notes ORDER BY id"),
              (std::vector<std::string>{"a-target", "b-source", "c-source", "d-target", "e-partial"}));
    EXPECT_EQ(column(*v.db, "SELECT ifnull(dst_note_id, 'NULL') FROM recall_note_links ORDER BY dst_text"),
              (std::vector<std::string>{column(*v.db, "SELECT id FROM recall_notes WHERE note_id = 'a-target'")[0],
                                        "NULL"}));
    // The harvest record outlives the note it pointed to; only its reference is cleared.
    EXPECT_EQ(column(*v.db, "SELECT ifnull(note_id, 'NULL') FROM recall_harvests"), (std::vector<std::string>{"NULL"}));
    EXPECT_EQ(column(*v.db, "SELECT count(*) FROM recall_notes_fts"), (std::vector<std::string>{"5"}));
    EXPECT_TRUE((*status_for_project(*v.db, v.project))->last_indexed_at);

    // A vault without notes empties the index and still stamps it.
    std::filesystem::remove_all(v.vault.root() / "notes");
    auto empty = reindex_vault(*v.db, v.vault_id, v.vault);
    EXPECT_EQ(empty->notes_indexed, 0u);
    EXPECT_EQ((*status_for_project(*v.db, v.project))->note_count, 0);
    EXPECT_EQ(column(*v.db, "SELECT count(*) FROM recall_notes_fts"), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace ravel::recall::index
