/*
 * Runs the harvest of a commit from end to end, with a real git repository, a vault in the same
 * folder, its index database and a scripted model. harvest_commit sorts the commit, asks the model
 * for a note unless the commit is skipped, compares that note with the existing ones, then writes
 * or edits note files and adds a journal line and a row in recall_harvests. The tests commit,
 * queue an answer, harvest, and read the files and rows back; the answer has to be queued before
 * the harvest that uses it.
 */
#include <gtest/gtest.h>

#include "recall/harvester/harvest.h"
#include "recall/llm_client.h"
#include "recall/support/recall_fixtures.h"
#include "recall/support/scripted_llm.h"
#include "runtime/task_pool.h"
#include "settings/recall_config.h"
#include "support/git_repo.h"

namespace ravel::recall::harvester {
namespace {

using test::column;
using Strings = std::vector<std::string>;

std::string answer(std::string title, std::string slug, std::string body) {
    // The tag is capitalised on purpose: the stored note must show it in lower case.
    return Json{{"title", title}, {"id_slug", slug}, {"body", body}, {"tags", {"Locks"}}}.dump();
}

struct HarvestTest : ::testing::Test {
    ravel::test::TempDir dir;
    // The repository and the vault share one path below dir, so dir has to be built before both.
    ravel::test::GitRepo repo{dir / "repo"};
    test::IndexedVault v{dir / "repo"};
    test::ScriptedLlm llm;
    RecallConfig config;

    RecallResult<HarvestResult> harvest(std::string const& head) {
        return harvest_commit(*v.db, v.vault, v.project, repo.path(), llm, "key", config, head);
    }
    Strings rows() {
        // Each row becomes one string. The ifnull calls are needed because joining NULL with ||
        // makes the whole result NULL in SQL.
        return column(*v.db, "SELECT commit_hash || '|' || ifnull(fidelity_status, 'NULL') || '|' || flagged_tokens || '|' "
                             "|| ifnull(model_used, 'NULL') || '|' || cost_usd || '|' || ifnull(note_id, 'NULL') "
                             "FROM recall_harvests ORDER BY id");
    }
    std::string journal() { return ravel::test::read_text(v.vault.root() / "journal" / (format_date(today_utc()) + ".md")); }
};

TEST_F(HarvestTest, SkippedCommitsAreRecordedOnce) {
    repo.write("README.md", "x\n");
    auto const docs = repo.commit_all("docs: readme");
    auto r = harvest(docs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->label(), "docs-only");
    // A skip stores its reason in the fidelity column, with no model, no cost and no note.
    EXPECT_EQ(rows(), (Strings{docs + "|docs-only|[]|NULL|0.0|NULL"}));

    repo.write("src/a.rs", "x\n");
    auto const opted = repo.commit_all("feat: a [no-recall]");
    EXPECT_EQ(harvest(opted)->label(), "no-recall-marker");

    // The commit already has a row, so it is reported as a duplicate and nothing is added: the two
    // rows belong to two different commits.
    auto again = harvest(docs);
    EXPECT_EQ(again->label(), "duplicate");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(llm.requests().empty());
}

TEST_F(HarvestTest, NotesAreCreatedRecurAndSupersede) {
    config.harvester_model = "harvest-model";
    repo.write("src/lock.rs", "fn take_lock() {}\n");
    auto const first = repo.commit_all("fix: lock order in take_lock");
    // Both names in the body occur in the commit, which is why the note comes out clean. The
    // "fix:" subject makes it a landmine and so decides its folder.
    llm.reply(answer("Lock order in take_lock", "lock-order", "## What changed\n`src/lock.rs` gains `take_lock`."), 0.5);
    auto created = harvest(first);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->outcome, "created");
    EXPECT_EQ(created->note_id, "lock-order");
    EXPECT_EQ(created->fidelity_status, "clean");
    auto const sent = llm.requests().at(0);
    EXPECT_EQ(sent.model, "harvest-model");
    EXPECT_EQ(sent.timeout, std::chrono::seconds(30));
    EXPECT_TRUE(sent.user.starts_with("COMMIT: " + first + "\n"));
    auto note = v.vault.read_note("notes/landmines/lock-order.md");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->note.trust, Trust::High);
    EXPECT_EQ(note->note.tags, (Strings{"locks"}));
    EXPECT_EQ(column(*v.db, "SELECT note_id FROM recall_notes"), (Strings{"lock-order"}));
    EXPECT_NE(journal().find("- `" + first.substr(0, 7) + "` — added: [[lock-order]] — Lock order in take_lock\n"),
              std::string::npos);

    // The same lesson again: one more occurrence on the existing note.
    repo.write("src/lock.rs", "fn take_lock() { order(); }\n");
    auto const second = repo.commit_all("fix: lock order again");
    // Without the short word "in" both titles have the same words, so this counts as the same
    // lesson. The new slug is then unused and no file again.md may appear.
    llm.reply(answer("take_lock lock order", "again", "Same `take_lock`."));
    auto recurred = harvest(second);
    ASSERT_TRUE(recurred) << recurred.error().message();
    EXPECT_EQ(recurred->outcome, "recurrence");
    EXPECT_EQ(recurred->note_id, "lock-order");
    EXPECT_FALSE(std::filesystem::exists(v.vault.root() / "notes/landmines/again.md"));
    EXPECT_EQ(v.vault.read_note("notes/landmines/lock-order.md")->note.prior_occurrences.size(), 1u);
    EXPECT_NE(journal().find("— recurrence: [[lock-order]]"), std::string::npos);

    // A different lesson on the same file supersedes it; its claim about an
    // unchanged name is flagged.
    repo.write("src/lock.rs", "fn release() {}\n");
    auto const third = repo.commit_all("refactor: release instead");
    // src/lock.rs is a changed path and passes; missing_helper occurs nowhere in the commit, so it
    // alone is flagged.
    llm.reply(answer("Release replaces the old API", "release-api", "Calls `missing_helper` from `src/lock.rs`."));
    auto superseded = harvest(third);
    ASSERT_TRUE(superseded) << superseded.error().message();
    EXPECT_EQ(superseded->outcome, "superseded");
    EXPECT_EQ(superseded->fidelity_status, "flagged");
    EXPECT_EQ(superseded->flagged_tokens, (Strings{"missing_helper"}));
    // The new note is a pattern and the old one a landmine: a note can be replaced by one of
    // another type when they share a path.
    EXPECT_EQ(v.vault.read_note("notes/landmines/lock-order.md")->note.status, Status::Superseded);
    auto const successor = v.vault.read_note("notes/patterns/release-api.md");
    ASSERT_TRUE(successor);
    EXPECT_EQ(successor->note.links, (Strings{"[[lock-order]]"}));
    // A flagged text lowers the trust to Medium, whereas the clean note above kept High.
    EXPECT_EQ(successor->note.trust, Trust::Medium);

    auto const logged = rows();
    ASSERT_EQ(logged.size(), 3u);
    // Only the start is compared, as the note id follows. The 0.5 is the cost given with the
    // scripted answer.
    EXPECT_TRUE(logged[0].starts_with(first + "|clean|[]|harvest-model|0.5|"));
    EXPECT_TRUE(logged[2].starts_with(third + "|flagged|[\"missing_helper\"]|harvest-model|"));
}

TEST_F(HarvestTest, ATakenIdGetsAStamp) {
    // Its path differs from the one committed below, so the notes are not compared as the same
    // lesson and only the id clashes.
    v.add(test::make_note("taken", NoteType::Decision, "Elsewhere", {"src/other.rs"}));
    repo.write("src/new.rs", "x\n");
    auto const head = repo.commit_all("feat: new module");
    llm.reply(answer("New module", "taken", "Adds src/new.rs."));
    auto r = harvest(head);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->note_id);
    // The taken id is kept as a prefix and 14 characters are added. The test checks the length and
    // the prefix, not the added text.
    EXPECT_EQ(r->note_id->size(), std::string("taken-").size() + 14);
    EXPECT_TRUE(r->note_id->starts_with("taken-"));
    EXPECT_NE(journal().find("[[" + *r->note_id + "]]"), std::string::npos);
}

TEST_F(HarvestTest, FailuresLeaveNoRow) {
    repo.write("src/a.rs", "x\n");
    auto const head = repo.commit_all("feat: a");
    // The pool is handed to the client, so it is declared first and destroyed last.
    TaskPool pool;
    RealLlmClient real({}, {}, pool);
    auto r = harvest_commit(*v.db, v.vault, v.project, repo.path(), real, "", config, head);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config error: no API key configured for provider google");
    // The same commit is harvested again. The first failure left no row, so the commit is not
    // taken for a duplicate and gets as far as the model's answer.
    llm.reply("not json");
    EXPECT_TRUE(harvest(head).error().message().starts_with("config error: harvester LLM returned malformed JSON"));
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace ravel::recall::harvester
