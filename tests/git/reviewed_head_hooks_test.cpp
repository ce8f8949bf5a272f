#include "git/reviewed_head_hooks.h"

#include <sys/mount.h>

#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "git/git_read.h"
#include "git/git_runner.h"
#include "support/file_strangers.h"
#include "support/fs_personality.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/pipe_deadline.h"
#include "support/private_write_folders.h"
#include "support/replaced.h"
#include "support/scoped_env.h"
#include "support/small_volume.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

namespace fs = std::filesystem;

using test::replaced;

// The repository's own hooks run as git runs them for the user: the git
// commands they start see the configuration for one command that the
// user's environment carries, as under plain git, and nothing of the run's
// own (its hooks folder, the runner's colour switches).
// A verdict is read only from the hook helper's own file: whatever else
// stands at its name (a pipe no one writes to, an accepting verdict reached
// through a link, a folder, another user's file) is none, at once. One with
// another name too is read as it is.
TEST(ReviewedHeadHooks, AStrangerAtTheVerdictsNameIsNoVerdict) {
    test::TempDir dir;
    auto const verdict = dir / "verdict";
    auto const outside = dir / "outside";
    std::string const accepting = "accepted " + std::string(40, 'a') + " -\n";
    test::write_text(verdict, accepting);
    ASSERT_TRUE(read_head_verdict(verdict));
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        fs::remove_all(verdict);
        test::write_text(outside, accepting);
        if (!c.plant(verdict, outside)) continue;
        auto const read = test::within_pipe_deadline(verdict, [&] { return read_head_verdict(verdict); });
        EXPECT_EQ(read.has_value(), test::is_second_name(c));
    }
}

// The hooks' folder in the data folder is the application's own: one that
// is a link is refused with the read's words, and one exchanged with a link
// while runs are prepared and dropped is never followed; nothing is made,
// changed or removed in the folder of the user's it names.
TEST(ReviewedHeadHooks, TheHooksFolderIsNeverReachedThroughALink) {
    test::TempDir dir;
    test::PrivateWriteFolders folders(dir.path());
    test::GitRepo repo = test::committed_repo(dir.path() / "repo");
    ReviewedHead const reviewed{"refs/heads/main", repo.git({"rev-parse", "HEAD"})};
    fs::path const home = folders.data() / "reviewed-head-hooks";
    test::UsersFolder const users(dir.path() / "users");

    users.link_at(home);
    auto refused = ReviewedHeadHooks::prepare(repo.path(), reviewed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "couldn't create " + home.string() + ": IO error: " + home.string() + " is a symbolic link");
    EXPECT_TRUE(users.untouched());

    fs::remove(home);
    fs::create_directories(home);
    int prepared = 0;
    {
        test::FolderSwapper const swapper(home, users.path());
        for (int i = 0; i < 300; ++i)
            if (auto hooks = ReviewedHeadHooks::prepare(repo.path(), reviewed)) ++prepared;
    }
    EXPECT_TRUE(users.untouched());
    EXPECT_GT(prepared, 0) << "no run was prepared while the folder was its own";
}

// The run's own folder, where the hooks keep what they write.
fs::path run_folder(ReviewedHeadHooks const& hooks) {
    std::string const option = hooks.git_options().at(1);
    return fs::path(option.substr(option.find('=') + 1));
}

// A repository whose index is split and holds a staged change, so the
// pre-commit check of the index reads its tree through a copy; what the
// review saw of it.
struct StagedSplitIndex {
    test::GitRepo repo;
    ReviewedHead reviewed;

    explicit StagedSplitIndex(fs::path const& at) : repo(test::committed_repo(at)) {
        repo.git({"config", "core.splitIndex", "true"});
        stage("staged\n");
    }
    // Stages text and takes the review of it.
    void stage(std::string const& text) {
        repo.write("b.txt", text);
        repo.git({"add", "b.txt"});
        reviewed = {"refs/heads/main", repo.git({"rev-parse", "HEAD"})};
        reviewed.index_tree = repo.git({"write-tree"});
    }
    GitRun commit(ReviewedHeadHooks const& hooks) const {
        return run_git_full_with_timeout(repo.path(), hooks.command({"commit", "-q", "-m", "reviewed"}), 60);
    }
};

// The hooks write only files of their own, through the folders they hold:
// a stranger at the name of the verdict, of its temporary or of the index's
// copy (in the run's folder or in the folder the caller names for the
// verdict) stays as it stands, nothing it names is written or waited on,
// and a verdict that cannot be written refuses the move.
TEST(ReviewedHeadHooks, AStrangerAtAHooksFileStaysAndNothingItNamesIsWritten) {
    struct Place {
        char const* name;
        bool callers_folder;  // in the folder the caller names for the verdict, else the run's
        char const* file;
        bool moves;           // the commit goes ahead
    };
    Place const places[] = {
        {"the verdict's temporary", false, ".verdict.tmp", false},
        {"the verdict", false, ".verdict", false},
        {"the index's copy", false, ".index-copy", true},
        {"the caller's verdict's temporary", true, "x.head-verdict.tmp", false},
        {"the caller's verdict", true, "x.head-verdict", false},
    };
    for (auto const& place : places) {
        for (auto const& c : test::every_file_stranger()) {
            SCOPED_TRACE(std::string(place.name) + ": " + c.name);
            test::TempDir dir;
            test::PrivateWriteFolders folders(dir.path());
            StagedSplitIndex staged(dir.path() / "repo");
            fs::path const callers = dir.path() / "intents";
            fs::create_directories(callers);
            fs::permissions(callers, fs::perms::owner_all);
            auto hooks = place.callers_folder
                             ? ReviewedHeadHooks::prepare(staged.repo.path(), callers / "x.head-verdict", staged.reviewed)
                             : ReviewedHeadHooks::prepare(staged.repo.path(), staged.reviewed);
            ASSERT_TRUE(hooks) << hooks.error();
            fs::path const at = (place.callers_folder ? callers : run_folder(*hooks)) / place.file;
            fs::path const outside = dir.path() / "outside" / "users.txt";
            fs::create_directories(outside.parent_path());
            test::write_text(outside, test::kStrangersText);
            fs::permissions(outside, fs::perms(0644));
            if (!c.plant(at, outside)) continue;
            struct stat planted {};
            ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
            std::string const before = staged.repo.git({"rev-parse", "HEAD"});
            auto const ran = staged.commit(*hooks);
            EXPECT_EQ(ran.success, place.moves) << ran.stderr_text;
            EXPECT_EQ(staged.repo.git({"rev-parse", "HEAD"}) != before, place.moves);
            EXPECT_TRUE(test::is_planted_entry(planted, at));
            EXPECT_EQ(test::read_text(outside), test::kStrangersText);
            EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644));
            EXPECT_TRUE(test::nothing_made_outside(outside));
            EXPECT_EQ(test::made_beside(outside), 0u);
        }
    }
}

// The folder the caller names for the verdict, a link to a folder of the
// user's: nothing is written there, and the move is refused.
TEST(ReviewedHeadHooks, ACallersVerdictFolderThatIsALinkIsRefused) {
    test::TempDir dir;
    test::PrivateWriteFolders folders(dir.path());
    StagedSplitIndex staged(dir.path() / "repo");
    test::UsersFolder const users(dir.path() / "users", {{"x.head-verdict", test::kStrangersText}});
    fs::path const callers = dir.path() / "intents";
    users.link_at(callers);
    auto hooks = ReviewedHeadHooks::prepare(staged.repo.path(), callers / "x.head-verdict", staged.reviewed);
    ASSERT_TRUE(hooks) << hooks.error();
    std::string const before = staged.repo.git({"rev-parse", "HEAD"});
    auto const ran = staged.commit(*hooks);
    EXPECT_FALSE(ran.success);
    EXPECT_NE(ran.stderr_text.find(callers.string() + " is a symbolic link"), std::string::npos) << ran.stderr_text;
    EXPECT_EQ(staged.repo.git({"rev-parse", "HEAD"}), before);
    EXPECT_TRUE(users.untouched());
}

// The run's folder exchanged again and again with a link to a folder of the
// user's that holds files of the hooks' names while commits run: whatever
// git runs and decides, nothing is written, replaced or removed there.
TEST(ReviewedHeadHooks, ARunsFolderSwappedForALinkLeadsNoWriteThere) {
    test::TempDir dir;
    test::PrivateWriteFolders folders(dir.path());
    StagedSplitIndex staged(dir.path() / "repo");
    test::UsersFolder const users(dir.path() / "users", {{".verdict", test::kStrangersText},
                                                          {".verdict.tmp", test::kStrangersText},
                                                          {".index-copy", test::kStrangersText}});
    for (int commit = 0; commit < 20; ++commit) {
        SCOPED_TRACE(commit);
        auto hooks = ReviewedHeadHooks::prepare(staged.repo.path(), staged.reviewed);
        ASSERT_TRUE(hooks) << hooks.error();
        {
            test::FolderSwapper const swapper(run_folder(*hooks), users.path());
            (void)staged.commit(*hooks);
        }
        staged.stage("staged " + std::to_string(commit) + "\n");
    }
    EXPECT_TRUE(users.untouched());
}

TEST(ReviewedHeadHooks, TheRepositorysHooksSeeTheUsersConfigurationAndNoneOfTheRuns) {
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> users;
        std::string parameters;  ///< GIT_CONFIG_PARAMETERS as the hook sees it
        std::string count;       ///< GIT_CONFIG_COUNT as the hook sees it
    };
    std::string const users = "'core.excludesfile'='/nowhere' 'color.ui'='never'";
    std::vector<Case> const cases = {
        {"none", {}, "unset", "unset"},
        {"git -c's variable", {{"GIT_CONFIG_PARAMETERS", users}}, users, "unset"},
        {"numbered variables",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "color.ui"}, {"GIT_CONFIG_VALUE_0", "never"}},
         "unset",
         "1"},
        {"both, a colour key in git's older form spelt otherwise",
         {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "user.name"},
          {"GIT_CONFIG_VALUE_0", "Someone"},
          {"GIT_CONFIG_PARAMETERS", "'Color.UI=auto' 'core.excludesfile'='/nowhere'"}},
         "'Color.UI=auto' 'core.excludesfile'='/nowhere'",
         "1"},
        {"an include, which names every key", {{"GIT_CONFIG_PARAMETERS", "'include.path'='/nowhere/x.cfg'"}},
         "'include.path'='/nowhere/x.cfg'", "unset"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::PrivateWriteFolders folders(dir.path());
        test::GitRepo repo = test::committed_repo(dir.path() / "repo");
        auto const seen = dir.path() / "seen";
        test::install_hook(repo, "post-commit",
                           "printf '%s|%s' \"${GIT_CONFIG_PARAMETERS-unset}\" \"${GIT_CONFIG_COUNT-unset}\" > '" +
                               seen.string() + "'\n");
        test::ScopedEnv env;
        for (auto const& [name, value] : c.users) env.set(name, value);
        auto const head = read_git_text(repo.path(), {"rev-parse", "HEAD"});
        ASSERT_TRUE(head) << head.error().message();
        auto hooks = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/main", *head});
        ASSERT_TRUE(hooks) << hooks.error();
        auto const committed =
            run_git_full(repo.path(), hooks->command({"commit", "-q", "--allow-empty", "-m", "second"}));
        ASSERT_TRUE(committed.success) << committed.stderr_text;
        EXPECT_EQ(test::read_text(seen), c.parameters + "|" + c.count);
    }
}

// Each hook of the repository sees under the reviewed-head hooks what it
// sees under plain git run with the same settings on a twin repository:
// its arguments, standard input, working folder and environment, the "-c"
// settings of the write among them (a history write turns signing off for
// the commits its hooks make, and its editor is "true"), and the
// configuration git gives the commands it starts.
TEST(ReviewedHeadHooks, TheRepositorysHooksSeeWhatPlainGitShowsThem) {
    struct Case {
        char const* name;
        std::vector<std::string> settings;  // the write's own "-c" options, before the hooks'
        std::vector<std::string> config;    // the repository's configuration
        std::function<std::vector<std::string>(test::GitRepo const&)> command;
        std::string shows;  // a line the hooks' records hold
    };
    auto staged = [](test::GitRepo const& r) {
        r.write("a.txt", "two\n");
        r.git({"add", "a.txt"});
        return std::vector<std::string>{"commit", "-q", "-m", "note"};
    };
    auto amend = [](test::GitRepo const& r) {
        return std::vector<std::string>{"commit", "-q", "--amend", "--only", "-m", "better words"};
    };
    auto pick = [](test::GitRepo const& r) {
        r.git({"switch", "-q", "-c", "side"});
        r.write("b.txt", "side\n");
        r.git({"add", "b.txt"});
        r.git({"commit", "-q", "-m", "side work"});
        auto const picked = r.git({"rev-parse", "HEAD"});
        r.git({"switch", "-q", "main"});
        return std::vector<std::string>{"cherry-pick", picked};
    };
    Case const cases[] = {
        {"a commit", {}, {}, staged, "post-commit []\n"},
        {"an amend", {}, {}, amend, "post-rewrite [amend]\n"},
        {"a commit with a configured hooks path", {}, {"core.hooksPath=my-hooks"}, staged, "hooks: my-hooks\n"},
        {"a cherry-pick of the history panel",
         {"-c", "core.editor=true", "-c", "commit.gpgsign=false"},
         {"commit.gpgsign=true", "gpg.program=false"},
         pick,
         "GIT_CONFIG_PARAMETERS='core.editor'='true' 'commit.gpgsign'='false'\n"},
    };
    // Twins make the same commits.
    test::ScopedEnv dates;
    dates.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::PrivateWriteFolders folders(dir.path());
        std::map<std::string, std::string> seen;
        for (bool const ours : {false, true}) {
            std::string const name = ours ? "ours" : "plain";
            test::GitRepo repo = test::committed_repo(dir.path() / name);
            auto args = c.command(repo);
            fs::path hooks_folder = repo.path() / ".git" / "hooks";
            for (auto const& setting : c.config) {
                auto const eq = setting.find('=');
                repo.git({"config", setting.substr(0, eq), setting.substr(eq + 1)});
                if (setting.starts_with("core.hooksPath=")) hooks_folder = repo.path() / setting.substr(eq + 1);
            }
            fs::path const record = dir.path() / ("seen-" + name);
            fs::create_directories(hooks_folder);
            for (char const* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                                     "reference-transaction", "post-rewrite"}) {
                test::write_text(hooks_folder / hook,
                                 "#!/bin/sh\n"
                                 "{ printf '%s' \"$(basename \"$0\")\"; printf ' [%s]' \"$@\"; echo\n"
                                 "  echo \"cwd: $(pwd)\"\n"
                                 "  echo \"gpgsign: $(git config commit.gpgsign)\"\n"
                                 "  echo \"hooks: $(git config core.hooksPath)\"\n"
                                 "  env | LC_ALL=C sort\n"
                                 "  echo stdin:; cat\n"
                                 "} >> '" + record.string() + "'\n");
                fs::permissions(hooks_folder / hook, fs::perms::owner_all);
            }
            std::vector<std::string> line = c.settings;
            std::optional<ReviewedHeadHooks> hooks;
            if (ours) {
                auto prepared = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/main", repo.git({"rev-parse", "HEAD"})});
                ASSERT_TRUE(prepared) << prepared.error();
                hooks.emplace(std::move(*prepared));
                args = hooks->command(args);
            }
            line.insert(line.end(), args.begin(), args.end());
            // The plain twin's git is the user's own, not the application's
            // runner (which adds settings of its own to every run).
            if (ours) {
                auto const ran = run_git_full(repo.path(), line);
                ASSERT_TRUE(ran.success) << ran.stderr_text;
            } else {
                auto const ran = test::run_git_in(repo.path(), line);
                ASSERT_EQ(ran.code, 0) << ran.err;
            }
            if (hooks) {
                ASSERT_TRUE(hooks->verdict());
                EXPECT_EQ(hooks->verdict()->kind, HeadVerdict::Kind::Accepted);
            }
            // A private index git names for the run's process.
            seen[name] = std::regex_replace(replaced(test::read_text(record), repo.path().string(), "<repository>"),
                                            std::regex("next-index-[0-9]+"), "next-index-<pid>");
        }
        EXPECT_NE(seen["plain"].find(c.shows), std::string::npos) << seen["plain"];
        EXPECT_EQ(seen["ours"], seen["plain"]);
        if (c.settings.empty()) {
            EXPECT_EQ(seen["ours"].find("GIT_CONFIG_PARAMETERS"), std::string::npos);
        }
    }
}

// The reviewed values reach the hooks as they are, whatever they hold: a
// branch whose name reads like one of the hooks' own placeholders is still
// the reviewed branch, and its commit is accepted.
TEST(ReviewedHeadHooks, ABranchNamedLikeAPlaceholderIsTheReviewedBranch) {
    for (std::string const branch : {"review@OLD@", "review@INDEX_COPY@", "a@TREE@b@PARENTS@"}) {
        SCOPED_TRACE(branch);
        test::TempDir dir;
        test::PrivateWriteFolders folders(dir.path());
        test::GitRepo repo = test::committed_repo(dir.path() / "repo");
        repo.git({"switch", "-q", "-c", branch});
        auto const head = read_git_text(repo.path(), {"rev-parse", "HEAD"});
        ASSERT_TRUE(head) << head.error().message();
        auto hooks = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/" + branch, *head});
        ASSERT_TRUE(hooks) << hooks.error();
        auto const committed =
            run_git_full(repo.path(), hooks->command({"commit", "-q", "--allow-empty", "-m", "second"}));
        ASSERT_TRUE(committed.success) << committed.stderr_text;
        auto const verdict = hooks->verdict();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->kind, HeadVerdict::Kind::Accepted);
        EXPECT_EQ(verdict->commit, repo.git({"rev-parse", "HEAD"}));
    }
}

// A branch kept as an alias of another (HEAD -> refs/heads/alias ->
// refs/heads/main): git moves HEAD and every ref on its way in one
// transaction, which is this run's move from the reviewed branch, the last
// of them; a ref beyond that way in the same transaction is still refused.
TEST(ReviewedHeadHooks, TheRefsHeadReachesMoveWithItAndNoOthers) {
    struct Case {
        char const* name;
        bool unborn;
        std::vector<std::string> links;  // the refs HEAD reaches, in order
        bool packed = false;             // the branch's commit kept in packed-refs
        bool extra_ref = false;          // the same transaction moves refs/heads/other as well
        bool accepted = true;
    };
    Case const cases[] = {
        {"one alias", false, {"refs/heads/alias", "refs/heads/main"}},
        {"one alias, the branch packed", false, {"refs/heads/alias", "refs/heads/main"}, true},
        {"one alias on an unborn branch", true, {"refs/heads/alias", "refs/heads/main"}},
        {"as many links as git follows", false,
         {"refs/heads/a3", "refs/heads/a2", "refs/heads/a1", "refs/heads/main"}},
        {"through a ref outside the branches", false, {"refs/heads/alias", "refs/kept/main"}},
        {"an alias, and another ref in the same transaction", false, {"refs/heads/alias", "refs/heads/main"}, false,
         true, false},
        {"a plain branch, and another ref in the same transaction", false, {"refs/heads/main"}, false, true, false},
    };
    // Each case on its own: a failed assertion ends only its case.
    auto run_case = [](Case const& c) {
        test::TempDir dir;
        test::PrivateWriteFolders folders(dir.path());
        test::GitRepo repo(dir.path() / "repo");
        std::string const branch = c.links.back();
        if (branch != "refs/heads/main") repo.git({"symbolic-ref", "HEAD", branch});
        std::optional<std::string> before;
        if (!c.unborn) before = repo.commit_all("first");
        if (c.packed) repo.git({"pack-refs", "--all"});
        for (std::size_t i = c.links.size() - 1; i > 0; --i) repo.git({"symbolic-ref", c.links[i - 1], c.links[i]});
        repo.git({"symbolic-ref", "HEAD", c.links.front()});
        if (c.extra_ref) repo.git({"branch", "other"});
        auto hooks = ReviewedHeadHooks::prepare(repo.path(), {branch, before});
        ASSERT_TRUE(hooks) << hooks.error();
        test::GitOutcome ran;
        std::string commit;
        if (c.extra_ref) {
            // One transaction: HEAD (and so every ref it reaches) and another branch.
            repo.write("b.txt", "b\n");
            repo.git({"add", "b.txt"});
            commit = repo.git({"commit-tree", repo.git({"write-tree"}), "-p", *before, "-m", "two"});
            ran = test::run_git_in(repo.path(), hooks->command({"update-ref", "--stdin"}),
                                   "start\nupdate HEAD " + commit + " " + *before + "\nupdate refs/heads/other " +
                                       commit + " " + *before + "\ncommit\n");
        } else {
            repo.write("b.txt", "b\n");
            repo.git({"add", "b.txt"});
            ran = test::run_git_in(repo.path(), hooks->command({"commit", "-q", "-m", "two"}));
            commit = repo.git({"rev-parse", "HEAD"});
        }
        auto const verdict = hooks->verdict();
        ASSERT_TRUE(verdict) << ran.err;
        if (c.accepted) {
            ASSERT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(verdict->kind, HeadVerdict::Kind::Accepted) << verdict->detail;
            EXPECT_EQ(verdict->commit, commit);
            // Every link still names the next; the branch holds the commit.
            EXPECT_EQ(repo.git({"symbolic-ref", "--no-recurse", "HEAD"}), c.links.front());
            for (std::size_t i = 0; i + 1 < c.links.size(); ++i)
                EXPECT_EQ(repo.git({"symbolic-ref", "--no-recurse", c.links[i]}), c.links[i + 1]);
            EXPECT_EQ(repo.git({"rev-parse", branch}), commit);
        } else {
            EXPECT_NE(ran.code, 0);
            EXPECT_EQ(verdict->kind, HeadVerdict::Kind::HeadMoved);
            EXPECT_NE(verdict->detail.find("refs/heads/other"), std::string::npos) << verdict->detail;
            EXPECT_EQ(repo.git({"rev-parse", branch}), *before);
            EXPECT_EQ(repo.git({"rev-parse", "refs/heads/other"}), *before);
        }
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// The moves of HEAD the writes make, judged on a checkout whose file system
// lets nothing be executed: the hooks run all the same (they are not the
// checkout's files), and accept each move from the reviewed state.
void expect_moves_judged_where_nothing_runs(fs::path const& root) {
    struct Case {
        char const* name;
        bool unborn;
        std::function<std::vector<std::string>(test::GitRepo const&)> command;
    };
    Case const cases[] = {
        {"a first commit", true,
         [](test::GitRepo const& r) {
             r.write("a.txt", "one\n");
             r.git({"add", "a.txt"});
             return std::vector<std::string>{"commit", "-q", "-m", "first"};
         }},
        {"a commit", false,
         [](test::GitRepo const& r) {
             r.write("a.txt", "two\n");
             r.git({"add", "a.txt"});
             return std::vector<std::string>{"commit", "-q", "-m", "second"};
         }},
        {"an amend", false,
         [](test::GitRepo const&) {
             return std::vector<std::string>{"commit", "-q", "--amend", "--only", "-m", "better words"};
         }},
        {"a cherry-pick", false,
         [](test::GitRepo const& r) {
             r.git({"switch", "-q", "-c", "side"});
             r.write("b.txt", "side\n");
             r.git({"add", "b.txt"});
             r.git({"commit", "-q", "-m", "side work"});
             auto const picked = r.git({"rev-parse", "HEAD"});
             r.git({"switch", "-q", "main"});
             return std::vector<std::string>{"cherry-pick", picked};
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::GitRepo repo(root / c.name);
        if (!c.unborn) {
            repo.write("a.txt", "one\n");
            repo.commit_all("first");
        }
        auto const args = c.command(repo);
        std::optional<std::string> before;
        if (!c.unborn) before = repo.git({"rev-parse", "HEAD"});
        auto hooks = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/main", before});
        ASSERT_TRUE(hooks) << hooks.error();
        EXPECT_TRUE(hooks->judging());
        auto const [ran, verdict] = hooks->run(repo.path(), args);
        ASSERT_TRUE(ran.success) << ran.stderr_text;
        ASSERT_TRUE(verdict) << "git ran none of the hooks: " << ran.stderr_text;
        EXPECT_EQ(verdict->kind, HeadVerdict::Kind::Accepted);
        EXPECT_EQ(verdict->commit, repo.git({"rev-parse", "HEAD"}));
    }
}

TEST(ReviewedHeadHooks, MovesAreJudgedOnACheckoutWhereNothingMayBeExecuted) {
    test::TempDir dir;
    test::PrivateWriteFolders folders(dir.path());
    fs::create_directories(dir.path() / "projects");
    test::FsPersonality const noexec{dir.path() / "projects", "noexec"};
    test::ScopedEnv env;
    for (auto const& [name, value] : noexec.env()) env.set(name, value);
    expect_moves_judged_where_nothing_runs(dir.path() / "projects");
}

// The same on a real noexec mount, where the repository's own hooks do not
// run either, as under plain git.
TEST(ReviewedHeadHooks, MovesAreJudgedOnANoexecMount) {
    test::TempDir dir;
    test::PrivateWriteFolders folders(dir.path());
    test::SmallVolume const volume(dir.path() / "noexec", 64u << 20, MS_NOEXEC);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    expect_moves_judged_where_nothing_runs(volume.path());

    test::GitRepo repo = test::committed_repo(volume.path() / "hooked");
    test::install_hook(repo, "post-commit", "touch '" + (dir.path() / "ran").string() + "'\n");
    auto const plain = run_git_full(repo.path(), {"commit", "-q", "--allow-empty", "-m", "plain"});
    ASSERT_TRUE(plain.success) << plain.stderr_text;
    ASSERT_FALSE(fs::exists(dir.path() / "ran")) << "this mount runs what it holds";
    auto hooks = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/main", repo.git({"rev-parse", "HEAD"})});
    ASSERT_TRUE(hooks) << hooks.error();
    auto const [ran, verdict] = hooks->run(repo.path(), {"commit", "-q", "--allow-empty", "-m", "ours"});
    ASSERT_TRUE(ran.success) << ran.stderr_text;
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->kind, HeadVerdict::Kind::Accepted);
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace ravel::git
