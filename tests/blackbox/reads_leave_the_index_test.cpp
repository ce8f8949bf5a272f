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
#include <optional>
#include <string>
#include <vector>

#include "process/subprocess.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/index_file_state.h"
#include "support/index_read_rows.h"
#include "support/racing_user.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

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

    // Two sessions recorded in each row's checkout.
    void record_sessions(std::size_t rows) {
        std::vector<fs::path> projects;
        for (std::size_t row = 0; row < rows; ++row) projects.push_back(row_dir(row) / "project");
        record_index_read_sessions(options(), projects);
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

        c.session = index_read_session(i, 0);
        Json const args = row.args(c, h);
        auto const made = index_file_states(indexes);
        auto const before = h.call(row.command, args);
        EXPECT_TRUE(before.contains("ok")) << before.dump();
        EXPECT_EQ(index_changes(indexes, made, index_file_states(indexes)), "") << "without the user's lock";
        if (!before.contains("ok")) continue;

        c.session = index_read_session(i, 1);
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
