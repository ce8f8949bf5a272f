/*
 * Checks which stored claims and indexed files are found for a task, and the signals attached to
 * them. The Retrieval fixture opens an empty store per test; a test fills it, describes a task and
 * inspects the candidates that come back. Claims are found through landmines, task paths and full
 * text, while rows of the file index are turned into claims made up on the spot. The last test
 * needs no store and covers the helpers for matching paths and picking terms.
 */
#include "project_context/compiler/retrieval.h"

#include <gtest/gtest.h>

#include "project_context/compiler/compiler_fixture.h"
#include "project_context/storage/database.h"
#include "support/temp_dir.h"

namespace ravel::project_context::compiler {
namespace {

using test::claim;

class Retrieval : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = storage::PcDatabase::open(dir_ / "s.sqlite3");
        ASSERT_TRUE(opened);
        db_ = *opened;
    }

    // Five seconds is ample for these small stores, so the time limit matters just where a test
    // passes its own.
    std::vector<Candidate> retrieve(TaskInput const& task, std::size_t limit = 120,
                                    std::chrono::nanoseconds within = std::chrono::seconds(5),
                                    LiveRepositoryState const& live = {}, std::vector<std::string> touched = {}) {
        return retrieve_with_touched_within(*db_, "p", "w", task, TaskType::Mixed, RiskLevel::Low, live, touched,
                                            limit, within);
    }

    // The pointer leads into the caller's vector: keep that vector in a variable and unchanged
    // while the pointer is in use.
    Candidate const* find(std::vector<Candidate> const& found, std::string const& id) {
        for (auto const& c : found)
            if (c.claim.id == id) return &c;
        return nullptr;
    }

    ravel::test::TempDir dir_;
    std::shared_ptr<storage::PcDatabase> db_;
};

TEST_F(Retrieval, MergesSignalsOfOneClaimFoundTwice) {
    // Found twice, as a landmine and through the path in the task. The result must be one
    // candidate with both flags, not two with one each.
    auto mine = claim("mine", ClaimType::Landmine, "never touch the lock file", {"src/lock.rs"});
    auto plain = claim("plain", ClaimType::Decision, "unrelated words entirely", {"zzz/q.rs"});
    ASSERT_TRUE(db_->upsert_claims({mine, plain}));
    TaskInput task = extract_task_input("edit src/lock.rs");

    // A limit of zero gives an empty result, even with a landmine in the store.
    EXPECT_TRUE(retrieve(task, 0).empty());

    auto const found = retrieve(task);
    auto const* hit = find(found, "mine");
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit->landmine_hit);
    EXPECT_TRUE(hit->task_path_hit);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](Candidate const& c) { return c.claim.id == "mine"; }), 1);
    EXPECT_EQ(find(found, "plain"), nullptr);

    // Without time only the landmines are read, and completion still runs.
    auto const rushed = retrieve(task, 120, std::chrono::nanoseconds(0));
    ASSERT_EQ(rushed.size(), 1U);
    EXPECT_TRUE(rushed.front().landmine_hit);
    EXPECT_FALSE(rushed.front().task_path_hit);
}

TEST_F(Retrieval, FullTextRanksSpreadFromOneDown) {
    // f3 contains just one of the two terms and is still found, so a claim need not match the
    // whole query.
    ASSERT_TRUE(db_->upsert_claims({claim("f1", ClaimType::Decision, "tokio runtime tokio tokio", {"a/x.rs"}),
                                    claim("f2", ClaimType::Decision, "tokio runtime choice", {"b/y.rs"}),
                                    claim("f3", ClaimType::Decision, "runtime tuning notes", {"c/z.rs"})}));
    TaskInput task;
    task.text = "tokio runtime";
    task.terms = {"tokio", "runtime"};
    auto const found = retrieve(task);
    std::vector<float> scores;
    for (auto const& c : found) scores.push_back(c.fts_score);
    // Sorted because the test is about the values, not the order of the candidates.
    std::sort(scores.begin(), scores.end());
    ASSERT_EQ(scores.size(), 3U);
    // Three hits spread evenly between 1.0 and 0.35: the step is 0.65 / 2 = 0.325, which puts the
    // middle one at 0.675.
    EXPECT_FLOAT_EQ(scores[0], 0.35F);
    EXPECT_FLOAT_EQ(scores[1], 0.675F);
    EXPECT_FLOAT_EQ(scores[2], 1.0F);
}

TEST_F(Retrieval, IndexedFilesBecomeFileMapClaims) {
    storage::FileRow row;
    row.path = "src/ui/Button.tsx";
    row.content_hash = "h1";
    row.size = 1;
    row.classification = "source";
    // A copy that differs in path and content hash alone, so the different status checked at the
    // end comes from the hash.
    storage::FileRow unhashed = row;
    unhashed.path = "src/ui/ButtonGroup.tsx";
    unhashed.content_hash = "";
    // No claims are stored in this test; whatever is found has been built from these two rows.
    ASSERT_TRUE(db_->upsert_files("p", "w", {row, unhashed}));
    TaskInput task;
    task.text = "button";
    task.terms = {"button"};
    auto const found = retrieve(task);
    Candidate const* button = nullptr;
    Candidate const* group = nullptr;
    for (auto const& c : found) {
        if (c.claim.scope.paths == std::vector<std::string>{"src/ui/Button.tsx"}) button = &c;
        if (c.claim.scope.paths == std::vector<std::string>{"src/ui/ButtonGroup.tsx"}) group = &c;
    }
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->claim.id.starts_with("file-map-"));
    // The prefix is followed by 24 characters, 33 in total.
    EXPECT_EQ(button->claim.id.size(), std::string("file-map-").size() + 24);
    EXPECT_FLOAT_EQ(button->file_map_score, 1.0F);
    EXPECT_EQ(button->claim.claim_text, "Indexed file `src/ui/Button.tsx` matches this task's path keywords.");
    EXPECT_EQ(button->claim.status, ClaimStatus::Verified);
    // The row's content hash becomes the claim's fingerprint.
    EXPECT_EQ(button->claim.source_fingerprint, "h1");
    EXPECT_FLOAT_EQ(button->claim.confidence, 0.9F);
    EXPECT_EQ(button->claim.evidence_refs.front().source_uri, "file:src/ui/Button.tsx");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->claim.status, ClaimStatus::Provisional);
    EXPECT_FALSE(group->claim.evidence_refs.front().content_hash);
}

TEST(RetrievalHelpers, FileMapScoresAndOverlaps) {
    struct Case {
        std::vector<std::string> terms;
        char const* path;
        float score;
    };
    Case const cases[] = {
        {{"button"}, "src/ui/Button.tsx", 1.0F},
        {{"button", "ui", "zzz"}, "src/ui/Button.tsx", 0.5F},
        {{"src", "aaa", "bbb", "ccc", "ddd"}, "src/ui/Button.tsx", 0.15F},
    };
    for (auto const& c : cases) {
        auto const matches = file_map_matches({c.path}, c.terms);
        ASSERT_EQ(matches.size(), 1U) << c.path;
        EXPECT_FLOAT_EQ(matches.front().score, c.score);
    }
    // A path without any matching term is left out and not returned with a score of zero.
    EXPECT_TRUE(file_map_matches({"docs/readme.md"}, {"button"}).empty());
    // b/x.rs is passed in first, but a/x.rs leads: equal matches go by path. The path with x just
    // as a folder comes last.
    auto const ordered = file_map_matches({"b/x.rs", "a/x.rs", "x/y/z.rs"}, {"x"});
    ASSERT_EQ(ordered.size(), 3U);
    EXPECT_EQ(ordered[0].path, "a/x.rs");
    EXPECT_EQ(ordered[2].path, "x/y/z.rs");

    // Two files that share the top folder give 0.6, and the same stem in different folders gives
    // 0.4. Identical paths give 0, since an exact match does not count as fuzzy.
    EXPECT_FLOAT_EQ(fuzzy_overlap({"README.md"}, {"Makefile"}), 0.6F);
    EXPECT_FLOAT_EQ(fuzzy_overlap({"src/a.py"}, {"lib/a.ts"}), 0.4F);
    EXPECT_FLOAT_EQ(fuzzy_overlap({"src/a.py"}, {"src/a.py"}), 0.0F);
    EXPECT_FLOAT_EQ(fuzzy_overlap({}, {"x"}), 0.0F);
    // The stem ends at the first dot of the file name, so a leading dot leaves nothing and
    // b.test.ts gives b.
    EXPECT_EQ(stem_of("a/.env"), "");
    EXPECT_EQ(stem_of("a/b.test.ts"), "b");

    TaskInput task;
    // The two-letter ab is dropped, and button and Button become one term after lowercasing.
    // Symbols are added in lower case too.
    task.terms = {"ab", "button", "Button"};
    task.symbols = {"loadUser"};
    EXPECT_EQ(file_map_terms(task), (std::vector<std::string>{"button", "loaduser"}));
    TaskInput bare;
    // With neither terms nor symbols, the words of the task text are used, and three letters are
    // enough for fix to stay.
    bare.text = "Fix Modal";
    EXPECT_EQ(file_map_terms(bare), (std::vector<std::string>{"fix", "modal"}));
}

}  // namespace
}  // namespace ravel::project_context::compiler
