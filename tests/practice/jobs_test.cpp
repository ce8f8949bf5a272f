#include <gtest/gtest.h>

#include "json/json.h"
#include "practice/inbox.h"
#include "practice/jobs.h"
#include "practice/jobs_scheduler.h"
#include "practice/studio_state.h"
#include "practice/updates.h"
#include "studio_fixture.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::StudioCabinet;
using test::write_text;

// A portal whose answers the test sets.
class ScriptedPortal final : public PortalAdapter {
public:
    std::string id() const override { return "scripted"; }
    std::string label() const override { return "scripted"; }
    Outcome<CaseSnapshot> fetch_case(std::string_view number) const override {
        if (failing) return std::unexpected(std::string("portal down"));
        CaseSnapshot s = answer;
        s.number = std::string(number);
        return s;
    }
    Outcome<std::vector<CaseSnapshot>> search_by_party_name(std::string_view) const override { return search; }

    CaseSnapshot answer{"", "Tribunalul Cluj", std::nullopt, "Fond", std::nullopt, {}, {}, {}};
    std::vector<CaseSnapshot> search;
    bool failing = false;
};

struct Recorded {
    std::vector<JobProgressEvent> progress;
    std::vector<JobFinishedEvent> finished;
    ProgressSink progress_sink() {
        return [this](JobProgressEvent const& e) { progress.push_back(e); };
    }
    FinishedSink finished_sink() {
        return [this](JobFinishedEvent const& e) { finished.push_back(e); };
    }
};

Outcome<std::vector<JobFinishedEvent>> run(StudioCabinet const& cab, RunJobsRequest const& request,
                                           std::shared_ptr<PortalAdapter const> adapter, Recorded& rec) {
    StudioJobsState state;
    return run_jobs(cab.root(), request, std::move(adapter), rec.progress_sink(), rec.finished_sink(), &state);
}

TEST(JobsFile, BuiltInJobsAreAddedAndSwitched) {
    StudioCabinet cab;
    write_text(cab / ".ravelthorn" / "jobs.json",
               R"({"jobs":[{"id":"watch_new_cases","name":"N","description":"D","enabled":false},)"
               R"({"id":"mine","name":"M","description":"D","enabled":true}]})");
    auto jobs = list_jobs(cab.root());
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 3u);
    EXPECT_EQ((*jobs)[0].id, "watch_new_cases");
    EXPECT_FALSE((*jobs)[0].enabled);
    EXPECT_EQ((*jobs)[2].id, "watch_open_cases");
    EXPECT_NE(read_text(cab / ".ravelthorn" / "jobs.json").find("\"schemaVersion\": 1"), std::string::npos);
    auto on = set_job_enabled(cab.root(), "watch_new_cases", true);
    ASSERT_TRUE(on);
    EXPECT_TRUE((*on)[0].next_run_at);
    EXPECT_EQ(set_job_enabled(cab.root(), " watch_new_cases", true).error(), "Unknown job ' watch_new_cases'.");
    EXPECT_FALSE((*set_job_enabled(cab.root(), "watch_new_cases", false))[0].next_run_at);
    EXPECT_EQ(list_jobs(cab.dir().path()).error().rfind("No cabinet.json found at ", 0), 0u);
}

TEST(JobRuns, ScopesAreCheckedBeforeAnythingRuns) {
    StudioCabinet cab;
    struct Case {
        RunJobsRequest request;
        char const* error;
    };
    Case const cases[] = {
        {{"", {}, {}, {}}, "Invalid job scope ''. Expected all, job, client, or case."},
        {{" Everything ", {}, {}, {}}, "Invalid job scope 'everything'. Expected all, job, client, or case."},
        {{"job", {}, {}, {}}, "jobId is required when scope is 'job'."},
        {{"job", "", {}, {}}, "jobId is required when scope is 'job'."},
        {{"CLIENT ", {}, "", {}}, "clientName is required for this job scope."},
        {{"case", {}, "Ana", {}}, "caseSlug is required when scope is 'case'."},
        {{"all", "nope", {}, {}}, "Unknown job 'nope'."},
    };
    for (auto const& c : cases) {
        Recorded rec;
        auto r = run(cab, c.request, std::make_shared<ScriptedPortal>(), rec);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(rec.progress.empty() && rec.finished.empty());
    }
    EXPECT_FALSE(stdfs::exists(cab / ".ravelthorn"));
}

TEST(JobRuns, OpenCasesGetABaselineThenChangeNotices) {
    StudioCabinet cab;
    cab.client("Ana");
    std::string slug = cab.add_case("Ana", "12345/3/2026");
    cab.add_case("Ana", std::nullopt);  // drafts are not polled
    auto portal = std::make_shared<ScriptedPortal>();
    Recorded first;
    auto r1 = run(cab, {"all", "watch_open_cases", {}, {}}, portal, first);
    ASSERT_TRUE(r1) << r1.error();
    ASSERT_EQ(r1->size(), 1u);
    EXPECT_EQ((*r1)[0].changes, 0u);
    ASSERT_EQ(first.progress.size(), 1u);
    EXPECT_EQ(first.progress[0].message, "Checking 12345/3/2026");
    auto c1 = load_case_record(cab.root(), "Ana", slug);
    EXPECT_EQ(c1->court, "Tribunalul Cluj");
    EXPECT_EQ(c1->last_snapshot_hash, snapshot_hash(*read_json<CaseSnapshot>(portal_snapshot_path(cab.root(), "Ana", slug), "s")));
    EXPECT_NE(read_text(cab / ".ravelthorn" / "job-log.jsonl").find("Baseline snapshot for 12345/3/2026"), std::string::npos);

    portal->answer.stage = "Apel";
    portal->answer.hearings = {{"2026-05-01", "09:00", {}}};
    Recorded second;
    auto r2 = run(cab, {"case", {}, "ana", slug}, portal, second);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ((*r2)[0].changes, 1u);
    auto inbox = load_inbox(cab.root());
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_EQ(inbox->front().type, "portal_change");
    EXPECT_EQ(inbox->front().message, "Portal update on 12345/3/2026");
    EXPECT_EQ(inbox->front().changes->size(), 2u);
    auto client = load_client_record(cab.root(), "Ana");
    EXPECT_EQ(client->latest_portal_date, "2026-05-01");
    EXPECT_TRUE(client->last_portal_change_at);

    portal->failing = true;
    Recorded third;
    auto r3 = run(cab, {"all", "watch_open_cases", {}, {}}, portal, third);
    ASSERT_TRUE(r3);
    EXPECT_EQ((*r3)[0].errors, 1u);
    auto jobs = load_jobs_file(cab.root());
    EXPECT_EQ(jobs->jobs[0].last_error, "1 error(s) during watch_open_cases");
}

TEST(JobRuns, NewCasesNamingAnOpponentAreProposedOnceAndAccepted) {
    StudioCabinet cab;
    cab.client("Ana Pop");
    cab.client("Lonely");
    ClientPatch patch;
    patch.opponents = std::vector<Opponent>{{"Nimeni", {"S.C. Alfa Construct S.R.L."}}};
    ASSERT_TRUE(update_client(cab.root(), "Ana Pop", patch));
    cab.add_case("Ana Pop", "1/1/2026");
    auto portal = std::make_shared<ScriptedPortal>();
    CaseSnapshot found{"77/3/2026", "Tribunal", "II", "Fond", {}, {{"alfa construct srl", "parat"}}, {}, {}};
    CaseSnapshot known{"1/1/2026", {}, {}, {}, {}, {{"Alfa Construct", {}}}, {}, {}};
    CaseSnapshot stranger{"78/3/2026", {}, {}, {}, {}, {{"Beta", {}}}, {}, {}};
    portal->search = {found, found, known, stranger};
    Recorded rec;
    auto r = run(cab, {"all", "watch_new_cases", {}, {}}, portal, rec);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0].changes, 1u);
    EXPECT_TRUE(load_client_record(cab.root(), "Lonely")->last_new_case_job_run_at);
    auto inbox = load_inbox(cab.root());
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_EQ(inbox->front().message, "New case candidate 77/3/2026 for Ana Pop");
    Recorded again;
    EXPECT_EQ((*run(cab, {"all", "watch_new_cases", {}, {}}, portal, again))[0].changes, 0u);

    EXPECT_EQ(accept_new_case(cab.root(), "missing").error(), "Inbox item 'missing' was not found.");
    auto accepted = accept_new_case(cab.root(), inbox->front().id);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->number_slug, "77-3-2026");
    EXPECT_EQ(accepted->section, "II");
    EXPECT_EQ(accepted->last_snapshot_hash, snapshot_hash(found));
    EXPECT_TRUE(stdfs::exists(portal_snapshot_path(cab.root(), "Ana Pop", "77-3-2026")));
    EXPECT_TRUE(load_inbox(cab.root())->empty());
}

TEST(JobRuns, ACabinetWithoutPortalRecordsEveryJobAsFailed) {
    StudioCabinet cab("generic");
    Recorded rec;
    StudioJobsState state;
    auto r = run_jobs(cab.root(), {"all", {}, {}, {}}, nullptr, rec.progress_sink(), rec.finished_sink(), &state);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].errors, 1u);
    EXPECT_TRUE(rec.progress.empty());
    auto jobs = load_jobs_file(cab.root());
    EXPECT_EQ(jobs->jobs[0].last_error, "Portal not configured for this locale");
}

TEST(Inbox, ItemsAreAcknowledgedAndDismissedById) {
    StudioCabinet cab;
    EXPECT_TRUE(load_inbox(cab.root())->empty());
    EXPECT_FALSE(stdfs::exists(cab / ".ravelthorn"));
    auto a = push_item(cab.root(), portal_change_item("Ana", "s", "1/1/2026", CaseSnapshot{"1/1/2026"}, {}));
    auto b = push_item(cab.root(), new_case_item("Ana", CaseSnapshot{"   "}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(load_inbox(cab.root())->front().id, b->id);
    EXPECT_EQ(accept_new_case(cab.root(), a->id).error(), "Only new-case candidates can be accepted.");
    EXPECT_EQ(accept_new_case(cab.root(), b->id).error(), "Inbox snapshot has no case number.");
    EXPECT_TRUE((*ack_inbox(cab.root(), a->id))[1].read);
    std::string before = read_text(cab / ".ravelthorn" / "inbox.json");
    EXPECT_EQ(dismiss_inbox(cab.root(), "nope").error(), "Inbox item 'nope' was not found.");
    EXPECT_EQ(read_text(cab / ".ravelthorn" / "inbox.json"), before);
    ASSERT_TRUE(dismiss_inbox(cab.root(), a->id));
    ASSERT_TRUE(dismiss_inbox(cab.root(), b->id));
    EXPECT_EQ(read_text(cab / ".ravelthorn" / "inbox.json"), "[]");
    write_text(cab / ".ravelthorn" / "inbox.json", R"([{"id":"x","type":"t"}])");
    EXPECT_NE(load_inbox(cab.root()).error().find("missing field `createdAt`"), std::string::npos);
}

TEST(JobScheduler, OneRunAtATimeAndNoCatchUpWithinFiftyMinutes) {
    StudioJobsState state;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(state.should_skip_catchup(start));
    state.mark_scheduled(start);
    EXPECT_TRUE(state.should_skip_catchup(start + std::chrono::seconds(2999)));
    EXPECT_FALSE(state.should_skip_catchup(start + std::chrono::seconds(3000)));
    ASSERT_TRUE(state.try_start_run());
    EXPECT_FALSE(state.try_start_run());
    state.finish_run();
    EXPECT_TRUE(state.try_start_run());
    state.finish_run();
}

TEST(JobScheduler, RunsOnlyEnabledJobsOfTheSettingsCabinet) {
    StudioCabinet cab("generic");
    EXPECT_FALSE(cabinet_root_from("Lawyer", cab.dir().path().string(), "Cab"));
    EXPECT_FALSE(cabinet_root_from("lawyer", cab.dir().path().string(), ""));
    EXPECT_FALSE(cabinet_root_from("other", cab.dir().path().string(), "Missing"));
    auto root = cabinet_root_from("lawyer", cab.dir().path().string(), "Cab");
    ASSERT_TRUE(root);
    ASSERT_TRUE(set_job_enabled(*root, "watch_new_cases", false));
    StudioJobsState state;
    std::vector<std::string> events;
    run_scheduled_tick(state, *root, [&](std::string_view event, Json const& payload) {
        events.push_back(std::string(event) + " " + payload["jobId"].get<std::string>());
    }, false);
    EXPECT_EQ(events, (std::vector<std::string>{"studio://job-finished watch_open_cases"}));
    EXPECT_FALSE(state.running());
    events.clear();
    run_scheduled_tick(state, *root, [&](std::string_view e, Json const&) { events.emplace_back(e); }, true);
    EXPECT_TRUE(events.empty());  // within fifty minutes of the last scheduled start
}

}  // namespace
}  // namespace ravel::practice
