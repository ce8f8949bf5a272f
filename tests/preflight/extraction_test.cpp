/*
 * Checks the path from a project's spec to a preflight manifest: the prompt built for the model,
 * the reading of its reply, and the matching of the reply with the catalogue. No model is called;
 * replies and extracted capabilities are written out by hand. The requests share one project,
 * provider and model, so the tests vary only the sessions and the spec.
 */
#include "preflight/extraction.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace ravel::preflight {
namespace {

ExtractionRequest request_with(std::vector<SessionInput> sessions, std::string spec = "spec") {
    ExtractionRequest r;
    r.project_path = "/p";
    r.project_name = "Demo";
    r.spec_content = std::move(spec);
    r.sessions = std::move(sessions);
    r.ai_provider = "openai";
    r.ai_model = "gpt-x";
    return r;
}

TEST(ManifestExtraction, TheSystemPromptIsTheFixedText) {
    // The size counts bytes, so an em dash in the text adds three. An edit that changes the length
    // has to change this number as well.
    EXPECT_EQ(kExtractionSystemPrompt.size(), 1795u);
    EXPECT_TRUE(kExtractionSystemPrompt.starts_with("You analyse software project specs"));
    EXPECT_TRUE(kExtractionSystemPrompt.ends_with("real session.index values from the input."));
    EXPECT_NE(kExtractionSystemPrompt.find("\"service.subcomponent\" — these"), std::string_view::npos);
}

TEST(ManifestExtraction, TheUserPromptBoundsSpecAndSessions) {
    EXPECT_EQ(build_user_prompt(request_with({})),
              "Project name: Demo\n\nSpec content (truncated to 8000 chars):\n---\nspec\n---\n\nSessions:\n\nReturn JSON only.");
    // The carriage return before a newline is dropped, the final newline adds no blank line, and
    // an empty body leaves just the title line.
    EXPECT_EQ(build_user_prompt(request_with({{1, "Setup", "a\r\nb\n"}, {2, "Empty", ""}})),
              "Project name: Demo\n\nSpec content (truncated to 8000 chars):\n---\nspec\n---\n\nSessions:\n"
              "- index 1: Setup\n    a\n    b\n- index 2: Empty\n\nReturn JSON only.");
    // Exactly 8000 bytes pass whole; one more brings the cut and its marker. A session body is cut
    // after 1500, with the ellipsis on the same line.
    std::string const whole(8000, 's');
    EXPECT_NE(build_user_prompt(request_with({}, whole)).find(whole + "\n---"), std::string::npos);
    std::string const prompt = build_user_prompt(request_with({}, whole + "x"));
    EXPECT_NE(prompt.find(whole + "\n…[truncated]\n---"), std::string::npos);
    std::string const long_body = build_user_prompt(request_with({{3, "Long", std::string(1501, 'b')}}));
    EXPECT_NE(long_body.find("    " + std::string(1500, 'b') + "…\n"), std::string::npos);
    // A cut inside a multi-byte character keeps the text valid.
    std::string const accents = build_user_prompt(request_with({}, std::string(7999, 'a') + "é"));
    // The letter é takes two bytes, so the spec is 8001 bytes long and the limit falls inside the
    // letter. The cut moves back to 7999.
    EXPECT_NE(accents.find(std::string(7999, 'a') + "\n…[truncated]"), std::string::npos);
}

TEST(ManifestExtraction, RepliesAreReadThroughFencesAndProse) {
    auto fenced = parse_llm_response(
        "Sure, here it is:\n```json\n{\"capabilities\": [{\"catalog_ref\": \"system.git\"}]}\n```\nAnything else?");
    ASSERT_TRUE(fenced) << fenced.error();
    ASSERT_EQ(fenced->size(), 1u);
    EXPECT_TRUE((*fenced)[0].required);
    EXPECT_FLOAT_EQ((*fenced)[0].confidence, 0.8F);
    auto empty = parse_llm_response("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    std::string const long_name(300, 'n');
    // The message starts with 56 characters of its own. With 200 from the reply it stays near 256,
    // while the whole reply would carry it past 300.
    auto missing = parse_llm_response(R"({"capabilities": [{"display_name": ")" + long_name + R"("}]})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not parse LLM JSON (missing field `catalog_ref`): {\"capabilities\""))
        << missing.error();
    EXPECT_LT(missing.error().size(), 300u) << "at most 200 characters of the reply";
    // The closing brace comes before the opening one, so no object can be cut out and the fence's
    // content is returned as it stands.
    EXPECT_EQ(isolate_json("```\n}{\n```"), "}{");
}

TEST(ManifestExtraction, OnlyCatalogueReferencesEnterTheManifest) {
    Catalog catalog;
    for (auto const* ref : {"system.git", "openai.api_key"}) {
        // The entries differ only in their reference, so the different categories and storage
        // kinds below cannot come from the entries' remediation.
        CatalogEntry e;
        e.catalog_ref = ref;
        catalog.insert(e);
    }
    // Session 7 is not in the request and is dropped, while the repeated 1 is kept. Repeated
    // references are kept too: system.git gives two capabilities with the same id.
    std::vector<ExtractedCapability> extracted = {
        {"system.git", std::nullopt, {1, 7, 1}, std::nullopt, 0.9F, true},
        {"openai.api_key", "OpenAI key", {42}, "Chat", 0.5F, false},
        {"mystery.thing", std::nullopt, {}, std::nullopt, 0.5F, true},
        {"mystery.thing", std::nullopt, {}, std::nullopt, 0.5F, true},
        {"system.git", std::nullopt, {1234}, std::nullopt, 0.5F, true},
    };
    auto result = build_manifest(request_with({{1, "a", ""}, {42, "b", ""}, {1234, "c", ""}}), extracted, catalog,
                                 "Ravelthorn DedeRevoro (openai/gpt-x)");
    auto const& caps = result.manifest.capabilities;
    ASSERT_EQ(caps.size(), 3u);
    EXPECT_EQ(caps[0].id, "PREFLIGHT-SYSTEM-GIT");
    EXPECT_EQ(caps[0].name, "system.git");
    EXPECT_EQ(caps[0].category, Category::AutoResolvable);
    EXPECT_EQ(caps[0].storage, (Storage{StorageKind::EnvVar, "system.git"}));
    EXPECT_EQ(caps[0].sessions_requiring, (std::vector<std::string>{"SESS-001", "SESS-001"}));
    EXPECT_EQ(caps[1].category, Category::GuidedHuman);
    EXPECT_EQ(caps[1].storage, (Storage{StorageKind::SecretBox, "openai.api_key"}));
    EXPECT_EQ(caps[1].verification, (Verification{Verification::SecretPresent{"openai.api_key"}}));
    EXPECT_FALSE(caps[1].required);
    EXPECT_FALSE(caps[1].blocks_self_drive);
    // Numbers are padded to three digits, so 1 gives SESS-001, and longer ones are kept whole.
    EXPECT_EQ(caps[2].sessions_requiring, std::vector<std::string>{"SESS-1234"});
    EXPECT_EQ(result.unresolved_refs, (std::vector<std::string>{"mystery.thing", "mystery.thing"}));
    Json written = extraction_result_json(result);
    // Sessions are listed in numeric order; sorted as text, 1234 would come before 42.
    EXPECT_EQ(dump_json(written["requiresBySession"]),
              R"({"1":["PREFLIGHT-SYSTEM-GIT","PREFLIGHT-SYSTEM-GIT"],"42":["PREFLIGHT-OPENAI-API-KEY"],"1234":["PREFLIGHT-SYSTEM-GIT"]})");
    EXPECT_EQ(result.manifest.generated_at->find('Z'), std::string::npos);

    auto none = build_manifest(request_with({}), extracted, Catalog{}, "g");
    EXPECT_TRUE(none.manifest.capabilities.empty());
    EXPECT_EQ(none.unresolved_refs.size(), 5u);
    EXPECT_EQ(slug("stripe.api_key.secret"), "STRIPE-API-KEY-SECRET");
    // A replaced character gives one dash of its own: two dots give two, and é gives one although
    // it takes two bytes.
    EXPECT_EQ(slug("a..b é"), "A--B--");
}

}  // namespace
}  // namespace ravel::preflight
