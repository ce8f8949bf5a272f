/*
 * Starts the application over a database that already holds a finish-branch receipt, lets its
 * start-up sweep settle that receipt, and checks the files, the stored row and the log afterwards.
 * A Scene builds the repository and folders in its constructor; plant() then writes the session
 * and receipt rows, start() runs the application until the sweep has logged its summary and stops
 * it, and outcome() reads the row back. That order matters: the sweep needs the rows in place
 * before the start, and the outcome is read once the application has ended. Snapshots taken
 * between plant() and start() are the baseline for telling what the sweep moved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app_info.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/merge_integration_ledger.h"
#include "storage/session_store.h"
#include "support/fs_personality.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// A project whose feature branch was merged into main and whose feature
// checkout is gone, a user's live checkout beside it holding uncommitted
// work, a leftover folder, and the verified finish-branch receipt that the
// start-up sweep settles, written into the database before the start.
struct Scene {
    // Declared first because members are initialised in declaration order and the paths below are
    // built from it.
    TempDir dir;
    fs::path root = dir / "rh" / "worktrees";
    fs::path group = root / "0123456789abcdef";
    fs::path live = group / "user-session";
    fs::path debris = group / "old-feature";
    std::unique_ptr<GitRepo> repo;
    MergeIntegrationRun run;

    Scene() {
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("a.txt", "a\n");
        repo->commit_all("base");
        // Taken before the merge, so this is the head of main that the receipt expects to have
        // merged onto.
        std::string const base = repo->git({"rev-parse", "HEAD"});
        fs::create_directories(group);
        auto const feature = group / "feature";
        repo->git({"worktree", "add", "-q", "-b", "feature", feature.string()});
        // An empty commit gives feature a tip of its own, different from base, without changing a
        // file.
        GitRepo(feature, false).git({"commit", "-q", "--allow-empty", "-m", "work"});
        std::string const tip = GitRepo(feature, false).git({"rev-parse", "HEAD"});
        // main has not moved since feature branched off, so git would fast-forward here; --no-ff
        // forces a merge commit, which keeps the merge sha distinct from the feature tip.
        repo->git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
        std::string const merge = repo->git({"rev-parse", "HEAD"});
        // This takes away the checkout, not the branch: feature still exists afterwards.
        repo->git({"worktree", "remove", "--force", feature.string()});

        repo->git({"worktree", "add", "-q", "-b", "user-session", live.string()});
        // a.txt is tracked and becomes modified, while src/main.c below is untracked, so the live
        // checkout holds both kinds of uncommitted work.
        write_text(live / "a.txt", "edited, not committed\n");
        write_text(live / "src" / "main.c", "int main() { return 0; }\n");
        // Written as a plain folder and never added as a worktree, so git knows no checkout here.
        write_text(debris / "leftover.txt", "left behind\n");

        run.id = "run-1";
        run.session_id = "s1";
        run.project_path = repo->path().string();
        // The receipt points at the leftover folder, not at the removed feature checkout; the
        // crafted cases replace this path with their own.
        run.worktree_path = debris.string();
        run.source_branch = "feature";
        run.base_branch = "main";
        run.intent = "finish_branch";
        run.phase = "cleanup";
        run.status = "running";
        run.resume_phase = "cleanup";
        run.message = "Cleaning up";
        run.max_repair_attempts = 3;
        // The four commits tell one consistent story: tip is both the expected and the integrated
        // source head, base is main before the merge, and merge is the commit that joined them.
        run.expected_source_head = tip;
        run.expected_base_head = base;
        run.integrated_source_tip = tip;
        run.merge_sha = merge;
        run.integration_verified = true;
        run.created_at = run.updated_at = "2024-06-01T10:00:00.000Z";
    }

    // The rows: the receipt's session (closed; its checkout as given) and the
    // receipt, its columns as the store writes them unless overridden.
    void plant(Json const& payload, std::string const& session_worktree, std::string const& worktree_column) {
        write_text(dir / "data" / "settings.json", R"({"supervisedGitIntegration": true})");
        auto opened = Database::open((dir / "data" / "ravelthorn.db").string());
        // A fatal gtest assertion returns without a value, which is why plant() has to return
        // void.
        ASSERT_TRUE(opened) << opened.error().message();
        auto& db = **opened;
        ASSERT_TRUE(insert_session(db, {"s1", "s1", run.project_path, "connected", "2024-06-01T09:00:00.000Z",
                                        std::nullopt, 0, "claude_code"}));
        ASSERT_TRUE(set_session_worktree(db, "s1", "worktree", session_worktree, std::string("feature")));
        ASSERT_TRUE(mark_session_closed_if_stale(db, "s1", "2024-06-01T09:30:00.000Z"));
        auto guard = db.lock();
        ASSERT_TRUE(guard);
        // Plain SQL lets a case store columns that disagree with the payload. Parameter 1 fills
        // the project path and its key, parameter 2 the worktree path and its key; the status
        // column stays 'active' whatever status the payload carries.
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "('run-1', 1, 1, 's1', 's1', ?1, ?1, ?2, ?2, 'feature', 'main', 'finish_branch', 'active', ?3, ?4, ?5)");
        ASSERT_TRUE(stmt);
        // The dates are read back from the payload, so an overridden date reaches the column as
        // well. With updatedAt set to 2999, both hold 2999 and the two still agree.
        ASSERT_TRUE(stmt->bind_all(run.project_path, worktree_column, payload.dump(),
                                   payload.value("createdAt", run.created_at), payload.value("updatedAt", run.updated_at)));
        ASSERT_TRUE(stmt->run());
    }

    // Starts the application, waits for the sweep's summary and stops it;
    // the log.
    std::string start(std::map<std::string, std::string> env = {}) {
        // Set last, so it replaces any value the caller passed; the worktrees root of the scene
        // lies below this folder.
        env["RAVELTHORN_HOME"] = (dir / "rh").string();
        auto const log_path = dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";
        Harness h({.data_dir = dir / "data", .home = dir / "home", .env = env});
        // Stopping before the summary appears could cut the sweep short, so the wait comes first,
        // for up to 60 seconds. A timeout is reported after the application has been stopped, with
        // the log attached.
        bool const settled = eventually(
            [&] { return read_text(log_path).find("[merge-integration] startup ledger reconciliation:") != std::string::npos; },
            std::chrono::seconds(60));
        EXPECT_EQ(h.close_and_wait(), 0);
        EXPECT_TRUE(settled) << read_text(log_path);
        // Read again after the exit, so lines logged during shutdown are included.
        return read_text(log_path);
    }

    // "completed {disposition}", "active" or "archived".
    std::string outcome() {
        auto opened = Database::open((dir / "data" / "ravelthorn.db").string());
        EXPECT_TRUE(opened);
        // A fatal assertion cannot be used in a function that returns a string, so this return
        // keeps the failed result from being dereferenced.
        if (!opened) return "";
        auto guard = (*opened)->lock();
        auto stmt = guard->conn().prepare("SELECT status, payload_json FROM merge_integration_runs WHERE run_id = 'run-1'");
        if (stmt && *stmt->step()) {
            if (stmt->column_text(0) == "active") return "active";
            auto payload = Json::parse(stmt->column_text(1));
            // Gives for example "completed kept_debris"; a payload without a disposition yields
            // "none" as the second word.
            return stmt->column_text(0) + " " + payload.value("cleanupDisposition", std::string("none"));
        }
        // Reached when no row with this run id is left. A Scene has a database of its own with one
        // receipt, so exactly one quarantined row means "archived"; another count, or a failed
        // query, gives "missing".
        auto archived = guard->conn().prepare("SELECT COUNT(*) FROM merge_integration_runs_quarantine");
        return archived && *archived->step() && archived->column_int64(0) == 1 ? "archived" : "missing";
    }
};

// Crafted receipts, each beside a live checkout with uncommitted work: none
// of them moves a byte of anything, and each ends as the rules of a stored
// row and the live state say, with the log line that tells why.
TEST(ReceiptStartupSweep, CraftedReceiptsMoveNothingAndSayWhy) {
    struct Case {
        char const* name;
        // The receipt's worktree path (payload, column, session row) and
        // further changes to the payload.
        std::function<std::string(Scene const&)> worktree;
        // These three may stay empty: no payload function leaves the payload as written, and an
        // empty column or session_worktree falls back to the receipt's worktree path.
        std::function<void(Scene const&, Json&)> payload = {};
        std::function<std::string(Scene const&)> column = {};
        std::function<std::string(Scene const&)> session_worktree = {};
        std::string outcome;
        // A function rather than a string, because the expected text holds paths that exist once
        // the Scene is built.
        std::function<std::string(Scene const&)> line;
    };
    auto const sweep = [](std::string const& text) { return "[merge-integration] startup sweep " + text; };
    auto const archived = [sweep](std::string const& rule) {
        return sweep(
            "quarantined undecodable ledger row run=run-1 (bytes preserved in merge_integration_runs_quarantine): "
            "Database error: Invalid merge integration run: " +
            rule);
    };
    // Designated initialisers have to follow the member order of Case. In the NUL case the length
    // 6 counts the NUL and "/gone", so the string keeps both; read as a C string it would end at
    // the group folder, which is the path that case gives the session row.
    std::vector<Case> const cases = {
        {.name = "the folder that holds the live checkout",
         .worktree = [](Scene const& s) { return s.group.string(); },
         .outcome = "completed kept_debris",
         .line =
             [sweep](Scene const& s) {
                 // Moving the group folder would carry the live checkout along, so the receipt
                 // completes and the folder stays.
                 return sweep("couldn't quarantine receipt debris " + s.group.string() + ": Refusing to quarantine " +
                              s.group.string() + ": it holds the Git checkout " + s.live.string());
             }},
        {.name = "a folder inside the live checkout",
         .worktree = [](Scene const& s) { return (s.live / "src").string(); },
         .outcome = "completed kept_debris",
         .line =
             [sweep](Scene const& s) {
                 auto const src = (s.live / "src").string();
                 return sweep("couldn't quarantine receipt debris " + src + ": Refusing to quarantine " + src +
                              ": it lies inside the Git checkout " + s.live.string());
             }},
        {.name = "a session that is not the receipt's",
         .worktree = [](Scene const& s) { return s.debris.string(); },
         .session_worktree = [](Scene const& s) { return s.live.string(); },
         .outcome = "active",
         .line =
             [sweep](Scene const&) {
                 // Payload and column agree on the debris folder, so the row decodes; it is the
                 // session row, naming the live checkout, that breaks the match and leaves the
                 // receipt active.
                 return sweep("left verified receipt run-1 active: The durable source session no longer matches the "
                              "exact receipt identity.");
             }},
        {.name = "a path cut short by a NUL",
         .worktree = [](Scene const& s) { return s.group.string() + std::string("\0/gone", 6); },
         .session_worktree = [](Scene const& s) { return s.group.string(); },
         .outcome = "archived",
         .line = [archived](Scene const&) { return archived("worktree_path contains control characters"); }},
        {.name = "a payload path other than its column",
         .worktree = [](Scene const& s) { return (s.live / "src").string(); },
         .column = [](Scene const& s) { return s.debris.string(); },
         .outcome = "archived",
         .line =
             [archived](Scene const&) {
                 // The payload names live/src and the column the debris folder; the row is
                 // archived for the disagreement, without either path being acted on.
                 return archived("stored run run-1 payload does not match its checked identity/status columns");
             }},
        {.name = "a phase and a status no version writes",
         .worktree = [](Scene const& s) { return s.debris.string(); },
         .payload =
             [](Scene const&, Json& p) {
                 // Both values are unsupported, and the expected line names the phase as the one
                 // reported.
                 p["phase"] = "exploding";
                 p["status"] = "rm -rf /";
             },
         .outcome = "archived",
         .line = [archived](Scene const&) { return archived("phase has unsupported value exploding"); }},
        {.name = "a phase the receipt cannot complete from",
         .worktree = [](Scene const& s) { return s.debris.string(); },
         .payload =
             [](Scene const&, Json& p) {
                 // Unlike "exploding", this is a known phase, so the row decodes and stays active;
                 // what fails is the step from verifying to completed.
                 p["phase"] = "verifying";
                 p["resumePhase"] = "verifying";
             },
         .outcome = "active",
         .line =
             [sweep](Scene const&) {
                 return sweep("left verified receipt run-1 active: Database error: Invalid merge integration run: "
                              "phase cannot move from verifying to completed");
             }},
        {.name = "an update after 2262",
         .worktree = [](Scene const& s) { return s.debris.string(); },
         .payload = [](Scene const&, Json& p) { p["updatedAt"] = "2999-01-01T00:00:00.000Z"; },
         .outcome = "active",
         .line =
             [sweep](Scene const&) {
                 // Signed 64-bit nanoseconds since 1970 run out in 2262, so 2999 lies beyond that
                 // range. The stored date must still count as later than the time of the sweep,
                 // which makes the sweep's own update a step backwards.
                 return sweep("left verified receipt run-1 active: Database error: Invalid merge integration run: "
                              "updated_at cannot move backwards");
             }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Scene for each case, so no row, folder or log line carries over.
        Scene s;
        auto const worktree = c.worktree(s);
        s.run.worktree_path = worktree;
        // The case edits the JSON after it is written from the run, which lets it store values
        // such as an unknown phase.
        Json payload = write_merge_integration_run(s.run);
        if (c.payload) c.payload(s, payload);
        s.plant(payload, c.session_worktree ? c.session_worktree(s) : worktree, c.column ? c.column(s) : worktree);
        auto const live_before = tree_snapshot(s.live);
        // Everything but the application's own data, log and lock file.
        std::vector<fs::path> const own = {"data", "home", "rh/worktree-lifecycle.lock"};
        // Covers the project, the leftover folder and the worktrees root too, so a new ".trash"
        // would show up as a change.
        auto const before = tree_snapshot(s.dir.path(), own);
        auto const log = s.start();
        EXPECT_EQ(changed_entries(live_before, tree_snapshot(s.live)), std::vector<std::string>{});
        EXPECT_EQ(changed_entries(before, tree_snapshot(s.dir.path(), own)), std::vector<std::string>{});
        EXPECT_EQ(s.outcome(), c.outcome);
        EXPECT_NE(log.find(c.line(s)), std::string::npos) << log;
    }
}

// Leftover debris still goes to ".trash", also on a file system without the
// no-replace rename, and the live checkout beside it stays as it was.
TEST(ReceiptStartupSweep, LeftoverDebrisIsQuarantinedOnEveryFileSystem) {
    for (std::string traits : {"", "no-rename-flags"}) {
        SCOPED_TRACE(traits);
        Scene s;
        s.plant(write_merge_integration_run(s.run), s.debris.string(), s.debris.string());
        auto const live_before = tree_snapshot(s.live);
        // The project and the live checkout are compared separately here, since the worktrees root
        // is meant to change when the debris moves.
        auto const project_before = tree_snapshot(s.repo->path());
        auto const log = s.start(traits.empty() ? std::map<std::string, std::string>{}
                                                : FsPersonality{s.dir.path(), traits}.env());
        EXPECT_EQ(changed_entries(live_before, tree_snapshot(s.live)), std::vector<std::string>{});
        EXPECT_EQ(changed_entries(project_before, tree_snapshot(s.repo->path())), std::vector<std::string>{});
        EXPECT_EQ(s.outcome(), "completed quarantined");
        EXPECT_FALSE(fs::exists(s.debris));
        auto trashed = names_in(s.root / ".trash");
        // Fatal, because the checks below index the first name.
        ASSERT_EQ(trashed.size(), 1u);
        // The name carries a suffix after the folder's own name, so only the prefix is compared;
        // the log check below likewise stops at the arrow.
        EXPECT_TRUE(trashed[0].starts_with("old-feature-")) << trashed[0];
        EXPECT_EQ(read_text(s.root / ".trash" / trashed[0] / "leftover.txt"), "left behind\n");
        EXPECT_NE(log.find("[merge-integration] startup sweep quarantined receipt debris " + s.debris.string() + " -> "),
                  std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace ravel::test
