// What the benchmarks of git writes on large checkouts do to their twins
// outside the timing: copy a checkout as "cp -a" copies it (the files'
// contents, modes and times, but new inodes and change times, so every entry
// of the copy's index has stale stat data, as after a copy or a restore from
// a backup), settle an index so that no entry is racily clean (as in a
// checkout the user works in), keep an index file to put back before each
// round, and read the index's tree as the Changes panel reads it, on a copy
// of the index, so that the tree cache git computes is stored in the copy and
// the checkout's index stays as the user's git left it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "process/subprocess.h"
#include "support/git_repo.h"

namespace ravel::bench {

/// Copies the checkout at from to to (which must not exist) with "cp -a";
/// the process stops where it fails.
inline void copy_checkout(std::filesystem::path const& from, std::filesystem::path const& to) {
    SpawnOptions o;
    o.argv = {"cp", "-a", from.string(), to.string()};
    auto r = run_with_deadline(o, std::chrono::minutes(5));
    if (!r || r->status.code.value_or(-1) != 0) {
        std::fprintf(stderr, "cp -a %s %s failed\n", from.c_str(), to.c_str());
        std::abort();
    }
}

/// The index written again a second after the files it lists were written,
/// with every entry's stat data refreshed ("git status").
inline void settle_index(test::GitRepo const& repo) {
    ::usleep(1'100'000);
    repo.git({"status", "--porcelain"});
}

/// The tree of the checkout's index, computed by "git write-tree" on a copy
/// of it at copy (its bytes and times; a split index's shared part is read
/// from the repository's folder, as git reads it).
inline std::string index_tree_of_copy(test::GitRepo const& repo, std::filesystem::path const& copy) {
    test::copy_index_file(repo.path() / ".git" / "index", copy);
    auto tree = repo.git({"write-tree"}, {}, {"GIT_INDEX_FILE=" + copy.string()});
    std::filesystem::remove(copy);
    return tree;
}

/// An index file saved aside, with its times, to be put back in its checkout.
class SavedIndex {
public:
    SavedIndex(test::GitRepo const& repo, std::filesystem::path saved)
        : index_(repo.path() / ".git" / "index"), saved_(std::move(saved)) {
        test::copy_index_file(index_, saved_);
    }
    /// The checkout's index as it was saved.
    void put_back() const { test::copy_index_file(saved_, index_); }

private:
    std::filesystem::path index_;
    std::filesystem::path saved_;
};

}  // namespace ravel::bench
