/*
 * Runs changelog capture against the fixture's database and real git repositories, then checks
 * both the returned entry and the rows left in changelog_entries and changelog_captures. The
 * fixture adds session "s", and its capture helper goes straight to the unlocked implementation;
 * the settings and threading tests call the locked variant instead. Captures build on one another:
 * a later one can be measured from an earlier snapshot, fold onto an earlier entry or take the
 * next turn index, so their order inside a test matters. The last test checks tool-path and
 * time-window rules without a database.
 */
#include <gtest/gtest.h>

#include <thread>

#include "changelog/capture.h"
#include "runtime/keyed_mutexes.h"
#include "storage/changelog_entries.h"
#include "settings/settings_store.h"
#include "storage/store_fixture.h"
#include "support/git_repo.h"

namespace ravel::changelog {
namespace {

using namespace std::chrono_literals;

constexpr char const* kSecret = "sk-abcdefghijklmnop1234";

struct CaptureTest : test::StoreFixture {
    // A fixed instant, 2026-03-01 10:00, so offsets such as t0 + 300s give exact distances that do
    // not depend on the clock.
    SystemTime t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;

    void SetUp() override {
        test::StoreFixture::SetUp();
        add_session("s");
    }

    // Omitting the time means t0, because a default-constructed SystemTime is taken as "not
    // given"; the epoch itself therefore cannot be passed. A failed capture is recorded as a
    // non-fatal test failure and yields an empty entry, so the calling test carries on.
    CapturedChangelogEntry capture(std::filesystem::path const& project, std::string prompt,
                                   std::vector<std::string> tools = {}, SystemTime at = {},
                                   bool code_context = true) {
        CaptureRequest request{"s", project.string(), std::move(tools), std::move(prompt), "did it", "normal"};
        auto r = capture_changelog_entry_impl(*db, request, code_context, at == SystemTime{} ? t0 : at);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : CapturedChangelogEntry{};
    }

    // The value comes back as query renders it, with text in single quotes, which is why
    // expectations on the end of the evidence include a closing quote. An empty string means that
    // no capture row has this id.
    std::string evidence_of(std::string const& entry_id) {
        auto rows = query("SELECT implementation_evidence FROM changelog_captures WHERE entry_id = '" + entry_id + "'");
        return rows.empty() ? std::string() : rows[0];
    }
};

TEST_F(CaptureTest, OutsideAWorkTreeTheTurnIsUnverifiedPlanning) {
    auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    auto c = capture(plain, "Look around");
    EXPECT_EQ(c.capture_id.size(), 73u);
    EXPECT_EQ(c.entry.category, "plan");
    EXPECT_EQ(c.entry.headline, "Look around");
    EXPECT_EQ(c.entry.turn_index, 0);
    // Evidence is written even when there is no snapshot: the flag says false and the counts are
    // zero.
    EXPECT_EQ(evidence_of(c.entry.id),
              "'Immutable snapshot verified: false\nChanged file count: 0\nLines added: 0\nLines removed: 0\nTests "
              "added: 0'");
    // Columns are joined with "|"; text is quoted and numbers are not.
    EXPECT_EQ(query("SELECT has_verified_changes, state, version FROM changelog_captures"),
              std::vector<std::string>{"0|'pending'|0"});
}

TEST_F(CaptureTest, ConsecutiveTurnsOnOneBranchMeasureFromThePreviousSnapshot) {
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("init");
    repo.write("a.txt", "one\ntwo\n");
    // No snapshot exists yet, so this turn is measured against HEAD and sees the uncommitted edit
    // to a.txt.
    auto first = capture(repo.path(), "first");
    EXPECT_EQ(first.entry.files_changed, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(first.entry.category, "git");

    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c\n");
    auto second = capture(repo.path(), "second", {}, t0 + 10s);
    // a.txt is still uncommitted but already part of the first snapshot, so it is not reported a
    // second time.
    EXPECT_EQ(second.entry.files_changed, (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(second.entry.turn_index, 1);
    EXPECT_EQ(second.entry.headline, "Add b.txt and c.txt");

    // After a branch switch the turn is measured against HEAD again.
    repo.git({"checkout", "-q", "-b", "other"});
    auto third = capture(repo.path(), "third", {}, t0 + 20s);
    // Nothing was edited since the second capture. All three files appear because none of them has
    // been committed, which tells HEAD apart from the last snapshot as the base.
    EXPECT_EQ(third.entry.files_changed, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(third.entry.branch, "other");
    EXPECT_TRUE(evidence_of(third.entry.id).find("Verified changed files:") != std::string::npos);
}

TEST_F(CaptureTest, IdenticalUnverifiedRequestsFoldWithinFiveMinutesOfTheFirst) {
    auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    auto first = capture(plain, "status?", {}, t0);
    // Exactly 300 seconds still counts as inside the window.
    auto at_300 = capture(plain, "status?", {}, t0 + 300s);
    // An empty capture id marks a fold: the caller gets the first entry back, with its repeat
    // count raised and its timestamp moved to the latest request.
    EXPECT_EQ(at_300.capture_id, "");
    EXPECT_EQ(at_300.entry.id, first.entry.id);
    EXPECT_EQ(at_300.entry.repeat_count, 2);
    EXPECT_EQ(at_300.entry.timestamp, rfc3339_utc(t0 + 300s));
    // The window runs from the first capture, which a fold never moves.
    auto at_400 = capture(plain, "status?", {}, t0 + 400s);
    // Measured from the fold this request would be only 100 seconds later and would fold too;
    // measured from the first capture it is 400 seconds later, so it gets its own entry. Its turn
    // index is 1 because the fold used none up.
    EXPECT_NE(at_400.capture_id, "");
    EXPECT_EQ(at_400.entry.turn_index, 1);
    auto other = capture(plain, "something else", {}, t0 + 401s);
    EXPECT_EQ(other.entry.turn_index, 2);
    // Blank prompts never fold.
    auto blank1 = capture(plain, " \n ", {}, t0 + 402s);
    auto blank2 = capture(plain, " \n ", {}, t0 + 403s);
    EXPECT_NE(blank1.entry.id, blank2.entry.id);
    // Six captures were made and one of them folded, which leaves five rows.
    EXPECT_EQ(query("SELECT COUNT(*) FROM changelog_entries"), std::vector<std::string>{"5"});
}

TEST_F(CaptureTest, RepeatsNeverFoldOntoVerifiedChanges) {
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("init");
    repo.write("a.txt", "two\n");
    auto changed = capture(repo.path(), "again", {}, t0);
    EXPECT_EQ(changed.entry.files_changed.size(), 1u);
    // Prompt, session and window all match here, so the verified changes on the earlier entry are
    // what prevents the fold.
    auto quiet = capture(repo.path(), "again", {}, t0 + 5s);  // nothing changed since the snapshot
    EXPECT_NE(quiet.capture_id, "");
    EXPECT_NE(quiet.entry.id, changed.entry.id);
}

TEST_F(CaptureTest, ACommitOfAnEditedFileIsAttributed) {
    test::GitRepo repo(dir / "repo");
    repo.write("src/a.rs", "fn a() {}\n");
    repo.commit_all("init");
    repo.write("src/a.rs", "fn a() { b() }\n");
    // This snapshot already contains the edit, so the commit that follows changes no file content.
    // The next turn then has the commit itself to report, not a changed file.
    auto base = capture(repo.path(), "start");
    repo.commit_all("feat(core): call b");
    // Attribution needs both parts: a git commit command and an edited path that belongs to the
    // commit. The edit is given as an absolute path, while git knows the file as src/a.rs.
    std::vector<std::string> const tools = {"Bash: git commit -m 'feat(core): call b'",
                                            "Edit: " + (repo.path() / "src/a.rs").string()};
    auto c = capture(repo.path(), "commit it", tools, t0 + 30s);
    EXPECT_EQ(c.entry.commit_hash, repo.git({"rev-parse", "--short", "HEAD"}));
    // The category follows the "feat" prefix of the commit subject.
    EXPECT_EQ(c.entry.category, "feature");
    EXPECT_EQ(c.entry.headline, "Update commit " + c.entry.commit_hash);
    auto evidence = evidence_of(c.entry.id);
    EXPECT_TRUE(evidence.ends_with("Attributable commit subject: feat(core): call b'")) << evidence;

    // Without a path the turn's tools changed, the commit is not attributed.
    repo.git({"commit", "-q", "--allow-empty", "-m", "chore: empty"});
    // The command is listed and HEAD has moved, but no edit line is passed, so the commit hash
    // stays empty and the evidence does not mention the subject.
    auto unattributed = capture(repo.path(), "commit again", {"Bash: git commit --allow-empty"}, t0 + 60s);
    EXPECT_EQ(unattributed.entry.commit_hash, "");
    EXPECT_EQ(evidence_of(unattributed.entry.id).find("Attributable"), std::string::npos);
    (void)base;
}

// The same value is planted in the commit subject, branch name, file name, prompt and both tool
// lines, so each of these routes into the stored rows is exercised at once.
TEST_F(CaptureTest, SecretsNeverReachTheStoredRows) {
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all(std::string("add key ") + kSecret);
    repo.git({"checkout", "-q", "-b", std::string("topic/") + kSecret});
    repo.write(std::string("notes/") + kSecret + ".txt", "x\n");
    auto c = capture(repo.path(), std::string("use ") + kSecret,
                     {std::string("Write: notes/") + kSecret + ".txt", std::string("Bash: git commit ") + kSecret});
    // Guards the search below: had the file not been captured, its name could not have leaked and
    // the test would prove less.
    EXPECT_FALSE(c.entry.files_changed.empty());
    // Selecting all columns means that a column added later is searched as well.
    auto dump = query("SELECT * FROM changelog_entries");
    auto captures = query("SELECT * FROM changelog_captures");
    dump.insert(dump.end(), captures.begin(), captures.end());
    ASSERT_FALSE(dump.empty());
    for (auto const& row : dump) EXPECT_EQ(row.find(kSecret), std::string::npos) << row;
}

// With no commit there is no HEAD to compare with, so the single line of x.txt counts as added.
TEST_F(CaptureTest, ARepositoryWithoutHeadMeasuresAgainstTheEmptyTree) {
    test::GitRepo repo(dir / "fresh");
    repo.write("x.txt", "x\n");
    auto c = capture(repo.path(), "first file");
    EXPECT_EQ(c.entry.headline, "Add x.txt");
    EXPECT_EQ(c.entry.lines_added, 1);
}

TEST_F(CaptureTest, TheCommandPathRefusesWhenTheChangelogIsOff) {
    KeyedMutexes locks;
    CaptureRequest request{"s", dir.path().string(), {}, "p", "a", "m"};
    // A default-constructed AppSettings has the changelog switched off. The refusal comes back as
    // an error, not as an empty entry.
    auto off = capture_changelog_entry_locked(locks, *db, request, [] { return SettingsResult<AppSettings>(AppSettings{}); });
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Changelog is disabled");
    // An error from the settings reader is passed on with its text unchanged.
    auto unreadable = capture_changelog_entry_locked(
        locks, *db, request, [] { return SettingsResult<AppSettings>(std::unexpected(std::string("bad settings"))); });
    EXPECT_EQ(unreadable.error(), "bad settings");
    EXPECT_EQ(query("SELECT COUNT(*) FROM changelog_entries"), std::vector<std::string>{"0"});
}

TEST_F(CaptureTest, TheCodeContextSwitchDecidesWhetherTheDiffIsEvidence) {
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("init");
    repo.write("a.txt", "one\nsecret-free line\n");
    auto with_diff = capture(repo.path(), "first", {}, t0, true);
    // The leading "+" shows that the text comes from the diff.
    EXPECT_NE(evidence_of(with_diff.entry.id).find("+secret-free line"), std::string::npos);
    repo.write("a.txt", "one\nanother line\n");
    // The file differs from the previous snapshot again, but with the switch off its lines stay
    // out. The counts are still written, so the evidence ends at the tests line.
    auto without = capture(repo.path(), "second", {}, t0 + 1s, false);
    auto evidence = evidence_of(without.entry.id);
    EXPECT_EQ(evidence.find("another line"), std::string::npos);
    EXPECT_TRUE(evidence.ends_with("Tests added: 0'")) << evidence;
}

TEST_F(CaptureTest, CapturesOfOneSessionRunOneAfterAnother) {
    // All four threads must share this one object; with a separate one per thread, captures of
    // session "s" would not wait for each other.
    KeyedMutexes locks;
    AppSettings on;
    on.changelog_enabled = true;
    auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and needs no lock. The
    // main thread reads them after the joins.
    std::vector<std::string> errors(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Different prompts keep these requests from folding into one entry.
            CaptureRequest request{"s", plain.string(), {}, "prompt " + std::to_string(i), "a", "m"};
            auto r = capture_changelog_entry_locked(locks, *db, request, [&] { return SettingsResult<AppSettings>(on); });
            if (!r) errors[static_cast<std::size_t>(i)] = r.error();
        });
    for (auto& t : threads) t.join();
    for (auto const& e : errors) EXPECT_EQ(e, "");
    // Each capture has to see the rows of the one before it to pick the next index; overlapping
    // captures could choose the same number twice.
    EXPECT_EQ(query("SELECT turn_index FROM changelog_entries ORDER BY turn_index"),
              (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(CaptureRules, MutationPathsAndTheRepeatWindow) {
    // Tool names match in any letter case and paths are trimmed, as "EDIT:  b.rs " shows.
    // "Write:c.rs" is dropped because no space follows the colon, " : f" for its blank name and
    // "Delete:  " for its blank path. Read and Bash do not count as changing a file.
    EXPECT_EQ(mutation_paths_from_tools({"Edit: src/a.rs", "EDIT:  b.rs ", "Write:c.rs", "Read: d.rs", "apply_patch: e",
                                         " : f", "Delete:  ", "Bash: rm g"}),
              (std::vector<std::string>{"src/a.rs", "b.rs", "e"}));
    struct Case {
        char const* previous;
        char const* current;
        bool inside;
    };
    // Five minutes is inside and one second more is outside. A current time half a second before
    // the previous one is accepted, two seconds before is not. Offsets are compared as instants:
    // 02:00+02:00 is midnight UTC, one minute before 00:01Z. A time that cannot be parsed is
    // outside.
    Case const cases[] = {
        {"2026-01-01T00:00:00+00:00", "2026-01-01T00:05:00+00:00", true},
        {"2026-01-01T00:00:00+00:00", "2026-01-01T00:05:01+00:00", false},
        {"2026-01-01T00:00:00.500+00:00", "2026-01-01T00:00:00+00:00", true},
        {"2026-01-01T00:00:02+00:00", "2026-01-01T00:00:00+00:00", false},
        {"2026-01-01T02:00:00+02:00", "2026-01-01T00:01:00Z", true},
        {"not a time", "2026-01-01T00:00:00+00:00", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(timestamps_within_repeat_window(c.previous, c.current), c.inside) << c.previous << " " << c.current;
}

}  // namespace
}  // namespace ravel::changelog
