/*
 * Checks how select turns gathered candidates into the final list of notes, with a scripted client
 * standing in for the model. Landmines are taken without asking, the other candidates are offered
 * in a prompt, and the picks in the JSON reply are merged in behind the landmines. Replies and
 * failures must be queued before select runs; the requests it sent can be read afterwards. The
 * tests also cover the one retry, the adding up of cost and tokens, the reading of the reply and
 * the selection made from the candidates alone.
 */
#include <gtest/gtest.h>

#include "recall/enricher/gather.h"
#include "recall/enricher/select.h"
#include "recall/support/scripted_llm.h"
#include "settings/recall_config.h"

namespace ravel::recall::enricher {
namespace {

// Trust is fixed and the title follows from the id, so the expected prompt lines can be written
// out in full.
Candidate candidate(std::string id, MatchReason reason, std::string detail = "src/a.rs",
                    std::string type = "pattern") {
    Candidate c;
    c.note.note_id = std::move(id);
    c.note.note_type = std::move(type);
    c.note.trust = "high";
    // Reads the id from the note because the parameter has already been moved from.
    c.note.title = "Title " + c.note.note_id;
    c.reason = reason;
    c.detail = std::move(detail);
    return c;
}

std::vector<std::string> ids(std::vector<SelectedNote> const& notes) {
    std::vector<std::string> out;
    for (auto const& n : notes) out.push_back(n.note_id);
    return out;
}

TEST(NoteSelection, SystemPromptIsFixed) {
    // Length and ending together act as a cheap fingerprint: an edit that changes the size of the
    // prompt has to be repeated here.
    EXPECT_EQ(kSelectSystemPrompt.size(), 1301u);
    EXPECT_TRUE(kSelectSystemPrompt.ends_with("return {\"selected\": []}."));
}

TEST(NoteSelection, LandminesOnlyMakeNoCall) {
    test::ScriptedLlm llm;
    RecallConfig config;
    // No reply is queued. Both candidates are landmines, so there is nothing left to ask and
    // select finishes without using the client.
    auto out = select(llm, "k", config, "p",
                      {candidate("m1", MatchReason::LandmineOnPath), candidate("m2", MatchReason::AlwaysOnLandmine, "always-on landmine")});
    ASSERT_TRUE(out);
    EXPECT_TRUE(llm.requests().empty());
    // A model name is reported even though no call was made; the zero cost shows that none was
    // paid for.
    EXPECT_EQ(out->model_used, "gemini-3.1-flash-lite");
    EXPECT_EQ(out->cost_usd, 0);
    ASSERT_EQ(out->selected.size(), 2u);
    EXPECT_EQ(out->selected[0], (SelectedNote{"m1", "landmine on src/a.rs — must read before touching this path",
                                              AuthorityLabel::Landmine}));
    // Both kinds of landmine share one sentence, with the candidate's detail put in after
    // "landmine on" just as it stands.
    EXPECT_EQ(out->selected[1].reason, "landmine on always-on landmine — must read before touching this path");
}

TEST(NoteSelection, RequestPayloadAndMerge) {
    test::ScriptedLlm llm;
    RecallConfig config;
    config.enricher_provider = "openai";
    config.enricher_model = "mini";
    config.enricher_thinking = "low";
    // One candidate for each way of being handled: m1 is mandatory, and p1, t1 and l1 are offered
    // with a differently worded match line.
    std::vector<Candidate> const candidates = {candidate("m1", MatchReason::LandmineOnPath),
                                               candidate("p1", MatchReason::TouchesPath),
                                               candidate("t1", MatchReason::MatchedTerm, "Term"),
                                               candidate("l1", MatchReason::LinkedFrom, "p1")};
    // The reply mixes several forms: a code fence with blanks around it, picks written as objects,
    // one written as an array of id, authority and reason, a pick of the mandatory m1, a second
    // pick of t1 and the id zz, which was not offered.
    llm.reply("\n ```json\n{\"selected\": [{\"id\": \"t1\", \"authority\": \"constraint\", \"reason\": \"r\"},"
              " [\"p1\", \"prior-art\", null], {\"id\": \"m1\", \"authority\": \"landmine\"},"
              " {\"id\": \"t1\", \"authority\": \"freshness\"}, {\"id\": \"zz\", \"authority\": \"landmine\"}]}\n``` ",
              0.5, 10, 20);
    auto out = select(llm, "key", config, "the prompt", candidates);
    ASSERT_TRUE(out) << out.error().message();
    // m1 comes first as a landmine, and its copy in the reply is dropped, as is zz. The other
    // picks keep the order of the reply and not of the candidates, and t1 appears twice because
    // repeated picks are not merged.
    EXPECT_EQ(ids(out->selected), (std::vector<std::string>{"m1", "t1", "p1", "t1"}));
    EXPECT_EQ(out->selected[1].authority, AuthorityLabel::Constraint);
    EXPECT_EQ(out->selected[2].reason, std::nullopt);
    EXPECT_EQ(out->model_used, "mini");
    EXPECT_EQ(out->cost_usd, 0.5);

    auto const sent = llm.requests().at(0);
    EXPECT_EQ(sent.provider, "openai");
    EXPECT_EQ(sent.thinking, "low");
    EXPECT_EQ(sent.timeout, std::chrono::seconds(30));
    EXPECT_EQ(sent.system, kSelectSystemPrompt);
    // Landmines are named by id alone, to keep the model from returning them. The others follow in
    // candidate order, each with a second line worded by its reason: a path, a quoted term or a
    // linked note.
    EXPECT_EQ(sent.user,
              "USER PROMPT:\nthe prompt\n\nMANDATORY (already selected, do not return):\n- m1\n\n"
              "CANDIDATES (pick the relevant ones):\n"
              "- id=p1 type=pattern trust=high title=\"Title p1\"\n  touches src/a.rs\n"
              "- id=t1 type=pattern trust=high title=\"Title t1\"\n  matched term \"Term\"\n"
              "- id=l1 type=pattern trust=high title=\"Title l1\"\n  linked from [[p1]]\n");
    EXPECT_EQ(llm.keys().at(0), "key");
}

TEST(NoteSelection, RetryAndFailures) {
    std::vector<Candidate> const candidates = {candidate("p1", MatchReason::TouchesPath)};
    RecallConfig config;

    {  // first call fails, second succeeds: only the second reply counts
        test::ScriptedLlm llm;
        llm.fail("llm call timed out after 30s");
        // An empty selection is a valid answer, so it ends the retry instead of counting as a
        // failure.
        llm.reply(R"({"selected": []})", 0.25, 3, 4);
        auto out = select(llm, "k", config, "p", candidates);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->selected.empty());
        EXPECT_EQ(out->cost_usd, 0.25);
        EXPECT_EQ(out->input_tokens, 3u);
    }
    {  // malformed, then good: both replies are paid for
        test::ScriptedLlm llm;
        // The authority name in capitals is not accepted and makes the whole reply malformed. Its
        // token count is the largest 32-bit unsigned value, so adding the 10 of the next reply
        // would wrap round to 9 if the sum were not held at the maximum.
        llm.reply(R"({"selected": [{"id": "p1", "authority": "LANDMINE"}]})", 0.5, 4294967295u, 1);
        llm.reply(R"({"selected": [{"id": "p1", "authority": "where-to-look"}]})", 0.25, 10, 2);
        auto out = select(llm, "k", config, "p", candidates);
        ASSERT_TRUE(out);
        EXPECT_EQ(ids(out->selected), (std::vector<std::string>{"p1"}));
        // 0.5 and 0.25 add up exactly in binary floating point, so plain equality works here.
        EXPECT_EQ(out->cost_usd, 0.75);
        EXPECT_EQ(out->input_tokens, 4294967295u);
        EXPECT_EQ(out->output_tokens, 3u);
    }
    {  // two failures: the client's error
        test::ScriptedLlm llm;
        llm.fail("one");
        llm.fail("two");
        // The error of the second attempt is returned; the text of the first is not kept.
        EXPECT_EQ(select(llm, "k", config, "p", candidates).error().message(), "config error: two");
    }
    {  // two malformed replies
        test::ScriptedLlm llm;
        llm.reply("nope");
        // Far longer than what an error message quotes: the message below holds the first 200
        // characters and an ellipsis. It quotes this second reply, not "nope".
        llm.reply(std::string(5000, 'x'));
        auto out = select(llm, "k", config, "p", candidates);
        ASSERT_FALSE(out);
        auto const message = out.error().message();
        EXPECT_TRUE(message.starts_with("config error: smart-select failed after retry: json parse: ")) << message;
        EXPECT_TRUE(message.ends_with("(got: " + std::string(200, 'x') + "…)")) << message;
    }
}

TEST(NoteSelection, EnvelopeReading) {
    // The language tag on a fence is matched by case. A bare fence and one tagged json are
    // removed, while JSON in capitals stays in the text and fails to parse.
    EXPECT_TRUE(parse_envelope("```JSON\n{\"selected\": []}\n```").error().starts_with("json parse: "));
    EXPECT_TRUE(parse_envelope("```\n{\"selected\": []}\n```"));
    // The authority is required, unlike the reason, which one of the picks further up leaves out.
    EXPECT_FALSE(parse_envelope(R"({"selected": [{"id": "a"}]})"));
    EXPECT_FALSE(parse_envelope(R"({"chosen": []})"));

    std::vector<Candidate> const candidates = {candidate("m", MatchReason::AlwaysOnLandmine),
                                               candidate("p", MatchReason::TouchesPath),
                                               candidate("t", MatchReason::MatchedTerm)};
    // Needs no client. The candidates keep their order and get no reason text; the always-on
    // landmine is labelled Landmine and the term match WhereToLook.
    auto const fallback = gather_only_selection(candidates);
    ASSERT_EQ(fallback.size(), 3u);
    EXPECT_EQ(fallback[0], (SelectedNote{"m", std::nullopt, AuthorityLabel::Landmine}));
    EXPECT_EQ(fallback[2], (SelectedNote{"t", std::nullopt, AuthorityLabel::WhereToLook}));
}

}  // namespace
}  // namespace ravel::recall::enricher
