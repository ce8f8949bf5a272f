// The instance under a process limit (RLIMIT_NPROC, which counts threads as
// well as processes). A start that cannot make the threads it needs says so
// on standard error and in its log and ends with 1; a started instance
// answers every call, with the reason where a thread or a process could not
// be made, and answers as before once the limit is lifted. It never dies of
// the limit: GLib, which ends the process when it cannot make a thread it
// makes once, has made its threads at start.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/build_paths.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/process_limit.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Writing to an instance that has just ended fails instead of ending the test.
class PipeErrorsAsErrors {
public:
    PipeErrorsAsErrors() { ::sigaction(SIGPIPE, nullptr, &before_); ::signal(SIGPIPE, SIG_IGN); }
    ~PipeErrorsAsErrors() { ::sigaction(SIGPIPE, &before_, nullptr); }

private:
    struct sigaction before_ {};
};

// A user of its own for the instance, the program as that user can run it
// and the tools to start it as that user; the reason to skip otherwise.
struct LimitedUser {
    TempDir programs;  // links to the build's programs, where it is closed to others
    uid_t uid = 0;
    std::filesystem::path headless;
    std::string skip;

    LimitedUser() {
        auto const user = unused_user();
        if (!user) {
            skip = "needs root, to run the instance as a user of its own: the limit counts every process of a user";
            return;
        }
        uid = *user;
        if (as_user_under_limit(uid, kRoomy, kRoomy).empty()) {
            skip = "needs util-linux's prlimit and setpriv";
            return;
        }
        auto const program = runnable_by(uid, build_program("ravelthorn-headless"),
                                         {"ravelthorn-hook", "ravelthorn-run-gate"}, programs.path());
        if (!program) {
            skip = "the build's programs cannot be run by another user";
            return;
        }
        headless = *program;
    }
};

// A committed repository and the instance's folders, all the user's.
struct Checkout {
    TempDir dir;
    std::string path;

    explicit Checkout(uid_t uid) {
        GitRepo repo(dir / "project");
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        path = repo.path().string();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "data");
        EXPECT_TRUE(hand_over(dir.path(), uid));
    }

    std::string log_text() const {
        std::ifstream in(dir / "home/.local/state/dev.ravelthorn.desktop/logs/ravelthorn.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The answer to one call, or nothing once the instance has ended (or gave
// no answer in time).
std::optional<Json> answer_or_end(Harness& h, std::string const& cmd, Json args) {
    static long next_id = 1000;
    long const id = next_id++;
    try {
        h.send_line(dump_json(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}));
    } catch (std::exception const&) {
        return std::nullopt;
    }
    return h.wait_for([id](Json const& j) { return j.contains("id") && j["id"] == id; }, std::chrono::seconds(60));
}

// The first line of text that starts with prefix, or "".
std::string line_starting(std::string const& text, std::string const& prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) return line;
    return {};
}

// An instance that ended under the limit ended with 1 and said why, on
// standard error and in its log; what it said.
std::string expect_clean_end(Harness& h, Checkout const& checkout) {
    int const code = h.close_and_wait(std::chrono::seconds(60));
    std::string const err = h.stderr_text();
    EXPECT_EQ(code, 1) << "ended by a signal or not at all: " << code << "\n" << err;
    std::string const said = line_starting(err, "FATAL: Cannot ");
    EXPECT_FALSE(said.empty()) << err;
    if (!said.empty()) {
        EXPECT_NE(checkout.log_text().find(said), std::string::npos) << checkout.log_text();
    }
    return said;
}

TEST(ProcessLimit, AStartUnderATightLimitEndsSayingWhyOrAnswersAndRecoversNeverDying) {
    LimitedUser const user;
    if (!user.skip.empty()) GTEST_SKIP() << user.skip;
    PipeErrorsAsErrors const pipe_errors;
    // From no room for GLib's threads up to a start that makes all it needs
    // and meets the limit in its calls' threads and gits.
    for (rlim_t const limit : {2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 24}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        Checkout const checkout(user.uid);
        Harness h({.data_dir = checkout.dir / "data",
                   .home = checkout.dir / "home",
                   .wait_ready = false,
                   .executable = user.headless,
                   .launcher = as_user_under_limit(user.uid, limit, kRoomy)});
        auto ready = h.wait_for([](Json const& j) { return j.contains("ready"); }, std::chrono::seconds(60));
        std::optional<Json> answer;
        if (ready) answer = answer_or_end(h, "get_git_status", {{"projectPath", checkout.path}});
        if (!answer) {
            std::string const said = expect_clean_end(h, checkout);
            if (limit == 2) {
                EXPECT_TRUE(said.starts_with("FATAL: Cannot start GLib's threads: ")) << said;
            }
            continue;
        }
        EXPECT_TRUE(answer->contains("ok") || answer->contains("err")) << answer->dump();
        ASSERT_TRUE(set_process_limit(h.pid(), user.uid, kRoomy, kRoomy));
        auto const status = h.call("get_git_status", {{"projectPath", checkout.path}});
        EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
}

// The names of the instance's threads.
std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> names;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    return names;
}

TEST(ProcessLimit, AnInstanceAtItsLimitAnswersEveryCallAndRecoversOnceTheLimitIsLifted) {
    LimitedUser const user;
    if (!user.skip.empty()) GTEST_SKIP() << user.skip;
    PipeErrorsAsErrors const pipe_errors;
    Checkout const checkout(user.uid);
    Harness h({.data_dir = checkout.dir / "data",
               .home = checkout.dir / "home",
               .executable = user.headless,
               .launcher = as_user_under_limit(user.uid, kRoomy, kRoomy)});
    // GLib's threads were made at start, before any call could need them. A
    // thread takes its name when it first runs, which on a loaded machine
    // may come a moment after the instance said it was ready.
    std::multiset<std::string> names;
    eventually(
        [&] {
            names = thread_names(h.pid());
            return names.contains("gmain") && names.contains("gdbus");
        },
        std::chrono::seconds(60));
    EXPECT_EQ(names.count("gmain"), 1u);
    EXPECT_EQ(names.count("gdbus"), 1u);

    std::string const& path = checkout.path;
    struct Call {
        char const* command;
        Json args;
    } const calls[] = {
        {"get_git_status", {{"projectPath", path}}},
        {"get_git_branch", {{"projectPath", path}}},
        {"get_git_log", {{"projectPath", path}, {"maxCommits", 5}}},
        {"get_git_changes", {{"projectPath", path}}},
        {"get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}}},
        {"list_branches", {{"projectPath", path}}},
        {"path_exists", {{"path", path}}},
    };
    // No thread and no process more for the user: what runs now is all. A
    // call that needed one says so, as its own error.
    ASSERT_TRUE(set_process_limit(h.pid(), user.uid, tasks_of(user.uid), kRoomy));
    for (auto const& c : calls) {
        SCOPED_TRACE(c.command);
        auto const answer = answer_or_end(h, c.command, c.args);
        ASSERT_TRUE(answer) << "no answer; stderr: " << h.stderr_text();
        if (answer->contains("ok")) continue;
        ASSERT_TRUE(answer->contains("err")) << answer->dump();
        EXPECT_NE(answer->dump().find("Resource temporarily unavailable"), std::string::npos) << answer->dump();
        EXPECT_EQ(answer->dump().find("failed unexpectedly"), std::string::npos) << answer->dump();
    }
    ASSERT_TRUE(set_process_limit(h.pid(), user.uid, kRoomy, kRoomy));
    for (auto const& c : calls) {
        SCOPED_TRACE(c.command);
        auto const answer = h.call(c.command, c.args);
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    }
    EXPECT_EQ(h.call("get_git_status", {{"projectPath", path}})["ok"]["is_git_repo"], true);
    EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
}

}  // namespace
}  // namespace ravel::test
