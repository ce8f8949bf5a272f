/*
 * Checks the journal side of the store: saved definitions with their versions, the numbered event
 * log of a run, and artifacts that are stored together with an event. The tests call the store
 * functions and read the results back through the list functions or plain SQL. The time comes from
 * a value the tests move by hand, so timestamps and list order are exact. Refused or failed writes
 * must leave no event behind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/journal.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class JournalStoreTest : public StoreFixture {
protected:
    // Fills in just the run and an allowed event type; payload and step stay at their defaults.
    AppendOrchestrationEventInput custom(std::string run_id, std::string type = "custom.note") {
        AppendOrchestrationEventInput in;
        in.run_id = std::move(run_id);
        in.event_type = std::move(type);
        return in;
    }
};

TEST_F(JournalStoreTest, DefinitionsRaiseTheirVersionAndKeepTheirCreationTime) {
    SaveOrchestrationDefinitionInput in;
    in.name = "  Nightly  ";
    // 1.0 and 1 must keep their different spellings when the plan is stored and read back.
    in.plan = Json::parse(R"({"n": 1.0, "m": 1})");
    auto first = save_orchestration_definition(*db, in, clock);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->version, 1);
    EXPECT_EQ(first->name, "Nightly");
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(dump_json(first->plan), R"({"n":1.0,"m":1})");

    // Saving under an existing id updates that definition: the version goes from 1 to 2. The clock
    // moves by 10 so that a creation time overwritten by mistake would show.
    in.id = first->id;
    now += 10;
    auto second = save_orchestration_definition(*db, in, clock);
    EXPECT_EQ(second->version, 2);
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_EQ(second->updated_at, now);

    SaveOrchestrationDefinitionInput spaced;
    // A given id is kept exactly, blanks included, whereas the name is trimmed. An id of nothing
    // but blanks counts as absent and gets a generated one.
    spaced.id = " def ";
    spaced.name = "b";
    spaced.plan = Json::object();
    EXPECT_EQ(save_orchestration_definition(*db, spaced, clock)->id, " def ");
    spaced.id = "   ";
    EXPECT_EQ(save_orchestration_definition(*db, spaced, clock)->id.size(), 36u);
    spaced.name = "   ";
    EXPECT_EQ(save_orchestration_definition(*db, spaced, clock).error().message(),
              std::string(kRefused) + "name must not be empty");

    // The star opens the result and leaves the answer itself: an unknown id is a normal empty or
    // false answer, while a blank id is refused as an error.
    EXPECT_FALSE(*get_orchestration_definition(*db, "unknown"));
    EXPECT_FALSE(*delete_orchestration_definition(*db, "unknown"));
    EXPECT_TRUE(*delete_orchestration_definition(*db, " def "));
    EXPECT_EQ(delete_orchestration_definition(*db, " ").error().message(),
              std::string(kRefused) + "definition id must not be empty");
}

TEST_F(JournalStoreTest, DefinitionListsTheProjectsOwnAndThoseOfNoProject) {
    // Sets the clock before saving, so the time given becomes the definition's update time and
    // decides its place in the list.
    auto save = [&](std::string id, std::optional<std::string> path, std::string name, std::int64_t at) {
        SaveOrchestrationDefinitionInput in;
        in.id = std::move(id);
        in.project_path = std::move(path);
        in.name = std::move(name);
        in.plan = Json::object();
        now = at;
        ASSERT_TRUE(save_orchestration_definition(*db, in, clock));
    };
    save("a", "/p", "beta", 10);
    save("b", std::nullopt, "Alpha", 10);
    save("c", "/other", "gamma", 30);
    save("d", "/p", "delta", 20);
    auto ids = [](auto const& list) {
        std::vector<std::string> out;
        for (auto const& d : *list) out.push_back(d.id);
        return out;
    };
    // The newest comes first. Definitions a and b share time 10, and Alpha is listed before beta.
    // The definition of /other is left out, while b, which has no project, is included.
    EXPECT_EQ(ids(list_orchestration_definitions(*db, std::string("/p"))), (std::vector<std::string>{"d", "b", "a"}));
    // Without a project there is no filter, so the definition of /other appears as well.
    EXPECT_EQ(ids(list_orchestration_definitions(*db, std::nullopt)), (std::vector<std::string>{"c", "d", "b", "a"}));
}

TEST_F(JournalStoreTest, DeletingADefinitionKeepsItsRuns) {
    auto run = start(start_input()).run;
    // This is the definition the run was started from. The run survives the deletion and merely
    // loses its link to it.
    EXPECT_TRUE(*delete_orchestration_definition(*db, "def-release"));
    auto kept = get_orchestration_run(*db, run.id);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->run.definition_id);
}

TEST_F(JournalStoreTest, EventsArePagedWithoutGapsAndBoundedLimits) {
    auto run = start(start_input()).run;
    // Starting the run has already written event 1, so 249 more make 250, read below as pages of
    // 100, 100 and 50.
    for (int i = 0; i < 249; ++i) ASSERT_TRUE(append_orchestration_event(*db, custom(run.id), clock));
    std::int64_t after = 0;
    std::vector<std::size_t> pages;
    std::int64_t expected_seq = 1;
    for (;;) {
        auto page = list_orchestration_events(*db, run.id, after, 100);
        ASSERT_TRUE(page);
        pages.push_back(page->size());
        for (auto const& e : *page) EXPECT_EQ(e.seq, expected_seq++);
        // A page that is not full is the last one.
        if (page->size() < 100) break;
        // The position is exclusive: after 100, the next page begins at event 101.
        after = page->back().seq;
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
    struct Case {
        std::optional<std::int64_t> after, limit;
        std::size_t size;
        std::int64_t first;
    };
    // Missing values mean the start and a limit of 100. A negative position also means the start,
    // and a limit of 0 is raised to 1. Position 240 with limit 5 begins at 241.
    for (auto const& c : std::vector<Case>{{std::nullopt, std::nullopt, 100, 1}, {-7, 0, 1, 1}, {0, 10000, 250, 1},
                                           {240, 5, 5, 241}}) {
        auto page = list_orchestration_events(*db, run.id, c.after, c.limit);
        ASSERT_EQ(page->size(), c.size);
        EXPECT_EQ(page->front().seq, c.first);
    }
    EXPECT_TRUE(list_orchestration_events(*db, "unknown", std::nullopt, std::nullopt)->empty());
}

TEST_F(JournalStoreTest, OnlyCustomEventsAreAppendedAndAnUnknownRunGetsNone) {
    auto run = start(start_input()).run;
    auto in = custom(run.id, "custom.ui_state.panel-2");
    // The step id is stored without being looked up in the plan.
    in.step_id = "not-a-node";
    auto event = append_orchestration_event(*db, in, clock);
    ASSERT_TRUE(event) << event.error().message();
    // Number 1 went to the event written when the run was started.
    EXPECT_EQ(event->seq, 2);
    EXPECT_EQ(dump_json(event->payload), "{}");
    EXPECT_EQ(event->step_id, "not-a-node");

    std::string const reserved = "eventType must use the custom.* namespace; control-plane event names are reserved";
    std::string const segments =
        "eventType must contain non-empty custom.* segments using only ASCII letters, digits, _ or -";
    // The bare word custom lacks the dot and so falls outside the namespace. With the dot the
    // prefix fits, and the complaint is about the segments: empty, holding a blank, or holding a
    // letter outside ASCII.
    for (auto const& [type, expected] : std::vector<std::pair<std::string, std::string>>{
             {"custom", reserved}, {"", reserved}, {"run.created", reserved}, {"custom.", segments},
             {"custom.a..b", segments}, {"custom.a b", segments}, {"custom.é", segments}}) {
        EXPECT_EQ(append_orchestration_event(*db, custom(run.id, type), clock).error().message(),
                  std::string(kRefused) + expected)
            << type;
    }
    EXPECT_EQ(append_orchestration_event(*db, custom("unknown"), clock).error().message(),
              std::string(kRefused) + "run unknown does not exist");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE run_id = 'unknown'"), "0");
}

TEST_F(JournalStoreTest, ArtifactsAreStoredWithTheirEventOnce) {
    auto run = start(start_input()).run;
    SaveOrchestrationArtifactInput in;
    in.run_id = run.id;
    in.step_id = "build";
    in.attempt = 1;
    in.kind = "report";
    in.name = " summary ";
    auto saved = save_orchestration_artifact(*db, in, clock);
    ASSERT_TRUE(saved) << saved.error().message();
    auto const& [artifact, event] = *saved;
    EXPECT_EQ(artifact.id.size(), 36u);
    // The name keeps its blanks here, unlike the name of a definition.
    EXPECT_EQ(artifact.name, " summary ");
    EXPECT_EQ(dump_json(artifact.metadata), "{}");
    EXPECT_EQ(event.event_type, "artifact.created");
    EXPECT_EQ(event.step_id, "build");
    EXPECT_EQ(dump_json(event.payload),
              fmt::format(R"({{"artifactId":"{}","kind":"report","name":" summary "}})", artifact.id));

    // An artifact id cannot be used twice: the second save fails in the database instead of
    // updating the row as a definition would.
    in.id = artifact.id;
    in.name = "again";
    auto duplicate = save_orchestration_artifact(*db, in, clock);
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().message().starts_with("Database error: Insert orchestration artifact failed: "));
    in.id.reset();
    in.run_id = "unknown";
    EXPECT_EQ(save_orchestration_artifact(*db, in, clock).error().message(),
              std::string(kRefused) + "run unknown does not exist");
    // The run is still unknown at this point, so this message shows that the name is checked
    // before the run.
    in.name = " ";
    EXPECT_EQ(save_orchestration_artifact(*db, in, clock).error().message(),
              std::string(kRefused) + "artifact name must not be empty");
    auto listed = list_orchestration_artifacts(*db, run.id);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, " summary ");
    // One event for one stored artifact: none of the three failed saves left an event of its own.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE event_type = 'artifact.created'"), "1");
}

}  // namespace
}  // namespace ravel::orchestration::test
