/*
 * Checks how catalogue entries are loaded from disk and how a remediation is read from YAML. The
 * loading tests write small entries into a temporary directory, call load_catalog_at with the
 * parent of the catalog folder, and look entries up by reference. The remediation test skips the
 * disk and passes parsed YAML straight to read_remediation. Error texts are compared in full,
 * positions included, so new wording in the reader shows up here.
 */
#include "preflight/catalog.h"

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace ravel::preflight {
namespace {

using test::TempDir;
using test::write_text;

std::string entry(std::string const& ref, std::string const& extra = "") {
    return "schema_version: '1'\ncatalog_ref: " + ref + "\ndisplay_name: D\nservice:\n  name: S\n" + extra +
           "verification_recipe: {kind: secret_present, key: k}\nremediation: {kind: external_only}\n";
}

TEST(ServiceCatalog, TheShippedEntriesLoadUnderTheirReferences) {
    auto catalog = load_catalog_at(test::source_root() / "resources");
    ASSERT_TRUE(catalog) << catalog.error();
    for (auto const* ref : {"anthropic.api_key", "openai.api_key", "gemini.api_key", "openrouter.api_key",
                            "supabase.anon_key", "stripe.api_key.secret", "stripe.webhook.signing_secret",
                            "resend.api_key", "google_oauth.client_id", "system.node.20", "system.pnpm", "system.git",
                            "system.docker"})
        EXPECT_TRUE(catalog->get(ref)) << ref;
    auto const* pnpm = catalog->get("system.pnpm");
    ASSERT_TRUE(pnpm);
    ASSERT_TRUE(std::holds_alternative<AutomatedRemediation>(pnpm->remediation));
    EXPECT_EQ(std::get<AutomatedRemediation>(pnpm->remediation).command, "npm");
}

TEST(ServiceCatalog, LoadsBothFoldersAndOnlyTheirYamlFiles) {
    TempDir dir;
    auto const root = dir / "catalog";
    auto missing = load_catalog_at(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "catalog directory not found: " + root.string());

    // The catalog folder now exists without services or system. Entries in another folder or
    // directly under catalog are not read, and the result is an empty catalogue, not an error.
    std::filesystem::create_directories(root / "other");
    write_text(root / "other" / "x.yaml", entry("ignored.other"));
    write_text(root / "top.yaml", entry("ignored.top"));
    auto empty = load_catalog_at(dir.path());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // The unknown key is skipped, while trust_tier beside it is still read.
    write_text(root / "services" / "a.yml", entry("a.key", "  trust_tier: community\n  unknown: 1\n"));
    write_text(root / "services" / "b.yaml", entry("dup.key", "description: from services\n"));
    // The extension is compared with its case, so .yml and .yaml load but .YML does not.
    write_text(root / "services" / "c.YML", entry("upper.case"));
    write_text(root / "services" / "notes.txt", "not an entry");
    write_text(root / "services" / "README", "not an entry");
    // The same reference in both folders gives one entry: the one from system replaces the one
    // from services. That leaves a.key and dup.key, hence the size of 2.
    write_text(root / "system" / "d.yaml", entry("dup.key", "description: from system\n"));
    auto catalog = load_catalog_at(dir.path());
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->size(), 2u);
    ASSERT_TRUE(catalog->get("a.key"));
    EXPECT_EQ(catalog->get("a.key")->service.trust_tier, TrustTier::Community);
    EXPECT_EQ(catalog->get("dup.key")->description, "from system");
    EXPECT_FALSE(catalog->get("A.KEY"));
    EXPECT_FALSE(catalog->get("upper.case"));
}

TEST(ServiceCatalog, OneBadFileFailsTheWholeLoad) {
    struct Case {
        std::string text;
        std::string message;
    };
    Case const cases[] = {
        {"schema_version: '1'\ncatalog_ref: x\ndisplay_name: D\nverification_recipe: {kind: secret_present, key: k}\n"
         "remediation: {kind: external_only}\n",
         "missing field `service` at line 1 column 1"},
        {entry("x", "  trust_tier: unknown\n"),
         "unknown variant `unknown`, expected one of `curated`, `community`, `ai_generated`, `ai_generated_verified` "
         "at line 6 column 15"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {entry("x") + "---\n" + entry("y"), "deserializing from YAML containing more than one document is not supported"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        write_text(dir / "catalog" / "services" / "good.yaml", entry("good"));
        write_text(dir / "catalog" / "services" / "z.yaml", c.text);
        auto catalog = load_catalog_at(dir.path());
        ASSERT_FALSE(catalog);
        EXPECT_EQ(catalog.error(), "yaml parse error in " + (dir / "catalog" / "services" / "z.yaml").string() + ": " + c.message);
    }
    TempDir dir;
    // The .yaml name is enough to have it opened as a file, so a directory of that name ends the
    // load with the system's read error.
    std::filesystem::create_directories(dir / "catalog" / "system" / "folder.yaml");
    auto folder = load_catalog_at(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "io error: Is a directory (os error 21)");
}

TEST(Remediations, ReadEveryKindAndItsFaults) {
    auto read = [](std::string const& text) {
        auto root = documentation::parse_single_yaml_document(text);
        EXPECT_TRUE(root) << root.error();
        return read_remediation(*root);
    };
    auto automated = read("{kind: automated, command: brew}");
    ASSERT_TRUE(automated) << automated.error();
    auto const& a = std::get<AutomatedRemediation>(*automated);
    EXPECT_EQ(a.estimated_minutes, 3u);
    EXPECT_TRUE(a.args.empty());
    EXPECT_FALSE(a.success_message);
    EXPECT_TRUE(std::holds_alternative<UnsupportedRemediation>(*read("{kind: teleport, anything: 1}")));
    // A sequence is read by position, the kind first, then the fields of that kind.
    EXPECT_TRUE(std::holds_alternative<AutomatedRemediation>(*read("[automated, 2, npm, [i]]")));

    // A null action counts as no action, an unknown action kind becomes UnsupportedAction, and the
    // third step is given by position, down to its nested mapping.
    auto guided = read("kind: guided_steps\nsteps:\n  - {id: a, title: A, action: null}\n  - {id: b, title: B, action: {kind: wave}}\n"
                       "  - [c, C, body, {kind: open_url, url: 'https://x'}]\n");
    ASSERT_TRUE(guided) << guided.error();
    auto const& steps = std::get<GuidedStepsRemediation>(*guided).steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_FALSE(steps[0].action);
    EXPECT_TRUE(std::holds_alternative<UnsupportedAction>(*steps[1].action));
    EXPECT_EQ(std::get<OpenUrlAction>(*steps[2].action).url, "https://x");

    struct Case {
        std::string text;
        std::string message;
    };
    // A missing field points at the innermost mapping that lacks it: the step in the third case
    // opens at column 30, the action in the fourth at column 56. A duplicate points at the second
    // key, at column 19.
    Case const faults[] = {
        {"{command: x}", "missing field `kind` at line 1 column 1"},
        {"{kind: guided_steps}", "missing field `steps` at line 1 column 1"},
        {"{kind: guided_steps, steps: [{id: a}]}", "missing field `title` at line 1 column 30"},
        {"{kind: guided_steps, steps: [{id: a, title: A, action: {kind: open_url}}]}",
         "missing field `url` at line 1 column 56"},
        {"{kind: automated, kind: automated, command: x}", "duplicate field `kind` at line 1 column 19"},
        {"text", "invalid type: string \"text\", expected internally tagged enum Remediation at line 1 column 1"},
        {"{kind: guided_steps, steps: [5]}",
         "invalid type: integer `5`, expected struct RemediationStep at line 1 column 30"},
    };
    for (auto const& c : faults) {
        SCOPED_TRACE(c.text);
        auto r = read(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

}  // namespace
}  // namespace ravel::preflight
