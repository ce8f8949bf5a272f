// Resident memory of the application's side of Claude Code sessions.
//
// Ten idle sessions: each is the fake `claude` started through the Claude
// Code adapter (ledger registration, hook scripts, the seven session tasks),
// served one streamed turn, then left idle. The figures are this process's
// own resident set (the CLIs' memory is reported apart), read from
// /proc/self/status.
//
// Closed sessions over a long day: the headless application serves waves of
// 25 sessions at once, each created, streamed one turn of 2,000 stream-json
// lines and closed; its resident set after each wave should stay within
// 16 MiB of where it stood after the first, whatever the number of sessions
// that came and went.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "agents/claude_code/claude_code_adapter.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "process/subprocess.h"
#include "support/build_paths.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSessions = 10;

// A field of /proc/<pid>/status in kB ("VmRSS", "Threads", ...); 0 when absent.
long status_field(std::string const& pid, std::string const& name) {
    // If the process has gone, the file does not open, the loop never runs and the result is 0.
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    // The colon makes the name match in full. strtol skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// True from the first completed turn onwards, which is enough here because each session is sent a
// single prompt.
bool turn_completed(ravel::test::FakeShell& shell, std::string const& session_id) {
    for (auto const& e : shell.events("claude-chat-" + session_id))
        if (e.payload.value("type", "") == "turn_complete") return true;
    return false;
}

// The first wave only sets the baseline; growth is measured over the remaining four.
constexpr int kWaves = 5;
constexpr int kWaveSessions = 25;
constexpr int kTurnLines = 2000;

// The headless application over pipes: calls written as JSON lines, answers
// and events read back. Events are only counted (turn completions by
// session), never kept, so that the bench's own memory stays flat.
class Headless {
public:
    explicit Headless(std::vector<std::string> env, std::filesystem::path const& log) {
        log_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ravel::SpawnOptions o{.argv = {ravel::test::build_program("ravelthorn-headless").string()}};
        o.env = std::move(env);
        o.in = ravel::Stdio::Pipe;
        o.out = ravel::Stdio::Pipe;
        o.err = ravel::Stdio::File;
        // This descriptor goes with Stdio::File above: the application's stderr lands in the log,
        // away from the JSON lines on stdout.
        o.files[2] = log_;
        auto child = ravel::spawn(o);
        if (!child) throw std::runtime_error("spawn: " + child.error().message());
        child_ = std::move(*child);
        // The constructor returns only once a line with "ready" has been read, so a Headless that
        // exists can take calls.
        if (!next_line([](ravel::Json const& j) { return j.contains("ready"); }))
            throw std::runtime_error("the application never became ready");
    }
    ~Headless() {
        // Closing stdin gives the application its end of input. Its output is then read until
        // next_line gives up, with a predicate that matches nothing, so that it cannot block on a
        // full pipe while it finishes; only then is it waited for.
        child_.stdin_pipe().reset();
        if (!child_.reaped()) {
            while (next_line([](ravel::Json const&) { return false; })) {
            }
            (void)child_.wait();
        }
        if (log_ >= 0) ::close(log_);
    }

    pid_t pid() const { return child_.pid(); }

    // Sends one command and blocks until the line with the same id comes back. The answer may
    // still report an error, so callers check it for "ok".
    ravel::Json call(std::string const& cmd, ravel::Json args) {
        long const id = next_id_++;
        std::string line = ravel::dump_json(ravel::Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}) + "\n";
        // A pipe may accept only part of a long line, so the rest is sent from the offset reached.
        for (std::size_t off = 0; off < line.size();) {
            ssize_t n = ::write(child_.stdin_pipe().get(), line.data() + off, line.size() - off);
            if (n <= 0) throw std::runtime_error("the application's input closed");
            off += static_cast<std::size_t>(n);
        }
        // Events met on the way are counted, but other lines that do not match are dropped. Calls
        // must therefore run one after the other, since an answer to another id would be lost.
        auto answer = next_line([id](ravel::Json const& j) { return j.contains("id") && j["id"] == id; });
        if (!answer) throw std::runtime_error("no answer to " + cmd);
        return *answer;
    }

    /// Reads until every one of the sessions has completed a turn.
    void wait_for_turns(std::vector<std::string> const& ids) {
        // Completions are also recorded while call() reads its answers, so some or all of these
        // ids may be in the set before the waiting starts.
        auto all_done = [&] {
            for (auto const& id : ids)
                if (!completed_.contains(id)) return false;
            return true;
        };
        // The check comes first because next_line evaluates done() only when a further completion
        // arrives. If all had already come in, it would sit there until its deadline.
        if (!all_done() && !next_line([](ravel::Json const&) { return false; }, all_done))
            throw std::runtime_error("a session did not complete its turn");
    }

    std::size_t events_seen() const { return events_; }

private:
    // The next line that satisfies pred (or an empty object once a turn
    // completion makes done() true); counts every event on the way.
    std::optional<ravel::Json> next_line(std::function<bool(ravel::Json const&)> const& pred,
                                         std::function<bool()> const& done = [] { return false; }) {
        // The limit holds for the whole search, not for each read, so a steady flow of events does
        // not extend it.
        auto const deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            // Consumed lines are skipped by moving start_, and the buffer is trimmed once per
            // read. Erasing the front for each line would shift the rest of the buffer thousands
            // of times.
            for (std::size_t nl; (nl = pending_.find('\n', start_)) != std::string::npos;) {
                // The view points into pending_ and is valid only until the erase or append below.
                std::string_view line(pending_.data() + start_, nl - start_);
                start_ = nl + 1;
                // Events are recognised by their first key, so this depends on "event" being
                // written first in the line.
                if (line.starts_with("{\"event\"")) {
                    ++events_;
                    // A text search sorts out the bulk of the events without parsing them; a hit
                    // is parsed to learn its session.
                    if (line.find("\"turn_complete\"") == std::string_view::npos) continue;
                    auto j = ravel::parse_json(line);
                    if (!j) continue;
                    std::string const name = (*j)["event"].get<std::string>();
                    if (name.rfind("claude-chat-", 0) != 0) continue;
                    // The prefix "claude-chat-" is 12 characters long, so "claude-chat-ab12"
                    // yields the session id "ab12".
                    completed_.insert(name.substr(12));
                    // The empty object only makes the optional non-empty, which tells the caller
                    // that done() came true.
                    if (done()) return ravel::Json::object();
                    continue;
                }
                auto j = ravel::parse_json(line);
                // Lines that are not valid JSON are passed over. On a match start_ already stands
                // behind the line, so the next call goes on from there.
                if (j && pred(*j)) return std::move(*j);
            }
            // What remains is at most the beginning of a line whose end has not been read yet.
            pending_.erase(0, start_);
            start_ = 0;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[1 << 16];
            ssize_t n = ::read(child_.stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int log_ = -1;
    ravel::Child child_;
    std::string pending_;
    // Offset in pending_ of the first byte not yet examined; it is back at 0 before each read.
    std::size_t start_ = 0;
    long next_id_ = 1;
    std::size_t events_ = 0;
    // Ids are never removed, so the set can tell that a session has completed a turn but not how
    // many. That suits sessions with one turn each.
    std::set<std::string> completed_;
};

// The fake CLI's turn: an init line, then kTurnLines stream-json lines of
// one streamed text answer (deltas, the whole message, the result).
void write_long_turn(fs::path const& fixture) {
    using ravel::Json;
    std::ofstream out(fixture);
    auto event = [](Json e) {
        return Json{{"type", "stream_event"}, {"event", std::move(e)}, {"session_id", "cli-fake"},
                    {"parent_tool_use_id", nullptr}};
    };
    Json usage = {{"input_tokens", 10}, {"output_tokens", 5}};
    Json message = {{"id", "msg_long"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-fake-1"},
                    {"content", Json::array()}, {"stop_reason", nullptr}, {"usage", usage}};
    // Counts the lines written so far; it sets both the length of the turn and the numbers inside
    // the text.
    int lines = 0;
    auto put = [&](Json const& j) {
        out << ravel::dump_json(j) << '\n';
        ++lines;
    };
    put(event({{"type", "message_start"}, {"message", message}}));
    put(event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    std::string whole;
    // Two lines precede the loop and five follow it: block stop, message delta, message stop, the
    // whole message and the result. Stopping at 1995 thus gives 1993 deltas and 2000 lines in all.
    while (lines < kTurnLines - 5) {
        std::string const piece = "Line " + std::to_string(lines) + " of a long streamed answer, told in parts. ";
        // The pieces are collected so that the whole message and the result repeat exactly the
        // text that was streamed.
        whole += piece;
        put(event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    put(event({{"type", "content_block_stop"}, {"index", 0}}));
    put(event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 500}}}}));
    put(event({{"type", "message_stop"}}));
    Json full = message;
    full["content"] = Json::array({Json{{"type", "text"}, {"text", whole}}});
    put(Json{{"type", "assistant"}, {"message", full}, {"parent_tool_use_id", nullptr}, {"session_id", "cli-fake"}});
    put(Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 12}, {"num_turns", 1},
             {"result", whole}, {"session_id", "cli-fake"}, {"total_cost_usd", 0.0001}, {"usage", usage}});
}

int closed_session_waves() {
    using namespace ravel;
    // Declared before the application and so destroyed after it: the process has been waited for
    // by the time its directory goes.
    test::TempDir dir;
    fs::path const home = dir / "home";
    fs::path const bin = home / ".local/bin";
    fs::path const fake = test::install_fake_claude(bin);
    // The scenario names this fixture without a directory; it is written beside the fake CLI.
    write_long_turn(bin / "long_turn.jsonl");
    test::write_scenario(fake.string() + ".scenario.jsonl",
                         {Json{{"auto_control", "success"}}, Json{{"expect", "user"}}, Json{{"emit_init", Json::object()}},
                          Json{{"emit_fixture", "long_turn.jsonl"}, {"session_id", "${session_id}"}},
                          Json{{"serve_turns", Json::object()}}});
    test::isolate_git_config();
    test::GitRepo repo(dir / "project");
    repo.write("README.md", "hello\n");
    repo.commit_all("first");

    std::vector<std::string> env;
    // Picks out the inherited variables that must not reach the application. "HOME=" carries its
    // equals sign, so HOMEPAGE=x stays, while the other entries are prefixes that drop whole
    // families.
    auto ours = [](std::string_view kv) {
        for (std::string_view own : {"HOME=", "XDG_", "RAVELTHORN_", "FAKE_CLAUDE_"})
            if (kv.starts_with(own)) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!ours(*e)) env.emplace_back(*e);
    // Added after the filter, so that each name occurs once; with two HOME entries it would depend
    // on the reader which one counts.
    for (auto [name, value] : std::initializer_list<std::pair<char const*, fs::path>>{
             {"HOME", home},
             {"XDG_DATA_HOME", home / ".local/share"},
             {"XDG_STATE_HOME", home / ".local/state"},
             {"XDG_CONFIG_HOME", home / ".config"},
             {"RAVELTHORN_APP_DATA_DIR", dir / "data"},
             {"RAVELTHORN_HOME", dir / "rh"}})
        env.push_back(std::string(name) + "=" + value.string());
    // The URL points at this machine and the host below ends in .invalid, a reserved name that
    // does not resolve, so neither leads to a real service.
    env.push_back("RAVELTHORN_CLOUD_API_BASE_URL=http://127.0.0.1:9");
    env.push_back("RAVELTHORN_CLOUD_WEB_HOST=cloud.invalid");

    Headless app(env, dir / "application.log");
    std::string const pid = std::to_string(app.pid());
    long const ready = status_field(pid, "VmRSS");
    std::printf("Closed sessions: %d waves of %d sessions, each streamed %d stream-json lines, then closed\n", kWaves,
                kWaveSessions, kTurnLines);
    std::printf("  application resident when ready: %7.1f MiB\n", mib(ready));
    long after_first = 0;
    long peak = 0;
    int n = 0;
    for (int wave = 1; wave <= kWaves; ++wave) {
        std::vector<std::string> ids;
        // The whole wave is created before the first prompt is sent, so that all 25 sessions are
        // open together.
        for (int i = 0; i < kWaveSessions; ++i) {
            Json created = app.call("create_session", {{"projectPath", repo.path().string()},
                                                       {"isolation", "shared"},
                                                       {"name", "wave " + std::to_string(++n)}});
            if (!created.contains("ok")) {
                std::fprintf(stderr, "create_session: %s\n", dump_json(created).c_str());
                return 1;
            }
            ids.push_back(created["ok"]["id"].get<std::string>());
        }
        // Every prompt is sent before any turn is waited for, so the turns of a wave can overlap.
        for (auto const& id : ids) {
            Json sent = app.call("send_message", {{"sessionId", id}, {"prompt", "Tell it at length"}});
            if (!sent.contains("ok")) {
                std::fprintf(stderr, "send_message: %s\n", dump_json(sent).c_str());
                return 1;
            }
        }
        app.wait_for_turns(ids);
        // Sampled once per wave, when the turns are complete and the sessions still open. A higher
        // moment during the streaming would not show.
        peak = std::max(peak, status_field(pid, "VmRSS"));
        for (auto const& id : ids) {
            Json closed = app.call("close_session", {{"sessionId", id}});
            // An answer without processClosed does not count as a close: a process left behind
            // would distort the memory read after the wave.
            if (!closed.contains("ok") || closed["ok"]["processClosed"] != true) {
                std::fprintf(stderr, "close_session: %s\n", dump_json(closed).c_str());
                return 1;
            }
        }
        long const now = status_field(pid, "VmRSS");
        // The first wave also pays for whatever is set up once, so growth is counted from here and
        // not from the ready state.
        if (wave == 1) after_first = now;
        std::printf("  after wave %d (%3d sessions closed): %7.1f MiB (%ld threads)\n", wave, n, mib(now),
                    status_field(pid, "Threads"));
    }
    long const last = status_field(pid, "VmRSS");
    // The divisor is the number of sessions after the first wave, (5 - 1) * 25 = 100. A growth of
    // 1024 kB prints as 1.0 MiB and 10 KiB per session.
    std::printf("  growth after the first wave:     %7.1f MiB (%.0f KiB per closed session; bound 16 MiB)\n",
                mib(last - after_first), static_cast<double>(last - after_first) / ((kWaves - 1) * kWaveSessions));
    std::printf("  highest at a wave's peak:        %7.1f MiB; %zu events read\n", mib(peak), app.events_seen());
    return 0;
}

}  // namespace

int main() {
    using namespace ravel;
    // The waves run first, with the application as a process of its own; the idle sessions
    // afterwards live in this process.
    if (int code = closed_session_waves(); code != 0) return code;
    spdlog::set_level(spdlog::level::warn);
    test::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "work");
    test::ScopedEnv env;
    env.set("HOME", (dir / "home").string())
        .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
        .unset("FAKE_CLAUDE_SCENARIO")
        .unset("FAKE_CLAUDE_RECORD")
        .unset("RAVELTHORN_RAW_STREAM_LOG");
    fs::path const fake = test::install_fake_claude(dir / "bin");

    // Read after the waves, so whatever they left in this process belongs to the baseline.
    long const at_start = status_field("self", "VmRSS");
    auto shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    auto db = Database::open((dir / "data" / "ravelthorn.db").string());
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
        return 1;
    }
    auto state = std::make_shared<AppState>(*db);
    shell->states().manage(state);
    long const with_state = status_field("self", "VmRSS");

    agents::claude_code::ClaudeCodeAdapter adapter;
    std::vector<std::unique_ptr<agents::AgentProcessHandle>> handles;
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
        agents::SessionConfig config;
        config.session_id = uuid_v4();
        config.project_path = (dir / "work").string();
        config.model = "claude-fake-1";
        // No approval server runs in this part; a fixed port number is passed in its place.
        auto spawned = adapter.spawn_session(app, fake.string(), 9, std::move(config));
        if (!spawned) {
            std::fprintf(stderr, "spawn: %s\n", spawned.error().message().c_str());
            return 1;
        }
        // config has been moved from, so the id is read back from the handle, before the handle
        // itself is moved below.
        ids.push_back((*spawned)->session_id());
        if (auto sent = (*spawned)->send_user_message("Say hello"); !sent) {
            std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
            return 1;
        }
        // The handles are kept so that the sessions stay open until the figures have been taken.
        handles.push_back(std::move(*spawned));
    }
    // All sessions share this one deadline. Their prompts are already out, so waiting for them in
    // order takes about as long as the slowest.
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    for (auto const& id : ids) {
        while (!turn_completed(*shell, id)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "session %s did not complete its turn\n", id.c_str());
                return 1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::this_thread::sleep_for(1s);  // idle

    // Both figures are read before the scan of /proc, whose own allocations would otherwise be
    // included.
    long const idle = status_field("self", "VmRSS");
    long const threads = status_field("self", "Threads");
    long clis = 0;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        // Only directories with purely numeric names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may exit between the listing and this read; the line is then empty and the
        // entry is skipped below.
        std::getline(stat, line);
        // The command name stands in parentheses and may itself contain blanks or parentheses, so
        // parsing starts after the last one: "12 (a) b) S 77" gives state S and parent 77.
        auto close = line.rfind(')');
        long ppid = 0;
        char state_char = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state_char, &ppid) != 2)
            continue;
        // Only direct children of this process are added up, not what they started in turn.
        if (ppid == ::getpid()) clis += status_field(name, "VmRSS");
    }

    std::printf("Claude Code sessions: %d idle (fake CLI, one turn each)\n", kSessions);
    std::printf("  resident at start:              %7.1f MiB\n", mib(at_start));
    std::printf("  with application state:         %7.1f MiB\n", mib(with_state));
    // The state's own share is taken off first: 25600 kB above with_state is 25 MiB, or 2.50 MiB
    // for each of the ten sessions.
    std::printf("  with %2d idle sessions:          %7.1f MiB (%.2f MiB per session, %ld threads)\n", kSessions,
                mib(idle), mib(idle - with_state) / kSessions, threads);
    std::printf("  the fake CLIs themselves:       %7.1f MiB (not counted above)\n", mib(clis));

    // Sessions are shut down and their handles destroyed before the pool, which they were given
    // through the command context.
    for (auto& h : handles) std::move(*h).shutdown();
    handles.clear();
    pool.shutdown();
    return 0;
}
