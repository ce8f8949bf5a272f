// The session listing over 100 and 1,000 sessions (the stored rows, and the
// session commands' generic listing and Resume list over them), the transcript
// search of one project, the load of a 5,000-message transcript, and the whole
// start-up of the headless harness from exec to its ready line (a first start,
// and a start over an existing database).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "session/message_history.h"
#include "session/resumable_history.h"
#include "session/session_queries.h"
#include "storage/database.h"
#include "storage/session_messages.h"
#include "storage/session_queries.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<ravel::Database> open_or_throw(fs::path const& file) {
    auto db = ravel::Database::open(file.string());
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
}

// `count` closed sessions over 7 projects, every fourth with 20 messages (the
// eighth of each says "needle" in the middle), written in one transaction.
std::shared_ptr<ravel::Database> sessions_database(ravel::test::TempDir const& dir, int count) {
    auto db = open_or_throw(dir.path() / "ravelthorn.db");
    auto guard = db->lock();
    auto& conn = guard->conn();
    (void)conn.execute_batch("BEGIN");
    auto session = conn.prepare(
        "INSERT INTO sessions (id, name, project_path, status, created_at, model, icon_index, cli_session_id, "
        "closed_at, had_activity) VALUES (?1, ?2, ?3, 'closed', ?4, 'model-x', ?5, ?6, ?7, 1)");
    auto message = conn.prepare(
        "INSERT INTO session_messages (id, session_id, role, content, timestamp, sort_order) VALUES (?1, ?2, 'user', "
        "?3, '2025-01-01T00:00:00+00:00', ?4)");
    for (int i = 0; i < count; ++i) {
        auto id = fmt::format("session-{:05}", i);
        (void)session->bind_all(id, "Session " + id, fmt::format("/home/user/project-{}", i % 7),
                                fmt::format("2025-01-{:02}T10:{:02}:00+00:00", i % 28 + 1, i % 60), i % 10,
                                "cli-" + id, fmt::format("2025-02-{:02}T10:00:00+00:00", i % 28 + 1));
        (void)session->run();
        (void)session->reset();
        for (int m = 0; i % 4 == 0 && m < 20; ++m) {
            std::string content(200, 'x');
            if (m == 7) content.replace(97, 6, "needle");
            (void)message->bind_all(fmt::format("{}-m{}", id, m), id, content, m);
            (void)message->run();
            (void)message->reset();
        }
    }
    (void)conn.execute_batch("COMMIT");
    return db;
}

// One database of `count` sessions per count, built on first use, with an
// application state around it.
struct SessionsFixture {
    std::unique_ptr<ravel::test::TempDir> dir;
    std::shared_ptr<ravel::Database> db;
    std::unique_ptr<ravel::AppState> state;
};
SessionsFixture& sessions_fixture(int count) {
    static std::map<int, SessionsFixture> cache;
    auto& entry = cache[count];
    if (!entry.db) {
        entry.dir = std::make_unique<ravel::test::TempDir>();
        entry.db = sessions_database(*entry.dir, count);
        entry.state = std::make_unique<ravel::AppState>(entry.db);
    }
    return entry;
}

void BM_ListSessions(benchmark::State& state) {
    int const count = static_cast<int>(state.range(0));
    auto& fixture = sessions_fixture(count);
    for (auto _ : state) {
        auto sessions = ravel::list_sessions(*fixture.db);
        if (!sessions || sessions->size() != static_cast<std::size_t>(count)) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(sessions);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListSessions)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// list_persisted_sessions: the rows, then the orchestration-ownership check of
// each one.
void BM_ListPersistedGenericSessions(benchmark::State& state) {
    int const count = static_cast<int>(state.range(0));
    auto& fixture = sessions_fixture(count);
    for (auto _ : state) {
        auto sessions = ravel::session::list_persisted_sessions(*fixture.state);
        if (!sessions || sessions->size() != static_cast<std::size_t>(count)) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(sessions);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListPersistedGenericSessions)->Arg(1000)->Unit(benchmark::kMicrosecond);

// list_recent_sessions at its largest limit (100 entries, each with its
// changelog summary) over 1,000 sessions.
void BM_ListRecentSessions(benchmark::State& state) {
    auto& fixture = sessions_fixture(1000);
    for (auto _ : state) {
        auto entries = ravel::session::list_recent_sessions(*fixture.state, 100);
        if (!entries || entries->size() != 100) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListRecentSessions)->Unit(benchmark::kMicrosecond);

// search_session_messages in one of 7 projects of 1,000 sessions (5,000
// messages in all; 36 hits in the project).
void BM_SearchTranscripts(benchmark::State& state) {
    auto& fixture = sessions_fixture(1000);
    for (auto _ : state) {
        auto hits = ravel::session::search_session_messages(*fixture.state, "/home/user/project-0", "needle");
        if (!hits || hits->size() != 36) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SearchTranscripts)->Unit(benchmark::kMicrosecond);

// 5,000 messages of 300 to 500 bytes, every other one with 100 bytes of
// thinking text.
void BM_LoadTranscript5000(benchmark::State& state) {
    static ravel::test::TempDir dir;
    static std::shared_ptr<ravel::Database> db = [] {
        auto opened = open_or_throw(dir.path() / "ravelthorn.db");
        {
            auto guard = opened->lock();
            (void)guard->conn().execute_batch(
                "INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s', 's', '/p', 't')");
        }
        std::vector<ravel::SessionMessageRow> messages;
        for (int m = 0; m < 5000; ++m)
            messages.push_back({fmt::format("m{:05}", m), "s", m % 2 ? "assistant" : "user",
                                std::string(300 + m % 200, 'a'), "2025-01-01T00:00:00+00:00",
                                m % 2 ? std::optional<std::string>(std::string(100, 't')) : std::nullopt, m, 0,
                                std::nullopt});
        if (auto saved = ravel::save_session_messages(*opened, "s", messages); !saved)
            throw std::runtime_error(saved.error().message());
        return opened;
    }();
    for (auto _ : state) {
        auto loaded = ravel::load_session_messages(*db, "s");
        if (!loaded || loaded->size() != 5000) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadTranscript5000)->Unit(benchmark::kMillisecond);

// Starts the headless harness with HOME and the data directory inside dir,
// returns once it printed its ready line, then closes its input and reaps it.
double start_until_ready(fs::path const& data_dir, fs::path const& home) {
    fs::path const bin = fs::read_symlink("/proc/self/exe").parent_path() / "ravelthorn-headless";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("RAVELTHORN_APP_DATA_DIR=")) continue;
        env_strings.push_back(kv);
    }
    env_strings.push_back("HOME=" + home.string());
    env_strings.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env_strings.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    env_strings.push_back("RAVELTHORN_APP_DATA_DIR=" + data_dir.string());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string bin_text = bin.string();
    char* argv[] = {bin_text.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, bin_text.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");

    std::string seen;
    char buf[4096];
    bool ready = false;
    while (!ready) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) break;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        ready = seen.find("{\"ready\":true}\n") != std::string::npos;
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(in[1]);
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ready) throw std::runtime_error("the harness never became ready");
    return elapsed;
}

// Arg 0: a first start (no database yet); arg 1: a start over an existing one.
void BM_StartupToReady(benchmark::State& state) {
    ravel::test::TempDir dir;
    bool const reuse = state.range(0) == 1;
    int run = 0;
    if (reuse) start_until_ready(dir.path() / "data", dir.path() / "home");
    for (auto _ : state) {
        fs::path data = dir.path() / (reuse ? std::string("data") : "data" + std::to_string(run++));
        state.SetIterationTime(start_until_ready(data, dir.path() / "home"));
    }
}
BENCHMARK(BM_StartupToReady)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
