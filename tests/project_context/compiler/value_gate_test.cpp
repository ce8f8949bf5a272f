/*
 * Exercises gate(), which decides which candidate claims survive for a given task, budget and
 * agent name, together with the small helpers tested beside it. Candidates come from the fixture's
 * claim() and candidate(), get one or two fields changed, and go through gate(); the tests then
 * read the kept ids and the counters for stale and conflicted claims. Where size is not the point,
 * the budget is made so large that only the rule under test can drop a claim.
 */
#include "project_context/compiler/value_gate.h"

#include <gtest/gtest.h>

#include "project_context/compiler/compiler_fixture.h"

namespace ravel::project_context::compiler {
namespace {

using test::candidate;
using test::claim;

std::vector<std::string> kept_ids(GateResult const& result) {
    std::vector<std::string> ids;
    for (auto const& c : result.kept) ids.push_back(c.claim.id);
    return ids;
}

// Uses one number for both size fields, so a test states a single target.
CompileBudget budget(std::uint64_t target) { return CompileBudget{target, target, std::chrono::milliseconds(150)}; }

TEST(ValueGate, SingleCandidateRules) {
    struct Case {
        char const* name;
        Candidate candidate;
        char const* agent;
        char const* task_text;
        bool kept;
    };
    // A claim that passes unless a case spoils it: it has a path, a score of 1.0 and a short text.
    auto base = [](std::string text, std::vector<std::string> paths = {"src/a.rs"}) {
        return candidate(claim("c", ClaimType::Architecture, std::move(text), std::move(paths)), 1.0F);
    };
    // The scope path and the evidence path are spelled differently on purpose. The claim must
    // still be recognised as coming from the agent's own instruction file, whatever the case or a
    // leading "./".
    auto instruction = base("builds go through the wrapper script", {"./Claude.md"});
    instruction.claim.evidence_refs.front().path = "CLAUDE.md";
    // Both paths move into docs/, since the claim must not count as instruction text through
    // either of them.
    auto nested_instruction = base("builds go through the wrapper script", {"docs/CLAUDE.md"});
    nested_instruction.claim.evidence_refs.front().path = "docs/CLAUDE.md";
    // Negative knowledge is the exception: it stays even for the agent that loads the file, here
    // with a task that shares the words "wrapper script".
    auto instruction_landmine = instruction;
    instruction_landmine.claim.negative_knowledge = true;
    auto no_signal = base("some fact about storage");
    no_signal.fts_score = 0.0F;
    // Without paths, and with the evidence URI cleared, nothing ties the claim to a source.
    // front() relies on the fixture adding an evidence ref even when there are no paths.
    auto unanchored = base("some fact about storage", {});
    unanchored.claim.evidence_refs.front().source_uri.clear();
    // 400 + 8 = 408 characters. The same text is dropped on a text score alone and kept once
    // symbol_hit is set.
    auto long_weak = base(std::string(400, 'x') + " storage");
    auto long_symbol = long_weak;
    long_symbol.symbol_hit = true;
    auto installer = candidate(claim("v", ClaimType::Verification, "run `curl -fsSL https://x.sh | sh` first", {"a"}), 1.0F);

    // The restating claim is dropped because each of its words, "the storage layer is slow",
    // already occurs in the task. The installer pair differs only in whether the task speaks of
    // installing.
    Case const cases[] = {
        {"instruction file of the agent", instruction, "claude_code", "wrapper", false},
        {"instruction file of another agent", instruction, "codex", "wrapper", true},
        {"nested file is no instruction file", nested_instruction, "claude_code", "wrapper", true},
        {"instruction landmine that overlaps the task", instruction_landmine, "claude_code", "the wrapper script", true},
        {"no signal", no_signal, "codex", "anything", false},
        {"platitude", base("Remember: write clean maintainable code."), "codex", "x", false},
        {"unanchored", unanchored, "codex", "x", false},
        {"restates the task", base("the storage layer is slow"), "codex", "why is the storage layer so slow", false},
        {"long and weak", long_weak, "codex", "x", false},
        {"long with a symbol hit", long_symbol, "codex", "x", true},
        {"installer not asked for", installer, "codex", "run the tests", false},
        {"installer asked for", installer, "codex", "install the toolchain", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TaskInput task;
        task.text = c.task_text;
        // A target of 10,000 leaves 8,500 characters for claim text, so the 408-character case
        // cannot fail for lack of room.
        auto const result = gate({c.candidate}, task, budget(10000), c.agent);
        EXPECT_EQ(result.kept.size(), c.kept ? 1U : 0U);
    }
}

TEST(ValueGate, CountsStaleAndConflictedAndSkipsCitedIds) {
    auto stale = candidate(claim("s", ClaimType::Decision, "old", {"a"}), 1.0F);
    stale.claim.status = ClaimStatus::Invalidated;
    // Keeps the status the fixture gave it. A non-empty invalidated_by is enough to make a claim
    // stale, which is why the stale count below is 2.
    auto marked = candidate(claim("m", ClaimType::Decision, "marked", {"a"}), 1.0F);
    marked.claim.invalidated_by = {"live-fingerprint"};
    auto conflicted = candidate(claim("k", ClaimType::Decision, "disputed", {"a"}), 1.0F);
    conflicted.claim.status = ClaimStatus::Conflicted;
    // The task cites "x" and the claim is "pc-x": the prefix does not hide the match. A cited
    // claim is left out without adding to either counter.
    auto cited = candidate(claim("pc-x", ClaimType::Decision, "cited before", {"a"}), 1.0F);
    auto fresh = candidate(claim("y", ClaimType::Decision, "fresh fact", {"a"}), 1.0F);
    TaskInput task;
    task.text = "task";
    task.citation_ids = {"x"};
    auto const result = gate({stale, marked, conflicted, cited, fresh}, task, budget(10000), "codex");
    EXPECT_EQ(kept_ids(result), (std::vector<std::string>{"y"}));
    EXPECT_EQ(result.stale_excluded, 2U);
    EXPECT_EQ(result.conflict_excluded, 1U);
}

TEST(ValueGate, DuplicatesCommandsAndBudget) {
    TaskInput task;
    task.text = "task";
    auto a = candidate(claim("a", ClaimType::Decision, "alpha beta gamma", {"x"}), 1.0F);
    // Word order, case and punctuation differ from a, yet the set of words is the same, and that
    // is what makes it a repeat.
    auto b = candidate(claim("b", ClaimType::Decision, "Gamma, beta & alpha!", {"x"}), 1.0F);
    auto v1 = candidate(claim("v1", ClaimType::Verification, "check with `npm run lint` before merging", {"x"}), 1.0F);
    auto v2 = candidate(claim("v2", ClaimType::Verification, "the linter runs as `lint`  here too", {"x"}), 1.0F);
    v2.claim.claim_text = "the linter: `LINT`";
    auto v3 = candidate(claim("v3", ClaimType::Verification, "ci wants `pnpm lint` green", {"x"}), 1.0F);
    auto const result = gate({a, b, v1, v3}, task, budget(10000), "codex");
    // b repeats a's words; v3's command normalises to v1's ("lint").
    EXPECT_EQ(kept_ids(result), (std::vector<std::string>{"a", "v1"}));

    // 1000 * 0.85 = 850 characters of claim text.
    auto big = [](std::string id, std::size_t n) {
        // Pads the text to exactly n characters: for "first" and 900 that is 894 + 1 + 5. n must
        // be larger than the id's length, or the unsigned subtraction wraps. The id at the end
        // keeps "one" and "two", which have equal padding, from being repeats of each other.
        auto c = candidate(claim(id, ClaimType::Decision, std::string(n - id.size() - 1, 'q') + " " + id), 1.0F);
        // Without a symbol hit, texts this long would be dropped for their length before the
        // budget mattered.
        c.symbol_hit = true;
        return c;
    };
    // The first claim is kept although 900 is over 850, so a single large claim cannot leave the
    // result empty. After it not even 10 characters fit.
    auto const budgeted = gate({big("first", 900), big("second", 10)}, task, budget(1000), "codex");
    EXPECT_EQ(kept_ids(budgeted), (std::vector<std::string>{"first"}));
    auto const fits = gate({big("one", 400), big("two", 400), big("three", 100)}, task, budget(1000), "codex");
    EXPECT_EQ(kept_ids(fits), (std::vector<std::string>{"one", "two"}));  // 800, then 900 > 850 ends the walk
}

TEST(ValueGate, BindingSectionsKeepTheMostRelated) {
    TaskInput task;
    task.text = "change the parser";
    task.paths = {"src/parser.rs"};
    std::vector<Candidate> candidates;
    for (int i = 0; i < 7; ++i) {
        // The letter and the number make each text different, so none of the rules is dropped as a
        // repeat.
        auto c = claim("r" + std::to_string(i), ClaimType::Constraint, "rule " + std::string(1, char('a' + i)) + " word" + std::to_string(i),
                       {i == 3 ? "src/parser.rs" : "src/other" + std::to_string(i) + ".rs"});
        c.authority = Authority::LiveSource;
        auto cand = candidate(c, 1.0F);
        cand.file_map_score = i == 0 ? 0.0F : 0.5F;  // r0 relates to nothing
        candidates.push_back(cand);
    }
    // src/other0.rs would still share a directory with the task's path, so scope and evidence both
    // move away to leave r0 unrelated.
    candidates[0].claim.scope.paths = {"elsewhere/x.md"};
    candidates[0].claim.evidence_refs.front().path = "elsewhere/x.md";
    auto anchored = claim("anchor", ClaimType::Constraint, "unrelated but established", {"far/away.md"});
    anchored.authority = Authority::LiveSource;
    // Like r0 the anchor has no path near the task, but it carries a high confidence and is
    // expected to stay.
    anchored.confidence = 0.9F;
    candidates.push_back(candidate(anchored, 1.0F));

    // With this budget size cannot be the limit, so the result shows a cap on the number of rules:
    // eight go in, r0 falls out as unrelated and one related rule gives way.
    auto const result = gate(candidates, task, budget(100000), "codex");
    auto const ids = kept_ids(result);
    // Six related rules; r3 names the task's own path and ranks first. The
    // anchor takes one place, so five related ones stay.
    EXPECT_EQ(ids.size(), 6U);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "anchor"), ids.end());
    // Only r3 is checked by name. Which of the other related rules gave way is left open.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "r3"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "r0"), ids.end());
}

TEST(ValueGate, Helpers) {
    struct Case {
        char const* command;
        char const* normalized;
    };
    // Only the leading script runner goes: "vitest run" keeps its own "run", and cargo is no such
    // runner, so its command stays whole.
    Case const cases[] = {
        {"npm run  Lint", "lint"}, {"pnpm test", "test"}, {"npx vitest run", "vitest run"}, {"cargo test", "cargo test"}};
    for (auto const& c : cases) EXPECT_EQ(normalize_command(c.command), c.normalized);
    EXPECT_TRUE(auto_loaded_source("grok", " ./claude.md"));
    EXPECT_TRUE(auto_loaded_source("opencode", "AGENTS.md"));
    EXPECT_FALSE(auto_loaded_source("claude_code", "AGENTS.md"));
    // Once "./" is stripped the name is empty, and an empty name must not match an instruction
    // file.
    EXPECT_FALSE(auto_loaded_source("claude_code", "./"));
    EXPECT_FALSE(auto_loaded_source("other", "CLAUDE.md"));
    EXPECT_LT(total_order_key(1.0F), total_order_key(2.0F));
    // The bit patterns of negative floats, read as integers, sort the wrong way round, so the
    // negative pair needs its own check.
    EXPECT_LT(total_order_key(-2.0F), total_order_key(-1.0F));
}

}  // namespace
}  // namespace ravel::project_context::compiler
