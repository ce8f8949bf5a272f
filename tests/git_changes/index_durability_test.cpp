#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "git_changes/index_files.h"
#include "git_changes/index_publication.h"
#include "support/git_scenarios.h"

namespace ravel::test {
namespace {

using namespace git_changes;

// A writer killed at any moment while it replaces the index leaves either
// the old or the new index, never a cut one: the staged selection survives a
// crash during a hunk publication or a commit rollback.
TEST(IndexDurability, SigkillDuringReplacementNeverTruncates) {
    TempDir dir;
    auto index = dir / "index";
    std::string const a(4 << 20, 'a');
    std::string const b(4 << 20, 'b');
    ASSERT_TRUE(replace_index_atomically(index, a));
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                if (!replace_index_atomically(index, i % 2 ? a : b)) ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        auto now = read_text(index);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

// Every git child of a hunk action has the runner's deadline: a hung
// "git apply" ends with the runner's time-out instead of holding the
// repository for ever.
TEST(IndexDurability, AHungGitApplyEndsAtTheDeadline) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo");
    std::string real_git;
    std::string const search = std::getenv("PATH");
    for (std::size_t start = 0; real_git.empty() && start <= search.size();) {
        auto end = search.find(':', start);
        auto candidate = std::filesystem::path(search.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) real_git = candidate.string();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_FALSE(real_git.empty());
    write_text(dir / "bin" / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = apply ] && exec sleep 60; done\nexec '" +
                                        real_git + "' \"$@\"\n");
    ::chmod((dir / "bin" / "git").c_str(), 0755);
    auto snapshot = IndexSnapshot::capture(repo.path());
    ASSERT_TRUE(snapshot);
    std::string const old_path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    auto prepared = prepare_expected_hunk_index(repo.path(), *snapshot, "not a patch", false);
    auto took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().find("timed out"), std::string::npos) << prepared.error();
    EXPECT_LT(took, std::chrono::seconds(30));
    for (auto const& e : std::filesystem::directory_iterator(repo.path() / ".git"))
        EXPECT_FALSE(e.path().filename().string().starts_with("ravelthorn-")) << e.path();
}

}  // namespace
}  // namespace ravel::test
