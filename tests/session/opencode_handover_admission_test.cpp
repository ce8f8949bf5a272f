/*
 * Covers the checks made on an OpenCode handover: its input, the workspace key, the agent allowed
 * for read-only work, the registry of active runs, and the match with an existing session. Most
 * tests walk a table and compare the whole refusal text, with an empty string standing for
 * acceptance. The registry tests depend on guard lifetime, since a run holds its id and workspace
 * only while its guard exists. The existing-session tests plant a live record in the application
 * state and a database row separately, so that either can be absent or disagree with the request.
 */
#include "session/opencode_handover_admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "storage/session_store.h"
#include "storage/store_fixture.h"
#include "support/temp_dir.h"

namespace ravel::session {
namespace {

namespace fs = std::filesystem;

/// The message of a handover_refusal, or "" when the check passed.
std::string handover_refusal(std::expected<void, std::string> const& r) { return r ? std::string() : r.error(); }

// The count is of pieces, not bytes. U+20AC takes three bytes in UTF-8, so 42 pieces make 126
// bytes and 43 make 129, one on each side of the 128-byte limit.
std::string repeat_for_handover(std::string const& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// These texts are compared for equality, so any change of wording in the checks must be repeated
// here.
constexpr char kHandoverBadRunId[] = "The OpenCode handover run ID is invalid.";
constexpr char kHandoverNoDirectory[] = "The handover project directory does not exist.";
constexpr char kHandoverEmptyPrompt[] = "The handover prompt is empty.";
constexpr char kHandoverPromptTooLarge[] = "The handover prompt exceeds the 2 MB safety limit.";

// Rows that expect a refusal mostly spoil a single input, so the text shows which check answered.
// The row with an empty id, a missing directory and an empty prompt spoils all three and must
// report the run id.
TEST(OpenCodeHandoverInput, ChecksRunIdDirectoryAndPromptInOrder) {
    test::TempDir dir;
    test::write_text(dir / "file.txt", "x");
    fs::create_directory(dir / "project");
    // Gives the table a path that is a directory only when the link is followed.
    fs::create_directory_symlink(dir / "project", dir / "link");
    std::string const project = (dir / "project").string();
    // The parentheses select the count-and-character constructor; braces would prefer the one that
    // takes a list of characters.
    std::string const prompt_limit(kHandoverPromptMaxBytes, 'p');

    struct Case {
        char const* name;
        std::string run_id;
        std::string project_path;
        std::string prompt;
        std::string want;
    };
    Case const cases[] = {
        {"128 ASCII bytes", std::string(128, 'a'), project, "go", ""},
        {"129 ASCII bytes", std::string(129, 'a'), project, "go", kHandoverBadRunId},
        {"42 three-byte characters (126 bytes)", repeat_for_handover("\u20ac", 42), project, "go", ""},
        {"43 three-byte characters (129 bytes)", repeat_for_handover("\u20ac", 43), project, "go", kHandoverBadRunId},
        {"spaces around", "  run 1  ", project, "go", ""},
        {"empty", "", project, "go", kHandoverBadRunId},
        {"white space only", " \u3000 ", project, "go", kHandoverBadRunId},
        {"tab", "run\t1", project, "go", kHandoverBadRunId},
        {"newline", "run\n", project, "go", kHandoverBadRunId},
        {"DEL", "run\x7f", project, "go", kHandoverBadRunId},
        {"C1 control U+0085", "run\u0085", project, "go", kHandoverBadRunId},
        {"C1 control U+009F", "run\u009f", project, "go", kHandoverBadRunId},
        {"U+00A0 inside", "run\u00a01", project, "go", ""},
        {"bad run id wins over a missing directory", "", (dir / "missing").string(), "", kHandoverBadRunId},
        {"missing directory", "r", (dir / "missing").string(), "go", kHandoverNoDirectory},
        {"a file", "r", (dir / "file.txt").string(), "go", kHandoverNoDirectory},
        {"empty path", "r", "", "go", kHandoverNoDirectory},
        {"link to a directory", "r", (dir / "link").string(), "go", ""},
        {"empty prompt", "r", project, "", kHandoverEmptyPrompt},
        {"white space prompt", "r", project, " \n\t ", kHandoverEmptyPrompt},
        {"prompt of exactly 2 MiB", "r", project, prompt_limit, ""},
        {"prompt one byte over", "r", project, prompt_limit + "q", kHandoverPromptTooLarge},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Turning the result into text lets one comparison cover acceptance and refusal, and a
        // mismatch prints the actual message.
        EXPECT_EQ(handover_refusal(validate_handover_input(c.run_id, c.project_path, c.prompt)), c.want);
    }
}

TEST(OpenCodeHandoverWorkspace, KeyIsTheCanonicalPath) {
    test::TempDir dir;
    fs::create_directories(dir / "project" / "sub");
    fs::create_directory_symlink(dir / "project", dir / "link");
    // The expected value is resolved too, because the temporary directory may itself be reached
    // through a link.
    auto const canonical = fs::canonical(dir / "project").string();

    EXPECT_EQ(canonical_workspace_key((dir / "project").string()).value(), canonical);
    EXPECT_EQ(canonical_workspace_key((dir / "link").string()).value(), canonical);
    // The path passes through the link, into sub and back up, so sub has to exist for it to
    // resolve to the project.
    EXPECT_EQ(canonical_workspace_key((dir / "link" / "sub" / "..").string()).value(), canonical);
    // A path that cannot be resolved is an error; it does not fall back to the text given.
    EXPECT_EQ(canonical_workspace_key((dir / "missing").string()).error(),
              "Could not resolve the handover workspace: No such file or directory (os error 2)");
}

TEST(OpenCodeHandoverReadOnly, OnlyThePlanAgentOrNone) {
    struct Case {
        bool read_only;
        std::optional<std::string> agent;
        bool allowed;
    };
    // The agent name is compared exactly, so "Plan" is refused, and an empty name is not the same
    // as no name. Without read-only the agent is not restricted: "build" passes.
    Case const cases[] = {
        {true, std::nullopt, true}, {true, "plan", true},   {true, "build", false},      {true, "Plan", false},
        {true, "", false},          {false, "build", true}, {false, std::nullopt, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.agent.value_or("<none>") + (c.read_only ? " read-only" : ""));
        EXPECT_EQ(handover_refusal(check_read_only_handover_agent(c.read_only, c.agent)),
                  c.allowed ? "" : "Read-only OpenCode handovers must use the plan agent.");
    }
}

// Each test gets its own fixture object and so starts with an empty registry.
struct OpenCodeHandoverRegistry : ::testing::Test {
    std::shared_ptr<ActiveHandoverRegistry> registry = std::make_shared<ActiveHandoverRegistry>();

    // The returned guard is the registration. A caller that does not keep it gives up the run id
    // and workspace at the end of the statement, so tests that need a run to stay active must
    // store the result.
    std::expected<ActiveHandoverGuard, std::string> enter(std::string run_id, std::string key) {
        return ActiveHandoverGuard::register_run(registry, std::move(run_id), std::move(key));
    }
};

TEST_F(OpenCodeHandoverRegistry, OneRunPerRunIdAndPerWorkspace) {
    test::TempDir dir;
    fs::create_directory(dir / "project");
    fs::create_directory_symlink(dir / "project", dir / "link");

    // Held until the end of the test, so each later attempt meets an active run-a.
    auto first = enter("run-a", canonical_workspace_key((dir / "project").string()).value());
    ASSERT_TRUE(first) << first.error();

    // The workspace differs, so only the repeated run id can cause this refusal.
    auto same_run = enter("run-a", "/elsewhere");
    ASSERT_FALSE(same_run);
    EXPECT_EQ(same_run.error(), "OpenCode handover run run-a is already active.");

    // The same folder reached through a link collides on the workspace key.
    auto same_workspace = enter("run-b", canonical_workspace_key((dir / "link").string()).value());
    ASSERT_FALSE(same_workspace);
    EXPECT_EQ(same_workspace.error(), "Another OpenCode handover is already active in this workspace.");
    // ...and its run id was not kept.
    auto run_b_elsewhere = enter("run-b", "/elsewhere");
    // "/elsewhere" was also the workspace of the refused second run-a, so this success shows that
    // neither refusal left anything registered.
    EXPECT_TRUE(run_b_elsewhere) << run_b_elsewhere.error();

    // The first run is untouched by the refusals.
    EXPECT_EQ(first->run_id(), "run-a");
    // A new run id with the first run's key is still refused, so the first registration has
    // survived the failed attempts.
    EXPECT_FALSE(enter("run-c", first->workspace_key()));
}

TEST_F(OpenCodeHandoverRegistry, EndedRunFreesItsIdAndWorkspaceAtOnce) {
    {
        auto run = enter("run-a", "/w");
        ASSERT_TRUE(run);
    }
    auto again = enter("run-a", "/w");
    ASSERT_TRUE(again) << again.error();

    // A moved guard releases once, when its last holder ends.
    std::optional<ActiveHandoverGuard> moved(std::move(*again));
    // The workspace is a different one, so the refusal shows that the run id is still held after
    // the move.
    EXPECT_FALSE(enter("run-a", "/other"));
    // The moved-from guard in again still exists at this point. The success below therefore shows
    // that the release follows the new holder and not the old object.
    moved.reset();
    EXPECT_TRUE(enter("run-a", "/w"));
}

// A null registry must come back as an ordinary refusal instead of being dereferenced.
TEST_F(OpenCodeHandoverRegistry, MissingRegistryRefuses) {
    auto run = ActiveHandoverGuard::register_run(nullptr, "r", "/w");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "OpenCode handover registry is unavailable.");
}

// A missing or blank request asks for nothing and passes whatever is stored. Any other request
// must equal the stored value exactly, and it is refused when nothing is stored to compare with.
TEST(OpenCodeHandoverRuntimeChoice, BlankRequestOrExactStoredValue) {
    struct Case {
        char const* label;
        std::optional<std::string> stored;
        std::optional<std::string> requested;
        std::string want;
    };
    // Blankness ignores surrounding space but the comparison does not: "  " passes as no request,
    // while " openai/gpt-5" fails against "openai/gpt-5" and is quoted with its space. "High"
    // against "high" shows that case counts too.
    Case const cases[] = {
        {"model", "openai/gpt-5", "openai/gpt-5", ""},
        {"model", "openai/gpt-5", std::nullopt, ""},
        {"model", std::nullopt, "  ", ""},
        {"model", "openai/gpt-5", " openai/gpt-5",
         "The existing OpenCode session uses model 'openai/gpt-5', not requested ' openai/gpt-5'."},
        {"reasoning effort", "high", "High",
         "The existing OpenCode session uses reasoning effort 'high', not requested 'High'."},
        {"reasoning effort", std::nullopt, "high",
         "The existing OpenCode session has no persisted reasoning effort; the requested value cannot be confirmed "
         "safely."},
        {"reasoning effort", std::nullopt, std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.requested.value_or("<none>"));
        EXPECT_EQ(handover_refusal(confirm_existing_runtime_choice(c.label, c.stored, c.requested)), c.want);
    }
}

// Provides the two halves of an existing session, a live record and a stored row, over one
// database shared with the application state.
struct OpenCodeHandoverExistingSession : test::StoreFixture {
    std::shared_ptr<AppState> state;
    fs::path project;
    fs::path other;

    void SetUp() override {
        // The base setup has to run first, since the lines below use its database and directory.
        StoreFixture::SetUp();
        state = std::make_shared<AppState>(db);
        project = dir / "project";
        other = dir / "other";
        fs::create_directories(project);
        fs::create_directories(other);
        fs::create_directory_symlink(project, dir / "link");
    }

    // Writes only to the in-memory records. Both optional paths default to none, which leaves the
    // project path to decide the workspace. An existing record with the same id is overwritten.
    void hold_live(std::string const& id, agents::AgentId agent, std::string const& project_path,
                   std::optional<std::string> worktree = std::nullopt,
                   std::optional<std::string> workspace = std::nullopt) {
        SessionInfo info;
        info.id = id;
        info.agent_id = agent;
        info.project_path = project_path;
        info.worktree_path = std::move(worktree);
        info.workspace_path = std::move(workspace);
        info.isolation = "shared";
        (*state->sessions.lock())[id] = info;
    }

    // Writes only to the database, and with the main project's path whatever the live record says.
    // Cases about another workspace therefore differ through the live record alone.
    void store_row(std::string const& id, std::optional<std::string> model, std::optional<std::string> effort) {
        // The row is inserted first because the model and effort are then set on it by id.
        test::expect_ok(insert_session(*db, NewSession{id, "n", project.string(), "connected", "2026-01-01T00:00:00Z",
                                                       std::nullopt, 0, "opencode"}));
        test::expect_ok(set_session_runtime_config_strict(*db, id, model, effort));
    }
};

TEST_F(OpenCodeHandoverExistingSession, RefusesAnythingButThisProjectsOpenCodeSessionWithItsChoices) {
    using agents::AgentId;
    std::string const p = project.string();
    struct Case {
        char const* name;
        // Run inside the loop, not while the table is built, because the rows share the id "s" and
        // need a cleared state before planting.
        std::function<void()> plant;
        std::string project_path;
        std::optional<std::string> model;
        std::optional<std::string> variant;
        std::string want;
    };
    // The first row agrees on everything, and the rows that expect a refusal each depart from it
    // in one respect that matters. The variant is checked against the stored reasoning effort, so
    // a variant of "high" with no stored effort is refused under that label, while a blank variant
    // asks for nothing.
    Case const cases[] = {
        {"matching session",
         [&] {
             hold_live("s", AgentId::OpenCode, p);
             store_row("s", "openai/gpt-5", "high");
         },
         p, "openai/gpt-5", "high", ""},
        {"no live record", [&] { store_row("s", "m", "e"); }, p, std::nullopt, std::nullopt,
         "The OpenCode handover session is no longer available; start a new handover."},
        {"a Claude Code session",
         [&] {
             // store_row writes "opencode" here as well, so the refusal comes from the agent in
             // the live record.
             hold_live("s", AgentId::ClaudeCode, p);
             store_row("s", "m", "e");
         },
         p, std::nullopt, std::nullopt, "The requested handover session is not owned by OpenCode."},
        {"no durable row", [&] { hold_live("s", AgentId::OpenCode, p); }, p, std::nullopt, std::nullopt,
         "The OpenCode handover session has no durable row."},
        {"model differs by a leading space",
         [&] {
             hold_live("s", AgentId::OpenCode, p);
             store_row("s", "openai/gpt-5", "high");
         },
         p, " openai/gpt-5", std::nullopt,
         "The existing OpenCode session uses model 'openai/gpt-5', not requested ' openai/gpt-5'."},
        {"no stored effort, variant requested",
         [&] {
             hold_live("s", AgentId::OpenCode, p);
             store_row("s", "m", std::nullopt);
         },
         p, "m", "high",
         "The existing OpenCode session has no persisted reasoning effort; the requested value cannot be confirmed "
         "safely."},
        {"no stored effort, blank variant",
         [&] {
             hold_live("s", AgentId::OpenCode, p);
             store_row("s", "m", std::nullopt);
         },
         p, std::nullopt, " ", ""},
        {"project given through a link",
         [&] {
             // The live record has the real path and the request the link, so they match only once
             // both are resolved.
             hold_live("s", AgentId::OpenCode, p);
             store_row("s", "m", "e");
         },
         (dir / "link").string(), std::nullopt, std::nullopt, ""},
        {"another project",
         [&] {
             hold_live("s", AgentId::OpenCode, other.string());
             store_row("s", "m", "e");
         },
         p, std::nullopt, std::nullopt, "The OpenCode handover session belongs to a different workspace."},
        {"workspace path preferred over worktree and project",
         [&] {
             // Project and worktree both point elsewhere and only the workspace path matches, so
             // acceptance means the workspace path was the one used.
             hold_live("s", AgentId::OpenCode, other.string(), other.string(), p);
             store_row("s", "m", "e");
         },
         p, std::nullopt, std::nullopt, ""},
        {"worktree path preferred over project",
         [&] {
             // The reverse arrangement: the project path matches, but the worktree path points
             // elsewhere and decides the answer.
             hold_live("s", AgentId::OpenCode, p, other.string());
             store_row("s", "m", "e");
         },
         p, std::nullopt, std::nullopt, "The OpenCode handover session belongs to a different workspace."},
        {"two unresolvable paths count as equal",
         [&] {
             hold_live("s", AgentId::OpenCode, (dir / "gone-a").string());
             store_row("s", "m", "e");
         },
         (dir / "gone-b").string(), std::nullopt, std::nullopt, ""},
        {"one unresolvable path differs",
         [&] {
             hold_live("s", AgentId::OpenCode, (dir / "gone-a").string());
             store_row("s", "m", "e");
         },
         p, std::nullopt, std::nullopt, "The OpenCode handover session belongs to a different workspace."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        state->sessions.lock()->clear();
        // There is nothing to delete on the first pass or after a row that planted no database
        // entry, so deleting an absent session has to count as success.
        test::expect_ok(delete_session(*db, "s"));
        c.plant();
        EXPECT_EQ(handover_refusal(check_existing_handover_session(*state, "s", c.project_path, c.model, c.variant)),
                  c.want);
        // The records' lock is free again, whatever the answer.
        EXPECT_TRUE(state->sessions.try_lock());
    }
}

TEST_F(OpenCodeHandoverExistingSession, StorageFailureAnswersWithItsText) {
    // The live record is needed to get past the availability and ownership checks, so that the
    // check reaches the database.
    hold_live("s", agents::AgentId::OpenCode, project.string());
    // Renaming the table makes the lookup itself fail, which must be told apart from a session
    // that merely has no row.
    exec("ALTER TABLE sessions RENAME TO sessions_elsewhere");
    auto r = check_existing_handover_session(*state, "s", project.string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // Only the leading text is pinned, because what follows it is the database's own error
    // message.
    EXPECT_NE(r.error().find("Get session runtime config failed: "), std::string::npos) << r.error();
}

}  // namespace
}  // namespace ravel::session
