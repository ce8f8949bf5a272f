// The whole-tree passes of the application's commits and merge beside plain
// git's, on twin repositories in which every tracked file's stat data are
// stale (copies made with "cp -a": new inodes and change times, the index
// copied as it was) and whose index holds no tree cache. git pays each pass
// once: "git commit", "git add -A && git commit" and "git merge" re-read
// every stale file once while they refresh the index under its lock (one open
// per file, and one more for each file the merge writes); the commits compute
// the whole tree once, keeping it in the index, and the merge none. The
// application's write, with the looks it takes before its git command, reads
// the stale files no more often than git's twin, and computes the whole tree
// at most once: its commit's, or its merge's proof of the index's tree under
// the index's lock.
//
// The opens are counted with inotify (IN_OPEN on every folder of the checkout
// but .git), in whole passes over the stale files. A computation of the whole
// tree shows on the loose object of a folder no write changes, which both
// twins already hold: git freshens its time (IN_ATTRIB) every time it
// computes that folder's tree, or writes it (IN_CREATE, IN_MOVED_TO) where it
// was gone, and computes it only where no tree cache holds it. The in-process
// tree writer of SHA-1 repositories without a split index writes no object
// that is already there, so the commits run on sha256 and on split-index
// repositories, where git writes the trees and each computation shows.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "git_changes/changes_snapshot.h"
#include "git_changes/commit_staged.h"
#include "git_expert/stashes.h"
#include "git_write/commit.h"
#include "git_write/merge.h"
#include "git_write/selected_commit.h"
#include "process/subprocess.h"
#include "support/git_repo.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Enough files that a pass over them stands out from the few a write opens
// for its own change.
constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 40;
constexpr int kFiles = kFolders * kFilesPerFolder;

// What the files of a checkout saw while a write ran.
struct Passes {
    int opens = 0;  ///< opens of working files
    int trees = 0;  ///< computations of the whole tree
    /// The opens in whole passes over the stale files (the few files a write
    /// opens for its own change make no pass).
    int reads() const { return (opens + kFiles / 2) / kFiles; }
};

// Counts from its start the opens of a checkout's working files and the
// writes and freshenings of one loose object.
class PassWatch {
public:
    PassWatch(fs::path const& top, fs::path const& object)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), object_name_(object.filename().string()) {
        EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
        watch(top, IN_OPEN);
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory()) watch(it->path(), IN_OPEN);
        }
        object_watch_ = watch(object.parent_path(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO);
        // inotify folds an event into an equal one still unread at the end of
        // its queue: the opens every git makes in .git (HEAD, the
        // configuration, the index) stand between one computation's event
        // on the object and the next one's, so that each is counted.
        git_dir_watch_ = watch(top / ".git", IN_OPEN);
    }

    /// What was seen since the start (git has ended: inotify queued its
    /// events as it made its calls).
    Passes take() {
        Passes seen;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t const n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                EXPECT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
                return seen;
            }
            for (char const* at = buffer; at < buffer + n;) {
                auto const* event = reinterpret_cast<inotify_event const*>(at);
                at += sizeof(inotify_event) + event->len;
                EXPECT_FALSE(event->mask & IN_Q_OVERFLOW) << "inotify dropped events";
                if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
                if (event->wd == object_watch_) {
                    if (event->name == object_name_) ++seen.trees;
                } else if (event->wd != git_dir_watch_ && (event->mask & IN_OPEN)) {
                    ++seen.opens;
                }
            }
        }
    }

private:
    int watch(fs::path const& folder, std::uint32_t mask) {
        int const wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
        EXPECT_GE(wd, 0) << folder << ": " << std::strerror(errno);
        return wd;
    }

    UniqueFd fd_;
    std::string object_name_;
    int object_watch_ = -1;
    int git_dir_watch_ = -1;
};

// What the files of checkout saw while write ran.
template <class Write>
Passes counted(fs::path const& checkout, fs::path const& object, Write&& write) {
    PassWatch watch(checkout, object);
    write();
    return watch.take();
}

// One write, made by the application on one twin and by plain git on the
// other.
struct WriteKind {
    /// What the base repository holds for the write, after its first commit.
    void (*prepare)(GitRepo const& base);
    /// The root tree the write commits, computed on the base without
    /// touching its index.
    std::string (*root_tree)(GitRepo const& base, fs::path const& scratch);
    /// The application's write, its review first; only the write is counted.
    Passes (*ours)(fs::path const& checkout, fs::path const& object);
    /// git's own command for it.
    Passes (*plain)(GitRepo const& twin, fs::path const& object);
};

std::string file_name(int folder, int file) {
    return "d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt";
}

// A change of a size other than the file's, so that it shows whatever its
// stat data say.
void change_one_file(GitRepo const& base) { base.write(file_name(3, 5), "changed for the commit\n"); }

// The tree of a copy of the base's index, after "git add -A" on it where
// add_all; the copy is written whole and the base's own index is left as it
// is.
std::string tree_of_index_copy(GitRepo const& base, fs::path const& scratch, bool add_all) {
    copy_index_file(base.path() / ".git" / "index", scratch);
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + scratch.string()};
    if (add_all) base.git({"-c", "core.splitIndex=false", "add", "-A"}, {}, env);
    return base.git({"-c", "core.splitIndex=false", "write-tree"}, {}, env);
}

WriteKind const kCommitStaged = {
    [](GitRepo const& base) {
        change_one_file(base);
        base.git({"add", file_name(3, 5)});
    },
    [](GitRepo const& base, fs::path const& scratch) { return tree_of_index_copy(base, scratch, false); },
    [](fs::path const& checkout, fs::path const& object) {
        // The HEAD and index tree the Changes panel showed.
        auto const proof = git_changes::state_proof(checkout);
        EXPECT_TRUE(proof) << proof.error().message;
        if (!proof) return Passes{};
        return counted(checkout, object, [&] {
            auto r = git_changes::commit_staged(checkout, "change", false, proof->head_sha, proof->index_tree_sha);
            EXPECT_TRUE(r) << r.error().message << "\n" << r.error().raw;
        });
    },
    [](GitRepo const& twin, fs::path const& object) {
        return counted(twin.path(), object, [&] { twin.git({"commit", "-q", "-m", "change"}); });
    },
};

WriteKind const kCommitAll = {
    change_one_file,
    [](GitRepo const& base, fs::path const& scratch) { return tree_of_index_copy(base, scratch, true); },
    [](fs::path const& checkout, fs::path const& object) {
        return counted(checkout, object, [&] {
            auto r = git_write::git_commit_blocking(checkout, "change");
            EXPECT_TRUE(r) << r.error().message << "\n" << r.error().raw;
        });
    },
    [](GitRepo const& twin, fs::path const& object) {
        return counted(twin.path(), object, [&] {
            twin.git({"add", "-A"});
            twin.git({"commit", "-q", "-m", "change"});
        });
    },
};

WriteKind const kCommitSelected = {
    change_one_file,
    [](GitRepo const& base, fs::path const& scratch) { return tree_of_index_copy(base, scratch, true); },
    [](fs::path const& checkout, fs::path const& object) {
        auto const head = GitRepo(checkout, false).git({"rev-parse", "HEAD"});
        return counted(checkout, object, [&] {
            git_write::SelectedCommitRequest const request{"change", {file_name(3, 5)}, std::nullopt, std::nullopt, head};
            auto r = git_write::git_commit_selected_blocking_reviewed(checkout, request);
            EXPECT_TRUE(r) << r.error().message << "\n" << r.error().raw;
        });
    },
    [](GitRepo const& twin, fs::path const& object) {
        return counted(twin.path(), object, [&] { twin.git({"commit", "-q", "-m", "change", "--", file_name(3, 5)}); });
    },
};

// The stash keeps the index's tree and the working tree's: its twins' HEAD
// is the base's, and what is counted is the stash's own.
WriteKind const kStash = {
    change_one_file,
    [](GitRepo const& base, fs::path const&) { return base.git({"rev-parse", "HEAD^{tree}"}); },
    [](fs::path const& checkout, fs::path const& object) {
        auto const proof = git_changes::state_proof(checkout);
        EXPECT_TRUE(proof) << proof.error().message;
        if (!proof) return Passes{};
        return counted(checkout, object, [&] {
            auto r = git_expert::create_git_stash(checkout, "change", false, *proof,
                                                  [](std::string const&) -> std::expected<void, std::string> { return {}; });
            EXPECT_TRUE(r) << r.error().message << "\n" << r.error().raw;
        });
    },
    [](GitRepo const& twin, fs::path const& object) {
        return counted(twin.path(), object, [&] { twin.git({"stash", "push", "-q", "-m", "change"}); });
    },
};

// "topic" changes two files, main one other since they parted: a clean merge.
WriteKind const kMerge = {
    [](GitRepo const& base) {
        base.git({"switch", "-q", "-c", "topic"});
        base.write(file_name(1, 1), "topic\n");
        base.write(file_name(2, 2), "topic\n");
        base.commit_all("topic");
        base.git({"switch", "-q", "main"});
        base.write(file_name(5, 5), "main\n");
        base.commit_all("main");
    },
    [](GitRepo const& base, fs::path const&) { return base.git({"merge-tree", "--write-tree", "main", "topic"}); },
    [](fs::path const& checkout, fs::path const& object) {
        // The merge as its preview showed it.
        auto const preview = git_write::merge_branch_preview(checkout, "topic");
        EXPECT_TRUE(preview) << preview.error().message;
        if (!preview) return Passes{};
        git_write::MergeRequest const request{"topic", preview->target_branch, preview->source_sha, preview->target_sha,
                                              std::nullopt};
        return counted(checkout, object, [&] {
            auto r = git_write::merge_branch(checkout, request);
            EXPECT_TRUE(r) << r.error().message << "\n" << r.error().raw;
        });
    },
    [](GitRepo const& twin, fs::path const& object) {
        return counted(twin.path(), object, [&] { twin.git({"merge", "-q", "--no-edit", "topic"}); });
    },
};

// The index written again from its entries alone, without the tree cache git
// keeps beside them: each computation of the tree that keeps none is one of
// the whole tree.
void drop_tree_cache(GitRepo const& base) {
    fs::path const fresh = base.path() / ".git" / "index.fresh";
    std::string const entries = base.git({"ls-files", "-s"}) + "\n";
    base.git({"update-index", "--index-info"}, entries, {"GIT_INDEX_FILE=" + fresh.string()});
    fs::rename(fresh, base.path() / ".git" / "index");
}

// Every working file's time an hour back and the index refreshed after it,
// so that no file is racily clean in the twins and only the copy makes their
// stat data stale. A changed file not staged stays changed.
void settle_stat_data(GitRepo const& base) {
    auto const hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 3600;
    timespec const times[2] = {{hour_ago, 0}, {hour_ago, 0}};
    for (auto it = fs::recursive_directory_iterator(base.path()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            ASSERT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), times, 0), 0) << it->path();
        }
    }
    (void)base.try_git({"update-index", "-q", "--refresh"});
}

void copy_checkout(fs::path const& from, fs::path const& to) {
    auto run = run_with_deadline({.argv = {"cp", "-a", from.string(), to.string()}}, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->status.success()) << run->stderr_text;
}

struct PassCase {
    char const* name;
    WriteKind const* kind;
    char const* format;  // "sha1" or "sha256"
    bool split_index;
};

struct WholeTreePasses : ::testing::Test {
    TempDir dir;
    // Private indexes and write records go to this test's own folders.
    PrivateWriteFolders folders{dir.path()};
};

// Plain git reads every stale file once in every case (320 opens of the 320
// files; 322 for the merge, which writes two), and computes the whole tree
// once for a commit and never for the merge. The application's write makes
// at most one read of every stale file and one computation of the whole tree.
TEST_F(WholeTreePasses, NoMoreThanGitsOwnCommand) {
    PassCase const cases[] = {
        {"commit_staged on sha256", &kCommitStaged, "sha256", false},
        {"commit_staged on a split index", &kCommitStaged, "sha1", true},
        {"git_commit on sha256", &kCommitAll, "sha256", false},
        {"git_commit on a split index", &kCommitAll, "sha1", true},
        {"git_commit_selected on sha256", &kCommitSelected, "sha256", false},
        {"create_git_stash on sha256", &kStash, "sha256", false},
        {"merge_branch", &kMerge, "sha1", false},
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const root = dir / std::to_string(round++);
        GitRepo base = repo_in_format(root / "base", c.format);
        if (c.split_index) base.git({"config", "core.splitIndex", "true"});
        for (int folder = 0; folder < kFolders; ++folder)
            for (int file = 0; file < kFilesPerFolder; ++file)
                base.write(file_name(folder, file), file_name(folder, file) + "\n");
        base.commit_all("first");
        c.kind->prepare(base);
        drop_tree_cache(base);
        settle_stat_data(base);
        std::string const tree = c.kind->root_tree(base, root / "scratch-index");
        ASSERT_FALSE(tree.empty());
        copy_checkout(base.path(), root / "ours");
        copy_checkout(base.path(), root / "plain");
        // A folder none of the writes changes.
        std::string const untouched = base.git({"rev-parse", "HEAD:d" + std::to_string(kFolders - 1)});
        fs::path const object = fs::path(".git") / "objects" / untouched.substr(0, 2) / untouched.substr(2);
        ASSERT_TRUE(fs::exists(base.path() / object)) << object;

        GitRepo const plain(root / "plain", false);
        Passes const git = c.kind->plain(plain, plain.path() / object);
        Passes const app = c.kind->ours(root / "ours", root / "ours" / object);

        // Both wrote the same tree, so the counts are of one write.
        GitRepo const ours(root / "ours", false);
        EXPECT_EQ(ours.git({"rev-parse", "HEAD^{tree}"}), tree);
        EXPECT_EQ(plain.git({"rev-parse", "HEAD^{tree}"}), tree);
        EXPECT_LE(app.reads(), git.reads()) << "opens of the " << kFiles << " stale files: " << app.opens
                                            << ", git's own " << git.opens;
        EXPECT_LE(git.trees, 1) << "git's own computations of the whole tree";
        EXPECT_LE(app.trees, 1) << "computations of the whole tree: " << app.trees << ", git's own " << git.trees;
    }
}

}  // namespace
}  // namespace ravel::test
