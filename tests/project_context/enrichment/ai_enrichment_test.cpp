/*
 * Follows claims on their way to a model and back. prepare_prompt() selects and shortens the
 * source claims, run_enrichment() sends them, and validate_response() checks the reply against
 * exactly the sources that were sent. enrichment_pass() wraps this with the checks beforehand, a
 * reservation from the day's token quota, and the settlement with the host afterwards. The
 * provider is a local fake reached through the real client, so the tests can also count the
 * requests that went out.
 */
#include "project_context/enrichment/ai_enrichment.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "project_context/claim_writes.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/runtime_core.h"
#include "project_context/storage/database.h"
#include "project_context/storage/recovery.h"
#include "providers/provider_client.h"
#include "settings/app_settings.h"
#include "support/fake_provider_api.h"
#include "support/temp_dir.h"

namespace ravel::project_context::enrichment {
namespace {

using Strings = std::vector<std::string>;

// These keys match the scope that source() writes. Claims of another workspace are skipped when
// the prompt is built.
ProjectDescriptor descriptor() {
    ProjectDescriptor d;
    d.project_key = "p";
    d.workspace_key = "w";
    return d;
}

// A claim that is accepted as a source as it stands: verified, with a fingerprint and in scope.
// Tests spoil one field at a time. The fingerprint follows from the id ("c1" gives "fp-c1"), so
// expected hashes can be spelled out.
Claim source(std::string id, ClaimType type = ClaimType::Architecture, Strings paths = {"src/a.rs"}) {
    Claim c;
    c.id = std::move(id);
    c.claim_type = type;
    // Built from c.id because the parameter has already been moved from.
    c.claim_text = "the " + c.id + " module owns the cache";
    c.scope.project_key = "p";
    c.scope.workspace_key = "w";
    c.scope.paths = std::move(paths);
    c.scope.symbols = {"Cache"};
    c.authority = Authority::StaticTool;
    c.status = ClaimStatus::Verified;
    c.source_fingerprint = "fp-" + c.id;
    return c;
}

std::string reply_with(std::vector<Json> claims) {
    Json body = Json::object();
    body["claims"] = Json::array();
    for (auto& c : claims) body["claims"].push_back(std::move(c));
    return dump_json(body);
}

// Holds the complete set of fields a claim must have. One more or one less makes the whole reply
// invalid.
Json raw_claim(Strings ids, Strings paths = {}, Strings symbols = {}, std::string text = "a derived fact") {
    Json c = Json::object();
    c["text"] = text;
    c["type"] = "decision";
    c["negativeKnowledge"] = false;
    c["sourceClaimIds"] = ids;
    c["paths"] = paths;
    c["symbols"] = symbols;
    return c;
}

TEST(EnrichmentPrompt, EligibilityAndTheBaseList) {
    auto conflicted = source("c2");
    conflicted.status = ClaimStatus::Conflicted;
    // A blank fingerprint, a space in the id and a conflicted status each disqualify a claim. In
    // the case that combines them only c1 is left, one short of the two that are needed.
    auto blank = source("c3");
    blank.source_fingerprint = "  ";
    auto spaced = source("c 4");
    auto verification = source("v1", ClaimType::Verification);
    struct Case {
        char const* name;
        JobTrigger trigger;
        std::vector<Claim> claims;
        bool eligible;
    };
    auto observed = source("o1", ClaimType::Observation);
    observed.authority = Authority::AgentObservation;
    // A file change needs two different structural claims, and a verification claim is not one. A
    // finished turn needs an observation made by the agent, and a single one is enough.
    Case const cases[] = {
        {"two structural claims", JobTrigger::FileChange, {source("c1"), source("c5")}, true},
        {"the same id twice", JobTrigger::FileChange, {source("c1"), source("c1")}, false},
        {"refused claims do not count", JobTrigger::FileChange, {source("c1"), conflicted, blank, spaced}, false},
        {"one structural and one verification", JobTrigger::FileChange, {source("c1"), verification}, false},
        {"an agent observation after a turn", JobTrigger::PostTurn, {observed}, true},
        {"no observation after a turn", JobTrigger::PostTurn, {source("c1")}, false},
        {"other triggers never", JobTrigger::Maintenance, {source("c1"), source("c5")}, false},
    };
    for (auto const& c : cases) EXPECT_EQ(eligible_for_enrichment(c.trigger, c.claims), c.eligible) << c.name;
}

TEST(EnrichmentPrompt, TheCommitClaimHasTheSmallestIdAndTwoSafePaths) {
    std::string const rev(40, 'a');
    // Builds a claim that ties a commit to the repository state: both evidence refs carry the same
    // revision. The repository ref comes first, and a test below relies on that when it changes
    // front().
    auto commit = [&](std::string id, Strings paths) {
        auto c = source(std::move(id), ClaimType::Decision, std::move(paths));
        EvidenceRef repo;
        repo.source_type = "git_repository";
        repo.revision = rev;
        EvidenceRef ref;
        ref.source_type = "git_commit";
        ref.revision = rev;
        c.evidence_refs = {repo, ref};
        return c;
    };
    // "b" is listed first, so picking "a" shows that the id decides and not the position.
    std::vector<Claim> claims = {commit("b", {"x.rs", "y.rs"}), commit("a", {"x.rs", "z.rs"})};
    // These point into claims, which must not grow or be moved while they are in use.
    std::vector<Claim const*> pointers = {&claims[0], &claims[1]};
    auto const chosen = current_commit_claim(pointers);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->claim->id, "a");
    EXPECT_TRUE(eligible_for_enrichment(JobTrigger::Commit, claims));

    // Both paths clean to x.rs, which leaves one distinct path where two are needed.
    auto same_path = commit("a", {"x.rs", "./x.rs"});
    EXPECT_FALSE(eligible_for_enrichment(JobTrigger::Commit, {same_path}));
    auto other = commit("c", {"x.rs", "y.rs"});
    // Changes the repository ref only. The two claims now disagree about the repository's
    // revision, and the trigger is refused even though claim "a" has everything it needs on its
    // own.
    other.evidence_refs.front().revision = std::string(40, 'b');
    EXPECT_FALSE(eligible_for_enrichment(JobTrigger::Commit, {commit("a", {"x.rs", "y.rs"}), other}));
}

TEST(EnrichmentPrompt, ExactCompactJsonAndItsByteLimit) {
    auto a = source("c1");
    a.claim_text = "line one\n\n  line two \"quoted\" <b>";
    // The absolute path and the one with ".." are dropped. The others are trimmed, get forward
    // slashes and lose "./", which leaves four.
    a.scope.paths = {" src\\lib.rs ", "/abs.rs", "../up.rs", "src/./a.ts", "b.rs", "c.rs"};
    // Symbols are dropped rather than repaired: the key assignment and the one with angle brackets
    // go, although the same brackets in the claim text are merely escaped.
    a.scope.symbols = {"api_key=sk-live-abcdefghijklmnopqrstuvwxyz", "Vec<T>", "run"};
    auto b = source("c2", ClaimType::Structure, {});
    // Compared as one string, because field order, spacing and escaping are all part of what is
    // sent.
    auto const prompt = prepare_prompt(JobTrigger::FileChange, descriptor(), {a, b});
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->prompt,
              R"({"trigger":"file_change","sources":[{"id":"c1","type":"architecture","text":"line one line two \"quoted\" &lt;b&gt;",)"
              R"("negativeKnowledge":false,"paths":["src/lib.rs","src/a.ts","b.rs","c.rs"],"symbols":["run"]},)"
              R"({"id":"c2","type":"structure","text":"the c2 module owns the cache","negativeKnowledge":false,)"
              R"("paths":[],"symbols":["Cache"]}]})");
    ASSERT_EQ(prompt->sources.size(), 2U);
    // The prepared source keeps the cleaned paths, not the original ones. Replies are later
    // checked against these strings.
    EXPECT_EQ(prompt->sources[0].paths, (Strings{"src/lib.rs", "src/a.ts", "b.rs", "c.rs"}));

    // A claim of another workspace is skipped.
    auto foreign = source("c9");
    // Leaves only one usable claim, too few for this trigger, so no prompt is made at all.
    foreign.scope.workspace_key = "other";
    EXPECT_FALSE(prepare_prompt(JobTrigger::FileChange, descriptor(), {a, foreign}));

    // Sizes around the limit: exactly 2,106 bytes pass.
    PromptSource big;
    big.id = "x";
    big.type = ClaimType::Decision;
    // Measured with an empty text. Each "y" then adds exactly one byte, since it needs no
    // escaping, so the text can fill the prompt to the limit.
    std::size_t const overhead = serialize_prompt(JobTrigger::FileChange, {big})->size();
    big.text = std::string(kMaxPromptBytes - overhead, 'y');
    EXPECT_EQ(serialize_prompt(JobTrigger::FileChange, {big})->size(), kMaxPromptBytes);
    // One byte more gives no prompt instead of a shortened one.
    big.text += "y";
    EXPECT_FALSE(serialize_prompt(JobTrigger::FileChange, {big}));
}

TEST(EnrichmentPrompt, LargeSourcesFallBackToTheirShortForm) {
    auto wide = [](std::string id) {
        Strings paths;
        // Each path is 4 + 340 + 1 + 2 + 3 = 350 bytes. With four paths and 300 characters of
        // text, two such claims need at least 3,400 bytes before any JSON around them, well over
        // the limit. The id is used here before the next line moves it.
        for (char c : std::string("abcd")) paths.push_back("src/" + std::string(340, c) + "/" + id + ".rs");
        auto claim = source(std::move(id), ClaimType::Architecture, paths);
        claim.claim_text = std::string(300, 'w');
        return claim;
    };
    auto const prompt = prepare_prompt(JobTrigger::FileChange, descriptor(), {wide("c1"), wide("c2")});
    ASSERT_TRUE(prompt);
    EXPECT_LE(prompt->prompt.size(), kMaxPromptBytes);
    ASSERT_EQ(prompt->sources.size(), 2U);
    // The first source stays complete. The second gives up its paths and symbols and has its text
    // cut to 120 characters, so a large claim is shortened before it is left out.
    EXPECT_EQ(prompt->sources[0].paths.size(), 4U);
    EXPECT_TRUE(prompt->sources[1].paths.empty());
    EXPECT_TRUE(prompt->sources[1].symbols.empty());
    EXPECT_NE(prompt->prompt.find("\"text\":\"" + std::string(120, 'w') + "\""), std::string::npos);

    // Only the first twelve claims in scope are considered.
    std::vector<Claim> many;
    for (int i = 0; i < 14; ++i) many.push_back(source("k" + std::to_string(i)));
    auto const capped = prepare_prompt(JobTrigger::FileChange, descriptor(), many);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->sources.size(), 12U);
    // k11 is last because the given order is kept. Sorted as strings, the twelfth id would be k7.
    EXPECT_EQ(capped->sources.back().claim.id, "k11");
}

TEST(EnrichmentPrompt, SanitisingHelpers) {
    EXPECT_EQ(sanitize_text("two\n\n   words", 240), "two words");
    EXPECT_EQ(sanitize_text(std::string(300, 'z'), 240), std::string(240, 'z'));
    struct Case {
        char const* path;
        std::optional<std::string> safe;
    };
    // "\x" becomes "/x" once slashes are turned, and is then refused as absolute. "a/../b" is
    // refused although it would resolve to a path inside the workspace.
    Case const cases[] = {{" src\\lib.ts ", "src/lib.ts"}, {"src/./a.ts", "src/a.ts"}, {"/etc/passwd", std::nullopt},
                          {"\\x", std::nullopt},           {"a/../b", std::nullopt},   {"C:/x", std::nullopt}};
    for (auto const& c : cases) EXPECT_EQ(safe_path(c.path), c.safe) << c.path;
    EXPECT_EQ(safe_symbol("  run "), "run");
    EXPECT_FALSE(safe_symbol("Map<K, V>"));
    EXPECT_FALSE(safe_symbol("a & b"));
    EXPECT_FALSE(safe_symbol(std::string(121, 's')));
    // Pins the length of the fixed instruction, so an accidental edit that changes it fails here.
    EXPECT_EQ(kSystemText.size(), 694U);
}

// Holds two sources as prepare_prompt() leaves them, so replies are checked against what would
// really be sent. The sources differ in branch but share a head commit, which the merging checks
// below depend on.
class EnrichmentReply : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = source("c1", ClaimType::Architecture, {"src/a.rs", "src/b.rs"});
        a.scope.branch = "main";
        a.scope.head_commit = "h1";
        auto b = source("c2", ClaimType::Structure, {"src/c.rs"});
        b.scope.branch = "dev";
        b.scope.head_commit = "h1";
        auto prepared = prepare_prompt(JobTrigger::FileChange, descriptor(), {a, b});
        // A fatal failure here keeps the test body from running, so no test works on an empty
        // source list.
        ASSERT_TRUE(prepared);
        sources_ = prepared->sources;
    }
    std::vector<PreparedSource> sources_;
};

TEST_F(EnrichmentReply, WholeRepliesThatAreRefused) {
    std::string const valid = reply_with({raw_claim({"c1"})});
    // Each of these replies has one thing wrong and is otherwise the accepted shape.
    Json extra = raw_claim({"c1"});
    extra["confidence"] = 1;
    Json null_symbols = raw_claim({"c1"});
    null_symbols["symbols"] = nullptr;
    Json missing = raw_claim({"c1"});
    missing.erase("symbols");
    std::vector<Json> seven(7, raw_claim({"c1"}));
    // The reply is refused as a whole: a valid object is not dug out of a code fence or from in
    // front of trailing words. The last entry repeats the "claims" key and is refused for that
    // alone, since a single empty list is accepted below.
    for (auto const& bad : {"```json\n" + valid + "\n```", valid + " Hope this helps.", reply_with({extra}), reply_with({null_symbols}), reply_with({missing}), reply_with(seven),
                            std::string(R"({"claims":[],"claims":[]})")})
        EXPECT_FALSE(validate_response(bad, descriptor(), sources_)) << bad;

    // Having nothing to say is a valid answer. White space around the object is allowed.
    auto const empty = validate_response("  {\"claims\":[]}\n", descriptor(), sources_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->candidates.empty());
    EXPECT_EQ(empty->rejected, 0U);
    // The positional forms read too.
    auto const positional = validate_response(
        R"([[["a fact",{"decision":null},false,["c1"],[],[]]]])", descriptor(), sources_);
    // The outer array stands for the body, the next for its claims, and the inner one for a
    // claim's fields in their order: text, type, negativeKnowledge, sourceClaimIds, paths,
    // symbols.
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->candidates.size(), 1U);
}

TEST_F(EnrichmentReply, ClaimByClaimChecks) {
    struct Case {
        char const* name;
        Json claim;
        bool accepted;
    };
    // Citations are counted before repeats are removed: nine times c1 is refused, twice c1 passes
    // as one. Paths must equal a shown path character for character, so "./src/a.rs" fails
    // although it would clean to a shown one, and the path must come from a source that the claim
    // itself cites.
    Case const cases[] = {
        {"nine citations", raw_claim(Strings(9, "c1")), false},
        {"the same id twice", raw_claim({"c1", "c1"}), true},
        {"an id that was not sent", raw_claim({"c1", "c7"}), false},
        {"no citation", raw_claim({}), false},
        {"a shown path", raw_claim({"c1"}, {"src/b.rs"}), true},
        {"a path with a leading ./", raw_claim({"c1"}, {"./src/a.rs"}), false},
        {"a path with a trailing space", raw_claim({"c1"}, {"src/a.rs "}), false},
        {"a path only another source shows", raw_claim({"c1"}, {"src/c.rs"}), false},
        {"a shown symbol", raw_claim({"c2"}, {}, {"Cache"}), true},
        {"an unknown symbol", raw_claim({"c2"}, {}, {"Other"}), false},
        {"a text that sanitises to nothing", raw_claim({"c1"}, {}, {}, " \n "), false},
    };
    for (auto const& c : cases) {
        auto const result = validate_response(reply_with({c.claim}), descriptor(), sources_);
        // The reply stays valid when its only claim is refused. Such a claim is dropped by itself.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->candidates.size(), c.accepted ? 1U : 0U) << c.name;
    }

    // Cites c1 twice and takes one path from each source, so the result has to merge two scopes.
    auto const result = validate_response(reply_with({raw_claim({"c1", "c2", "c1"}, {"src/b.rs", "src/c.rs"}, {"Cache"})}),
                                          descriptor(), sources_);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->candidates.size(), 1U);
    Claim const& made = result->candidates.front().claims.front();
    EXPECT_TRUE(made.id.starts_with("claim-ai-"));
    // Status, authority and confidence are set by the validator. The model has no say in them, and
    // a reply that brings its own confidence is refused.
    EXPECT_EQ(made.status, ClaimStatus::Provisional);
    EXPECT_EQ(made.authority, Authority::AgentObservation);
    EXPECT_FLOAT_EQ(made.confidence, 0.35F);
    EXPECT_FALSE(made.scope.branch);  // main and dev differ
    // Both sources share this commit, so it is kept, unlike the branch.
    EXPECT_EQ(made.scope.head_commit, "h1");
    EXPECT_EQ(made.scope.paths, (Strings{"src/b.rs", "src/c.rs"}));
    // One evidence ref for each cited source, the repeated c1 counted once, and each carries the
    // path that its own source showed.
    ASSERT_EQ(made.evidence_refs.size(), 2U);
    EXPECT_EQ(made.evidence_refs[0].path, "src/b.rs");
    EXPECT_EQ(made.evidence_refs[1].path, "src/c.rs");
    EXPECT_EQ(made.evidence_refs[0].source_uri, "project-context://claims/c1");
    EXPECT_EQ(made.evidence_refs[0].revision, "h1");
    // The id depends on the source's fingerprint too, so a source that has changed gives a
    // different evidence id.
    EXPECT_EQ(made.evidence_refs[0].id,
              "ev-ai-" + fingerprint::content_hash("c1:fp-c1").substr(0, 24));
    // Covers each cited source once, in the order cited, and then the text. A change in any of
    // them gives another fingerprint.
    EXPECT_EQ(made.source_fingerprint, fingerprint::content_hash("c1:fp-c1\nc2:fp-c2\na derived fact"));
}

// Runs one call through the real client, whose Anthropic endpoint is pointed at the fake server.
class EnrichmentCall : public ::testing::Test {
protected:
    void SetUp() override {
        client_.endpoints.set("anthropic", fake_.base());
        claims_ = {source("c1"), source("c2", ClaimType::Structure, {"src/c.rs"})};
    }
    AiEnrichmentOutcome run(std::chrono::milliseconds limit = std::chrono::seconds(5), CancelCheck cancelled = {}) {
        // The spaces around the key are intended: the header is checked later for the trimmed
        // "k1".
        return run_enrichment(JobTrigger::FileChange, descriptor(), claims_, {"anthropic", "claude-x", " k1 "},
                              cancelled, client_provider_call(client_), limit);
    }
    // With a stall, the server holds back even the response head for that long, which lets a test
    // outlast the time limit.
    void answer(std::string const& text, int in = 11, int out = 7, std::chrono::milliseconds stall = {}) {
        auto reply = test::json_reply(test::anthropic_reply(text, in, out));
        if (stall.count() > 0) {
            reply.delivery = test::ScriptedReply::Delivery::StallBeforeHead;
            reply.stall = stall;
        }
        fake_.answer(test::FakeProviderApi::anthropic_path(), reply);
    }
    static std::string message(AiEnrichmentOutcome const& outcome) {
        // Gives an empty string when there are no diagnostics, so front() is never called on an
        // empty list.
        return outcome.result.diagnostics.empty() ? std::string() : outcome.result.diagnostics.front().message;
    }

    test::FakeProviderApi fake_;
    providers::ProviderClient client_;
    std::vector<Claim> claims_;
};

TEST_F(EnrichmentCall, SendsTheFixedInstructionAndTakesValidClaims) {
    // Two of the five are valid. The others cite an unknown id, cite nothing, or name a path that
    // was not shown, which gives the count of 3 in the message and a partial result.
    std::vector<Json> claims = {raw_claim({"c1"}), raw_claim({"zz"}), raw_claim({"c2"}, {"src/c.rs"}),
                                raw_claim({}), raw_claim({"c1"}, {"nope.rs"})};
    answer(reply_with(claims), 100, 20);
    auto const outcome = run();
    EXPECT_TRUE(outcome.provider_called);
    EXPECT_EQ(outcome.tokens_used, 120U);
    EXPECT_EQ(outcome.result.provider_id, "ai_enrichment");
    EXPECT_EQ(outcome.result.provider_version, "1");
    EXPECT_EQ(outcome.result.capability, CapabilityLevel::Curated);
    EXPECT_EQ(outcome.result.completion, CompletionState::Partial);
    EXPECT_EQ(outcome.result.candidates.size(), 2U);
    EXPECT_EQ(message(outcome), "3 AI enrichment claim(s) rejected by provenance validation");
    // Each key joins a source's id and fingerprint, so the result records which state of the
    // claims it was made from.
    EXPECT_EQ(outcome.result.input_keys, (Strings{"claim:c1:fp-c1", "claim:c2:fp-c2"}));

    auto const requests = fake_.requests_for(test::FakeProviderApi::anthropic_path());
    ASSERT_EQ(requests.size(), 1U);
    auto body = parse_json(requests[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["system"].get<std::string>(), std::string(kSystemText));
    EXPECT_EQ(requests[0].header("x-api-key"), "k1");
    EXPECT_EQ(charged_tokens(outcome), 120U);
}

TEST_F(EnrichmentCall, FailedCallsAndTheirTokens) {
    // A usage of zero for both counts is treated as not reported, so tokens_used stays empty.
    answer("```json\n{\"claims\":[]}\n```", 0, 0);
    auto fenced = run();
    EXPECT_EQ(message(fenced), "AI enrichment response rejected");
    EXPECT_EQ(fenced.result.completion, CompletionState::Unavailable);
    EXPECT_FALSE(fenced.tokens_used);
    EXPECT_EQ(charged_tokens(fenced), kReservedTokens);  // unknown use: the whole reservation

    // This reply is well formed and only its claim is bad, hence a different message from the
    // fenced one.
    answer(reply_with({raw_claim({"zz"})}), 4000, 1000);
    auto rejected = run();
    EXPECT_EQ(message(rejected), "AI enrichment claims rejected");
    EXPECT_EQ(charged_tokens(rejected), kReservedTokens);  // 5,000 reported, never more than reserved

    answer(reply_with({}), 1, 1, std::chrono::milliseconds(1500));
    auto const started = std::chrono::steady_clock::now();
    auto slow = run(std::chrono::milliseconds(200));
    // The reply would take 1,500 ms and the limit is 200 ms. Staying under 1,000 ms shows that the
    // call gives up on the reply instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(message(slow), "AI enrichment timed out");
    EXPECT_TRUE(slow.provider_called);

    // Cancelled before the request went out, so unlike the timeout it costs nothing.
    auto cancelled = run(std::chrono::seconds(5), [] { return true; });
    EXPECT_EQ(message(cancelled), "AI enrichment cancelled");
    EXPECT_FALSE(cancelled.provider_called);
    EXPECT_EQ(charged_tokens(cancelled), 0U);

    fake_.answer(test::FakeProviderApi::anthropic_path(), test::ScriptedReply{500, "{}"});
    EXPECT_EQ(message(run()), "AI enrichment provider unavailable");

    auto unsupported = run_enrichment(JobTrigger::FileChange, descriptor(), claims_, {"openrouter", "m", "k"}, {},
                                      client_provider_call(client_));
    // A provider that cannot be used is told apart from one that failed, and no request is made
    // for it.
    EXPECT_EQ(unsupported.result.completion, CompletionState::Unsupported);
    EXPECT_FALSE(unsupported.provider_called);
}

// The runtime side of a pass: settlement refunds into the real store the
// way the runtime does, and every call is kept for the checks.
class RecordingHost : public EnrichmentHost {
public:
    // What one settlement was told, along with the first diagnostic of its result.
    struct Settled {
        std::uint32_t reserved = 0;
        bool called = false;
        bool reported = false;
        std::uint32_t used = 0;
        std::string message;
    };
    bool enrichment_should_pause() override { return paused; }
    bool apply_ai_enrichment_outcome(storage::PcDatabase& db, ProjectDescriptor const& d, std::uint32_t reserved,
                                     ProviderResult const& result, bool called, bool reported,
                                     std::uint32_t used) override {
        // The real settlement decides the refund, so the quota in the test's database moves as it
        // would in use.
        auto const settlement = settle_ai_tokens(reserved, called, reported, used);
        if (settlement.refund > 0) EXPECT_TRUE(db.refund_ai_tokens(d.project_key, d.workspace_key, settlement.refund));
        settled.push_back({reserved, called, reported, used,
                           result.diagnostics.empty() ? std::string() : result.diagnostics.front().message});
        // Depends on whether the call went out, not on whether it succeeded, so a provider error
        // returns true as well.
        return called;
    }
    void acknowledge_ai_observations(std::string const& workspace_key, std::set<std::string> const& ids) override {
        acknowledged.emplace_back(workspace_key, ids);
    }

    bool paused = false;
    std::vector<Settled> settled;
    std::vector<std::pair<std::string, std::set<std::string>>> acknowledged;
};

// Sets up a run that would go all the way to a provider call. Tests then change one condition or
// script the reply.
class EnrichmentPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = storage::PcDatabase::open(dir_ / "s.sqlite3");
        ASSERT_TRUE(db);
        // The handle is shared: copies of run_ refer to the same store and therefore the same
        // quota.
        run_.store = std::make_shared<storage::StoreHandle>();
        run_.store->database = *db;
        run_.descriptor = descriptor();
        run_.config.enabled = true;
        run_.config.ai_enrichment_enabled = true;
        run_.trigger = JobTrigger::FileChange;
        run_.claims = {source("c1"), source("c2", ClaimType::Structure, {"src/c.rs"})};
        settings_.project_context.enabled = true;
        // The run's config and the saved settings each have their own switch, and either one
        // turned off stops the pass.
        settings_.project_context.ai_enrichment_enabled = true;
        settings_.project_context.ai_provider = "anthropic";
        settings_.project_context.ai_model = "claude-x";
        settings_.project_context.ai_daily_token_limit = 10000;
        settings_.api_keys["anthropic"] = "k1";
        // Redirects the provider through the settings, as the pass is given no client from the
        // test.
        settings_.other_keys["providerEndpoints"] = Json{{"anthropic", fake_.base()}};
    }
    void pass() {
        // The settings are handed over as a function that reads settings_ when it is called.
        auto const pass = enrichment_pass([this] { return std::optional<AppSettings>(settings_); });
        pass(host_, run_);
    }
    // Whether the whole day's limit can still be taken: nothing is left
    // reserved or spent.
    bool day_untouched() {
        auto& db = *run_.store->database;
        // Asking for 10,000 of 10,000 succeeds only when nothing at all is counted. An error from
        // the database counts as a failure here.
        bool const whole = db.try_reserve_ai_tokens("p", "w", 10000, 10000).value_or(false);
        // Gives the probe back, or the next case would find the day used up.
        if (whole) EXPECT_TRUE(db.refund_ai_tokens("p", "w", 10000));
        return whole;
    }
    std::size_t provider_requests() { return fake_.requests_for(test::FakeProviderApi::anthropic_path()).size(); }

    // Declared first and so destroyed after run_, which holds the database opened inside this
    // directory.
    ravel::test::TempDir dir_;
    test::FakeProviderApi fake_;
    AppSettings settings_;
    project_context::EnrichmentRun run_;
    RecordingHost host_;
};

TEST_F(EnrichmentPassTest, ConditionsThatEndThePassBeforeAnyReservation) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // Each entry breaks one condition of a setup that otherwise leads to a call. Replacing the
    // whole key map leaves a key, but for another provider.
    std::vector<Case> const cases = {
        {"run read enrichment off", [this] { run_.config.ai_enrichment_enabled = false; }},
        {"saved settings switched it off", [this] { settings_.project_context.ai_enrichment_enabled = false; }},
        {"no key for the provider", [this] { settings_.api_keys = {{"openai", "k2"}}; }},
        {"blank key", [this] { settings_.api_keys["anthropic"] = " "; }},
        {"trigger not eligible", [this] { run_.trigger = JobTrigger::UserUpdate; }},
        {"governor pauses", [this] { host_.paused = true; }},
        {"already cancelled", [this] { run_.cancel.cancel(); }},
        {"no store", [this] { run_.store.reset(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved_run = run_;
        auto saved_settings = settings_;
        host_ = RecordingHost{};
        c.change();
        pass();
        EXPECT_TRUE(host_.settled.empty());
        // Has to come before day_untouched(), which goes through run_.store: the last case leaves
        // that pointer empty.
        run_ = saved_run;
        settings_ = saved_settings;
        EXPECT_TRUE(day_untouched());
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_EQ(provider_requests(), 0U);
}

TEST_F(EnrichmentPassTest, AUsedUpDayIsSkippedWithoutACall) {
    // Leaves 2,000 tokens, less than a pass reserves. The reservation fails, so there is nothing
    // to call and nothing to settle.
    ASSERT_TRUE(run_.store->database->try_reserve_ai_tokens("p", "w", 8000, 10000).value_or(false));
    pass();
    EXPECT_TRUE(host_.settled.empty());
    EXPECT_EQ(provider_requests(), 0U);
}

TEST_F(EnrichmentPassTest, ACallIsSettledAndTheTurnsObservationsAcknowledged) {
    // A turn makes a pass eligible only through an observation by the agent. The reply below cites
    // obs-1, which is valid because that claim is among the sources sent.
    Claim observed = source("obs-1", ClaimType::Observation);
    observed.authority = Authority::AgentObservation;
    observed.status = ClaimStatus::Provisional;
    run_.trigger = JobTrigger::PostTurn;
    run_.claims.push_back(observed);
    fake_.answer(test::FakeProviderApi::anthropic_path(),
                 test::json_reply(test::anthropic_reply(reply_with({raw_claim({"obs-1"})}), 300, 100)));
    pass();
    ASSERT_EQ(host_.settled.size(), 1U);
    EXPECT_EQ(host_.settled[0].reserved, kReservedTokens);
    EXPECT_TRUE(host_.settled[0].called);
    EXPECT_TRUE(host_.settled[0].reported);
    // 300 tokens in and 100 out.
    EXPECT_EQ(host_.settled[0].used, 400U);
    ASSERT_EQ(host_.acknowledged.size(), 1U);
    EXPECT_EQ(host_.acknowledged[0].first, "w");
    EXPECT_TRUE(host_.acknowledged[0].second.contains("obs-1"));
    // 400 of the day's 10,000 spent, the rest of the reservation given back.
    EXPECT_TRUE(run_.store->database->try_reserve_ai_tokens("p", "w", 9600, 10000).value_or(false));
    // Together with the line before this pins the spending to exactly 400: 9,600 more fit and not
    // one beyond that. The default of true makes a database error fail the check as well.
    EXPECT_FALSE(run_.store->database->try_reserve_ai_tokens("p", "w", 1, 10000).value_or(true));

    // A provider that fails is settled too (the whole reservation spent),
    // and the observations are still acknowledged: the model was called.
    EXPECT_TRUE(run_.store->database->refund_ai_tokens("p", "w", 9600));
    fake_.answer(test::FakeProviderApi::anthropic_path(), test::ScriptedReply{500, "{}"});
    pass();
    ASSERT_EQ(host_.settled.size(), 2U);
    EXPECT_EQ(host_.settled[1].message, "AI enrichment provider unavailable");
    EXPECT_FALSE(host_.settled[1].reported);
    EXPECT_EQ(host_.acknowledged.size(), 2U);
}

// The pass against the runtime itself: the call is settled into the day's
// quota and the telemetry, its claim stored, the turn's observation dropped
// from the queue.
TEST_F(EnrichmentPassTest, TheRuntimeSettlesStoresAndAcknowledges) {
    // The core reads its config through this function, with both switches on.
    auto core = std::make_shared<RuntimeCore>([] {
        ProjectContextConfig config;
        config.enabled = true;
        config.ai_enrichment_enabled = true;
        return std::optional<ProjectContextConfig>(config);
    });
    Claim observed = source("obs-1", ClaimType::Observation);
    observed.authority = Authority::AgentObservation;
    observed.status = ClaimStatus::Provisional;
    // Queued first, so that the empty queue after the pass shows that the observation was really
    // taken off.
    ASSERT_EQ(core->note_agent_observations_for_enrichment("w", {observed}), 1U);
    run_.trigger = JobTrigger::PostTurn;
    run_.claims.push_back(observed);
    // Taken before the pass, so the check does not depend on what the store already holds.
    auto const before = run_.store->database->status_counts("p", "w").second;
    fake_.answer(test::FakeProviderApi::anthropic_path(),
                 test::json_reply(test::anthropic_reply(reply_with({raw_claim({"obs-1"})}), 300, 100)));

    // The core itself is the host here, so settlement, storage and acknowledgement all run through
    // the real code.
    enrichment_pass([this] { return std::optional<AppSettings>(settings_); })(*core, run_);
    EXPECT_TRUE(core->pending_observations.pending("w").empty());
    EXPECT_EQ(core->telemetry.token_ledger().llm_maintenance, 400U);
    EXPECT_EQ(run_.store->database->status_counts("p", "w").second, before + 1);
    // 10,000 - 400 = 9,600: the unused part of the reservation is back in the quota.
    EXPECT_TRUE(run_.store->database->try_reserve_ai_tokens("p", "w", 9600, 10000).value_or(false));
    core->shutdown.cancel();
}

}  // namespace
}  // namespace ravel::project_context::enrichment
