#include <gtest/gtest.h>

#include "recall/enricher/entity_extraction.h"
#include "recall/support/recall_fixtures.h"
#include "support/temp_dir.h"

namespace ravel::recall::enricher {
namespace {

using Strings = std::vector<std::string>;

TEST(EntityExtraction, PathsIdentifiersAndTerms) {
    struct Case {
        std::string prompt;
        Strings tags;
        Strings paths;
        Strings identifiers;
        Strings terms;
    };
    Case const cases[] = {
        {"Fix the crash in src/recall/mod.rs and `WorktreeManager`", {}, {"src/recall/mod.rs"}, {}, {"crash", "recall"}},
        {"see https://x.io/a.rs and http/server.go", {}, {}, {}, {"https", "http", "server"}},
        {R"(..\build\out.rs and src\win/x.rs)", {}, {"src/win/x.rs"}, {}, {"build"}},
        // Trimming takes the leading dots of ./a and ../b/c, which then start with "/".
        {"README.md notes/plan.txt foo/bar.rs (./a) [../b/c].", {}, {"foo/bar.rs", "/a", "/b/c"}, {}, {"readme", "notes", "plan"}},
        {"max_retries _private JsonRpcClient JSONParser Worktree2Manager Worktree", {}, {},
         {"max_retries", "JsonRpcClient"}, {"retries", "private", "jsonrpcclient", "jsonparser", "worktree2manager", "worktree"}},
        {"2024 fy2024 with these café", {}, {}, {}, {"fy2024", "café"}},
        {"UI and ux in the db", {"ui", "db"}, {}, {}, {"ui", "db"}},
        {"crash crash src/a.rs src/a.rs", {}, {"src/a.rs"}, {}, {"crash"}},
        {"start\n```\nsrc/hidden.rs hidden_name\n~~~\n", {}, {}, {}, {"start"}},
        {"~~~\nsrc/in.rs\n~~~\nafter src/out.rs", {}, {"src/out.rs"}, {}, {"after"}},
        {"`open inline\nsrc/next.rs`", {}, {"src/next.rs"}, {}, {"next"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.prompt);
        auto const got = extract(c.prompt, c.tags);
        EXPECT_EQ(got.paths, c.paths);
        EXPECT_EQ(got.identifiers, c.identifiers);
        EXPECT_EQ(got.terms, c.terms);
    }
}

TEST(EntityExtraction, MaskKeepsTheShape) {
    std::string const prompt = "a `b€` c\n```x\nd\n```\ne";
    auto const masked = mask_code(prompt);
    EXPECT_EQ(masked.size(), prompt.size());
    EXPECT_EQ(masked, "a        c\n    \n \n   \ne");
}

TEST(EntityExtraction, TagDictionaryOfTheVault) {
    ravel::test::TempDir dir;
    test::IndexedVault v(dir.path());
    auto a = test::make_note("a", NoteType::Module, "A");
    a.tags = {"db", "UI"};
    auto b = test::make_note("b", NoteType::Module, "B");
    b.tags = {"db"};
    v.add(a);
    v.add(b);
    auto tags = load_tag_dictionary(*v.db, v.vault_id);
    ASSERT_TRUE(tags);
    std::sort(tags->begin(), tags->end());
    EXPECT_EQ(*tags, (Strings{"UI", "db"}));
    EXPECT_TRUE(load_tag_dictionary(*v.db, v.vault_id + 1)->empty());
}

}  // namespace
}  // namespace ravel::recall::enricher
