// The session lists and the transcript search at scale: 10,000 closed
// sessions over 10 projects with 20 messages each (200,000 messages). The
// live list (list_sessions over 10,000 sessions in memory), the stored rows
// (list_persisted_sessions), one project's Resume list at its largest limit
// (list_session_history) and the search of one project
// (search_session_messages), the search beside the same LIKE query on a bare
// SQLite connection to the same file, and the ownership check that the lists
// make per session.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "session/message_history.h"
#include "session/orchestration_guard.h"
#include "session/resumable_history.h"
#include "session/session_queries.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

// Measures listing and searching against one large data set that large() builds once, on first
// use. LargeSessions holds the same 10,000 sessions in two places: as closed rows with their
// messages in a database file, and as idle entries in the memory of an AppState. The benchmarks
// call the session functions on that AppState, except the bare search, which opens the file a
// second time through SQLite's own interface. The constants fix how many results each call must
// return, and a different number is reported as an error.
constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 20;
// Session i belongs to project i % 10, so every project has 1,000 sessions.
constexpr int kProjects = 10;
// "needle" is in the eighth message of every 200th session: 50 sessions, all
// of project-0.
constexpr int kNeedleEvery = 200;
// 10,000 / 200 = 50. All of them fall in project-0 only while kNeedleEvery is a multiple of
// kProjects; with 201, for example, session 201 would belong to project-1 and the searches would
// find fewer.
constexpr std::size_t kNeedleHits = kSessions / kNeedleEvery;
// Must be the text that project(0) yields.
constexpr char kSearchedProject[] = "/home/user/project-0";

// The search's own statement, as the storage layer runs it.
constexpr char kSearchSql[] =
    "SELECT sm.session_id, s.name, sm.id, sm.role, sm.content, sm.timestamp FROM session_messages sm JOIN sessions s "
    "ON sm.session_id = s.id WHERE s.project_path = ?1 AND s.status = 'closed' AND sm.content LIKE ?2 ESCAPE '\\' "
    "ORDER BY sm.timestamp DESC LIMIT ?3";

struct LargeSessions {
    ravel::test::TempDir dir;
    // Kept as a member because BM_SearchBareSqlite200k opens the same file itself. It is built
    // from dir, so it has to be declared after it.
    std::string file = (dir / "ravelthorn.db").string();
    std::shared_ptr<ravel::Database> db;
    std::unique_ptr<ravel::AppState> state;

    LargeSessions() {
        spdlog::set_level(spdlog::level::warn);
        auto opened = ravel::Database::open(file);
        if (!opened) throw std::runtime_error(opened.error().message());
        db = *opened;
        // The rows are committed before the AppState is created on this database.
        fill();
        state = std::make_unique<ravel::AppState>(db);
        // Held for the whole loop, until the constructor ends.
        auto sessions = state->sessions.lock();
        for (int i = 0; i < kSessions; ++i) {
            ravel::SessionInfo info;
            info.id = session_id(i);
            // Odd sessions are Codex and even ones Claude Code, the same split that fill() writes
            // to the agent_id column.
            info.agent_id = i % 2 ? ravel::agents::AgentId::Codex : ravel::agents::AgentId::ClaudeCode;
            info.name = "Session " + info.id;
            info.project_path = project(i);
            info.status = ravel::SessionStatus::Idle;
            info.isolation = "shared";
            sessions->insert_or_assign(info.id, std::move(info));
        }
    }

    static std::string session_id(int i) { return fmt::format("session-{:05}", i); }
    static std::string project(int i) { return fmt::format("/home/user/project-{}", i % kProjects); }

    // Every row in one transaction.
    void fill() {
        auto guard = db->lock();
        auto& conn = guard->conn();
        if (!conn.execute_batch("BEGIN")) throw std::runtime_error("BEGIN failed");
        // Both statements are prepared once and then reused with bind, run and reset for 10,000
        // sessions and 200,000 messages.
        auto session = conn.prepare(
            "INSERT INTO sessions (id, name, project_path, status, created_at, model, icon_index, cli_session_id, "
            "closed_at, had_activity, agent_id) VALUES (?1, ?2, ?3, 'closed', ?4, 'model-x', ?5, ?6, ?7, 1, ?8)");
        auto message = conn.prepare(
            "INSERT INTO session_messages (id, session_id, role, content, timestamp, sort_order) VALUES (?1, ?2, ?3, "
            "?4, ?5, ?6)");
        if (!session || !message) throw std::runtime_error("prepare failed");
        for (int i = 0; i < kSessions; ++i) {
            std::string const id = session_id(i);
            // The day stays within 1 to 28, so it exists in every month. Session 13 gets
            // 2025-02-14.
            std::string const day = fmt::format("2025-{:02}-{:02}", i % 12 + 1, i % 28 + 1);
            std::string const created = day + fmt::format("T08:{:02}:00Z", i % 60);
            // Minutes and seconds come from i, so session 3661 closes at 18:01:01. Creation at 08,
            // messages at 09 and closing at 18 keep each session's times in order.
            std::string const closed = day + fmt::format("T18:{:02}:{:02}+00:00", i / 60 % 60, i % 60);
            bool ok = session->bind_all(id, "Session " + id, project(i), created, i % 10, "cli-" + id, closed,
                                        i % 2 ? "codex" : "claude_code") &&
                      session->run() && session->reset();
            // ok ends the loop at the first failed insert, and the check after it turns the
            // failure into an exception.
            for (int m = 0; ok && m < kMessagesPerSession; ++m) {
                std::string content = fmt::format("Message {} of {}: ", m, id);
                // Fills the text up to 180 characters with one letter per message number. The
                // start "Message 7 of session-00200: " has 28 characters, so 152 times "h" follow.
                content += std::string(180 - content.size() % 180, "abcdefghij"[m % 10]);
                // Six letters replace six, so the length stays 180, and position 90 lies well
                // inside the filling.
                if (m == 7 && i % kNeedleEvery == 0) content.replace(90, 6, "needle");
                ok = message->bind_all(fmt::format("{}-m{:02}", id, m), id, m % 2 ? "assistant" : "user", content,
                                       day + fmt::format("T09:{:02}:{:02}+00:00", m, i % 60), m) &&
                     message->run() && message->reset();
            }
            if (!ok) throw std::runtime_error("insert failed");
        }
        if (!conn.execute_batch("COMMIT")) throw std::runtime_error("COMMIT failed");
    }
};

LargeSessions& large() {
    // If the constructor throws, the static stays uninitialized and the next call tries again.
    static LargeSessions fixture;
    return fixture;
}

void BM_ListSessions10k(benchmark::State& state) {
    auto& f = large();
    for (auto _ : state) {
        auto sessions = ravel::session::list_sessions(*f.state);
        // The sessions in memory must all come back, so a list that drops entries cannot pass as a
        // fast one.
        if (!sessions || sessions->size() != kSessions) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(BM_ListSessions10k)->Unit(benchmark::kMillisecond);

void BM_ListPersistedSessions10k(benchmark::State& state) {
    auto& f = large();
    for (auto _ : state) {
        auto sessions = ravel::session::list_persisted_sessions(*f.state);
        if (!sessions || sessions->size() != kSessions) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(BM_ListPersistedSessions10k)->Unit(benchmark::kMillisecond);

// The orchestration-ownership check both lists make for every session, alone,
// for each of the 10,000 ids.
void BM_OwnershipChecks10k(benchmark::State& state) {
    auto& f = large();
    for (auto _ : state) {
        int owned = 0;
        for (int i = 0; i < kSessions; ++i) {
            // The id is formatted anew for each check, so that small cost is part of the measured
            // time.
            auto check = ravel::session::is_orchestration_managed_session(*f.state, LargeSessions::session_id(i));
            if (!check) state.SkipWithError("check failed");
            // Adds 1 for a session reported as owned, and 0 both for one that is not and for a
            // failed check.
            owned += check && *check;
        }
        benchmark::DoNotOptimize(owned);
    }
}
BENCHMARK(BM_OwnershipChecks10k)->Unit(benchmark::kMillisecond);

// One project's Resume list at the limit of 100 (1,000 candidates).
void BM_ListSessionHistory10k(benchmark::State& state) {
    auto& f = large();
    for (auto _ : state) {
        auto entries = ravel::session::list_session_history(*f.state, kSearchedProject, 100);
        // project-0 has 1,000 closed sessions, so the limit of 100 must be filled completely.
        if (!entries || entries->size() != 100) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListSessionHistory10k)->Unit(benchmark::kMillisecond);

void BM_SearchSessionMessages200k(benchmark::State& state) {
    auto& f = large();
    for (auto _ : state) {
        auto hits = ravel::session::search_session_messages(*f.state, kSearchedProject, "needle");
        if (!hits || hits->size() != kNeedleHits) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SearchSessionMessages200k)->Unit(benchmark::kMillisecond);

// The same statement on a connection of its own: prepared once, bound and
// stepped per call, the six columns copied out.
void BM_SearchBareSqlite200k(benchmark::State& state) {
    auto& f = large();
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(f.file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("open failed");
        // SQLite usually hands out a connection even when opening fails, and it has to be closed
        // as well; closing a null one does nothing.
        sqlite3_close(conn);
        return;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, kSearchSql, -1, &stmt, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it must be read before the close.
        state.SkipWithError(sqlite3_errmsg(conn));
        sqlite3_close(conn);
        return;
    }
    for (auto _ : state) {
        // A statement that has been stepped must be reset before new values can be bound. On the
        // first pass this has no effect.
        sqlite3_reset(stmt);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, which is valid here because
        // both texts last as long as the program.
        sqlite3_bind_text(stmt, 1, kSearchedProject, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, "%needle%", -1, SQLITE_STATIC);
        // The limit lies above the 50 expected hits, so it does not cut the result.
        sqlite3_bind_int(stmt, 3, 100);
        std::vector<std::array<std::string, 6>> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto& row = rows.emplace_back();
            // The text pointers are valid only until the next step, so each column is copied now.
            // A NULL column would give a null pointer, which std::string cannot take; fill() binds
            // a value to all six.
            for (int c = 0; c < 6; ++c)
                row[c] = reinterpret_cast<char const*>(sqlite3_column_text(stmt, c));
        }
        if (rows.size() != kNeedleHits) state.SkipWithError("bare search failed");
        benchmark::DoNotOptimize(rows);
    }
    // Comes before the close, because sqlite3_close refuses a connection that still has open
    // statements.
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
}
BENCHMARK(BM_SearchBareSqlite200k)->Unit(benchmark::kMillisecond);

}  // namespace
