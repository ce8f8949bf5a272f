/*
 * Checks the helpers that turn session settings into thread parameters, plan-mode prompts and
 * app-server command lines. Settings strings are normalised first, then written into JSON
 * parameters that some helpers change in place and others copy; launch arguments are built
 * separately from a version, limits and a server list. Expected JSON is compared as dumped text,
 * so member order counts as well as values. The tests share no state, but within the parameter
 * test each step works on the `params` left by the one before.
 */
#include <gtest/gtest.h>

#include "agents/codex/launch_args.h"
#include "agents/codex/thread_params.h"
#include "agents/session_config.h"

namespace ravel::agents::codex {
namespace {

TEST(CodexThreadParams, NormalisesTiersAndEfforts) {
    struct TierCase {
        std::optional<std::string> in;
        std::optional<std::string> name;
    };
    // A tier is trimmed but keeps its case when matched: ` fast ` becomes `priority`, while `Fast`
    // matches nothing special and passes through. Absent, blank, `standard` and `default` inputs
    // yield no name, yet `STANDARD` stays a name.
    TierCase const tiers[] = {{std::nullopt, std::nullopt}, {"", std::nullopt},      {"  ", std::nullopt},
                              {"standard", std::nullopt},   {"default", std::nullopt}, {" fast ", "priority"},
                              {"Fast", "Fast"},             {"STANDARD", "STANDARD"}, {" flex ", "flex"}};
    for (auto const& c : tiers) EXPECT_EQ(normalize_codex_service_tier(c.in).name, c.name) << c.in.value_or("<none>");

    struct EffortCase {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // Efforts, unlike tiers, are lowercased after trimming, so ` XHIGH ` gives `xhigh`. A hyphen,
    // an inner space or a non-ASCII byte makes the whole value absent instead of being stripped
    // out.
    EffortCase const efforts[] = {{"High", "high"}, {" XHIGH ", "xhigh"}, {"x-high", std::nullopt},
                                  {"very high", std::nullopt}, {"\xC3\xA9", std::nullopt}, {"", std::nullopt},
                                  {std::nullopt, std::nullopt}, {"minimal", "minimal"}};
    for (auto const& c : efforts) EXPECT_EQ(normalize_codex_reasoning_effort(c.in), c.out) << c.in.value_or("<none>");
}

TEST(CodexThreadParams, BuildsThreadStartAndResumeParameters) {
    SessionConfig config;
    // An empty model counts as unset: the dump below has no `model` member.
    config.model = "";
    config.instructions = "A  ";
    Json params = build_thread_base_params(config, "/w", {CodexSandbox::WorkspaceWrite, CodexApproval::OnRequest, true});
    EXPECT_EQ(dump_json(params),
              R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","personality":"pragmatic",)"
              R"("serviceName":"ravelthorn","developerInstructions":"A  "})");
    add_workspace_instructions(params, "  B ");
    // Merging trims both sides and puts one blank line between them. The base builder had kept the
    // two trailing spaces after `A`, so the trimming happens only here.
    EXPECT_EQ(params["developerInstructions"], "A\n\nB");
    add_workspace_instructions(params, "   ");
    // A blank addition must not leave a dangling separator behind.
    EXPECT_EQ(params["developerInstructions"], "A\n\nB");

    Json blank = Json{{"developerInstructions", "   "}, {"x", 1}};
    add_workspace_instructions(blank, "B");
    // Blank existing text counts as none, so `B` replaces it without a separator, and the member
    // keeps its place before `x`.
    EXPECT_EQ(dump_json(blank), R"({"developerInstructions":"B","x":1})");

    Json tiered = Json::object();
    apply_codex_service_tier(tiered, std::nullopt);
    // No choice leaves the member out, while the standard tier below writes an explicit null; the
    // two must stay distinguishable.
    EXPECT_FALSE(tiered.contains("serviceTier"));
    apply_codex_service_tier(tiered, ServiceTier::standard());
    EXPECT_TRUE(tiered["serviceTier"].is_null());

    Json resume = build_thread_resume_params(params, "T");
    // `threadId` is appended last, to a copy. The base parameters stay unchanged, so they can
    // serve again for another resume.
    EXPECT_EQ(resume.back(), "T");
    EXPECT_FALSE(params.contains("threadId"));
    EXPECT_EQ(build_thread_resume_params(params, "T"), resume);
}

TEST(CodexThreadParams, PlanModeIsReadOnlyWithThePreambleUnlessNative) {
    CodexSessionPolicy const full{CodexSandbox::DangerFullAccess, CodexApproval::Never, true};
    // The first flag turns plan mode on, the second selects the native form. With plan mode off,
    // policy and prompt come back as given.
    auto [off_policy, off_prompt] = apply_plan_mode(full, false, false, "go");
    EXPECT_EQ(off_policy, full);
    EXPECT_EQ(off_prompt, "go");
    auto [policy, prompt] = apply_plan_mode(full, true, false, "go");
    EXPECT_EQ(policy, (CodexSessionPolicy{CodexSandbox::ReadOnly, CodexApproval::Never, false}));
    EXPECT_EQ(prompt.substr(kPlanPreamble.size()), "go");
    // The sizes pin the wording: an edit that changes the length of either text must change its
    // number here too.
    EXPECT_EQ(kPlanPreamble.size(), 322u);
    EXPECT_TRUE(kPlanPreamble.ends_with("review.\n\n"));
    EXPECT_EQ(kNativePlanInstructions.size(), 226u);
    EXPECT_EQ(apply_plan_mode(full, true, true, "go").second, "go");
    EXPECT_EQ(dump_json(build_collaboration_mode_value("plan", "m", std::nullopt, "i")),
              R"({"mode":"plan","settings":{"model":"m","developer_instructions":"i"}})");
}

TEST(CodexLaunchArgs, PicksMultiAgentKeysByVersionAndClampsTheLimit) {
    struct VersionCase {
        std::optional<std::string> version;
        bool unified;
    };
    // The switch comes at 0.145, and a pre-release suffix on the minor or patch part does not hold
    // it back. A version without a numeric minor part, such as `1` or `0.x`, counts as older.
    VersionCase const versions[] = {{"0.144.9", false},   {"0.145.0", true}, {"0.145-alpha.1", true},
                                    {"0.145.0-alpha", true}, {"1.0.0", true},  {"1", false},
                                    {"0.x", false},       {"", false},       {std::nullopt, false}};
    for (auto const& c : versions) EXPECT_EQ(uses_unified_agents_config(c.version), c.unified) << c.version.value_or("-");

    auto args = build_app_server_args_with_native_limit(180000, {}, 4, "0.146.0").args;
    std::vector<std::string> const expected = {"-c", "shell_environment_policy.inherit=all", "-c",
                                               "features.code_mode_host=false", "-c", "model_reasoning_summary=auto",
                                               "-c", "model_auto_compact_token_limit=180000", "-c",
                                               "agents.enabled=true", "-c",
                                               "agents.max_concurrent_threads_per_session=3", "app-server", "--listen",
                                               "stdio://"};
    EXPECT_EQ(args, expected);
    // A compaction limit of 0 adds no argument, an unknown version gets the older key names, and
    // an agent limit of 0 still yields 1. Above, 4 yielded 3; below, 40 is capped at 31.
    auto older = build_app_server_args_with_native_limit(0, {}, 0, std::nullopt).args;
    EXPECT_EQ(std::count(older.begin(), older.end(), "model_auto_compact_token_limit=0"), 0);
    EXPECT_NE(std::find(older.begin(), older.end(), "features.multi_agent_v2.enabled=false"), older.end());
    EXPECT_NE(std::find(older.begin(), older.end(), "features.multi_agent_v2.max_concurrent_threads_per_session=1"),
              older.end());
    auto clamped = build_app_server_args_with_native_limit(std::nullopt, {}, 40, "1.0.0").args;
    EXPECT_NE(std::find(clamped.begin(), clamped.end(), "agents.max_concurrent_threads_per_session=31"), clamped.end());

    std::vector<InternalMcpServer> servers = {{"ravelthorn_project_context", "http://127.0.0.1:7001/pc-mcp/cap1"},
                                              {"ravelthorn_project_context", "http://localhost:7001/pc-mcp/cap2"}};
    auto injected = build_app_server_args_with_native_limit(std::nullopt, servers, 4, "1.0.0").args;
    // The count compares whole arguments, so a match also shows that the final path segment,
    // `cap1`, is left out of the URL on the command line.
    EXPECT_EQ(std::count(injected.begin(), injected.end(),
                         "mcp_servers.ravelthorn_project_context.url=http://127.0.0.1:7001/pc-mcp/"),
              1);
    // The malformed one is left out; the valid one adds its URL and bearer
    // pairs where the limit pair was.
    EXPECT_EQ(injected.size(), expected.size() + 2);
}

}  // namespace
}  // namespace ravel::agents::codex
