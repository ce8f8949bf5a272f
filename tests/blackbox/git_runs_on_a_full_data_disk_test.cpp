// The application's data folder on a disk that is full: many views of a
// repository on another disk at once, each of whose gits the application
// records in its data folder, answer the repository as git sees it, or a
// clear error; never that it is no repository. A read goes on unrecorded,
// the reads of commands that also write (symbolic-ref) among them.
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "json/json.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Views asked at once: far more gits in flight than the run file's first
// page holds slots for.
constexpr int kViews = 96;
// Room for the application's start (its database takes most), no more.
constexpr std::uint64_t kDataVolumeBytes = 2u << 20;

TEST(GitRunsOnAFullDataDisk, ManyViewsAtOnceAnswerTheRepositoryAsGitSeesItOrAnError) {
    TempDir dir;
    SmallVolume const data(dir / "data", kDataVolumeBytes);
    if (!data.mounted()) GTEST_SKIP() << "cannot mount a small data folder: " << data.why_unmounted();

    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "changed\n");
    repo.write("new.txt", "untracked\n");
    std::string const path = repo.path().string();
    std::string const last_commit = repo.git({"log", "-1", "--format=%cI"});

    Json const truth = {{"path_exists", true},      {"is_git_repo", true},          {"branch", "main"},
                        {"uncommitted_changes", 2}, {"last_commit_time", last_commit}, {"last_push_time", nullptr}};

    // Views whose reads git's arguments tell from writes: the branch HEAD
    // names ("symbolic-ref -q HEAD") is read, not changed.
    struct View {
        char const* command;
        Json answer;  ///< what plain git says (asked of an instance whose data disk has room)
    };
    std::vector<View> views = {
        {"get_git_status", truth},
        {"get_git_branch", {}},
        {"get_worktree_source_changes_light", {}},
    };
    {
        Harness roomy({.data_dir = dir / "roomy-data", .home = dir / "roomy-home"});
        for (auto& v : views) {
            auto asked = roomy.call(v.command, {{"projectPath", path}});
            ASSERT_TRUE(asked.contains("ok")) << asked.dump();
            if (v.answer.is_null()) v.answer = asked["ok"];
            EXPECT_EQ(asked["ok"], v.answer) << v.command;
        }
        EXPECT_EQ(roomy.close_and_wait(), 0);
    }
    ASSERT_EQ(views[1].answer["branch"], "main");

    // Each git takes a moment, so the runs of a burst overlap: more at once
    // than the run file has slots for, with no room for it to grow.
    std::filesystem::create_directories(dir / "slow-git");
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    write_text(dir / "slow-git/git", "#!/bin/sh\nsleep 0.5\nexec '" + real_git(old_path) + "' \"$@\"\n");
    ::chmod((dir / "slow-git/git").c_str(), 0755);
    Harness h({.data_dir = data.path(),
               .home = dir / "home",
               .env = {{"PATH", (dir / "slow-git").string() + ":" + old_path}}});
    ASSERT_TRUE(data.fill_leaving(0)) << "the data folder could not be filled";

    int id = 1000;
    for (auto const& v : views) {
        SCOPED_TRACE(v.command);
        for (int i = 0; i < kViews; ++i)
            h.send_line(dump_json(Json{{"id", id + i}, {"cmd", v.command}, {"args", {{"projectPath", path}}}}));
        std::set<int> answered;
        int errors = 0;
        for (int i = 0; i < kViews; ++i) {
            auto answer =
                h.wait_for([](Json const& line) { return line.contains("id") && line["id"].is_number(); }, 120s);
            ASSERT_TRUE(answer) << "a view was not answered";
            answered.insert((*answer)["id"].get<int>());
            if (answer->contains("err")) {
                // An error says what went wrong; it claims nothing of the repository.
                EXPECT_TRUE((*answer)["err"].is_string() && !(*answer)["err"].get<std::string>().empty())
                    << answer->dump();
                ++errors;
                continue;
            }
            EXPECT_EQ(*answer, (Json{{"id", (*answer)["id"]}, {"ok", v.answer}}));
        }
        EXPECT_EQ(answered.size(), std::size_t{kViews});
        // The views run their gits whether or not they could be recorded.
        EXPECT_EQ(errors, 0);
        id += kViews;
    }

    // Once the burst is over, a view answers as before.
    auto after = h.call("get_git_status", {{"projectPath", path}});
    EXPECT_EQ(after["ok"], truth) << after.dump();
    EXPECT_EQ(h.close_and_wait(), 0);

    // What could not be recorded is told, once, not run after run.
    std::string const log =
        read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    std::size_t told = 0;
    for (std::size_t at = log.find("unrecorded"); at != std::string::npos; at = log.find("unrecorded", at + 1)) ++told;
    EXPECT_LE(told, 1u) << log;
}

}  // namespace
}  // namespace ravel::test
