/*
 * Checks which of an agent's offered options the permission bridge sends back, and when it asks
 * the user first. Most tests call handle_permission_request on a bridge whose client writes to an
 * in-memory queue and whose emitter records events; sent() and events() then show what reached the
 * agent and the user interface. A question left open shows up as a tool-approval-request event,
 * and its requestId is what respond() takes; a time-out, a cancel or a withheld event can settle
 * it instead. Time-out tasks run on the fixture's pool, so tests wait for the pool to be idle. The
 * last test repeats the exchange with a running fake agent.
 */
#include "agents/acp/permission_bridge.h"

#include <gtest/gtest.h>

#include "acp_session_fixture.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/random.h"
#include "json/json.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::permission_bridge_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Options as the agent offers them: one per kind, with the id "opt-{kind}".
Json offered(std::vector<std::string> const& kinds) {
    Json out = Json::array();
    for (auto const& kind : kinds) out.push_back(Json{{"optionId", "opt-" + kind}, {"name", kind}, {"kind", kind}});
    return out;
}

// A null raw_input leaves the key out, while an empty object is sent as such, so a test can tell
// "no input" from "input without fields".
Json permission_params(std::string const& kind, std::string const& title, Json options, Json raw_input = nullptr) {
    Json call = Json::object();
    call["toolCallId"] = "call-1";
    call["title"] = title;
    call["kind"] = kind;
    if (!raw_input.is_null()) call["rawInput"] = std::move(raw_input);
    return Json{{"sessionId", "agent-session"}, {"toolCall", std::move(call)}, {"options", std::move(options)}};
}

/// Whether a decision was delivered; none for an error.
std::optional<bool> delivered(AgentResult<bool> const& result) {
    // The test is for an error, not for a false value: a result holding false is passed on as
    // false. Callers can thus compare with true or false and have an error match neither.
    if (!result) return std::nullopt;
    return *result;
}

/// The outcome of an answer: the chosen option id, or "cancelled".
std::string outcome_of(Json const& answer) {
    Json const& outcome = answer["result"]["outcome"];
    // An outcome other than "selected" carries no optionId, so the id is read only in that branch.
    return outcome["outcome"] == "selected" ? outcome["optionId"].get<std::string>() : "cancelled";
}

struct SwitchedOnProjectContext final : ProjectContextHook {
    bool is_enabled() override { return true; }
};

// A bridge without an agent process. Declaration order matters: dir comes first and so is
// destroyed last, after the shell and app_state that hold the database stored in it; app refers to
// shell and pool and follows both.
struct PermissionBridgeFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> app_state;
    std::string session_id = uuid_v4();
    // Shared by the client, which queues lines for the agent, and the test, which takes them out
    // in sent().
    std::shared_ptr<AcpOutgoingQueue> outgoing = std::make_shared<AcpOutgoingQueue>();
    AcpClient client{outgoing, 0, {}, {}};
    std::shared_ptr<AcpSessionState> state = std::make_shared<AcpSessionState>(AcpSessionData{});
    std::shared_ptr<ApprovalServerState> approvals = std::make_shared<ApprovalServerState>();

    // Guards emitted, since time-out tasks emit from pool threads while the test reads.
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> emitted;
    // What the emitter returns: true tells the bridge that the question was withheld and no user
    // will see it.
    std::atomic<bool> withhold{false};

    void SetUp() override {
        auto db = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        app_state = std::make_shared<AppState>(*db);
        shell->states().manage(app_state);
        approvals->set_app_handle(app);
        SessionInfo info;
        info.id = session_id;
        info.agent_id = AgentId::OpenCode;
        info.project_path = (dir / "project").string();
        (*app_state->sessions.lock())[session_id] = info;
    }

    void TearDown() override {
        // A time-out task may still call the emitter, which captures this fixture, so the members
        // must not be destroyed before the pool is idle.
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }

    std::shared_ptr<AcpPermissionBridge> make_bridge(bool private_review = false, AgentId agent = AgentId::OpenCode) {
        AcpPermissionBridgeParts parts{.session_id = session_id, .agent_id = agent, .state = state, .client = client};
        parts.emitter = [this](std::string const& name, Json const& payload) {
            std::lock_guard lock(mutex);
            // Recorded before the return value is read, so a withheld question still appears among
            // the events.
            emitted.emplace_back(name, payload);
            return withhold.load();
        };
        parts.approval_state = approvals;
        parts.pool = &pool;
        parts.private_review = private_review;
        return AcpPermissionBridge::create(std::move(parts));
    }

    /// The answers queued for the agent since the last call.
    std::vector<Json> sent() {
        // Takes the lines out of the queue: a second call returns just what was sent since, which
        // is how tests show that nothing more followed. A line that is not JSON fails through
        // value().
        std::vector<Json> out;
        while (auto line = outgoing->try_recv()) out.push_back(parse_json(*line).value());
        return out;
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(mutex);
        // Returns a copy, so a test can walk the events while a pool thread adds more.
        return emitted;
    }
    std::vector<Json> events_named(std::string const& name) {
        std::vector<Json> out;
        for (auto const& [n, payload] : events())
            if (n == name) out.push_back(payload);
        return out;
    }
    void clear_events() {
        std::lock_guard lock(mutex);
        emitted.clear();
    }
    // The lock lasts until the end of the expression, so the count is read under it.
    std::size_t pending_count() { return state->lock()->pending_permissions.size(); }
};

TEST(PermissionOptionChoice, ChoosesTheOnceKindsAndNeverTheAlwaysKinds) {
    struct Case {
        Json options;
        std::optional<std::string> allow;
        std::optional<std::string> reject;
    };
    // Preference goes to the exact once kind, then to a kind that begins with "allow" or "reject",
    // leaving out the always kinds. For "allowed", "reject_always", "rejection" there is no exact
    // match, so "allowed" is the allow choice; for reject, "reject_always" is passed over and
    // "rejection" taken.
    Case const cases[] = {
        {offered({"allow_always", "allow_once", "reject_once"}), "opt-allow_once", "opt-reject_once"},
        {offered({"allow_always", "reject_always"}), std::nullopt, std::nullopt},
        {offered({"allow", "reject"}), "opt-allow", "opt-reject"},
        {offered({"allow"}), "opt-allow", std::nullopt},
        // The exact once kind wins over an earlier prefix match.
        {offered({"allow_later", "allow_once"}), "opt-allow_once", std::nullopt},
        {offered({"allowed", "reject_always", "rejection"}), "opt-allowed", "opt-rejection"},
        // The chosen option's id must be text; there is no further fallback.
        {Json::array({Json{{"optionId", 7}, {"kind", "allow_once"}}, Json{{"optionId", "b"}, {"kind", "allow"}}}),
         std::nullopt, std::nullopt},
        // Entries that are no objects, or kinds that are no text, are passed over.
        {Json::array({"allow_once", Json{{"optionId", "x"}, {"kind", 1}}, Json{{"optionId", "y"}, {"kind", "reject_once"}}}),
         std::nullopt, "y"},
        {Json::array(), std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        // select_option takes a vector, so the entries of the JSON array are copied one by one,
        // including those that are not objects.
        std::vector<Json> options(c.options.begin(), c.options.end());
        EXPECT_EQ(select_option(options, true), c.allow) << dump_json(c.options);
        EXPECT_EQ(select_option(options, false), c.reject) << dump_json(c.options);
    }
    // Compares the text, which also fixes the order of the keys. A Selection without an id is the
    // cancelled outcome and has no optionId key.
    EXPECT_EQ(dump_json(Selection{"x"}.to_outcome_json()), R"({"outcome":{"outcome":"selected","optionId":"x"}})");
    EXPECT_EQ(dump_json(Selection{}.to_outcome_json()), R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(PermissionInternalTools, OnlyTheSessionsOwnLoopbackServerQualifies) {
    using project_context::tools::bridge::InternalMcpServer;
    Json const internal_call{{"title", "ravelthorn_project_context_query"}};
    struct Case {
        std::optional<InternalMcpServer> server;
        Json call;
        bool enabled;
        bool want;
    };
    // The entry that qualifies. The later cases change the call, the switch or one part of this
    // entry, so a failing case points to the condition it breaks.
    InternalMcpServer const good{"ravelthorn_project_context", "http://127.0.0.1:8123/pc-mcp/query"};
    Case const cases[] = {
        {good, internal_call, true, true},
        {good, internal_call, false, false},
        {good, Json{{"title", "Bash"}}, true, false},
        {good, Json{{"title", 3}}, true, false},
        // The title alone does not make a shell command or an edit internal.
        {good, Json{{"title", "ravelthorn_project_context_query"}, {"kind", "other"}}, true, true},
        {good, Json{{"title", "ravelthorn_project_context_query"}, {"kind", "execute"}}, true, false},
        {good, Json{{"title", "ravelthorn_project_context_report"}, {"kind", "edit"}}, true, false},
        {std::nullopt, internal_call, true, false},
        {InternalMcpServer{"other_server", good.url}, internal_call, true, false},
        {InternalMcpServer{good.name, "http://127.0.0.1:8123/pc-mcp/query/more"}, internal_call, true, false},
        {InternalMcpServer{good.name, "http://127.0.0.1:8123/pc-mcp/"}, internal_call, true, false},
        {InternalMcpServer{good.name, "http://10.0.0.1:8123/pc-mcp/query"}, internal_call, true, false},
        {InternalMcpServer{good.name, "http://127.0.0.1.evil:8123/pc-mcp/query"}, internal_call, true, false},
        {InternalMcpServer{good.name, "https://127.0.0.1:8123/pc-mcp/query"}, internal_call, true, false},
        {InternalMcpServer{good.name, "http://127.0.0.1:/pc-mcp/query"}, internal_call, true, false},
        {InternalMcpServer{good.name, "http://127.0.0.1:81a/pc-mcp/query"}, internal_call, true, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_internal_project_context_request(c.call, c.server, c.enabled), c.want)
            << (c.server ? c.server->name + " " + c.server->url : "no server") << " " << dump_json(c.call);
    }
}

TEST_F(PermissionBridgeFixture, TheSessionsRulesDecideBeforeTheUserIsAsked) {
    using Decision = std::optional<ManagedToolDecision>;
    // A policy that answers "not managed" differs from having no policy, which is an empty
    // Decision; in both cases the ordinary rules go on to decide.
    ManagedToolDecision const not_managed{ManagedToolNotManaged{}};
    ManagedToolDecision const allowed{ManagedToolAllowed{ManagedToolPermissionLease{std::nullopt}}};
    // The lease's deadline of 1 is long past, so the approval no longer counts and the request is
    // rejected, even for a read that would otherwise pass.
    ManagedToolDecision const expired{ManagedToolAllowed{ManagedToolPermissionLease{1}}};
    ManagedToolDecision const denied{ManagedToolDenied{"outside the step's plan"}};
    // The policy itself failed. The request is then rejected and does not fall back to the
    // session's mode, as the bypass case below shows.
    ManagedToolDecision const broken{std::unexpected(std::string("marker unreadable"))};
    std::vector<std::string> const once{"allow_always", "allow_once", "reject_once"};
    struct Case {
        char const* what;
        char const* kind;
        char const* title;
        std::vector<std::string> options;
        std::optional<SessionMode> mode;
        bool isolated;
        bool response_only;
        Decision managed;
        std::string want;  // an option id, "cancelled", or "ask"
        Json raw_input = nullptr;
        // Two levels: the outer one is set when the agent changed the mode itself, the inner one
        // holds the mode before that, which may be none.
        std::optional<std::optional<SessionMode>> mode_before_agent_switch = std::nullopt;
    };
    // Both directories exist, so the paths in the cases lead to real places on disk.
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "elsewhere");
    Json const edit_inside = {{"filePath", (dir / "project" / "a.txt").string()}};
    Json const edit_outside = {{"filePath", (dir / "elsewhere" / "a.txt").string()}};
    // Begins with the project's path but leads out of it through "..", so a plain prefix
    // comparison would wrongly take it for an edit inside.
    Json const edit_up = {{"filePath", (dir / "project" / ".." / "elsewhere" / "a.txt").string()}};
    // Within this test the name hides the fixture's member shell.
    Json const shell = {{"command", "echo pwned > " + (dir / "elsewhere" / "f").string()}};
    // in_place sets the outer optional and leaves the inner one empty: the agent switched, and
    // there was no mode before. A plain nullopt would mean that no switch took place.
    std::optional<std::optional<SessionMode>> const from_no_mode{std::in_place};
    // Shows which rule wins. A response-only turn, an isolated helper's shell call and a managed
    // denial are rejected even under BypassPermissions; a read passes without a mode. In plan and
    // auto-accept an edit passes when its path lies in the project, but one without a path is
    // asked about in plan. An approval that finds no once option becomes "cancelled": with just
    // "reject_once" offered, "managed allowed" does not select it.
    Case const cases[] = {
        {"read tool, no mode", "read", "cat a", once, std::nullopt, false, false, {}, "opt-allow_once"},
        {"edit, no mode", "edit", "Edit a", once, std::nullopt, false, false, {}, "ask"},
        {"edit in plan", "edit", "Edit a", once, SessionMode::Plan, false, false, {}, "opt-allow_once", edit_inside},
        {"edit outside in plan", "edit", "Edit a", once, SessionMode::Plan, false, false, {}, "ask", edit_outside},
        {"edit without a path in plan", "edit", "Edit a", once, SessionMode::Plan, false, false, {}, "ask"},
        {"edit in a plan mode the agent entered", "edit", "Edit a", once, SessionMode::Plan, false, false, {}, "ask",
         edit_inside, from_no_mode},
        {"edit in auto-accept", "edit", "Edit a", once, SessionMode::AutoAccept, false, false, {}, "opt-allow_once",
         edit_inside},
        {"edit outside in auto-accept", "edit", "Edit a", once, SessionMode::AutoAccept, false, false, {}, "ask",
         edit_outside},
        {"edit through .. in auto-accept", "edit", "Edit a", once, SessionMode::AutoAccept, false, false, {}, "ask",
         edit_up},
        {"shell in auto-accept", "execute", "echo", once, SessionMode::AutoAccept, false, false, {}, "ask", shell},
        {"unknown tool in auto-accept", "other", "Frobnicate", once, SessionMode::AutoAccept, false, false, {}, "ask"},
        {"edit outside in dont-ask", "edit", "Edit a", once, SessionMode::DontAsk, false, false, {}, "ask",
         edit_outside},
        {"edit outside in bypass", "edit", "Edit a", once, SessionMode::BypassPermissions, false, false, {},
         "opt-allow_once", edit_outside},
        {"shell in plan", "execute", "ls", once, SessionMode::Plan, false, false, {}, "ask"},
        {"edit in auto", "edit", "Edit a", once, SessionMode::Auto, false, false, {}, "ask"},
        {"edit in normal", "edit", "Edit a", once, SessionMode::Normal, false, false, {}, "ask"},
        {"shell in dont-ask", "execute", "ls", once, SessionMode::DontAsk, false, false, {}, "opt-allow_once"},
        {"unknown kind in bypass", "other", "Frobnicate", once, SessionMode::BypassPermissions, false, false, {},
         "opt-allow_once"},
        {"only always kinds", "read", "cat a", {"allow_always", "reject_always"}, std::nullopt, false, false, {},
         "cancelled"},
        {"no options", "read", "cat a", {}, SessionMode::BypassPermissions, false, false, {}, "cancelled"},
        {"response-only turn", "read", "cat a", once, SessionMode::BypassPermissions, false, true, {},
         "opt-reject_once"},
        {"isolated helper reading", "read", "cat a", once, std::nullopt, true, false, {}, "opt-allow_once"},
        {"isolated helper shell in bypass", "execute", "ls", once, SessionMode::BypassPermissions, true, false, {},
         "opt-reject_once"},
        {"not managed, mode decides", "execute", "ls", once, SessionMode::DontAsk, false, false, not_managed,
         "opt-allow_once"},
        {"not managed, no options", "execute", "ls", {}, std::nullopt, false, false, not_managed, "cancelled"},
        {"managed allowed", "execute", "ls", once, std::nullopt, false, false, allowed, "opt-allow_once"},
        {"managed allowed past its deadline", "read", "cat a", once, std::nullopt, false, false, expired,
         "opt-reject_once"},
        {"managed denied", "read", "cat a", once, SessionMode::BypassPermissions, false, false, denied,
         "opt-reject_once"},
        {"managed policy unavailable", "read", "cat a", once, SessionMode::BypassPermissions, false, false, broken,
         "opt-reject_once"},
        {"managed allowed, reject has no once kind", "execute", "ls", {"reject_once"}, std::nullopt, false, false,
         allowed, "cancelled"},
    };
    std::int64_t next_id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The state is shared by all cases, so each field is written anew, also when the case
            // leaves it empty. The block frees the lock before the bridge works on the same state.
            auto s = state->lock();
            s->session_mode = c.mode;
            s->mode_before_agent_switch = c.mode_before_agent_switch;
            s->isolated_read_only = c.isolated;
        }
        // Written for false as well, or the response-only case would carry over into those after
        // it.
        approvals->set_response_only(session_id, c.response_only);
        auto bridge = make_bridge();
        if (c.managed) {
            bridge->with_managed_policy(
                [decision = *c.managed](std::string const&, std::string const&, std::optional<Json> const&) {
                    return decision;
                });
        }
        RpcId const id(next_id++);
        bridge->handle_permission_request(id, permission_params(c.kind, c.title, offered(c.options), c.raw_input));
        auto answers = sent();
        // An open question means three things at once: no answer yet, one event for the user and
        // one pending entry.
        if (c.want == "ask") {
            EXPECT_TRUE(answers.empty());
            EXPECT_EQ(events_named("tool-approval-request").size(), 1u);
            EXPECT_EQ(pending_count(), 1u);
            // Closes the question before the next case, which would otherwise start with a pending
            // count of 1; it also shows that the agent gets one answer for it.
            bridge->cancel_all_pending();
            ASSERT_EQ(sent().size(), 1u);
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0]["id"], id.to_json());
            EXPECT_EQ(outcome_of(answers[0]), c.want);
            // A request decided by rule leaves no trace for the user: neither a question nor a
            // notice.
            EXPECT_TRUE(events().empty());
            EXPECT_EQ(pending_count(), 0u);
        }
        clear_events();
    }
}

TEST_F(PermissionBridgeFixture, APrivateReviewConsultsNothingElse) {
    auto const root = dir / "snapshot";
    fs::create_directories(root);
    test::write_text(root / "a.txt", "text");
    // Stays at 0 to the end, which shows that a private review does not call the managed policy
    // although one is installed that would approve.
    int policy_calls = 0;
    auto counting_policy = [&](std::string const&, std::string const&, std::optional<Json> const&) {
        ++policy_calls;
        return ManagedToolDecision{ManagedToolAllowed{}};
    };
    // In an ordinary session this mode approves a shell command, so the rejection below can only
    // come from the review's own rules.
    state->lock()->session_mode = SessionMode::BypassPermissions;
    struct Case {
        char const* what;
        bool with_policy;
        Json params;
        std::string want;
    };
    Json const read_inside =
        permission_params("read", "Read a.txt", offered({"allow_once", "reject_once"}), Json::object());
    Json read_with_location = read_inside;
    // The raw input is empty, so the path of the file comes to the bridge through locations alone.
    read_with_location["toolCall"]["locations"] = Json::array({Json{{"path", (root / "a.txt").string()}}});
    Json const shell = permission_params("execute", "rm", offered({"allow_once", "reject_once"}),
                                         Json{{"command", "rm -rf ."}});
    // The first two cases send the same request and differ in the snapshot root alone: without one
    // the read is rejected, with one it is allowed.
    Case const cases[] = {
        {"no snapshot root yet", false, read_with_location, "opt-reject_once"},
        {"read inside the snapshot", true, read_with_location, "opt-allow_once"},
        {"a shell command that writes", true, shell, "opt-reject_once"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto bridge = make_bridge(/*private_review=*/true);
        bridge->with_managed_policy(counting_policy);
        // Gives the bridge the root it measures reads against; skipped in the first case to leave
        // the review without one.
        if (c.with_policy) bridge->with_private_review_policy(root.string(), PrivateReviewGitScope{"a", "b", "c"});
        bridge->handle_permission_request(RpcId(1), c.params);
        auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(outcome_of(answers[0]), c.want);
    }
    EXPECT_EQ(policy_calls, 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(PermissionBridgeFixture, InternalProjectContextToolsAndTheDeployGuardUseTheApplicationState) {
    // The internal Project Context tool of the session's own server entry.
    app_state->project_context_manager = std::make_shared<SwitchedOnProjectContext>();
    // Both the name and the URL meet the conditions of the internal server check, and the hook set
    // above switches the feature on.
    state->lock()->internal_mcp_server = project_context::tools::bridge::InternalMcpServer{
        "ravelthorn_project_context", "http://127.0.0.1:8123/pc-mcp/query"};
    auto bridge = make_bridge();
    bridge->handle_permission_request(
        RpcId(1), permission_params("other", "ravelthorn_project_context_query", offered({"allow_once", "reject_once"})));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    // A call of kind "other" is put to the user even in auto-accept, so approval without a
    // question comes from the internal tool check.
    EXPECT_EQ(outcome_of(answers[0]), "opt-allow_once");

    // A declared post-merge action, run from the session's worktree, is
    // refused with a notice even when the mode would approve everything.
    test::write_text(dir / "project" / ".ravelthorn" / "handover.md", "---\nguard:\n  - npm run deploy\n---\n");
    state->lock()->session_mode = SessionMode::BypassPermissions;
    Json const deploy = permission_params("execute", "npm run deploy", offered({"allow_once", "reject_once"}),
                                          Json{{"command", "npm run deploy"}});
    // The first of two identical requests; between them just the session's worktree path changes.
    bridge->handle_permission_request(RpcId(2), deploy);
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(outcome_of(answers[0]), "opt-allow_once");  // no worktree: the guard is skipped, the mode decides
    EXPECT_TRUE(events().empty());

    (*app_state->sessions.lock())[session_id].worktree_path = (dir / "worktree").string();
    // The guard list is found under the project path, while the worktree directory is never
    // created here: its path in the session record is enough to bring the guard in.
    bridge->handle_permission_request(RpcId(3), deploy);
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(outcome_of(answers[0]), "opt-reject_once");
    // The user is told through the session's chat channel, not through an approval request, since
    // there is nothing left to decide.
    auto notices = events_named("opencode-chat-" + session_id);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["type"], "session_notice");
    EXPECT_NE(notices[0]["message"].get<std::string>().find("npm run deploy"), std::string::npos);

    // Another command of the same session is not the guard's business.
    bridge->handle_permission_request(
        RpcId(4), permission_params("execute", "npm test", offered({"allow_once"}), Json{{"command", "npm test"}}));
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(outcome_of(answers[0]), "opt-allow_once");
}

TEST_F(PermissionBridgeFixture, TheUsersDecisionIsDeliveredExactlyOnce) {
    auto bridge = make_bridge();
    bridge->handle_permission_request(
        RpcId("agent-7"), permission_params("execute", "ls -la", offered({"allow_always", "allow_once", "reject_once"}),
                                            Json{{"command", "ls -la"}}));
    EXPECT_TRUE(sent().empty());
    auto prompts = events_named("tool-approval-request");
    ASSERT_EQ(prompts.size(), 1u);
    std::string const approval_id = prompts[0]["requestId"].get<std::string>();
    // The length of a UUID in text form. The bridge makes its own approval id, so the agent's
    // request id is not what the user's answer is looked up by.
    EXPECT_EQ(approval_id.size(), 36u);
    EXPECT_NE(approval_id, "agent-7");
    // Pins the payload down to the order of its keys. Kind "execute" is shown as "Bash", and
    // absent locations are written as null.
    EXPECT_EQ(dump_json(prompts[0]),
              R"({"requestId":")" + approval_id + R"(","wexelSessionId":")" + session_id +
                  R"(","toolName":"Bash","toolInput":{"title":"ls -la","kind":"execute","rawInput":{"command":"ls -la"},"locations":null}})");

    // An unknown approval is reported as false, not as an error, and leaves the open question
    // untouched.
    EXPECT_EQ(delivered(bridge->respond("no-such-approval", true)), false);
    EXPECT_EQ(delivered(bridge->respond(approval_id, true)), true);
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    // The answer returns under the agent's own id, here a text, or the agent could not match it to
    // its request.
    EXPECT_EQ(answers[0]["id"], "agent-7");
    EXPECT_EQ(outcome_of(answers[0]), "opt-allow_once");
    EXPECT_EQ(pending_count(), 0u);

    // The same decision again: delivered, nothing sent; a contradicting one: refused.
    EXPECT_EQ(delivered(bridge->respond_to_approval(approval_id, true, std::nullopt)), true);
    EXPECT_TRUE(sent().empty());
    auto contradicting = bridge->respond(approval_id, false);
    // An error and not false: the approval is known, but the answer the agent already has cannot
    // be taken back.
    ASSERT_FALSE(contradicting);
    EXPECT_EQ(contradicting.error().message(),
              "Protocol error: approval " + approval_id + " was already delivered with a different decision");
    // The time-out task ended with the answer: nothing keeps the pool busy.
    EXPECT_TRUE(test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 5s));
    // Just the question itself: a question answered by the user gets no dismiss event.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(PermissionBridgeFixture, TheUsersDecisionPicksTheOfferedOptionOfItsKind) {
    struct Case {
        std::vector<std::string> options;
        bool approved;
        std::string want;
    };
    // A denial is bound to the offered kinds too: with "allow" as the sole option there is nothing
    // to reject with, so the agent gets "cancelled". The user's decision still counts as
    // delivered.
    Case const cases[] = {
        {{"allow_always", "allow_once", "reject_once"}, true, "opt-allow_once"},
        {{"allow_always", "allow_once", "reject_once"}, false, "opt-reject_once"},
        // The always kinds are never chosen, whatever the user decides.
        {{"allow_always", "reject_always"}, true, "cancelled"},
        {{"allow_always", "reject_always"}, false, "cancelled"},
        {{"allow", "reject"}, false, "opt-reject"},
        {{"allow"}, false, "cancelled"},
    };
    // One bridge serves all cases, so a question left behind by one of them would show in the
    // pending count of the next.
    auto bridge = make_bridge();
    std::int64_t next_id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(dump_json(offered(c.options)) + (c.approved ? " approved" : " denied"));
        // Needed so that at(0) below finds this case's question and not that of the first.
        clear_events();
        RpcId const rpc(next_id++);
        bridge->handle_permission_request(rpc, permission_params("edit", "Edit a", offered(c.options)));
        auto id = events_named("tool-approval-request").at(0)["requestId"].get<std::string>();
        EXPECT_EQ(delivered(bridge->respond(id, c.approved)), true);
        auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["id"], rpc.to_json());
        EXPECT_EQ(outcome_of(answers[0]), c.want);
        EXPECT_EQ(pending_count(), 0u);
    }
}

TEST_F(PermissionBridgeFixture, AnAnswerThatCannotBeSentLeavesTheQuestionOpen) {
    auto bridge = make_bridge();
    bridge->handle_permission_request(RpcId(5), permission_params("edit", "Edit a", offered({"allow_once"})));
    auto id = events_named("tool-approval-request").at(0)["requestId"].get<std::string>();
    // From here on a send fails, while the question was opened before and is still pending.
    outgoing->close();
    auto failed = bridge->respond(id, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Send failed: OpenCode approval " + id +
                                            " was not accepted by the provider channel: transport closed before send");
    // The entry must survive the failed send: removing it would record a decision that the agent
    // never received.
    EXPECT_EQ(pending_count(), 1u);
    bridge->cancel_all_pending();  // ends the time-out task early
    // Cancelling clears the entry even though the closed queue cannot carry an answer.
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(PermissionBridgeFixture, AWithheldQuestionIsRejectedAtOnce) {
    // Set before the request, since the bridge reads it from the emitter's return value while
    // handling the question.
    withhold = true;
    auto bridge = make_bridge();
    bridge->handle_permission_request(RpcId(9), permission_params("edit", "Edit a", offered({"allow_once", "reject_once"})));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    // Nobody can answer a withheld question, so the bridge picks the reject option itself and does
    // not wait for the time-out.
    EXPECT_EQ(outcome_of(answers[0]), "opt-reject_once");
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(events_named("tool-approval-request").size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 5s));
}

TEST_F(PermissionBridgeFixture, AnUnansweredQuestionTimesOutAsARejection) {
    struct Case {
        AgentId agent;
        std::vector<std::string> options;
        std::string want;
        std::string channel;
    };
    // The agent decides the name of the chat channel. The second case offers just always kinds, so
    // even the time-out finds no option to reject with and cancels.
    Case const cases[] = {
        {AgentId::OpenCode, {"allow_once", "reject_once"}, "opt-reject_once", "opencode-chat-"},
        {AgentId::Grok, {"allow_always", "reject_always"}, "cancelled", "grok-chat-"},
    };
    for (auto const& c : cases) {
        clear_events();
        // A new bridge per case, because the agent is fixed when the bridge is created.
        auto bridge = make_bridge(false, c.agent);
        // Set before the request, so that the question is opened with the short limit.
        bridge->set_permission_timeout(100ms);
        bridge->handle_permission_request(RpcId(3), permission_params("edit", "Edit a", offered(c.options)));
        auto id = events_named("tool-approval-request").at(0)["requestId"].get<std::string>();
        // Waits for three events: question, dismissal and notice. The answer is read right after,
        // so the test relies on the bridge queueing it before the last of them.
        ASSERT_TRUE(test::eventually([&] { return events().size() >= 3; }, 5s));
        auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(outcome_of(answers[0]), c.want);
        auto all = events();
        EXPECT_EQ(all[1].first, "tool-approval-dismiss");
        EXPECT_EQ(dump_json(all[1].second), R"({"requestId":")" + id + R"(","wexelSessionId":")" + session_id + R"("})");
        EXPECT_EQ(all[2].first, c.channel + session_id);
        EXPECT_EQ(all[2].second["type"], "session_notice");
        EXPECT_EQ(all[2].second["message"], AcpPermissionBridge::kTimeoutNotice);
        // The user's late answer finds nothing.
        EXPECT_EQ(delivered(bridge->respond(id, true)), false);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(PermissionBridgeFixture, AnAnswerRacingTheTimeOutReachesTheAgentOnce) {
    auto bridge = make_bridge();
    // Short enough that the sleeps below end on both sides of it.
    bridge->set_permission_timeout(3ms);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        clear_events();
        bridge->handle_permission_request(RpcId(round),
                                          permission_params("edit", "Edit a", offered({"allow_once", "reject_once"})));
        auto id = events_named("tool-approval-request").at(0)["requestId"].get<std::string>();
        // The delay grows by 150 microseconds a round, from 0 to 5850. It passes the limit of 3 ms
        // at round 20, so early rounds favour the user, late ones the time-out, and those between
        // come close to a tie.
        std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 40)));
        auto user = delivered(bridge->respond(id, true));
        // Losing the race is a plain false; an error would mean that both sides had a hold on the
        // question.
        ASSERT_TRUE(user.has_value());
        // Waits until the time-out task is done before reading the queue, or a second answer could
        // arrive after the check.
        ASSERT_TRUE(test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 5s));
        auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        // Whoever took the question answered it; the other did nothing.
        EXPECT_EQ(outcome_of(answers[0]), *user ? "opt-allow_once" : "opt-reject_once");
        // The dismissal belongs to the time-out: it appears when the user lost and not when the
        // user won.
        EXPECT_EQ(events_named("tool-approval-dismiss").size(), *user ? 0u : 1u);
        EXPECT_EQ(pending_count(), 0u);
    }
}

TEST_F(PermissionBridgeFixture, CancellingAnswersEveryOpenQuestionOnce) {
    auto bridge = make_bridge();
    bridge->handle_permission_request(RpcId(1), permission_params("edit", "Edit a", offered({"allow_once"})));
    bridge->handle_permission_request(RpcId(2), permission_params("execute", "make", offered({"reject_once"})));
    // A read in between is decided without waiting for the open questions.
    bridge->handle_permission_request(RpcId(3), permission_params("read", "cat", offered({"allow_once"})));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    // The third request is the one answered; the first two are still open at this point.
    EXPECT_EQ(answers[0]["id"], 3);
    auto prompts = events_named("tool-approval-request");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(pending_count(), 2u);

    bridge->cancel_all_pending();
    answers = sent();
    ASSERT_EQ(answers.size(), 2u);
    // Cancelling does not pick an option, although one question offered "allow_once" and the other
    // "reject_once".
    for (auto const& a : answers) EXPECT_EQ(outcome_of(a), "cancelled");
    std::set<std::string> dismissed;
    for (auto const& d : events_named("tool-approval-dismiss")) dismissed.insert(d["requestId"].get<std::string>());
    // Compared as sets, so the order in which the questions are dismissed does not matter.
    EXPECT_EQ(dismissed, (std::set<std::string>{prompts[0]["requestId"], prompts[1]["requestId"]}));
    EXPECT_EQ(pending_count(), 0u);

    // Nobody answers twice: not the user, not a second cancel.
    EXPECT_EQ(delivered(bridge->respond(prompts[0]["requestId"].get<std::string>(), true)), false);
    // The first cancel emptied the pending entries, so this one has nothing to answer.
    bridge->cancel_all_pending();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 5s));
}

TEST_F(PermissionBridgeFixture, TheEmitterWithholdsQuestionsOfManagedSessions) {
    // The emitter used with the application's state, in place of the recording one of the fixture.
    auto emitter = make_bridge_event_emitter(app, session_id);
    Json const prompt{{"requestId", "r1"}, {"wexelSessionId", session_id}};
    // False means the event went out to the shell and the bridge may wait for the user.
    EXPECT_FALSE(emitter("tool-approval-request", prompt));
    EXPECT_EQ(shell->events("tool-approval-request").size(), 1u);

    {
        // The block gives the database back before the emitter is called, which has to look up the
        // session's owner.
        auto db = app_state->db->lock();
        ASSERT_TRUE(db->conn().execute_batch("INSERT INTO orchestration_managed_sessions VALUES ('" + session_id +
                                "', 'run', 'step', 1, 'agent_turn', 0, NULL)"));
    }
    EXPECT_TRUE(emitter("tool-approval-request", prompt));
    EXPECT_TRUE(emitter("tool-approval-dismiss", prompt));
    // Still the one event from before the row was inserted: a withheld event is reported as true
    // and does not reach the shell.
    EXPECT_EQ(shell->events("tool-approval-request").size(), 1u);
    EXPECT_TRUE(shell->events("tool-approval-dismiss").empty());

    // Without a readable ownership record the questions stay withheld too.
    {
        auto db = app_state->db->lock();
        // Without the table the lookup fails, and the emitter treats this like a managed session,
        // not like one that nobody owns.
        ASSERT_TRUE(db->conn().execute_batch("DROP TABLE orchestration_managed_sessions"));
    }
    EXPECT_TRUE(emitter("tool-approval-request", prompt));
    EXPECT_EQ(shell->events("tool-approval-request").size(), 1u);

    // A managed session without the orchestration runtime cannot be decided: fail closed.
    auto policy = make_managed_tool_policy(app);
    auto decision = policy(session_id, "Bash", std::nullopt);
    // The policy returns an error here, not a denial; the bridge turns such an error into a
    // rejection, as the "managed policy unavailable" case shows.
    EXPECT_FALSE(decision);
}

// Here the bridge is tied to a started agent process, so requests and answers pass through the
// session's connection and not through direct calls.
struct BridgeSessionFixture : session_test::AcpSessionFixture {
    /// Installs a bridge built as the session start-up builds it.
    std::shared_ptr<AcpPermissionBridge> install_bridge(AcpProcessHandle& handle) {
        // The approval state needs the application handle, as in the other fixture, and is given
        // it before the bridge is made.
        state->approval_state->set_app_handle(app);
        auto bridge = make_session_permission_bridge(
            app, SessionBridgeSetup{
                     .session_id = session_id, .state = handle.state(), .client = handle.connection().client()});
        *handle.permissions()->lock() = bridge;
        return bridge;
    }
};

Json bridge_prompt_step(std::string save_as) {
    // no_reply leaves the turn open until the reply step that names the same save_as.
    return Json{{"expect", "request"}, {"method", "session/prompt"}, {"save_as", std::move(save_as)}, {"no_reply", true}};
}
// The id becomes the agent's request id, so the tests can find the answer to this very step, 10 or
// 11.
Json bridge_permission_step(int id, std::string const& command) {
    Json call{{"toolCallId", "t" + std::to_string(id)}, {"title", command}, {"kind", "execute"},
              {"rawInput", {{"command", command}}}};
    // Options are given by kind alone; the answers show that the fake agent offers them with ids
    // such as "opt-allow_once".
    return Json{{"permission", {{"toolCall", call}, {"options", Json::array({"allow_once", "reject_once"})}}}, {"id", id}};
}
Json bridge_reply_step(std::string const& name) {
    return Json{{"reply", name}, {"result", {{"stopReason", "end_turn"}}}};
}

TEST_F(BridgeSessionFixture, TheAgentWaitsForTheUserAndAManagedSessionIsRefusedAtOnce) {
    // Two turns with the same command. Between them just the ownership of the session changes, so
    // a different answer has no other cause.
    scenario({bridge_prompt_step("p1"), bridge_permission_step(10, "npm test"), bridge_reply_step("p1"),
              bridge_prompt_step("p2"), bridge_permission_step(11, "npm test"), bridge_reply_step("p2")});
    auto handle = start();
    ASSERT_TRUE(handle);
    // Must stand before the first message, because the agent asks for permission during that turn.
    install_bridge(*handle);

    ASSERT_TRUE(handle->send_user_message("run the tests"));
    ASSERT_TRUE(shell->wait_for_events("tool-approval-request", 1));
    auto prompt = shell->events("tool-approval-request").at(0).payload;
    EXPECT_EQ(prompt["wexelSessionId"], session_id);
    EXPECT_EQ(prompt["toolName"], "Bash");
    // Answers through the process handle, as opposed to the direct calls on the bridge in the
    // tests above.
    auto approved = handle->respond_to_approval(prompt["requestId"].get<std::string>(), true, std::nullopt);
    ASSERT_TRUE(approved);
    EXPECT_TRUE(*approved);
    // The scripted reply follows the permission step, so the turn ends once the agent has its
    // answer.
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    auto first = answers();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back()["id"], 10);
    EXPECT_EQ(first.back()["result"]["outcome"]["optionId"], "opt-allow_once");

    // Once orchestration owns the session, nobody is asked: without its
    // runtime the managed policy cannot decide, and the request is refused.
    {
        // Locked in a block of its own, so the database is free again when the next turn looks up
        // the owner.
        auto db = state->db->lock();
        ASSERT_TRUE(db->conn().execute_batch("INSERT INTO orchestration_managed_sessions VALUES ('" + session_id +
                                "', 'run', 'step', 1, 'agent_turn', 0, NULL)"));
    }
    ASSERT_TRUE(handle->send_user_message("again"));
    // Waits for the second such event, as the one from the first turn is still recorded and would
    // satisfy a count of 1.
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete", 2));
    auto second = answers();
    EXPECT_EQ(second.back()["id"], 11);
    EXPECT_EQ(second.back()["result"]["outcome"]["optionId"], "opt-reject_once");
    // Still the question of the first turn: the second was refused without asking the user.
    EXPECT_EQ(shell->events("tool-approval-request").size(), 1u);
    // The refused request must not stay behind as an open question that nobody will answer.
    EXPECT_TRUE(handle->state()->lock()->pending_permissions.empty());
    std::move(*handle).shutdown();
}

}  // namespace ravel::agents::acp::permission_bridge_test
