#include <gtest/gtest.h>

#include "agents/codex/team_approval.h"

namespace ravel::agents::codex {
namespace {

ApprovalRequest edit(Json input) { return ApprovalRequest{"r", "S", "Edit", std::move(input)}; }

TEST(CodexTeamApproval, ReadsTheWritePathsOfAFileChange) {
    struct Case {
        Json input;
        std::optional<std::vector<std::string>> paths;
        std::string error;
    };
    Case const cases[] = {
        {Json{{"verifiedPaths", Json::array({"b", "a"})},
              {"fileChanges", {{"a", {{"move_path", "c"}}}}}},
         std::vector<std::string>{"a", "b", "c"}, ""},
        {Json{{"pathCorrelationError", "T"}}, std::nullopt, "file-change path correlation failed: T"},
        {Json{{"pathCorrelationError", ""}}, std::nullopt, "file-change path correlation error is malformed"},
        {Json{{"verifiedPaths", Json::array({"a", " "})}}, std::nullopt, "verifiedPaths[1] is blank"},
        {Json{{"verifiedPaths", Json::array({"a", 2})}}, std::nullopt, "verifiedPaths[1] is not a string"},
        {Json{{"verifiedPaths", "a"}}, std::nullopt, "verifiedPaths is not an array"},
        {Json{{"path", " "}}, std::nullopt, "file-change path is blank"},
        {Json{{"path", 1}}, std::nullopt, "file-change path is not a string"},
        {Json{{"fileChanges", {{" ", Json::object()}}}}, std::nullopt, "fileChanges contains a blank source path"},
        {Json{{"fileChanges", {{"a", 1}}}}, std::nullopt, "file change for `a` is not an object"},
        {Json{{"fileChanges", {{"a", {{"move_path", 1}}}}}}, std::nullopt,
         "file change for `a` has a non-string move destination"},
        {Json{{"fileChanges", Json::array()}}, std::nullopt, "fileChanges is not an object"},
        {Json{{"path", nullptr}, {"verifiedPaths", nullptr}}, std::vector<std::string>{}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(dump_json(c.input));
        auto paths = approval_write_paths(edit(c.input));
        if (c.paths) {
            ASSERT_TRUE(paths) << paths.error();
            EXPECT_EQ(*paths, *c.paths);
        } else {
            ASSERT_FALSE(paths);
            EXPECT_EQ(paths.error(), c.error);
        }
    }
    EXPECT_FALSE(approval_grant_root(edit({{"grantRoot", ""}}))->has_value());
    EXPECT_EQ(*approval_grant_root(edit({{"grantRoot", "/r"}})), "/r");
    EXPECT_EQ(approval_grant_root(edit({{"grantRoot", 1}})).error(), "grantRoot is not a string");
}

TEST(CodexTeamApproval, PayloadKeysInOrder) {
    StrictTeamApprovalResolution resolution{TeamFileApproval{"run", "Team permission request denied: x", false}, {},
                                            "x", "permission_request"};
    EXPECT_EQ(strict_team_approval_payload("PermissionRequest", resolution),
              R"({"toolName":"PermissionRequest","paths":[],"classification":"permission_request",)"
              R"("classificationReason":"x","reason":"Team permission request denied: x"})");
    EXPECT_TRUE(strict_approval_correction_note("why").starts_with("STRICT approval denied: why\nSTOP: "));
}

TEST(CodexTeamApproval, RecognisesFileChangeNotifications) {
    EXPECT_TRUE(is_file_change_notification("item/started", {{"item", {{"type", "fileChange"}}}}));
    EXPECT_TRUE(is_file_change_notification("item/completed", {{"type", "fileChange"}}));
    EXPECT_FALSE(is_file_change_notification("item/completed", {{"item", {{"type", "commandExecution"}}}}));
    EXPECT_FALSE(is_file_change_notification("turn/completed", {{"type", "fileChange"}}));
}

}  // namespace
}  // namespace ravel::agents::codex
