// The schedule checks, the prompt-module path and the completion entry.
#include <gtest/gtest.h>

#include "run_modes/prompt_modules.h"
#include "run_modes/scheduled_jobs.h"
#include "run_modes/voz_completion.h"
#include "storage/feature_tables_support.h"
#include "support/temp_dir.h"

namespace ravel::run_modes {
namespace {

TEST(ScheduledJobChecksTest, TaskIdsAndWork) {
    struct Case {
        std::optional<std::string> task_ids;
        bool has;
    };
    // The text is trimmed before it is judged, so a padded null counts as none. It need not be
    // valid JSON: the last case has a quote and counts as work, while a list of bare numbers does
    // not.
    Case const cases[] = {{std::nullopt, false}, {"", false},          {" null ", false},
                          {"[]", false},         {"[\"t1\"]", true},   {"  [ \"a\", \"b\" ] ", true},
                          {"[1, 2]", false},     {"not json \"", true}};
    for (auto const& c : cases) EXPECT_EQ(has_task_ids(c.task_ids), c.has) << c.task_ids.value_or("<none>");

    ScheduledJob job;
    // Two blanks count as an empty id, and the id is what gets reported although the query is
    // fine.
    job.id = "  ";
    job.query = "run it";
    EXPECT_EQ(validate_scheduled_job(job).value(), "Scheduled job id must not be empty");
    job.id = "j";
    job.query = " ";
    // A blank query and an empty list are both no work, so the job is refused; one attached task
    // is then enough.
    job.task_ids = "[]";
    EXPECT_EQ(validate_scheduled_job(job).value(), "Scheduled job needs a query or at least one attached task");
    job.task_ids = "[\"t\"]";
    EXPECT_FALSE(validate_scheduled_job(job));
    job.task_ids.reset();
    // A job of this type needs neither a query nor tasks: the query is still blank and the task
    // list has just been removed.
    job.job_type = "spec_writer";
    EXPECT_FALSE(validate_scheduled_job(job));

    stamp_scheduled_job(job, 100);
    EXPECT_EQ(job.created_at, 100);
    // The second stamp leaves created_at at 100 and moves updated_at to 200, so saving again keeps
    // the time of creation.
    stamp_scheduled_job(job, 200);
    EXPECT_EQ(job.created_at, 100);
    EXPECT_EQ(job.updated_at, 200);

    // The second value is the job id, and a blank one is refused like an empty one.
    EXPECT_EQ(validate_scheduled_job_run({"r", " ", "/p", "n"}).value(), "Scheduled job run requires id and job_id");
    EXPECT_FALSE(validate_scheduled_job_run({"r", "j", "/p", "n"}));
}

TEST(PromptModulesTest, ModulesAreReadFromInsideTheResourceFolder) {
    test::TempDir dir;
    test::write_text(dir / "resources/vezar-oze/persona.md", "# Persona\n\u00e9\n");
    test::write_text(dir / "resources/vezar-oze/_up_/_up_/secret.md", "inside");
    // This is where ../../secret would lead from the module folder if the dots were followed;
    // reading must not return its text.
    test::write_text(dir / "secret.md", "outside");
    // These two bytes are not valid UTF-8. The file exists, but the read below reports it as not
    // found.
    test::write_text(dir / "resources/vezar-oze/bad.md", std::string("\xff\xfe", 2));

    EXPECT_EQ(read_super_bro_module(dir.path(), "persona").value(), "# Persona\n\u00e9\n");
    // Each .. becomes a folder named _up_, so the path stays below the module folder and finds the
    // inner file.
    EXPECT_EQ(super_bro_module_path(dir.path(), "../../secret"), dir / "resources/vezar-oze/_up_/_up_/secret.md");
    EXPECT_EQ(read_super_bro_module(dir.path(), "../../secret").value(), "inside");
    // Single dots are dropped from the path.
    EXPECT_EQ(super_bro_module_path(dir.path(), "./a/./b"), dir / "resources/vezar-oze/a/b.md");
    EXPECT_TRUE(read_super_bro_module(dir.path(), "missing").error().starts_with("Module not found: "));
    EXPECT_TRUE(read_super_bro_module(dir.path(), "bad").error().starts_with("Module not found: "));
    // The folder may arrive as an error, which is passed on behind a prefix without looking for
    // the module.
    EXPECT_EQ(read_super_bro_module(std::unexpected(std::string("no exe")), "persona").error(),
              "Failed to resolve module path: no exe");
}

TEST(VozCompletionTest, EntryTextsAndTheirFallbacks) {
    // Longer than the headline allows: 72 of the 100 characters remain.
    std::string const task100(100, 't');
    VozRunRow run{"r", "p", "v", "/p", "completed",
                  R"({"task":")" + task100 + R"(","primary":{"agentId":"codex","model":"gpt-5"},"voz":{"agentId":"claude_code"}})",
                  std::nullopt, 1, std::nullopt};
    // One event each of three kinds, so the description must show 1 for those and 0 for agreements
    // and disagreements.
    std::vector<VozEventRow> events{{"1", "r", 1, "turn", "primary", "{}", std::nullopt},
                                    {"2", "r", 2, "repair", "voz", "{}", std::nullopt},
                                    {"3", "r", 3, "drift", "voz", "{}", std::nullopt}};
    auto entry = voz_completion_entry(run, events, "mentor-approved");
    EXPECT_EQ(entry.headline, "Voz run: " + std::string(72, 't'));
    EXPECT_EQ(entry.description,
              "Outcome: mentor-approved. 1 turns \u00b7 0 agreements \u00b7 0 disagreements \u00b7 1 repairs \u00b7 "
              "1 drift.");
    // The model follows a slash when there is one; the mentor has none, so its agent id stands
    // alone.
    EXPECT_EQ(entry.technical_details, "Primary codex/gpt-5 \u00b7 Mentor claude_code");
    EXPECT_EQ(entry.category, "rev-izadid");
    EXPECT_EQ(entry.session_id, "p");

    // A task that is not text gives the fallback headline, and the missing agents become unknown.
    run.config_json = R"({"task":7})";
    auto fallback = voz_completion_entry(run, {}, "");
    EXPECT_EQ(fallback.headline, "Voz run: Rev-Izadid run");
    EXPECT_TRUE(fallback.description.starts_with("Outcome: . 0 turns"));
    EXPECT_EQ(fallback.technical_details, "Primary unknown \u00b7 Mentor unknown");
    // An empty task is still text, so it is used as it is and the fallback does not apply.
    run.config_json = R"({"task":""})";
    EXPECT_EQ(voz_completion_entry(run, {}, "x").headline, "Voz run: ");
}

TEST(VozCompletionTest, TheEntryIsFiledUnderThePrimarySession) {
    test::OpenedDatabase db;
    VozStore store(*db.db);
    ASSERT_TRUE(store.insert_voz_run("r", "s1", "s2", "/p", "completed", "{}", 1));
    EXPECT_EQ(log_voz_completion(*db.db, "nope", "x").error(), "Voz run not found: nope");
    // The run itself can be stored without its sessions, but the changelog entry refers to one, so
    // the insert fails until s1 exists.
    EXPECT_EQ(log_voz_completion(*db.db, "r", "stopped").error(),
              "Database error: Insert changelog entry failed: FOREIGN KEY constraint failed");
    // Adding s1 alone is enough, as the entry belongs to the primary session and s2 is not needed.
    db.sql("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES "
           "('s1', 'codex', 'n', '/p', 'stopped', '2026-01-01T00:00:00Z')");
    ASSERT_TRUE(log_voz_completion(*db.db, "r", "stopped"));
    // Logging the same run again adds a second entry, hence two equal rows below.
    ASSERT_TRUE(log_voz_completion(*db.db, "r", "stopped"));
    // The LIKE gives 1 for a timestamp ending in +00:00, which checks the UTC form without
    // depending on the time of the run.
    auto rows = db.query("SELECT category, files_changed, turn_index, tools_summary, timestamp LIKE '%+00:00' "
                         "FROM changelog_entries");
    EXPECT_EQ(rows, (std::vector<std::string>{"'rev-izadid'|'[]'|0|''|1", "'rev-izadid'|'[]'|0|''|1"}));
}

}  // namespace
}  // namespace ravel::run_modes
