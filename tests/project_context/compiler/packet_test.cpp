/*
 * Checks how claims become the text of a context packet and how that text is cut to size. Claims
 * from the shared builders go through candidate_item for single lines, or through build_packet for
 * the whole text with its header, live state, sections and citations. The expected text is spelled
 * out literally, so a change of wording, escaping or blank lines shows up here. The later tests
 * shrink packets, first through the budget given to build_packet and then through
 * fit_packet_to_chars on a finished one, and check that text, citations and section list still
 * agree.
 */
#include "project_context/compiler/packet.h"

#include <gtest/gtest.h>

#include "project_context/compiler/compiler_fixture.h"
#include "project_context/compiler_text.h"

namespace ravel::project_context::compiler {
namespace {

using test::candidate;
using test::claim;

// These keys appear in the packet header. They differ from the p and w in the claims' scope, and
// build_packet still takes those claims: it does not filter by scope.
ProjectDescriptor descriptor() {
    ProjectDescriptor d;
    d.project_key = "pk";
    d.workspace_key = "wk";
    return d;
}

LiveRepositoryState clean_live() {
    LiveRepositoryState live;
    live.branch = "main";
    live.head = "abc123";
    live.incomplete = false;
    return live;
}

// Splits at each newline and keeps empty lines, because the layout test counts them. Text that
// ends in a newline yields a final empty entry, and empty text yields one empty line.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Compares whole lines, so looking for "- check 1" is not satisfied by "- check 12 [pc-v12]".
bool has_line(std::string const& text, std::string const& line) {
    auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Target and maximum are far above any packet built here, so nothing is trimmed and a missing line
// has another cause.
CompileBudget roomy() { return CompileBudget{100000, 100000, std::chrono::milliseconds(150)}; }

TEST(ContextPacket, ItemLinesSectionsAndCitations) {
    struct Case {
        Claim claim;
        std::string line;
        std::string section;
    };
    // Both constraints have the same text; authority alone moves the second from MUST FOLLOW to
    // OPTIONAL REFERENCES.
    auto live_constraint = claim("c1", ClaimType::Constraint, "never block the UI thread", {"src/ui.rs"});
    live_constraint.authority = Authority::LiveSource;
    auto doc_constraint = live_constraint;
    doc_constraint.id = "c2";
    doc_constraint.authority = Authority::Documentation;
    // Negative knowledge outweighs the claim type: an Architecture claim lands under LANDMINES.
    // Its id already starts with pc-, so the prefix is not added twice, while claim-7 below
    // becomes pc-claim-7.
    auto negative = claim("pc-7", ClaimType::Architecture, "no cache here", {"src/cache.rs"});
    negative.negative_knowledge = true;
    // The text covers escaping and control characters: the tab becomes a space and the carriage
    // return vanishes, which gives "forstate".
    auto provisional = claim("claim-7", ClaimType::Decision, "we chose <b>sqlite</b>\tfor\rstate", {"src/db.rs"});
    provisional.status = ClaimStatus::Provisional;
    // The claim is now both provisional and invalidated. The line carries one marker, and
    // provisional wins over stale.
    provisional.invalidated_by = {"x"};
    auto stale = claim("s1", ClaimType::Structure, "it's \"quoted\" & shared", {"src/a.rs"});
    stale.invalidated_by = {"file-change"};
    Case const cases[] = {
        {live_constraint, "- never block the UI thread [pc-c1]", "MUST FOLLOW"},
        {doc_constraint, "- never block the UI thread [pc-c2]", "OPTIONAL REFERENCES"},
        {negative, "- no cache here [pc-7]", "LANDMINES"},
        {provisional, "- we chose &lt;b&gt;sqlite&lt;/b&gt; forstate [pc-claim-7] (provisional)",
         "TASK-SPECIFIC ARCHITECTURE"},
        {stale, "- it&#39;s &quot;quoted&quot; &amp; shared [pc-s1] (stale)", "LIKELY CHANGE SURFACE"},
        {claim("v1", ClaimType::Verification, "run `cargo test`"), "- run `cargo test` [pc-v1]",
         "REQUIRED VERIFICATION"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const item = candidate_item(candidate(c.claim));
        EXPECT_EQ(item.line, c.line);
        EXPECT_EQ(item.section, c.section);
    }

    auto cited = claim("claim-9", ClaimType::Architecture, "x", {"src/a.ts"});
    cited.evidence_refs.front().line_start = 40;
    cited.evidence_refs.front().symbol = "run";
    // With no revision, the claim's fingerprint stands after the @ sign. Line and symbol follow as
    // L40 and #run.
    cited.evidence_refs.front().revision = std::nullopt;
    auto const item = candidate_item(candidate(cited));
    ASSERT_TRUE(item.citation);
    EXPECT_EQ(citation_line(*item.citation), "[pc-claim-9] src/a.ts @fp-claim-9 L40 #run");
}

TEST(ContextPacket, LongValuesAreCutAndLiveStateIsListed) {
    // One character over the limit: 300 are kept and the ellipsis comes on top, so the result has
    // 301 characters.
    std::string const long_text(301, 'a');
    EXPECT_EQ(sanitize(long_text, 300), std::string(300, 'a') + "…");

    auto live = clean_live();
    // With no branch name the live state line says detached HEAD, while the header keeps an empty
    // branch attribute.
    live.branch.reset();
    live.detached = true;
    // The line reports the full count of 25 but names just the first ten paths, f0 to f9.
    for (int i = 0; i < 25; ++i) live.unstaged.push_back("f" + std::to_string(i) + ".rs");
    auto const packet = build_packet(descriptor(), live, {}, roomy(), "current");
    EXPECT_TRUE(has_line(packet.text, "- branch: detached HEAD"));
    EXPECT_TRUE(has_line(packet.text, "- head: abc123"));
    EXPECT_TRUE(has_line(packet.text,
                         "- changed paths (25): f0.rs, f1.rs, f2.rs, f3.rs, f4.rs, f5.rs, f6.rs, f7.rs, f8.rs, f9.rs"));
    EXPECT_TRUE(packet.citations.empty());
    EXPECT_EQ(packet.sections, (std::vector<std::string>{"CURRENT LIVE STATE"}));
    // The comparison stops at generated_at because its value changes from run to run.
    EXPECT_TRUE(packet.text.starts_with(
        "<ravelthorn_project_context schema_version=\"1\" project=\"pk\" workspace=\"wk\" branch=\"\" "
        "head=\"abc123\" dirty_generation=\"0\" generated_at=\""));
    EXPECT_TRUE(packet.text.ends_with("\n\n</ravelthorn_project_context>"));
}

TEST(ContextPacket, SectionsHoldTwelveAndTheLayoutIsFixed) {
    std::vector<Candidate> candidates;
    // Thirteen claims for one section: v0 to v11 fill its twelve places, and v12 loses both its
    // line and its citation.
    for (int i = 0; i < 13; ++i)
        candidates.push_back(candidate(claim("v" + std::to_string(i), ClaimType::Verification, "check " + std::to_string(i))));
    auto const packet = build_packet(descriptor(), clean_live(), candidates, roomy(), "stale");
    EXPECT_EQ(packet.citations.size(), 12U);
    EXPECT_FALSE(has_line(packet.text, "- check 12 [pc-v12]"));
    EXPECT_EQ(packet.status, "stale");
    auto const lines = lines_of(packet.text);
    // Stops the test before the indexing below could read past the end of a shorter packet.
    ASSERT_GE(lines.size(), 8U);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "CURRENT LIVE STATE");
    EXPECT_EQ(lines[3], "- branch: main");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "REQUIRED VERIFICATION");
    EXPECT_NE(packet.text.find("\n\nCITATIONS\n[pc-v0] @fp-v0\n"), std::string::npos);
    EXPECT_NE(lines.front().find("status=\"stale\">"), std::string::npos);
}

TEST(ContextPacket, TrimmingRemovesOptionalLinesFirstAndKeepsMustFollow) {
    std::vector<Candidate> candidates;
    auto must = claim("m", ClaimType::Constraint, std::string(200, 'm'));
    must.authority = Authority::LiveSource;
    candidates.push_back(candidate(must));
    for (int i = 0; i < 3; ++i) {
        // The three types fill different sections, and the order of adding mixes them, so what
        // gets cut depends on the section and not on the position in the input.
        candidates.push_back(candidate(claim("o" + std::to_string(i), ClaimType::Environment, std::string(100, 'o'))));
        candidates.push_back(candidate(claim("a" + std::to_string(i), ClaimType::Decision, std::string(100, 'a'))));
        candidates.push_back(candidate(claim("l" + std::to_string(i), ClaimType::Landmine, std::string(100, 'l'))));
    }
    auto const full = build_packet(descriptor(), clean_live(), candidates, roomy(), "current");
    std::size_t const full_size = text::char_count(full.text);

    // A target just under the full size drops one optional line: the last.
    CompileBudget budget{full_size - 1, full_size * 2, std::chrono::milliseconds(150)};
    auto const trimmed = build_packet(descriptor(), clean_live(), candidates, budget, "current");
    EXPECT_NE(trimmed.text.find("[pc-o1]"), std::string::npos);
    EXPECT_EQ(trimmed.text.find("[pc-o2]"), std::string::npos);
    EXPECT_LE(text::char_count(trimmed.text), full_size - 1);

    // A tiny target only reaches the three cheap sections; the maximum
    // then cuts landmines and live state, never the must-follow line.
    CompileBudget tight{10, 10, std::chrono::milliseconds(150)};
    auto const bare = build_packet(descriptor(), clean_live(), candidates, tight, "current");
    EXPECT_EQ(bare.sections, (std::vector<std::string>{"MUST FOLLOW"}));
    EXPECT_EQ(bare.citations.size(), 1U);
    // The must-follow line has 200 characters of claim text, so the packet stays above its maximum
    // of 10. Callers cannot take the maximum as a hard limit when such claims exist.
    EXPECT_GT(text::char_count(bare.text), 10U);
}

TEST(ContextPacket, FittingDropsOrphanedCitationsAndRefusesNonPackets) {
    std::vector<Candidate> candidates = {
        candidate(claim("a", ClaimType::Decision, "first decision", {"src/a.rs"})),
        candidate(claim("b", ClaimType::Environment, "an optional note", {"src/b.rs"})),
    };
    auto const packet = build_packet(descriptor(), clean_live(), candidates, roomy(), "current");
    ASSERT_EQ(packet.citations.size(), 2U);

    // A packet that already fits comes back equal in all its fields, not rebuilt with a new
    // timestamp.
    auto const same = fit_packet_to_chars(packet, 100000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, packet);

    // One character too many costs a whole line. The optional note goes, and its citation and
    // section name go with it, while the header stays as it was.
    auto const smaller = fit_packet_to_chars(packet, text::char_count(packet.text) - 1);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->citations.size(), 1U);
    EXPECT_EQ(smaller->citations.front().id, "pc-a");
    EXPECT_EQ(smaller->text.find("[pc-b]"), std::string::npos);
    EXPECT_EQ(lines_of(smaller->text).front(), lines_of(packet.text).front());
    EXPECT_EQ(smaller->sections, (std::vector<std::string>{"CURRENT LIVE STATE", "TASK-SPECIFIC ARCHITECTURE"}));

    // The header plus 80 characters has no room for either claim. With no citation left, the
    // CITATIONS heading disappears as well.
    auto const only_live = fit_packet_to_chars(packet, text::char_count(lines_of(packet.text).front()) + 80);
    ASSERT_TRUE(only_live);
    EXPECT_EQ(only_live->text.find("CITATIONS"), std::string::npos);
    EXPECT_TRUE(only_live->citations.empty());

    // The header alone is longer than five characters. Unlike build_packet, which may exceed its
    // maximum, fitting then returns nothing.
    EXPECT_FALSE(fit_packet_to_chars(packet, 5));
    auto trailing = packet;
    trailing.text += "\nextra";
    EXPECT_FALSE(fit_packet_to_chars(trailing, 10));
    auto foreign = packet;
    foreign.text = "hello\n" + foreign.text;
    EXPECT_FALSE(fit_packet_to_chars(foreign, 10));
    auto orphan_line = packet;
    // Inserted right after the header, so the line stands before any section heading and belongs
    // to no section.
    orphan_line.text.insert(orphan_line.text.find('\n') + 1, "- stray line\n");
    EXPECT_FALSE(fit_packet_to_chars(orphan_line, 10));
}

}  // namespace
}  // namespace ravel::project_context::compiler
