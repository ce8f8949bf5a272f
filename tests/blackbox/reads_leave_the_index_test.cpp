// The application's reads of a checkout beside the user's own git. Every
// command that only reads or shows a repository leaves the user's index as it
// is (its bytes, its time stamp, its inode), also where git would refresh it
// (a staged change, a file whose stat data in the index are stale); it
// answers while the user's `git commit -a` holds index.lock with its editor
// open as it answers without the lock, and the user's commit completes after;
// and the user's own `git add` and `git commit` in a loop beside the reads
// never fail on index.lock.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process/subprocess.h"
#include "storage/storage_test_support.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/index_file_state.h"
#include "support/racing_user.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// The checkout every read is given: two commits on main, a second branch, a
// stash, a second worktree (with a change of its own), a staged change
// (d1/f1.txt), an unstaged one (a.txt), a handover note committed where the
// handover reads look, and in both worktrees a file (d2/f2.txt) written again
// with the same bytes and another time stamp than the index records, so its
// stat data there are stale: plain git's refresh would write the index.
struct IndexReadCheckout {
    fs::path project;
    fs::path side;
    std::string first;    ///< main's first commit
    std::string head;     ///< main's tip
    std::string feature;  ///< the second branch's tip
    std::string head_tree;
    std::string session;  ///< the recorded session in project that the next call names

    /// The user's indexes: the main checkout's and the second worktree's.
    std::vector<fs::path> indexes() const {
        return {project / ".git/index", project / ".git/worktrees/side/index"};
    }
};

// The file's bytes written again, with a time stamp long before the one the
// index records for it.
void rewrite_with_stale_stat(fs::path const& file) {
    write_text(file, read_text(file));
    timespec const times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

IndexReadCheckout make_index_read_checkout(fs::path const& dir) {
    IndexReadCheckout c{dir / "project", dir / "side"};
    GitRepo repo(c.project);
    repo.write("d1/f1.txt", "one\n");
    repo.write("d2/f2.txt", "two\n");
    repo.write("a.txt", "a\n");
    c.first = repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "feature"});
    repo.write("feat.txt", "feat\n");
    c.feature = repo.commit_all("feature");
    repo.git({"switch", "-q", "main"});
    repo.write("a.txt", "a2\n");
    repo.write(".ravelthorn/handovers/next.md", "# Next\n");
    c.head = repo.commit_all("second");
    c.head_tree = repo.git({"rev-parse", "HEAD^{tree}"});
    repo.write("a.txt", "a2\nstashed\n");
    repo.git({"stash", "-q"});
    repo.git({"worktree", "add", "-q", "-b", "side", c.side.string()});
    write_text(c.side / "a.txt", "a2\nside\n");
    repo.write("d1/f1.txt", "one\nx\n");
    repo.git({"add", "d1/f1.txt"});
    repo.write("a.txt", "a2\nmore\n");
    for (auto const& checkout : {c.project, c.side}) {
        rewrite_with_stale_stat(checkout / "d2/f2.txt");
        // git's own listing of the entries whose stat data do not match,
        // read without refreshing anything.
        EXPECT_EQ(GitRepo(checkout, false).git({"diff-files", "--name-only", "--", "d2"}), "d2/f2.txt");
    }
    return c;
}

// One read command and its arguments on the checkout; varying names the keys
// of its answer that tell the moment of the call rather than git's answer.
struct IndexReadRow {
    std::string name;
    std::string command;
    std::function<Json(IndexReadCheckout const&, Harness&)> args;
    std::set<std::string> varying = {};
};

Json ref_target(std::string const& branch, std::string const& oid) {
    return {{"kind", "localBranch"}, {"name", branch}, {"oid", oid}};
}

Json capture_turn_args(IndexReadCheckout const& c) {
    return {{"sessionId", c.session},       {"projectPath", c.project.string()},
            {"toolsUsed", {"Edit: a.txt"}}, {"userPrompt", "extend a"},
            {"assistantSummary", "done"},   {"sessionMode", "normal"}};
}

// Every command whose work only reads or shows a git repository.
std::vector<IndexReadRow> index_read_rows() {
    using C = IndexReadCheckout const&;
    using H = Harness&;
    auto project = [](C c, H) { return Json{{"projectPath", c.project.string()}}; };
    auto with = [](Json more) {
        return [more](C c, H) {
            Json args = {{"projectPath", c.project.string()}};
            for (auto it = more.begin(); it != more.end(); ++it) args[it.key()] = it.value();
            return args;
        };
    };
    std::string const note = ".ravelthorn/handovers/next.md";
    return {
        {"get_git_status", "get_git_status", project},
        {"get_git_branch", "get_git_branch", project},
        {"get_git_log", "get_git_log", with({{"maxCommits", 10}})},
        {"get_git_diff", "get_git_diff", with({{"maxBytes", nullptr}})},
        {"get_git_changes", "get_git_changes", project},
        {"get_git_change_diff (staged)", "get_git_change_diff", with({{"path", "d1/f1.txt"}, {"area", "staged"}})},
        {"get_git_change_diff (unstaged)", "get_git_change_diff", with({{"path", "a.txt"}, {"area", "unstaged"}})},
        {"discard_git_path_preview", "discard_git_path_preview", with({{"path", "a.txt"}})},
        {"get_worktree_source_changes", "get_worktree_source_changes", project},
        {"get_worktree_source_changes_light", "get_worktree_source_changes_light", project},
        {"get_branch_graph", "get_branch_graph", with({{"maxCommits", 10}})},
        {"list_branches", "list_branches", project},
        {"list_branches_detailed", "list_branches_detailed", project},
        {"get_conflict_state", "get_conflict_state", project},
        {"get_merge_conflict_state", "get_merge_conflict_state", project},
        {"get_upstream_status", "get_upstream_status", project},
        {"get_merge_commit_range", "get_merge_commit_range",
         with({{"baseBranch", "feature"}, {"sourceBranch", "main"}, {"maxCommits", 5}})},
        {"get_merge_handover_git_evidence", "get_merge_handover_git_evidence",
         [](C c, H) {
             return Json{{"worktreePath", c.project.string()}, {"expectedSourceBranch", "main"},
                         {"baseBranch", "feature"}, {"maxCommits", 5}};
         }},
        {"list_git_stashes", "list_git_stashes", project},
        {"get_git_expert_snapshot", "get_git_expert_snapshot", project, {"capturedAt"}},
        {"get_git_sequencer_state", "get_git_sequencer_state", project},
        {"list_git_tags", "list_git_tags", project},
        {"list_git_remotes", "list_git_remotes", project},
        {"compare_git_refs", "compare_git_refs",
         [](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"base", ref_target("feature", c.feature)},
                         {"head", ref_target("main", c.head)}, {"maxCommits", 10}};
         }},
        {"preview_git_rebase", "preview_git_rebase",
         [](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"onto", ref_target("feature", c.feature)},
                         {"maxCommits", 10}};
         }},
        {"preview_cherry_pick", "preview_cherry_pick",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"commitOid", c.feature}}; }},
        {"preview_revert_commit", "preview_revert_commit",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"commitOid", c.head}}; }},
        {"switch_branch_preview", "switch_branch_preview", with({{"name", "feature"}, {"targetIsRemote", false}})},
        {"delete_branch_preview", "delete_branch_preview", with({{"name", "feature"}})},
        {"merge_branch_preview", "merge_branch_preview", with({{"source", "feature"}})},
        {"git_push_preview", "git_push_preview", project},
        {"list_worktrees", "list_worktrees", project},
        {"commit_stat", "commit_stat",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"hash", c.head}}; }},
        {"commit_diff", "commit_diff",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"hash", c.head}}; }},
        {"branch_diff", "branch_diff", with({{"branch", "feature"}, {"baseBranch", "main"}})},
        {"worktree_diff (of the second worktree)", "worktree_diff",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"worktreePath", c.side.string()}}; }},
        {"worktree_diff (of the main checkout)", "worktree_diff",
         [](C c, H) { return Json{{"projectPath", c.side.string()}, {"worktreePath", c.project.string()}}; }},
        {"list_reclaimable_worktrees", "list_reclaimable_worktrees", project},
        {"preview_worktree_reclaim", "preview_worktree_reclaim",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"worktreePath", c.side.string()}}; }},
        {"get_handover_checkout_identity", "get_handover_checkout_identity", project},
        {"verify_branch_integration", "verify_branch_integration",
         [](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"sourceBranch", "feature"},
                         {"expectedSourceTip", c.feature}, {"baseBranch", "main"}};
         }},
        {"get_merge_resolution_state", "get_merge_resolution_state",
         [](C c, H) {
             return Json{{"worktreePath", c.project.string()}, {"expectedSourceBranch", "main"},
                         {"expectedSourceHead", c.head}, {"baseBranch", "feature"}, {"expectedBaseHead", c.feature}};
         }},
        {"verify_handover_target", "verify_handover_target",
         [note](C c, H) {
             return Json{{"worktreePath", c.project.string()}, {"expectedHead", c.head}, {"requiredAncestor", c.first},
                         {"artifactCommitSha", c.head}, {"artifactRelativePath", note}};
         }},
        {"read_handover_artifact", "read_handover_artifact",
         [note](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"artifactCommitSha", c.head},
                         {"artifactRelativePath", note}};
         }},
        {"session_change_manifest", "session_change_manifest", [](C c, H) { return Json{{"sessionId", c.session}}; },
         {"sessionId"}},
        {"capture_changelog_entry (the turn's statistics)", "capture_changelog_entry",
         [](C c, H) { return capture_turn_args(c); }, {"captureId", "id", "sessionId", "timestamp"}},
        {"changelog_turn_diff", "changelog_turn_diff",
         [](C c, H h) {
             auto const captured = h.call("capture_changelog_entry", capture_turn_args(c));
             EXPECT_TRUE(captured.contains("ok")) << captured.dump();
             return Json{{"sessionId", c.session},
                         {"entryId", captured["ok"]["entry"]["id"]},
                         {"projectPath", c.project.string()}};
         }},
        {"git_build_signature", "git_build_signature", [](C c, H) { return Json{{"dir", c.project.string()}}; }},
        {"gather_project_snapshot", "gather_project_snapshot", project},
        {"read_project_file_index", "read_project_file_index",
         [](C c, H) { return Json{{"rootPath", c.project.string()}, {"limit", 100}}; }},
        {"read_project_directory (of a commit's tree)", "read_project_directory",
         [](C c, H) {
             return Json{{"rootPath", c.project.string()}, {"relativePath", ""}, {"baseTreeSha", c.head_tree}};
         }},
        {"probe_project_capabilities", "probe_project_capabilities", project, {"probedAt", "lastVerifiedAt"}},
        {"monitor_git_check", "monitor_git_check", project},
        {"monitor_autodiscover", "monitor_autodiscover", with({{"renderApiKey", nullptr}}), {"elapsedMs"}},
    };
}

// The answer with the keys that tell the moment of the call left out,
// wherever they stand.
Json without_varying(Json value, std::set<std::string> const& varying) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!varying.contains(it.key())) out[it.key()] = without_varying(it.value(), varying);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& v : value) out.push_back(without_varying(v, varying));
        return out;
    }
    return value;
}

// A shell script of the user's terminal started in the background; its
// output goes where the script sends it.
Child start_script(fs::path const& script) {
    SpawnOptions o;
    o.argv = {"sh", script.string()};
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    auto child = spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return child ? std::move(*child) : Child{};
}

// The user's `git commit -a` in a checkout, stopped in its editor: the editor
// (GIT_EDITOR, a script) marks that it started and waits to be let go, and
// meanwhile git holds the checkout's index.lock, as it does for as long as
// the user writes the message.
class UsersCommitInItsEditor {
public:
    static constexpr char const* kMessage = "Written in the editor";

    UsersCommitInItsEditor(fs::path dir, fs::path const& checkout) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        auto const editor = dir_ / "editor";
        write_text(editor, "#!/bin/sh\n: > '" + mark("started") + "'\ni=0\nwhile [ ! -e '" + mark("release") +
                               "' ]; do sleep 0.01; i=$((i+1)); [ $i -lt 12000 ] || exit 1; done\nprintf '%s\\n' '" +
                               kMessage + "' > \"$1\"\n");
        ::chmod(editor.c_str(), 0755);
        write_text(dir_ / "run", "GIT_EDITOR='" + editor.string() + "' " + user_git(checkout, "commit -a") + " 2> '" +
                                     mark("err") + "'\necho $? > '" + mark("rc.new") + "' && mv '" + mark("rc.new") +
                                     "' '" + mark("rc") + "'\n");
        child_ = start_script(dir_ / "run");
    }
    ~UsersCommitInItsEditor() {
        if (child_.pid() > 0 && !child_.reaped()) (void)finish();
    }
    UsersCommitInItsEditor(UsersCommitInItsEditor const&) = delete;
    UsersCommitInItsEditor& operator=(UsersCommitInItsEditor const&) = delete;

    /// Waits until the editor runs (false where git ended first, or after a
    /// minute).
    bool editor_open() const {
        eventually([&] { return fs::exists(mark("started")) || fs::exists(mark("rc")); }, std::chrono::seconds(60));
        return fs::exists(mark("started")) && !fs::exists(mark("rc"));
    }

    /// Closes the editor and waits for git: its exit code, none where it did
    /// not end within a minute.
    std::optional<int> finish() {
        write_text(mark("release"), "");
        if (child_.pid() > 0 && !child_.reaped()) (void)child_.wait_for(std::chrono::seconds(60));
        if (!fs::exists(mark("rc"))) return std::nullopt;
        return std::stoi(read_text(mark("rc")));
    }

    std::string stderr_text() const { return read_text(mark("err")); }

private:
    std::string mark(char const* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    Child child_;
};

// The user's terminal in a checkout, changing a file, staging it and
// committing, round after round until told to stop; a git that fails leaves
// its words and its round. Its commits start no housekeeping of git's in the
// background, whose locks would be the user's own.
class UsersCommitLoop {
public:
    UsersCommitLoop(fs::path dir, fs::path const& checkout) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        std::string const add = user_git(checkout, "add d1/loop.txt");
        std::string const commit =
            user_git(checkout, "-c gc.auto=0 -c maintenance.auto=false commit -q -m \"round $i\"");
        write_text(dir_ / "run", "cd '" + checkout.string() + "' || exit 1\ni=0\n"
                                 "while [ ! -e '" + mark("stop") + "' ]; do\n"
                                 "  i=$((i+1))\n"
                                 "  echo $i >> d1/loop.txt\n"
                                 "  { " + add + " && " + commit + "; } 2>> '" + mark("err") + "' || echo $i >> '" +
                                     mark("failed") + "'\n"
                                 "  echo $i > '" + mark("rounds.new") + "' && mv '" + mark("rounds.new") + "' '" +
                                     mark("rounds") + "'\n"
                                 "done\n");
        child_ = start_script(dir_ / "run");
    }
    ~UsersCommitLoop() { (void)stop(); }
    UsersCommitLoop(UsersCommitLoop const&) = delete;
    UsersCommitLoop& operator=(UsersCommitLoop const&) = delete;

    /// The rounds done so far.
    int rounds() const {
        auto const text = read_text(mark("rounds"));
        return text.empty() ? 0 : std::stoi(text);
    }

    /// Stops after the round under way: false where the loop did not end
    /// within a minute.
    bool stop() {
        if (child_.pid() <= 0 || child_.reaped()) return child_.pid() > 0;
        write_text(mark("stop"), "");
        auto const ended = child_.wait_for(std::chrono::seconds(60));
        return ended && *ended;
    }

    /// The rounds in which the user's git failed.
    std::size_t failures() const {
        auto const failed = read_text(mark("failed"));
        return static_cast<std::size_t>(std::count(failed.begin(), failed.end(), '\n'));
    }

    /// The first line the user's git wrote to its standard error.
    std::string first_failure() const {
        auto const said = read_text(mark("err"));
        return said.substr(0, said.find('\n'));
    }

private:
    std::string mark(char const* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    Child child_;
};

struct ReadsLeaveTheIndex : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }

    fs::path row_dir(std::size_t row) const { return dir / ("row-" + std::to_string(row)); }
    static std::string session_of(std::size_t row, int take) {
        return "reader-" + std::to_string(row) + "-" + std::to_string(take);
    }

    // A data folder whose settings keep the changelog on and whose database
    // records two sessions in each row's checkout (the changes of a session
    // and the statistics of a turn are read from a recorded session).
    void record_sessions(std::size_t rows) {
        fs::create_directories(dir / "data");
        write_text(dir / "data/settings.json", dump_json(Json{{"changelogEnabled", true}}));
        {
            Harness h(options());  // makes the database
            ASSERT_EQ(h.close_and_wait(), 0);
        }
        std::string sql;
        for (std::size_t row = 0; row < rows; ++row)
            for (int take = 0; take < 2; ++take)
                sql += "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES ('" +
                       session_of(row, take) + "', 'codex', 'Work', '" + (row_dir(row) / "project").string() +
                       "', 'stopped', '2025-01-01T00:00:00Z');\n";
        exec(dir / "data/ravelthorn.db", sql);
    }
};

// Each read on a checkout as made: it answers and leaves both indexes as they
// are. Then, on the checkout as made again, beside the user's `git commit -a`
// with its editor open: it answers what it answered without the lock, leaves
// the indexes and the user's lock as they are, and the user's commit
// completes after.
TEST_F(ReadsLeaveTheIndex, EveryReadLeavesTheIndexAndAnswersWhileTheUsersCommitHoldsItsLock) {
    auto const rows = index_read_rows();
    record_sessions(rows.size());
    Harness h(options());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        SCOPED_TRACE(row.name);
        auto c = make_index_read_checkout(row_dir(i));
        auto const indexes = c.indexes();
        std::vector<fs::path> as_made;
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            as_made.push_back(row_dir(i) / ("index-as-made-" + std::to_string(k)));
            copy_index_file(indexes[k], as_made.back());
        }

        c.session = session_of(i, 0);
        Json const args = row.args(c, h);
        auto const made = index_file_states(indexes);
        auto const before = h.call(row.command, args);
        EXPECT_TRUE(before.contains("ok")) << before.dump();
        EXPECT_EQ(index_changes(indexes, made, index_file_states(indexes)), "") << "without the user's lock";
        if (!before.contains("ok")) continue;

        c.session = session_of(i, 1);
        Json const again = row.args(c, h);
        // The user's commit starts from the checkout as it was made, whatever
        // the call before did to it.
        for (std::size_t k = 0; k < indexes.size(); ++k)
            if (!(index_file_state(indexes[k]) == made[k])) copy_index_file(as_made[k], indexes[k]);
        UsersCommitInItsEditor commit(row_dir(i) / "user", c.project);
        ASSERT_TRUE(commit.editor_open()) << commit.stderr_text();
        std::vector<fs::path> held = indexes;
        held.push_back(c.project / ".git/index.lock");
        auto const held_before = index_file_states(held);
        ASSERT_TRUE(held_before.back().exists);
        auto const during = h.call(row.command, again);
        auto const held_after = index_file_states(held);
        auto const code = commit.finish();

        EXPECT_EQ(during.dump().find("index.lock"), std::string::npos) << during.dump();
        EXPECT_TRUE(during.contains("ok")) << during.dump();
        if (during.contains("ok"))
            EXPECT_EQ(without_varying(during["ok"], row.varying), without_varying(before["ok"], row.varying));
        EXPECT_EQ(index_changes(held, held_before, held_after), "") << "beside the user's lock";
        ASSERT_EQ(code, 0) << commit.stderr_text();
        // The user's commit: on main's tip, with the message from the editor,
        // of the staged and the unstaged change.
        EXPECT_EQ(GitRepo(c.project, false).git({"show", "--name-only", "--format=%P%n%s", "HEAD"}),
                  c.head + "\n" + UsersCommitInItsEditor::kMessage + "\n\na.txt\nd1/f1.txt");
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(ReadsLeaveTheIndex, TheUsersAddAndCommitInALoopNeverFailBesideTheReads) {
    auto const c = make_index_read_checkout(dir / "loop");
    std::string const path = c.project.string();
    struct LoopRead {
        char const* command;
        Json args;
    } const reads[] = {
        {"get_git_changes", {{"projectPath", path}}},
        {"get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}}},
        {"get_git_status", {{"projectPath", path}}},
        {"get_git_change_diff", {{"projectPath", path}, {"path", "a.txt"}, {"area", "unstaged"}}},
    };
    Harness h(options());
    UsersCommitLoop user(dir / "user", c.project);
    // A few seconds, and enough rounds on both sides for a read that takes
    // the lock to meet the user's git many times over.
    auto const start = std::chrono::steady_clock::now();
    auto const elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    int calls = 0;
    std::vector<std::string> lock_errors;
    while (elapsed() < std::chrono::seconds(30) &&
           (elapsed() < std::chrono::seconds(4) || user.rounds() < 40 || calls < 40)) {
        for (auto const& r : reads) {
            auto const answer = h.call(r.command, r.args);
            ++calls;
            if (!answer.contains("ok") && answer.dump().find("index.lock") != std::string::npos)
                lock_errors.push_back(std::string(r.command) + ": " + answer.dump());
        }
    }
    ASSERT_TRUE(user.stop()) << "the user's loop did not end";

    EXPECT_GT(user.rounds(), 0);
    EXPECT_EQ(user.failures(), 0u) << "of " << user.rounds() << " rounds beside " << calls
                                   << " reads; the first said: " << user.first_failure();
    EXPECT_EQ(lock_errors.size(), 0u) << "of " << calls << " reads; the first: "
                                      << (lock_errors.empty() ? "" : lock_errors.front());
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
