// The merge git makes in the checkout, run in a child process the test kills
// at a step of git's, and the twin repositories plain git's own merge is
// killed and aborted in, for the tests of the merge's recovery: the fixtures
// and the comparisons of a checkout's state they share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "git_write/git_write_fixture.h"
#include "git_write/merge.h"
#include "git_write/merge_recovery.h"
#include "support/checkout_state.h"
#include "support/git_interposer.h"
#include "support/killed_write.h"
#include "support/scoped_env.h"

namespace ravel::test {

// The merge run in a child process (the writer, as the application), killed
// by the case's step of git's or by a hook that kills the writer and then the
// git that runs the hook, whole group, as a start ends a gone instance's git.
struct KilledCheckoutMerge : GitWriteFixture {
    std::filesystem::path const writer_pid = dir / "writer.pid";

    std::string killing_hook() const {
        return fmt::format("kill -KILL \"$(cat '{0}')\"\n"
                           "read -r _ _ _ _ group _ < /proc/$$/stat\n"
                           "[ \"$group\" != \"{1}\" ] && kill -KILL \"-$group\"\n"
                           "exit 0\n",
                           writer_pid.string(), ::getpgrp());
    }

    // Runs the reviewed merge of "feature" in a child the case kills.
    void merge_killed(GitRepo const& r, std::vector<GitInterposer::Step> const& steps, std::size_t n) {
        auto p = git_write::merge_branch_preview(r.path(), "feature");
        ASSERT_TRUE(p) << p.error().message;
        git_write::MergeRequest const request{"feature", p->target_branch, p->source_sha, p->target_sha, std::nullopt};
        GitInterposer crash(dir / "interposer" / std::to_string(n), steps);
        EXPECT_TRUE(killed_while_running([&] {
            write_text(writer_pid, std::to_string(::getpid()));
            (void)git_write::merge_branch(r.path(), request);
        }));
        EXPECT_EQ(write_records(), 1u);
    }

    // The recoveries a start runs for what a killed merge (or a killed
    // recovery of one, with its locks) leaves.
    git::IntentRecoveryReport recover() {
        return git::recover_interrupted_writes(
            {{std::string(git_write::kCheckoutMergeIntent), git_write::recover_checkout_merge},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    }

    // A start's recoveries, which settle every record they find.
    void expect_settled() {
        auto report = recover();
        EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
        EXPECT_EQ(write_records(), 0u);
    }
};

// A field of checkout_state that git printed as one line: that line.
inline std::string line_of(std::map<std::string, std::string> const& state, std::string const& field) {
    std::string value = state.at(field).substr(2);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// Every field of want the checkout holds as want has it, but those skipped.
inline void expect_holds(GitRepo const& r, std::map<std::string, std::string> const& want,
                  std::set<std::string> const& skipped = {}) {
    auto const now = checkout_state(r);
    for (auto const& [what, value] : now) {
        if (skipped.contains(what)) continue;
        auto const wanted = want.find(what);
        EXPECT_EQ(value, wanted == want.end() ? std::string("(not given)") : wanted->second) << what;
    }
}

// The checkout holds what the twin holds, field by field, but those skipped.
inline void expect_as_twin(GitRepo const& r, GitRepo const& twin, std::set<std::string> const& skipped = {}) {
    auto const app = checkout_state(r);
    for (auto const& [what, value] : checkout_state(twin))
        if (!skipped.contains(what)) EXPECT_EQ(app.at(what), value) << what;
}

// The working files of `to` made those of `from` (git's folder aside), so the
// twin's paused merge stands where the app's cut-short read left its files.
inline void mirror_files(std::filesystem::path const& from, std::filesystem::path const& to) {
    namespace fs = std::filesystem;
    std::vector<fs::path> stale;
    for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !fs::exists(from / fs::relative(it->path(), to)))
            stale.push_back(it->path());
    }
    for (auto const& file : stale) {
        fs::remove(file);
        for (auto dir = file.parent_path(); dir != to && fs::is_empty(dir); dir = dir.parent_path())
            fs::remove(dir);
    }
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        auto const there = to / fs::relative(it->path(), from);
        if (fs::exists(there) && read_text(there) == read_text(it->path())) continue;
        fs::create_directories(there.parent_path());
        write_text(there, read_text(it->path()));
    }
}

inline std::string reflog_of_head(GitRepo const& r) { return r.git({"log", "-g", "--format=%H %gs", "HEAD"}); }

// The checkout as it was reviewed, with what git's abort changes in it: its
// reset noted in HEAD's reflog, ORIG_HEAD at the reviewed commit.
inline void expect_aborted(GitRepo const& r, std::map<std::string, std::string> const& before) {
    std::string const reviewed = line_of(before, "HEAD");
    expect_holds(r, before, {"HEAD's reflog", "ORIG_HEAD"});
    EXPECT_EQ(checkout_state(r).at("ORIG_HEAD"), "0 " + reviewed + "\n");
    EXPECT_EQ(reflog_of_head(r), reviewed + " reset: moving to HEAD\n" + before.at("reflog subjects"));
}

// The merge killed at a point and settled by the recovery (itself killed at
// its own points and started again), against a twin of the same repository
// where plain git was killed at that point and `git merge --abort` ran: the
// checkout ends as the twin's, field by field.
struct KilledMergeAndAbortedTwin : KilledCheckoutMerge {
    ScopedEnv env;

    KilledMergeAndAbortedTwin() {
        // Twins make the same commits.
        env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
    }
};

}  // namespace ravel::test
