/*
 * Runs the application headless and checks what the settings commands answer and what they leave
 * in settings.json. Each test gets its own temporary folder, starts a Harness on it and sends
 * commands, whose replies carry the result under "ok" or the error text under "err". The replies
 * are then compared with the file on disk, which outlives a single Harness, so a later start in
 * the same test reads what an earlier one saved.
 */
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct SettingsCommandsTest : ::testing::Test {
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it. The path lies inside the data_dir
    // that options() passes on, which makes it the very file the commands read and write.
    std::filesystem::path settings_file = dir / "data" / "settings.json";
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    // Dereferences the parse result without a check, so call it only once a command has written a
    // valid file.
    Json file_json() { return *parse_json(read_text(settings_file)); }
};

TEST_F(SettingsCommandsTest, ArgumentErrorsOfTheSettingsCommands) {
    Harness h(options());
    // The arguments are kept as raw JSON text, so a row can leave a key out, set it to null or
    // give it the wrong type exactly as a caller would send it.
    struct Case {
        char const* cmd;
        char const* args;
        char const* want;
    };
    // An absent key and a null one are told apart: {} reports a missing required key, while
    // {"settings":null} reports an invalid type. changelogApiKeys and apiKeys stand for the same
    // field, so giving both is refused as a duplicate even though the two names differ.
    Case const cases[] = {
        {"update_settings", "{}",
         "invalid args `settings` for command `update_settings`: command update_settings missing required key "
         "settings"},
        {"update_settings", R"({"settings":null})",
         "invalid args `settings` for command `update_settings`: invalid type: null, expected struct AppSettings"},
        {"update_settings", R"({"settings":[]})",
         "invalid args `settings` for command `update_settings`: invalid type: sequence, expected struct "
         "AppSettings"},
        {"update_settings", R"({"settings":{"fontSize":13.5}})",
         "invalid args `settings` for command `update_settings`: invalid type: floating point `13.5`, expected u32"},
        {"update_settings", R"({"settings":{"changelogApiKeys":{},"apiKeys":{}}})",
         "invalid args `settings` for command `update_settings`: duplicate field `apiKeys`"},
        {"update_settings", R"({"settings":{"voz":null}})",
         "invalid args `settings` for command `update_settings`: invalid type: null, expected struct "
         "VozCodingConfig"},
        {"update_remote_settings", R"({"remote":{"defaultTier":"admin"}})",
         "invalid args `remote` for command `update_remote_settings`: unknown variant `admin`, expected one of "
         "`safe`, `power`, `none`"},
        {"update_remote_settings", R"({"remote":{"admittedProjects":[{"tier":"safe"}]}})",
         "invalid args `remote` for command `update_remote_settings`: missing field `projectId`"},
        {"set_remote_enabled", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `set_remote_enabled`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"mutate_project_approved_tools", R"({"projectPath":"/p","mutation":{"toolName":"Read"}})",
         "invalid args `mutation` for command `mutate_project_approved_tools`: missing field `action`"},
        {"mutate_project_approved_tools", R"({"mutation":{"action":"clear"}})",
         "invalid args `projectPath` for command `mutate_project_approved_tools`: command "
         "mutate_project_approved_tools missing required key projectPath"},
    };
    for (auto const& c : cases) {
        // Several rows share a command, so the arguments are what identifies a failing row.
        SCOPED_TRACE(c.args);
        // A call that wrongly succeeds has no "err" text to match, so it fails here too.
        EXPECT_EQ(h.call(c.cmd, Json::parse(c.args))["err"], c.want);
    }
    // Nothing was written by any of them.
    EXPECT_FALSE(std::filesystem::exists(settings_file));
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(SettingsCommandsTest, SaveAndReadBack) {
    Harness h(options());
    // With no file yet the command answers the defaults. They also serve below as the base of the
    // edit, so that the update sends a complete settings object.
    Json defaults = h.call("get_settings")["ok"];
    EXPECT_EQ(defaults["theme"], "sand");
    EXPECT_EQ(defaults["superBroOptInMigrated"], true);
    EXPECT_FALSE(defaults.contains("apiKeysEncrypted"));
    // Reading alone must not create the file.
    EXPECT_FALSE(std::filesystem::exists(settings_file));

    Json edited = defaults;
    edited["theme"] = "ocean";
    // Blanks and capitals are there on purpose: the value is trimmed and lower-cased on the way
    // through, so " DE " reads back as "de".
    edited["language"] = " DE ";
    edited["apiKeys"] = {{"openai", "sk-live-secret"}};
    edited["selfDriveModel"] = "m";
    // Sent to show that update_settings does not take approvals: the key is missing from the next
    // get_settings, and the later grant for /p starts from an empty list.
    edited["approvedToolsByProject"] = {{"/p", {"Bash"}}};
    Json saved = h.call("update_settings", {{"settings", edited}});
    // Indexing a missing key yields null, so "ok" must be seen to exist first; otherwise an error
    // reply would look like a null result.
    EXPECT_TRUE(saved.contains("ok") && saved["ok"].is_null()) << saved.dump();

    Json back = h.call("get_settings")["ok"];
    EXPECT_EQ(back["theme"], "ocean");
    EXPECT_EQ(back["language"], "de");
    EXPECT_EQ(back["apiKeys"], Json({{"openai", "sk-live-secret"}}));
    EXPECT_EQ(back["selfDriveModel"], "m");
    EXPECT_FALSE(back.contains("approvedToolsByProject"));

    // The file never holds the key in plain text.
    std::string text = read_text(settings_file);
    EXPECT_EQ(text.find("sk-live-secret"), std::string::npos);
    // The plain map is emptied in the file and the one key given moves to apiKeysEncrypted, which
    // therefore has exactly one entry. get_settings above still answered the key in readable form.
    EXPECT_EQ(file_json()["apiKeys"], Json::object());
    EXPECT_EQ(file_json()["apiKeysEncrypted"].size(), 1u);

    Json map = h.call("mutate_project_approved_tools",
                      {{"projectPath", "/p"}, {"mutation", {{"action", "grant"}, {"toolName", "Read"}}}})["ok"];
    // Only Read is listed. Had the Bash entry sent with update_settings been stored, it would show
    // up here beside it.
    EXPECT_EQ(map, Json({{"/p", {"Read"}}}));
    // A path of one blank counts as empty. It passes the argument check, being a string, and is
    // refused by the command itself, hence the different kind of message.
    EXPECT_EQ(h.call("mutate_project_approved_tools",
                     {{"projectPath", " "}, {"mutation", {{"action", "grant"}, {"toolName", "Read"}}}})["err"],
              "Project approval path must not be empty");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(SettingsCommandsTest, AMalformedFileIsReportedAndKept) {
    // This is well-formed JSON with a wrong type: theme is null where a string is needed. Loading
    // has to fail on it instead of falling back to the default theme.
    write_text(settings_file, "{\"theme\": null}");
    Harness h(options());
    EXPECT_EQ(h.call("get_settings")["err"], "invalid type: null, expected a string");
    // Even an update that would replace everything fails with the error of the stored file, so a
    // file that cannot be read is not overwritten with new settings.
    EXPECT_EQ(h.call("update_settings", {{"settings", Json::object()}})["err"],
              "invalid type: null, expected a string");
    EXPECT_EQ(h.call("set_remote_enabled", {{"enabled", true}})["err"], "invalid type: null, expected a string");
    // The refused set_remote_enabled must not have switched the flag on in memory.
    EXPECT_EQ(h.call("remote_is_enabled")["ok"], false);
    // Compared as text, so that even a rewrite with the same meaning but other spacing would be
    // noticed.
    EXPECT_EQ(read_text(settings_file), "{\"theme\": null}");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(SettingsCommandsTest, RemoteAccessSettingsAndFlag) {
    {
        // The block ends this Harness before the second one starts on the same folder.
        Harness h(options());
        EXPECT_EQ(h.call("remote_is_enabled")["ok"], false);
        EXPECT_EQ(h.call("get_remote_settings")["ok"],
                  Json::parse(R"({"enabled":false,"installationName":null,"defaultTier":"safe",)"
                              R"("admittedProjects":[],"backgroundPresence":false})"));
        // Two details are checked through the file below: the unknown member x is accepted but not
        // stored, and the project without a tier gets "safe", not the "power" given as
        // defaultTier.
        Json remote = Json::parse(R"({"enabled":true,"installationName":"Desk","defaultTier":"power",)"
                                  R"("admittedProjects":[{"projectId":"p1"}],"backgroundPresence":true,"x":1})");
        EXPECT_TRUE(h.call("update_remote_settings", {{"remote", remote}})["ok"].is_null());
        // The flag follows the saved settings at once, without a restart.
        EXPECT_EQ(h.call("remote_is_enabled")["ok"], true);
        // The answer is the new state, so false here means the switch-off worked.
        EXPECT_EQ(h.call("set_remote_enabled", {{"enabled", false}})["ok"], false);
        EXPECT_EQ(h.call("remote_is_enabled")["ok"], false);
        // Only `enabled` changed.
        EXPECT_EQ(file_json()["remote"],
                  Json::parse(R"({"enabled":false,"installationName":"Desk","defaultTier":"power",)"
                              R"("admittedProjects":[{"projectId":"p1","tier":"safe"}],"backgroundPresence":true})"));
        // A whole replacement resets the members it leaves out.
        EXPECT_TRUE(h.call("update_remote_settings", {{"remote", {{"enabled", true}}}})["ok"].is_null());
        // Only enabled was sent, so the name, tier, project and presence stored before are back at
        // their defaults and not merged in.
        EXPECT_EQ(h.call("get_remote_settings")["ok"],
                  Json::parse(R"({"enabled":true,"installationName":null,"defaultTier":"safe",)"
                              R"("admittedProjects":[],"backgroundPresence":false})"));
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    // The next start takes the stored value into the flag.
    Harness h(options());
    // An empty folder answers false, as the first check of this test shows, so true can only come
    // from the last update of the ended run.
    EXPECT_EQ(h.call("remote_is_enabled")["ok"], true);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
