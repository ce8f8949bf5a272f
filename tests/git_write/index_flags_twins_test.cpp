// The application's commits beside plain git's on twin repositories: the
// same files, the same index (skip-worktree, assume-unchanged and
// intent-to-add entries, a sparse checkout, the index's format, files the
// ignore rules leave out that the index holds or dropped), the same dates,
// so that equal commits have equal ids. After the application's write on
// one twin and "git add -A && git commit" on the other, both checkouts hold
// the same commit, refs, index (flags included), files and views; a write
// that fails leaves the index as it was, flags included.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "git/diff_view.h"
#include "git/owned_lock.h"
#include "git/source_changes.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "git_changes/changes_snapshot.h"
#include "git_write/branch_switch.h"
#include "git_write/commit.h"
#include "handover/checkpoint_commit.h"
#include "json/json.h"
#include "support/git_repo.h"
#include "support/killed_instance.h"
#include "support/private_write_folders.h"
#include "support/racing_user.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Commits made by either twin get these dates, so equal commits are equal ids.
constexpr char const* kDate = "1700000000 +0000";

// A signing program that signs everything with one fixed signature, as the
// signing tests of the merge do.
constexpr char const* kFixedSignature =
    "#!/bin/sh\ncat > /dev/null\necho '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
    "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfixed\\n-----END PGP SIGNATURE-----\\n'\n";

// The flags of an index entry that say what git does with its file: stage,
// assume-unchanged (0x8000), skip-worktree (1 << 30), intent-to-add (1 << 29).
constexpr unsigned long kKeptFlags = 0x6000B000ul;

// Every entry of the index with the flags git keeps in it, from
// "ls-files --debug" (its stat data left out).
std::string entry_flags(GitRepo const& repo) {
    std::string out;
    std::string const debug = repo.git({"ls-files", "--debug", "--sparse"});
    std::size_t at = 0;
    std::string path;
    while (at < debug.size()) {
        std::size_t const end = std::min(debug.find('\n', at), debug.size());
        std::string const line = debug.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("  ")) {
            path = line;
            continue;
        }
        if (auto flags = line.find("flags: "); flags != std::string::npos)
            out += path + " " + std::to_string(std::stoul(line.substr(flags + 7), nullptr, 16) & kKeptFlags) + "\n";
    }
    return out;
}

// The index file's format version.
std::string index_version(GitRepo const& repo) {
    std::string const bytes = read_text(repo.path() / ".git" / "index");
    if (bytes.size() < 8) return "none";
    return std::to_string(static_cast<unsigned char>(bytes[7]));
}

// Every working file below the checkout's top (its folder .git left out)
// with its bytes, or a link with its target.
std::string working_files(fs::path const& top) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        auto const rel = fs::relative(it->path(), top).string();
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            entries.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            entries.push_back(rel + ": " + read_text(it->path()));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (auto const& e : entries) out += e + "\n";
    return out;
}

// What the twins are compared by, field by field.
struct CheckoutState {
    std::string head, refs, commit;
    std::string entries;   // modes, ids, skip-worktree and assume-unchanged letters, sparse folders
    std::string flags;     // every entry's flags, intent-to-add among them
    std::string expanded;  // the entries of sparse folders too, with their letters
    std::string version;
    std::string sparse;    // the sparse-checkout patterns
    std::string status;
    std::string files;
    std::string changes;   // the Changes panel
    std::string source;    // the source changes with their proofs
};

CheckoutState state_of(GitRepo const& repo) {
    CheckoutState s;
    s.head = repo.git({"rev-parse", "HEAD"});
    s.refs = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    s.commit = repo.git({"cat-file", "commit", "HEAD"});
    s.entries = repo.git({"ls-files", "--stage", "-v", "--sparse"});
    s.flags = entry_flags(repo);
    s.expanded = repo.git({"ls-files", "-t"});
    s.version = index_version(repo);
    auto const sparse = repo.try_git({"sparse-checkout", "list"});
    s.sparse = std::to_string(sparse.code) + ":" + sparse.out;
    s.status = repo.git({"status", "--porcelain=v2", "--untracked-files=all", "--branch"});
    s.files = working_files(repo.path());
    auto changes = git_changes::get_git_changes(repo.path());
    s.changes = changes ? dump_json(json::write(*changes)) : "error: " + changes.error().message;
    auto source = git::collect_worktree_source_changes(repo.path());
    s.source = source ? dump_json(json::write(*source)) : "error: " + source.error();
    return s;
}

void expect_twins(CheckoutState const& app, CheckoutState const& git) {
    EXPECT_EQ(app.head, git.head);
    EXPECT_EQ(app.refs, git.refs);
    EXPECT_EQ(app.commit, git.commit);
    EXPECT_EQ(app.entries, git.entries);
    EXPECT_EQ(app.flags, git.flags);
    EXPECT_EQ(app.expanded, git.expanded);
    EXPECT_EQ(app.version, git.version);
    EXPECT_EQ(app.sparse, git.sparse);
    EXPECT_EQ(app.status, git.status);
    EXPECT_EQ(app.files, git.files);
    EXPECT_EQ(app.changes, git.changes);
    EXPECT_EQ(app.source, git.source);
}

// The tree "git add -A" stages on the repository's index, computed on a copy
// of it so that the repository is left as it is.
std::string add_all_tree(GitRepo const& repo, fs::path const& scratch) {
    copy_index_file(repo.path() / ".git" / "index", scratch);
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + scratch.string()};
    repo.git({"add", "-A"}, {}, env);
    std::string tree = repo.git({"write-tree"}, {}, env);
    fs::remove(scratch);
    return tree;
}

// One kind of repository: what is done to both twins after the base commit.
struct RepoKind {
    char const* id;  // the test's name
    char const* name;
    std::function<void(GitRepo const&)> make;
    // false: the commit changes a skip-worktree file that the switch back to
    // the base would have to overwrite, which git refuses
    bool switches = true;
};

// The signing program, beside the twins (the same path in both).
fs::path signer_beside(GitRepo const& r) {
    fs::path const signer = r.path().parent_path() / "signer.sh";
    if (!fs::exists(signer)) {
        write_text(signer, kFixedSignature);
        fs::permissions(signer, fs::perms::owner_all);
    }
    return signer;
}

std::vector<RepoKind> const& repo_kinds() {
    static std::vector<RepoKind> const kinds = {
        {"NoFlags", "no flags: an edit and a new file",
         [](GitRepo const& r) {
             r.write("a.txt", "edited\n");
             r.write("new.txt", "new\n");
         }},
        {"SkipWorktree", "a skip-worktree file edited locally",
         [](GitRepo const& r) {
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("a.txt", "edited\n");
         }},
        {"AssumeUnchanged", "an assume-unchanged file edited locally",
         [](GitRepo const& r) {
             r.git({"update-index", "--assume-unchanged", "conf/local.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("a.txt", "edited\n");
         }},
        {"BothLocalSettings", "local settings of both kinds beside an edit and a new file",
         [](GitRepo const& r) {
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             r.git({"update-index", "--assume-unchanged", "top.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("top.txt", "my local top\n");
             r.write("a.txt", "edited\n");
             r.write("new.txt", "new\n");
         }},
        {"SkipWorktreeDeleted", "a skip-worktree file deleted locally",
         [](GitRepo const& r) {
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             fs::remove(r.path() / "conf/local.txt");
             r.write("a.txt", "edited\n");
         }},
        {"SkipWorktreeStaged", "a skip-worktree entry with staged content, edited again",
         [](GitRepo const& r) {
             r.write("conf/local.txt", "staged setting\n");
             r.git({"add", "conf/local.txt"});
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("a.txt", "edited\n");
         },
         false},
        {"IntentToAdd", "a file marked intent-to-add",
         [](GitRepo const& r) {
             r.write("later.txt", "later\n");
             r.git({"add", "-N", "later.txt"});
             r.write("a.txt", "edited\n");
         }},
        {"SparseFullIndex", "a sparse checkout with a full index",
         [](GitRepo const& r) {
             r.git({"sparse-checkout", "set", "--no-sparse-index", "src"});
             r.write("src/s.txt", "edited in the cone\n");
             r.write("src/n.txt", "new in the cone\n");
         }},
        {"SparseIndex", "a sparse checkout with a sparse index",
         [](GitRepo const& r) {
             r.git({"sparse-checkout", "set", "--sparse-index", "src"});
             r.write("src/s.txt", "edited in the cone\n");
             r.write("src/n.txt", "new in the cone\n");
         }},
        {"IndexVersion4", "an index of format 4 with a skip-worktree file",
         [](GitRepo const& r) {
             r.git({"update-index", "--index-version", "4"});
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("a.txt", "edited\n");
         }},
        {"SplitIndex", "a split index with a skip-worktree file",
         [](GitRepo const& r) {
             r.git({"update-index", "--split-index"});
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("a.txt", "edited\n");
         }},
        {"ForceAddedIgnored", "a file the ignore rules leave out, added with git add -f",
         [](GitRepo const& r) {
             r.write(".gitignore", "*.log\n");
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
             r.write("a.txt", "edited\n");
         }},
        {"RemovedCachedIgnored", "a tracked file the ignore rules leave out, removed with git rm --cached",
         [](GitRepo const& r) {
             r.write(".gitignore", "top.txt\n");
             r.git({"rm", "-q", "--cached", "top.txt"});
         }},
        {"Signed", "commits signed where the configuration says so",
         [](GitRepo const& r) {
             r.git({"config", "commit.gpgsign", "true"});
             r.git({"config", "gpg.program", signer_beside(r).string()});
             r.write("a.txt", "edited\n");
         }},
    };
    return kinds;
}

// The base both twins start from: a commit on main, and a branch "other" at it.
void commit_base(GitRepo const& r) {
    r.write("a.txt", "a\n");
    r.write("top.txt", "top\n");
    r.write("conf/local.txt", "shared setting\n");
    r.write("keep/k.txt", "kept outside a sparse cone\n");
    r.write("src/s.txt", "source\n");
    r.commit_all("base");
    r.git({"branch", "other"});
}

struct IndexFlagTwins : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir.path()};
    ScopedEnv dates;

    void SetUp() override { dates.set("GIT_AUTHOR_DATE", kDate).set("GIT_COMMITTER_DATE", kDate); }

    // A twin of the kind in a repository of the object format, in folder
    // name below the test's.
    GitRepo twin(RepoKind const& kind, std::string const& format, std::string const& name) {
        GitRepo r = repo_in_format(dir / name, format);
        commit_base(r);
        kind.make(r);
        return r;
    }
};

// The object formats every kind is built in.
char const* const kFormats[] = {"sha1", "sha256"};

// One kind of repository in one object format per test, so they run side by
// side.
struct IndexFlagTwinsOfKind : IndexFlagTwins,
                              ::testing::WithParamInterface<std::tuple<std::size_t, char const*>> {
    RepoKind const& kind() const { return repo_kinds()[std::get<0>(GetParam())]; }
    std::string format() const { return std::get<1>(GetParam()); }
};

// What plain git does for "commit everything": git add -A && git commit.
void git_commit_all(GitRepo const& r) {
    r.git({"add", "-A"});
    r.git({"commit", "-q", "-m", "save"});
}

// The commit that a kill right after its branch move cut short: run by the
// test below in an instance of its own, killed by the checkout's hook.
TEST(IndexFlagTwinsKilledInstance, CommitsUntilKilled) {
    char const* checkout = std::getenv("RAVEL_TWIN_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the twin test of a commit cut short";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    (void)git_write::git_commit_blocking(checkout, "save");
    FAIL() << "the hook did not stop this instance";
}

// Finishes a commit cut short as the next start does.
void recover_writes() {
    auto report = git::recover_interrupted_writes(
        {{std::string(handover::kCheckpointCommitIntent), handover::recover_checkpoint_commit},
         {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    EXPECT_EQ(report.failed, 0u) << report.describe();
}

// Each write of the application against plain git's on every kind of
// repository: first its views of the files to commit (the snapshot is the
// tree "git add -A" stages), then the checkout the write leaves.
TEST_P(IndexFlagTwinsOfKind, EachWriteLeavesWhatGitLeaves) {
    struct Write {
        char const* name;
        std::function<void(GitRepo const&)> app;
        std::function<void(GitRepo const&)> git;
        bool switches = false;
    };
    std::vector<Write> const writes = {
        {"commit of all changes",
         [](GitRepo const& r) {
             auto done = git_write::git_commit_blocking(r.path(), "save");
             ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
         },
         git_commit_all},
        {"reviewed checkpoint",
         [](GitRepo const& r) {
             auto const tree = git::snapshot_working_tree(r.path());
             ASSERT_TRUE(tree);
             auto done = handover::commit_reviewed_handover_checkpoint(
                 r.path(), "main", r.git({"rev-parse", "HEAD"}), r.git({"write-tree"}), *tree, "save");
             ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
         },
         git_commit_all},
        {"switch after committing the changes",
         [](GitRepo const& r) {
             auto p = git_write::switch_branch_preview(r.path(), "other", false);
             ASSERT_TRUE(p) << p.error().message;
             auto done = git_write::switch_branch(
                 r.path(), git_write::SwitchRequest{"other", false, p->target_sha, p->source_head_sha,
                                                    p->source_index_tree_sha, p->source_working_tree_sha,
                                                    git_write::SwitchStrategy::Commit, std::string("save")});
             ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
         },
         [](GitRepo const& r) {
             git_commit_all(r);
             r.git({"switch", "-q", "other"});
         },
         true},
        {"commit killed right after its branch move, finished at the next start",
         [this](GitRepo const& r) {
             run_once_after_ref_move(r, dir / (r.path().filename().string() + " hook ran"),
                                     "kill -9 \"$RAVEL_TEST_VICTIM\"");
             ASSERT_TRUE(run_killed_instance("IndexFlagTwinsKilledInstance.CommitsUntilKilled",
                                             {"RAVEL_TWIN_CHECKOUT=" + r.path().string()}));
             fs::remove(r.path() / ".git/hooks/reference-transaction");
             // git finishes its ref move after its caller died.
             auto const git_at_work = [&] {
                 return fs::exists(r.path() / ".git/refs/heads/main.lock") || fs::exists(r.path() / ".git/HEAD.lock");
             };
             for (int i = 0; i < 1200 && git_at_work(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
             ASSERT_FALSE(git_at_work());
             recover_writes();
         },
         git_commit_all},
    };
    RepoKind const& kind = this->kind();
    int n = 0;
    for (auto const& write : writes) {
        if (write.switches && !kind.switches) continue;
        SCOPED_TRACE(write.name);
        ++n;
        GitRepo const app = twin(kind, format(), "app" + std::to_string(n));
        GitRepo const git = twin(kind, format(), "git" + std::to_string(n));

        // The views see the files to commit as "git add -A" stages them.
        std::string const staged = add_all_tree(git, dir / "scratch.index");
        auto changes = git_changes::get_git_changes(app.path());
        ASSERT_TRUE(changes) << changes.error().message;
        EXPECT_EQ(changes->proof.working_tree_sha, staged);
        auto source = git::collect_worktree_source_changes(app.path());
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(source->source_snapshot_sha, staged);
        auto diff = git::get_git_diff(app.path(), std::nullopt);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->snapshot_sha, staged);

        write.app(app);
        write.git(git);
        expect_twins(state_of(app), state_of(git));
        EXPECT_EQ(folders.write_records(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexFlagTwinsOfKind,
                         ::testing::Combine(::testing::Range<std::size_t>(0, repo_kinds().size()),
                                            ::testing::ValuesIn(kFormats)),
                         [](auto const& info) {
                             return std::string(repo_kinds()[std::get<0>(info.param)].id) + "_" +
                                    std::get<1>(info.param);
                         });

// A write that fails after it touched the index puts back the index as it
// was: every entry with its flags, the sparse folders and the format.
TEST_F(IndexFlagTwins, AFailedWritePutsTheIndexBackWithItsFlags) {
    struct Failure {
        char const* name;
        bool unborn;  // on a branch without a commit
        std::function<void(GitRepo const&)> make;
        std::function<void(GitRepo const&)> fail;  // runs the failing write and checks its answer
    };
    auto const final_proof_fails = [this](GitRepo const& r) {
        // The user saves a file right after the branch move: the commit's
        // final proof fails, and the branch and index go back.
        run_once_after_ref_move(r, dir / (r.path().filename().string() + " hook ran"),
                                in_checkout(r.path(), "echo late >> a.txt"));
        std::string const parent = r.git({"rev-parse", "HEAD"});
        auto e = git_write::git_commit_blocking(r.path(), "save");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message,
                  "The reviewed commit did not pass its final checkout proof, so the source ref and reviewed index "
                  "were restored. Nothing was merged.")
            << e.error().raw;
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), parent);
    };
    auto const first_commit_refused = [](GitRepo const& r) {
        install_hook(r, "pre-commit", "echo refused >&2\nexit 1\n");
        auto e = git_write::git_commit_blocking(r.path(), "first");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, "Couldn't create the commit. Nothing was merged.") << e.error().raw;
        EXPECT_FALSE(r.try_git({"rev-parse", "--verify", "--quiet", "HEAD"}).code == 0);
    };
    std::vector<Failure> cases;
    for (auto const& kind : repo_kinds()) cases.push_back({kind.name, false, kind.make, final_proof_fails});
    cases.push_back({"a first commit refused by a hook, beside a file marked intent-to-add", true,
                     [](GitRepo const& r) {
                         r.write("a.txt", "a\n");
                         r.write("later.txt", "later\n");
                         r.git({"add", "-N", "later.txt"});
                     },
                     first_commit_refused});
    cases.push_back({"a first commit refused by a hook, beside a skip-worktree file edited locally", true,
                     [](GitRepo const& r) {
                         r.write("conf/local.txt", "shared setting\n");
                         r.git({"add", "conf/local.txt"});
                         r.git({"update-index", "--skip-worktree", "conf/local.txt"});
                         r.write("conf/local.txt", "my local setting\n");
                         r.write("a.txt", "a\n");
                     },
                     first_commit_refused});
    int n = 0;
    for (std::string const format : kFormats) {
        for (auto const& c : cases) {
            SCOPED_TRACE(format + ": " + c.name);
            GitRepo r = repo_in_format(dir / ("failing" + std::to_string(++n)), format);
            if (!c.unborn) commit_base(r);
            c.make(r);
            std::string const entries = r.git({"ls-files", "--stage", "-v", "--sparse"});
            std::string const flags = entry_flags(r);
            std::string const version = index_version(r);
            c.fail(r);
            EXPECT_EQ(r.git({"ls-files", "--stage", "-v", "--sparse"}), entries);
            EXPECT_EQ(entry_flags(r), flags);
            EXPECT_EQ(index_version(r), version);
            EXPECT_FALSE(fs::exists(r.path() / ".git" / "HEAD.lock"));
            EXPECT_FALSE(fs::exists(r.path() / ".git" / "index.lock"));
        }
    }
}

// Where the configuration signs commits but no signature can be made, git
// commit makes none, and neither does the application.
TEST_F(IndexFlagTwins, ACommitThatCannotBeSignedIsNotMade) {
    struct Case {
        char const* name;
        std::vector<std::vector<std::string>> config;
    };
    std::vector<Case> const cases = {
        {"the signing program fails", {{"commit.gpgsign", "true"}, {"gpg.program", "false"}}},
        {"signing is asked for in words git does not read", {{"commit.gpgsign", "perhaps"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / c.name);
        GitRepo g(dir / (std::string(c.name) + " with plain git"));
        for (GitRepo const* each : {&r, &g}) {
            commit_base(*each);
            for (auto const& kv : c.config) each->git({"config", kv[0], kv[1]});
            each->write("a.txt", "edited\n");
        }
        std::string const parent = r.git({"rev-parse", "HEAD"});
        std::string const index = r.git({"ls-files", "--stage"});
        EXPECT_NE(g.try_git({"commit", "-q", "-am", "save"}).code, 0);
        EXPECT_EQ(g.git({"rev-parse", "HEAD"}), parent);
        auto e = git_write::git_commit_blocking(r.path(), "save");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, "Couldn't create the checkpoint commit. Nothing was committed or merged.");
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), parent);
        EXPECT_EQ(r.git({"ls-files", "--stage"}), index);
        EXPECT_EQ(read_text(r.path() / "a.txt"), "edited\n");
    }
}

}  // namespace
}  // namespace ravel::test
