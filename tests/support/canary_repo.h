// CanaryRepo: a repository whose own configuration names a program for
// everything git can start while it only reads (a file-system monitor, hooks,
// a filter, a diff driver, an external diff, a text conversion, a signature
// check); each program creates its canary file and otherwise does what git
// expects of it. The checkout has an edited file of each kind (a.txt with the
// drivers, c.md without), a file git must hash again (b.txt, whose stat data
// no longer match the index) and a signed commit on top.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {

class CanaryRepo {
public:
    explicit CanaryRepo(std::filesystem::path const& dir) : dir_(dir), repo_(dir / "repo") {
        std::filesystem::create_directories(canaries_dir());
        repo_.write("a.txt", "one\n");
        repo_.write("b.txt", "same\n");
        repo_.write("c.md", "x\n");
        repo_.write(".gitattributes", "*.txt filter=canary diff=canary\n");
        repo_.commit_all("first");
        sign_head();

        // Each program: touch its canary, then act as git expects (a filter
        // passes its input on, a text conversion prints the file, a monitor
        // and a signature check fail, a diff program succeeds quietly).
        program("fsmonitor", "exit 1");
        program("clean", "exec cat");
        program("smudge", "exec cat");
        program("textconv", "exec cat \"$1\"");
        program("diff-driver", "exit 0");
        program("external-diff", "exit 0");
        program("gpg", "exit 1");
        for (char const* hook : {"post-index-change", "pre-commit", "post-commit", "reference-transaction"})
            program(hook, "exit 0", dir_ / "hooks");
        append_config("[core]\n\tfsmonitor = " + bin("fsmonitor") + "\n\thooksPath = " + (dir_ / "hooks").string() +
                      "\n[filter \"canary\"]\n\tclean = " + bin("clean") + "\n\tsmudge = " + bin("smudge") +
                      "\n[diff \"canary\"]\n\ttextconv = " + bin("textconv") + "\n\tcommand = " + bin("diff-driver") +
                      "\n[diff]\n\texternal = " + bin("external-diff") + "\n[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " +
                      bin("gpg") + "\n");

        repo_.write("a.txt", "one\ntwo\n");
        repo_.write("c.md", "y\n");
        touch_unchanged_file();
        clear();
    }

    /// Gives b.txt a time the index has not seen (its bytes stay), so git
    /// must read it again to know it is unchanged.
    void touch_unchanged_file() const {
        ++touched_;
        struct timespec const times[2] = {{1000000000 + touched_, 0}, {1000000000 + touched_, 0}};
        ::utimensat(AT_FDCWD, (repo_.path() / "b.txt").c_str(), times, 0);
    }

    GitRepo const& repo() const { return repo_; }
    std::filesystem::path const& path() const { return repo_.path(); }

    /// The canaries created so far, sorted.
    std::vector<std::string> canaries() const {
        std::vector<std::string> names;
        for (auto const& e : std::filesystem::directory_iterator(canaries_dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    void clear() const {
        for (auto const& e : std::filesystem::directory_iterator(canaries_dir())) std::filesystem::remove(e.path());
    }

private:
    std::filesystem::path canaries_dir() const { return dir_ / "canaries"; }
    std::string bin(std::string const& name) const { return (dir_ / "bin" / name).string(); }

    void program(std::string const& name, std::string const& then, std::filesystem::path const& folder = {}) const {
        auto const path = (folder.empty() ? dir_ / "bin" : folder) / name;
        write_text(path, "#!/bin/sh\n: > '" + (canaries_dir() / name).string() + "'\n" + then + "\n");
        ::chmod(path.c_str(), 0755);
    }

    void append_config(std::string const& text) const {
        auto const config = repo_.path() / ".git" / "config";
        write_text(config, read_text(config) + text);
    }

    // A commit on top of HEAD with HEAD's tree and a signature header.
    void sign_head() const {
        std::string const tree = repo_.git({"rev-parse", "HEAD^{tree}"});
        std::string const parent = repo_.git({"rev-parse", "HEAD"});
        std::string const body = "tree " + tree + "\nparent " + parent +
                                 "\nauthor Test Author <author@example.com> 1700000000 +0000"
                                 "\ncommitter Test Author <author@example.com> 1700000000 +0000"
                                 "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n"
                                 "\nsigned\n";
        std::string const commit = repo_.git({"hash-object", "-t", "commit", "-w", "--stdin"}, body);
        repo_.git({"update-ref", "refs/heads/main", commit});
    }

    std::filesystem::path dir_;
    GitRepo repo_;
    mutable long touched_ = 0;
};

}  // namespace ravel::test
