/*
 * Pins the exact JSON text of the payloads the shell sends. Each value goes through json::write
 * and dump_json and is compared as a whole string, so a renamed key, a changed order or an omitted
 * null fails. The first test covers the restore errors, the second the plain replies.
 */
#include "shell/shell_payloads.h"

#include <gtest/gtest.h>

namespace ravel::test {
namespace {

TEST(ShellPayloads, StudioRestoreErrorObjects) {
    struct Case {
        StudioRestoreError error;
        std::string want;
    };
    // An error made without an argument still writes "detail", as an empty string. Where one
    // argument is given it becomes the detail and the message stays fixed. git_failed takes two:
    // "record the restore" completes the sentence "Git couldn't record the restore." and "exit
    // 128" is the detail.
    Case const cases[] = {
        {StudioRestoreError::not_a_repo(), R"({"code":"notARepo","message":"This folder is not a Git repository.","detail":""})"},
        {StudioRestoreError::not_an_isolated_workspace(),
         R"({"code":"notAnIsolatedWorkspace","message":"Going back only works inside an isolated Ravelthorn workspace, never in your main checkout.","detail":""})"},
        {StudioRestoreError::no_target_selected(),
         R"({"code":"noTargetSelected","message":"No checkpoint was selected.","detail":""})"},
        {StudioRestoreError::unknown_target("abc"),
         R"({"code":"unknownTarget","message":"That checkpoint does not exist in this workspace.","detail":"abc"})"},
        {StudioRestoreError::unreachable_target("d"),
         R"({"code":"unreachableTarget","message":"That checkpoint is not part of this workspace's history.","detail":"d"})"},
        {StudioRestoreError::operation_in_progress("REBASE_HEAD exists"),
         R"({"code":"operationInProgress","message":"A merge is still being resolved. Finish or cancel it before going back.","detail":"REBASE_HEAD exists"})"},
        {StudioRestoreError::nothing_to_restore(),
         R"({"code":"nothingToRestore","message":"Nothing to restore — your files already match that checkpoint.","detail":""})"},
        {StudioRestoreError::git_failed("record the restore", "exit 128"),
         R"({"code":"gitFailed","message":"Git couldn't record the restore.","detail":"exit 128"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(dump_json(json::write(c.error)), c.want);
    }
}

TEST(ShellPayloads, RepliesWriteEveryKeyInOrder) {
    EXPECT_EQ(dump_json(json::write(StudioRestoreOutcome{"n", "r"})), R"({"newSha":"n","restoredFrom":"r"})");
    // dataJson stays a string holding JSON: its quotes are escaped and it is not nested as an
    // object.
    EXPECT_EQ(dump_json(json::write(GuidePayload{"guide-1", "{\"a\":1}"})), R"({"id":"guide-1","dataJson":"{\"a\":1}"})");
    // Values that are not set are written as null, so the reader finds all five keys either way.
    EXPECT_EQ(dump_json(json::write(CodexStatusFull{})),
              R"({"installed":false,"version":null,"parsed_version":null,"binary_path":null,"authenticated":false})");
    EXPECT_EQ(dump_json(json::write(CodexStatusFull{true, "codex-cli 0.5.0", "0.5.0", "/bin/codex", true})),
              R"({"installed":true,"version":"codex-cli 0.5.0","parsed_version":"0.5.0","binary_path":"/bin/codex","authenticated":true})");
}

}  // namespace
}  // namespace ravel::test
