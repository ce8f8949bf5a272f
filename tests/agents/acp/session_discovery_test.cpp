/*
 * Checks what is read out of an ACP agent's JSON answers when a session opens, and what is made of
 * it. Some tests look for optional facts such as modes, models and reasoning effort, where a
 * missing or wrongly typed member gives a fallback or no value instead of an error. Others cover
 * strict validators that refuse a managed session or a session id and say why. The rest build the
 * capabilities event, turn failed requests into agent errors, store the resume token in a real
 * database and shorten log text. Table cases stand alone, except those for the resume token, which
 * build on one stored row.
 */
#include "agents/acp/session_discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/session_store.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

Json parse(char const* text) { return Json::parse(text); }

// A modes object is taken over unchanged. Without one, the modes are rebuilt from a config option
// whose id or category is "mode", and its choices become the available modes.
TEST(AcpSessionDiscovery, ModeAdvertisementFromASessionAnswer) {
    struct Case {
        char const* name;
        char const* answer;
        std::optional<char const*> modes;  // the expected advertisement as JSON text
        // True only when modes were rebuilt from a config option. It stays false when nothing was
        // found, so it does not tell a copied object from an absent one; modes itself has to be
        // looked at for that.
        bool via_config_option;
    };
    // In the second case the option is found by its category, although its id is "agent". Its
    // choice "build" has no name and takes its value as the name, "plan" keeps "Plan", and the
    // choice without a value is dropped. A name that is not a text, such as 7, is replaced by the
    // value in the same way. A missing current value becomes null, but an option left with no
    // usable choice gives no modes at all.
    Case const cases[] = {
        {"modes are copied as they are",
         R"({"modes": {"currentModeId": "a", "availableModes": []}, "configOptions": []})",
         R"({"currentModeId": "a", "availableModes": []})", false},
        {"null modes fall back to the mode-category option",
         R"({"modes": null, "configOptions": [
               {"id": "model", "currentValue": "m", "options": [{"value": "m"}]},
               {"id": "agent", "category": "mode", "currentValue": "build",
                "options": [{"value": "build"}, {"value": "plan", "name": "Plan"}, {"name": "no value"}]}]})",
         R"({"currentModeId": "build", "availableModes": [{"id": "build", "name": "build"}, {"id": "plan", "name": "Plan"}]})",
         true},
        {"option id mode without current value",
         R"({"configOptions": [{"id": "mode", "options": [{"value": "ask", "name": 7}]}]})",
         R"({"currentModeId": null, "availableModes": [{"id": "ask", "name": "ask"}]})", true},
        {"choices without a text value give nothing",
         R"({"configOptions": [{"id": "mode", "currentValue": "x", "options": [{"value": 1}, {"name": "n"}]}]})",
         std::nullopt, false},
        {"options that are not an array", R"({"configOptions": [{"id": "mode", "options": {"value": "x"}}]})",
         std::nullopt, false},
        {"configOptions that are not an array", R"({"configOptions": {"id": "mode"}})", std::nullopt, false},
        {"no mode option", R"({"configOptions": [{"id": "model", "options": [{"value": "m"}]}]})", std::nullopt, false},
        {"not an object", R"([1, 2])", std::nullopt, false},
    };
    for (auto const& c : cases) {
        auto got = mode_state_from_session_new(parse(c.answer));
        // Fatal, because got.modes is read below whenever a value is expected.
        ASSERT_EQ(got.modes.has_value(), c.modes.has_value()) << c.name;
        if (c.modes) {
            // Comparing the dumped texts checks the order of the members too. The expected text is
            // parsed and dumped first, so its spacing does not matter.
            EXPECT_EQ(got.modes->dump(), parse(*c.modes).dump()) << c.name;
        }
        EXPECT_EQ(got.via_config_option, c.via_config_option) << c.name;
    }
}

TEST(AcpSessionDiscovery, ModelsAndEffortsFromTheInitializeAnswer) {
    // The current model "b" is deliberately not the first entry, so choosing the current model and
    // falling back to the first one give different results.
    char const* const kTwoModels = R"({"_meta": {"modelState": {"currentModelId": "b", "availableModels": [
        {"modelId": "a", "_meta": {"reasoningEffort": "low"}},
        {"modelId": "b", "_meta": {"reasoningEffort": "  high  "}},
        {"modelId": "c", "_meta": {"reasoningEffort": "   "}}]}}})";
    struct Case {
        char const* name;
        char const* answer;
        std::optional<std::string> model_id;
        // Empty when no entry may be found, in which case the lookup returns a null pointer.
        std::optional<std::string> entry;  // modelId of the entry found
        std::optional<std::string> effort;
    };
    // With no model asked for, the current id "b" selects the second entry, and its effort "  high
    // " is trimmed to "high". Asking for "zzz" matches nothing and falls back to the first entry,
    // "a", with effort "low". A current id of 5 is not a text and also leads to the first entry,
    // while an empty or malformed list gives neither entry nor effort.
    Case const cases[] = {
        {"current model when none is asked for", kTwoModels, std::nullopt, "b", "high"},
        {"the model asked for", kTwoModels, "a", "a", "low"},
        {"an unlisted model falls back to the first", kTwoModels, "zzz", "a", "low"},
        {"a blank effort is none", kTwoModels, "c", "c", std::nullopt},
        {"current model that is not a text: first entry",
         R"({"_meta": {"modelState": {"currentModelId": 5, "availableModels": [{"modelId": "x"}, {"modelId": "y"}]}}})",
         std::nullopt, "x", std::nullopt},
        {"empty list", R"({"_meta": {"modelState": {"currentModelId": "x", "availableModels": []}}})", std::nullopt,
         std::nullopt, std::nullopt},
        {"list that is not an array", R"({"_meta": {"modelState": {"availableModels": {"modelId": "x"}}}})", "x",
         std::nullopt, std::nullopt},
        {"no model state", R"({"_meta": {}})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        // Held in a variable because the lookup returns a plain pointer that is read after the
        // call. An answer parsed inside the call would already be destroyed by then.
        Json answer = parse(c.answer);
        Json const* entry = advertised_model_entry(answer, c.model_id);
        ASSERT_EQ(entry != nullptr, c.entry.has_value()) << c.name;
        if (entry) {
            EXPECT_EQ((*entry)["modelId"], *c.entry) << c.name;
        }
        EXPECT_EQ(advertised_reasoning_effort(answer, c.model_id), c.effort) << c.name;
    }
}

// Blanks are only looked at to decide whether there is an id at all. An id with other characters
// comes back with its surrounding blanks, unlike a reasoning effort, which is trimmed.
TEST(AcpSessionDiscovery, CurrentModelIdKeepsItsBlanksButBlankIsNone) {
    struct Case {
        char const* answer;
        std::optional<std::string> id;
    };
    // The id counts only below _meta.modelState, so the same structure at the top level is
    // ignored.
    Case const cases[] = {
        {R"({"_meta": {"modelState": {"currentModelId": " gpt-5 "}}})", " gpt-5 "},
        {R"({"_meta": {"modelState": {"currentModelId": " \t "}}})", std::nullopt},
        {R"({"_meta": {"modelState": {"currentModelId": ""}}})", std::nullopt},
        {R"({"_meta": {"modelState": {"currentModelId": 3}}})", std::nullopt},
        {R"({"modelState": {"currentModelId": "top-level does not count"}})", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(advertised_model_id(parse(c.answer)), c.id) << c.answer;
}

// The first option whose id is "model" decides. If its value is not a text the result is none, and
// a later option with the same id is not tried.
TEST(AcpSessionDiscovery, ModelFromConfigOptionsReadsOnlyTheFirstModelOption) {
    struct Case {
        char const* answer;
        std::optional<std::string> model;
    };
    // An option that has only the category "model" does not count here, whereas the search for
    // modes does accept a category.
    Case const cases[] = {
        {R"({"configOptions": [{"id": "mode", "currentValue": "x"}, {"id": "model", "currentValue": "p/m"}]})", "p/m"},
        {R"({"configOptions": [{"id": "model", "currentValue": 4}, {"id": "model", "currentValue": "later"}]})",
         std::nullopt},
        {R"({"configOptions": [{"category": "model", "currentValue": "by category"}]})", std::nullopt},
        {R"({"configOptions": "model"})", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(model_from_config_options(parse(c.answer)), c.model) << c.answer;
}

TEST(AcpSessionDiscovery, CapabilitiesEventCarriesTheAdvertisedFacts) {
    // The mcpCapabilities member is present in the input but does not appear in the event expected
    // below: of the capabilities, only loadSession and promptCapabilities are passed on.
    Json capabilities = parse(R"({"loadSession": true, "promptCapabilities": {"image": true}, "mcpCapabilities": {}})");
    Json modes = parse(R"({"currentModeId": "build", "availableModes": [{"id": "build", "name": "Build"}]})");
    std::vector<Json> commands = {parse(R"({"name": "init"})"), parse(R"({"name": "review"})")};
    auto event =
        build_capabilities_event(AgentId::OpenCode, "s-1", capabilities, modes, commands, parse(R"([{"id": "p/m"}])"));
    // The dumped texts must match, so the order of the members is part of the expectation.
    // promptCapabilities comes before loadSession in the event although the input has them the
    // other way round.
    EXPECT_EQ(to_json(event).dump(),
              parse(R"({"type": "capabilities_discovered", "agent_id": "opencode", "session_id": "s-1",
                        "models": [{"id": "p/m"}], "commands": [{"name": "init"}, {"name": "review"}],
                        "agents": [], "account": {}, "output_styles": [],
                        "acp": {"promptCapabilities": {"image": true}, "loadSession": true,
                                "mode": {"currentModeId": "build", "availableModes": [{"id": "build", "name": "Build"}]}}})")
                  .dump());

    // With no facts advertised, the three members below "acp" are still written, as null, and the
    // command list is an empty array. A reader of the event can rely on the keys being there.
    auto bare = build_capabilities_event(AgentId::Grok, "s-2", Json::object(), std::nullopt, {}, Json::array());
    EXPECT_EQ(to_json(bare)["acp"].dump(), R"({"promptCapabilities":null,"loadSession":null,"mode":null})");
    EXPECT_EQ(to_json(bare)["commands"], Json::array());
}

// The version must be the JSON integer 1: the number 1.0 and the text "1" are both refused. The
// capabilities must be an object, but an empty one is enough.
TEST(AcpSessionDiscovery, ManagedInitializeAnswerMustAttestVersionOneAndCapabilities) {
    std::string const kVersion = "managed OpenCode initialize did not attest the required ACP protocol version 1";
    std::string const kCapabilities = "managed OpenCode initialize omitted its negotiated agent capabilities";
    struct Case {
        char const* answer;
        std::optional<std::string> refusal;
    };
    // An answer with version 2 and no capabilities breaks both rules and reports the version, so
    // the version is checked first. An array or null in place of the capabilities gets the same
    // message as leaving them out.
    Case const cases[] = {
        {R"({"protocolVersion": 1, "agentCapabilities": {}})", std::nullopt},
        {R"({"protocolVersion": 1.0, "agentCapabilities": {}})", kVersion},
        {R"({"protocolVersion": 2, "agentCapabilities": {}})", kVersion},
        {R"({"protocolVersion": -1, "agentCapabilities": {}})", kVersion},
        {R"({"protocolVersion": "1", "agentCapabilities": {}})", kVersion},
        {R"({"agentCapabilities": {}})", kVersion},
        {R"({"protocolVersion": 2})", kVersion},
        {R"({"protocolVersion": 1, "agentCapabilities": []})", kCapabilities},
        {R"({"protocolVersion": 1, "agentCapabilities": null})", kCapabilities},
        {R"({"protocolVersion": 1})", kCapabilities},
    };
    for (auto const& c : cases) {
        auto verdict = validate_managed_initialize_response(parse(c.answer));
        // Turns the verdict into an optional refusal text, so accepted and refused answers go
        // through one comparison.
        EXPECT_EQ(verdict ? std::nullopt : std::optional(verdict.error()), c.refusal) << c.answer;
    }
}

TEST(AcpSessionDiscovery, ManagedSessionMustRunTheManagedAgentAndTheFrozenModel) {
    // Glues an answer together from pieces of JSON text, so the arguments must bring their own
    // quotes, as in R"("build")". A null model leaves the whole model option out, which is how a
    // session that reports no model is written.
    auto answer = [](char const* current, char const* choices, char const* model) {
        std::string text = std::string(R"({"configOptions": [{"id": "mode", "currentValue": )") + current +
                           R"(, "options": )" + choices + "}";
        if (model) text += std::string(R"(, {"id": "model", "currentValue": )") + model + "}";
        return text + "]}";
    };
    char const* const kAdvertised = R"([{"value": "build"}, {"value": "ravelthorn-managed"}])";
    struct Case {
        char const* name;
        std::string answer;
        // When absent, the model is not checked, and the first case passes although its answer
        // reports none.
        std::optional<std::string> expected_model;
        std::optional<std::string> refusal;
    };
    // The mode option must have the id "mode". The third case has only the category and is
    // refused, although mode_state_from_session_new would accept such an option. Being active is
    // not enough either: the managed agent must also be among the advertised choices, and those
    // must be an array.
    Case const cases[] = {
        {"managed agent, no model expected", answer(R"("ravelthorn-managed")", kAdvertised, nullptr), std::nullopt,
         std::nullopt},
        {"managed agent and the expected model", answer(R"("ravelthorn-managed")", kAdvertised, R"("p/m")"), "p/m",
         std::nullopt},
        {"no mode option", R"({"configOptions": [{"category": "mode", "currentValue": "ravelthorn-managed"}]})",
         std::nullopt, "managed OpenCode session/new omitted the attested mode config option"},
        {"another agent active", answer(R"("build")", kAdvertised, nullptr), std::nullopt,
         "managed OpenCode session/new did not activate `ravelthorn-managed`"},
        {"managed agent not advertised", answer(R"("ravelthorn-managed")", R"([{"value": "build"}])", nullptr),
         std::nullopt, "managed OpenCode session/new did not advertise `ravelthorn-managed` as an available agent"},
        {"options not an array", answer(R"("ravelthorn-managed")", R"({"value": "ravelthorn-managed"})", nullptr),
         std::nullopt, "managed OpenCode session/new did not advertise `ravelthorn-managed` as an available agent"},
        {"model expected but not reported", answer(R"("ravelthorn-managed")", kAdvertised, nullptr), "p/m",
         "managed OpenCode session/new omitted the serving model attestation"},
        {"another model serving", answer(R"("ravelthorn-managed")", kAdvertised, R"("p/other")"), "p/m",
         "managed OpenCode activated model `p/other` instead of `p/m`"},
    };
    for (auto const& c : cases) {
        auto verdict = validate_managed_session_agent(parse(c.answer.c_str()), c.expected_model);
        EXPECT_EQ(verdict ? std::nullopt : std::optional(verdict.error()), c.refusal) << c.name;
    }
}

// Ids are refused, not repaired: one with a blank at either end is an error and is not trimmed
// into a valid one.
TEST(AcpSessionDiscovery, SessionIdsMustBeTrimmedAndFreeOfControlCharacters) {
    struct Case {
        char const* name;
        std::string id;
        bool accepted;
    };
    // Control characters include the range above ASCII, such as U+0085 and U+009F, which UTF-8
    // writes as two bytes beginning with c2. The no-break space c2 a0 counts as a blank. The byte
    // ff does not occur in well-formed UTF-8. The hyphen after 7f and 9f also ends the hex escape,
    // which would otherwise take in the digit 1.
    Case const cases[] = {
        {"plain", "ses_01JABC", true},
        {"non-ASCII letters", "sitzung-\xc3\xa4", true},
        {"long printable", std::string(10'000, 'x'), true},
        {"empty", "", false},
        {"trailing space", "ses_1 ", false},
        {"leading no-break space", "\xc2\xa0ses_1", false},
        {"tab inside", "ses\t1", false},
        {"only U+0085", "\xc2\x85", false},
        {"DEL inside", "ses\x7f-1", false},
        {"U+009F inside", "ses\xc2\x9f-1", false},
        {"ill-formed byte", "ses\xff", false},
    };
    for (auto const& c : cases) {
        auto checked = validate_acp_session_id(c.id, "session/new response");
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (checked) {
            // An accepted id comes back byte for byte.
            EXPECT_EQ(*checked, c.id);
        } else {
            // The message names where the id came from but does not repeat the refused id.
            EXPECT_EQ(checked.error().message(),
                      "Protocol error: session/new response carried an invalid ACP session id")
                << c.name;
        }
    }
}

// The wording of an rpc error decides its kind: "Unauthorized", or "authentication" anywhere in
// the text, asks the user to sign in. Other rpc errors, a time-out and a closed transport become
// protocol errors.
TEST(AcpSessionDiscovery, FailedSessionRequestsBecomeAuthOrProtocolErrors) {
    struct Case {
        char const* name;
        AcpClientError error;
        AgentErrorKind kind;
    };
    Case const cases[] = {
        {"Unauthorized", AcpClientError::rpc(-32000, "Unauthorized"), AgentErrorKind::AuthRequired},
        {"authentication anywhere", AcpClientError::rpc(-32603, "provider authentication expired"),
         AgentErrorKind::AuthRequired},
        {"other rpc error", AcpClientError::rpc(-32601, "Method not found"), AgentErrorKind::Protocol},
        {"time-out", AcpClientError::timed_out("session/new", std::chrono::seconds(15)), AgentErrorKind::Protocol},
        {"closed", AcpClientError::transport_closed(), AgentErrorKind::Protocol},
    };
    for (auto const& c : cases) {
        AgentError error = session_open_error("session/new", c.error);
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // The client's own text is kept in both kinds of message, in brackets after the sign-in
        // advice or at the end of the protocol error.
        std::string const text = c.error.message();
        if (c.kind == AgentErrorKind::AuthRequired) {
            EXPECT_EQ(error.message(),
                      "Auth required: OpenCode needs a signed-in provider: run `opencode auth login` in a terminal, "
                      "then retry. (" +
                          text + ")")
                << c.name;
        } else {
            EXPECT_EQ(error.message(), "Protocol error: session/new failed: " + text) << c.name;
        }
    }
}

TEST(AcpSessionDiscovery, ResumeTokenIsStoredOnTheSessionRowUnlessSkipped) {
    // Declared before the database, so it is destroyed after it: the database is closed before its
    // folder goes.
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    // The only session row. The cases below write to it or name a session that has no row.
    ASSERT_TRUE(insert_session(
        **db, NewSession{"s-1", "s-1", "/p", "idle", "2026-01-01T00:00:00Z", std::nullopt, 0, "opencode"}));
    struct Case {
        char const* name;
        char const* session;
        char const* token;
        bool skip;
        std::optional<std::string> error;
        std::optional<std::string> stored;  // cli_session_id of s-1 afterwards
    };
    // The cases run in order against the same row, so each expected value depends on the ones
    // before it. After the first case nothing is stored yet, the second stores "ses_a", and the
    // last two must leave that value alone. A skipped call succeeds even for a session without a
    // row, so the missing row is not reported.
    Case const cases[] = {
        {"skipped for helper sessions", "s-1", "ses_helper", true, std::nullopt, std::nullopt},
        {"stored", "s-1", "ses_a", false, std::nullopt, "ses_a"},
        {"skipped even without a row", "s-missing", "ses_b", true, std::nullopt, "ses_a"},
        {"a missing row fails and changes nothing", "s-missing", "ses_c", false,
         "Protocol error: failed to persist ACP resume token for s-missing: Database error: Set cli_session_id "
         "failed: session s-missing was not found",
         "ses_a"},
    };
    for (auto const& c : cases) {
        auto result = persist_acp_resume_token(**db, c.session, c.token, c.skip);
        EXPECT_EQ(result ? std::nullopt : std::optional(result.error().message()), c.error) << c.name;
        // Reads s-1 whatever session the case names, which shows that a failed write for another
        // session did not touch this row.
        auto stored = get_cli_session_id(**db, "s-1");
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(*stored, c.stored) << c.name;
    }
}

TEST(AcpSessionDiscovery, LogExcerptsStopAtThreeHundredBytesOnACharacterBoundary) {
    // A JSON string's text is its contents plus two quotes.
    Json const whole = Json(std::string(298, 'a'));
    // 298 letters and two quotes make exactly 300 bytes, which still fits, so nothing is cut and
    // no ellipsis is added.
    EXPECT_EQ(truncate_for_log(whole), whole.dump());
    Json const cut = Json(std::string(298, 'a') + "\xc3\xa9");  // the two-byte character straddles byte 300
    // The opening quote and the letters fill 299 bytes, and the next character would need bytes
    // 300 and 301. The cut therefore falls back to 299 bytes, losing the character and the closing
    // quote. The ellipsis is three bytes long and is added after the cut, so the result has 302
    // bytes and can exceed the limit.
    EXPECT_EQ(truncate_for_log(cut), "\"" + std::string(298, 'a') + "\xe2\x80\xa6");
}

}  // namespace
}  // namespace ravel::agents::acp
