// A merge of a killed application held in the repository's pre-merge-commit
// hook: the application (the headless harness) merges the branch "feature"
// as its preview showed it and, once its git waits in the hook, is killed
// alone. Its git outlives it, so the next start waits for that git (a
// merge's git may take two minutes) until the test lets the hook go, and
// then finds the merge git made.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/process_probe.h"
#include "support/reviewed_merge.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {

class HeldMergeOfAKilledApplication {
public:
    /// The repository lives in dir / "project", the hook's marks in dir;
    /// options start the application (its data folder and home).
    HeldMergeOfAKilledApplication(std::filesystem::path dir, Harness::Options options)
        : dir_(std::move(dir)), options_(std::move(options)), repo_(dir_ / "project") {
        feature_to_merge(repo_);
        auto const hooks = repo_.path() / ".git" / "hooks";
        std::filesystem::create_directories(hooks);
        // Writes its process group (the group of the git the application
        // started), then waits for the release, for at most a few minutes.
        write_text(hooks / "pre-merge-commit",
                   fmt::format("#!/bin/sh\n"
                               "read -r _ _ _ _ group _ < /proc/$$/stat\n"
                               "echo \"$group\" > '{0}.new' && mv '{0}.new' '{0}'\n"
                               "n=0; while [ ! -e '{1}' ] && [ $n -lt 3000 ]; do sleep 0.05; n=$((n + 1)); done\n"
                               "exit 0\n",
                               held().string(), released().string()));
        std::filesystem::permissions(hooks / "pre-merge-commit", std::filesystem::perms::owner_all);
    }

    // A failed test leaves nothing waiting.
    ~HeldMergeOfAKilledApplication() {
        release();
        if (group_ > 0 && process_group_runs(group_)) ::kill(-group_, SIGKILL);
    }

    HeldMergeOfAKilledApplication(HeldMergeOfAKilledApplication const&) = delete;
    HeldMergeOfAKilledApplication& operator=(HeldMergeOfAKilledApplication const&) = delete;

    /// Starts the application, sends the merge and kills the application
    /// once git waits in the hook.
    ::testing::AssertionResult kill_while_held() {
        Harness::Options options = options_;
        options.wait_ready = true;
        Harness h(options);
        std::string const path = repo_.path().string();
        auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", "feature"}});
        if (!preview.contains("ok")) return ::testing::AssertionFailure() << preview.dump();
        Json call = {{"id", 900},
                     {"cmd", "merge_branch_guarded"},
                     {"args", reviewed_merge_args(preview["ok"], path, "feature")}};
        h.send_line(call.dump());
        if (!eventually([&] { return std::filesystem::exists(held()); }, std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "the merge never reached git: " << h.stderr_text();
        group_ = static_cast<pid_t>(std::atol(read_text(held()).c_str()));
        if (group_ <= 0) return ::testing::AssertionFailure() << "the hook wrote no process group";
        h.signal_and_wait(SIGKILL);
        if (!process_group_runs(group_)) return ::testing::AssertionFailure() << "git did not outlive the application";
        return ::testing::AssertionSuccess();
    }

    /// Whether the held git (or its hook) still runs.
    bool runs() const { return group_ > 0 && process_group_runs(group_); }
    /// Lets the hook end: git then makes the merge.
    void release() const { write_text(released(), ""); }
    /// Whether HEAD is git's merge of "feature", with nothing else changed.
    bool merged() const {
        return repo_.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code != 0 &&
               repo_.git({"rev-parse", "HEAD^2"}) == repo_.git({"rev-parse", "feature"}) &&
               repo_.git({"status", "--porcelain"}).empty();
    }

    GitRepo const& repo() const { return repo_; }
    /// The records of interrupted git writes in the data folder.
    std::size_t recorded_writes() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto const& e : std::filesystem::directory_iterator(options_.data_dir / "git-write-intents", ec))
            n += e.is_regular_file();
        return n;
    }

private:
    std::filesystem::path held() const { return dir_ / "held"; }
    std::filesystem::path released() const { return dir_ / "release"; }

    std::filesystem::path dir_;
    Harness::Options options_;
    GitRepo repo_;
    pid_t group_ = 0;
};

}  // namespace ravel::test
