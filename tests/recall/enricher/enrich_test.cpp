#include <gtest/gtest.h>

#include "recall/enricher/enrich.h"
#include "recall/support/recall_fixtures.h"
#include "recall/support/scripted_llm.h"
#include "settings/recall_config.h"
#include "support/temp_dir.h"

namespace ravel::recall::enricher {
namespace {

using test::column;
using test::make_note;

struct EnrichTest : ::testing::Test {
    ravel::test::TempDir dir;
    std::shared_ptr<Database> db = test::recall_database();
    test::ScriptedLlm llm;
    RecallConfig config = [] {
        RecallConfig c;
        c.enabled = true;
        c.enricher_model = "sel-model";
        return c;
    }();
    std::string project() const { return dir.path().string(); }

    EnrichmentResult run(std::string const& prompt) {
        return enrich_if_enabled(*db, config, llm, "key", project(), prompt, std::string("s1"));
    }
    std::vector<std::string> rows() {
        return column(*db, "SELECT notes_injected || '|' || ifnull(brief_tokens, 'NULL') || '|' || "
                           "ifnull(model_used, 'NULL') || '|' || session_id FROM recall_enrichments ORDER BY id");
    }
    // A vault of the project with two notes on src/a.rs: a landmine and a pattern.
    void seed_notes() {
        auto vault = *Vault::open_or_create(dir / ".recall");
        auto id = *index::ensure_vault_row(*db, project(), vault.root(), false);
        for (auto const& n : {make_note("mine", NoteType::Landmine, "Mine", {"src/a.rs"}, "Landmine body.\n", today_utc()),
                              make_note("pat", NoteType::Pattern, "Pattern", {"src/a.rs"}, "Pattern body.\n", today_utc())}) {
            auto path = vault.write_note(n);
            ASSERT_TRUE(index::ingest_note(*db, id, n, path->lexically_relative(vault.root())));
        }
        ravel::test::write_text(dir / ".recall/MANIFEST.md", "# Manifest\n");
    }
};

TEST_F(EnrichTest, OffLeavesEverythingAlone) {
    config.mode = RecallMode::Off;
    EXPECT_EQ(run("hello").prompt, "hello");
    config.mode = RecallMode::Suggested;
    config.enabled = false;
    EXPECT_EQ(run("hello").prompt, "hello");
    EXPECT_FALSE(std::filesystem::exists(dir / ".recall"));
    EXPECT_TRUE(rows().empty());
}

TEST_F(EnrichTest, NothingGatheredWritesAnEmptyRow) {
    auto const out = run("hello");  // creates and registers the vault
    EXPECT_EQ(out.prompt, "hello");
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".recall"));
    ravel::test::write_text(dir / ".recall/MANIFEST.md", "# Manifest\n");  // a manifest alone is nothing
    EXPECT_EQ(run("hello").prompt, "hello");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[]|0|NULL|s1", "[]|0|NULL|s1"}));
    EXPECT_TRUE(llm.requests().empty());
}

TEST_F(EnrichTest, AJournalAloneNeedsNoModel) {
    auto vault = *Vault::open_or_create(dir / ".recall");
    vault.append_journal(today_utc(), "- `abc1234` — added: [[x]] — X");
    auto const out = run("hello");
    EXPECT_TRUE(out.prompt.starts_with("<!-- RECALL BRIEF (auto-injected; project memory) -->\n\n"
                                       "## Recent activity (from journal)\n\n## Journal — today"));
    EXPECT_TRUE(out.prompt.ends_with("<!-- /RECALL BRIEF -->\n\nhello"));
    EXPECT_TRUE(llm.requests().empty());
    EXPECT_EQ(rows(), (std::vector<std::string>{"[]|" + std::to_string(out.brief.tokens) + "|sel-model|s1"}));
}

TEST_F(EnrichTest, SelectedNotesFormTheBrief) {
    seed_notes();
    llm.reply(R"({"selected": [{"id": "pat", "authority": "constraint", "reason": "same file"}]})", 0.01, 5, 6);
    auto const out = run("Fix src/a.rs please");
    EXPECT_NE(out.prompt.find("## Project manifest\n\n# Manifest\n"), std::string::npos);
    EXPECT_NE(out.prompt.find("## [CONSTRAINTS — obey]\n\n### Pattern _(note:pat • notes/patterns/pat.md • "
                              "trust:high)_\n> _Why here:_ same file\n\nPattern body.\n"),
              std::string::npos);
    EXPECT_NE(out.prompt.find("## [LANDMINES — stop and check]"), std::string::npos);
    EXPECT_EQ(out.brief.included_ids, (std::vector<std::string>{"mine", "pat"}));
    EXPECT_EQ(out.model_used, "sel-model");
    EXPECT_EQ(out.cost_usd, 0.01);
    EXPECT_EQ(rows(), (std::vector<std::string>{"[\"mine\",\"pat\"]|" + std::to_string(out.brief.tokens) +
                                                "|sel-model|s1"}));
}

TEST_F(EnrichTest, AFailedSelectionFallsBackOrGivesUp) {
    seed_notes();
    llm.fail("down");
    llm.fail("down");
    auto const suggested = run("src/a.rs");
    EXPECT_TRUE(suggested.gather_only_fallback);
    EXPECT_NE(suggested.prompt.find("## [WHERE TO LOOK — live, fetch current]\n\n### Pattern"), std::string::npos);
    EXPECT_EQ(suggested.prompt.find("_Why here:_"), std::string::npos);
    EXPECT_EQ(rows().size(), 1u);

    config.mode = RecallMode::Enforced;
    llm.fail("down");
    llm.fail("down");
    EXPECT_EQ(run("src/a.rs").prompt, "src/a.rs");
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(EnrichTest, NothingKeptButTheLandmine) {
    seed_notes();
    llm.reply(R"({"selected": []})");
    std::string const prompt = std::string(250, 'x') + " src/a.rs " + std::string(40, 'y');
    auto const out = run(prompt);
    EXPECT_EQ(out.brief.included_ids, (std::vector<std::string>{"mine"}));
    EXPECT_EQ(column(*db, "SELECT user_prompt_summary FROM recall_enrichments"),
              (std::vector<std::string>{std::string(200, 'x')}));
}

}  // namespace
}  // namespace ravel::recall::enricher
