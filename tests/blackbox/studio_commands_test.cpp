/*
 * Drives the studio commands of the running application through the harness: each test sends JSON
 * arguments by command name and judges the answer, which holds either "ok" or "err". The fixture
 * gives every test its own temporary folder and application, and its two helpers turn an answer of
 * the wrong kind into a test failure that shows the whole answer. Later steps feed on earlier
 * ones: the root returned on creating a cabinet goes into the calls after it, and ids, slugs and
 * file names are taken from answers. Where court data is needed, a fake HTTP service on the
 * loopback stands in as the portal. Tests that change folders check the disk too, by comparing the
 * whole tree before and after.
 */
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.h"
#include "practice/forged_docx.h"
#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/known_commands.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace stdfs = std::filesystem;

// One case as the portal's XML gives it; join several to answer with more than one. Number and
// stage go in as they are, without escaping, so neither may hold markup characters such as & or <.
// The party is the same in each case, so two cases differ just in number and stage.
std::string dosar(std::string const& number, std::string const& stage) {
    return "<Dosar><numar>" + number + "</numar><institutie>Tribunalul Cluj</institutie><stadiuProcesualNume>" + stage +
           "</stadiuProcesualNume><DosarParte><nume>Alfa Construct SRL</nume><calitateParte>Parat</calitateParte>"
           "</DosarParte></Dosar>";
}

class StudioCommands : public ::testing::Test {
protected:
    // h is built from paths below dir, which works because dir is declared before it: members are
    // built in the order of declaration, whatever the order written here.
    StudioCommands()
        : h({.data_dir = dir / "data", .home = dir / "home", .env = {{"ZQ_STUDIO_PORTAL", "live"}}}) {}

    // Returns what stands under "ok". A wrong answer is recorded with EXPECT, since gtest's ASSERT
    // macros cannot be used in a function that returns a value; the test then goes on with a null
    // Json, so one early failure can bring on others further down.
    Json ok(std::string const& cmd, Json args) {
        Json answer = h.call(cmd, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << dump_json(answer);
        return answer.contains("ok") ? answer["ok"] : Json();
    }
    // The counterpart of ok() for refusals. An answer that is no error, or whose error is not a
    // string, gives an empty text, so a comparison with an expected message fails as well.
    std::string err(std::string const& cmd, Json args) {
        Json answer = h.call(cmd, std::move(args));
        EXPECT_TRUE(answer.contains("err")) << cmd << ": " << dump_json(answer);
        return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
    }

    // Keep dir above h: members are destroyed in reverse order, so the harness is gone before the
    // folder it works in.
    TempDir dir;
    Harness h;
};

// Every studio command answers through the harness with its own answer.
TEST_F(StudioCommands, EveryStudioCommandAnswers) {
    // Counts the commands tried, so that a list with no studio commands left in it cannot pass by
    // running the loop zero times.
    int count = 0;
    for (auto const& c : known_commands()) {
        std::string name(c.name);
        if (!name.starts_with("studio_") || name == "studio_restore_turn") continue;
        ++count;
        // Empty arguments are enough to tell the two failures apart: an unknown command is
        // answered "not found", while a known one gets as far as reading its arguments and
        // complains of those. A studio command that needed no arguments would answer "ok" and fail
        // here.
        Json answer = h.call(name, Json::object());
        ASSERT_TRUE(answer.contains("err")) << name;
        EXPECT_NE(answer["err"], "Command " + name + " not found");
        EXPECT_NE(answer["err"].get<std::string>().find("invalid args `"), std::string::npos) << dump_json(answer);
    }
    EXPECT_GT(count, 0);
}

// One long run on a single cabinet, so the order matters: counts and list positions further down
// rest on what the steps before them left behind. A step put in between may change the numbers
// expected after it.
TEST_F(StudioCommands, ACabinetIsWorkedEndToEnd) {
    FakeHttpService portal;
    portal.answer("/query.asmx", 200, dosar("12345/3/2026", "Fond"));
    Json load = ok("studio_create_cabinet", {{"parentPath", (dir / "cabs").string()}, {"name", "Cabinet: Marin"},
                                             {"practiceLocale", "ro-RO"}});
    std::string root = load["root"];
    EXPECT_EQ(load["cabinet"]["name"], "Cabinet: Marin");
    Json cab = {{"cabinetRoot", root}};
    // Adds the cabinet's root to the arguments of one call. It works on a copy of cab, so nothing
    // carries over to the next call, and a key in extra wins over the same key in cab.
    auto with = [&](Json extra) {
        Json args = cab;
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        return args;
    };
    EXPECT_EQ(ok("studio_update_cabinet_portal", with({{"portalUrl", portal.base() + "/query.asmx"}}))["portalUrl"],
              portal.base() + "/query.asmx");
    EXPECT_EQ(ok("studio_list_templates", cab).size(), 6u);
    ok("studio_create_client", with({{"name", "Ana Pop"}}));
    // The client was made as "Ana Pop" and is found here as "ana pop", so letter case does not
    // count in the lookup. The slashes of the number become hyphens in the slug, by which later
    // calls name the case.
    Json created = ok("studio_create_case", with({{"clientName", "ana pop"}, {"number", "12345/3/2026"}}));
    EXPECT_EQ(created["numberSlug"], "12345-3-2026");
    // A slug that would climb out of the client's folder is answered like any unknown case, with
    // the text repeated as it was sent.
    EXPECT_EQ(err("studio_get_case", with({{"clientName", "Ana Pop"}, {"caseSlug", "../../../etc"}})),
              "Case '../../../etc' was not found.");
    EXPECT_NE(err("studio_update_case", with({{"clientName", "Ana Pop"}, {"caseSlug", "12345-3-2026"}})).find("patch"),
              std::string::npos);
    // The opponent is given by name alone, and the aliases come back as an empty list rather than
    // missing. The name is spelt otherwise than the portal's "Alfa Construct SRL".
    Json updated = ok("studio_update_client",
                      with({{"clientName", "Ana Pop"},
                            {"patch", {{"opponents", Json::array({{{"name", "S.C. Alfa Construct S.R.L."}}})}}}}));
    EXPECT_EQ(updated["client"]["opponents"][0]["aliases"], Json::array());
    EXPECT_EQ(ok("studio_list_clients", cab)[0]["caseCount"], 1);

    Json doc = ok("studio_generate_document", with({{"clientName", "Ana Pop"}, {"caseSlug", "12345-3-2026"},
                                                     {"templateName", "intampinare"}, {"extraFields", Json::object()}}));
    std::string file = doc["fileName"];
    EXPECT_EQ(ok("studio_list_history", with({{"clientName", "Ana Pop"}, {"fileName", file}})).size(), 1u);
    // Generating the document made version 1, so saving makes version 2. Restoring takes the
    // version as the string "1" and answers with n as the number 1. The client still has one
    // document afterwards, as versions are not listed as documents of their own.
    EXPECT_EQ(ok("studio_save_version", with({{"clientName", "Ana Pop"}, {"fileName", file}, {"label", "Signed"}}))["n"], 2);
    EXPECT_EQ(ok("studio_restore_version", with({{"clientName", "Ana Pop"}, {"fileName", file}, {"versionId", "1"}}))["n"], 1);
    EXPECT_EQ(ok("studio_list_documents", with({{"clientName", "Ana Pop"}})).size(), 1u);
    EXPECT_EQ(ok("studio_export_client_zip", with({{"folderName", "Ana Pop"}, {"destPath", (dir / "ana.zip").string()}})),
              (dir / "ana.zip").string());
    Json scan = ok("studio_scan_placeholders", with({{"name", "intampinare"}}));
    EXPECT_EQ(scan["name"], "intampinare.docx");

    // The watching jobs over the loopback portal: a baseline, then a change.
    Json first = ok("studio_run_jobs", with({{"scope", "all"}}));
    // ASSERT, because the next line indexes the list. The first run finds nothing changed: the
    // portal's only case is the one already in the cabinet, and its stage "Fond" becomes the
    // baseline.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], Json({{"jobId", "watch_open_cases"}, {"changes", 0}, {"errors", 0}}));
    EXPECT_FALSE(h.events("studio://job-progress").empty());
    // Two differences, one for each job: 12345/3/2026 moves from "Fond" to "Apel", which the first
    // job counts, and 999/3/2026 is not yet in the cabinet, which the second counts. Together they
    // make the two inbox entries below.
    portal.answer("/query.asmx", 200, dosar("12345/3/2026", "Apel") + dosar("999/3/2026", "Fond"));
    Json second = ok("studio_run_jobs", with({{"scope", "client"}, {"clientName", "ANA POP"}}));
    EXPECT_EQ(second[0]["changes"], 1);
    EXPECT_EQ(second[1]["changes"], 1);
    Json inbox = ok("studio_list_inbox", cab);
    ASSERT_EQ(inbox.size(), 2u);
    // The entry is picked by its type, so the test does not depend on the order in which the inbox
    // lists the two.
    std::string candidate = inbox[0]["type"] == "new_case_candidate" ? inbox[0]["id"] : inbox[1]["id"];
    Json accepted = ok("studio_accept_new_case", with({{"id", candidate}}));
    EXPECT_EQ(accepted["numberSlug"], "999-3-2026");
    EXPECT_EQ(accepted["stage"], "Fond");
    EXPECT_EQ(ok("studio_ack_inbox", with({{"id", ok("studio_list_inbox", cab)[0]["id"]}}))[0]["read"], true);
    EXPECT_EQ(ok("studio_list_jobs", cab)[0]["lastError"], nullptr);
    // The answer is the list of jobs, in the order the runs reported them: watch_open_cases at 0,
    // watch_new_cases at 1.
    EXPECT_EQ(ok("studio_set_job_enabled", with({{"jobId", "watch_new_cases"}, {"enabled", false}}))[1]["enabled"], false);
    EXPECT_EQ(err("studio_run_jobs", with({{"scope", "sometimes"}})),
              "Invalid job scope 'sometimes'. Expected all, job, client, or case.");

    // Vault, folder import and backups.
    stdfs::create_directories(dir / "elsewhere" / "Ion Ionescu");
    EXPECT_EQ(ok("studio_import_folder", with({{"folderPath", (dir / "elsewhere" / "Ion Ionescu").string()}}))["folderName"],
              "Ion Ionescu");
    EXPECT_EQ(ok("studio_archive_client", with({{"folderName", "Ion Ionescu"}, {"archived", true}}))["archived"], true);
    EXPECT_EQ(ok("studio_trash_client", with({{"folderName", "Ion Ionescu"}})), nullptr);
    EXPECT_EQ(ok("studio_list_trashed", cab).size(), 1u);
    ok("studio_restore_trashed", with({{"folderName", "Ion Ionescu"}}));
    // A folder made by hand in the cabinet, unknown to the application. It is the only one
    // proposed, so the folders of existing clients do not count as candidates.
    stdfs::create_directories(stdfs::path(root) / "Maybe Client");
    EXPECT_EQ(ok("studio_propose_clients", cab).size(), 1u);
    Json watched = ok("studio_watch_cabinet", cab);
    ASSERT_EQ(watched.size(), 1u);
    // The same folder is not reported twice: the second watch finds nothing new. The id needed to
    // accept it must therefore be kept from the first answer.
    EXPECT_EQ(ok("studio_watch_cabinet", cab).size(), 0u);
    ok("studio_accept_folder_client", with({{"id", watched[0]["id"]}}));
    EXPECT_EQ(ok("studio_ignore_folder", with({{"folderPath", "/x"}})), nullptr);
    EXPECT_NE(ok("studio_ensure_research", cab).get<std::string>().find("research"), std::string::npos);
    stdfs::create_directories(dir / "parent" / "One");
    EXPECT_EQ(ok("studio_import_parent", with({{"parentPath", (dir / "parent").string()}})).size(), 1u);
    Json backup = ok("studio_run_backup", with({{"backupRoot", (dir / "backups").string()}}));
    EXPECT_EQ(ok("studio_list_backups", {{"backupRoot", (dir / "backups").string()}}).size(), 1u);
    // Restores over the cabinet in use, at the same root. The reads further down therefore also
    // show that the restored cabinet still has its locale, its client and both cases, 12345/3/2026
    // and the accepted 999/3/2026.
    EXPECT_EQ(ok("studio_restore_backup", with({{"backupPath", backup["path"]}}))["root"], root);
    write_text(dir / "t.docx", "x");
    ok("studio_add_template", with({{"srcPath", (dir / "t.docx").string()}, {"destName", "Mine"}}));
    EXPECT_EQ(ok("studio_delete_template", with({{"name", "Mine"}})), nullptr);
    EXPECT_EQ(ok("studio_dismiss_inbox", with({{"id", ok("studio_list_inbox", cab)[0]["id"]}})).is_array(), true);
    EXPECT_EQ(ok("studio_load_cabinet", cab)["cabinet"]["practiceLocale"], "ro-RO");
    EXPECT_EQ(ok("studio_get_client", with({{"clientName", "Ana Pop"}}))["folderName"], "Ana Pop");
    EXPECT_EQ(ok("studio_list_cases", with({{"clientName", "Ana Pop"}})).size(), 2u);
    EXPECT_EQ(ok("studio_get_case", with({{"clientName", "Ana Pop"}, {"caseSlug", "999-3-2026"}}))["number"], "999/3/2026");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A template whose records claim gigabytes is refused with an answer that
// names it, and the application answers the next call as before.
TEST_F(StudioCommands, ATemplateClaimingGigabytesIsRefusedByName) {
    Json load = ok("studio_create_cabinet",
                   {{"parentPath", (dir / "cabs").string()}, {"name", "Cab"}, {"practiceLocale", "generic"}});
    std::string root = load["root"];
    ok("studio_create_client", {{"cabinetRoot", root}, {"name", "Ana"}});
    stdfs::path const bomb = stdfs::path(root) / "_templates" / "bomb.docx";
    write_size_bomb_template(bomb);
    std::string const want =
        "Failed to read docx " + bomb.string() + ": entry word/document.xml unpacks to more than 128 MiB";
    // The scan names the template with its extension and the generation below without it; both
    // reach the same file and must give the same message. The null caseSlug asks for a document of
    // the client that belongs to no case.
    EXPECT_EQ(err("studio_scan_placeholders", {{"cabinetRoot", root}, {"name", "bomb.docx"}}), want);
    EXPECT_EQ(err("studio_generate_document", {{"cabinetRoot", root}, {"clientName", "Ana"}, {"caseSlug", nullptr},
                                               {"templateName", "bomb"}, {"extraFields", Json::object()}}),
              want);
    // The six templates a new cabinet comes with, and the refused one: listing still works with it
    // in the folder.
    EXPECT_EQ(ok("studio_list_templates", {{"cabinetRoot", root}}).size(), 7u);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A second run while one is in progress is refused at once, and the flag is
// free again once the first run has answered.
// Every entry below root with what it holds, by its relative path.
std::map<std::string, std::string> cabinet_tree_bytes(stdfs::path const& root) {
    // The kind stands before the content, so an empty file ("file ") and a folder differ. Links
    // are tested first because is_directory follows them; a link is recorded without its target.
    // The map sorts by path, so two snapshots compare equal whatever order the folder was read in.
    std::map<std::string, std::string> out;
    for (auto const& e : stdfs::recursive_directory_iterator(root))
        out[e.path().lexically_relative(root).string()] =
            e.is_symlink() ? "link" : e.is_directory() ? "folder" : "file " + read_text(e.path());
    return out;
}

// A text that becomes a path and holds a NUL byte, and a backup and a vault of
// which one holds the other, are refused before anything is touched: the
// cabinet stays byte for byte.
TEST_F(StudioCommands, NulPathsAndNestedFoldersLeaveTheCabinetAsItWas) {
    // The length is needed: built from the literal alone, the string would end at the NUL and be
    // empty.
    std::string const nul("\0", 1);
    Json load = ok("studio_create_cabinet",
                   {{"parentPath", (dir / "cabs").string()}, {"name", "Cab"}, {"practiceLocale", "ro-RO"}});
    std::string const cab = load["root"];
    ok("studio_create_client", {{"cabinetRoot", cab}, {"name", "Ana"}});
    ok("studio_get_client", {{"cabinetRoot", cab}, {"clientName", "Ana"}});
    std::string const backups = (dir / "backups").string();
    std::string const backup = ok("studio_run_backup", {{"cabinetRoot", cab}, {"backupRoot", backups}})["path"];
    // Read up to the NUL this is the cabinet; taken whole and normalised, the ".." removes the
    // last component and leaves "nul" beside the cabinet. The two readings name different folders.
    std::string const cut = cab + nul + "/../nul";  // the system would read the cabinet itself
    // Taken after all the setup, since anything written later counts as a change. The snapshot
    // starts at the cabinet's parent, so a stray folder made beside the cabinet would show too.
    auto const before = cabinet_tree_bytes(dir / "cabs");
    auto const backups_before = cabinet_tree_bytes(backups);
    struct Case {
        char const* command;
        Json args;
        char const* refused;  // the argument the frame names; none: the command's own refusal
    };
    // In a row that names an argument, just that one holds a NUL and the others are usable, so the
    // refusal can only be about it. The rows with nullptr hold no NUL and get as far as the
    // command itself.
    Case const cases[] = {
        {"studio_restore_backup", {{"cabinetRoot", cut}, {"backupPath", backup}}, "cabinetRoot"},
        {"studio_restore_backup", {{"cabinetRoot", cab}, {"backupPath", backup + nul + "/.."}}, "backupPath"},
        {"studio_run_backup", {{"cabinetRoot", cab}, {"backupRoot", cut}}, "backupRoot"},
        {"studio_run_backup", {{"cabinetRoot", cut}, {"backupRoot", backups}}, "cabinetRoot"},
        {"studio_list_backups", {{"backupRoot", backups + nul}}, "backupRoot"},
        {"studio_create_cabinet", {{"parentPath", cut}, {"name", "Cab"}, {"practiceLocale", "ro-RO"}}, "parentPath"},
        {"studio_create_client", {{"cabinetRoot", cut}, {"name", "Bob"}}, "cabinetRoot"},
        {"studio_trash_client", {{"cabinetRoot", cut}, {"folderName", "Ana"}}, "cabinetRoot"},
        {"studio_update_client", {{"cabinetRoot", cut}, {"clientName", "Ana"}, {"patch", {{"notes", "x"}}}},
         "cabinetRoot"},
        {"studio_import_folder", {{"cabinetRoot", cab}, {"folderPath", cab + "/Ana" + nul + "/.."}}, "folderPath"},
        {"studio_import_parent", {{"cabinetRoot", cab}, {"parentPath", cut}}, "parentPath"},
        {"studio_export_client_zip",
         {{"cabinetRoot", cab}, {"folderName", "Ana"}, {"destPath", cab + "/cabinet.json" + nul + ".zip"}},
         "destPath"},
        {"studio_add_template", {{"cabinetRoot", cab}, {"srcPath", cab + "/cabinet.json" + nul}, {"destName", "T"}},
         "srcPath"},
        {"studio_get_case", {{"cabinetRoot", cab}, {"clientName", "Ana"}, {"caseSlug", ".." + nul}}, "caseSlug"},
        // The backup holds the cabinet, or lies in its vault: a copy into itself.
        {"studio_restore_backup", {{"cabinetRoot", cab}, {"backupPath", (dir / "cabs" / ".").string()}}, nullptr},
        {"studio_restore_backup", {{"cabinetRoot", cab}, {"backupPath", cab}}, nullptr},
        {"studio_restore_backup", {{"cabinetRoot", cab}, {"backupPath", cab + "/Ravelthorn/clients"}}, nullptr},
        {"studio_run_backup", {{"cabinetRoot", cab}, {"backupRoot", cab + "/Ravelthorn"}}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + dump_json(c.args));
        std::string const answer = err(c.command, c.args);
        // A command that wrongly succeeded leaves the answer empty, which matches neither
        // beginning.
        if (c.refused) {
            EXPECT_TRUE(answer.starts_with(std::string("invalid args `") + c.refused + "`")) << answer;
        } else {
            EXPECT_TRUE(answer.starts_with("Cannot ")) << answer;
        }
    }
    EXPECT_EQ(cabinet_tree_bytes(dir / "cabs"), before);
    EXPECT_EQ(cabinet_tree_bytes(backups), backups_before);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The refusal can only be seen while the first run is still going, so that run is slowed at the
// portal and started without waiting for its answer.
TEST_F(StudioCommands, OneJobsRunAtATime) {
    FakeHttpService portal;
    portal.answer("/query.asmx", 200, dosar("1/3/2026", "Fond"));
    // Holds the portal's answer back for 1.5 seconds, the time in which the second call has to
    // arrive.
    portal.delay(std::chrono::milliseconds(1500));
    Json load = ok("studio_create_cabinet",
                   {{"parentPath", (dir / "cabs").string()}, {"name", "C"}, {"practiceLocale", "ro-RO"}});
    std::string root = load["root"];
    ok("studio_update_cabinet_portal", {{"cabinetRoot", root}, {"portalUrl", portal.base() + "/query.asmx"}});
    ok("studio_create_client", {{"cabinetRoot", root}, {"name", "Ana"}});
    ok("studio_create_case", {{"cabinetRoot", root}, {"clientName", "Ana"}, {"number", "1/3/2026"}});
    // Sent as a raw line because h.call would wait for the answer. The id 9001 is chosen here so
    // that the answer can be picked out later.
    h.send_line(dump_json(Json{{"id", 9001}, {"cmd", "studio_run_jobs"},
                               {"args", {{"cabinetRoot", root}, {"scope", "job"}, {"jobId", "watch_open_cases"}}}}));
    // The progress event shows that the first run has begun; without this wait the second call
    // could come too early to be refused.
    ASSERT_TRUE(h.wait_for([](Json const& j) { return j.contains("event") && j["event"] == "studio://job-progress"; }));
    EXPECT_EQ(err("studio_run_jobs", {{"cabinetRoot", root}, {"scope", "all"}}), "A job is already running.");
    auto first = h.wait_for([](Json const& j) { return j.contains("id") && j["id"] == 9001; });
    ASSERT_TRUE(first);
    // The refused call did not disturb the run in progress, which ends without errors.
    EXPECT_EQ((*first)["ok"][0]["errors"], 0);
    portal.delay(std::chrono::milliseconds(0));
    // With the first run answered, a new one is accepted, here narrowed to one case by client and
    // slug. The delay is taken off first so that it ends quickly.
    EXPECT_TRUE(ok("studio_run_jobs", {{"cabinetRoot", root}, {"scope", "case"}, {"clientName", "Ana"}, {"caseSlug", "1-3-2026"}})
                    .is_array());
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
