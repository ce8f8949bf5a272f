/*
 * Runs cold-start seeding against throwaway projects and checks both the returned report and the
 * files left behind. The text helpers come first, then the manifest generator fed by a scripted
 * client, then whole runs that read project files and git history, write notes into the vault
 * under `.recall` and index them in an in-memory database. State carries over inside a test: a
 * manifest or note left by one step decides what the next one does, so the order of steps matters.
 * The whole runs pass no client, so their manifest comes from the deterministic fallback.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "recall/seed/cold_start.h"
#include "recall/seed/ingest_existing.h"
#include "recall/seed/manifest_starter.h"
#include "recall/support/recall_fixtures.h"
#include "recall/support/scripted_llm.h"
#include "recall/vault/vault.h"
#include "settings/recall_config.h"
#include "support/endless_files.h"
#include "support/git_repo.h"
#include "support/warning_capture.h"

namespace ravel::recall::seed {
namespace {

using ravel::test::read_text;
using ravel::test::TempDir;
using ravel::test::write_text;

TEST(SeedTexts, HeadingsAndBodies) {
    EXPECT_EQ(first_heading_or("intro\n  # Use SQLite \n\nText", "x"), "Use SQLite");
    // A second-level heading does not count as the title, so the fallback name is used, with `_`
    // and `-` turned into spaces.
    EXPECT_EQ(first_heading_or("## Not a title\n", "my_project-notes"), "my project notes");
    // The text before the heading goes too, as do the blank lines after it, and the result gains a
    // final line feed. Text without a heading comes back untouched, with no line feed added.
    EXPECT_EQ(body_without_first_heading("before\n# Use SQLite\r\n\n\nFirst line\nSecond"), "First line\nSecond\n");
    EXPECT_EQ(body_without_first_heading("no heading"), "no heading");
    EXPECT_EQ(strip_fence_wrapper("```markdown\n# X\n```"), "# X");
    // The language tag is matched as a prefix: "```mdx" loses "```md" and the `x` stays as text.
    // The closing fence need not stand on a line of its own.
    EXPECT_EQ(strip_fence_wrapper("  ```mdx\nbody```  "), "x\nbody");
    EXPECT_EQ(strip_fence_wrapper("```\nplain\n```"), "plain");
    EXPECT_EQ(strip_fence_wrapper("  no fences  "), "no fences");
}

TEST(SeedTexts, PayloadAndFallback) {
    // Six landmines go in and the expected text lists a to e, so the fallback stops at five. The
    // empty rules and manifest strings produce no section of their own.
    ManifestInput input{"", "", {"a", "b", "c", "d", "e", "f"}};
    EXPECT_EQ(fallback_body(input),
              "# Project manifest\n\n_Auto-seeded by Recall (LLM unavailable, deterministic fallback). Edit by hand to "
              "refine; the Harvester will pick up edits on the next reindex._\n\n## Landmines\n\n- a\n- b\n- c\n- d\n- e\n");
    // Each part is followed by a blank line of the payload's own. These inputs already end in
    // "\n\n", which is why four line feeds in a row are expected after `module x` and after
    // `rules`.
    input = ManifestInput{"--- from README.md ---\n\nrules\n\n", "--- go.mod (lang: go) ---\nmodule x\n\n", {"t"}};
    EXPECT_EQ(render_user_payload(input),
              "## Project manifest file\n\n--- go.mod (lang: go) ---\nmodule x\n\n\n\n"
              "## Existing rules / conventions / pitfalls\n\n--- from README.md ---\n\nrules\n\n\n\n"
              "## Seeded landmines\n\n- t\n");
    EXPECT_EQ(kSeedSystemPrompt.size(), 564u);  // 562 characters; "≤" takes three bytes
}

// The steps share one vault, and an existing MANIFEST.md stops generation. It is therefore removed
// before each step that should write a new one.
TEST(SeedManifest, Outcomes) {
    TempDir dir;
    auto vault = *Vault::open_or_create(dir / ".recall");
    RecallConfig config;
    test::ScriptedLlm llm;
    ManifestInput const input{"rules", "", {}};

    // Empty input is turned away before the client is called or a file is created, even though a
    // client and a key are at hand.
    EXPECT_EQ(generate(vault, ManifestInput{}, &llm, "k", config)->label(), "skipped");
    EXPECT_FALSE(std::filesystem::exists(dir / ".recall/MANIFEST.md"));

    // An empty model name leads straight to the fallback. The empty request list checked below
    // covers this call, the skipped one before it and the repeated one after it.
    config.harvester_model = "";
    EXPECT_EQ(generate(vault, input, &llm, "k", config)->label(), "fallback-written");
    EXPECT_TRUE(read_text(dir / ".recall/MANIFEST.md").starts_with("# Project manifest\n"));
    EXPECT_EQ(generate(vault, input, &llm, "k", config)->label(), "already-exists");
    EXPECT_TRUE(llm.requests().empty());

    std::filesystem::remove(dir / ".recall/MANIFEST.md");
    config = RecallConfig{};
    llm.reply("```markdown\n# X\n```");
    EXPECT_EQ(generate(vault, input, &llm, "k", config)->label(), "llm-written");
    EXPECT_EQ(read_text(dir / ".recall/MANIFEST.md"), "# X");
    // This is the first request the client has seen, because none of the earlier calls reached it;
    // `at(0)` would throw if the model had been bypassed here too.
    auto const sent = llm.requests().at(0);
    EXPECT_FALSE(sent.json_output);
    EXPECT_EQ(sent.system, kSeedSystemPrompt);

    std::filesystem::remove(dir / ".recall/MANIFEST.md");
    // The capture has to exist before the failing call, since the warning is logged while
    // `generate` runs. The failure does not reach the caller as an error: the result still holds
    // an outcome, with the cause in its reason.
    ravel::test::WarningCapture warnings;
    llm.fail("llm call timed out after 30s");
    auto failed = generate(vault, input, &llm, "k", config);
    EXPECT_EQ(failed->label(), "fallback-written");
    EXPECT_EQ(failed->reason, "LLM call failed (config error: llm call timed out after 30s); using fallback");
    EXPECT_NE(warnings.text().find("[recall.manifest] LLM call failed"), std::string::npos);
    // The existing file is noticed first, so the missing client does not lead to another fallback
    // write.
    EXPECT_EQ(generate(vault, input, nullptr, "k", config)->label(), "already-exists");
}

TEST(SeedManifest, PackageManifestSummary) {
    TempDir dir;
    // 1999 letters and two `é` make 2001 characters in 2003 bytes. One `é` survives, leaving 2000
    // characters, so the cut falls between characters and does not split a two-byte one.
    write_text(dir / "package.json", std::string(1999, 'x') + "éé");
    write_text(dir / "go.mod", "module x\n");
    // A directory under a manifest's name is passed over without an error and gets no section in
    // the summary.
    std::filesystem::create_directories(dir / "Cargo.toml");
    EXPECT_EQ(read_project_manifest_summary(dir.path()),
              "--- package.json (lang: node) ---\n" + std::string(1999, 'x') + "é\n--- go.mod (lang: go) ---\nmodule x\n\n");
}

// What seeding takes from a project (manifest summary, rule sections, memory
// notes), as one comparable text.
std::string seeded_from(std::filesystem::path const& project) {
    // Failures are thrown because gtest's fatal assertions can only be used in functions returning
    // void, and this one returns the text to compare.
    auto vault = Vault::open_or_create(project / ".recall");
    if (!vault) throw std::runtime_error("vault");
    auto report = ingest(project, *vault);
    if (!report) throw std::runtime_error("ingest");
    return fmt::format("{}|{}|{}", read_project_manifest_summary(project), report->rules_text, report->memory_files);
}

// A crafted project's file that a whole read pays dearly for (a sparse 2 GiB
// file, a link to /dev/zero, a named pipe) is taken for an unreadable one, in
// a process that could not hold a tenth of the sparse file and without
// waiting on the pipe. A memory note takes its file whole, so only what is
// not a regular file is refused there.
TEST(SeedFiles, CostlyFilesAreTakenForUnreadableOnes) {
    using ravel::test::EndlessFile;
    struct Case {
        char const* file;
        std::string head;
        std::vector<EndlessFile> kinds;
    };
    auto const& all = ravel::test::all_endless_files();
    Case const cases[] = {
        {"package.json", R"({"name":"x"})", all},
        {"Cargo.toml", "[package]\n", all},
        {"README.md", "## Rules\nrule one\n", all},
        {"CLAUDE.md", "## Conventions\nkeep it\n", all},
        {".claude/memory/Rules.md", "Keep it small.\n", {EndlessFile::DevZero, EndlessFile::Fifo}},
    };
    for (auto const& c : cases) ravel::test::expect_costly_file_read_as_unreadable(c.file, c.head, seeded_from, c.kinds);
}

// Members are built in declaration order, so `dir` must stay ahead of `repo` and `project`, which
// both take their path from it.
struct SeedingTest : ::testing::Test {
    TempDir dir;
    ravel::test::GitRepo repo{dir / "project"};
    std::shared_ptr<Database> db = test::recall_database();
    std::filesystem::path project = dir / "project";

    RecallResult<SeedReport> seed() { return run_cold_start(*db, project, RecallConfig{}, "", nullptr); }
};

TEST_F(SeedingTest, SeedsOnceAndKeepsEdits) {
    write_text(project / ".claude/memory/Project_Rules.md", "Keep it small.\n");
    // The extension is matched by case: with this file beside `Project_Rules.md`, the memory count
    // below is still 1.
    write_text(project / ".claude/memory/Notes.MD", "ignored");
    write_text(project / "docs/adr/0007-use-sqlite.md", "# Use SQLite\n\nWe chose SQLite.\n");
    write_text(project / "docs/decisions/second.md", "text");
    // A chosen section runs to the next heading of its own level. `### Details` therefore stays
    // inside Rules, `## Install` ends it and is left out, and `## Must-read` is taken up again, as
    // the manifest check below shows.
    write_text(project / "README.md", "intro\n## Rules\nrule one\n### Details\ndetail\n## Install\nsteps\n## Must-read\nx\n");
    // Both files change in every round, otherwise there would be nothing to pair. Five commits
    // with a `fix:` subject give one co-change pattern for the pair and one hotspot landmine for
    // each file.
    for (int i = 0; i < 5; ++i) {
        write_text(project / "src/a.ts", std::to_string(i));
        write_text(project / "src/b.ts", std::to_string(i));
        repo.commit_all("fix: pair " + std::to_string(i));
    }
    auto first = seed();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->ingest_existing_memory_files, 1u);
    EXPECT_EQ(first->ingest_adrs, 2u);
    EXPECT_EQ(first->seeded_cochange_patterns, 1u);
    EXPECT_EQ(first->seeded_hotspot_landmines, 2u);
    EXPECT_EQ(first->manifest_outcome, "fallback-written");
    // One memory note, two decisions, one pattern and two landmines make 6; the manifest is not
    // counted as a note.
    EXPECT_EQ(first->notes_indexed, 6u);

    auto vault = *Vault::open_or_create(project / ".recall");
    // The file name supplies both the id and the title: `Project_Rules` becomes `project-rules`
    // and "Project Rules".
    auto memory = *vault.read_note("notes/modules/project-rules.md");
    EXPECT_EQ(memory.note.title, "Project Rules");
    EXPECT_EQ(memory.note.trust, Trust::Seeded);
    EXPECT_EQ(memory.note.trust_label, "seeded:existing-memory");
    auto adr = *vault.read_note("notes/decisions/0007-use-sqlite.md");
    EXPECT_EQ(adr.note.title, "Use SQLite");
    EXPECT_EQ(adr.note.body, "We chose SQLite.\n");
    auto pair = *vault.read_note("notes/patterns/pattern-cochange-src-a-ts-src-b-ts.md");
    EXPECT_EQ(pair.note.source_paths, (std::vector<std::string>{"src/a.ts", "src/b.ts"}));
    EXPECT_TRUE(pair.note.body.starts_with("## What\n\n`src/a.ts` and `src/b.ts` were committed together **5** times"));
    auto mine = *vault.read_note("notes/landmines/landmine-hotspot-src-a-ts.md");
    ASSERT_EQ(mine.note.prior_occurrences.size(), 1u);
    // Only the length is compared: `seeded-` and 14 further characters, 21 in all.
    EXPECT_EQ(mine.note.prior_occurrences[0].commit.size(), std::string("seeded-").size() + 14);
    auto const manifest = read_text(project / ".recall/MANIFEST.md");
    EXPECT_NE(manifest.find("## Conventions (from README / CLAUDE.md)\n\n--- from README.md ---\n\n## Rules\nrule one\n"
                            "### Details\ndetail\n## Must-read\nx\n\n"),
              std::string::npos);
    EXPECT_NE(manifest.find("- Recurring bugfixes on `src/a.ts`\n"), std::string::npos);

    // A second run writes nothing new and leaves an edited note alone.
    write_text(project / ".recall/notes/modules/project-rules.md", "edited by hand");
    auto second = seed();
    ASSERT_TRUE(second);
    // These four counters cover newly written notes, so they drop to 0. `notes_indexed` stays at 6
    // because it also takes in notes already in the vault, including the edited one that no longer
    // has frontmatter.
    EXPECT_EQ(second->ingest_existing_memory_files + second->ingest_adrs + second->seeded_cochange_patterns +
                  second->seeded_hotspot_landmines,
              0u);
    EXPECT_EQ(second->manifest_outcome, "already-exists");
    EXPECT_EQ(second->notes_indexed, 6u);
    EXPECT_EQ(read_text(project / ".recall/notes/modules/project-rules.md"), "edited by hand");
}

TEST_F(SeedingTest, NothingToSeedAndUnusableNames) {
    // This directory lies outside the repository and holds no files, so there is neither history
    // nor text to draw on. The run still succeeds, with zero notes.
    std::filesystem::path const plain = dir / "plain";
    std::filesystem::create_directories(plain);
    auto report = run_cold_start(*db, plain, RecallConfig{}, "", nullptr);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->manifest_outcome, "skipped");
    EXPECT_EQ(report->notes_indexed, 0u);

    // A name made only of underscores slugs to an empty id. That fails the whole run; the file is
    // not silently skipped.
    write_text(plain / ".claude/memory/___.md", "x");
    EXPECT_EQ(run_cold_start(*db, plain, RecallConfig{}, "", nullptr).error().message(),
              "config error: note id cannot be empty");
}

TEST_F(SeedingTest, DecisionNotes) {
    // A blank title is replaced by "First feature", which also gives the id. The second call
    // arrives at the same id, so it returns false and the first body is kept.
    EXPECT_EQ(write_and_index_decision(*db, project.string(), "  ", "Body"), true);
    EXPECT_EQ(write_and_index_decision(*db, project.string(), "", "Other"), false);
    auto vault = *Vault::open_or_create(project / ".recall");
    auto note = *vault.read_note("notes/decisions/decision-first-feature.md");
    EXPECT_EQ(note.note.title, "First feature");
    EXPECT_EQ(note.note.body, "Body\n");
    EXPECT_EQ(note.note.trust_label, "seeded:first-feature");
    EXPECT_EQ(test::column(*db, "SELECT note_id FROM recall_notes"), (std::vector<std::string>{"decision-first-feature"}));
}

}  // namespace
}  // namespace ravel::recall::seed
