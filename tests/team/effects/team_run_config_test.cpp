/*
 * Pins down how a Team run's configuration is written to stored JSON text and read back, along
 * with the smaller readers that work on such text. Decoding the configuration cannot fail:
 * anything wrong in the text gives the complete default record, so the messaging port and
 * checkpoint readers see the defaults too when an unrelated key is bad. Member specs and the
 * ownership mode take the opposite line and report an error. The tests therefore vary one fault at
 * a time and compare whole records rather than single fields.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "team/effects/team_run_config.h"
#include "team/effects/team_services.h"
#include "team/team_messages.h"

namespace ravel::team_effects {
namespace {

// This is the exact stored text of a default record. Empty optional fields are written as null
// instead of being left out, so a change to key order, spacing or a default value breaks the
// comparison. The same text is also decoded, which ties both directions to one format.
constexpr std::string_view kDefaultText =
    R"({"scansOnly":false,"fallbackReason":null,"worktreePath":null,"branch":null,"originBranch":null,)"
    R"("preTeamLead":null,"teamCreatedWorktree":false,"nativeMultiAgentEnabled":true,)"
    R"("restrictWorkersToSingleAgent":true,"globalModelTurnCap":5,"requestedMultiplier":5,)"
    R"("adaptiveScalingEnabled":true,"checkpointSha":null,"messagingPort":"injected_turns"})";

TEST(TeamRunConfigTest, DefaultRecordIsWrittenCompactInKeyOrder) {
    EXPECT_EQ(encode_run_config(TeamRunConfig{}), kDefaultText);
    EXPECT_EQ(decode_run_config(kDefaultText), TeamRunConfig{});
}

TEST(TeamRunConfigTest, FullRecordSurvivesTheRoundTrip) {
    TeamRunConfig config;
    config.scans_only = true;
    config.fallback_reason = "dirty";
    config.worktree_path = "/w/team";
    config.branch = "zq/team-0a1b2c3d";
    config.origin_branch = "main";
    // The snapshot mixes set and unset optional fields, so the nested object is tested with a null
    // in the middle as well as with values.
    config.pre_team_lead =
        session::TeamLeadWorkspaceSnapshot{"shared", std::nullopt, "/p", std::string("main"), "abc", true};
    config.team_created_worktree = true;
    config.native_multi_agent_enabled = false;
    config.restrict_workers_to_single_agent = false;
    // 4294967295 is the largest 32-bit unsigned value and must survive the round trip; one more,
    // 4294967296, is refused in the decoding table below.
    config.global_model_turn_cap = 4294967295u;
    config.requested_multiplier = 3;
    config.adaptive_scaling_enabled = false;
    config.checkpoint_sha = "0123abcd";
    config.messaging_port = "mcp_bus";
    std::string const text = encode_run_config(config);
    // The nested text is checked on its own because a round trip alone would still pass if the
    // encoder and the decoder agreed on a wrong key name.
    EXPECT_NE(text.find(R"("preTeamLead":{"isolation":"shared","worktreePath":null,"workspacePath":"/p",)"
                        R"("branch":"main","baseTreeSha":"abc","wasConnected":true})"),
              std::string::npos)
        << text;
    EXPECT_EQ(decode_run_config(text), config);
}

TEST(TeamRunConfigTest, DecodingFallsBackToTheWholeDefaultRecord) {
    TeamRunConfig scans_only;
    scans_only.scans_only = true;
    TeamRunConfig with_lead;
    with_lead.pre_team_lead = session::TeamLeadWorkspaceSnapshot{"worktree", std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt, false};
    with_lead.requested_multiplier = 2;
    struct Case {
        std::string_view text;
        TeamRunConfig expected;
    };
    // scansOnly:true acts as the marker in the faulty rows: had the decoder kept the good fields
    // and dropped the bad one, the marker would survive and the row would differ from the default.
    // Unknown keys are ignored, but a repeated key counts as a fault even when both values agree,
    // and so does text after the closing brace. A lead snapshot needs both isolation and
    // wasConnected; its other fields may be missing.
    std::vector<Case> const cases = {
        {"{}", {}},
        {"", {}},
        {"null", {}},
        {"not json", {}},
        {"[]", {}},
        {R"({"scansOnly":true})", scans_only},
        {R"({"scansOnly":true,"somethingElse":[1,2]})", scans_only},
        {R"({"scansOnly":true} x)", {}},
        {R"({"scansOnly":true,"scansOnly":true})", {}},
        {R"({"scansOnly":true,"globalModelTurnCap":-1})", {}},
        {R"({"scansOnly":true,"requestedMultiplier":2.5})", {}},
        {R"({"scansOnly":true,"globalModelTurnCap":4294967296})", {}},
        {R"({"scansOnly":null})", {}},
        {R"({"scansOnly":true,"messagingPort":7})", {}},
        {R"({"scansOnly":true,"checkpointSha":false})", {}},
        {R"({"teamCreatedWorktree":true,"worktreePath":"/w","preTeamLead":{"isolation":"worktree"}})", {}},
        {R"({"preTeamLead":{"wasConnected":false}})", {}},
        {R"({"preTeamLead":{"isolation":"worktree","wasConnected":false},"requestedMultiplier":2})", with_lead},
    };
    for (auto const& c : cases) EXPECT_EQ(decode_run_config(c.text), c.expected) << c.text;
}

TEST(TeamRunConfigTest, OwnershipModeIsExact) {
    EXPECT_EQ(parse_ownership_mode("strict"), true);
    EXPECT_EQ(parse_ownership_mode("advisory"), false);
    // There is no trimming or case folding here, unlike the blanks tolerated around a messaging
    // port. The refused text is repeated unchanged in the error, including its blanks.
    for (std::string_view mode : {"Strict", " strict", "advisory ", ""})
        EXPECT_EQ(parse_ownership_mode(mode).error(), fmt::format("unknown persisted Team ownership mode {}", mode));
}

TEST(TeamRunConfigTest, MessagingPortOfTheConfiguration) {
    struct Case {
        std::string port;
        std::string error;  // empty: injected turns
    };
    // The port name is trimmed before it is compared, and the error quotes the trimmed form, so "
    // pigeon " is reported as pigeon. A blank name means injected turns. Case matters, and mcp_bus
    // is a known name with its own refusal, separate from the unknown ones.
    std::vector<Case> const cases = {
        {"injected_turns", ""},
        {"  injected_turns\t", ""},
        {"", ""},
        {"   ", ""},
        {"mcp_bus", "Team MCP bus groundwork is present but not configured; use injected_turns"},
        {" mcp_bus ", "Team MCP bus groundwork is present but not configured; use injected_turns"},
        {"Injected_Turns", "unknown Team messaging port Injected_Turns"},
        {" pigeon ", "unknown Team messaging port pigeon"},
    };
    for (auto const& c : cases) {
        TeamRunConfig config;
        config.messaging_port = c.port;
        auto port = active_messaging_port(config);
        if (c.error.empty())
            EXPECT_TRUE(port) << c.port;
        else
            EXPECT_EQ(port.error(), c.error) << c.port;
    }
    // The stored text is decoded with its fall-back: a wrong-typed key drops
    // the refused port with the rest of the record.
    EXPECT_EQ(active_messaging_port(R"({"messagingPort":"mcp_bus"})").error(),
              "Team MCP bus groundwork is present but not configured; use injected_turns");
    EXPECT_TRUE(active_messaging_port(R"({"messagingPort":"mcp_bus","scansOnly":1})"));
}

TEST(TeamRunConfigTest, CheckpointOfTheStoredText) {
    EXPECT_EQ(run_config_checkpoint(R"({"checkpointSha":"abc"})"), "abc");
    // An empty checkpoint is treated as no checkpoint, so callers never receive an empty sha. In
    // the next line the sha itself is fine, but the number under branch turns the record into the
    // default, and the checkpoint is lost with it.
    EXPECT_EQ(run_config_checkpoint(R"({"checkpointSha":""})"), std::nullopt);
    EXPECT_EQ(run_config_checkpoint(R"({"checkpointSha":"abc","branch":3})"), std::nullopt);
}

TEST(TeamRunConfigTest, MemberSpecsAreReadWholeOrNotAtAll) {
    // An unknown key in a member is ignored, and slot accepts the full unsigned 32-bit range, up
    // to 4294967295.
    auto members = decode_member_specs(
        R"([{"sessionId":"s-1","slot":0,"role":"lead","name":"Lead","extra":true},)"
        R"({"sessionId":"s-2","slot":4294967295,"role":"worker","name":"W"}])");
    ASSERT_TRUE(members) << members.error();
    EXPECT_EQ(*members, (std::vector<TeamMemberSpec>{{"s-1", 0, "lead", "Lead"}, {"s-2", 4294967295u, "worker", "W"}}));

    // One bad member refuses the whole list: in the fourth text the first member is valid, but the
    // second lacks a name, so neither is returned. Slots must be whole JSON numbers from 0 to
    // 4294967295, and a member has to be an object, since the positional form is refused.
    for (std::string_view bad : {
             R"([{"sessionId":"s-1","slot":1.5,"role":"lead","name":"L"}])",
             R"([{"sessionId":"s-1","slot":-1,"role":"lead","name":"L"}])",
             R"([{"sessionId":"s-1","slot":4294967296,"role":"lead","name":"L"}])",
             R"([{"sessionId":"s-1","slot":0,"role":"lead","name":"L"},{"sessionId":"s-2","slot":1,"role":"worker"}])",
             R"([{"sessionId":"s-1","slot":0,"slot":1,"role":"lead","name":"L"}])",
             R"([{"sessionId":"s-1","slot":"0","role":"lead","name":"L"}])",
             R"([["s-1",0,"lead","L"]])",
             R"({"sessionId":"s-1","slot":0,"role":"lead","name":"L"})",
             "not json",
         })
        EXPECT_FALSE(decode_member_specs(bad)) << bad;
}

}  // namespace
}  // namespace ravel::team_effects
