/*
 * Follows a changelog capture through its life: an insert stores an entry with a pending capture,
 * a claim with the right nonce and session moves it to summarizing, and a completion writes the
 * summary into the entry and marks the capture complete. The version goes 0, 1, 2 along the way,
 * and a completion must pass the version its claim returned. Raw queries of the tables show that
 * refused calls leave the rows as they were. The last test races eight threads over two
 * connections to one file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/changelog_captures.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::expect_ok;
using test::value_of;
using Rows = std::vector<std::string>;

constexpr char const* kInvalidClaim = "Database error: Invalid or already-consumed changelog capture";
// Covers a wrong version, a wrong entry id, a repeated completion and a capture whose row is gone.
constexpr char const* kStale = "Database error: Stale or already-completed changelog summary";

// The nonce and prompt derive from the id, so "c" gives "nonce-c" and "prompt of c", which the
// tests spell out. The other fixed values reappear in the expected rows, so a change here must be
// made there too.
SecureChangelogCapture capture(std::string id, std::string entry, int turn, std::string timestamp,
                               std::string snapshot = "") {
    SecureChangelogCapture c;
    // Copied, not moved, because id is read again for the nonce and the prompt.
    c.capture_id = id;
    c.nonce = "nonce-" + id;
    c.entry_id = std::move(entry);
    c.session_id = "s";
    c.timestamp = std::move(timestamp);
    c.headline = "deterministic";
    c.description = "what changed";
    c.category = "feature";
    c.files_changed = R"(["a.cpp"])";
    c.turn_index = turn;
    c.technical_details = "- a";
    c.tools_summary = "1 edit";
    c.lines_added = 10;
    c.lines_removed = 2;
    c.tests_added = 1;
    c.commit_hash = "abc";
    c.branch = "main";
    c.snapshot_tree = std::move(snapshot);
    c.file_stats = R"([{"path":"a.cpp","status":"M","added":10,"removed":2}])";
    c.base_tree = "base";
    c.implementation_evidence = "evidence";
    c.user_prompt = "prompt of " + id;
    c.assistant_summary = "summary";
    c.tools_used = R"(["Edit"])";
    c.session_mode = "normal";
    c.has_verified_changes = true;
    c.attributable_commit_subject = "fix a";
    return c;
}

// All five texts differ from those capture() sets, so a field the completion failed to write would
// show in the comparison.
ChangelogSummaryTexts const kSummary{"New headline", "New description", "bugfix", "- b", "2 edits"};

// Entries have a foreign key to their session, so sessions must exist first. "other" is a real
// session, which makes its refusal a matter of ownership and not of a missing row.
struct ChangelogCaptures : test::StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        add_session("s");
        add_session("other");
    }
    // Gives one string per row, such as "'pending'|0", and an empty list once the capture is gone.
    Rows capture_state(std::string const& id) {
        return query("SELECT state, version FROM changelog_captures WHERE id = '" + id + "'");
    }
};

TEST_F(ChangelogCaptures, PositionAndLatestContext) {
    // With no entries both calls still succeed, giving a default position and no context.
    EXPECT_EQ(value_of(changelog_capture_position(*db, "s")), ChangelogCapturePosition{});
    EXPECT_EQ(value_of(latest_changelog_capture_context(*db, "s")), std::nullopt);

    // A plain entry has no capture; turn 3 has a snapshot, turn 7 none.
    exec("INSERT INTO changelog_entries (id, session_id, timestamp, headline, description, turn_index) VALUES "
         "('plain', 's', 't', 'h', 'd', 0)");
    EXPECT_EQ(value_of(latest_changelog_capture_context(*db, "s")), std::nullopt);
    ASSERT_TRUE(insert_secure_changelog_capture(*db, capture("c3", "e3", 3, "2025-01-02", "tree3")));
    ASSERT_TRUE(insert_secure_changelog_capture(*db, capture("c7", "e7", 7, "2025-01-01")));
    auto position = value_of(changelog_capture_position(*db, "s"));
    // The next turn is one past the highest, 7 + 1 = 8. The base comes from turn 3, because turn 7
    // stored an empty snapshot.
    EXPECT_EQ(position.next_turn_index, 8);
    EXPECT_EQ(position.previous_base, (ChangelogCapturePosition::PreviousBase{"tree3", "main"}));

    // The higher turn wins even though its capture is older.
    EXPECT_EQ(value_of(latest_changelog_capture_context(*db, "s")),
              (LatestChangelogCaptureContext{"e7", "prompt of c7", true, "2025-01-01"}));
}

TEST_F(ChangelogCaptures, InsertStoresEntryAndCaptureTogether) {
    auto stored = value_of(insert_secure_changelog_capture(*db, capture("c", "e", 0, "t0")));
    // The final 1 is repeat_count, which capture() never sets; the empty string before the file
    // stats is the absent snapshot.
    ChangelogEntryRow want{"e",      "s",    "t0",   "deterministic", "what changed", "feature",
                           R"(["a.cpp"])", 0, "- a", "1 edit", 10, 2, 1, "abc", "main", "",
                           R"([{"path":"a.cpp","status":"M","added":10,"removed":2}])", "base", 1};
    EXPECT_EQ(stored, want);
    EXPECT_EQ(query("SELECT state, version, created_at, has_verified_changes, attributable_commit_subject FROM "
                    "changelog_captures"),
              Rows{"'pending'|0|'t0'|1|'fix a'"});

    // A clash on the capture id stores neither row.
    EXPECT_EQ(error_of(insert_secure_changelog_capture(*db, capture("c", "e2", 1, "t1"))),
              "Database error: Insert private changelog capture failed: UNIQUE constraint failed: changelog_captures.id");
    EXPECT_EQ(error_of(insert_secure_changelog_capture(*db, capture("c2", "e", 1, "t1"))),
              "Database error: Insert captured changelog entry failed: UNIQUE constraint failed: changelog_entries.id");
    // No session row is named "ghost", so the foreign key rejects the entry.
    auto ghost = capture("c3", "e3", 1, "t1");
    ghost.session_id = "ghost";
    EXPECT_EQ(error_of(insert_secure_changelog_capture(*db, ghost)),
              "Database error: Insert captured changelog entry failed: FOREIGN KEY constraint failed");
    // Entry "e2" was acceptable by itself and only its capture clashed. Its absence shows that the
    // two inserts stand or fall together.
    EXPECT_EQ(query("SELECT id FROM changelog_entries"), Rows{"'e'"});
    EXPECT_EQ(query("SELECT id FROM changelog_captures"), Rows{"'c'"});
}

TEST_F(ChangelogCaptures, ClaimOnceThenCompleteOnce) {
    ASSERT_TRUE(insert_secure_changelog_capture(*db, capture("c", "e", 0, "t0")));
    // Wrong nonce, wrong session, wrong id: one message, nothing changes.
    EXPECT_EQ(error_of(claim_changelog_capture(*db, "c", "wrong", "s")), kInvalidClaim);
    EXPECT_EQ(error_of(claim_changelog_capture(*db, "c", "nonce-c", "other")), kInvalidClaim);
    EXPECT_EQ(error_of(claim_changelog_capture(*db, "x", "nonce-c", "s")), kInvalidClaim);
    // A refused claim does not use the capture up, so the correct claim below can still succeed.
    EXPECT_EQ(capture_state("c"), Rows{"'pending'|0"});

    auto claimed = value_of(claim_changelog_capture(*db, "c", "nonce-c", "s"));
    EXPECT_EQ(claimed.version, 1);
    EXPECT_EQ(claimed.capture_id, "c");
    EXPECT_EQ(claimed.user_prompt, "prompt of c");
    EXPECT_EQ(claimed.attributable_commit_subject, std::optional<std::string>("fix a"));
    // The claim hands back the entry as stored, which later serves as the baseline for the
    // completed row.
    EXPECT_EQ(claimed.entry, value_of(get_changelog_entry(*db, "e", "s")));
    EXPECT_EQ(error_of(claim_changelog_capture(*db, "c", "nonce-c", "s")), kInvalidClaim);

    // Version 0 was current before the claim and is now out of date. The next call has the right
    // version but the wrong entry; neither refusal stops the valid completion after them.
    EXPECT_EQ(error_of(complete_changelog_capture(*db, "c", "s", 0, "e", kSummary)), kStale);
    EXPECT_EQ(error_of(complete_changelog_capture(*db, "c", "s", 1, "other-entry", kSummary)), kStale);
    expect_ok(complete_changelog_capture(*db, "c", "s", 1, "e", kSummary));
    EXPECT_EQ(error_of(complete_changelog_capture(*db, "c", "s", 1, "e", kSummary)), kStale);
    EXPECT_EQ(capture_state("c"), Rows{"'complete'|2"});

    auto entry = value_of(get_changelog_entry(*db, "e", "s"));
    // Starting from the claimed row and replacing just the summary's five fields makes the
    // comparison also prove that the timestamp, turn, files and line counts stay unchanged.
    ChangelogEntryRow want = claimed.entry;
    want.headline = kSummary.headline;
    want.description = kSummary.description;
    want.category = kSummary.category;
    want.technical_details = kSummary.technical_details;
    want.tools_summary = kSummary.tools_summary;
    EXPECT_EQ(entry, want);
}

TEST_F(ChangelogCaptures, ACompletionThatCannotUpdateItsEntryChangesNothing) {
    ASSERT_TRUE(insert_secure_changelog_capture(*db, capture("c", "e", 0, "t0")));
    ASSERT_TRUE(claim_changelog_capture(*db, "c", "nonce-c", "s"));
    // RAISE(IGNORE) skips the row without raising an error, so the UPDATE succeeds with no rows
    // changed. The completion can notice this only by checking the number of changed rows.
    exec("CREATE TRIGGER ignore_entry_update BEFORE UPDATE ON changelog_entries BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_EQ(error_of(complete_changelog_capture(*db, "c", "s", 1, "e", kSummary)),
              "Database error: Claimed changelog entry no longer exists");
    // The capture keeps the state and version its claim gave it, so no half of the completion was
    // kept.
    EXPECT_EQ(capture_state("c"), Rows{"'summarizing'|1"});
    exec("DROP TRIGGER ignore_entry_update");

    // Deleting the entry takes its capture; a completion is then stale.
    exec("DELETE FROM changelog_entries WHERE id = 'e'");
    EXPECT_TRUE(capture_state("c").empty());
    EXPECT_EQ(error_of(complete_changelog_capture(*db, "c", "s", 1, "e", kSummary)), kStale);
}

// Of many simultaneous claims (and then completions) of one capture, exactly
// one succeeds; the rest are refused.
TEST_F(ChangelogCaptures, ClaimAndCompleteHappenExactlyOnceUnderConcurrency) {
    auto second = test::open_database(path);  // a second connection to the same file
    ASSERT_TRUE(second);
    // Threads pick a handle by t % 2, four on each, so attempts compete both within one Database
    // and between two connections.
    std::shared_ptr<Database> handles[] = {db, second};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A capture can be claimed once, so each round needs its own: round 2 uses capture "c2",
        // entry "ec2" and nonce "nonce-c2".
        std::string id = "c" + std::to_string(round);
        ASSERT_TRUE(insert_secure_changelog_capture(*db, capture(id, "e" + id, round, "t")));

        // Runs one attempt on each of eight threads, expects a single winner and returns the
        // refusal texts, with the winner's slot left empty.
        auto race = [&](auto&& attempt) {
            std::atomic<int> ready{0};
            std::atomic<int> wins{0};
            // Sized up front with one slot per thread, so the threads write without a lock and the
            // vector never reallocates under them.
            std::vector<std::string> refusals(8);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                // t is captured by value because the loop changes it while the threads run.
                threads.emplace_back([&, t] {
                    // Each thread spins until all eight have arrived, so that the attempts overlap
                    // instead of running one after another.
                    ready.fetch_add(1);
                    while (ready.load() < 8) std::this_thread::yield();
                    auto r = attempt(*handles[t % 2]);
                    if (r) wins.fetch_add(1);
                    else refusals[t] = r.error().message();
                });
            }
            // Joining comes before the results are read, and before the locals the threads refer
            // to go out of scope.
            for (auto& th : threads) th.join();
            EXPECT_EQ(wins.load(), 1);
            return refusals;
        };
        // A refusal is the method's own message, or a busy wait of the second
        // connection that ran out; never a second success.
        auto refused = [](std::string const& refusal, char const* message) {
            // An empty text is the winner's slot; "locked" matches SQLite's busy message.
            return refusal.empty() || refusal == message || refusal.find("locked") != std::string::npos;
        };
        for (auto const& refusal : race([&](Database& d) { return claim_changelog_capture(d, id, "nonce-" + id, "s"); }))
            EXPECT_TRUE(refused(refusal, kInvalidClaim)) << refusal;
        // The claim race has ended, so the version is 1 whichever thread won, and all eight
        // completions can pass it.
        for (auto const& refusal :
             race([&](Database& d) { return complete_changelog_capture(d, id, "s", 1, "e" + id, kSummary); }))
            EXPECT_TRUE(refused(refusal, kStale)) << refusal;
        EXPECT_EQ(capture_state(id), Rows{"'complete'|2"});
    }
}

}  // namespace
}  // namespace ravel
