// The spec writer's recall notes on a small vault: the harvest of a saved
// spec, the recall section of the brief within its budget, and landmine
// notes of failed parity checks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "recall/index/query.h"
#include "recall/spec/context_section.h"
#include "recall/spec/parity_to_landmine.h"
#include "recall/spec/spec_to_note.h"
#include "recall/support/recall_fixtures.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel::recall::spec {
namespace {

namespace fs = std::filesystem;

TEST(SpecPaths, LooksLikePath) {
    struct Case {
        char const* token;
        bool path;
    };
    // A slash is required but not enough. `lib/util` and `src-tauri/x` pass on their leading
    // directory, while `notes/readme` has neither a known directory nor an extension. `a/b.tsx`
    // passes on its extension, which is compared by case, so `a/b.TS` fails. A URL is refused even
    // when it ends like a source file.
    Case const cases[] = {
        {"a/", false},          {"main.rs", false},        {"https://x.io/a.ts", false}, {"notes/readme", false},
        {"./x", true},          {"lib/util", true},        {"web/index.html", true},     {"a/b.tsx", true},
        {"src-tauri/x", true},  {"a/b.TS", false},
    };
    for (auto const& c : cases) EXPECT_EQ(looks_like_path(c.token), c.path) << c.token;
}

TEST(SpecParse, SectionsFilesAndExtracts) {
    // The number in `## 2. Why` is ignored when the section is matched, `## Design` supplies the
    // approach, and the later `## Why again` leaves the first text in place.
    std::string const spec =
        "Intro\n# Auth flow\n\n## 2. Why\nTokens expire.\n\n## Design\nRefresh early.\n\n## Files to modify\n"
        "- `src/auth/login.ts` \u2014 the login\n- src/auth/session.ts: session\n- src/auth-flow.ts\n"
        "1. lib/a.rs\n12. lib/b.rs\na. lib/c.rs\n## Why again\nIgnored.\n";
    auto const parsed = parse_spec("auth.md", spec);
    EXPECT_EQ(parsed.title, "Auth flow");
    EXPECT_EQ(parsed.why, "Tokens expire.");
    EXPECT_EQ(parsed.approach, "Refresh early.");
    // An entry ends at a colon or a dash, and a hyphen within the name counts: `src/auth-flow.ts`
    // gives `src/auth`. Bullets and numbers of one or two digits introduce entries, whereas the
    // lettered line `a. lib/c.rs` adds nothing.
    EXPECT_EQ(parsed.files, (std::vector<std::string>{"src/auth/login.ts", "src/auth/session.ts", "src/auth", "lib/a.rs",
                                                      "lib/b.rs"}));

    // Without a files section the whole text is searched for paths, and the brackets and full stop
    // around a match are shed. Without a heading the title comes from the file name, with the
    // extension removed and hyphens as spaces.
    auto const swept = parse_spec("rate-limits.md", "Mentions (docs/setup.md). and nothing else\n");
    EXPECT_EQ(swept.title, "rate limits");
    EXPECT_EQ(swept.files, (std::vector<std::string>{"docs/setup.md"}));
    // Exactly 500 characters pass unchanged. A longer text keeps its first 500 and gains an
    // ellipsis, so the result is one character over the limit.
    EXPECT_EQ(truncate(std::string(500, 'x')), std::string(500, 'x'));
    EXPECT_EQ(truncate(std::string(600, 'x')), std::string(500, 'x') + "\u2026");
    // The file name decides the slug when there is one, and its extension is dropped first; the
    // title is used only when the name is empty.
    EXPECT_EQ(spec_slug("Login Flow 2.md", ""), "login-flow-2");
    EXPECT_EQ(spec_slug("", "Cross-system action `save_doc` has no handler"),
              "cross-system-action-save-doc-has-no-handler");
}

// The project directory is not created here, so a test can start from a project that has no vault
// yet.
struct SpecVaultTest : ::testing::Test {
    ravel::test::TempDir dir;
    std::shared_ptr<Database> db = test::recall_database();
    std::string project() const { return (dir / "project").string(); }
};

TEST_F(SpecVaultTest, HarvestLinksTheLandminesOfItsFiles) {
    fs::create_directories(dir / "project");
    // The handler path `src/server.rs` is what later ties the spec to this landmine, because the
    // spec below lists the same file. No vault has been opened at this point, so the first call
    // has to create it.
    ParityFail const fail{"save_doc", {"src/ui.ts"}, "src/server.rs", "handler path 'src/server.rs' does not reference "
                                                                      "action 'save_doc' \u2014 the other side"};
    auto landmine = landmine_from_fail(*db, project(), fail);
    ASSERT_TRUE(landmine) << landmine.error().message();
    EXPECT_EQ(debug_text(*landmine), "Created { note_id: \"cross-system-action-save-doc-has-no-handler\" }");
    // The same failure again is a recurrence of that note.
    auto again = landmine_from_fail(*db, project(), fail);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<LandmineRecurrence>(*again));
    // A failure with no caller paths is neither created nor counted as a recurrence.
    EXPECT_TRUE(std::holds_alternative<LandmineSkipped>(
        *landmine_from_fail(*db, project(), ParityFail{"x", {}, "h", "no caller path in [.] references action 'x'"})));

    // The landmine has to be recorded before this call, since the links are looked up while the
    // note is being written. The `Scope` heading serves as the files section here.
    auto outcome = harvest(*db, project(), "save.md", "# Save\n\n## Scope\n- `src/server.rs`\n");
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(debug_text(*outcome),
              "Written { note_id: \"save\", linked_landmines: [\"[[cross-system-action-save-doc-has-no-handler]]\"] }");
    auto const vault = Vault::open_or_create(dir / "project/.recall");
    auto note = vault->read_note("notes/decisions/save.md");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->note.body.starts_with(
        "## Source\n\nFull spec on disk: `docs/specs/save.md`. This note is a pointer; the implementation checklist "
        "stays in the spec file because it's volatile.\n\n"))
        << note->note.body;
    EXPECT_NE(note->note.body.find("## Related landmines\n\n- [[cross-system-action-save-doc-has-no-handler]]\n"),
              std::string::npos);
    // Neither the name `-` nor the text yields a usable id, so the harvest reports a skip and not
    // an error.
    EXPECT_TRUE(std::holds_alternative<HarvestSkipped>(*harvest(*db, project(), "-.md", "no heading")));
}

TEST_F(SpecVaultTest, RecallSectionKeepsLandminesWithinItsBudget) {
    EXPECT_EQ(*append_section(*db, project(), "brief", {"src/a.ts"}), "brief");  // no vault: no section
    auto const vault = Vault::open_or_create(dir / "project/.recall");
    // The vault row must exist before any note is indexed, because `ingest_note` files each one
    // under this id.
    auto const vault_id = index::ensure_vault_row(*db, project(), dir / "project/.recall", false);
    // A fatal assertion in here leaves only the lambda, and the test itself carries on. Notes are
    // indexed under their path relative to the vault root.
    auto add = [&](Note const& n) {
        auto written = vault->write_note(n);
        ASSERT_TRUE(written);
        ASSERT_TRUE(index::ingest_note(*db, *vault_id, n, written->lexically_relative(vault->root())));
    };
    add(test::make_note("mine", NoteType::Landmine, "Mine", {"src/a.ts"}, std::string(5000, 'm')));
    Note pattern = test::make_note("pat", NoteType::Pattern, "Pattern", {"src/a.ts"}, std::string(2000, 'p'));
    pattern.trust = Trust::Seeded;
    add(pattern);
    Note module = test::make_note("mod", NoteType::Module, "Module", {"src/a.ts"}, std::string(500, 'q'));
    module.trust = Trust::Inferred;
    add(module);

    // This budget is large enough to drop nothing, so the checks below see the ranking alone:
    // landmine, then module, then pattern.
    auto full = assemble(*db, project(), {"src/a.ts"}, 100000);
    ASSERT_TRUE(full);
    EXPECT_LT(full->find("[landmine: Mine]"), full->find("[module: Module]"));
    EXPECT_LT(full->find("[module: Module]"), full->find("[pattern: Pattern]"));
    // Bodies are shortened one by one before the budget applies: 5000 letters become 400 and an
    // ellipsis.
    EXPECT_NE(full->find(std::string(400, 'm') + "\u2026"), std::string::npos);
    // Over budget the seeded pattern (3) goes before the inferred module (5);
    // the landmine stays even when the section is then still too long.
    auto tight = assemble(*db, project(), {"src/a.ts"}, 100);
    ASSERT_TRUE(tight);
    EXPECT_NE(tight->find("[landmine: Mine]"), std::string::npos);
    EXPECT_EQ(tight->find("[pattern: Pattern]"), std::string::npos);
    EXPECT_EQ(tight->find("[module: Module]"), std::string::npos);
    // The brief already ends in a line feed, so one more is enough for the blank line before the
    // section. The default budget holds the full section here.
    EXPECT_EQ(*append_section(*db, project(), "brief\n", {"src/a.ts"}), "brief\n\n" + *full);
    // Paths are trimmed before duplicates are removed, so " a " and "a" count as one; empty
    // entries go, and the first-seen order stays.
    EXPECT_EQ(relevant_paths({" a ", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

// The vault is the project's: a named pipe at the manifest's name, which an
// agent's command may have made, is never waited on; the section goes on
// without it.
TEST_F(SpecVaultTest, APipeAtTheManifestIsNeverWaitedOn) {
    auto const vault = Vault::open_or_create(dir / "project/.recall");
    auto const vault_id = index::ensure_vault_row(*db, project(), dir / "project/.recall", false);
    Note const mine = test::make_note("mine", NoteType::Landmine, "Mine", {"src/a.ts"}, "careful");
    auto written = vault->write_note(mine);
    ASSERT_TRUE(written);
    ASSERT_TRUE(index::ingest_note(*db, *vault_id, mine, written->lexically_relative(vault->root())));
    auto const manifest = dir / "project/.recall/MANIFEST.md";
    // Opening a pipe for reading normally blocks until a writer appears, and nothing writes to
    // this one. A plain read of the manifest would therefore hang `assemble`.
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    auto section =
        ravel::test::within_pipe_deadline(manifest, [&] { return assemble(*db, project(), {"src/a.ts"}, 100000); });
    ASSERT_TRUE(section);
    EXPECT_NE(section->find("[landmine: Mine]"), std::string::npos);
}

}  // namespace
}  // namespace ravel::recall::spec
