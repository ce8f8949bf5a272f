#include <gtest/gtest.h>

#include "agents/codex/team_approval.h"
#include "app_state/app_state.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "storage/team_rows.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex {
namespace {

ApprovalRequest edit(Json input) { return ApprovalRequest{"r", "S", "Edit", std::move(input)}; }

TEST(CodexTeamApproval, ReadsTheWritePathsOfAFileChange) {
    // Either `paths` is set and the read must succeed, or it is absent and `error` must match in
    // full.
    struct Case {
        Json input;
        std::optional<std::vector<std::string>> paths;
        std::string error;
    };
    // Paths are merged from every field that names one and come out sorted and without repeats:
    // verified b and a, a change to a, and its move to c give a, b, c. A move destination counts
    // as written just like its source. A null field is treated as absent, but a field of the wrong
    // type or a blank path fails the whole read, so a bad entry cannot quietly shrink the set that
    // is checked. Indexes in messages start at 0.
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
    // The result has two layers: an error for a malformed field, and inside a success an optional
    // that tells no grant from a given one.
    EXPECT_FALSE(approval_grant_root(edit({{"grantRoot", ""}}))->has_value());
    EXPECT_EQ(*approval_grant_root(edit({{"grantRoot", "/r"}})), "/r");
    // A grant of the wrong type is an error, not a missing grant; otherwise a worker's request
    // could pass with it unnoticed.
    EXPECT_EQ(approval_grant_root(edit({{"grantRoot", 1}})).error(), "grantRoot is not a string");
}

// One worker, "W", whose claim is "src/"; a path naming "vanish" makes the
// ownership question answer nothing, as a binding dropped meanwhile would.
class ClaimTeamLink final : public CodexTeamLink {
public:
    // Goes through the paths in order and the first one that is not plainly inside the claim
    // settles the answer for the whole request.
    std::optional<TeamFileApproval> strict_team_file_approval(std::string const& session_id,
                                                              std::vector<std::string> const& paths) override {
        if (session_id != "W") return std::nullopt;
        // Without this check an empty list would skip the loop and be allowed, as no path would
        // have contradicted the claim.
        if (paths.empty()) return TeamFileApproval{"run-1", "Codex did not identify a file path for this write", false};
        for (auto const& path : paths) {
            // Comes before the prefix test, so "src/vanish" gives no answer at all although it
            // lies inside the claim.
            if (path.find("vanish") != std::string::npos) return std::nullopt;
            if (!path.starts_with("src/")) return TeamFileApproval{"run-1", "outside the claim", false};
        }
        return TeamFileApproval{"run-1", "Every file is inside this worker's active Team claim", true};
    }
    // This and the two methods after it give empty answers, so the run id and the ownership
    // verdict can come only from the method above.
    std::optional<std::string> run_id_for_member(std::string const&) override { return std::nullopt; }
    std::optional<Json> pause_run_for_stale_base(std::string const&) override { return std::nullopt; }
    bool queue_member_note(std::string const&, std::string const&, std::string const&) override { return false; }
};

TEST(CodexTeamApproval, ResolvesAWorkersRequestsByTheTeamRules) {
    ravel::test::FakeShell shell;
    TaskPool pool;
    CommandContext app{shell, pool};
    // There is no database behind this state, so whether a session is a worker has to be learned
    // from the link.
    shell.states().manage(std::make_shared<AppState>(nullptr));
    // The template argument registers the link under the interface type; left to deduction it
    // would be ClaimTeamLink, which is not the type that the code under test knows.
    shell.states().manage<CodexTeamLink>(std::make_shared<ClaimTeamLink>());

    struct Expected {
        bool allowed;
        std::string reason;
        std::string classification;
        std::string classification_reason;
        std::vector<std::string> paths;
    };
    struct Case {
        std::string session;
        std::string tool;
        Json input;
        // Absent when the user is to decide; the remaining expectations are then not looked at.
        std::optional<Expected> resolution;
    };
    // Kept as shared strings because each of these texts is expected twice per row: bare as the
    // classification reason, and behind a "denied" prefix as the decision's reason.
    std::string const no_permissions = "additional permission capabilities are forbidden for Team workers";
    std::string const no_grant = "persistent grantRoot capabilities are forbidden for Team workers";
    std::string const parsed_one =
        "Bash execution is not broker-attested; parsed 1 candidate write path(s), but cannot prove the executable's "
        "complete side effects";
    // The rows also show the order of the checks. A correlation error ends the reading with no
    // paths, while a bad or forbidden grantRoot is found after the paths were read, so "src/a" is
    // still listed. The rename from src/a to lib/a is denied because its destination is outside
    // the claim, and both files are reported. Tool names match by exact case, so "bash" goes to
    // the user. A shell command that parses cleanly, like `echo hi > out`, is still denied, since
    // one parsed path does not prove that nothing else is written.
    Case const cases[] = {
        // Not a Team worker, or not a Team matter: the user decides.
        {"U", "Bash", Json{{"command", "rm x"}}, std::nullopt},
        {"U", "Edit", Json{{"verifiedPaths", Json::array({"src/a"})}}, std::nullopt},
        {"U", "PermissionRequest", Json::object(), std::nullopt},
        {"W", "AskUserQuestion", Json::object(), std::nullopt},
        {"W", "mcp__x__elicitation", Json::object(), std::nullopt},
        {"W", "bash", Json{{"command", "rm x"}}, std::nullopt},
        {"W", "Edit", Json{{"verifiedPaths", Json::array({"src/vanish"})}}, std::nullopt},
        // A worker's requests.
        {"W", "PermissionRequest", Json{{"permissions", {{"network", true}}}},
         Expected{false, "Team permission request denied: " + no_permissions, "permission_request", no_permissions, {}}},
        {"W", "Edit", Json{{"verifiedPaths", nullptr}, {"pathCorrelationError", "T"}},
         Expected{false, "Team file change denied (malformed): file-change path correlation failed: T",
                  "malformed_file_change", "file-change path correlation failed: T", {}}},
        {"W", "Edit", Json{{"verifiedPaths", Json::array({"src/a"})}, {"grantRoot", 5}},
         Expected{false, "Team file change denied (malformed): grantRoot is not a string", "malformed_file_change",
                  "grantRoot is not a string", {"src/a"}}},
        {"W", "Edit", Json{{"verifiedPaths", Json::array({"src/a"})}, {"grantRoot", "/r"}},
         Expected{false, "Team file change denied: " + no_grant, "persistent_grant", no_grant, {"src/a"}}},
        {"W", "Edit", Json{{"verifiedPaths", Json::array({"src/b", "src/a"})}, {"grantRoot", ""}},
         Expected{true, "Every file is inside this worker's active Team claim", "file_change",
                  "Codex supplied 2 file-change path(s)", {"src/a", "src/b"}}},
        {"W", "Edit", Json{{"fileChanges", {{"src/a", {{"move_path", "lib/a"}}}}}},
         Expected{false, "outside the claim", "file_change", "Codex supplied 2 file-change path(s)", {"lib/a", "src/a"}}},
        {"W", "Edit", Json{{"verifiedPaths", Json::array()}},
         Expected{false, "Codex did not identify a file path for this write", "file_change",
                  "Codex supplied no usable file-change path", {}}},
        {"W", "Bash", Json{{"command", "echo hi > out"}, {"cwd", "/w"}},
         Expected{false, "Team shell command denied (unknown): " + parsed_one, "unknown", parsed_one, {}}},
        {"W", "Bash", Json{{"command", nullptr}},
         Expected{false, "Team shell command denied (malformed): command approval did not contain a non-empty command",
                  "malformed", "command approval did not contain a non-empty command", {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.session + " " + c.tool + " " + dump_json(c.input));
        auto resolution = resolve_strict_team_approval(app, c.session, ApprovalRequest{"r", c.session, c.tool, c.input});
        // Compares presence first, so that below this point both optionals are known to be filled
        // or both empty.
        ASSERT_EQ(resolution.has_value(), c.resolution.has_value());
        if (!resolution) continue;
        // The id exists only in the link's answers, so it must have been fetched from there even
        // for requests that are denied whatever the claim says.
        EXPECT_EQ(resolution->decision.run_id, "run-1");
        EXPECT_EQ(resolution->decision.allowed, c.resolution->allowed);
        EXPECT_EQ(resolution->decision.reason, c.resolution->reason);
        EXPECT_EQ(resolution->classification, c.resolution->classification);
        EXPECT_EQ(resolution->classification_reason, c.resolution->classification_reason);
        // The order matters: paths given as src/b, src/a are expected back sorted.
        EXPECT_EQ(resolution->paths, c.resolution->paths);
    }
}

// Here the role comes from the session row in a real database file, not from a Team link; none is
// registered in this test.
TEST(CodexTeamApproval, ChildFileChangesFollowTheStoredTeamRole) {
    ravel::test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    ravel::test::FakeShell shell;
    TaskPool pool;
    CommandContext app{shell, pool};
    // The state shares the database that the loop writes to, so rows added below are visible to
    // the function under test.
    shell.states().manage(std::make_shared<AppState>(*db));
    struct Case {
        std::string session;
        std::optional<std::string> role;
        bool enabled;
    };
    // Workers and leads are enabled and an observer is not, so belonging to a Team is not enough.
    // "solo" has a session row without a role, and "unknown-session" has no row at all; both must
    // come out as disabled, not as a failure.
    Case const cases[] = {{"worker", "worker", true}, {"lead", "lead", true}, {"observer", "observer", false},
                          {"solo", std::nullopt, false}, {"unknown-session", std::nullopt, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.session);
        if (c.session != "unknown-session") {
            ASSERT_TRUE(insert_session(**db, NewSession{c.session, c.session, "/p", "idle", "2026-01-01T00:00:00Z",
                                                        std::nullopt, 0, "codex"}));
        }
        // Runs after the insert above, because the role is stored for a session that already
        // exists.
        if (c.role) {
            ASSERT_TRUE(storage::set_session_team(**db, c.session, "run-1", *c.role));
        }
        EXPECT_EQ(team_child_file_changes_enabled(app, c.session), c.enabled);
    }
}

TEST(CodexTeamApproval, PayloadKeysInOrder) {
    // The classification reason comes before the classification in this initialiser, the reverse
    // of their order in the payload. Both are strings, so swapping them would compile and only
    // show in the comparison below.
    StrictTeamApprovalResolution resolution{TeamFileApproval{"run", "Team permission request denied: x", false}, {},
                                            "x", "permission_request"};
    // Compared as raw text, so the order of the keys is part of the check. The run id and the
    // allowed flag are in the resolution but do not appear in the payload.
    EXPECT_EQ(strict_team_approval_payload("PermissionRequest", resolution),
              R"({"toolName":"PermissionRequest","paths":[],"classification":"permission_request",)"
              R"("classificationReason":"x","reason":"Team permission request denied: x"})");
    // Only the opening is fixed: the reason on the first line, then the stop instruction; the
    // wording after it may change.
    EXPECT_TRUE(strict_approval_correction_note("why").starts_with("STRICT approval denied: why\nSTOP: "));
}

// Both conditions are needed: one of the item methods and the type "fileChange". The type may sit
// inside `item` or directly in the params, and the last check shows that the right type under a
// turn method does not count.
TEST(CodexTeamApproval, RecognisesFileChangeNotifications) {
    EXPECT_TRUE(is_file_change_notification("item/started", {{"item", {{"type", "fileChange"}}}}));
    EXPECT_TRUE(is_file_change_notification("item/completed", {{"type", "fileChange"}}));
    EXPECT_FALSE(is_file_change_notification("item/completed", {{"item", {{"type", "commandExecution"}}}}));
    EXPECT_FALSE(is_file_change_notification("turn/completed", {{"type", "fileChange"}}));
}

}  // namespace
}  // namespace ravel::agents::codex
