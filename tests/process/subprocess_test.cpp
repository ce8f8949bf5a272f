#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "process/run_records.h"
#include "process/subprocess.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SpawnOptions sh(std::string script) { return SpawnOptions{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(Subprocess, CollectsBothOutputsAndTheExitCode) {
    auto out = run_with_deadline(sh("printf out; printf err >&2; exit 3"), 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "out");
    EXPECT_EQ(out->stderr_text, "err");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->status.describe(), "exit status: 3");
}

TEST(Subprocess, NothingStartsWithATextCutShortByANulByte) {
    // Each start would leave a file behind if the child ran at all.
    test::TempDir dir;
    auto const marker = (dir / "ran").string();
    std::string const nul("\0", 1);
    auto with = [&](auto change) {
        SpawnOptions o = sh("touch " + marker);
        change(o);
        return o;
    };
    struct Case {
        char const* name;
        SpawnOptions options;
        std::string message;
    };
    Case const cases[] = {
        {"program", with([&](SpawnOptions& o) { o.argv[0] = "/bin/sh" + nul + "x"; }),
         R"(IO error: refused to start "/bin/sh": the program name "/bin/sh\0x" holds a NUL byte)"},
        {"argument", with([&](SpawnOptions& o) { o.argv[2] += nul + "; rm -rf x"; }),
         R"(IO error: refused to start /bin/sh: argument 2 ("touch )" + marker +
             R"(\0; rm -rf x") holds a NUL byte)"},
        {"argument alone", with([&](SpawnOptions& o) { o.argv.push_back(nul); }),
         R"(IO error: refused to start /bin/sh: argument 3 ("\0") holds a NUL byte)"},
        {"environment", with([&](SpawnOptions& o) { o.env = std::vector<std::string>{"PATH=/bin", "A=b" + nul + "c"}; }),
         R"(IO error: refused to start /bin/sh: the environment variable "A" holds a NUL byte)"},
        {"working directory", with([&](SpawnOptions& o) { o.cwd = dir.path().string() + nul + "/.."; }),
         R"(IO error: refused to start /bin/sh: the working directory ")" + dir.path().string() +
             R"(\0/.." holds a NUL byte)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().message(), c.message);
        auto run = run_with_deadline(c.options, 10s);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    ASSERT_TRUE(run_with_deadline(sh("touch " + marker), 10s));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Subprocess, FeedsInputAndRunsInTheGivenDirectory) {
    test::TempDir dir;
    SpawnOptions o = sh("cat; pwd");
    o.cwd = dir.path();
    auto out = run_with_deadline(o, 10s, std::string(200000, 'x'));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, std::string(200000, 'x') + dir.path().string() + "\n");
}

TEST(Subprocess, DeadlineKillsTheWholeGroupIncludingGrandchildren) {
    test::TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    auto out = run_with_deadline(sh("sleep 30 & echo $! > " + pidfile.string() + "; wait"), 300ms);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status.signal, SIGKILL);
    pid_t grandchild = std::stoi(test::read_text(pidfile));
    // The grandchild was in the group; give init a moment to reap it.
    for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) ::usleep(10000);
    EXPECT_NE(::kill(grandchild, 0), 0);
}

// Waits until pid no longer runs (init reaps what was reparented to it).
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        if (::kill(pid, 0) != 0) return true;
        ::usleep(10000);
    }
    return false;
}

TEST(Subprocess, AnEndedChildDoesNotWaitForWhoeverKeptItsOutputs) {
    test::TempDir dir;
    auto pidfile = dir / "holder.pid";
    struct Case {
        char const* name;
        std::string script;
        bool holder_killed;  // a member of the child's group is ended with it
    };
    Case const cases[] = {
        // The escaped shell writes its pid only after setsid(1) has run.
        {"left the group",
         "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' " + pidfile.string() + " & while [ ! -s " +
             pidfile.string() + " ]; do :; done; echo done",
         false},
        {"stayed in the group", "sleep 30 & echo $! > " + pidfile.string() + "; echo done", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const started = std::chrono::steady_clock::now();
        auto out = run_with_deadline(sh(c.script), 20s);
        ASSERT_TRUE(out);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(out->timed_out);
        EXPECT_TRUE(out->status.success());
        EXPECT_EQ(out->stdout_text, "done\n");
        pid_t holder = std::stoi(test::read_text(pidfile));
        if (c.holder_killed) {
            EXPECT_TRUE(gone_soon(holder));
        } else {
            EXPECT_EQ(::kill(holder, 0), 0);
            ::kill(holder, SIGKILL);
        }
    }
}

TEST(Subprocess, ChildLeadsItsOwnGroupAndMissingProgramsFail) {
    auto child = spawn(SpawnOptions{.argv = {"sleep", "5"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_TRUE(child->signal_group(SIGTERM));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
    EXPECT_FALSE(child->signal(SIGTERM));
    EXPECT_FALSE(spawn(SpawnOptions{.argv = {"no-such-program-anywhere"}}));
}

// The folder this process works in, for the length of a test.
struct InFolder {
    fs::path saved = fs::current_path();
    explicit InFolder(fs::path const& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(saved); }
};

// A folder a child works in (a project) holds programs named as the
// system's; a PATH with relative or empty entries must not reach them, even
// where the folder this process works in holds the same names.
TEST(Subprocess, NoProgramIsLookedUpInTheFolderAChildWorksIn) {
    test::TempDir dir;
    fs::path const work = dir / "work";
    fs::path const marker = dir / "planted-ran";
    fs::create_directories(dir / "start/bin");
    for (char const* name : {"echo", "bin/echo"}) fs::create_symlink("/bin/echo", dir / "start" / name);
    InFolder in_start(dir / "start");
    for (fs::path const& planted : {work / "echo", work / "cat", work / "bin/echo", work / "bin/cat"}) {
        test::write_text(planted, "#!/bin/sh\necho planted >> " + marker.string() + "\n");
        fs::permissions(planted, fs::perms::owner_all);
    }
    test::write_text(work / "tool", "#!/bin/sh\necho tool\n");
    fs::permissions(work / "tool", fs::perms::owner_all);
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        std::string want;
    } const cases[] = {
        {"a name", {"echo", "hi"}, "hi\n"},
        {"what the child looks up", {"/bin/sh", "-c", "cat </dev/null; printf %s \"$PATH\""}, "/usr/bin:/bin"},
        {"a path from the folder the child starts in", {"./tool"}, "tool\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o{.argv = c.argv, .env = std::vector<std::string>{"PATH=.::bin:/usr/bin:/bin:"}, .cwd = work};
        auto out = run_with_deadline(o, 10s);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->stdout_text, c.want);
        EXPECT_FALSE(fs::exists(marker));
        fs::remove(marker);
    }
}

TEST(Subprocess, APathLookUpPassesOverRelativeEntries) {
    test::TempDir dir;
    test::write_text(dir / "bin/tool", "#!/bin/sh\n");
    fs::permissions(dir / "bin/tool", fs::perms::owner_all);
    std::string const relative = fs::relative(dir / "bin", fs::current_path()).string();
    ASSERT_TRUE(fs::path(relative).is_relative());
    EXPECT_EQ(find_in_path("tool", relative), std::nullopt);
    EXPECT_EQ(find_in_path("tool", relative + "::" + (dir / "bin").string()), dir / "bin/tool");
}

TEST(Subprocess, InheritedDescriptorsArriveAtTheirNumbersAndNothingElseLeaks) {
    test::TempDir dir;
    auto open_text = [&](std::string const& name, std::string const& text) {
        std::FILE* f = std::fopen((dir / name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return UniqueFd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    };
    UniqueFd a = open_text("a", "first");
    UniqueFd b = open_text("b", "second");
    ASSERT_TRUE(a && b);
    // The first descriptor goes to the number the second one has here: the
    // second must still reach the child intact, and no copy of ours may stay
    // open in it beside the targets.
    SpawnOptions o = sh(fmt::format("cat /dev/fd/{}; echo; cat /dev/fd/9; echo; ls /proc/$$/fd", b.get()));
    o.inherit = {{a.get(), b.get()}, {b.get(), 9}};
    auto out = run_with_deadline(o, 10s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_text, fmt::format("first\nsecond\n{}", [&] {
                  std::set<std::string> open = {"0", "1", "2", std::to_string(b.get()), "9"};
                  // What this test process itself was given without close-on-exec.
                  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                      int const fd = std::stoi(entry.path().filename().string());
                      int const flags = ::fcntl(fd, F_GETFD);
                      if (flags >= 0 && !(flags & FD_CLOEXEC)) open.insert(std::to_string(fd));
                  }
                  std::string listed;
                  for (auto const& n : open) listed += n + "\n";
                  return listed;
              }())) << out->stderr_text;
    // Ours stay open and usable after the spawn.
    EXPECT_NE(::fcntl(a.get(), F_GETFD), -1);
    EXPECT_NE(::fcntl(b.get(), F_GETFD), -1);

    // A standard stream's number or a closed descriptor is refused before
    // anything starts.
    for (InheritedFd bad : {InheritedFd{a.get(), 1}, InheritedFd{-1, 5}}) {
        SpawnOptions refused = sh("exit 0");
        refused.inherit = {bad};
        EXPECT_FALSE(spawn(refused)) << bad.fd << " -> " << bad.child_fd;
    }
}

TEST(Subprocess, StreamsConnectedToFilesShareTheirOffsets) {
    test::TempDir dir;
    auto open_file = [&](std::string const& name, std::string const& text) {
        test::write_text(dir / name, text);
        return UniqueFd(::open((dir / name).c_str(), O_RDWR | O_CLOEXEC));
    };
    UniqueFd in = open_file("in", "skipped|read");
    UniqueFd out = open_file("out", "");
    UniqueFd err = open_file("err", "kept|");
    ASSERT_TRUE(in && out && err);
    ASSERT_EQ(::lseek(in.get(), 8, SEEK_SET), 8);
    ASSERT_EQ(::lseek(err.get(), 0, SEEK_END), 5);
    SpawnOptions o = sh("cat; printf written >&2");
    o.in = o.out = o.err = Stdio::File;
    o.files[0] = in.get();
    o.files[1] = out.get();
    o.files[2] = err.get();
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->wait();
    ASSERT_TRUE(status && status->success());
    EXPECT_EQ(test::read_text(dir / "out"), "read");
    EXPECT_EQ(test::read_text(dir / "err"), "kept|written");
    // The child wrote through our descriptions: our offsets moved with it.
    EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), 4);

    SpawnOptions refused = sh("exit 0");
    refused.out = Stdio::File;  // with no descriptor given
    EXPECT_FALSE(spawn(refused));
}

// A child started through the start gate waits there: let through, it is the
// program itself (same pid and group, its arguments and folder, the gate's
// descriptor closed); never let through, as when this process dies first,
// nothing runs; a program the gate cannot execute is reported with its
// error number.
TEST(Subprocess, AGatedChildRunsItsProgramOnlyOnceLetThrough) {
    auto const gate = pid_tracker::start_gate_beside_executable();
    ASSERT_TRUE(gate) << "ravelthorn-run-gate is not built beside the tests";
    test::TempDir dir;
    auto const marker = dir / "ran";
    struct Case {
        char const* name;
        bool admit;
        std::vector<std::string> argv;
        std::optional<int> code;
        std::optional<int> exec_error;
        bool ran;
    } const cases[] = {
        {"let through", true,
         {"/bin/sh", "-c",
          "read -r _ _ _ _ group _ < /proc/$$/stat; echo \"$0 $1 $(pwd -P) $$ $group\" > '" + marker.string() +
              "'; [ -e /proc/$$/fd/3 ] && exit 9; exit 4",
          "zero", "one"},
         4, std::nullopt, true},
        {"never let through", false, {"/bin/sh", "-c", "touch '" + marker.string() + "'"}, 125, std::nullopt, false},
        {"a program that cannot be executed", true, {(dir / "missing").string()}, 127, ENOENT, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        SpawnOptions o{.argv = c.argv, .cwd = dir.path(), .start_gate = *gate};
        o.out = Stdio::Null;
        auto child = spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        EXPECT_TRUE(child->gated());
        if (c.admit)
            ASSERT_TRUE(child->admit());
        else
            child->shut_gate();
        EXPECT_FALSE(child->gated());
        auto st = child->wait_for(10s);
        ASSERT_TRUE(st && *st);
        EXPECT_EQ((*st)->code, c.code);
        EXPECT_EQ(child->gate_exec_error(), c.exec_error);
        EXPECT_EQ(fs::exists(marker), c.ran);
        if (c.ran) {
            EXPECT_EQ(test::read_text(marker),
                      fmt::format("zero one {} {} {}\n", fs::canonical(dir.path()).string(), child->pid(), child->pid()));
        }
    }
}

// A step before the program (placing the child in a cgroup) runs while the
// gate holds the child; without a gate of the caller's, spawn lets the child
// through itself and answers as for a child started directly. The gate
// takes the lowest descriptor a handed one leaves free, and the program sees
// only what it was handed.
TEST(Subprocess, AStepBeforeTheProgramRunsWhileTheGateStillHoldsTheChild) {
    auto const gate = pid_tracker::start_gate_beside_executable();
    ASSERT_TRUE(gate) << "ravelthorn-run-gate is not built beside the tests";
    test::TempDir dir;
    UniqueFd handed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(handed);
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        bool callers_gate;
        std::optional<int> spawn_error;  // errno of spawn's error; none: the program runs
    } const cases[] = {
        {"gated by spawn", {"/bin/sh", "-c", "readlink /proc/$$/fd/3; ls /proc/$$/fd"}, false, std::nullopt},
        {"gated by the caller", {"/bin/sh", "-c", "readlink /proc/$$/fd/3; ls /proc/$$/fd"}, true, std::nullopt},
        {"a program that cannot be executed", {(dir / "missing").string()}, false, ENOENT},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;  // the program each step found the child running
        SpawnOptions o{.argv = c.argv, .out = Stdio::Pipe, .err = Stdio::Null};
        o.inherit = {{handed.get(), 3}};
        if (c.callers_gate) o.start_gate = *gate;
        o.before_program = SpawnOptions::GatedStep{*gate, [&](pid_t pid) {
            seen.push_back(fs::read_symlink(fmt::format("/proc/{}/exe", pid)).string());
        }};
        auto child = spawn(o);
        ASSERT_EQ(seen, std::vector<std::string>{gate->string()});
        if (c.spawn_error) {
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().message(), AppError::io_errno(*c.spawn_error).message());
            continue;
        }
        ASSERT_TRUE(child) << child.error().message();
        EXPECT_EQ(child->gated(), c.callers_gate);
        if (c.callers_gate) ASSERT_TRUE(child->admit());
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;) out.append(buf, n);
        auto st = child->wait_for(10s);
        ASSERT_TRUE(st && *st);
        EXPECT_EQ((*st)->code, 0);
        // The program's own descriptors: the streams and the one handed at 3
        // (and what this test process was given without close-on-exec).
        std::set<int> open = {0, 1, 2, 3}, found;
        for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
            int const fd = std::stoi(entry.path().filename().string());
            int const flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) open.insert(fd);
        }
        std::istringstream words(out);
        std::string at_three;
        std::getline(words, at_three);
        EXPECT_EQ(at_three, "/dev/null");
        for (int fd; words >> fd;) found.insert(fd);
        EXPECT_EQ(found, open) << out;
    }
}

}  // namespace
}  // namespace ravel
