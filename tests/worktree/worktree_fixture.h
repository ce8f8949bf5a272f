// Shared helpers of the worktree tests: a project repository with managed
// checkouts under a temporary worktrees root, and a capture of log lines.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "storage/sqlite.h"
#include "settings/worktree_roots.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/killed_instance.h"
#include "support/temp_dir.h"
#include "worktree/worktree_creation.h"

namespace ravel::test {

/// Collects every log line while alive (the default logger is replaced).
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() {
        spdlog::default_logger()->flush();
        return stream_.str();
    }
    bool contains(std::string const& needle) { return text().find(needle) != std::string::npos; }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

/// The entries below folder that are not folders (links included), and its
/// empty folders, as paths below it.
inline std::set<std::string> entries_below(std::filesystem::path const& folder) {
    std::set<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_symlink() || !it->is_directory() || std::filesystem::is_empty(it->path()))
            out.insert(it->path().lexically_relative(folder).string());
    return out;
}

/// A project repository with one commit on main, and a managed worktrees root
/// (RAVELTHORN_HOME) and application data directory in a temporary directory.
struct WorktreeFixture : ::testing::Test {
    TempDir dir;
    std::unique_ptr<GitRepo> repo;
    std::filesystem::path root;  ///< the managed worktrees root

    void SetUp() override {
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        std::filesystem::create_directories(dir / "data");
        root = dir / "rh" / "worktrees";
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("a.txt", "a\n");
        repo->write(".gitignore", "node_modules/\n.env\ndist/\nbuild/\n");
        repo->commit_all("base");
    }
    void TearDown() override {
        ::unsetenv("RAVELTHORN_HOME");
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }

    std::filesystem::path const& project() const { return repo->path(); }

    /// A managed checkout on a new branch; returns its path.
    std::filesystem::path checkout(std::string const& branch) {
        auto made = worktree::create_worktree(project(), branch, std::nullopt);
        EXPECT_TRUE(made) << (made ? "" : made.error().message + " " + made.error().raw);
        return made ? std::filesystem::path(made->path) : std::filesystem::path();
    }
    /// Runs git in dir and expects success.
    std::string git_in(std::filesystem::path const& where, std::vector<std::string> args) {
        return GitRepo(where, false).git(std::move(args));
    }

    /// The reclaim of a checkout the user confirmed, run by another instance
    /// of this program (WorktreeRemovalKilledInstance) that the interposed git
    /// kills at step; "$RAVEL_TEST_VICTIM" names that instance.
    void reclaim_killed_at(GitInterposer::Step const& step, std::filesystem::path const& checkout,
                           std::string const& branch) {
        GitInterposer interposer(dir / ("interposer-" + branch), {step});
        ASSERT_TRUE(run_killed_instance("WorktreeRemovalKilledInstance.ReclaimsUntilKilled",
                                        {"RAVEL_REMOVAL_CHILD_PROJECT=" + project().string(),
                                         "RAVEL_REMOVAL_CHILD_CHECKOUT=" + checkout.string(),
                                         "RAVEL_REMOVAL_CHILD_BRANCH=" + branch}));
    }
};

/// The fixture with a real database and application state.
struct StateFixture : WorktreeFixture {
    std::shared_ptr<Database> db;
    std::shared_ptr<AppState> state;
    int sessions_added = 0;

    void SetUp() override {
        WorktreeFixture::SetUp();
        auto opened = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
        state = std::make_shared<AppState>(db);
    }
    /// A stored session row (later rows are newer).
    void add_session(std::string const& id, std::string const& status, std::optional<std::string> const& worktree,
                     std::optional<std::string> const& branch = std::nullopt, std::string isolation = "worktree") {
        char created[40];
        std::snprintf(created, sizeof created, "2024-01-01T00:00:%02d.000Z", sessions_added++);
        ASSERT_TRUE(insert_session(*db, NewSession{id, id, project().string(), status, created, std::nullopt, 0,
                                                   "claude_code"}));
        ASSERT_TRUE(set_session_worktree(*db, id, isolation, worktree, branch));
    }
    void TearDown() override {
        reset_supervised_git_cache();
        WorktreeFixture::TearDown();
    }
    /// Turns the supervised Git integration switch on or off in the settings file.
    void switch_supervised(bool on) {
        write_text(dir / "data" / "settings.json",
                   std::string(R"({"supervisedGitIntegration": )") + (on ? "true" : "false") + "}");
        reset_supervised_git_cache();
    }
    /// An active integration receipt of the project for a worktree (its branch "b-" + run).
    void add_receipt(std::filesystem::path const& worktree, std::string const& run = "run-1",
                     std::string const& session = "s1",
                     std::string const& payload = R"({"integrationVerified": false})",
                     std::string const& created = "2024-01-01T00:00:00Z") {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "(?1, 1, 1, ?2, ?2, ?3, ?3, ?4, ?4, ?5, 'main', 'finish_branch', 'active', ?6, ?7, ?7)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(run, session, project().string(), worktree.string(), "b-" + run, payload, created));
        ASSERT_TRUE(stmt->run());
    }
};

}  // namespace ravel::test
