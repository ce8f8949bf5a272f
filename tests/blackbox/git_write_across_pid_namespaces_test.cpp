// A git write cut short in an instance that runs in a pid namespace of its
// own (a container's run, a sandbox's launch), then a start in a sibling
// namespace, which cannot judge the instance by its pid. While a git the
// instance started lingers with its family lock, the write's records and the
// checkout's HEAD.lock are kept, and the start says why and what the user
// may do; once the namespace has ended, the family lock proves the instance
// and its gits gone, and the write is recovered as after an ordinary kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/unique_fd.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/pid_namespace.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The family files of data whose lock can be taken now (and the others).
struct Families {
    std::vector<fs::path> free;
    std::vector<fs::path> held;
};
Families families_of(fs::path const& data) {
    Families out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(data / "process-ownership" / "families", ec)) {
        UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 ? out.free : out.held).push_back(e.path());
    }
    return out;
}

std::string log_since(fs::path const& log, std::uintmax_t from) {
    std::string const text = read_text(log);
    return text.substr(std::min<std::size_t>(from, text.size()));
}

TEST(GitWriteAcrossPidNamespaces, ACommitCutShortIsKeptWhileItsGitLingersAndRecoveredOnceItsFamilyIsGone) {
    auto const unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    TempDir dir;
    GitRepo repo = committed_repo(dir / "project");
    std::string const parent = repo.git({"rev-parse", "HEAD"});
    repo.write("a.txt", "two\n");
    fs::path const head_lock = repo.path() / ".git" / "HEAD.lock";
    fs::path const data = dir / "data";
    fs::path const log = dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";

    // A git that, called while the commit holds the checkout's HEAD lock,
    // kills the application (its parent) and lingers as a git outliving its
    // instance would, with what it was handed.
    fs::path const killed = dir / "killed";
    fs::create_directories(dir / "bin");
    write_text(dir / "bin/git",
               fmt::format("#!/bin/sh\nreal='{}'\n"
                           "if [ ! -e '{}' ] && grep -qs ravelthorn-guarded-git-transaction '{}'; then\n"
                           "  : > '{}'\n  kill -KILL $PPID\n  exec sleep 600\nfi\n"
                           "exec \"$real\" \"$@\"\n",
                           real_git(std::getenv("PATH") ? std::getenv("PATH") : ""), killed.string(),
                           head_lock.string(), killed.string()));
    fs::permissions(dir / "bin/git", fs::perms::owner_all);
    Harness::Options options{.data_dir = data,
                             .home = dir / "home",
                             .env = {{"RAVELTHORN_HOME", (dir / "rh").string()},
                                     {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}}};
    // The application as the namespace's second process, under a shell that
    // stays its pid 1 (lingering after it, for the first instance), so its
    // gits outlive it there; and as pid 1 of a namespace of its own.
    auto under_shell = [&](char const* script) {
        auto words = *unshare;
        words.insert(words.end(), {"--", "/bin/sh", "-c", script, "sh"});
        return words;
    };
    auto const lingering = under_shell("\"$@\"; exec sleep 600");
    auto const second = under_shell("\"$@\"; exit $?");

    std::optional<Harness> first;
    {
        Harness::Options o = options;
        o.launcher = lingering;
        first.emplace(o);
    }
    first->send_line(
        Json{{"id", 900}, {"cmd", "git_commit"}, {"args", {{"projectPath", repo.path().string()}, {"message", "two"}}}}
            .dump());
    ASSERT_TRUE(eventually([&] { return fs::exists(killed); }, 60s)) << "the commit never reached its HEAD lock";
    ASSERT_TRUE(fs::exists(head_lock)) << "the application was not stopped holding its lock";
    ASSERT_TRUE(eventually([&] { return families_of(data).held.size() == 1; }, 20s));

    // A start beside it (its pid the killed instance's own number) cannot
    // see the instance: its records and the lock stay, each told with what
    // may be done, and a commit through it is refused as the lock's.
    {
        Harness::Options o = options;
        o.launcher = second;
        Harness h(o);
        std::string const record_folder = (data / "git-write-intents").string() + "/";
        std::string const unsettled =
            "; kept: it was made in a pid namespace this process does not see, and its instance's family lock is "
            "held, so a process of that instance may still run; end that instance's sandbox or container (or what "
            "it left running), or remove " +
            record_folder;
        auto again = h.call("git_commit", {{"projectPath", repo.path().string()}, {"message", "two"}});
        EXPECT_EQ(again["err"]["message"],
                  "Another Git operation may still be changing this checkout. Its lock was preserved.")
            << again.dump();
        std::string const raw = again["err"]["raw"].is_string() ? again["err"]["raw"].get<std::string>() : "";
        EXPECT_NE(raw.find(" for " + head_lock.string() +
                           ": it was made in a pid namespace this process does not see, and its instance's family "
                           "lock is held, so a process of that instance may still run; end that instance's sandbox "
                           "or container (or what it left running), or remove " +
                           head_lock.string() + " once you know its processes have ended"),
                  std::string::npos)
            << raw;
        EXPECT_EQ(h.close_and_wait(), 0);
        std::string const said = h.stderr_text();
        EXPECT_NE(said.find("(ownedLock) in " + (repo.path() / ".git").string() +
                            ": could not verify owner process 2" + unsettled),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(" once you know its processes have ended"), std::string::npos) << said;
    }
    EXPECT_TRUE(fs::exists(head_lock));
    EXPECT_EQ(repo.git({"rev-parse", "main"}), parent);

    // Its namespace ends, and with it the git: the next start, in a
    // namespace of its own, takes the family lock for the end of both and
    // recovers the commit as after an ordinary kill.
    EXPECT_NE(first->signal_and_wait(SIGKILL), 0);
    first.reset();
    ASSERT_TRUE(eventually([&] { return families_of(data).held.empty(); }, 20s)) << "its namespace did not end";
    std::error_code ec;
    auto const before = fs::file_size(log, ec);
    Harness::Options o = options;
    o.launcher = *unshare;
    Harness h(o);
    EXPECT_FALSE(fs::exists(head_lock));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    auto commit = h.call("git_commit", {{"projectPath", repo.path().string()}, {"message", "through the app"}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(commit["ok"]["message"], "Committed on \"main\". Nothing was merged.");
    EXPECT_EQ(repo.git({"rev-parse", "main^"}), parent);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(repo.try_git({"commit", "-q", "--allow-empty", "-m", "in a terminal"}).code, 0);
    EXPECT_EQ(h.close_and_wait(), 0);
    // Only its own family file is left: the gone instance's went once
    // nothing named it.
    auto const left = families_of(data);
    EXPECT_EQ(left.free.size() + left.held.size(), 1u);
    std::string const settled = h.stderr_text() + (ec ? read_text(log) : log_since(log, before));
    EXPECT_NE(settled.find("is proven gone by its instance's family lock where its pid cannot be judged (it was made "
                           "in a pid namespace this process does not see)"),
              std::string::npos)
        << settled;
    EXPECT_NE(settled.find("(ownedLock) in " + (repo.path() / ".git").string() + ": settled"), std::string::npos)
        << settled;
}

}  // namespace
}  // namespace ravel::test
