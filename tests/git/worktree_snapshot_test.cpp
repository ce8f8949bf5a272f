// The working-tree snapshot against the plain definition of its tree: "git
// add -A" and "git write-tree" on a throwaway copy of the repository's
// index, as git add acts on the index itself (what the index holds though the
// ignore rules leave it out, what the user removed from it, the entries whose
// flags decide what "add" does with a file: skip-worktree, assume-unchanged,
// intent-to-add, a sparse checkout). Every working tree of the table must
// give exactly that tree.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/worktree_snapshot.h"
#include "process/subprocess.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/index_file_state.h"
#include "support/resident_memory.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Runs git without touching the environment (other threads read it); the
// configuration was isolated before. Standard output, or the failure.
test::GitOutcome git_quiet(fs::path const& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
    SpawnOptions o;
    if (!env.empty()) {
        std::vector<std::string> all;
        for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
        all.insert(all.end(), env.begin(), env.end());
        o.env = std::move(all);
    }
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = run_with_deadline(o, std::chrono::seconds(120));
    if (!r) return {};
    return test::GitOutcome{r->status.code.value_or(-1), r->stdout_text, r->stderr_text};
}

// The tree of the plain definition, computed in an index of the test's own:
// a copy of the repository's index (none where it has none).
std::string reference_tree(fs::path const& repo, fs::path const& index) {
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + index.string()};
    auto real = git_quiet(repo, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    while (!real.out.empty() && real.out.back() == '\n') real.out.pop_back();
    test::copy_index_file(real.out, index);
    auto added = git_quiet(repo, {"add", "-A"}, env);
    EXPECT_EQ(added.code, 0) << added.err;
    auto tree = git_quiet(repo, {"write-tree"}, env);
    EXPECT_EQ(tree.code, 0) << tree.err;
    std::error_code ec;
    fs::remove(index, ec);
    while (!tree.out.empty() && tree.out.back() == '\n') tree.out.pop_back();
    return tree.out;
}

// A repository of one case, driven without touching the environment so that
// the cases can run side by side.
struct CaseRepo {
    fs::path root;
    fs::path path() const { return root; }
    std::string git(std::vector<std::string> args) const {
        auto r = git_quiet(root, std::move(args));
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }
    test::GitOutcome try_git(std::vector<std::string> args) const { return git_quiet(root, std::move(args)); }
    void write(fs::path const& rel, std::string const& text) const { test::write_text(root / rel, text); }
};

void make_executable(fs::path const& p, bool on) {
    fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    on ? fs::perm_options::add : fs::perm_options::remove);
}

// git's status of the whole checkout, as a look reads it.
std::vector<std::string> listing_args() {
    return {"-c", "core.fsmonitor=false", "status", "--porcelain=v2", "-z", "--untracked-files=all"};
}

// A committed base: plain files, a nested folder, an executable, a link, a
// tracked file the ignore rules would exclude, and ignore rules with a
// re-inclusion under an excluded folder.
void commit_base(CaseRepo const& repo) {
    repo.write(".gitignore", "*.log\nbuild/\n!build/keep.txt\n");
    repo.write("a.txt", "alpha\n");
    repo.write("b.txt", "bravo\n");
    repo.write("name with space.txt", "space\n");
    repo.write("dir/c.txt", "charlie\n");
    repo.write("dir/sub/d.txt", "delta\n");
    repo.write("script.sh", "#!/bin/sh\necho hi\n");
    make_executable(repo.path() / "script.sh", true);
    fs::create_symlink("a.txt", repo.path() / "link");
    repo.write("tracked.log", "tracked although ignored\n");
    repo.git({"add", "-A"});
    repo.git({"add", "-f", "tracked.log"});
    repo.git({"commit", "-q", "-m", "base"});
}

struct SnapshotCase {
    char const* name;
    std::function<void(CaseRepo const&)> change;
    bool base = true;    // committed base first (false: an unborn branch)
    bool plain = false;  // built by adding every file (the status alone does not describe it)
};

std::vector<SnapshotCase> snapshot_cases() {
    auto const p = [](CaseRepo const& r, char const* rel) { return r.path() / rel; };
    return {
        {"clean", [](CaseRepo const&) {}},
        {"modified", [](CaseRepo const& r) { r.write("a.txt", "alpha changed\n"); }},
        {"modified, same size, right after the commit", [](CaseRepo const& r) { r.write("a.txt", "ALPHA\n"); }},
        {"staged only", [](CaseRepo const& r) { r.write("a.txt", "staged\n"); r.git({"add", "a.txt"}); }},
        {"staged, then modified again",
         [](CaseRepo const& r) {
             r.write("a.txt", "staged\n");
             r.git({"add", "a.txt"});
             r.write("a.txt", "worktree\n");
         }},
        {"staged, then reverted in the working tree",
         [](CaseRepo const& r) {
             r.write("a.txt", "staged\n");
             r.git({"add", "a.txt"});
             r.write("a.txt", "alpha\n");
         }},
        {"added", [](CaseRepo const& r) { r.write("new.txt", "new\n"); r.git({"add", "new.txt"}); }},
        {"added, then deleted from the working tree",
         [p](CaseRepo const& r) {
             r.write("new.txt", "new\n");
             r.git({"add", "new.txt"});
             fs::remove(p(r, "new.txt"));
         }},
        {"unstaged-deleted", [p](CaseRepo const& r) { fs::remove(p(r, "a.txt")); }},
        {"staged-deleted", [](CaseRepo const& r) { r.git({"rm", "-q", "a.txt"}); }},
        {"removed from the index only", [](CaseRepo const& r) { r.git({"rm", "-q", "--cached", "a.txt"}); }},
        {"ignored tracked file removed from the index only",
         [](CaseRepo const& r) { r.git({"rm", "-q", "--cached", "tracked.log"}); }},
        {"ignored tracked file modified", [](CaseRepo const& r) { r.write("tracked.log", "changed\n"); }},
        {"renamed, staged", [](CaseRepo const& r) { r.git({"mv", "dir/c.txt", "dir/renamed.txt"}); }},
        {"renamed, staged, then modified",
         [p](CaseRepo const& r) {
             fs::create_directories(p(r, "moved"));
             r.git({"mv", "b.txt", "moved/b.txt"});
             r.write("moved/b.txt", "bravo and more\n");
         }},
        {"renamed in the working tree only", [p](CaseRepo const& r) { fs::rename(p(r, "b.txt"), p(r, "b2.txt")); }},
        {"untracked",
         [](CaseRepo const& r) {
             r.write("top.txt", "top\n");
             r.write("fresh/deep/x.txt", "x\n");
             r.write("new\nline.txt", "newline in the name\n");
         }},
        {"ignored", [](CaseRepo const& r) { r.write("debug.log", "log\n"); r.write("build/out.o", "obj\n"); }},
        {"re-included under an excluded folder", [](CaseRepo const& r) { r.write("build/keep.txt", "keep\n"); }},
        {"staged-but-ignored",
         [](CaseRepo const& r) {
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
         }},
        {"staged-but-ignored under an excluded folder, then modified",
         [](CaseRepo const& r) {
             r.write("build/forced.txt", "forced\n");
             r.git({"add", "-f", "build/forced.txt"});
             r.write("build/forced.txt", "forced and changed\n");
         }},
        {"staged-but-ignored, then deleted",
         [p](CaseRepo const& r) {
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
             fs::remove(p(r, "forced.log"));
         }},
        {"executable bit set", [p](CaseRepo const& r) { make_executable(p(r, "a.txt"), true); }},
        {"executable bit cleared", [p](CaseRepo const& r) { make_executable(p(r, "script.sh"), false); }},
        {"executable bit staged, then cleared",
         [p](CaseRepo const& r) {
             make_executable(p(r, "a.txt"), true);
             r.git({"add", "a.txt"});
             make_executable(p(r, "a.txt"), false);
         }},
        {"symbolic link retargeted",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "link"));
             fs::create_symlink("b.txt", p(r, "link"));
         }},
        {"symbolic link replaced by a file",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "link"));
             r.write("link", "file\n");
         }},
        {"file replaced by a symbolic link",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "b.txt"));
             fs::create_symlink("dir", p(r, "b.txt"));
         }},
        {"untracked symbolic link", [p](CaseRepo const& r) { fs::create_symlink("nowhere", p(r, "dangling")); }},
        {"file replaced by a folder",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "a.txt"));
             r.write("a.txt/inner.txt", "inner\n");
         }},
        {"folder replaced by a file",
         [p](CaseRepo const& r) {
             fs::remove_all(p(r, "dir/sub"));
             r.write("dir/sub", "now a file\n");
         }},
        {"line endings normalised by attributes",
         [](CaseRepo const& r) {
             r.write(".gitattributes", "*.txt text eol=lf\n");
             r.write("crlf.txt", "one\r\ntwo\r\n");
             r.write("b.txt", "bravo\r\nmore\r\n");
         }},
        {"line endings converted by core.autocrlf",
         [](CaseRepo const& r) {
             r.git({"config", "core.autocrlf", "true"});
             r.write("crlf.txt", "one\r\ntwo\r\n");
             r.write("a.txt", "alpha\r\nmore\r\n");
         }},
        {"line endings converted by the repository's own attributes file",
         [](CaseRepo const& r) {
             r.write(".git/info/attributes", "*.txt text eol=lf\n");
             r.write("a.txt", "alpha\r\nmore\r\n");
         }},
        {"ignored attributes file in a subfolder",
         [](CaseRepo const& r) {
             r.write(".git/info/exclude", ".gitattributes\n");
             r.write("dir/.gitattributes", "*.txt text eol=lf\n");
             r.write("dir/c.txt", "charlie\r\nmore\r\n");
         }},
        {"executable bit and an edit with core.fileMode off",
         [p](CaseRepo const& r) {
             r.git({"config", "core.fileMode", "false"});
             make_executable(p(r, "a.txt"), true);
             make_executable(p(r, "script.sh"), false);
             r.write("a.txt", "alpha changed\n");
             r.write("script.sh", "#!/bin/sh\necho changed\n");
         }},
        {"many untracked files and a file replacing a folder",
         [p](CaseRepo const& r) {
             for (int i = 0; i < 300; ++i) r.write("many/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
             fs::remove_all(p(r, "dir/sub"));
             r.write("dir/sub", "now a file\n");
             fs::remove(p(r, "b.txt"));
             r.write("b.txt/inside.txt", "a folder where a file was\n");
         }},
        {"folder replaced by a link to a folder elsewhere",
         [p](CaseRepo const& r) {
             r.write("../elsewhere/sub/d.txt", "outside\n");
             fs::remove_all(p(r, "dir/sub"));
             fs::create_directory_symlink(p(r, "../elsewhere/sub"), p(r, "dir/sub"));
         },
         true, true},
        {"untracked nested repository",
         [](CaseRepo const& r) {
             CaseRepo nested{r.path() / "inner"};
             nested.write("n.txt", "n\n");
             nested.git({"init", "-q"});
             nested.git({"add", "-A"});
             nested.git({"commit", "-q", "-m", "inner"});
         }},
        {"tracked file replaced by a nested repository",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "b.txt"));
             CaseRepo nested{r.path() / "b.txt"};
             nested.write("n.txt", "n\n");
             nested.git({"init", "-q"});
             nested.git({"add", "-A"});
             nested.git({"commit", "-q", "-m", "inner"});
         }},
        {"empty untracked folder", [p](CaseRepo const& r) { fs::create_directories(p(r, "empty/inner")); }},
        {"unmerged",
         [](CaseRepo const& r) {
             r.git({"checkout", "-q", "-b", "side"});
             r.write("a.txt", "side\n");
             r.git({"commit", "-q", "-am", "side"});
             r.git({"checkout", "-q", "main"});
             r.write("a.txt", "main\n");
             r.git({"commit", "-q", "-am", "main"});
             (void)r.try_git({"merge", "-q", "side"});
             r.write("c-new.txt", "during the merge\n");
         },
         true, true},
        {"intent to add", [](CaseRepo const& r) { r.write("later.txt", "later\n"); r.git({"add", "-N", "later.txt"}); },
         true, true},
        {"assumed unchanged, then modified",
         [](CaseRepo const& r) {
             r.git({"update-index", "--assume-unchanged", "a.txt"});
             r.write("a.txt", "hidden change\n");
         },
         true, true},
        {"assumed unchanged, then deleted",
         [p](CaseRepo const& r) {
             r.git({"update-index", "--assume-unchanged", "a.txt"});
             fs::remove(p(r, "a.txt"));
         },
         true, true},
        {"skip-worktree, then modified",
         [](CaseRepo const& r) {
             r.git({"update-index", "--skip-worktree", "b.txt"});
             r.write("b.txt", "hidden change\n");
         },
         true, true},
        {"staged, then skip-worktree and modified again",
         [](CaseRepo const& r) {
             r.write("b.txt", "staged\n");
             r.git({"add", "b.txt"});
             r.git({"update-index", "--skip-worktree", "b.txt"});
             r.write("b.txt", "hidden change\n");
         },
         true, true},
        {"skip-worktree and deleted, beside other changes",
         [p](CaseRepo const& r) {
             r.git({"update-index", "--skip-worktree", "dir/c.txt"});
             fs::remove(p(r, "dir/c.txt"));
             r.write("a.txt", "seen change\n");
             r.write("fresh.txt", "fresh\n");
         },
         true, true},
        {"sparse checkout of one folder, with a change inside it",
         [](CaseRepo const& r) {
             r.git({"sparse-checkout", "set", "--no-sparse-index", "dir"});
             r.write("dir/c.txt", "changed in the cone\n");
             r.write("dir/new.txt", "new in the cone\n");
         },
         true, true},
        {"sparse index of one folder, with a change inside it",
         [](CaseRepo const& r) {
             r.git({"sparse-checkout", "set", "--sparse-index", "dir/sub"});
             r.write("dir/sub/d.txt", "changed in the cone\n");
         },
         true, true},
        {"unborn branch with staged and untracked files",
         [](CaseRepo const& r) {
             r.write(".gitignore", "*.log\n");
             r.write("staged.txt", "s\n");
             r.git({"add", "staged.txt"});
             r.write("loose.txt", "l\n");
             r.write("skip.log", "ignored\n");
         },
         false},
        {"unborn branch, nothing at all", [](CaseRepo const&) {}, false},
    };
}

struct WorktreeSnapshotTest : ::testing::Test {
    TempDir dir;

    void SetUp() override {
        test::isolate_git_config();
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }
};

TEST_F(WorktreeSnapshotTest, TreeEqualsAddAllInAThrowawayIndex) {
    CaseRepo const base{dir / "base"};
    fs::create_directories(base.root);
    base.git({"init", "-q", "-b", "main"});
    commit_base(base);
    // Each case in a copy of the base (or a fresh repository), side by side.
    auto const cases = snapshot_cases();
    std::vector<std::future<void>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            SCOPED_TRACE(cases[i].name);
            CaseRepo const repo{dir / ("case" + std::to_string(i))};
            if (cases[i].base) {
                fs::copy(base.root, repo.root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            } else {
                fs::create_directories(repo.root);
                repo.git({"init", "-q", "-b", "main"});
            }
            cases[i].change(repo);
            std::string const index_before = repo.git({"ls-files", "--stage", "-v", "--sparse", "-z"});
            auto tree = snapshot_working_tree(repo.root);
            ASSERT_TRUE(tree);
            // The cases the status cannot describe alone are built the plain way.
            auto reading = read_working_tree(repo.root);
            ASSERT_TRUE(reading);
            EXPECT_EQ(reading->tree, *tree);
            EXPECT_EQ(reading->status.has_value(), !cases[i].plain);
            EXPECT_EQ(*tree, reference_tree(repo.root, dir / ("reference" + std::to_string(i) + ".index")));
            // The repository's own index records what it did before, flags
            // included.
            EXPECT_EQ(repo.git({"ls-files", "--stage", "-v", "--sparse", "-z"}), index_before);
        }));
    for (auto& r : runs) r.get();
    // No private index is left behind.
    for (auto const& e : fs::directory_iterator(dir / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(WorktreeSnapshotTest, FromAFolderBelowTheTopItIsTheSameTree) {
    CaseRepo const repo{dir / "project"};
    fs::create_directories(repo.root);
    repo.git({"init", "-q", "-b", "main"});
    commit_base(repo);
    repo.write("a.txt", "changed\n");
    repo.write("dir/new.txt", "new\n");
    repo.write("forced.log", "forced\n");
    repo.git({"add", "-f", "forced.log"});
    repo.git({"mv", "b.txt", "dir/b.txt"});
    auto const top = snapshot_working_tree(repo.path());
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, reference_tree(repo.path(), dir / "reference.index"));
    EXPECT_EQ(snapshot_working_tree(repo.path() / "dir" / "sub"), top);
}

// Waits until the file system's clock has passed path's last change, so that
// a snapshot taken now is not within the same tick as that change.
void wait_past_last_change(fs::path const& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return;
    }
}

// A file's bytes through a shared writable mapping: once a page has been
// written, later writes to it change the file without touching its stat data
// (until the page is written back), as a change within the clock tick of the
// last one does.
struct SharedMapping {
    int fd = -1;
    char* bytes = nullptr;
    std::size_t size = 0;
    void open(fs::path const& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        size = static_cast<std::size_t>(st.st_size);
        void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(m, MAP_FAILED);
        bytes = static_cast<char*>(m);
    }
    ~SharedMapping() {
        if (bytes) ::munmap(bytes, size);
        if (fd >= 0) ::close(fd);
    }
};

// A change between the two looks of a proof: the second look must see it
// (and give the plain definition's tree), and without one it keeps the first
// look's tree.
TEST_F(WorktreeSnapshotTest, SecondLookSeesAChangeMadeAfterTheFirst) {
    struct Change {
        char const* name;
        std::function<void(CaseRepo const&)> make;  // nothing: no change
        bool moves_tree = true;
        std::function<void(CaseRepo const&)> before = nullptr;  // before the first look
    };
    auto const p = [](CaseRepo const& r, char const* rel) { return r.path() / rel; };
    auto const racing = std::make_shared<SharedMapping>();
    auto const racing_whole = std::make_shared<SharedMapping>();
    Change const changes[] = {
        {"nothing", nullptr, false},
        {"a listed file, same size, its times put back",
         [p](CaseRepo const& r) {
             struct stat st {};
             ::lstat(p(r, "a.txt").c_str(), &st);
             r.write("a.txt", "ALPHA CHANGED\n");
             timespec const times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, p(r, "a.txt").c_str(), times, AT_SYMLINK_NOFOLLOW);
         }},
        {"an unlisted tracked file", [](CaseRepo const& r) { r.write("b.txt", "bravo changed\n"); }},
        // The index records the new file's stat data: only its entry tells.
        {"an unlisted tracked file changed and staged",
         [p](CaseRepo const& r) {
             r.write("b.txt", "bravo staged\n");
             wait_past_last_change(p(r, "b.txt"));
             r.git({"add", "b.txt"});
         }},
        {"a new untracked file", [](CaseRepo const& r) { r.write("dir/sub/late.txt", "late\n"); }},
        {"a new folder with a file", [](CaseRepo const& r) { r.write("later/deep/x.txt", "x\n"); }},
        {"a file in a folder that was empty", [](CaseRepo const& r) { r.write("hollow/inner/x.txt", "x\n"); }},
        {"a file beside ignored ones only", [](CaseRepo const& r) { r.write("logs/old/x.txt", "x\n"); }},
        {"a listed file's folder renamed", [p](CaseRepo const& r) { fs::rename(p(r, "dir/sub"), p(r, "dir/moved")); }},
        // The listed file keeps its stat data, but git no longer reads it
        // through the link.
        {"a listed file's folder moved away and linked back",
         [p](CaseRepo const& r) {
             fs::rename(p(r, "dir"), p(r, "elsewhere"));
             fs::create_symlink("elsewhere", p(r, "dir"));
         }},
        // The same, with the link left out by the ignore rules: nothing git
        // lists takes the link's place, and the folder's files, the very
        // ones the first look hashed, are no longer in the working tree.
        {"a listed folder moved out of the checkout and linked back, the link ignored",
         [p](CaseRepo const& r) {
             fs::path const away = r.root.string() + ".away";
             fs::rename(p(r, "dir/sub"), away);
             fs::create_symlink(away, p(r, "dir/sub"));
             r.write(".git/info/exclude", "*.tmp\nsub\n");
         }},
        // The listed file changes again within what its recorded times can
        // tell (here: its modification time is not before the first look),
        // and nothing git compares moves.
        {"a listed file changed again within its recorded time",
         [racing](CaseRepo const&) {
             ASSERT_TRUE(racing->bytes);
             racing->bytes[0] = 'A';
         },
         true,
         [racing, p](CaseRepo const& r) {
             racing->open(p(r, "a.txt"));
             racing->bytes[0] = 'a';
             timespec const times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p(r, "a.txt").c_str(), times, 0), 0);
         }},
        // The listed file's modification time is the whole second the look
        // begins in, as a file system that keeps whole seconds stamps it: a
        // change later in that second leaves the same stat data.
        {"a listed file stamped in whole seconds, changed again within the look's second",
         [racing_whole](CaseRepo const&) {
             ASSERT_TRUE(racing_whole->bytes);
             racing_whole->bytes[0] = 'A';
         },
         true,
         [racing_whole, p](CaseRepo const& r) {
             racing_whole->open(p(r, "a.txt"));
             racing_whole->bytes[0] = 'a';
             timespec now{};
             ::clock_gettime(CLOCK_REALTIME, &now);
             timespec const times[2] = {{0, UTIME_OMIT}, {now.tv_sec, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p(r, "a.txt").c_str(), times, 0), 0);
         }},
        // A listed file whose times are not before the first look, unchanged
        // since: its bytes show it is as taken, and the first look stands.
        {"a listed file stamped after the look, unchanged", nullptr, false,
         [p](CaseRepo const& r) {
             timespec const times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p(r, "fresh.txt").c_str(), times, 0), 0);
         }},
        // Only the index changes, at a listed path: the tree is the working tree's.
        {"a listed file staged", [](CaseRepo const& r) { r.git({"add", "a.txt"}); }, false},
        {"a listed untracked file deleted", [p](CaseRepo const& r) { fs::remove(p(r, "fresh.txt")); }},
        {"a listed file made executable", [p](CaseRepo const& r) { make_executable(p(r, "a.txt"), true); }},
        {"a listed file replaced by a link",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "a.txt"));
             fs::create_symlink("b.txt", p(r, "a.txt"));
         }},
        {"a staged file staged again",
         [](CaseRepo const& r) {
             r.write("dir/c.txt", "staged twice\n");
             r.git({"add", "dir/c.txt"});
         }},
        {"the ignore rules now leave the forced file out",
         [](CaseRepo const& r) { r.write(".git/info/exclude", "forced.txt\n"); }},
        {"the local ignore rules no longer leave a file out",
         [](CaseRepo const& r) { r.write(".git/info/exclude", "\n"); }},
        {"the ignore rules no longer leave the forced log out",
         [](CaseRepo const& r) { r.write(".gitignore", "build/\n!build/keep.txt\n"); }},
        // What the index holds is taken whatever the ignore rules say of it;
        // what it dropped stays out while they leave it out.
        {"a file added with git add -f, edited again",
         [](CaseRepo const& r) { r.write("forced.log", "forced, then edited\n"); }},
        {"an ignored file the index dropped, edited", [](CaseRepo const& r) { r.write("tracked.log", "edited\n"); },
         false, [](CaseRepo const& r) { r.git({"rm", "-q", "--cached", "tracked.log"}); }},
        {"the ignore rules no longer leave out a file the index dropped",
         [](CaseRepo const& r) { r.write(".gitignore", "build/\n!build/keep.txt\n"); }, true,
         [](CaseRepo const& r) { r.git({"rm", "-q", "--cached", "tracked.log"}); }},
    };
    std::vector<std::future<void>> runs;
    for (std::size_t n = 0; n < std::size(changes); ++n)
        runs.push_back(std::async(std::launch::async, [&, n] {
            auto const& c = changes[n];
            SCOPED_TRACE(c.name);
            CaseRepo const repo{dir / ("look" + std::to_string(n))};
            fs::create_directories(repo.root);
            repo.git({"init", "-q", "-b", "main"});
            commit_base(repo);
            // Listed paths of every kind: modified (all of one folder's files
            // among them), untracked, staged, staged but not in HEAD and left
            // out by the ignore rules, and one taken.
            repo.write("a.txt", "alpha changed\n");
            repo.write("dir/sub/d.txt", "delta changed\n");
            repo.write("fresh.txt", "fresh\n");
            repo.write("dir/c.txt", "staged\n");
            repo.git({"add", "dir/c.txt"});
            repo.write("forced.log", "forced\n");
            repo.write("forced.txt", "forced too\n");
            repo.git({"add", "-f", "forced.log", "forced.txt"});
            // Folders that hold no file git lists: empty, and ignored files only.
            fs::create_directories(repo.root / "hollow/inner");
            repo.write("logs/old/run.log", "log\n");
            repo.write(".git/info/exclude", "*.tmp\n");
            repo.write("local.tmp", "local\n");
            if (c.before) c.before(repo);
            for (char const* rel : {"a.txt", "dir/sub/d.txt", "fresh.txt", "dir/c.txt", "forced.log", "forced.txt",
                                    ".", "dir", "dir/sub", "hollow/inner", "logs/old"})
                wait_past_last_change(repo.root / rel);

            auto const first = read_working_tree(repo.root);
            ASSERT_TRUE(first);
            ASSERT_TRUE(first->status);
            EXPECT_EQ(first->tree, reference_tree(repo.root, dir / ("first" + std::to_string(n) + ".index")));
            if (c.make) c.make(repo);
            auto const second = reread_working_tree(repo.root, *first);
            ASSERT_TRUE(second);
            EXPECT_EQ(second->tree, reference_tree(repo.root, dir / ("second" + std::to_string(n) + ".index")));
            // The listing the second look keeps is git's own.
            if (second->status) {
                EXPECT_EQ(*second->status, repo.git(listing_args()));
            }
            if (c.moves_tree) {
                EXPECT_NE(second->tree, first->tree);
            }
            if (!c.make) {
                EXPECT_EQ(second->basis, first->basis);  // the first look's tree stands
            }
        }));
    for (auto& r : runs) r.get();
}

// A second look that finds only some files changed asks git about those
// alone: the listing it keeps is git's status of the whole checkout (the
// records of every order of names, tracked before untracked), and its tree
// the plain definition's, whatever kind of file changed.
TEST_F(WorktreeSnapshotTest, ASecondLookAsksGitOnlyAboutTheFilesThatChanged) {
    CaseRepo const repo{dir / "narrowed"};
    fs::create_directories(repo.root);
    repo.git({"init", "-q", "-b", "main"});
    for (char const* rel : {"a-b.txt", "a.b/c.txt", "a/b.txt", "a0.txt", "A.txt", "\xc3\xa9.txt", "z/y/x.txt",
                            "star*.txt", "starX.txt", "link-target.txt"})
        repo.write(rel, std::string("base of ") + rel + "\n");
    fs::create_symlink("link-target.txt", repo.root / "link");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});
    // Listed before the changes: modified, untracked, staged.
    repo.write("a/b.txt", "modified\n");
    repo.write("starX.txt", "modified\n");
    repo.write("a.c.txt", "untracked\n");
    repo.write("a.b/new.txt", "untracked\n");
    repo.write("A.txt", "staged\n");
    repo.git({"add", "A.txt"});
    for (char const* rel : {"a/b.txt", "starX.txt", "a.c.txt", "a.b/new.txt", "A.txt", ".", "a", "a.b", "z/y"})
        wait_past_last_change(repo.root / rel);
    auto const first = read_working_tree(repo.root);
    ASSERT_TRUE(first && first->status);

    // Files of every kind changed in place: unlisted tracked ones (one
    // touched to the same bytes, one whose name is a pattern), listed ones
    // again, an untracked one, a mode, a link's target text kept.
    repo.write("a-b.txt", "changed\n");
    repo.write("\xc3\xa9.txt", "changed too\n");
    repo.write("star*.txt", "changed\n");
    repo.write("a0.txt", "base of a0.txt\n");
    repo.write("a/b.txt", "modified again\n");
    repo.write("a.c.txt", "untracked, changed\n");
    make_executable(repo.root / "z/y/x.txt", true);
    std::string const trace = (dir / "trace").string();
    ::setenv("GIT_TRACE", trace.c_str(), 1);
    auto const second = reread_working_tree(repo.root, *first);
    ::unsetenv("GIT_TRACE");
    ASSERT_TRUE(second && second->status);
    EXPECT_EQ(*second->status, repo.git(listing_args()));
    EXPECT_EQ(second->tree, reference_tree(repo.root, dir / "narrowed.index"));
    // One status, of the changed files alone.
    std::string const traced = test::read_text(trace);
    std::size_t statuses = 0;
    for (std::size_t at = 0; (at = traced.find(" status --porcelain=v2", at)) != std::string::npos; ++at) {
        ++statuses;
        std::size_t const end = traced.find('\n', at);
        EXPECT_NE(traced.substr(at, end - at).find(" -- "), std::string::npos) << traced.substr(at, end - at);
    }
    EXPECT_EQ(statuses, 1u) << traced;

    // A third look that finds nothing changed keeps the second's.
    auto const third = reread_working_tree(repo.root, *second);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->basis, second->basis);
}

// The statuses a GIT_TRACE file records.
std::size_t statuses_traced(fs::path const& trace) {
    std::error_code ec;
    if (!fs::exists(trace, ec)) return 0;
    std::string const traced = test::read_text(trace);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = traced.find(" status --porcelain=v2", at)) != std::string::npos; ++at) ++n;
    return n;
}

// A file whose stat data alone changed (same bytes, another time) is read
// again once, by the look after the change, and never by the looks after
// it; the repository's index, which git would refresh, is never written.
TEST_F(WorktreeSnapshotTest, AFileWhoseStatDataAloneChangedIsReadOnceNotAtEveryLook) {
    CaseRepo const repo{dir / "stale"};
    fs::create_directories(repo.root);
    repo.git({"init", "-q", "-b", "main"});
    repo.write("a.txt", "a\n");
    repo.write("d/g.txt", "g\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});
    repo.write("a.txt", "staged\n");
    repo.git({"add", "a.txt"});
    fs::path const index = repo.root / ".git" / "index";
    wait_past_last_change(index);
    // (past the change's own clock tick, which a refresh cannot vouch for)
    auto set_time = [&](long seconds) {
        timespec const times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, (repo.root / "d/g.txt").c_str(), times, 0);
        wait_past_last_change(repo.root / "d/g.txt");
    };
    set_time(1'000'000'000);
    auto const before = test::index_file_state(index);

    auto look_traced = [&](auto&& look) {
        fs::path const trace = dir / "trace";
        fs::remove(trace);
        ::setenv("GIT_TRACE", trace.c_str(), 1);
        auto reading = look();
        ::unsetenv("GIT_TRACE");
        return std::pair{std::move(reading), statuses_traced(trace)};
    };
    auto [first, first_statuses] = look_traced([&] { return read_working_tree(repo.root); });
    ASSERT_TRUE(first && first->status);
    EXPECT_EQ(first_statuses, 1u);
    // git's refresh of the index was kept: later looks ask git nothing.
    auto [second, second_statuses] = look_traced([&] { return reread_working_tree(repo.root, *first); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tree, first->tree);
    EXPECT_EQ(second_statuses, 0u);
    // Its time changes again, its bytes do not: one look reads it again.
    set_time(1'100'000'000);
    auto [third, third_statuses] = look_traced([&] { return reread_working_tree(repo.root, *second); });
    ASSERT_TRUE(third);
    EXPECT_EQ(third->tree, first->tree);
    EXPECT_EQ(third_statuses, 1u);
    auto [fourth, fourth_statuses] = look_traced([&] { return reread_working_tree(repo.root, *third); });
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth_statuses, 0u);

    EXPECT_EQ(test::index_changes_since(index, before), "");
    // What the looks listed is plain git's status (which writes the index).
    EXPECT_EQ(*first->status, repo.git(listing_args()));
}

// A status listing longer than git's reads hold is not kept: git is stopped
// at the bound, and the look takes the tree the plain way, with no listing.
TEST_F(WorktreeSnapshotTest, AListingPastTheReadBoundIsNotHeld) {
    CaseRepo const repo{dir / "flooded"};
    fs::create_directories(repo.root);
    repo.git({"init", "-q", "-b", "main"});
    repo.write("a.txt", "a\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});
    repo.write("a.txt", "changed\n");
    // 300 MB of empty records before git's own.
    test::GitInterposer flood(dir / "interposer", {{"status --porcelain=v2", "head -c 300000000 /dev/zero", ""}});
    bool const measured = test::reset_peak_resident(::getpid());
    auto const before = test::resident_bytes(::getpid(), "VmRSS");
    auto const reading = read_working_tree(repo.root);
    auto const peak = test::resident_bytes(::getpid(), "VmHWM");
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->status) << reading->status->size() << " bytes of listing held";
    EXPECT_EQ(reading->tree, reference_tree(repo.root, dir / "flooded.index"));
    // AddressSanitizer keeps freed blocks in quarantine, so every buffer the
    // listing grew through stays resident there: the bound is shown by the
    // plain build.
#if defined(__SANITIZE_ADDRESS__)
    (void)measured, (void)before, (void)peak;
#else
    if (measured && before && peak) {
        EXPECT_LT(test::peak_growth(*before, *peak), std::size_t{160} << 20);
    }
#endif
}

// "git add -A" on a throwaway copy of the index, with the global options
// given first; nothing where git refuses to add.
std::optional<std::string> added_tree(fs::path const& repo, fs::path const& index,
                                      std::vector<std::string> const& options) {
    test::copy_index_file(repo / ".git" / "index", index);
    std::error_code absent;
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + index.string()};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), options.begin(), options.end());
        return git_quiet(repo, std::move(args), env);
    };
    auto added = with({"add", "-A"});
    auto tree = added.code == 0 ? with({"write-tree"}) : added;
    fs::remove(index, absent);
    if (tree.code != 0) return std::nullopt;
    while (!tree.out.empty() && tree.out.back() == '\n') tree.out.pop_back();
    return tree.out;
}

// A write's snapshot runs the repository's own filters as git add runs them
// (a file under a keyword filter, as git-crypt and transcrypt set one up, is
// taken as its clean step gives it); a view's never starts them, and takes
// the file's bytes. Each kind of snapshot equals git add on the index with
// the filters run, or withheld as a read withholds them.
TEST_F(WorktreeSnapshotTest, AWritesSnapshotRunsTheRepositorysFiltersAndAViewsNever) {
    fs::path const ran = dir / "filter-ran";
    fs::path const filter = dir / "keyword-filter";
    test::write_text(filter, "#!/bin/sh\necho \"$1\" >> '" + ran.string() +
                                 "'\n"
                                 "case \"$1\" in\n"
                                 "clean) exec sed 's/\\$Id: [^$]*\\$/$Id$/' ;;\n"
                                 "smudge) exec sed 's/\\$Id\\$/$Id: smudged $/' ;;\n"
                                 "esac\nexit 1\n");
    fs::permissions(filter, fs::perms::owner_all);
    std::vector<std::string> const withheld = {"-c", "filter.kw.clean=", "-c", "filter.kw.smudge=", "-c",
                                               "filter.kw.required=false", "-c", "filter.sealed.clean=", "-c",
                                               "filter.sealed.required=false"};
    struct Case {
        char const* name;
        std::function<void(CaseRepo const&)> change;
        bool added = true;  // git add (with the filters) takes the files
    };
    auto const p = [](CaseRepo const& r, char const* rel) { return r.path() / rel; };
    Case const cases[] = {
        {"a filtered file changed", [](CaseRepo const& r) { r.write("f.kw", "two $Id: smudged $\n"); }},
        {"a filtered file checked out again, its stat data older than the index's",
         [p](CaseRepo const& r) {
             fs::remove(p(r, "f.kw"));
             r.git({"checkout", "--", "f.kw"});
             fs::last_write_time(p(r, "f.kw"), fs::last_write_time(p(r, "f.kw")) - std::chrono::hours(1));
         }},
        {"a filtered file changed beside a file marked intent-to-add",
         [](CaseRepo const& r) {
             r.write("f.kw", "two $Id: smudged $\n");
             r.write("later.txt", "later\n");
             r.git({"add", "-N", "later.txt"});
         }},
        {"a file under a required filter that fails",
         [](CaseRepo const& r) {
             r.git({"config", "filter.sealed.clean", "false"});
             r.git({"config", "filter.sealed.required", "true"});
             r.write(".gitattributes", "*.kw filter=kw\n*.sealed filter=sealed\n");
             r.write("s.sealed", "plain\n");
         },
         false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CaseRepo const repo{dir / ("filtered" + std::to_string(n++))};
        fs::create_directories(repo.root);
        repo.git({"init", "-q", "-b", "main"});
        repo.git({"config", "filter.kw.clean", "'" + filter.string() + "' clean"});
        repo.git({"config", "filter.kw.smudge", "'" + filter.string() + "' smudge"});
        repo.write(".gitattributes", "*.kw filter=kw\n");
        repo.write("f.kw", "one $Id$\n");
        repo.write("a.txt", "a\n");
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", "base"});
        c.change(repo);

        std::error_code absent;
        fs::remove(ran, absent);
        auto const view = snapshot_working_tree(repo.root);
        EXPECT_FALSE(fs::exists(ran)) << "a view's snapshot started the repository's filter";
        EXPECT_EQ(view, added_tree(repo.root, dir / "withheld.index", withheld));
        auto const write = snapshot_working_tree(repo.root, ConfiguredPrograms::AsGit);
        auto const by_git = added_tree(repo.root, dir / "as-git.index", {});
        EXPECT_EQ(write, by_git);
        EXPECT_EQ(write.has_value(), c.added);
        if (c.added) {
            EXPECT_NE(write, view);
        }
    }
}

}  // namespace
}  // namespace ravel::git
