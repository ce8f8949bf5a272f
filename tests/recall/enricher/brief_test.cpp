#include <gtest/gtest.h>

#include "recall/enricher/brief.h"
#include "recall/enricher/gather.h"
#include "recall/support/recall_fixtures.h"
#include "support/temp_dir.h"

namespace ravel::recall::enricher {
namespace {

BriefItem item(std::string id, AuthorityLabel label, std::string body = "", std::optional<std::string> reason = {}) {
    BriefItem i;
    i.note.note_id = id;
    i.note.title = "T " + id;
    i.note.file_path = "notes/x/" + id + ".md";
    i.note.trust = "high";
    i.body = std::move(body);
    i.reason = std::move(reason);
    i.authority = label;
    return i;
}

std::string days_ago(int days) { return format_date(Date{std::chrono::sys_days(today_utc()) - std::chrono::days(days)}); }

TEST(RecallBrief, FreshnessLabels) {
    std::vector<Candidate> candidates(4);
    candidates[0].note.note_id = "old";
    candidates[0].note.last_verified = days_ago(31);
    candidates[1].note.note_id = "edge";
    candidates[1].note.last_verified = days_ago(30);
    candidates[2].note.note_id = "mine";
    candidates[2].note.last_verified = "2020-01-01";
    candidates[3].note.note_id = "odd";
    candidates[3].note.last_verified = "2020-1-1";
    std::vector<SelectedNote> selected = {{"old", {}, AuthorityLabel::Constraint},
                                          {"edge", {}, AuthorityLabel::PriorArt},
                                          {"mine", {}, AuthorityLabel::Landmine},
                                          {"odd", {}, AuthorityLabel::WhereToLook},
                                          {"unknown", {}, AuthorityLabel::WhereToLook}};
    auto unchanged = selected;
    apply_freshness_labels(unchanged, candidates, 0);
    EXPECT_EQ(unchanged, selected);
    apply_freshness_labels(selected, candidates, 30);
    EXPECT_EQ(selected[0].authority, AuthorityLabel::Freshness);
    EXPECT_EQ(selected[1].authority, AuthorityLabel::PriorArt);
    EXPECT_EQ(selected[2].authority, AuthorityLabel::Landmine);
    EXPECT_EQ(selected[3].authority, AuthorityLabel::WhereToLook);
}

TEST(RecallBrief, RendersSectionsInOrder) {
    std::vector<BriefItem> const items = {item("w", AuthorityLabel::WhereToLook, "  Look here.  "),
                                          item("m", AuthorityLabel::Landmine, "", "landmine on src/a.rs"),
                                          item("c", AuthorityLabel::Constraint, std::string(601, 'x'))};
    auto const text = render(items, std::string("# M\n\n"), std::string("## Journal — today\n\nx\n"));
    EXPECT_EQ(text,
              "<!-- RECALL BRIEF (auto-injected; project memory) -->\n"
              "\n## Project manifest\n\n# M\n"
              "\n## [CONSTRAINTS — obey]\n\n"
              "### T c _(note:c • notes/x/c.md • trust:high)_\n\n" +
                  std::string(600, 'x') +
                  "…\n"
                  "\n## [LANDMINES — stop and check]\n\n"
                  "### T m _(note:m • notes/x/m.md • trust:high)_\n> _Why here:_ landmine on src/a.rs\n"
                  "\n## [WHERE TO LOOK — live, fetch current]\n\n"
                  "### T w _(note:w • notes/x/w.md • trust:high)_\n\nLook here.\n"
                  "\n## Recent activity (from journal)\n\n## Journal — today\n\nx\n"
                  "\n<!-- /RECALL BRIEF -->");
    EXPECT_EQ(render({item("e", AuthorityLabel::Freshness, std::string(600, 'y'))}, {}, {}).find("…"),
              std::string::npos);
    EXPECT_EQ(render({}, {}, std::string("j")),
              "<!-- RECALL BRIEF (auto-injected; project memory) -->\n"
              "\n## Recent activity (from journal)\n\nj\n\n<!-- /RECALL BRIEF -->");
}

TEST(RecallBrief, BudgetDropsTheLeastBindingFirst) {
    std::vector<BriefItem> const items = {
        item("c1", AuthorityLabel::Constraint, "c"),   item("f1", AuthorityLabel::Freshness, "f"),
        item("m1", AuthorityLabel::Landmine, std::string(300, 'm')), item("w1", AuthorityLabel::WhereToLook, "w"),
        item("p1", AuthorityLabel::PriorArt, "p"),     item("f2", AuthorityLabel::Freshness, "f"),
        item("m2", AuthorityLabel::Landmine, std::string(300, 'n'))};
    auto const over = assemble(items, std::string(400, 'a'), std::string(400, 'b'), 100);
    EXPECT_EQ(over.dropped_ids, (std::vector<std::string>{"f1", "f2", "p1", "w1", "c1"}));
    EXPECT_EQ(over.included_ids, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_NE(over.text.find(std::string(100, 'a') + "…"), std::string::npos);
    EXPECT_EQ(over.text.find(std::string(101, 'a')), std::string::npos);
    EXPECT_GT(over.text.size(), 400u);  // still over the budget, returned anyway
    EXPECT_EQ(over.tokens, (over.text.size() + 3) / 4);

    auto const zero = assemble({item("c", AuthorityLabel::Constraint, "c")}, std::string("m"), {}, 0);
    EXPECT_TRUE(zero.included_ids.empty());
    EXPECT_NE(zero.text.find("## Project manifest\n\n…\n"), std::string::npos);

    auto const fits = assemble(items, {}, {}, 2000);
    EXPECT_TRUE(fits.dropped_ids.empty());
    EXPECT_EQ(fits.included_ids.size(), items.size());

    auto const empty = assemble({}, {}, {}, 2000);
    EXPECT_TRUE(empty.text.empty());
    EXPECT_EQ(empty.tokens, 0u);
    EXPECT_EQ(prepend_to_prompt(empty, "prompt"), "prompt");
    EXPECT_EQ(prepend_to_prompt(fits, "prompt"), fits.text + "\n\nprompt");
}

TEST(RecallBrief, BodiesComeFromTheNoteFiles) {
    ravel::test::TempDir dir;
    test::IndexedVault v(dir.path());
    v.add(test::make_note("a", NoteType::Pattern, "A", {}, "Body of a.\n"));
    std::vector<Candidate> candidates(2);
    candidates[0].note.note_id = "a";
    candidates[0].note.file_path = "notes/patterns/a.md";
    candidates[1].note.note_id = "gone";
    candidates[1].note.title = "Gone title";
    candidates[1].note.file_path = "notes/patterns/gone.md";
    auto const items = build_brief_items(v.vault, candidates,
                                         {{"gone", "r", AuthorityLabel::PriorArt}, {"missing", {}, AuthorityLabel::PriorArt},
                                          {"a", {}, AuthorityLabel::Constraint}});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].body, "Gone title");
    EXPECT_EQ(items[0].reason, "r");
    EXPECT_EQ(items[1].body, "Body of a.\n");
}

}  // namespace
}  // namespace ravel::recall::enricher
