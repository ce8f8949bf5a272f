// create_session against a real repository and database with a scripted
// agent: what a start publishes, what each refusal leaves untouched, and
// what a failed start undoes.
#include <gtest/gtest.h>

#include "core/random.h"
#include "json/json.h"
#include "session/create_session_request.h"
#include "start_fixture.h"
#include "storage/session_store.h"
#include "support/failing_git.h"

namespace ravel::test {
namespace {

using CreateSessionTest = SessionStartFixture;

// One isolated start is checked from several sides: the returned info, the progress events, the
// stored row, the config handed to the agent and the JSON reply. A change to one of them has to
// keep the others in step.
TEST_F(CreateSessionTest, IsolatedStartPublishesAConnectedSessionAfterItsRow) {
    auto r = request();
    r.name = "Fix: Login page!!";
    r.model = "opus";
    auto info = start(r);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status, SessionStatus::Connected);
    EXPECT_EQ(info->name, "Fix: Login page!!");
    EXPECT_EQ(info->isolation, "worktree");
    // The branch joins a fixed prefix, the first eight characters of the id and a slug of the
    // name: "Fix: Login page!!" is lowercased, its colon and space become a single hyphen, and the
    // trailing marks leave none.
    EXPECT_EQ(info->branch, "zq/" + info->id.substr(0, 8) + "-fix-login-page");
    ASSERT_TRUE(info->worktree_path);
    EXPECT_TRUE(std::filesystem::is_directory(*info->worktree_path));
    // These are equal only because the project is the root of its repository; for a project in a
    // subdirectory the workspace lies below the worktree.
    EXPECT_EQ(info->workspace_path, info->worktree_path);
    // HEAD^{tree} names the tree object rather than the commit, so the recorded base identifies
    // content, not history.
    EXPECT_EQ(info->base_tree_sha, repo->git({"rev-parse", "HEAD^{tree}"}));
    // The full run of an isolated start. The failing tests below see prefixes of it: an agent that
    // is not installed stops at 5, a rejected base at 25, a failed spawn at 42.
    EXPECT_EQ(progress(info->id), (std::vector<int>{5, 25, 42, 95, 100}));

    auto const stages = shell->events("session-start-progress-" + info->id);
    // Comparing the dumped text pins the key order and spacing of the event as well as its values.
    EXPECT_EQ(dump_json(stages.front().payload), R"({"percent":5,"stage":"Checking agent"})");
    EXPECT_EQ(stages.back().payload["stage"], "Ready");

    // The columns are joined into one string so that a single comparison covers the row. In SQL a
    // NULL operand makes the whole joined value NULL, so an unset column cannot go unnoticed.
    EXPECT_EQ(rows("SELECT status || '|' || was_open || '|' || isolation || '|' || branch || '|' || model || '|' || "
                   "agent_id FROM sessions WHERE id = '" + info->id + "'"),
              (std::vector<std::string>{"connected|1|worktree|" + *info->branch + "|opus|claude_code"}));

    ASSERT_EQ(agent->spawned.size(), 1u);
    agents::SessionConfig const& config = agent->spawned.front();
    EXPECT_EQ(config.session_id, info->id);
    EXPECT_EQ(config.project_path, r.project_path);
    EXPECT_EQ(config.workspace_path, info->worktree_path);
    EXPECT_EQ(config.model, "opus");
    // An ordinary session leaves the main instructions unset and gets its worktree note through
    // extra_instructions; a team worker, in the last test, does get main instructions.
    EXPECT_FALSE(config.instructions);
    ASSERT_TRUE(config.extra_instructions);
    EXPECT_NE(config.extra_instructions->find("Primary checkout: " + r.project_path), std::string::npos);
    EXPECT_FALSE(config.exact_resume || config.no_internal_tools || config.isolated_workspace || config.response_only);

    // The list pins both the set of keys and their order. team_bound, which the info also carries,
    // has no key in this reply, and a new key has to be added here.
    Json reply = json::write(*info);
    std::vector<std::string> keys;
    for (auto const& [k, v] : reply.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent_id", "name", "project_path", "status", "created_at", "model",
                                              "icon_index", "is_pinned", "auto_continue", "isolation", "worktree_path",
                                              "workspace_path", "branch", "base_tree_sha"}));
    EXPECT_EQ(reply["status"], "connected");
}

TEST_F(CreateSessionTest, AProjectInASubdirectoryWorksInTheSameSubdirectoryOfItsCheckout) {
    auto r = request();
    r.project_path = (repo->path() / "app").string();
    auto info = start(r);
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(info->worktree_path && info->workspace_path);
    EXPECT_EQ(std::filesystem::path(*info->workspace_path), std::filesystem::path(*info->worktree_path) / "app");
    // A file from the repository must be there, so a workspace directory that was merely created
    // empty would fail.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*info->workspace_path) / "main.txt"));
}

TEST_F(CreateSessionTest, SharedSessionsAreNamedByTheirProjectsLiveCount) {
    auto r = request("shared");
    // With the isolation absent rather than set to "shared", the start still has to come out
    // shared.
    r.isolation.reset();
    auto first = start(r);
    auto second = start(r);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->name, "Session 1");
    EXPECT_EQ(second->name, "Session 2");
    EXPECT_EQ(first->isolation, "shared");
    EXPECT_FALSE(first->worktree_path || first->workspace_path || first->branch);
    EXPECT_EQ(first->base_tree_sha, repo->git({"rev-parse", "HEAD^{tree}"}));
    // An empty name counts as a given name and is kept as it is; only an absent one is replaced by
    // a numbered "Session" name.
    r.name = "";
    auto unnamed = start(r);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "");
    EXPECT_EQ(linked_checkouts(), 0u);
}

TEST_F(CreateSessionTest, RefusalsCreateNothing) {
    auto existing = start(request("shared"));
    ASSERT_TRUE(existing);
    // The start above has already recorded a config, which would spoil the check after the loop
    // that no refused start spawned an agent.
    agent->spawned.clear();
    std::size_t const rows_before = rows("SELECT id FROM sessions").size();

    // One refusal: change is applied to an otherwise acceptable request, and the other fields say
    // what must come back.
    struct Case {
        char const* name;
        std::function<void(session::CreateSessionRequest&)> change;
        // Empty means that the start must still be refused, but its message is not compared.
        std::string error;
        // The percentages published before the refusal; an empty list means it came before the
        // first progress event.
        std::vector<int> progress;
    };
    // The rows run in order and share one scripted agent. The row for the missing agent leaves
    // detect_error set, and the row after it clears it, so a row put between them would be refused
    // at 5 for the wrong reason.
    Case const cases[] = {
        {"duplicate id", [&](auto& r) { r.requested_session_id = existing->id; },
         "A session with the requested id already exists", {}},
        {"bad uuid", [](auto& r) { r.requested_session_id = "nope"; }, "requestedSessionId must be a valid UUID", {}},
        {"resume id read as an option", [](auto& r) { r.resume_cli_session_id = "--dangerously"; },
         std::string(session::kInvalidResumeCliSessionId), {}},
        {"resume id with a space", [](auto& r) { r.resume_cli_session_id = "abc def"; },
         std::string(session::kInvalidResumeCliSessionId), {}},
        {"isolation case", [](auto& r) { r.isolation = "Worktree"; }, "isolation must be either `shared` or `worktree`",
         {}},
        {"initial context in the shared folder",
         [](auto& r) {
             // The default request is for a worktree, so the folder has to be switched as well for
             // the initial context to be out of place.
             r.isolation = "shared";
             r.initial_context = "carry this";
         },
         "initialContext is only allowed for a fresh isolated worktree session.", {}},
        {"purpose without owner", [](auto& r) { r.orchestration_purpose = "agent_turn"; },
         "Orchestration session purpose requires an explicit owner", {}},
        {"team slot alone", [](auto& r) { r.team_slot = 1; }, "teamRunId and teamSlot must be supplied together.", {}},
        {"model with a space", [](auto& r) { r.model = "claude opus"; },
         "targetModelOverride must be a non-empty model ID without whitespace.", {}},
        {"agent not installed", [this](auto&) { agent->detect_error = "not installed"; }, "", {5}},
        {"base sha with a ref",
         [this](auto& r) {
             agent->detect_error.reset();
             // The SHA is that of a real commit, so the refusal comes from pairing it with a ref
             // and not from a bad base.
             r.worktree_base_sha = repo->git({"rev-parse", "HEAD"});
             r.new_worktree_from_ref = "main";
         },
         "worktreeBaseSha and newWorktreeFromRef cannot be used together.", {5, 25}},
        {"half a source review", [](auto& r) { r.expected_source_head_sha = "abc"; },
         "The isolated-workspace source review is incomplete. Review the project again.", {5, 25}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request();
        std::string const id = uuid_v4();
        // Set before change runs, so that the duplicate and malformed id rows can replace it.
        r.requested_session_id = id;
        c.change(r);
        auto refused = start(r);
        ASSERT_FALSE(refused);
        if (!c.error.empty()) {
            EXPECT_EQ(refused.error(), c.error);
        }
        // The two rows that replace the id never send this one, so there are no events under it to
        // compare.
        if (r.requested_session_id == id) {
            EXPECT_EQ(progress(id), c.progress);
        }
        EXPECT_FALSE(live(id));
    }
    EXPECT_TRUE(agent->spawned.empty());
    EXPECT_EQ(rows("SELECT id FROM sessions").size(), rows_before);
    EXPECT_EQ(linked_checkouts(), 0u);
    // Looked at once after all the rows: a claim kept by any of the refused starts, or by the
    // successful one before them, would still be here.
    EXPECT_TRUE(state->lifecycle_claims.with([](auto const& claims) { return claims.empty(); }));
}

TEST_F(CreateSessionTest, AFailedSpawnUndoesRowAndRecordAndKeepsWhatItCannotProveSafeToRemove) {
    agent->spawn_error = "the CLI would not start";
    auto r = request();
    r.name = "doomed";
    // A failed start returns no info, so the id is chosen up front to find its events, record, row
    // and branch afterwards.
    std::string const id = uuid_v4();
    r.requested_session_id = id;
    auto failed = start(r);
    ASSERT_FALSE(failed);
    // The expected text is built by the same error constructor, so this test pins that the spawn
    // error is passed on unaltered, not how it is worded.
    EXPECT_EQ(failed.error(), agents::AgentError::spawn_failed("the CLI would not start").message());
    EXPECT_EQ(progress(id), (std::vector<int>{5, 25, 42}));
    EXPECT_FALSE(live(id));
    EXPECT_TRUE(rows("SELECT id FROM sessions WHERE id = '" + id + "'").empty());
    // Automatic clean-up keeps a checkout it cannot prove unwritten; its
    // branch stays after a failed spawn in any case.
    EXPECT_LE(linked_checkouts(), 1u);
    EXPECT_TRUE(branch_exists("zq/" + id.substr(0, 8) + "-doomed"));
    EXPECT_TRUE(state->lifecycle_claims.with([](auto const& claims) { return claims.empty(); }));
}

TEST_F(CreateSessionTest, AnAgentThatEndedDuringItsStartStaysIdle) {
    agent->exits_at_once = true;
    std::string const id = uuid_v4();
    // The approval is registered before the start, under the id the start will use, so it is
    // already pending when the agent turns out to have ended.
    auto waiting = state->approval_state->register_pending("req-waiting", id);
    auto r = request();
    r.requested_session_id = id;
    auto info = start(r);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status, SessionStatus::Idle);
    // The reply, the record in memory and the stored row must agree on idle; a start that marked
    // the session connected as its last step would break one of them.
    EXPECT_EQ(state->sessions.lock()->at(id).status, SessionStatus::Idle);
    EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = '" + id + "'"), (std::vector<std::string>{"idle"}));
    // An approval the short-lived process raised does not wait for it.
    EXPECT_TRUE(state->approval_state->pending_for_session(id).empty());
}

TEST_F(CreateSessionTest, AnAutomaticWorktreeFallsBackToTheSharedFolderOnlyWhenAllowed) {
    // A bare directory with no repository of its own, so no worktree can be made from it.
    std::filesystem::create_directories(dir / "plain");
    auto r = request();
    r.project_path = (dir / "plain").string();
    r.allow_shared_fallback = true;
    auto info = start(r);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->isolation, "shared");
    EXPECT_FALSE(info->worktree_path || info->base_tree_sha);

    r.allow_shared_fallback = false;
    auto refused = start(r);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    // The single row belongs to the fallback start; the refused one added none.
    EXPECT_EQ(rows("SELECT id FROM sessions").size(), 1u);
}

// A base tree git gave no answer for is no base: a shared start fails naming
// the run, and leaves nothing behind.
TEST_F(CreateSessionTest, ASharedStartWhoseBaseTreeGitGaveNoAnswerForFails) {
    std::size_t const rows_before = rows("SELECT id FROM sessions").size();
    FailingGit failing(dir / "fake");
    // Only the git run whose arguments contain this text is made to fail, so the start gets as far
    // as reading its base tree.
    failing.fail("--end-of-options HEAD^{tree}", GitFailure::Killed, 0);
    auto r = request("shared");
    std::string const id = uuid_v4();
    r.requested_session_id = id;
    auto failed = start(r);
    ASSERT_FALSE(failed) << "base " << failed->base_tree_sha.value_or("none");
    // Unlike the plain folder above, where a start without a base is accepted, a killed git leaves
    // open whether there is a base, so the message carries the command and the signal.
    EXPECT_EQ(failed.error(), "Couldn't read the base tree of the project: git rev-parse --verify --quiet "
                              "--end-of-options HEAD^{tree} gave no answer: git was ended by SIGKILL");
    EXPECT_FALSE(live(id));
    EXPECT_EQ(rows("SELECT id FROM sessions").size(), rows_before);
    EXPECT_TRUE(agent->spawned.empty());
}

TEST_F(CreateSessionTest, ARecoveryTakesOverItsSourceAndAFailedOneGivesItBack) {
    auto source = start(request("shared"));
    ASSERT_TRUE(source);
    // Pinned so that the handover shows: the pin must stay with the source when the recovery fails
    // and move to the target when it succeeds.
    ASSERT_TRUE(set_session_pinned(*state->db, source->id, true));

    agent->spawn_error = "no";
    auto r = request("shared");
    // The padding checks that the id is trimmed before the source is looked up.
    r.superseded_session_id = "  " + source->id + " ";
    r.resume_cli_session_id = "cli-conversation-1";
    auto failed = start(r);
    ASSERT_FALSE(failed);
    // The last two columns have no separator: "11" is was_open 1 followed by is_pinned 1, and the
    // "00" after the successful recovery means both were cleared.
    EXPECT_EQ(rows("SELECT status || '|' || was_open || is_pinned FROM sessions WHERE id = '" + source->id + "'"),
              (std::vector<std::string>{"connected|11"}));
    EXPECT_EQ(rows("SELECT id FROM sessions").size(), 1u);

    agent->spawn_error.reset();
    // The very same request is sent again, which works only if the failed attempt left the source
    // free to be taken over.
    auto target = start(r);
    ASSERT_TRUE(target) << target.error();
    EXPECT_TRUE(target->is_pinned);
    EXPECT_EQ(rows("SELECT status || '|' || was_open || is_pinned FROM sessions WHERE id = '" + source->id + "'"),
              (std::vector<std::string>{"closed|00"}));
    // had_activity is 1 although the target has only just started, because it continues an
    // existing conversation.
    EXPECT_EQ(rows("SELECT cli_session_id || '|' || had_activity || '|' || status FROM sessions WHERE id = '" +
                   target->id + "'"),
              (std::vector<std::string>{"cli-conversation-1|1|connected"}));
    EXPECT_EQ(agent->spawned.back().resume_cli_session_id, "cli-conversation-1");
}

TEST_F(CreateSessionTest, ATeamWorkerIsBoundBeforeItsAgentStarts) {
    auto lead = start(request("shared"));
    ASSERT_TRUE(lead);
    {
        // The inner block releases the database guard before the starts below, which need the same
        // database.
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        // A multiplier of 3 gives worker slots 1 to 2, so slot 3 is out of range. Slot 1 is held
        // by a working member, while the member in slot 2 has crashed.
        ASSERT_TRUE(guard->conn().execute_batch(
            "INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, "
            "created_at) VALUES ('run', '" + lead->id + "', '" + repo->path().string() + "', '" +
            repo->path().string() + "', 3, 'running', 0);"
            "INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES "
            "('m1', 'run', 'x', 1, 'worker', 'working', 0), ('m2', 'run', 'y', 2, 'worker', 'crashed', 0);"));
    }
    struct Case {
        std::uint32_t slot;
        agents::AgentId agent;
        // Empty means that the start must succeed, unlike in the refusal table above, where it
        // only leaves the message open.
        std::string error;
    };
    // Slot 2 appears twice: with the wrong agent it is refused although the slot can be had, and
    // with Codex it takes the crashed member's place. That row comes last because it fills the
    // slot.
    Case const cases[] = {
        {2, agents::AgentId::ClaudeCode, "Team workers must use the Codex agent."},
        {3, agents::AgentId::Codex, "Team worker slot 3 is outside this run's 1..2 range."},
        {1, agents::AgentId::Codex, "Team worker slot 1 is already occupied."},
        {2, agents::AgentId::Codex, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.slot);
        auto r = request("shared");
        r.agent_id = c.agent;
        r.team_run_id = "run";
        r.team_slot = c.slot;
        r.name = "worker-two";
        auto started = start(r);
        if (!c.error.empty()) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), c.error);
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(started->team_bound);
        EXPECT_EQ(rows("SELECT team_run_id || '|' || team_role FROM sessions WHERE id = '" + started->id + "'"),
                  (std::vector<std::string>{"run|worker"}));
        // The binding must be present in memory as well as in the row and the reply.
        EXPECT_TRUE(state->team_worker_bindings.read([&](auto const& b) { return b.contains(started->id); }));
        ASSERT_TRUE(agent->spawned.back().instructions);
        EXPECT_TRUE(agent->spawned.back().instructions->starts_with(
            "You are worker-two, a WORKER member of a coordinated Ravelthorn team working in " +
            repo->path().string() + "."));
    }
}

}  // namespace
}  // namespace ravel::test
