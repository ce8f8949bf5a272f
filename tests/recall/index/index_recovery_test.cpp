// The index of a vault stays true to its files across a crash: a rebuild is
// whole or leaves the old index, and a vault that a gone process left marked
// mid-change is rebuilt at start-up, with its stranded temporaries removed
// and nothing else touched.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/temporary_files.h"
#include "recall/index/index_recovery.h"
#include "recall/index/index_store.h"
#include "recall/support/recall_fixtures.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::recall::index {
namespace {

namespace fs = std::filesystem;
using ravel::test::names_in;
using ravel::test::stranded_temporary_name;
using ravel::test::TempDir;
using ravel::test::write_text;
using test::column;
using test::IndexedVault;
using test::make_note;

TEST(RecallReindex, AFailedRebuildLeavesTheIndexAsItWas) {
    TempDir dir;
    IndexedVault v(dir.path());
    v.add(make_note("a", NoteType::Decision, "A"));
    v.add(make_note("b", NoteType::Decision, "B"));
    auto const before = column(*v.db, "SELECT id || note_id FROM recall_notes ORDER BY id");
    write_text(v.vault.root() / "notes/decisions/c.md", "---\nid: c\n---\n\xff\xfe not text\n");

    EXPECT_FALSE(reindex_vault(*v.db, v.vault_id, v.vault));
    EXPECT_EQ(column(*v.db, "SELECT id || note_id FROM recall_notes ORDER BY id"), before);
    EXPECT_EQ(column(*v.db, "SELECT count(*) FROM recall_notes_fts"), (std::vector<std::string>{"2"}));
    EXPECT_FALSE((*status_for_project(*v.db, v.project))->last_indexed_at);
}

TEST(RecallIndexRecovery, AMarkStandsWhileTheChangeRuns) {
    TempDir dir;
    IndexedVault v(dir.path());
    {
        IndexChangeMark const mark(v.vault);
        auto names = names_in(v.vault.root());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with(".index-pending.")) << names[0];
        auto maker = temporary_maker(names[0]);
        ASSERT_TRUE(maker);
        EXPECT_EQ(maker->pid, ::getpid());
    }
    EXPECT_TRUE(names_in(v.vault.root()).empty());
}

TEST(RecallIndexRecovery, AVaultAGoneProcessLeftMarkedIsRebuiltAtStartUp) {
    TempDir dir;
    IndexedVault crashed(dir / "crashed");
    crashed.add(make_note("a", NoteType::Decision, "A"));
    // What a process killed between writing a note and indexing it leaves.
    ASSERT_TRUE(crashed.vault.write_note(make_note("b", NoteType::Decision, "B")));
    fs::path const root = crashed.vault.root();
    std::string const mark = stranded_temporary_name("index-pending");
    std::string const half_note = stranded_temporary_name("c.md");
    write_text(root / mark, "");
    write_text(root / "notes/decisions" / half_note, "---\nid: c\n");
    // Names that only look like the application's own.
    for (auto const* user_file : {"notes/decisions/.c.md.tmp", "notes/decisions/c.rvtmp", ".index-pending.rvtmp"})
        write_text(root / user_file, "a user's file");

    // A second vault whose change is still running in a live process.
    Vault busy = *Vault::open_or_create(dir / "busy/.recall");
    auto const busy_id = *ensure_vault_row(*crashed.db, (dir / "busy").string(), busy.root(), false);
    ASSERT_TRUE(busy.write_note(make_note("x", NoteType::Module, "X")));
    IndexChangeMark const running(busy);

    auto const report = recover_vault_indexes(*crashed.db);
    EXPECT_EQ(report.reindexed, 1u);
    EXPECT_EQ(report.temporaries_removed, 2u);
    EXPECT_TRUE(report.failures.empty()) << report.failures.front();
    EXPECT_EQ(column(*crashed.db, fmt::format("SELECT note_id FROM recall_notes WHERE vault_id = {} ORDER BY note_id",
                                              crashed.vault_id)),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE((*status_for_project(*crashed.db, crashed.project))->last_indexed_at);
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".index-pending.rvtmp", "notes"}));
    EXPECT_EQ(names_in(root / "notes/decisions"), (std::vector<std::string>{".c.md.tmp", "a.md", "b.md", "c.rvtmp"}));

    EXPECT_EQ(column(*crashed.db, fmt::format("SELECT count(*) FROM recall_notes WHERE vault_id = {}", busy_id)),
              (std::vector<std::string>{"0"}));
    EXPECT_EQ(names_in(busy.root()).size(), 2u) << "the live mark stays";

    // Nothing is left to do at the start after.
    EXPECT_EQ(recover_vault_indexes(*crashed.db).reindexed, 0u);
}

}  // namespace
}  // namespace ravel::recall::index
