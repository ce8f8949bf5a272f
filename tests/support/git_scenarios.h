// Small repositories in the states the staging area and the conflict resolver
// must handle: unborn, detached, renames, conflicts of both kinds, hooks that
// restage or reject, and awkward file names.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/git_repo.h"

namespace ravel::test {

/// A repository with one commit on main holding the given file.
inline GitRepo committed_repo(std::filesystem::path const& dir, std::string const& file = "a.txt",
                              std::string const& text = "one\n") {
    GitRepo repo(dir);
    repo.write(file, text);
    repo.commit_all("first");
    return repo;
}

/// A checkout for the tests of kept readings: ignore rules, a committed file
/// the rules would leave out that the index has dropped since, a changed
/// file (b.txt) and an untracked one (u.txt).
inline void write_kept_reading_checkout(GitRepo const& repo) {
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("dir/keep.txt", "k\n");
    repo.write("kept.log", "tracked though ignored\n");
    repo.git({"add", "-f", "kept.log"});
    repo.commit_all("base");
    repo.git({"rm", "-q", "--cached", "kept.log"});
    repo.write("b.txt", "B1\n");
    repo.write("u.txt", "untracked\n");
}

/// Moves HEAD to a new commit of the index's tree. In the checkout above,
/// nothing in the working tree or the index changes (nor the snapshot, the
/// tree git add stages on the index), but what differs from HEAD does: the
/// dropped file is no longer a change.
inline void move_head_to_index_tree(GitRepo const& repo) {
    auto tree = repo.git({"write-tree"});
    auto commit = repo.git({"commit-tree", tree, "-p", "HEAD", "-m", "drop"});
    repo.git({"update-ref", "HEAD", commit});
}

/// Installs an executable hook script.
inline void install_hook(GitRepo const& repo, std::string const& name, std::string const& script) {
    auto path = repo.path() / ".git" / "hooks" / name;
    write_text(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
}

/// main and a side branch (named side) that both changed file from a common base; the
/// checkout is on main with the merge of the side branch stopped on the conflict.
inline void content_conflict(GitRepo const& repo, std::string const& file = "c.txt",
                             std::string const& side = "side") {
    repo.write(file, "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", side});
    repo.write(file, "theirs\n");
    repo.commit_all("side change");
    repo.git({"checkout", "-q", "main"});
    repo.write(file, "ours\n");
    repo.commit_all("main change");
    (void)repo.try_git({"merge", "-q", "--no-edit", side});
}

/// A conflict where main modified file and "side" deleted it.
inline void modify_delete_conflict(GitRepo const& repo, std::string const& file = "d.txt") {
    repo.write(file, "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "side"});
    repo.git({"rm", "-q", "--", file});
    repo.git({"commit", "-q", "-m", "side deletes"});
    repo.git({"checkout", "-q", "main"});
    repo.write(file, "ours\n");
    repo.commit_all("main change");
    (void)repo.try_git({"merge", "-q", "--no-edit", "side"});
}

/// main and a branch "feature" to merge into it: from a base of a.txt and
/// s.txt, feature adds b.txt and c.txt and changes s.txt (and, conflicting,
/// a.txt too) while main changed a.txt; an earlier write left ORIG_HEAD at
/// the base, and an ignored build.log lies beside. The checkout is on main.
inline void feature_to_merge(GitRepo const& repo, bool conflicting = false) {
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "one\n");
    repo.write("s.txt", "s\n");
    std::string const base = repo.commit_all("base");
    repo.git({"switch", "-q", "-c", "feature"});
    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c\n");
    repo.write("s.txt", "feature s\n");
    if (conflicting) repo.write("a.txt", "feature a\n");
    repo.commit_all("feature work");
    repo.git({"switch", "-q", "main"});
    repo.write("a.txt", "main\n");
    repo.commit_all("main work");
    repo.git({"update-ref", "ORIG_HEAD", base});
    repo.write("build.log", "ignored\n");
}

}  // namespace ravel::test
