/*
 * Checks how a newly generated note is compared with the notes already in the vault, and how the
 * existing note is then edited. decide looks for a note that shares a source path and weighs the
 * titles as sets of words: close titles or the same id make a recurrence, anything else on that
 * path is superseded. It only returns the decision; apply_recurrence and apply_supersede carry it
 * out on the note file.
 */
#include <gtest/gtest.h>

#include "recall/harvester/dedupe.h"
#include "recall/support/recall_fixtures.h"
#include "support/temp_dir.h"

namespace ravel::recall::harvester {
namespace {

using test::make_note;

// Puts the note id behind the kind, so a comparison also shows which existing note was hit.
std::string kind(DedupeDecision const& d) {
    if (std::holds_alternative<NewNote>(d)) return "new";
    if (auto const* r = std::get_if<Recurrence>(&d)) return "recurrence " + r->note_id;
    return "supersede " + std::get<Supersede>(d).note_id;
}

TEST(NoteDedupe, TitleTokens) {
    // Sets have no order, and the short word "on" is dropped, so both titles give the same five
    // words.
    EXPECT_EQ(tokenize_title("Vault close leaks worktree lock"), tokenize_title("Worktree lock leaks on vault close"));
    EXPECT_EQ(tokenize_title("Fix race in approval server"),
              (std::set<std::string>{"fix", "race", "approval", "server"}));
    // Words under three bytes are dropped, which removes DB, to and a as well. Lower-casing leaves
    // the capital É as it is.
    EXPECT_EQ(tokenize_title("DB to a é Étés"), (std::set<std::string>{"Étés"}));  // é alone is two bytes
}

struct DedupeTest : ::testing::Test {
    ravel::test::TempDir dir;
    test::IndexedVault v{dir.path()};

    DedupeDecision decide_for(std::string id, std::string title, std::vector<std::string> paths = {"src/a.rs"}) {
        auto note = make_note(std::move(id), NoteType::Landmine, std::move(title), std::move(paths));
        auto d = decide(*v.db, v.vault, v.vault_id, note, "c0ffee", "src/a.rs");
        EXPECT_TRUE(d) << (d ? "" : d.error().message());
        return d ? *d : DedupeDecision{};
    }
};

TEST_F(DedupeTest, Decisions) {
    // The vault is still empty, so with or without a path there is nothing to compare with.
    EXPECT_EQ(kind(decide_for("x", "Anything", {})), "new");
    EXPECT_EQ(kind(decide_for("x", "Anything", {"src/none.rs"})), "new");

    v.add(make_note("lock", NoteType::Landmine, "Vault close leaks worktree lock", {"src/a.rs"}));
    EXPECT_EQ(kind(decide_for("other", "Worktree lock leaks on vault close")), "recurrence lock");
    // 3 shared of 5: exactly the threshold.
    EXPECT_EQ(kind(decide_for("other", "vault close leaks")), "recurrence lock");
    // Two words are shared out of seven different ones, about 0.29, which is below the 3/5 that
    // just passes above.
    EXPECT_EQ(kind(decide_for("other", "vault close alpha beta")), "supersede lock");
    // The same id makes it a recurrence even though the titles have no word in common.
    EXPECT_EQ(kind(decide_for("lock", "Completely different")), "recurrence lock");
    EXPECT_EQ(kind(decide_for("other", "zzz")), "supersede lock");  // even with nothing in common

    auto const d = decide_for("other", "Worktree lock leaks on vault close");
    auto const& r = std::get<Recurrence>(d);
    EXPECT_EQ(r.file_path, "notes/landmines/lock.md");
    EXPECT_EQ(r.occurrence, (PriorOccurrence{"c0ffee", today_utc(), "src/a.rs"}));
    // The existing note has no earlier occurrences yet, so its severity stays as it is.
    EXPECT_FALSE(r.escalate_severity);
}

TEST_F(DedupeTest, EditsTheExistingNote) {
    v.add(make_note("lock", NoteType::Landmine, "Lock", {"src/a.rs"}));
    auto occurrence = PriorOccurrence{"c1", today_utc(), "src/a.rs"};
    // The same occurrence is applied twice and both entries are kept: repeats are not filtered by
    // commit.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(apply_recurrence(v.vault, "notes/landmines/lock.md", occurrence, false));
    auto read = *v.vault.read_note("notes/landmines/lock.md");
    EXPECT_EQ(read.note.prior_occurrences.size(), 2u);
    EXPECT_FALSE(read.note.severity);

    v.add(read.note);  // the index sees two occurrences now only through the file
    auto const d = decide_for("x", "Lock");
    // Two recorded occurrences are enough to ask for a higher severity. The decision only carries
    // the flag; the note changes when it is passed to apply_recurrence.
    EXPECT_TRUE(std::get<Recurrence>(d).escalate_severity);
    auto escalated = apply_recurrence(v.vault, "notes/landmines/lock.md", occurrence, true);
    ASSERT_TRUE(escalated);
    EXPECT_EQ(escalated->severity, "recurring");
    EXPECT_EQ(escalated->last_verified, today_utc());

    auto superseded = apply_supersede(v.vault, "notes/landmines/lock.md");
    ASSERT_TRUE(superseded);
    EXPECT_EQ(superseded->status, Status::Superseded);
    // Reads the file again, because the returned note alone would not show that the new status was
    // written.
    EXPECT_EQ(v.vault.read_note("notes/landmines/lock.md")->note.status, Status::Superseded);
    EXPECT_FALSE(apply_supersede(v.vault, "notes/landmines/missing.md"));
}

}  // namespace
}  // namespace ravel::recall::harvester
