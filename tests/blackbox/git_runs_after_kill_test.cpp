// The application killed while one of its gits waits in a repository's
// hook, then started again: the start waits for that git up to its deadline
// and ends its whole group there, or goes on as soon as it has finished, and
// only then settles the interrupted write; nothing of the killed instance
// runs on afterwards. A git of another instance that still runs is left to
// it. What the start waits for is shown on the splash while it waits, and
// what it says is kept in the log.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/process_probe.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for a loaded machine: each wait ends as soon as its event comes.
constexpr auto kRunEventDeadline = 60s;
// A start may wait for a git of the killed instance up to that git's
// deadline (10 s for a branch's creation, 120 s for a commit), then end it.
constexpr auto kRunStartDeadline = 180s;

bool ready_line(Json const& line) { return line.contains("ready"); }
bool splash_or_ready_line(Json const& line) { return line.contains("splash") || line.contains("ready"); }

// The lines of text that start with "[startup]".
std::vector<std::string> startup_lines(std::string const& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.starts_with("[startup]")) out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

struct GitRunsOfAKilledApplication : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    fs::path const held = dir / "held";
    fs::path const release = dir / "release";
    pid_t group = 0;

    Harness::Options options(bool wait_ready = true) {
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}},
                .wait_ready = wait_ready};
    }

    // The same, with the splash shown as protocol lines.
    Harness::Options options_with_splash(bool wait_ready = true) {
        auto o = options(wait_ready);
        o.env["RAVELTHORN_HEADLESS_SPLASH"] = "1";
        return o;
    }

    std::string log() const {
        return read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    }

    // A failed test leaves nothing waiting.
    ~GitRunsOfAKilledApplication() override {
        write_text(release, "");
        end_held_group();
    }

    // Ends the held git's group if a failure left it running.
    void end_held_group() {
        if (group > 0 && process_group_runs(group)) ::kill(-group, SIGKILL);
        group = 0;
    }

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
    }

    // The repository's hook `name` that, the first time it runs where
    // `when` (a shell test) holds, writes its process group (the group of
    // the git the application started) into `held` and then runs `hold`.
    void install_hook(std::string const& name, std::string const& when, std::string const& hold) {
        auto const hooks = repo.path() / ".git" / "hooks";
        fs::create_directories(hooks);
        write_text(hooks / name, fmt::format("#!/bin/sh\n"
                                             "if {0} && [ ! -e '{1}' ]; then\n"
                                             "  read -r _ _ _ _ group _ < /proc/$$/stat\n"
                                             "  echo \"$group\" > '{1}.new' && mv '{1}.new' '{1}'\n"
                                             "  {2}\n"
                                             "fi\n"
                                             "exit 0\n",
                                             when, held.string(), hold));
        fs::permissions(hooks / name, fs::perms::owner_all);
    }

    // Holds the creation of the branch "held" in its ref transaction, before
    // the branch is made.
    void hold_branch_creation(std::string const& hold) {
        install_hook("reference-transaction", "[ \"$1\" = prepared ] && grep -q ' refs/heads/held$'", hold);
    }

    // Waits until the write's git is held in its hook; its process group.
    pid_t held_group() {
        EXPECT_TRUE(eventually([&] { return fs::exists(held); }, kRunEventDeadline)) << "the write never reached git";
        return static_cast<pid_t>(std::atol(read_text(held).c_str()));
    }

    // Waits until a release file lets the hook go on (at most a few minutes).
    std::string until_released() const {
        return fmt::format("n=0; while [ ! -e '{0}' ] && [ $n -lt 3000 ]; do sleep 0.05; n=$((n + 1)); done",
                           release.string());
    }

    Json create_branch_call(std::string const& name) {
        return {{"cmd", "create_branch_guarded"},
                {"args",
                 {{"projectPath", repo.path().string()},
                  {"name", name},
                  {"fromRef", nullptr},
                  {"checkout", true},
                  {"expectedStartSha", repo.git({"rev-parse", "HEAD"})}}}};
    }

    // The commit of every change, staged by the test as the panel would.
    Json commit_staged_call(std::string const& message) {
        repo.git({"add", "-A"});
        return {{"cmd", "commit_staged"},
                {"args",
                 {{"projectPath", repo.path().string()},
                  {"message", message},
                  {"amend", false},
                  {"expectedHeadSha", repo.git({"rev-parse", "HEAD"})},
                  {"expectedIndexTreeSha", repo.git({"write-tree"})}}}};
    }

    // Sends the write and, once its git is held, kills the application
    // alone: its git must outlive it.
    void kill_while_held(Json request) {
        Harness h(options());
        request["id"] = 900;
        h.send_line(request.dump());
        group = held_group();
        ASSERT_GT(group, 0);
        h.signal_and_wait(SIGKILL);
        ASSERT_TRUE(process_group_runs(group)) << "git did not outlive the application";
    }

    std::size_t recorded_writes() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto const& e : fs::directory_iterator(dir / "data" / "git-write-intents", ec)) n += e.is_regular_file();
        return n;
    }

    bool branch_exists(std::string const& name) const {
        return repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/" + name}).code == 0;
    }
};

// A git held in a hook past its deadline, by a sleep or on a named pipe that
// nothing ever opens: the next start waits for it until its deadline, ends
// its whole group (TERM first, so git removes its own ref lock), and only
// then settles the interrupted creation; the branch is never made behind
// the user's back, and the same creation goes through afterwards.
TEST_F(GitRunsOfAKilledApplication, AGitHeldPastItsDeadlineIsEndedBeforeTheStartGoesOn) {
    struct Case {
        char const* name;
        char const* hold;
    } const cases[] = {{"a hook that sleeps", "sleep 20"}, {"a hook that reads a named pipe", "cat '{}' > /dev/null"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(held);
        auto const fifo = dir / "fifo";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        hold_branch_creation(fmt::format(fmt::runtime(c.hold), fifo.string()));
        ASSERT_NO_FATAL_FAILURE(kill_while_held(create_branch_call("held")));

        Harness h(options(/*wait_ready=*/false));
        ASSERT_TRUE(h.wait_for(ready_line, kRunStartDeadline)) << h.stderr_text();
        EXPECT_FALSE(process_group_runs(group)) << "a git of the killed application outlived the start";
        EXPECT_NE(h.stderr_text().find("git run(s) of an earlier run to end"), std::string::npos) << h.stderr_text();
        EXPECT_FALSE(branch_exists("held"));
        EXPECT_FALSE(fs::exists(repo.path() / ".git" / "refs" / "heads" / "held.lock"));
        EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main");
        EXPECT_EQ(recorded_writes(), 0u);

        auto again = h.call(create_branch_call("held")["cmd"], create_branch_call("held")["args"]);
        EXPECT_EQ(again["ok"]["message"], "Created branch \"held\".") << again.dump();
        EXPECT_EQ(h.close_and_wait(), 0);
        end_held_group();
        repo.git({"switch", "-q", "main"});
        repo.git({"branch", "-q", "-D", "held"});
    }
}

// A commit of the staged changes held in its pre-commit hook, let go while
// the next start waits for it: the start goes on as soon as git has finished
// (long before the commit's deadline), and the commit git made is what it
// finds.
TEST_F(GitRunsOfAKilledApplication, AGitThatFinishesDuringTheWaitLetsTheStartGoOnAtOnce) {
    install_hook("pre-commit", "true", until_released());
    repo.write("b.txt", "b\n");
    ASSERT_NO_FATAL_FAILURE(kill_while_held(commit_staged_call("held commit")));

    Harness h(options(/*wait_ready=*/false));
    ASSERT_TRUE(eventually([&] { return h.stderr_text().find("git run(s) of an earlier run to end") != std::string::npos; },
                           kRunEventDeadline))
        << h.stderr_text();
    write_text(release, "");
    // The commit's deadline is two minutes: a start that went on only then
    // would not be ready by now.
    ASSERT_TRUE(h.wait_for(ready_line, kRunEventDeadline)) << h.stderr_text();
    EXPECT_FALSE(process_group_runs(group));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "held commit");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "HEAD.lock"));
    EXPECT_EQ(recorded_writes(), 0u);

    repo.write("c.txt", "c\n");
    Json const next_call = commit_staged_call("next");
    auto next = h.call(next_call["cmd"], next_call["args"]);
    EXPECT_EQ(next["ok"]["message"], "Committed the staged changes.") << next.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Another instance starting while the first one's git waits in a hook: it
// neither waits for that git nor ends it, and the first instance's write
// goes through once the hook lets it.
TEST_F(GitRunsOfAKilledApplication, AGitOfAnotherLiveInstanceIsLeftAlone) {
    hold_branch_creation(until_released());
    Harness first(options());
    Json request = create_branch_call("held");
    request["id"] = 900;
    first.send_line(request.dump());
    group = held_group();
    ASSERT_GT(group, 0);

    Harness second(options());
    EXPECT_TRUE(process_group_runs(group)) << "the second start ended the first instance's git";
    EXPECT_EQ(second.stderr_text().find("git run(s) of an earlier run"), std::string::npos) << second.stderr_text();
    EXPECT_EQ(second.close_and_wait(), 0);
    EXPECT_TRUE(process_group_runs(group));

    write_text(release, "");
    auto answer = first.wait_for([](Json const& line) { return line.value("id", 0) == 900; }, kRunEventDeadline);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"]["message"], "Created branch \"held\".") << answer->dump();
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "held");
    EXPECT_EQ(first.close_and_wait(), 0);
}

// A start that waits for a git of the killed application: the splash names
// the wait (how many runs, for how long at most) while the start waits and
// goes back to its step once the wait is over, and the log keeps every line
// the start printed, the settlement's among them.
TEST_F(GitRunsOfAKilledApplication, TheStartShowsWhatItWaitsForAndLogsIt) {
    install_hook("pre-commit", "true", until_released());
    repo.write("b.txt", "b\n");
    ASSERT_NO_FATAL_FAILURE(kill_while_held(commit_staged_call("held commit")));

    Harness h(options_with_splash(/*wait_ready=*/false));
    std::vector<std::string> statuses;
    auto next_status = [&]() -> std::optional<std::string> {
        auto line = h.wait_for(splash_or_ready_line, kRunEventDeadline);
        if (!line || !line->contains("splash")) return std::nullopt;
        return (*line)["splash"].value("status", "");
    };
    // Up to the wait's own text, with the killed application's git still
    // held in its hook.
    while (statuses.empty() || !statuses.back().starts_with("Waiting for")) {
        auto status = next_status();
        ASSERT_TRUE(status) << "the start never named its wait; statuses so far: " << testing::PrintToString(statuses)
                            << "\n" << h.stderr_text();
        statuses.push_back(*status);
    }
    EXPECT_TRUE(process_group_runs(group)) << "the wait was named after it was over";
    // The longest wait the splash names is the one the start printed.
    std::smatch printed;
    std::string const err = h.stderr_text();
    ASSERT_TRUE(std::regex_search(err, printed,
                                  std::regex(R"(\[startup\] Waiting up to ([0-9.]+)(ms|s) for 1 git run\(s\) of an earlier run to end)")))
        << err;
    double const seconds = std::stod(printed[1]) / (printed[2] == "ms" ? 1000.0 : 1.0);
    ASSERT_GT(seconds, 1.0) << "a commit's git waits up to two minutes";
    // Whole seconds rounded up, and from a minute on whole minutes.
    double const whole = std::ceil(seconds);
    std::string const longest =
        whole < 60.0 ? fmt::format("{} s", whole) : fmt::format("{} min", std::ceil(whole / 60.0));
    std::string const waiting = "Waiting for 1 Git run of the last session (up to " + longest + ")";
    EXPECT_EQ(statuses.back(), waiting);

    write_text(release, "");
    for (;;) {
        auto status = next_status();
        if (!status) break;
        statuses.push_back(*status);
    }
    std::vector<std::string> const want = {"Starting…",
                                           "Starting Ravelthorn",
                                           "Backing up your data",
                                           "Preparing the database",
                                           "Tidying up past sessions",
                                           waiting,
                                           "Tidying up past sessions",
                                           "Starting services",
                                           "Loading interface"};
    EXPECT_EQ(statuses, want);
    EXPECT_FALSE(process_group_runs(group));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "held commit");
    EXPECT_EQ(h.close_and_wait(), 0);

    // Every line the start printed is in the log as well.
    auto const printed_lines = startup_lines(h.stderr_text());
    ASSERT_FALSE(printed_lines.empty());
    std::string const logged = log();
    for (auto const& line : printed_lines) EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    EXPECT_NE(logged.find("[startup] Git runs of an earlier run: "), std::string::npos) << logged;
}

// A run folder the start cannot write: the instance's gits run unrecorded,
// the views answer as usual, and the fallback is in the log, not only on
// standard error.
TEST_F(GitRunsOfAKilledApplication, ARunFolderThatCannotBeWrittenIsToldInTheLog) {
    fs::create_directories(dir / "data" / "process-ownership");
    write_text(dir / "data" / "process-ownership" / "git-runs", "not a folder\n");
    Harness h(options());
    auto status = h.call("get_git_status", {{"projectPath", repo.path().string()}});
    EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
    std::string const err = h.stderr_text();
    std::size_t const at = err.find("[startup] Git runs cannot be recorded: ");
    ASSERT_NE(at, std::string::npos) << err;
    std::string const line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
}

}  // namespace
}  // namespace ravel::test
