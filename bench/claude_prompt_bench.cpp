// A prompt to the real Claude Code CLI (the pinned version of the real-CLI
// tier, scripts/realcli-install.sh) against the fake Messages API, from the
// prompt to the end of the turn: through the application (a session started
// by the adapter with its hooks, the approval server and the stream parser;
// the prompt goes in as a stdin line, the figure ends at the session's
// "turn_complete" event) beside the same CLI started bare with only the
// stream-json flags (the figure ends at its "result" line), and the bare CLI
// with only the application's title hook. Each iteration sends one prompt to
// each, in turn, so a drifting machine loads both alike;
// the counters are medians over the iterations with the spread of the ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agents/claude_code/claude_code_adapter.h"
#include "agents/claude_code/hook_scripts.h"
#include "agents/claude_code/process_handle.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "core/random.h"
#include "http/loopback_server.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "fake_cli/fake_cli_support.h"
#include "support/fake_messages_api.h"
#include "support/fake_shell.h"
#include "support/real_claude_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = test::FakeMessagesApi::Reply;

// The list is taken by value because the sort reorders it and the callers still need theirs in
// iteration order. An odd count gives the middle value, an even one the mean of the two middle
// values: 4, 1, 3, 2 sorts to 1, 2, 3, 4, mid is 2 and the result is (2 + 3) / 2 = 2.5. The list
// must not be empty, as mid - 1 would then wrap round.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CLI started by hand: stream-json in and out, nothing else.
class BareCli {
public:
    BareCli(fs::path const& binary, fs::path const& cwd, std::vector<std::string> const& env,
            std::vector<std::string> const& extra_args = {}) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. A child that inherited the
        // write end of its own stdin would never see end of input there. The copies made by dup2
        // below lose the flag, so descriptors 0 and 1 survive the exec.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The directory changes in the child alone; this process stays where it is.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<std::string> args = {binary.string(), "-p", "--input-format", "stream-json", "--output-format",
                                         "stream-json", "--verbose"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // argv holds pointers into the strings of args, so args must be complete by now: a later
        // insertion could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // posix_spawn returns the error number itself and does not report through errno, hence the
        // test on rc.
        int const rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        // The parent then drops its copies of the child's two ends. While it held the write end of
        // the output pipe, read() could not report end of file after the CLI had gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("the CLI could not be started");
        in_ = in[1];
        out_ = out[0];
    }
    ~BareCli() {
        ::close(in_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }

    // Sends one prompt and waits for the turn's result line.
    bool prompt(std::string const& text) {
        // The text is pasted into the JSON as it stands, so the caller must pass it already
        // escaped; a bare quote or newline would break the line.
        std::string const line =
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" + text + "\"}]}}\n";
        // The whole line has to go out in one write; a partial write counts as failure. With
        // SIGPIPE ignored by the benchmark, writing to a CLI that has exited returns an error here
        // and does not end the process.
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        // One deadline covers the whole turn, however many reads it takes.
        auto const deadline = Clock::now() + 60s;
        for (;;) {
            // Complete lines are used up before more is read. With "a\nb" pending, "a" is examined
            // and "b" stays until the rest of its line arrives. Whatever follows the result line
            // also stays pending, for the next call.
            for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                std::string const got = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                // This is a plain substring test, so it relies on the CLI writing its JSON without
                // a space after the colon.
                if (got.find("\"type\":\"result\"") != std::string::npos) return true;
            }
            pollfd p{out_, POLLIN, 0};
            int const left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
            char buf[65536];
            ssize_t const n = ::read(out_, buf, sizeof buf);
            // Zero means the CLI closed its output, so no result can follow.
            if (n <= 0) return false;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

void BM_PromptThroughApplicationBesideBareCli(benchmark::State& state) {
    test::RealClaudeCliLookup lookup = test::find_real_claude_cli();
    if (!lookup.cli) {
        state.SkipWithError(("no real Claude Code CLI: " + lookup.skip_reason + lookup.failure).c_str());
        return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    test::TempDir dir;
    fs::path const home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "bare-project");
    fs::create_directories(dir / "data");
    test::FakeMessagesApi api;
    // spawn_session is handed no environment, so the variables are set on this process; the bare
    // CLIs get theirs explicitly through bare_env.
    test::ScopedEnv vars;
    test::apply_real_cli_variables(vars, home, api.base_url());
    vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    std::vector<std::string> const bare_env = test::real_cli_environment(home, api.base_url());

    auto shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    auto state_ptr = std::make_shared<AppState>(Database::open((dir / "data" / "ravelthorn.db").string()).value());
    state_ptr->approval_state = std::make_shared<ApprovalServerState>();
    shell->states().manage(state_ptr);
    state_ptr->approval_state->set_app_handle(app);
    // The server has to be up before the session is spawned, because its port is an argument of
    // spawn_session.
    auto approval = approval::start_approval_server(state_ptr->approval_state).value();

    std::string const session_id = uuid_v4();
    SessionInfo info;
    info.id = session_id;
    info.project_path = (dir / "project").string();
    // The session is entered in the state by hand, under the same id that the adapter's
    // configuration carries.
    state_ptr->sessions.lock()->insert_or_assign(session_id, info);
    agents::claude_code::ClaudeCodeAdapter adapter(agents::claude_code::default_launch_settings());
    agents::SessionConfig config;
    config.session_id = session_id;
    config.project_path = (dir / "project").string();
    auto handle = adapter.spawn_session(app, lookup.cli->binary.string(), approval->port(), std::move(config));
    if (!handle) {
        state.SkipWithError(handle.error().message().c_str());
        return;
    }
    BareCli bare(lookup.cli->binary, dir / "bare-project", bare_env);
    // The bare CLI with only the title hook the application installs: what
    // the hook alone costs the CLI.
    auto title_hook = agents::claude_code::ensure_title_hook_script();
    if (!title_hook) {
        state.SkipWithError(title_hook.error().message().c_str());
        return;
    }
    fs::create_directories(dir / "hooked-project");
    // The escaped quotes in the JSON become shell quotes round the script's path, so /t/a b.sh
    // runs as bash "/t/a b.sh" and a space does no harm. A quote or backslash in the path would
    // spoil the JSON.
    BareCli hooked(lookup.cli->binary, dir / "hooked-project", bare_env,
                   {"--settings", R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"bash \")" +
                                      title_hook->string() + R"(\"","timeout":10}]}]}})"});

    // Counts every completed turn of the session so far, the warm-up included, so a caller must
    // compare with an earlier count.
    auto turns = [&] {
        std::size_t n = 0;
        for (auto const& e : shell->events("claude-chat-" + session_id))
            if (e.payload.value("type", "") == "turn_complete") ++n;
        return n;
    };
    // A first prompt to each warms both up (the CLI's own start, the caches).
    api.push(Reply::text_reply("warm"));
    (void)(*handle)->send_user_message("Warm up the session please");
    test::eventually([&] { return turns() >= 1; }, 60s);
    api.push(Reply::text_reply("warm"));
    (void)bare.prompt("Warm up the session please");
    api.push(Reply::text_reply("warm"));
    (void)hooked.prompt("Warm up the session please");

    std::vector<double> ours, floor, with_hook;
    for (auto _ : state) {
        // Taken before the prompt goes out, so that the turns already finished are not mistaken
        // for this one.
        std::size_t const before = turns();
        api.push(Reply::text_reply("Hello from the fake API."));
        auto start = Clock::now();
        if (!(*handle)->send_user_message("Summarise the \"plan\" in one line")) {
            state.SkipWithError("the prompt could not be sent");
            break;
        }
        // The events are polled, so the figure for the application can include up to about one
        // sleep, some 0.1 ms, after the event arrived.
        while (turns() <= before) {
            if (ms_since(start) > 60'000) {
                state.SkipWithError("no turn_complete");
                break;
            }
            std::this_thread::sleep_for(100us);
        }
        ours.push_back(ms_since(start));

        api.push(Reply::text_reply("Hello from the fake API."));
        // The clock restarts after the reply is queued, which keeps the queueing out of the
        // figure.
        start = Clock::now();
        // The prompt is the one sent above; the extra backslashes are the JSON escaping that
        // BareCli::prompt leaves to its caller.
        if (!bare.prompt("Summarise the \\\"plan\\\" in one line")) {
            state.SkipWithError("the bare CLI gave no result");
            break;
        }
        floor.push_back(ms_since(start));

        api.push(Reply::text_reply("Hello from the fake API."));
        start = Clock::now();
        if (!hooked.prompt("Summarise the \\\"plan\\\" in one line")) {
            state.SkipWithError("the hooked CLI gave no result");
            break;
        }
        with_hook.push_back(ms_since(start));
        // The library expects seconds: 250 ms is passed as 0.25. Only the application's turn
        // becomes the benchmark's time; the other two appear as counters.
        state.SetIterationTime(ours.back() / 1000);
    }
    // Ratios pair the two lists by index. If the bare CLI fails, ours is one entry longer than
    // floor and the counters are left out.
    if (!ours.empty() && ours.size() == floor.size()) {
        std::vector<double> ratios;
        // Each ratio compares two turns of the same iteration, and the median is taken afterwards.
        // For ours 10, 30, 20 and floor 10, 10, 20 the ratios are 1, 3, 1 with median 1, whereas
        // the medians themselves would give 20 / 10 = 2.
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / floor[i]);
        state.counters["ours_ms"] = median(ours);
        state.counters["floor_ms"] = median(floor);
        state.counters["ratio"] = median(ratios);
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["bare_with_title_hook_ms"] = median(with_hook);
    }
    // The session ends before the approval server whose port it was given.
    std::move(**handle).shutdown();
    approval->stop();
}
// Manual time makes the library use the value from SetIterationTime. Fifteen is odd, so a median
// over a full run is a value that was really measured.
BENCHMARK(BM_PromptThroughApplicationBesideBareCli)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel
