// The observation journal has a second name (the user's hard link into
// another folder, as `cp -al` leaves it), and the application is killed
// while it takes the journal into a file of its own, with the copy written
// whole beside the journal but not yet at its name. The next start removes
// that stranded copy once its maker is proven gone; the journal keeps every
// record, the other folder's file keeps every byte, and a further start
// changes nothing.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "project_context/storage/observations.h"
#include "support/fs_personality.h"
#include "support/harness.h"
#include "support/killed_instance.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProjectKey = "0123456789abcdef";

project_context::AgentObservation observation(std::string id) {
    project_context::AgentObservation o;
    o.id = std::move(id);
    o.project_key = std::string(kProjectKey);
    o.agent_id = "claude";
    o.session_id = "s";
    o.task_outcome = "done";
    o.claim.id = "claim-" + o.id;
    o.claim.claim_type = project_context::ClaimType::Constraint;
    o.claim.claim_text = "the tests run with " + o.id + std::string(400, '.');
    o.claim.scope.project_key = std::string(kProjectKey);
    o.claim.scope.paths = {"src/a.txt"};
    o.claim.created_at = o.claim.updated_at = "2026-01-01T00:00:00.000Z";
    o.recorded_at = "2026-01-01T00:00:00.000Z";
    return o;
}

// The append that takes the journal into its own copy, in a process of its
// own held at the copy's exchange and killed there. Skipped unless started
// by the test below.
TEST(JournalCopyAfterKill, AppendKilledAtTheCopysExchange) {
    char const* data = std::getenv("RAVEL_KILLED_JOURNAL_DATA");
    char const* gate = std::getenv("RAVEL_FS_PERSONALITY_GATE");
    if (!data || !gate) GTEST_SKIP() << "started only by the kill test";
    fs::path const reached = std::string(gate) + ".reached";
    std::thread([reached] {
        while (!fs::exists(reached)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::raise(SIGKILL);
    }).detach();
    project_context::storage::ObservationJournal const journal(
        fs::path(data) / "project-context/v1" / std::string(kProjectKey) / "observations.jsonl", data);
    (void)journal.append(observation("killed"));
    ADD_FAILURE() << "the append was never held at its exchange";
}

TEST(JournalCopyAfterKill, TheStrandedCopyIsSweptByTheNextStartAndTheOtherFolderKeepsItsFile) {
    TempDir dir;
    fs::path const data = dir / "data";
    fs::path const store = data / "project-context/v1" / std::string(kProjectKey);
    fs::path const other = dir / "other";
    fs::create_directories(store);
    fs::create_directories(other);
    project_context::storage::ObservationJournal const journal(store / "observations.jsonl", data);
    for (int n = 0; n < 2000; ++n) ASSERT_TRUE(journal.append(observation(fmt::format("o{}", n))));
    ASSERT_EQ(::link((store / "observations.jsonl").c_str(), (other / "observations.jsonl").c_str()), 0);
    std::string const before = read_text(other / "observations.jsonl");

    auto personality = FsPersonality{store, "exchange-gate"}.env();
    std::vector<std::string> env{"RAVEL_KILLED_JOURNAL_DATA=" + data.string(),
                                 "RAVEL_FS_PERSONALITY_GATE=" + (dir / "gate").string()};
    for (auto const& [name, value] : personality) env.push_back(name + "=" + value);
    ASSERT_TRUE(run_killed_instance("JournalCopyAfterKill.AppendKilledAtTheCopysExchange", env));
    auto const stranded = temporaries_in(store);
    ASSERT_EQ(stranded.size(), 1u);
    EXPECT_EQ(temporary_subject(*stranded.begin()), std::optional<std::string>("observations.jsonl"));
    EXPECT_EQ(fs::file_size(store / *stranded.begin()), before.size());

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Harness h({.data_dir = data, .home = dir / "home"});
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
        EXPECT_TRUE(temporaries_in(store).empty());
        EXPECT_EQ(read_text(store / "observations.jsonl"), before);
        EXPECT_EQ(read_text(other / "observations.jsonl"), before);
        EXPECT_EQ(tree_snapshot(other).size(), 1u);
    }
}

}  // namespace
}  // namespace ravel::test
