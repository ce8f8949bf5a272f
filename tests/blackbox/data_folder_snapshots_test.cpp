// The data folder copied as snapshot tools copy it (`cp -al`: every file a
// second name of the one in the folder), after a kill or while the
// application runs. The write-ahead log with committed frames and a hot
// journal keep what their database needs: the copy and the original, each
// started, show what plain SQLite shows on a true copy (a twin), the backup
// never takes a torn database, the other folder keeps its files as they
// were, and the exit stays clean where the last close meets a file with a
// second name. So do the application's other files: the project-context
// store and its journal, the key of the stored API keys and the record of a
// git write a kill cut short work in both folders as in the twin. A copy
// started while the original still writes never takes bytes the original
// is writing: it stops naming the original, or holds every write
// acknowledged before it was made; the original loses nothing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/app_info.h"
#include "core/text.h"
#include "json/json.h"
#include "process/subprocess.h"
#include "project_context/storage/observations.h"
#include "storage/sqlite.h"
#include "support/fs_personality.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/project_context_store.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// The guides' rows as plain SQLite reads the database in folder (opened
// read-write, so a hot journal is rolled back as SQLite does), in order.
std::vector<std::string> plain_guides(fs::path const& folder, std::string const& file = "ravelthorn.db") {
    auto conn = sqlite::Connection::open((folder / file).string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(conn) << conn.error().message;
    std::vector<std::string> out;
    if (!conn) return out;
    auto stmt = conn->prepare("SELECT project_path || '=' || data_json FROM implementation_guides ORDER BY project_path");
    EXPECT_TRUE(stmt) << stmt.error().message;
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
    return out;
}

// SQLite's integrity check of the database in folder: "ok" when sound.
std::string plain_integrity(fs::path const& folder, std::string const& file = "ravelthorn.db") {
    auto conn = sqlite::Connection::open((folder / file).string(), SQLITE_OPEN_READONLY);
    if (!conn) return conn.error().message;
    auto stmt = conn->prepare("PRAGMA integrity_check");
    if (!stmt || !stmt->step().value_or(false)) return "no answer";
    return stmt->column_text(0);
}

// cp with the flag given ("-a" a true copy, "-al" every file a second name).
void copy_folder(fs::path const& from, fs::path const& to, std::string const& flag) {
    auto run = run_with_deadline({.argv = {"cp", flag, from.string(), to.string()}}, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->status.success()) << run->stderr_text;
}

std::string guide_path(int n) { return fmt::format("/p/{:03}", n); }

// The one number a query of plain SQLite on the database at path answers;
// -1 where it answers none.
std::int64_t plain_number(fs::path const& path, std::string const& sql) {
    auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READONLY);
    if (!conn) return -1;
    auto stmt = conn->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0);
}

struct DataFolderSnapshots : ::testing::Test {
    TempDir dir;
    fs::path const data = dir / "data";
    fs::path const copy = dir / "copy";
    fs::path const twin = dir / "twin";

    Harness::Options options(fs::path const& folder) {
        return {.data_dir = folder, .home = dir / ("home-" + folder.filename().string())};
    }
    std::string log_text(fs::path const& folder) {
        return read_text(dir / ("home-" + folder.filename().string()) / ".local/state" /
                         std::string(kAppIdentifier) / "logs/ravelthorn.log");
    }
    // The guide of project n as load_guide answers it in h: its data, or
    // "null".
    static std::string loaded(Harness& h, int n) {
        auto const reply = h.call("load_guide", {{"projectPath", guide_path(n)}});
        if (!reply.contains("ok")) return reply.dump();
        return reply["ok"].is_null() ? "null" : reply["ok"]["dataJson"].get<std::string>();
    }
    // Starts folder, answers load_guide for projects 1..count as
    // "{path}={data}" (what plain_guides lists), and ends it cleanly.
    std::vector<std::string> started_guides(fs::path const& folder, int count) {
        Harness h(options(folder));
        std::vector<std::string> out;
        for (int n = 1; n <= count; ++n)
            if (std::string const data = loaded(h, n); data != "null") out.push_back(guide_path(n) + "=" + data);
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
        return out;
    }
};

// What the database file and its log hold after two runs: kCheckpointed
// guides written by a run that ended cleanly (in the file), then
// kInTheLog more by a run killed with them in its log.
constexpr int kCheckpointed = 60;
constexpr int kInTheLog = 5;

TEST_F(DataFolderSnapshots, ALogsCommittedFramesAreKeptWhereItHasASecondName) {
    for (bool const killed : {false, true}) {
        Harness h(options(data));
        int const first = killed ? kCheckpointed + 1 : 1;
        int const last = killed ? kCheckpointed + kInTheLog : kCheckpointed;
        for (int n = first; n <= last; ++n) {
            auto const saved = h.call("save_guide", {{"projectPath", guide_path(n)},
                                                     {"dataJson", fmt::format("saved {} {:x>2000}", n, "")}});
            ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        }
        if (killed)
            EXPECT_EQ(h.signal_and_wait(SIGKILL), 128 + SIGKILL);
        else
            EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    struct stat wal {};
    ASSERT_EQ(::stat((data / "ravelthorn.db-wal").c_str(), &wal), 0);
    ASSERT_GT(wal.st_size, 0);
    copy_folder(data, twin, "-a");
    copy_folder(data, copy, "-al");
    std::vector<std::string> const want = plain_guides(twin);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kCheckpointed + kInTheLog));

    // The copy starts first and writes, then the original starts, as the
    // user would: neither sees the other's writes, and both are sound.
    {
        Harness h(options(copy));
        std::vector<std::string> shown;
        for (int n = 1; n <= kCheckpointed + kInTheLog; ++n)
            if (std::string const data = loaded(h, n); data != "null") shown.push_back(guide_path(n) + "=" + data);
        EXPECT_EQ(shown, want);
        for (int n = 1; n <= kCheckpointed / 2; ++n)
            EXPECT_TRUE(h.call("delete_guides_for_project_cmd", {{"projectPath", guide_path(n)}}).contains("ok"));
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    for (char const* name : {"ravelthorn.db", "ravelthorn.db-wal"})
        EXPECT_NE(log_text(copy).find(fmt::format(
                      "[database] SQLite's file \"{}\" has another name too; its bytes were copied into a file of the "
                      "application's own, which took its name, and the other name keeps its file as it was",
                      (copy / name).string())),
                  std::string::npos)
            << name << "\n" << log_text(copy);
    // The backup made at the copy's start holds the log's frames too.
    EXPECT_EQ(plain_guides(copy, "ravelthorn.db.backup"), want);
    EXPECT_EQ(started_guides(data, kCheckpointed + kInTheLog), want);
    EXPECT_EQ(plain_guides(data), want);
    EXPECT_EQ(plain_guides(copy), std::vector<std::string>(want.begin() + kCheckpointed / 2, want.end()));
    for (fs::path const& folder : {data, copy}) {
        SCOPED_TRACE(folder.filename().string());
        EXPECT_EQ(plain_integrity(folder), "ok");
    }
}

// A transaction of the user's sqlite3, in journal mode DELETE, killed half
// written: the database file holds some of its pages and the journal what
// they were.
void leave_hot_journal(fs::path const& db, int rows) {
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
        if (!conn) ::_exit(2);
        if (!conn->execute_batch("PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN;")) ::_exit(3);
        for (int n = 1; n <= rows; ++n)
            if (!conn->execute_batch(fmt::format("UPDATE implementation_guides SET data_json = 'torn {0}' || "
                                                 "printf('%.2000c', 'x') WHERE project_path = '{1}'",
                                                 n, guide_path(n))))
                ::_exit(4);
        ::_exit(0);  // no commit, no close: the journal stays hot
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DataFolderSnapshots, AHotJournalWithASecondNameIsRolledBackAndNeverBackedUp) {
    constexpr int kGuides = 200;
    {
        Harness h(options(data));
        ASSERT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    {
        auto conn = sqlite::Connection::open((data / "ravelthorn.db").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=DELETE; BEGIN;"));
        for (int n = 1; n <= kGuides; ++n)
            ASSERT_TRUE(conn->execute_batch(
                fmt::format("INSERT INTO implementation_guides (id, project_path, data_json, created_at, updated_at) "
                            "VALUES ('g{0}', '{1}', 'committed {0}', 't', 't')",
                            n, guide_path(n))));
        ASSERT_TRUE(conn->execute_batch("COMMIT;"));
    }
    {
        // Its start backs up the committed guides.
        Harness h(options(data));
        ASSERT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    leave_hot_journal(data / "ravelthorn.db", kGuides);
    struct stat journal {};
    ASSERT_EQ(::stat((data / "ravelthorn.db-journal").c_str(), &journal), 0);
    ASSERT_GT(journal.st_size, 0);
    copy_folder(data, twin, "-a");
    copy_folder(data, copy, "-al");
    std::vector<std::string> const want = plain_guides(twin);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kGuides));
    ASSERT_EQ(want.front(), guide_path(1) + "=committed 1");

    ASSERT_EQ(plain_guides(data, "ravelthorn.db.backup"), want);

    // The backup keeps the committed guides (the torn database is never
    // copied over it), and each start rolls the journal back.
    EXPECT_EQ(started_guides(copy, kGuides), want);
    EXPECT_EQ(plain_guides(copy, "ravelthorn.db.backup"), want);
    EXPECT_EQ(started_guides(data, kGuides), want);
    for (fs::path const& folder : {data, copy}) {
        SCOPED_TRACE(folder.filename().string());
        EXPECT_EQ(plain_guides(folder), want);
        EXPECT_EQ(plain_integrity(folder), "ok");
        EXPECT_EQ(plain_guides(folder, "ravelthorn.db.backup"), want);
    }
}

// The inode at path (0 where nothing stands there).
ino_t inode_of(fs::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the original saves as guide n while a copy is started beside it.
std::string written(int n) { return fmt::format("written {} {:y>2000}", n, ""); }

// The original saves guides in a loop; its folder is copied by hard links
// and the copy started beside it. The copy's first exchange of names (where
// a take-over by copy puts its first copy in place) is held until the
// original has written more than its log holds before it is checkpointed,
// and begun the log again: a copy taken without SQLite's lock then lacks
// what the log held when the database file was copied.
TEST_F(DataFolderSnapshots, ACopyStartedWhileTheOriginalWritesNeverTakesWhatIsBeingWritten) {
    constexpr int kBeforeTheCopy = 150;
    Harness original(options(data));
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> checkpoint_asked{false};
    std::atomic<int> checkpointed_before{0};  // the small write that followed the large one
    std::thread writer([&] {
        for (int n = 1; !stop.load(); ++n) {
            if (checkpoint_asked.exchange(false)) {
                auto const large = original.call(
                    "save_guide", {{"projectPath", "/large"}, {"dataJson", std::string(std::size_t{5} << 20, 'l')}},
                    std::chrono::seconds(60));
                if (!large.contains("ok")) {
                    ADD_FAILURE() << "the original refused the large write: " << large.dump().substr(0, 300);
                    return;
                }
                checkpointed_before.store(n);
            }
            auto const saved = original.call("save_guide", {{"projectPath", guide_path(n)}, {"dataJson", written(n)}});
            if (!saved.contains("ok")) {
                ADD_FAILURE() << "the original refused write " << n << ": " << saved.dump();
                return;
            }
            acknowledged.store(n);
        }
    });
    auto const wait_until = [](auto&& done, std::chrono::seconds limit) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    ASSERT_TRUE(wait_until([&] { return acknowledged.load() >= kBeforeTheCopy; }, std::chrono::seconds(60)));
    int const before = acknowledged.load();
    copy_folder(data, copy, "-al");

    fs::path const gate = dir / "gate";
    Harness::Options started = options(copy);
    started.wait_ready = false;
    started.env = FsPersonality{copy, "exchange-gate"}.env();
    started.env["RAVEL_FS_PERSONALITY_GATE"] = gate.string();
    Harness copied(started);
    int exit_code = -1;
    bool ready = false;
    bool const settled = wait_until(
        [&] {
            if (fs::exists(gate.string() + ".reached")) return true;
            exit_code = copied.wait_exit(std::chrono::milliseconds(10));
            if (exit_code == -1) ready = copied.wait_for([](Json const& line) { return line.contains("ready"); },
                                                         std::chrono::milliseconds(10))
                                             .has_value();
            return exit_code != -1 || ready;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(settled);
    if (exit_code == -1 && !ready) {
        // Held at its first exchange: the original checkpoints its log and
        // begins it again (unless the copy holds SQLite's lock meanwhile),
        // then the copy goes on.
        checkpoint_asked.store(true);
        (void)wait_until(
            [&] {
                int const at = checkpointed_before.load();
                return at > 0 && acknowledged.load() >= at;
            },
            std::chrono::seconds(10));
        write_text(gate, "");
        ready = copied.wait_for([](Json const& line) { return line.contains("ready"); }).has_value();
        if (!ready) exit_code = copied.wait_exit(std::chrono::seconds(30));
    }
    if (ready) {
        // Taken over: every write acknowledged before the copy is there.
        int missing = 0;
        for (int n = 1; n <= before; ++n)
            if (loaded(copied, n) != written(n)) ++missing;
        EXPECT_EQ(missing, 0) << "of " << before;
        EXPECT_EQ(copied.close_and_wait(), 0) << copied.stderr_text();
    } else {
        // Refused, naming the original; the copy's names still share its
        // files.
        EXPECT_EQ(exit_code, 1);
        EXPECT_NE(copied.stderr_text().find(fmt::format(
                      "FATAL: Cannot initialize database at {0}: SQLite's file {0} has another name too, under which "
                      "another process (pid {1}) has the database open. Nothing was changed; the database can be "
                      "opened once that process has ended.\n",
                      debug_quote((copy / "ravelthorn.db").native()), original.pid())),
                  std::string::npos)
            << copied.stderr_text();
        EXPECT_EQ(inode_of(copy / "ravelthorn.db"), inode_of(data / "ravelthorn.db"));
    }
    EXPECT_EQ(plain_integrity(copy), "ok");
    stop.store(true);
    writer.join();

    // The original keeps every write it acknowledged.
    int const total = acknowledged.load();
    int missing = 0;
    for (int n = 1; n <= total; ++n)
        if (loaded(original, n) != written(n)) ++missing;
    EXPECT_EQ(missing, 0) << "of " << total;
    EXPECT_EQ(original.close_and_wait(), 0) << original.stderr_text();
    EXPECT_EQ(plain_integrity(data), "ok");
}

TEST_F(DataFolderSnapshots, TheExitIsCleanWhereTheLastCloseMeetsASecondName) {
    Harness h(options(data));
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(h.call("save_guide", {{"projectPath", guide_path(n)}, {"dataJson", "before"}}).contains("ok"));
    copy_folder(data, copy, "-al");
    for (int n = 4; n <= 6; ++n)
        ASSERT_TRUE(h.call("save_guide", {{"projectPath", guide_path(n)}, {"dataJson", "after"}}).contains("ok"));
    EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    EXPECT_NE(log_text(data).find(fmt::format("[database] SQLite's file \"{}\" has another name too; it was moved "
                                              "aside to",
                                              (data / "ravelthorn.db-wal").string())),
              std::string::npos)
        << log_text(data);
    std::vector<std::string> want;
    for (int n = 1; n <= 6; ++n) want.push_back(guide_path(n) + "=" + (n <= 3 ? "before" : "after"));
    EXPECT_EQ(plain_guides(data), want);
    EXPECT_EQ(started_guides(data, 6), want);
}

// The names in folder's journal of git writes.
std::vector<std::string> write_records(fs::path const& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(folder / "git-write-intents", ec)) out.push_back(e.path().filename());
    return out;
}

// An agent's observation of the project, as the journal keeps it.
project_context::AgentObservation observation(std::string const& project_key, std::string id) {
    project_context::AgentObservation o;
    o.id = std::move(id);
    o.project_key = project_key;
    o.agent_id = "claude";
    o.session_id = "s";
    o.task_outcome = "done";
    o.claim.id = "claim-" + o.id;
    o.claim.claim_type = project_context::ClaimType::Constraint;
    o.claim.claim_text = "the tests run with " + o.id;
    o.claim.scope.project_key = project_key;
    o.claim.scope.paths = {"src/a.txt"};
    o.claim.created_at = o.claim.updated_at = "2026-01-01T00:00:00.000Z";
    o.recorded_at = "2026-01-01T00:00:00.000Z";
    return o;
}

// What a start of a data folder shows of its own files.
struct Shown {
    Json keys;                         // the API keys get_settings answers
    bool stored = false;               // whether a new key could be stored
    std::int64_t observations = 0;     // in the store once it is opened
    std::int64_t rebuilt = 0;          // in the store rebuilt from its journal
    bool quarantined = false;          // whether the store was set aside as damaged
    std::vector<std::string> records;  // of git writes, once started
    bool recovered = false;            // whether the log tells the cut write's recovery
    bool operator==(Shown const&) const = default;
};

void PrintTo(Shown const& s, std::ostream* os) {
    *os << "{keys " << s.keys.dump() << ", stored " << s.stored << ", observations " << s.observations
        << ", rebuilt " << s.rebuilt << ", quarantined " << s.quarantined << ", records "
        << ::testing::PrintToString(s.records) << ", recovered " << s.recovered << "}";
}

// A stopped data folder holding the project-context store of a repository
// with its journal of two observations (both in the store too), an API key
// stored with update_settings, and the record of a branch's creation with
// a switch that a kill cut short (git made the branch, nothing switched to
// it), copied by hard links and truly (the twin). Each folder is started in
// turn: the copy, the original, the twin. Each shows what the twin shows:
// the keys read and a new one stored, the store opened as it is with both
// observations and never quarantined, its journal read by a rebuild, and
// the write recovered; a folder not started yet keeps its files as they were.
TEST_F(DataFolderSnapshots, EveryOwnFileWorksInBothFoldersOfAHardLinkCopy) {
    GitRepo repo(dir / "repo");
    for (int n = 1; n <= 6; ++n) repo.write(fmt::format("src/{}.txt", n), fmt::format("file {}\n", n));
    repo.commit_all("six files");
    std::string const project = repo.path().string();
    fs::create_directories(data);
    write_text(data / "settings.json", dump_json(Json{{"projectContext", {{"enabled", true}}}}));

    auto const activate = [&](Harness& h) {
        ASSERT_TRUE(h.call("project_context_activate_project", {{"projectPath", project}}).contains("ok"));
        ASSERT_TRUE(h.wait_for(
            [](Json const& j) {
                return j.value("event", "") == "project-context-status-changed" && j["payload"]["stage"] == "complete";
            },
            std::chrono::seconds(60)))
            << h.stderr_text();
    };
    // A rebuild of the store from its journal, waited for.
    auto const rebuild = [&](Harness& h) {
        auto const job = h.call("project_context_rebuild", {{"projectPath", project}});
        ASSERT_TRUE(job["ok"].is_string()) << job.dump();
        ASSERT_TRUE(h.wait_for(
            [&](Json const& j) {
                return j.value("event", "") == "project-context-status-changed" &&
                       j["payload"]["jobId"] == job["ok"] && j["payload"]["stage"] == "complete";
            },
            std::chrono::seconds(60)))
            << h.stderr_text();
    };
    auto const observations_in = [](fs::path const& folder) {
        return plain_number(project_context_store(folder) / "project-context.sqlite3", "SELECT COUNT(*) FROM pc_observations");
    };

    {
        Harness h(options(data));
        Json settings = h.call("get_settings")["ok"];
        settings["apiKeys"] = {{"anthropic", "sk-ant-first"}};
        ASSERT_TRUE(h.call("update_settings", {{"settings", settings}}).contains("ok"));
        activate(h);
        ASSERT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    fs::path const store = project_context_store(data);
    ASSERT_FALSE(store.empty());
    std::string const project_key = store.filename();
    project_context::storage::ObservationJournal const journal(store / "observations.jsonl", data);
    for (char const* id : {"o1", "o2"}) ASSERT_TRUE(journal.append(observation(project_key, id)));
    {
        Harness h(options(data));
        activate(h);
        rebuild(h);
        ASSERT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    ASSERT_EQ(observations_in(data), 2);
    {
        // The repository's hook kills the application once its creation of
        // the branch "held" is prepared; git goes on and makes the branch.
        fs::path const pid_file = dir / "application.pid";
        fs::path const hook = repo.path() / ".git" / "hooks" / "reference-transaction";
        write_text(hook, fmt::format("#!/bin/sh\n"
                                     "if [ \"$1\" = prepared ] && grep -q ' refs/heads/held$'; then\n"
                                     "  kill -KILL \"$(cat '{}')\"\n"
                                     "fi\n"
                                     "exit 0\n",
                                     pid_file.string()));
        fs::permissions(hook, fs::perms::owner_all);
        Harness h(options(data));
        write_text(pid_file, std::to_string(h.pid()));
        h.send_line(Json{{"id", 900},
                         {"cmd", "create_branch_guarded"},
                         {"args",
                          {{"projectPath", project},
                           {"name", "held"},
                           {"fromRef", nullptr},
                           {"checkout", true},
                           {"expectedStartSha", repo.git({"rev-parse", "HEAD"})}}}}
                        .dump());
        ASSERT_EQ(h.wait_exit(std::chrono::seconds(60)), 128 + SIGKILL) << h.stderr_text();
        ASSERT_TRUE(eventually(
            [&] {
                return repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/held"}).code == 0 &&
                       !fs::exists(repo.path() / ".git" / "refs" / "heads" / "held.lock");
            },
            std::chrono::seconds(60)));
        fs::remove(hook);
    }
    std::vector<std::string> const records = write_records(data);
    ASSERT_EQ(records.size(), 1u);
    copy_folder(data, twin, "-a");
    copy_folder(data, copy, "-al");

    auto const start = [&](fs::path const& folder) {
        SCOPED_TRACE(folder.filename().string());
        Shown shown;
        Harness h(options(folder));
        Json settings = h.call("get_settings")["ok"];
        shown.keys = settings["apiKeys"];
        settings["apiKeys"]["openai"] = "sk-openai-second";
        auto const stored = h.call("update_settings", {{"settings", settings}});
        shown.stored = stored.contains("ok");
        EXPECT_TRUE(shown.stored) << stored.dump();
        if (shown.stored) {
            EXPECT_EQ(h.call("get_settings")["ok"]["apiKeys"].size(), 2u);
        }
        activate(h);
        shown.observations = observations_in(folder);
        rebuild(h);
        shown.rebuilt = observations_in(folder);
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
        std::string const log = log_text(folder);
        shown.quarantined = log.find("quarantined project-context.sqlite3") != std::string::npos ||
                            fs::exists(project_context_store(folder) / "diagnostics");
        shown.records = write_records(folder);
        shown.recovered = log.find("the creation of branch held in") != std::string::npos;
        EXPECT_EQ(log.find("is no record of a Git write"), std::string::npos) << log;
        return shown;
    };
    // The files of the original that a start of the copy must leave as the
    // twin holds them.
    std::vector<fs::path> const kept = {".zq.key", "settings.json", fs::path("git-write-intents") / records[0],
                                        fs::relative(store, data) / "observations.jsonl",
                                        fs::relative(store, data) / "project-context.sqlite3"};

    Shown const in_copy = start(copy);
    for (auto const& file : kept) EXPECT_EQ(read_text(data / file), read_text(twin / file)) << file;
    Shown const in_data = start(data);
    Shown const in_twin = start(twin);
    Shown const want{Json{{"anthropic", "sk-ant-first"}}, true, 2, 2, false, {}, true};
    EXPECT_EQ(in_twin, want);
    EXPECT_EQ(in_copy, in_twin);
    EXPECT_EQ(in_data, in_twin);
    EXPECT_FALSE(repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/held"}).code == 0);
    // The first folder started took the store into a file of its own.
    EXPECT_NE(log_text(copy).find(fmt::format("[project-context] SQLite's file \"{}\" has another name too; its bytes "
                                              "were copied into a file of the application's own",
                                              (project_context_store(copy) / "project-context.sqlite3").string())),
              std::string::npos)
        << log_text(copy);
}

}  // namespace
}  // namespace ravel::test
