// The monitor tables: configurations and sources, the scan batch with its
// merge, regression and status rules, runs and source health.
#include "storage/monitor_store.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/monitor_housekeeping.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::expect_ok;
using test::value_of;

// Drops the value of a Result and keeps its error, so that calls returning findings can go through
// expect_ok or stand beside plain Result<void> calls in one table.
template <class T>
Result<void> done(Result<T> const& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// The values are given by position, so moving a member of MonitorConfig would silently shift them
// between the string fields.
MonitorConfig config_for(std::string path) {
    return MonitorConfig{std::move(path), true, "", "", "", "", "claude_code", "", "", "03:00", false, 10, 10};
}

// Sources made here share one project and differ in id, environment and creation time, the values
// the ordering test depends on. secret_ref stays at its default unless a test sets it.
MonitorSource source(std::string id, std::string env, std::int64_t created) {
    MonitorSource s;
    s.id = std::move(id);
    s.project_path = "/p";
    s.environment = std::move(env);
    s.source_type = "file";
    s.config_json = "{}";
    s.error_patterns = "[]";
    s.created_at = created;
    s.updated_at = created;
    return s;
}

// The sample carries the time of the event, so "sample@110" in a finding tells which sighting it
// was taken from. The 2 before the time is the number of occurrences each event adds.
NewMonitorEvent event(std::string fp, std::string severity, std::int64_t at, std::string source_id = "s1") {
    return NewMonitorEvent{"/p", std::move(source_id), "prod", std::move(fp), std::move(severity), "title",
                           "sample@" + std::to_string(at), 2, at};
}

struct MonitorStore : test::StoreFixture {
    // Stores the event as a batch of its own and returns the finding it produced. An empty answer
    // becomes a default finding, so the caller's checks fail on values instead of indexing an
    // empty vector.
    MonitorFinding observe(NewMonitorEvent const& e) {
        auto out = value_of(upsert_scan_batch(*db, {e}, {}));
        return out.empty() ? MonitorFinding{} : out[0];
    }
};

TEST_F(MonitorStore, ConfigWithSourcesOrderedAndDeletedTogether) {
    expect_ok(upsert_monitor_config(*db, config_for("/p")));
    expect_ok(upsert_monitor_source(*db, source("b", "prod", 1)));
    expect_ok(upsert_monitor_source(*db, source("c", "dev", 5)));
    expect_ok(upsert_monitor_source(*db, source("a", "dev", 3)));
    auto s = source("a", "dev", 3);
    // A single space is enough for has_secret to read true. This second upsert of "a" must also
    // update the row in place, as the list of ids below holds "a" once.
    s.secret_ref = " ";
    expect_ok(upsert_monitor_source(*db, s));
    auto bundle = value_of(get_monitor_config(*db, "/p"));
    ASSERT_TRUE(bundle);
    std::vector<std::string> ids;
    for (auto const& src : bundle->sources) ids.push_back(src.id);
    // Environment decides before age: "b" is the oldest source but comes last because it is in
    // prod. Within dev, "a" created at 3 precedes "c" created at 5.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_TRUE(bundle->sources[0].has_secret);
    EXPECT_FALSE(bundle->sources[1].has_secret);

    // Both sources get a watermark, so that deleting "a" can be seen to remove its own position
    // and leave the one of "b" in place.
    expect_ok(done(upsert_scan_batch(*db, {}, {{"a", "/log", 10, "", 1}, {"b", "", 0, "2024", 1}})));
    expect_ok(delete_monitor_source(*db, "a"));
    EXPECT_TRUE(value_of(get_monitor_watermarks(*db, "a")).empty());
    EXPECT_EQ(value_of(get_monitor_watermarks(*db, "b")).size(), 1u);
    // Source "b" is not deleted by hand: removing the configuration has to take it and its
    // watermark along. The table is counted directly because no bundle is left to list sources
    // from.
    expect_ok(delete_monitor_config(*db, "/p"));
    EXPECT_FALSE(value_of(get_monitor_config(*db, "/p")));
    EXPECT_TRUE(value_of(get_monitor_watermarks(*db, "b")).empty());
    EXPECT_EQ(test::scalar(path, "SELECT COUNT(*) FROM monitor_sources"), "0");
}

// A file's position is stored with the file it belongs to; positions of a
// file written before that was kept read back without one.
TEST_F(MonitorStore, AWatermarkKeepsTheFileItBelongsTo) {
    auto identity_of = [&](std::string const& source_id) {
        auto marks = value_of(get_monitor_watermarks(*db, source_id));
        EXPECT_EQ(marks.size(), 1u);
        if (marks.empty()) return std::string("<none>");
        auto const& m = marks[0];
        auto text = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("null"); };
        return std::to_string(m.byte_offset) + "@" + text(m.file_device) + ":" + text(m.file_inode);
    };
    // The negative inode has to come back as -5, which holds only while the value is stored and
    // read as a signed number.
    MonitorWatermark const with_file{"a", "/a.log", 10, "", 1, std::int64_t{2049}, std::int64_t{-5}};
    MonitorWatermark const cursor{"b", "", 0, "2024", 1};
    expect_ok(done(upsert_scan_batch(*db, {}, {with_file, cursor})));
    EXPECT_EQ(identity_of("a"), "10@2049:-5");
    EXPECT_EQ(identity_of("b"), "0@null:null");
    // The same source and path replace the earlier row instead of adding one. The offset may go
    // back, here from 10 to 3, and device and inode change in the same write, so a position is
    // never paired with the previous file.
    expect_ok(done(upsert_scan_batch(*db, {}, {{"a", "/a.log", 3, "", 2, std::int64_t{7}, std::int64_t{8}}})));
    EXPECT_EQ(identity_of("a"), "3@7:8");

    // A file from before: its table has no such columns.
    db.reset();
    // No upsert in this test writes 42, so reading it after the reopening shows that the old row
    // itself was kept.
    test::exec(path,
               "ALTER TABLE monitor_watermarks DROP COLUMN file_device; "
               "ALTER TABLE monitor_watermarks DROP COLUMN file_inode; "
               "UPDATE monitor_watermarks SET byte_offset = 42 WHERE source_id = 'a'");
    // Opening has to bring the two columns back: the old row then reads with nulls, and the upsert
    // that follows can store 2049 and -5 again.
    db = test::open_database(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(identity_of("a"), "42@null:null");
    expect_ok(done(upsert_scan_batch(*db, {}, {with_file})));
    EXPECT_EQ(identity_of("a"), "10@2049:-5");
}

// The calls run while the array is being built, and the loop only compares their errors. Blank ids
// and paths are given as spaces, so a check for the empty string alone would let them through.
TEST_F(MonitorStore, ValidationsComeBeforeAnyStatement) {
    struct Case {
        Result<void> result;
        char const* want;
    } const cases[] = {
        {upsert_monitor_config(*db, config_for("  ")), "Database error: Monitor config project_path must not be empty"},
        {upsert_monitor_source(*db, source(" ", "dev", 1)), "Database error: Monitor source requires id and project_path"},
        {insert_monitor_run(*db, MonitorRun{"r", " ", "manual", "running"}),
         "Database error: Monitor run requires id and project_path"},
        {insert_monitor_source_health(*db, MonitorSourceHealth{" ", "r", "s"}),
         "Database error: Monitor source health requires id and source_id"},
        {done(upsert_scan_batch(*db, {event(" ", "error", 1)}, {})),
         "Database error: Monitor event requires project_path and fingerprint"},
        {done(upsert_scan_batch(*db, {}, {{" ", "", 0, "", 1}})),
         "Database error: Monitor watermark requires source_id"},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of(c.result), c.want);
}

// The invalid watermark comes last, after a valid event and a valid watermark, so both must be
// undone. If position 9 stayed without its finding, a scan resuming there could miss the event for
// good.
TEST_F(MonitorStore, FailingBatchStoresNothing) {
    auto r = upsert_scan_batch(*db, {event("f1", "error", 5)}, {{"s1", "/log", 9, "", 5}, {"", "", 0, "", 5}});
    EXPECT_EQ(error_of(r), "Database error: Monitor watermark requires source_id");
    EXPECT_TRUE(value_of(list_monitor_findings(*db, {})).empty());
    EXPECT_TRUE(value_of(get_monitor_watermarks(*db, "s1")).empty());
}

TEST_F(MonitorStore, MergeRaisesSeverityAndRegressesResolvedFindings) {
    auto first = observe(event("f1", "error", 100));
    EXPECT_EQ(first.status, "new");
    EXPECT_EQ(first.created_at, 100);
    EXPECT_EQ(first.occurrences, 2);
    EXPECT_EQ(first.regressed_count, 0);

    // The second source reaches the same finding because project and fingerprint match. Source and
    // first_seen stay those of the first sighting, sample and last_seen follow the latest, and the
    // occurrences add up: 2 + 2 = 4.
    auto other_source = observe(event("f1", "critical", 110, "s2"));
    EXPECT_EQ(other_source.id, first.id);
    EXPECT_EQ(other_source.source_id, "s1");
    EXPECT_EQ(other_source.severity, "critical");
    EXPECT_EQ(other_source.occurrences, 4);
    EXPECT_EQ(other_source.sample, "sample@110");
    EXPECT_EQ(other_source.first_seen, 100);
    EXPECT_EQ(other_source.last_seen, 110);
    // Severity only rises on a merge, so a later warning leaves the finding critical.
    EXPECT_EQ(observe(event("f1", "warning", 120)).severity, "critical");

    // A sighting at 140 of a finding resolved at 130 turns it into a regression, and the diagnosis
    // given with the resolution is kept.
    expect_ok(done(update_monitor_finding_status(*db, first.id, "resolved", "fixed", std::nullopt, "fix/1", 130)));
    auto regressed = observe(event("f1", "error", 140));
    EXPECT_EQ(regressed.status, "regressed");
    EXPECT_EQ(regressed.regressed_count, 1);
    EXPECT_EQ(regressed.diagnosis, "fixed");
    // The count stays at 1 because the finding is already regressed by now; only a sighting of a
    // resolved one adds to it.
    EXPECT_EQ(observe(event("f1", "error", 150)).regressed_count, 1);

    // An ignored finding still records that it was seen, so last_seen moves to 170, but its status
    // and its sample from 150 stay.
    expect_ok(done(update_monitor_finding_status(*db, first.id, "ignored", std::nullopt, std::nullopt, std::nullopt, 160)));
    auto ignored = observe(event("f1", "critical", 170));
    EXPECT_EQ(ignored.status, "ignored");
    EXPECT_EQ(ignored.sample, "sample@150");
    EXPECT_EQ(ignored.last_seen, 170);
}

// The steps act on one finding in turn, each starting from the status the last allowed step left,
// so their order matters. The three refusals at the start must leave it "new", or the step to
// "investigating" would not be tested from there. Repeating the current status is allowed, as
// "resolved" and "ignored" show.
TEST_F(MonitorStore, StatusChangesFollowTheLifeCycle) {
    auto f = observe(event("f1", "error", 100));
    struct Case {
        char const* to;
        char const* error;  // nullptr: allowed
    } const steps[] = {
        {"fix_proposed", "Database error: Illegal finding transition 'new' -> 'fix_proposed'"},
        {"regressed", "Database error: Finding status 'regressed' is system-only (set by the upsert regression rule)"},
        {"Resolved", "Database error: Unknown finding status 'Resolved'"},
        {"investigating", nullptr},
        {"fix_proposed", nullptr},
        {"resolved", nullptr},
        {"triaged", "Database error: Illegal finding transition 'resolved' -> 'triaged'"},
        {"resolved", nullptr},
        {"investigating", nullptr},
        {"ignored", nullptr},
        {"ignored", nullptr},
        {"new", nullptr},
    };
    for (auto const& step : steps) {
        auto r = update_monitor_finding_status(*db, f.id, step.to, std::nullopt, std::nullopt, std::nullopt, 1);
        if (step.error)
            EXPECT_EQ(error_of(r), step.error) << step.to;
        else
            EXPECT_TRUE(r && r->status == step.to) << step.to << ": " << error_of(r);
    }
    // The requested status is judged before the finding is looked up: for the same unknown id,
    // "regressed" is refused as system-only, while "new" gets as far as the missing row.
    EXPECT_EQ(error_of(update_monitor_finding_status(*db, "nope", "regressed", {}, {}, {}, 1)),
              "Database error: Finding status 'regressed' is system-only (set by the upsert regression rule)");
    EXPECT_EQ(error_of(update_monitor_finding_status(*db, "nope", "new", {}, {}, {}, 1)),
              "Database error: Monitor finding 'nope' not found");
    // An absent value keeps what is stored and an empty string overwrites it. The second call
    // therefore clears the diagnosis "d" but leaves the session "sess".
    auto with_session = value_of(update_monitor_finding_status(*db, f.id, "new", "d", "sess", {}, 2));
    auto cleared = value_of(update_monitor_finding_status(*db, f.id, "new", "", {}, {}, 3));
    EXPECT_EQ(with_session.diagnosis, "d");
    EXPECT_EQ(cleared.diagnosis, "");
    EXPECT_EQ(cleared.session_id, "sess");
    EXPECT_EQ(cleared.updated_at, 3);
}

TEST_F(MonitorStore, FindingFilterBoundsAreInclusive) {
    observe(event("a", "error", 100));
    observe(event("b", "error", 200));
    observe(event("c", "error", 300));
    // Returns the fingerprints of the matching findings in the order they are listed, which is
    // latest first.
    auto titles = [&](MonitorFindingFilter f) {
        std::vector<std::string> fps;
        for (auto const& x : value_of(list_monitor_findings(*db, f))) fps.push_back(x.fingerprint);
        return fps;
    };
    EXPECT_EQ(titles({}), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(titles({std::nullopt, std::nullopt, 200, std::nullopt}), (std::vector<std::string>{"c", "b"}));
    // Both bounds fall exactly on a sighting: 100 to 200 gives "b" and "a", and leaves out "c" at
    // 300.
    EXPECT_EQ(titles({"/p", "new", 100, 200}), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(titles({"/q", std::nullopt, std::nullopt, std::nullopt}).empty());
}

TEST_F(MonitorStore, RunsAreListedLatestFirstAndFinalised) {
    for (std::int64_t at : {100, 200, 300})
        expect_ok(insert_monitor_run(*db, MonitorRun{"r" + std::to_string(at), at == 200 ? "/q" : "/p", "manual",
                                                     "running", at}));
    // A second run with the id "r100" is an error and does not replace the first. Only the start
    // of the message is compared, so the detail after it may vary.
    EXPECT_TRUE(error_of(insert_monitor_run(*db, MonitorRun{"r100", "/p", "manual", "running", 1}))
                    .starts_with("Database error: Insert monitor_run: "));
    EXPECT_EQ(error_of(finalize_monitor_run(*db, "zz", "ok", 0, 0, 0, 0, 0, "", "", 1)),
              "Database error: Monitor run 'zz' not found");
    expect_ok(finalize_monitor_run(*db, "r300", "partial", 2, 1, 7, 1, 0, "", "report", 310));
    auto all = value_of(list_monitor_runs(*db, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "r300");
    EXPECT_EQ(all[0].finished_at, 310);
    // all[1] is "r200", which is still running, so its missing end time must be written as an
    // explicit null and not left out.
    EXPECT_EQ(dump_json(json::Writer<MonitorRun>::write(all[1])).find("\"finishedAt\":null") != std::string::npos, true);
    EXPECT_EQ(value_of(list_monitor_runs(*db, "/p", std::nullopt, std::nullopt, 1))[0].id, "r300");
    // A limit of 0 returns nothing, whereas an absent limit returned all three runs above.
    EXPECT_TRUE(value_of(list_monitor_runs(*db, std::nullopt, std::nullopt, std::nullopt, 0)).empty());
    EXPECT_EQ(value_of(list_monitor_runs(*db, std::nullopt, 200, 300, std::nullopt)).size(), 2u);

    // "r100" and "r200" are still running and are the two counted. "r300" was finalised as
    // "partial" and must keep that status.
    EXPECT_EQ(value_of(fail_interrupted_monitor_runs(*db, 400)), 2);
    auto after = value_of(list_monitor_runs(*db, "/p", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(after[0].status, "partial");
    EXPECT_EQ(after[1].status, "error");
    EXPECT_EQ(after[1].error, "interrupted \u2014 the app closed mid-scan");
    expect_ok(insert_monitor_source_health(*db, MonitorSourceHealth{"h", "", "s", 1, false, "m", 0, 0}));
}

TEST(MonitorRecords, JsonFormsKeepKeysAndRequiredFields) {
    // The filter travels as an array read by position, with null for a condition that is not set.
    auto filter = json::Reader<MonitorFindingFilter>::read(*parse_json(R"([null, "new", null, null])"));
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->status, "new");
    // Neither secretRef nor hasSecret is in this text, yet it must read, with an empty reference
    // and no secret.
    auto src = json::Reader<MonitorSource>::read(*parse_json(
        R"({"id":"a","projectPath":"/p","environment":"dev","sourceType":"file","label":"","configJson":"{}","envUrl":"","enabled":true,"errorPatterns":"[]","createdAt":1,"updatedAt":1})"));
    ASSERT_TRUE(src);
    EXPECT_EQ(src->secret_ref, "");
    EXPECT_FALSE(src->has_secret);
    // createdAt is required, and its absence is what gets reported although the object also has an
    // unknown key.
    auto no_created = json::Reader<MonitorConfig>::read(*parse_json(
        R"({"projectPath":"/p","enabled":true,"gitRepoUrl":"","reportBranch":"","triageProvider":"","triageModel":"","investigateAgentId":"","investigateModel":"","investigateEffort":"","scheduleTime":"03:00","autoInvestigate":false,"updatedAt":1,"extra":2})"));
    ASSERT_FALSE(no_created);
    EXPECT_EQ(no_created.error(), "missing field `createdAt`");
    // The first 40 characters end at the comma after sourceId, so this fixes the order of the
    // first three keys as well as their names.
    EXPECT_EQ(dump_json(json::Writer<MonitorFinding>::write(MonitorFinding{})).substr(0, 40), R"({"id":"","projectPath":"","sourceId":"",)");
}

}  // namespace
}  // namespace ravel
