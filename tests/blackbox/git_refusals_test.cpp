#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "core/text.h"
#include "support/crafted_indexes.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/other_owner.h"
#include "support/resident_memory.h"
#include "support/reviewed_merge.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// What plain git makes of a kind of repository, and so what the
// application's views and writes must make of it.
enum class PlainGit {
    Works,            ///< git reads and changes it
    Refuses,          ///< git refuses to work in it, in its own words
    ListsPastBounds,  ///< git lists its uncommitted paths, more than a view counts
};

struct RepositoryKind {
    char const* name;
    PlainGit git;
    /// Builds the repository in repo (tools: a folder for the test's own
    /// programs); false when it cannot be made here, with why in skipped.
    std::function<bool(GitRepo const& repo, fs::path const& tools, std::string& skipped)> make;
};

// main with the given files committed, and a branch topic one commit ahead
// of it; main checked out.
void main_and_topic(GitRepo const& repo, std::vector<std::pair<std::string, std::string>> const& files) {
    for (auto const& [name, text] : files) repo.write(name, text);
    repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "topic\n");
    repo.commit_all("topic work");
    repo.git({"switch", "-q", "main"});
}

// A keyword filter of the repository's own configuration, as git-crypt or
// transcrypt set one up: the checked-out file holds what the smudge step
// wrote, the committed blob what the clean step makes of it.
void install_keyword_filter(GitRepo const& repo, fs::path const& tools) {
    fs::path const filter = tools / "keyword-filter";
    if (!fs::exists(filter)) {
        write_text(filter,
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "clean) exec sed 's/\\$Id: [^$]*\\$/$Id$/' ;;\n"
                   "smudge) exec sed 's/\\$Id\\$/$Id: expanded $/' ;;\n"
                   "esac\n"
                   "exit 1\n");
        fs::permissions(filter, fs::perms::owner_all);
    }
    repo.git({"config", "filter.kw.clean", "'" + filter.string() + "' clean"});
    repo.git({"config", "filter.kw.smudge", "'" + filter.string() + "' smudge"});
}

// The raw id of a file's contents, written into the repository.
std::string stored_blob(GitRepo const& repo, std::string const& file) {
    std::string const hex = repo.git({"hash-object", "-w", file});
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
}

std::vector<RepositoryKind> repository_kinds() {
    return {
        {"an ordinary repository", PlainGit::Works,
         [](GitRepo const& r, fs::path const&, std::string&) {
             main_and_topic(r, {{"a.txt", "a\n"}});
             return true;
         }},
        {"a repository of another user, not in safe.directory", PlainGit::Refuses,
         [](GitRepo const& r, fs::path const&, std::string& skipped) {
             main_and_topic(r, {{"a.txt", "a\n"}});
             r.write("a.txt", "changed\n");
             if (::geteuid() != 0 || !give_to_another_user(r.path())) {
                 skipped = "only root can give a repository to another user";
                 return false;
             }
             return true;
         }},
        {"a file under the repository's own clean and smudge filter, checked out and only touched", PlainGit::Works,
         [](GitRepo const& r, fs::path const& tools, std::string&) {
             install_keyword_filter(r, tools);
             main_and_topic(r, {{".gitattributes", "*.kw filter=kw\n"}, {"same.kw", "one $Id$\n"}, {"a.txt", "a\n"}});
             fs::remove(r.path() / "same.kw");
             r.git({"checkout", "--", "same.kw"});
             EXPECT_EQ(read_text(r.path() / "same.kw"), "one $Id: expanded $\n");
             auto const file = r.path() / "same.kw";
             fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
             return true;
         }},
        // Staged without a commit, one path of 4,000 bytes in 32,768 entries
        // of a few bytes each: git lists 128 MiB of what is staged.
        {"an index whose staged listing is 128 MiB of one path", PlainGit::ListsPastBounds,
         [](GitRepo const& r, fs::path const&, std::string&) {
             r.write("a.txt", "a\n");
             write_text(r.path() / ".git/index",
                        index_of_one_repeated_path(long_nested_path(4000), 32768, stored_blob(r, "a.txt")));
             return true;
         }},
    };
}

struct GitRefusalsBlackBox : ::testing::Test {
    TempDir dir;
    ScopedEnv dates;
    GitRefusalsBlackBox() {
        // The application's git children commit as the test's own git does,
        // and twins made alike have equal commits.
        isolate_git_config();
        dates.set("GIT_AUTHOR_DATE", "2024-05-01T10:00:00Z").set("GIT_COMMITTER_DATE", "2024-05-01T10:00:00Z");
    }
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// Each kind of repository as plain git finds it, in two twins made alike:
// the application shows and changes one as plain git shows and changes the
// other. A repository git refuses is one, answered with git's own words and
// remedy; a listing past the bounds is named, not held; a write's checks see
// the checkout through the repository's filters, as the write's git does.
TEST_F(GitRefusalsBlackBox, EachKindOfRepositoryIsAnsweredAsPlainGitAnswersIt) {
    Harness h(options());
    fs::path const tools = dir / "tools";
    fs::create_directories(tools);
    int n = 0;
    for (auto const& kind : repository_kinds()) {
        SCOPED_TRACE(kind.name);
        fs::path const root = dir / ("kind" + std::to_string(n++));
        GitRepo app(root / "app");
        GitRepo twin(root / "git");
        std::string skipped;
        if (!kind.make(app, tools, skipped) || !kind.make(twin, tools, skipped)) {
            std::cout << "[ skipped ] " << kind.name << ": " << skipped << "\n";
            continue;
        }
        std::string const path = app.path().string();
        Json const project = {{"projectPath", path}};

        if (kind.git == PlainGit::Works) {
            auto status = h.call("get_git_status", project);
            EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
            EXPECT_FALSE(status["ok"].contains("refused")) << status.dump();
            // The merge of topic, after its preview, makes the commit plain
            // git's merge makes of the twin.
            auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", "topic"}});
            if (!preview.contains("ok")) {
                ADD_FAILURE() << preview.dump();
                continue;
            }
            auto merged = h.call("merge_branch_guarded", reviewed_merge_args(preview["ok"], path, "topic"));
            if (!merged.contains("ok")) {
                ADD_FAILURE() << merged.dump();
                continue;
            }
            twin.git({"merge", "-q", "--no-ff", "refs/heads/topic"});
            EXPECT_EQ(merged["ok"]["newSha"], twin.git({"rev-parse", "HEAD"}));
            EXPECT_EQ(app.git({"rev-parse", "HEAD"}), twin.git({"rev-parse", "HEAD"}));
            EXPECT_EQ(app.git({"status", "--porcelain"}), twin.git({"status", "--porcelain"}));
            continue;
        }

        if (kind.git == PlainGit::ListsPastBounds) {
            auto listed = run_git_in(twin.path(), {"ls-files", "-z"});
            EXPECT_EQ(listed.code, 0);
            EXPECT_GT(listed.out.size(), std::size_t{64} << 20);
            bool const measured = reset_peak_resident(h.pid());
            auto const before = resident_bytes(h.pid(), "VmRSS");
            auto status = h.call("get_git_status", project);
            auto const peak = resident_bytes(h.pid(), "VmHWM");
            EXPECT_EQ(status["ok"]["path_exists"], true) << status.dump();
            EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
            EXPECT_EQ(status["ok"]["branch"], "main") << status.dump();
            // Past the bytes it counts, or (on a machine slow enough) past
            // its deadline: either way a bound, named.
            auto const reason = status["ok"]["refused"];
            EXPECT_TRUE(reason == "the uncommitted paths were not counted: git listed more than 64 MiB" ||
                        reason == "the uncommitted paths were not counted: git did not finish the listing within 10s")
                << status.dump();
            if (measured && before && peak) {
                EXPECT_LT(peak_growth(*before, *peak), std::size_t{64} << 20);
            }
            continue;
        }

        // git refuses the repository in words that name the remedy; every
        // view shows a repository with those words, every write refuses
        // with them, and nothing in the repository changes.
        auto const refused = run_git_in(app.path(), {"status"});
        EXPECT_NE(refused.code, 0);
        std::string const words(trim(refused.err));
        EXPECT_NE(words.find("detected dubious ownership"), std::string::npos) << words;
        EXPECT_NE(words.find("git config --global --add safe.directory " + path), std::string::npos) << words;
        auto const head_before = run_git_in(app.path(), {"-c", "safe.directory=*", "rev-parse", "HEAD"}).out;

        struct View {
            char const* command;
            Json args;
            char const* repository_key;  ///< the key saying it is a repository, where the record has one
        } const views[] = {
            {"get_git_status", project, "is_git_repo"},
            {"get_git_branch", project, "is_git_repo"},
            {"get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}}, "isGitRepo"},
            {"get_git_changes", project, "isGitRepo"},
            {"get_branch_graph", {{"projectPath", path}, {"maxCommits", 10}}, "isGitRepo"},
            {"get_conflict_state", project, nullptr},
            {"get_upstream_status", project, nullptr},
        };
        for (auto const& v : views) {
            SCOPED_TRACE(v.command);
            auto reply = h.call(v.command, v.args);
            EXPECT_TRUE(reply.contains("ok")) << reply.dump();
            if (v.repository_key) {
                EXPECT_EQ(reply["ok"][v.repository_key], true) << reply.dump();
            }
            EXPECT_EQ(reply["ok"]["refused"], words) << reply.dump();
        }
        // A view whose answer is a list, or an error of its own, answers
        // with the words plain git refuses its own form of that view with:
        // never an empty list, never "not a repository".
        std::string const head(trim(head_before));
        Json const versions_proof = {{"state", {{"headSha", head}, {"indexTreeSha", ""}, {"workingTreeSha", ""}}},
                                     {"mergeHeadShas", Json::array({head})},
                                     {"targetBranch", "main"}};
        struct Listing {
            char const* command;
            Json args;
            std::vector<std::string> git;  ///< plain git's own form of the view
            bool op_error = false;         ///< answered as a git operation's error
        } const listings[] = {
            {"get_git_log", {{"projectPath", path}, {"maxCommits", 5}}, {"log", "--max-count=5"}},
            {"get_merge_commit_range",
             {{"projectPath", path}, {"baseBranch", "main"}, {"sourceBranch", "topic"}, {"maxCommits", 5}},
             {"log", "--no-merges", "refs/heads/main..refs/heads/topic", "--"}},
            {"get_merge_handover_git_evidence",
             {{"worktreePath", path}, {"expectedSourceBranch", "main"}, {"baseBranch", "main"}, {"maxCommits", 5}},
             {"rev-parse", "--is-inside-work-tree"}},
            {"list_branches", project, {"for-each-ref", "refs/heads", "refs/remotes"}},
            {"list_branches_detailed", project, {"for-each-ref", "--sort=-committerdate", "refs/heads", "refs/remotes"}},
            {"list_worktrees", project, {"worktree", "list", "--porcelain"}},
            {"list_reclaimable_worktrees", project, {"worktree", "list", "--porcelain"}},
            {"preview_worktree_reclaim", {{"projectPath", path}, {"worktreePath", path}},
             {"worktree", "list", "--porcelain"}},
            {"get_git_sequencer_state", project, {"rev-parse", "--git-path", "rebase-merge"}, true},
            {"get_merge_conflict_state", project, {"rev-parse", "--git-path", "MERGE_HEAD"}, true},
            {"conflict_file_versions", {{"projectPath", path}, {"file", "a.txt"}, {"expectedProof", versions_proof}},
             {"rev-parse", "--git-path", "MERGE_HEAD"}, true},
        };
        for (auto const& l : listings) {
            SCOPED_TRACE(l.command);
            auto const plain = run_git_in(app.path(), l.git);
            EXPECT_EQ(plain.code, 128);
            EXPECT_EQ(trim(plain.err), words);
            auto reply = h.call(l.command, l.args);
            if (l.op_error) {
                EXPECT_EQ(reply["err"]["kind"], "unknown") << reply.dump();
                EXPECT_EQ(reply["err"]["message"], words + "\nNothing was changed.") << reply.dump();
                EXPECT_EQ(reply["err"]["raw"], words) << reply.dump();
            } else {
                EXPECT_EQ(reply["err"], words) << reply.dump();
            }
        }
        EXPECT_EQ(h.call("get_git_status", project)["ok"]["path_exists"], true);
        EXPECT_EQ(h.call("get_worktree_source_changes", project)["err"], words);
        auto change = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "a.txt"}, {"area", "unstaged"}});
        EXPECT_EQ(change["err"]["message"], words) << change.dump();

        struct Write {
            char const* command;
            Json args;
        } const writes[] = {
            {"git_init_repository", project},
            {"git_commit", {{"projectPath", path}, {"message", "change"}}},
            {"merge_branch_preview", {{"projectPath", path}, {"source", "topic"}}},
            {"merge_branch_guarded",
             {{"projectPath", path},
              {"source", "topic"},
              {"expectedTarget", "main"},
              {"expectedSourceSha", nullptr},
              {"expectedTargetSha", nullptr},
              {"message", nullptr}}},
            {"stage_git_paths",
             {{"projectPath", path},
              {"paths", Json::array({"a.txt"})},
              {"expectedProof", {{"headSha", nullptr}, {"indexTreeSha", ""}, {"workingTreeSha", ""}}}}},
        };
        for (auto const& w : writes) {
            SCOPED_TRACE(w.command);
            auto reply = h.call(w.command, w.args);
            EXPECT_EQ(reply["err"]["kind"], "unknown") << reply.dump();
            EXPECT_EQ(reply["err"]["message"], words + "\nNothing was changed.") << reply.dump();
            EXPECT_EQ(reply["err"]["raw"], words) << reply.dump();
        }
        EXPECT_FALSE(holds_files_of_mine(app.path()));
        EXPECT_EQ(run_git_in(app.path(), {"-c", "safe.directory=*", "rev-parse", "HEAD"}).out, head_before);
        // Plain git's merge of the twin refuses with the same words.
        auto const plain = run_git_in(twin.path(), {"merge", "--no-ff", "refs/heads/topic"});
        EXPECT_NE(plain.code, 0);
        std::string twin_words(trim(plain.err));
        for (std::size_t at; (at = twin_words.find(twin.path().string())) != std::string::npos;)
            twin_words.replace(at, twin.path().string().size(), path);
        EXPECT_EQ(twin_words, words);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
