/*
 * Checks how the application settings and their nested records are read from JSON, given defaults,
 * written back and clamped. Most tests parse a literal with j(), read it into a record and compare
 * either the fields or the exact error text. The file-form test starts from raw text instead,
 * where repeated keys and the bytes around the document matter. Reader and writer are also run
 * against each other, so a field handled by one and forgotten by the other can break the round
 * trip. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "settings/app_settings.h"
#include "settings/approved_tools.h"

namespace ravel {
namespace {

// The parse result is dereferenced without a check, so the literal must be valid JSON. Text that
// is meant to fail parsing goes through read_app_settings_text() instead.
Json j(std::string_view text) { return *parse_json(text); }

// Folds both outcomes into one string, so that accepted and refused inputs can sit in the same
// table; "<ok>" matches none of the error texts expected there.
std::string read_error(std::string_view text) {
    auto r = json::read<AppSettings>(j(text));
    return r ? std::string("<ok>") : r.error();
}

// Pins the wording of the errors, so a change of phrase in the reader fails here even when the
// same inputs are still refused.
TEST(AppSettingsReader, ErrorTextsOfTheArgumentReader) {
    struct Case {
        char const* input;
        char const* want;
    };
    // An old key name counts as the same field as its new one, and the error gives the new name in
    // either order. The u32 limit is probed just past its end: 4294967296 is 2^32, one above the
    // largest value, while defaultContextWindow takes 5000000000 and so is wider. A tier may be a
    // string or a map with exactly one key, so both {} and a two-key map are refused. Records
    // given as arrays are read by position, and both too few and too many elements are errors.
    Case const cases[] = {
        {"null", "invalid type: null, expected struct AppSettings"},
        {"[]", "invalid type: sequence, expected struct AppSettings"},
        {R"("x")", R"(invalid type: string "x", expected struct AppSettings)"},
        {R"({"apiKeys":{},"changelogApiKeys":{}})", "duplicate field `apiKeys`"},
        {R"({"changelogApiKeys":{},"apiKeys":{}})", "duplicate field `apiKeys`"},
        {R"({"modelPricing":{},"changelogModelPricing":{}})", "duplicate field `modelPricing`"},
        {R"({"terminalShell":null})", "<ok>"},
        {R"({"theme":null})", "invalid type: null, expected a string"},
        {R"({"voz":null})", "invalid type: null, expected struct VozCodingConfig"},
        {R"({"fontSize":13.5})", "invalid type: floating point `13.5`, expected u32"},
        {R"({"fontSize":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"fontSize":"13"})", R"(invalid type: string "13", expected u32)"},
        {R"({"fontSize":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"defaultContextWindow":5000000000})", "<ok>"},
        {R"({"quickCommands":[{"label":"x"}]})", "missing field `command`"},
        {R"({"assistantShortcuts":[{"id":"i"}]})", "missing field `name`"},
        {R"({"opencode":{"providers":[{"id":"a","kind":"keyed"}]}})", "missing field `enabled`"},
        {R"({"opencode":{"providers":[{"enabled":true}]}})", "missing field `id`"},
        {R"({"opencode":{"providers":null}})", "invalid type: null, expected a sequence"},
        {R"({"modelPricing":{"m":{"input":3,"output":15}}})", "<ok>"},
        {R"({"modelPricing":{"m":{"input":"3","output":15}}})", R"(invalid type: string "3", expected f64)"},
        {R"({"modelPricing":{"m":{"input":3}}})", "missing field `output`"},
        {R"({"remote":{"defaultTier":"admin"}})",
         "unknown variant `admin`, expected one of `safe`, `power`, `none`"},
        {R"({"remote":{"defaultTier":{"power":null,"safe":null}}})",
         "invalid value: map, expected map with a single key"},
        {R"({"remote":{"defaultTier":{}}})", "invalid value: map, expected map with a single key"},
        {R"({"remote":{"defaultTier":{"power":null}}})", "<ok>"},
        {R"({"remote":{"defaultTier":3}})", "invalid type: integer `3`, expected string or map"},
        {R"({"remote":{"admittedProjects":[{"tier":"power"}]}})", "missing field `projectId`"},
        {R"({"remote":{"admittedProjects":[[]]}})",
         "invalid length 0, expected struct ProjectAdmission with 2 elements"},
        {R"({"remote":{"admittedProjects":[["p","none","x"]]}})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"voz":{"budgetUsdCap":null,"budgetTokenCap":2.5}})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"pinnedProjectCodexPolicies":{"/p":{}}})", "missing field `sandbox`"},
        {R"({"pinnedProjectCodexPolicies":{"/p":{"sandbox":"read-only"}}})", "missing field `approval`"},
        {R"({"pinnedProjectCodexPolicies":{"/p":["read-only"]}})",
         "invalid length 1, expected struct CodexSessionPolicy with 3 elements"},
        {R"({"projectContext":{"resourceMode":"fast"}})",
         "unknown variant `fast`, expected `conservative` or `balanced`"},
        {R"({"recall":{"mode":"Suggested"}})",
         "unknown variant `Suggested`, expected one of `off`, `suggested`, `enforced`"},
        {R"({"projectRunBuild":{"/p":{"source":null}}})", "invalid type: null, expected a string"},
        {R"({"browserProof":{"autoApproveRunnerTools":true,"autoApproveDiscoveryTools":false}})",
         "duplicate field `autoApproveRunnerTools`"},
        // The earlier member's fault wins; a type fault anywhere beats a missing field.
        {R"({"fontSize":-1,"theme":null})", "invalid value: integer `-1`, expected u32"},
        {R"({"quickCommands":[{"label":"x"}],"theme":1})", "missing field `command`"},
        {R"({"quickCommands":[{"label":1}]})", "invalid type: integer `1`, expected a string"},
    };
    // The checks are EXPECTs, so one wrong text does not hide the rows after it; the trace names
    // the input that failed.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(read_error(c.input), c.want);
    }
}

TEST(AppSettingsReader, MissingKeysTakeTheirDefaults) {
    auto s = *json::read<AppSettings>(j("{}"));
    // Reading an object without this key gives false, although record_default() gives true. A
    // settings object that lacks the flag can thus be told from a fresh default record.
    EXPECT_FALSE(s.super_bro_opt_in_migrated);
    EXPECT_FALSE(s.changelog_enabled);
    EXPECT_TRUE(s.documentation_enabled);
    EXPECT_EQ(s.font_size, 13u);
    EXPECT_EQ(s.theme, "sand");
    // Keys the reader does not know are collected in other_keys; an empty object has none.
    EXPECT_TRUE(s.other_keys.empty());
    EXPECT_EQ(s.quick_commands.size(), 4u);
    EXPECT_EQ(s.model_pricing.size(), 13u);
    EXPECT_EQ(s.documentation_prompts.size(), 5u);
    EXPECT_FALSE(s.voz.enabled);  // no `voz` key: the record default
    EXPECT_EQ(s.remote, RemoteSettings{});
    EXPECT_TRUE(s.opencode.debug_logging_enabled);

    // The record default differs only in the opt-in migration flag.
    AppSettings def = AppSettings::record_default();
    EXPECT_TRUE(def.super_bro_opt_in_migrated);
    // With the one known difference evened out, comparing whole records checks the remaining
    // defaults without listing them.
    def.super_bro_opt_in_migrated = false;
    EXPECT_EQ(def, s);

    // Present but empty collections are used as they are.
    auto empty = *json::read<AppSettings>(j(R"({"documentationPrompts":{},"modelPricing":{},"quickCommands":[]})"));
    EXPECT_TRUE(empty.documentation_prompts.empty());
    EXPECT_TRUE(empty.model_pricing.empty());
    // An absent quickCommands gives four entries, as checked above, but an empty list stays empty,
    // so a list the user has cleared does not fill up again.
    EXPECT_TRUE(empty.quick_commands.empty());

    // Nested records given as empty objects use their own per-key defaults.
    auto nested = *json::read<AppSettings>(j(R"({"voz":{},"remote":{},"changelogApiKeys":{"openai":"k"}})"));
    // An absent `voz` key and an empty `voz` object are not interchangeable: the first leaves it
    // disabled, the second enables it.
    EXPECT_TRUE(nested.voz.enabled);
    EXPECT_TRUE(nested.voz.plan_gate_enabled);
    EXPECT_EQ(nested.voz.max_dialogue_rounds, 3u);
    EXPECT_FALSE(nested.voz.budget_usd_cap);
    EXPECT_EQ(nested.remote.default_tier, PrivilegeTier::Safe);
    // The value given under the old key name ends up in api_keys.
    EXPECT_EQ(nested.api_keys, (StringMap{{"openai", "k"}}));
}

TEST(AppSettingsWriter, KeyOrderOmissionsAndOtherKeys) {
    auto s = *json::read<AppSettings>(
        j(R"({"zzz":[1,{"a":null}],"selfDriveModel":"x","changelogApiKeys":{"a":"b"},"voz":{"budgetUsdCap":2.5}})"));
    Json out = json::write(s);
    std::vector<std::string> keys;
    // Collects the keys in the order they are written. This relies on Json keeping insertion
    // order; sorted keys would not put "theme" first.
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    // 90 keys minus the 12 left out when empty, then the other keys by key.
    ASSERT_EQ(keys.size(), 78u + 2u);
    EXPECT_EQ(keys.front(), "theme");
    // The size was checked with ASSERT, so counting back from the end stays in range. This is the
    // last known key; the two unknown ones follow it sorted by name, although the input had "zzz"
    // first.
    EXPECT_EQ(keys[keys.size() - 3], "supervisedGitIntegration");
    EXPECT_EQ(keys[keys.size() - 2], "selfDriveModel");
    EXPECT_EQ(keys.back(), "zzz");
    // The value of an unknown key survives unchanged, with its nested null.
    EXPECT_EQ(out["zzz"], j(R"([1,{"a":null}])"));
    // The old name is accepted when reading but not written; its content comes out under apiKeys.
    EXPECT_FALSE(out.contains("changelogApiKeys"));
    EXPECT_EQ(out["apiKeys"], j(R"({"a":"b"})"));
    EXPECT_FALSE(out.contains("pinnedProjectModes"));
    EXPECT_FALSE(out.contains("apiKeysEncrypted"));
    EXPECT_EQ(out["quickCommands"].size(), 4u);
    // An unset shell is written as an explicit null, unlike the maps above, which are left out
    // when empty.
    EXPECT_TRUE(out["terminalShell"].is_null());
    EXPECT_EQ(out["voz"]["budgetUsdCap"], 2.5);
    EXPECT_TRUE(out["voz"]["budgetTokenCap"].is_null());
    // This and the sizes below pin the number of keys in each nested record, so adding or dropping
    // a written field means updating the number here.
    EXPECT_EQ(out["voz"].size(), 13u);
    EXPECT_EQ(out["recall"].size(), 17u);
    EXPECT_EQ(out["projectContext"].size(), 12u);
    EXPECT_EQ(out["remote"], j(R"({"enabled":false,"installationName":null,"defaultTier":"safe",)"
                               R"("admittedProjects":[],"backgroundPresence":false})"));
    EXPECT_EQ(out["opencode"].size(), 5u);

    // Reading what was written gives the same record back.
    EXPECT_EQ(*json::read<AppSettings>(out), s);

    AppSettings q;
    q.quick_commands.clear();
    q.managed_worktree_roots.clear();
    Json w = json::write(q);
    // The empty list must be written out: if it were omitted, the next read would put the four
    // default commands back. The empty worktree roots are left out.
    EXPECT_EQ(w["quickCommands"], Json::array());
    EXPECT_FALSE(w.contains("managedWorktreeRoots"));
}

// Covers rules that apply to the whole text: what may surround the object, and which repeated keys
// are an error.
TEST(AppSettingsFile, TextFormRules) {
    struct Case {
        std::string input;
        bool ok;
        std::string want_error;  // when not ok and not empty
    };
    // White space around the object is fine, but a byte order mark, a second value or empty text
    // is refused. A repeated field is an error at the top level and inside nested records, while a
    // repeated key in a map such as previewLastUrls is accepted.
    Case const cases[] = {
        {"{}", true, ""},
        {" \n{}\t\r\n ", true, ""},
        {"\xEF\xBB\xBF{}", false, ""},
        {"{} {}", false, ""},
        {"", false, ""},
        {"[]", false, "invalid type: sequence, expected struct AppSettings"},
        {R"({"theme":"a","theme":"b"})", false, "duplicate field `theme`"},
        {R"({"recall":{},"recall":{}})", false, "duplicate field `recall`"},
        {R"({"grok":{"selectedModel":"a","selectedModel":"b"}})", false, "duplicate field `selectedModel`"},
        {R"({"previewLastUrls":{"/p":"a","/p":"b"}})", true, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = read_app_settings_text(c.input);
        EXPECT_EQ(r.has_value(), c.ok);
        // The last condition keeps error() from being called on a result that unexpectedly
        // succeeded; the EXPECT above has already reported that case.
        if (!c.ok && !c.want_error.empty() && !r) {
            EXPECT_EQ(r.error(), c.want_error);
        }
    }
    // A repeated map key keeps its last value; a repeated other key too, and
    // repeats inside an other key's value collapse to the last value.
    auto r = read_app_settings_text(
        R"({"previewLastUrls":{"/p":"a","/p":"b"},"extra":1,"extra":{"k":1,"k":2,"m":3}})");
    // Has to be an ASSERT, because the lines below dereference r.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->preview_last_urls.at("/p"), "b");
    // The second "extra" replaces the first, so the 1 is gone, and within the object k goes from 1
    // to 2.
    EXPECT_EQ(dump_json(r->other_keys.at("extra")), R"({"k":2,"m":3})");
    // The written file is indented by two spaces and has no final line feed.
    std::string text = app_settings_file_text(*r);
    // The input has no theme, so the default one is written, as the first member.
    EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"sand\",\n"));
    EXPECT_EQ(text.back(), '}');
}

TEST(SettingsRecords, SmallRecordsAndDefaults) {
    // Array forms.
    auto provider = json::read<OpenCodeProviderConfig>(j(R"(["id","keyed",null,null,null,true])"));
    // Array elements are matched to fields by position, so the sixth one, true, is `enabled`, and
    // the nulls hold the places of the three optional fields before it.
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->enabled);
    EXPECT_FALSE(provider->base_url);
    // Trailing fields can't be dropped in the array form: five elements are an error even though
    // three of them are null.
    EXPECT_EQ(json::read<OpenCodeProviderConfig>(j(R"(["id","keyed",null,null,null])")).error(),
              "invalid length 5, expected struct OpenCodeProviderConfig with 6 elements");
    // Written back with explicit nulls.
    EXPECT_EQ(json::write(*provider), j(R"({"id":"id","kind":"keyed","baseUrl":null,"apiKeyId":null,)"
                                        R"("envVar":null,"enabled":true})"));
    auto bp = *json::read<BrowserProofSettings>(j(R"({"defaultArtifactRetention":10})"));
    // One key is given, so the policy checked next shows that the remaining fields still take
    // their defaults.
    EXPECT_EQ(bp.default_artifact_retention, 10u);
    EXPECT_EQ(bp.gateway_health_policy, "block");
    // The older key name sets the same field as autoApproveRunnerTools.
    EXPECT_FALSE(json::read<BrowserProofSettings>(j(R"({"autoApproveDiscoveryTools":false})"))->auto_approve_runner_tools);
    auto run_build = *json::read<ProjectRunBuildConfig>(j("{}"));
    EXPECT_EQ(json::write(run_build).size(), 8u);
    EXPECT_EQ(price_call(default_model_pricing(), "claude-sonnet-5", 2'000'000, 500'000), 13.5);
    // A model that is not in the price table gives a result that tests false; no fallback rate is
    // applied to it.
    EXPECT_FALSE(price_call(default_model_pricing(), "unknown", 1, 1));

    // The project approved-tools mutation reader.
    EXPECT_EQ(json::read<ProjectApprovedToolsMutation>(j(R"({"toolName":"Read"})")).error(),
              "missing field `action`");
    // With `action` present, a null `tools` and an absent `toolName` are both accepted, so the
    // reader itself does not demand that a tool be named.
    EXPECT_TRUE(json::read<ProjectApprovedToolsMutation>(j(R"({"action":"Grant","tools":null})")));

    auto docs = default_documentation_prompts();
    std::vector<std::string> cats;
    // The categories are collected in iteration order and compared as a list below, so the order,
    // which is alphabetical, is checked along with the names.
    for (auto const& [k, v] : docs) {
        cats.push_back(k);
        EXPECT_FALSE(v.empty());
    }
    EXPECT_EQ(cats, (std::vector<std::string>{"coding", "configuration", "deployment", "end-user", "operations"}));
    EXPECT_EQ(json::read<AppSettings>(j("{}"))->changelog_prompt, default_changelog_prompt());
    // An empty prompt is kept as given; the default text is used when the key is absent.
    EXPECT_EQ(json::read<AppSettings>(j(R"({"changelogPrompt":""})"))->changelog_prompt, "");
}

TEST(ProjectContextConfig, Clamped) {
    struct Case {
        char const* input;
        char const* provider;
        char const* model;
    };
    // With enrichment on, the provider is trimmed and lowercased, and an unknown one becomes
    // "anthropic". The model is trimmed but matched by exact case, so "GPT-5.4" falls back to the
    // provider's default, "gpt-5.4-mini". The model is judged after the provider is replaced: "x"
    // with "claude-haiku-4-5" keeps the model. With enrichment off, both strings stay as typed,
    // spaces included.
    Case const cases[] = {
        {R"({"aiEnrichmentEnabled":true,"aiProvider":" OpenAI ","aiModel":""})", "openai", "gpt-5.4-mini"},
        {R"({"aiEnrichmentEnabled":true,"aiProvider":"openai","aiModel":" gpt-5.4 "})", "openai", "gpt-5.4"},
        {R"({"aiEnrichmentEnabled":true,"aiProvider":"openai","aiModel":"GPT-5.4"})", "openai", "gpt-5.4-mini"},
        {R"({"aiEnrichmentEnabled":true,"aiProvider":"mistral","aiModel":"x"})", "anthropic", "claude-opus-4-8"},
        {R"({"aiEnrichmentEnabled":true,"aiProvider":"x","aiModel":"claude-haiku-4-5"})", "anthropic",
         "claude-haiku-4-5"},
        {R"({"aiEnrichmentEnabled":false,"aiProvider":" OpenAI ","aiModel":"GPT"})", " OpenAI ", "GPT"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto cfg = json::read<ProjectContextConfig>(j(c.input))->clamped();
        EXPECT_EQ(cfg.ai_provider, c.provider);
        EXPECT_EQ(cfg.ai_model, c.model);
    }
    auto cfg = json::read<ProjectContextConfig>(j(R"({"automaticContextBudgetChars":100,)"
                                                  R"("combinedContextBudgetChars":60000,"toolContextBudgetChars":9000,)"
                                                  R"("aiDailyTokenLimit":0})"))
                   ->clamped();
    // Values outside the range move to the nearest bound: 100 rises to 2000, 60000 drops to 50000
    // and 9000 to 8000. A daily limit of 0 becomes 4096, so zero means neither "unlimited" nor
    // "off".
    EXPECT_EQ(cfg.automatic_context_budget_chars, 2000u);
    EXPECT_EQ(cfg.combined_context_budget_chars, 50000u);
    EXPECT_EQ(cfg.tool_context_budget_chars, 8000u);
    EXPECT_EQ(cfg.ai_daily_token_limit, 4096u);
    auto kept = json::read<ProjectContextConfig>(j(R"({"automaticContextBudgetChars":12000,)"
                                                   R"("combinedContextBudgetChars":8000})"))
                    ->clamped();
    // Each budget is clamped on its own. Both values are in range and stay, even though the
    // combined budget of 8000 is smaller than the automatic one of 12000.
    EXPECT_EQ(kept.automatic_context_budget_chars, 12000u);
    EXPECT_EQ(kept.combined_context_budget_chars, 8000u);
}

}  // namespace
}  // namespace ravel
