#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/own_files.h"
#include "project_context/storage/observations.h"
#include "storage/sqlite.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::project_context::storage {
namespace {

namespace fs = std::filesystem;

AgentObservation observation(std::string id, std::string text = "uses tabs") {
    AgentObservation o;
    o.id = std::move(id);
    o.project_key = "p";
    o.workspace_key = "w";
    o.agent_id = "claude";
    o.session_id = "s";
    o.task_outcome = "done";
    o.claim.id = "claim-" + o.id;
    o.claim.claim_type = ClaimType::Constraint;
    o.claim.claim_text = std::move(text);
    o.claim.scope.project_key = "p";
    o.claim.scope.paths = {"src/a.rs"};
    o.claim.created_at = o.claim.updated_at = "2026-01-01T00:00:00.000Z";
    o.recorded_at = "2026-01-01T00:00:00.000Z";
    return o;
}

std::vector<std::string> ids(std::vector<AgentObservation> const& records) {
    std::vector<std::string> out;
    for (auto const& r : records) out.push_back(r.id);
    return out;
}

std::string line_of(AgentObservation const& o) { return *encode_line(o) + "\n"; }

TEST(ObservationJournal, AppendCreatesAPrivateFileOfWholeMaskedLines) {
    test::TempDir dir;
    ObservationJournal journal(dir / "store" / "observations.jsonl");
    auto secret = observation("o1", "first line\nsecond token=ghp_abcdefghijklmnopqrstuvwxyz0123456789");
    secret.claim.evidence_refs.push_back(EvidenceRef{"e", "url", "https://u:pw@h/x", "a", {}, {}, {}, {}, "t", {}, {}});
    ASSERT_TRUE(journal.append(secret));
    ASSERT_TRUE(journal.append(observation("o2")));
    std::string const text = test::read_text(journal.path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find("ghp_"), std::string::npos);
    EXPECT_EQ(text.find("u:pw"), std::string::npos);
    EXPECT_EQ(secret.claim.claim_text.find("ghp_") != std::string::npos, true);  // the caller's copy is untouched
    struct stat st{};
    ASSERT_EQ(::stat(journal.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // The folder the append made where it was missing is as private as the file.
    ASSERT_EQ(::stat(journal.path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    auto read = journal.read_all();
    EXPECT_EQ(ids(read), (std::vector<std::string>{"o1", "o2"}));
    EXPECT_NE(read[0].claim.claim_text.find("first line\nsecond"), std::string::npos);
}

TEST(ObservationJournal, BadLinesCostOnlyThemselves) {
    test::TempDir dir;
    ObservationJournal journal(dir / "observations.jsonl");
    // A torn multi-byte write leaves invalid UTF-8 in one line; a crash mid
    // append leaves a line without its line feed.
    std::string text = line_of(observation("a")) + "\n   \n{broken json\n" + "{\"id\":\"caf\xC3\"}\n" +
                       line_of(observation("b")) + R"({"id":"torn","projectKey":"p")";
    test::write_text(journal.path(), text);
    EXPECT_EQ(ids(journal.read_all()), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(journal.append(observation("c")));
    EXPECT_EQ(ids(journal.read_all()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(ObservationJournal(dir / "missing.jsonl").read_all().empty());
}

// The journal is read only from the application's own file: whatever else
// stands at its name (a pipe no one writes to, records of a file outside
// reached through a link, a folder, another user's file) holds no
// observation, and is answered at once. A journal with another name too (a
// hard-link copy of the data folder) is read as it is.
TEST(ObservationJournal, AStrangerAtTheJournalsNameHoldsNoObservation) {
    test::TempDir dir;
    ObservationJournal journal(dir / "observations.jsonl");
    auto const outside = dir / "outside.jsonl";
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        fs::remove_all(journal.path());
        test::write_text(outside, line_of(observation("lent")));
        if (!c.plant(journal.path(), outside)) continue;
        auto const read = test::within_pipe_deadline(journal.path(), [&] { return journal.read_all(); });
        EXPECT_EQ(ids(read), test::is_second_name(c) ? std::vector<std::string>{"lent"} : std::vector<std::string>{});
    }
}

// An append meets a stranger at the journal's name: it is moved aside whole
// and named, never written, followed or waited on, and a new journal of the
// application's own holds the record. A compaction leaves it and fails. A
// journal with another name too keeps its records: an append takes it into
// a file of its own first, and names it; a compaction replaces it whole.
TEST(ObservationJournal, AStrangerAtTheJournalsNameIsMovedAsideByAnAppendAndLeftByACompaction) {
    test::TempDir dir;
    ObservationJournal journal(dir / "store" / "observations.jsonl", dir.path());
    auto const outside = dir / "outside.jsonl";
    std::string const lent = line_of(observation("lent")) + std::string(64, ' ') + "\n";
    for (auto const& c : test::every_file_stranger()) {
        for (bool const compacting : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compacting ? ", compacted" : ", appended to"));
            fs::remove_all(dir / "store");
            fs::remove_all(test::linked_folder(outside));
            fs::create_directories(dir / "store");
            test::write_text(outside, lent);
            if (!c.plant(journal.path(), outside)) continue;
            struct stat planted {};
            ASSERT_EQ(::lstat(journal.path().c_str(), &planted), 0);
            test::WarningCapture warnings;
            if (test::is_second_name(c)) {
                if (compacting) {
                    EXPECT_EQ(journal.compact(1), 0U);
                    EXPECT_EQ(test::read_text(journal.path()), line_of(observation("lent")));
                } else {
                    ASSERT_TRUE(journal.append(observation("o1")));
                    EXPECT_EQ(ids(journal.read_all()), (std::vector<std::string>{"lent", "o1"}));
                    EXPECT_NE(warnings.text().find(fmt::format("[project-context] The observation journal \"{}\" {}",
                                                               journal.path().string(), kTakenIntoOwnCopy)),
                              std::string::npos)
                        << warnings.text();
                }
                EXPECT_TRUE(test::moved_aside_from(journal.path()).empty());
            } else if (compacting) {
                auto compacted = test::within_pipe_deadline(journal.path(), [&] { return journal.compact(1); });
                if (compacted) EXPECT_EQ(*compacted, 0U);  // a pipe or folder holds no size to bound
                EXPECT_TRUE(test::is_planted_entry(planted, journal.path()));
            } else {
                auto appended =
                    test::within_pipe_deadline(journal.path(), [&] { return journal.append(observation("o1")); });
                ASSERT_TRUE(appended) << appended.error().message;
                EXPECT_EQ(ids(journal.read_all()), std::vector<std::string>{"o1"});
                auto const moved = test::moved_aside_from(journal.path());
                ASSERT_EQ(moved.size(), 1U);
                EXPECT_TRUE(test::is_planted_entry(planted, moved[0]));
                EXPECT_NE(warnings.text().find(c.why + std::string("; it was moved aside to")), std::string::npos)
                    << warnings.text();
            }
            EXPECT_EQ(test::read_text(outside), lent);
            EXPECT_TRUE(test::nothing_made_outside(outside));
        }
    }
}

// The journal's folder a link to a folder of the user's holding a journal,
// or exchanged with one again and again while records are appended and
// compacted: the append and the compaction are refused, the read finds
// nothing, and nothing in the user's folder changes.
TEST(ObservationJournal, AJournalFolderThatIsALinkIsNeverWrittenThrough) {
    test::TempDir dir;
    auto const store = dir / "store";
    ObservationJournal journal(store / "observations.jsonl", dir.path());
    std::map<std::string, std::string> const files{{"observations.jsonl", line_of(observation("users")) + "\n\n"}};
    {
        test::UsersFolder users(dir / "users", files);
        users.link_at(store);
        auto appended = journal.append(observation("o1"));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().message, "project context io error: " + store.string() + " is a symbolic link");
        EXPECT_FALSE(journal.compact(1));
        EXPECT_TRUE(journal.read_all().empty());
        EXPECT_TRUE(users.untouched());
    }
    fs::remove_all(dir / "users");
    fs::remove(store);
    fs::create_directories(store);
    test::UsersFolder users(dir / "users", files);
    {
        test::FolderSwapper swapper(store, users.path());
        for (int i = 0; i < 200; ++i) {
            (void)journal.append(observation(fmt::format("o{}", i)));
            (void)journal.compact(1);
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_TRUE(users.untouched());
}

TEST(ObservationJournal, CompactionKeepsTheNewestRecordsThatFit) {
    test::TempDir dir;
    ObservationJournal journal(dir / "observations.jsonl");
    std::vector<AgentObservation> records;
    for (int i = 0; i < 3; ++i) records.push_back(observation(fmt::format("o{}", i)));
    for (auto const& r : records) ASSERT_TRUE(journal.append(r));
    auto const line = line_of(records[0]).size();
    auto const size = fs::file_size(journal.path());
    EXPECT_EQ(*journal.compact(size), 0U);
    EXPECT_EQ(fs::file_size(journal.path()), size);
    EXPECT_EQ(*journal.compact(2 * line + 1), 1U);
    EXPECT_EQ(ids(journal.read_all()), (std::vector<std::string>{"o1", "o2"}));
    struct stat st{};
    ASSERT_EQ(::stat(journal.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(*journal.compact(5), 1U);  // oversized: the newest stays alone
    EXPECT_EQ(ids(journal.read_all()), std::vector<std::string>{"o2"});
    EXPECT_EQ(*ObservationJournal(dir / "none.jsonl").compact(1), 0U);
}

TEST(ObservationJournal, CompactionOfAJournalWithoutAParentIsRefused) {
    test::TempDir dir;
    auto const cwd = fs::current_path();
    fs::current_path(dir.path());
    test::write_text(dir / "observations.jsonl", line_of(observation("a")) + line_of(observation("b")));
    auto refused = ObservationJournal("observations.jsonl").compact(1);
    fs::current_path(cwd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_class, ErrorClass::InvalidPath);
    EXPECT_EQ(refused.error().message, "project context received an invalid path: journal has no parent");
}

TEST(ObservationJournal, UnreadableJournalIsNeverReplacedByCompaction) {
    test::TempDir dir;
    ObservationJournal journal(dir / "observations.jsonl");
    std::string bytes = line_of(observation("a"));
    bytes[bytes.find("uses")] = '\xFF';  // the only record is now not UTF-8
    bytes += std::string(64, '\xFE') + "\n";
    test::write_text(journal.path(), bytes);
    auto dropped = journal.compact(10);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, 0U);
    EXPECT_EQ(test::read_text(journal.path()), bytes);
}

TEST(ObservationJournal, AppendsRacingACompactionAreNeverLost) {
    test::TempDir dir;
    ObservationJournal journal(dir / "observations.jsonl");
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 40;
    std::atomic<bool> done{false};
    std::size_t dropped = 0;
    // Each pass keeps all but the oldest record or so; every record is
    // either still in the journal or counted as dropped by a compaction.
    std::thread compactor([&] {
        while (!done) {
            std::error_code ec;
            auto const size = fs::file_size(journal.path(), ec);
            if (ec || size == 0) continue;
            auto r = journal.compact(size - 1);
            ASSERT_TRUE(r.has_value());
            dropped += *r;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(journal.append(observation(fmt::format("w{}-{}", w, i))));
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    compactor.join();
    auto const records = journal.read_all();
    std::string const text = test::read_text(journal.path());
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), records.size());
    EXPECT_GT(dropped, 0U);
    EXPECT_EQ(records.size() + dropped, static_cast<std::size_t>(kWriters * kPerWriter));
}

TEST(ObservationJournal, AppendsFromManyThreadsAndAProcessAllLand) {
    test::TempDir dir;
    ObservationJournal journal(dir / "observations.jsonl");
    constexpr int kThreads = 4;
    constexpr int kPer = 50;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kPer; ++i)
            if (!journal.append(observation(fmt::format("child-{}", i), std::string(5000, 'x')))) ::_exit(1);
        ::_exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) (void)journal.append(observation(fmt::format("t{}-{}", t, i), std::string(5000, 'y')));
        });
    for (auto& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(journal.read_all().size(), static_cast<std::size_t>((kThreads + 1) * kPer));
}

// The user's hard-link copy of the folder (`cp -al`) made while appenders
// wait for the journal's lock, again and again: the append that takes the
// journal into a file of its own does so under the lock, so every record an
// append answered for is in the file at the journal's name, none left only
// in the file the other name keeps.
TEST(ObservationJournal, EveryAcceptedRecordStaysAtTheNameWhenAHardLinkCopyIsTakenMeanwhile) {
    test::TempDir dir;
    constexpr int kRounds = 12;
    constexpr int kWriters = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        fs::path const folder = dir / fmt::format("data-{}", round);
        fs::path const copy = dir / fmt::format("copy-{}", round);
        fs::create_directories(copy);
        ObservationJournal journal(folder / "observations.jsonl");
        ASSERT_TRUE(journal.append(observation(fmt::format("r{}-first", round))));
        std::atomic<int> appended{0};
        std::atomic<bool> stop{false};
        std::mutex accepted_mutex;
        std::set<std::string> accepted{fmt::format("r{}-first", round)};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; !stop; ++i) {
                    std::string const id = fmt::format("r{}-w{}-{}", round, w, i);
                    if (!journal.append(observation(id))) continue;
                    std::lock_guard lock(accepted_mutex);
                    accepted.insert(id);
                    ++appended;
                }
            });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto const until = [&](int count) {
            while (appended < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        };
        until(kWriters);
        bool const linked = ::link(journal.path().c_str(), (copy / "observations.jsonl").c_str()) == 0;
        until(appended + 2 * kWriters);
        stop = true;
        for (auto& t : writers) t.join();
        ASSERT_TRUE(linked);
        auto const read = ids(journal.read_all());
        std::set<std::string> const kept(read.begin(), read.end());
        EXPECT_EQ(kept.size(), read.size());
        std::vector<std::string> missing;
        std::set_difference(accepted.begin(), accepted.end(), kept.begin(), kept.end(), std::back_inserter(missing));
        EXPECT_TRUE(missing.empty()) << fmt::format("{} of {} accepted records missing, the first {}", missing.size(),
                                                    accepted.size(), missing.empty() ? "" : missing.front());
        struct stat st {};
        ASSERT_EQ(::stat(journal.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1U);
    }
}

TEST(ObservationJournal, InsertObservationKeepsTheFirstRowAndHashesDuplicates) {
    test::TempDir dir;
    auto db = PcDatabase::open(dir / "s.sqlite3");
    ASSERT_TRUE(db);
    auto a = observation("a", "  same text ");
    auto b = observation("b", "same text");
    ASSERT_TRUE((*db)->insert_observation(a));
    ASSERT_TRUE((*db)->insert_observation(b));
    auto changed = a;
    changed.agent_id = "other";
    ASSERT_TRUE((*db)->insert_observation(changed));
    auto conn = sqlite::Connection::open((dir / "s.sqlite3").string(), SQLITE_OPEN_READWRITE);
    auto stmt = conn->prepare(
        "SELECT COUNT(*), COUNT(DISTINCT dedupe_hash), MIN(agent_id), MIN(claim_type), MIN(journal_offset IS NULL) "
        "FROM pc_observations");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 2);
    EXPECT_EQ(stmt->column_int64(1), 1);
    EXPECT_EQ(stmt->column_text(2), "claude");
    EXPECT_EQ(stmt->column_text(3), "constraint");
    EXPECT_EQ(stmt->column_int64(4), 1);
    EXPECT_EQ(observation_dedupe_hash(a).size(), 64U);
}

}  // namespace
}  // namespace ravel::project_context::storage
