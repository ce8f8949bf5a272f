// GitRepo: a real git repository in a test directory, driven through the git
// command line with a fixed identity and no user or system configuration.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/subprocess.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Keeps the machine's git configuration out of every git the test process
/// starts (the code under test included).
inline void isolate_git_config() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test Author", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "author@example.com", 1);
}

/// The outcome of one git run.
struct GitOutcome {
    int code = -1;
    std::string out;
    std::string err;
};

/// Runs git in dir (any exit code).
inline GitOutcome run_git_in(std::filesystem::path const& dir, std::vector<std::string> args,
                             std::string input = {}, std::vector<std::string> extra_env = {}) {
    isolate_git_config();
    SpawnOptions o;
    if (!extra_env.empty()) {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        o.env = std::move(env);
    }
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = run_with_deadline(o, std::chrono::seconds(120), std::move(input));
    if (!r) return {};
    return GitOutcome{r->status.code.value_or(-1), r->stdout_text, r->stderr_text};
}

/// A repository at a path (created with "git init -b main" unless it exists).
class GitRepo {
public:
    explicit GitRepo(std::filesystem::path dir, bool init = true) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (init) git({"init", "-q", "-b", "main"});
    }

    std::filesystem::path const& path() const { return dir_; }

    /// Runs git and expects success; returns standard output without its
    /// final newline.
    std::string git(std::vector<std::string> args, std::string input = {},
                    std::vector<std::string> extra_env = {}) const {
        auto r = run_git_in(dir_, args, std::move(input), std::move(extra_env));
        EXPECT_EQ(r.code, 0) << "git failed: " << r.err;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    GitOutcome try_git(std::vector<std::string> args) const { return run_git_in(dir_, std::move(args)); }

    void write(std::filesystem::path const& rel, std::string const& text) const { write_text(dir_ / rel, text); }

    /// Stages everything and commits; returns the new commit id.
    std::string commit_all(std::string const& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", message});
        return git({"rev-parse", "HEAD"});
    }

private:
    std::filesystem::path dir_;
};

/// Copies an index file (over to, where to exists) with its times: git tells
/// a file changed in the second the index was written by the index file's
/// own time, so a copy written later would take such a file for unchanged.
/// Nothing is copied where from does not exist.
inline void copy_index_file(std::filesystem::path const& from, std::filesystem::path const& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    timespec const times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

/// A repository created with "git init -b main" in the object format git
/// names format ("sha1" or "sha256").
inline GitRepo repo_in_format(std::filesystem::path dir, std::string const& format) {
    GitRepo repo(std::move(dir), false);
    repo.git({"init", "-q", "-b", "main", "--object-format=" + format});
    return repo;
}

/// A repository of dirs x files_per_dir small committed files on branch
/// main, checked out (one fast-import and one hard reset), in the object
/// format git names format.
inline GitRepo make_large_repo(std::filesystem::path const& dir, int dirs = 200, int files_per_dir = 100,
                               std::string const& format = "sha1") {
    GitRepo repo = repo_in_format(dir, format);
    std::string stream;
    std::string tree;
    int mark = 1;
    for (int d = 0; d < dirs; ++d) {
        for (int f = 0; f < files_per_dir; ++f, ++mark) {
            std::string data;
            for (int i = 0; i < 3; ++i) data += "file " + std::to_string(d) + " " + std::to_string(f) + "\n";
            stream += "blob\nmark :" + std::to_string(mark) + "\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
            char name[64];
            std::snprintf(name, sizeof name, "d%03d/f%03d.txt", d, f);
            tree += "M 100644 :" + std::to_string(mark) + " " + name + "\n";
        }
    }
    stream += "commit refs/heads/main\ncommitter Test Author <author@example.com> 1700000000 +0000\ndata 4\ninit\n";
    stream += tree + "\n";
    // fast-import grows and trims its heap constantly; a padded heap keeps it
    // from spending most of its time in brk on a busy machine.
    std::vector<std::string> const heap = {"MALLOC_TOP_PAD_=134217728", "MALLOC_TRIM_THRESHOLD_=268435456"};
    repo.git({"fast-import", "--quiet"}, stream, heap);
    repo.git({"reset", "-q", "--hard"}, {}, heap);
    return repo;
}

}  // namespace ravel::test
