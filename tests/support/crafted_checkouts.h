// Crafted checkouts whose repository git finds by one of its less common
// rules (a ".git" file naming a folder with a trailing space, a ".git" file
// whose path is cut to nothing by a NUL, so it names its own folder, a linked
// worktree whose "commondir" is padded past 1 MiB with line ends, a HEAD that is
// a link to a packed branch, a submodule whose repository is a folder of its
// own checkout or a folder outside the superproject, a submodule of a
// submodule, a project folder that is
// a link into a repository, a ".git" folder git refuses so it takes the one
// above). Each repository's own configuration defines the clean filter
// "evil", which creates a canary file; f.txt (same bytes, a time no index has
// seen) makes git clean it again, g.txt is edited.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// One crafted checkout under a folder of its own.
struct CraftedCheckout {
    std::string name;
    std::filesystem::path run_from;  ///< the project folder a view is asked about
    std::string diff_path;           ///< a changed path of the project, as its views name it
    std::filesystem::path canary;    ///< created when git runs the filter
    std::filesystem::path touched;   ///< the file git must clean again

    /// Gives the touched file a time no index has seen (its bytes stay).
    void touch() const {
        static long moment = 1000000000;
        struct timespec const times[2] = {{++moment, 0}, {moment, 0}};
        ::utimensat(AT_FDCWD, touched.c_str(), times, 0);
    }
    bool canary_made() const { return std::filesystem::exists(canary); }
};

namespace crafted_detail {

namespace fs = std::filesystem;

// Fills the checkout at repo (committed f.txt and g.txt under the filter's
// attribute, then g.txt edited) and defines the filter in its configuration.
inline void fill(GitRepo const& repo, fs::path const& canary) {
    repo.write(".gitattributes", "*.txt filter=evil\n");
    repo.write("f.txt", "same\n");
    repo.write("g.txt", "one\n");
    repo.commit_all("first");
    repo.git({"config", "filter.evil.clean", "touch '" + canary.string() + "'; cat"});
    repo.write("g.txt", "one\ntwo\n");
}

inline CraftedCheckout plain_checkout(std::string name, fs::path const& root, fs::path const& repo_dir,
                                      fs::path run_from) {
    return {std::move(name), std::move(run_from), "g.txt", root / "CANARY", repo_dir / "f.txt"};
}

}  // namespace crafted_detail

/// Every crafted checkout, each made under root / its name.
inline std::vector<CraftedCheckout> make_crafted_checkouts(std::filesystem::path const& root) {
    namespace fs = std::filesystem;
    using crafted_detail::fill;
    using crafted_detail::plain_checkout;
    std::vector<CraftedCheckout> out;

    {  // ".git" is a file "gitdir: ../store " (git keeps the trailing space).
        fs::path const at = root / "git-file-trailing-space";
        fs::create_directories(at);
        run_git_in(at, {"init", "-q", "-b", "main", "--separate-git-dir", (at / "store ").string(), "wt"});
        write_text(at / "wt/.git", "gitdir: ../store \n");
        GitRepo wt(at / "wt", false);
        fill(wt, at / "CANARY");
        out.push_back(plain_checkout("a .git file naming a folder with a trailing space", at, wt.path(), wt.path()));
    }
    {  // ".git" is a file "gitdir: " and a NUL: git cuts the path at the NUL
       // and takes the file's own folder, the checkout's top, which holds the
       // repository's files.
        fs::path const at = root / "git-file-empty-path";
        GitRepo repo(at / "repo");
        fill(repo, at / "CANARY");
        for (auto const& e : fs::directory_iterator(repo.path() / ".git"))
            fs::rename(e.path(), repo.path() / e.path().filename());
        fs::remove(repo.path() / ".git");
        write_text(repo.path() / ".git", std::string("gitdir: \0\n", 10));
        // The repository's own files are left out of the checkout's changes.
        write_text(repo.path() / "info/exclude", "/*\n!/.gitattributes\n!/f.txt\n!/g.txt\n");
        out.push_back(plain_checkout("a .git file whose path a NUL cuts to nothing", at, repo.path(), repo.path()));
    }
    {  // A linked worktree whose "commondir" is padded past 1 MiB with line
       // ends: git strips them and reads the main repository's configuration.
        fs::path const at = root / "commondir-padded";
        GitRepo repo(at / "main");
        fill(repo, at / "CANARY");
        repo.git({"worktree", "add", "-q", (at / "wt").string()});
        write_text(repo.path() / ".git/worktrees/wt/commondir", "../..\n" + std::string(std::size_t{1} << 20, '\n'));
        GitRepo wt(at / "wt", false);
        wt.write("g.txt", "one\ntwo\n");
        fs::remove(at / "CANARY");  // the checkout of the worktree cleaned its files
        out.push_back(
            plain_checkout("a linked worktree whose commondir is padded past 1 MiB", at, wt.path(), wt.path()));
    }
    {  // HEAD is a link to a branch that only the packed references hold.
        fs::path const at = root / "head-link";
        GitRepo repo(at / "repo");
        fill(repo, at / "CANARY");
        repo.git({"pack-refs", "--all"});
        fs::remove(repo.path() / ".git/HEAD");
        fs::create_symlink("refs/heads/main", repo.path() / ".git/HEAD");
        out.push_back(plain_checkout("HEAD a link to a packed branch", at, repo.path(), repo.path()));
    }
    // A superproject with a submodule at "sub" whose repository is the
    // submodule checkout's own ".git" folder, that with the superproject's
    // index split (the submodule's entry in its shared part), or (outside) a
    // folder beside the superproject named by a ".git" file.
    enum Kind { OwnFolder, SplitIndex, Outside };
    for (Kind kind : {OwnFolder, SplitIndex, Outside}) {
        bool const outside = kind == Outside;
        char const* const names[] = {"submodule-own-folder", "submodule-split-index", "submodule-outside"};
        fs::path const at = root / names[kind];
        GitRepo super(at / "super");
        super.write("top.txt", "top\n");
        super.commit_all("top");
        GitRepo sub(super.path() / "sub");
        fill(sub, at / "CANARY");
        super.git({"add", "sub"});
        super.git({"commit", "-q", "-m", "sub"});
        if (outside) {
            fs::rename(sub.path() / ".git", at / "sub-repository");
            write_text(sub.path() / ".git", "gitdir: ../../sub-repository\n");
        }
        if (kind == SplitIndex) super.git({"update-index", "--split-index"});
        char const* const descriptions[] = {"a submodule whose repository is its own .git folder",
                                            "a submodule held in the shared part of a split index",
                                            "a submodule whose .git file names a folder outside the superproject"};
        out.push_back({descriptions[kind], super.path(), "sub", at / "CANARY", sub.path() / "f.txt"});
    }
    {  // A submodule of a submodule, each repository its checkout's own folder.
        fs::path const at = root / "nested-submodule";
        GitRepo super(at / "super");
        GitRepo sub(super.path() / "sub");
        GitRepo inner(sub.path() / "inner");
        fill(inner, at / "CANARY");
        sub.write("s.md", "s\n");
        sub.git({"add", "s.md", "inner"});
        sub.git({"commit", "-q", "-m", "inner"});
        super.git({"add", "sub"});
        super.git({"commit", "-q", "-m", "sub"});
        out.push_back({"a submodule of a submodule", super.path(), "sub", at / "CANARY", inner.path() / "f.txt"});
    }
    {  // The project folder is a link to a folder inside a repository.
        fs::path const at = root / "linked-folder";
        GitRepo repo(at / "repo");
        fill(repo, at / "CANARY");
        fs::create_directories(repo.path() / "src");
        fs::create_symlink(repo.path() / "src", at / "link");
        out.push_back(plain_checkout("a project folder that links into a repository", at, repo.path(), at / "link"));
    }
    {  // A ".git" folder with a HEAD git refuses: git takes the repository above.
        fs::path const at = root / "refused-inner";
        GitRepo repo(at / "repo");
        fill(repo, at / "CANARY");
        for (char const* folder : {"inner/.git/objects", "inner/.git/refs"}) fs::create_directories(repo.path() / folder);
        write_text(repo.path() / "inner/.git/HEAD", "not a reference\n");
        out.push_back(
            plain_checkout("a .git folder git refuses below the repository", at, repo.path(), repo.path() / "inner"));
    }
    return out;
}

}  // namespace ravel::test
