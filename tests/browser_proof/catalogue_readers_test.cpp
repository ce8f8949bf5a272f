/*
 * Pins how ids become file names in a project's browser-proof store and what the readers answer
 * when its files are absent, unreadable, malformed or loosely filled. The first two tests call
 * path functions without touching the disk. The fixture tests write files below a temporary
 * project and compare whole values or error texts, so a change of wording or key order shows up
 * here.
 */
#include <gtest/gtest.h>

#include "browser_proof/catalogue_readers.h"
#include "browser_proof/store_layout.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::browser_proof {
namespace {

using test::TempDir;
using test::write_text;

// One underscore stands for one character, not one byte: "日本" is six bytes in UTF-8 and gives
// "__". Outer dots are trimmed after the replacement, so "../x" goes through ".._x" to "_x", and
// an id with nothing left becomes "item".
TEST(StoreLayout, SafeArtifactStem) {
    struct Case {
        char const* id;
        char const* stem;
    } const cases[] = {
        {"orders page/new", "orders_page_new"}, {"café", "caf_"},  {"", "item"},         {"...", "item"},
        {".hidden.", "hidden"},                 {"a.b", "a.b"},    {"../x", "_x"},       {"a\\b:c", "a_b_c"},
        {"Mixed-Case_9", "Mixed-Case_9"},       {"日本", "__"},     {"a__b", "a__b"},
    };
    for (auto const& c : cases) EXPECT_EQ(safe_artifact_stem(c.id), c.stem) << c.id;
    // The explicit length keeps the NUL in the string; from the literal alone it would end after
    // "a".
    EXPECT_EQ(safe_artifact_stem(std::string("a\0b", 3)), "a_b");
}

TEST(StoreLayout, PathsAndIdentifierRule) {
    EXPECT_EQ(runs_dir("P"), fs::path("P/.ravelthorn/browser-proof/runs"));
    EXPECT_EQ(evidence_dir("P", "r1"), fs::path("P/.ravelthorn/browser-proof/evidence/r1"));
    EXPECT_EQ(contract_file_path("P", "../x"), fs::path("P/.ravelthorn/browser-proof/contracts/_x.contract.json"));
    // The length 9 carries the NUL and the "x" behind it, which a C string would lose.
    for (std::string const bad : std::initializer_list<std::string>{"", ".", "..", "a/b", "/etc/passwd", "..\\x", std::string("r1.json\0x", 9)})
        EXPECT_TRUE(refuse_identifier(bad).has_value()) << bad;
    // Just the exact names "." and ".." are refused for their dots, so "..." passes.
    for (std::string const good : {"r1", "run.2024", "...", "-"}) EXPECT_FALSE(refuse_identifier(good).has_value()) << good;
}

// Members are initialised in declaration order: project needs dir, and store needs project.
struct CatalogueFiles : ::testing::Test {
    TempDir dir;
    std::string project = (dir / "proj").string();
    fs::path store = store_root(project);
};

// A missing config is null and a missing list is an empty array, but a contract is asked for by
// id, so its absence is an error that quotes the id as given, not its stem.
TEST_F(CatalogueFiles, AbsentFilesAreEmptyNotErrors) {
    EXPECT_EQ(read_browser_proof_config(project).value(), Json(nullptr));
    EXPECT_EQ(read_bp_catalogue(project).value(), Json::array());
    EXPECT_EQ(read_bp_environments(project).value(), Json::array());
    EXPECT_EQ(read_bp_schedules((dir / "no-such-project").string()).value(), Json::array());
    auto contract = read_contract(project, "orders page/new");
    ASSERT_FALSE(contract);
    EXPECT_EQ(contract.error(), "Failed to read journey contract 'orders page/new': No such file or directory (os error 2)");
}

TEST_F(CatalogueFiles, FilesThatCannotBeReadOrParsedNameOnlyTheFile) {
    // A directory under the file's name makes the read itself fail, which must not be taken for an
    // absent file.
    fs::create_directories(store / "schedules.json");
    write_text(store / "config.json", "");
    // The byte 0xff never occurs in UTF-8, so this fails before its JSON is parsed.
    write_text(store / "environments.json", "[\"\xff\"]");
    write_text(store / "catalogue.json", "{}");
    EXPECT_EQ(read_bp_schedules(project).error(), "Failed to read schedules.json: Is a directory (os error 21)");
    EXPECT_EQ(read_browser_proof_config(project).error(),
              "Failed to parse config.json: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read_bp_environments(project).error(),
              "Failed to read environments.json: stream did not contain valid UTF-8");
    EXPECT_EQ(read_bp_catalogue(project).error(),
              "Failed to parse catalogue.json: invalid type: map, expected a sequence at line 1 column 2");
}

TEST_F(CatalogueFiles, ContractsAreFoundByTheirStemAndAnsweredAsStored) {
    write_text(store / "contracts" / "a_b.contract.json", R"({
        "schemaVersion": 2, "id": "other", "itemId": "j1", "title": "t", "productArea": "p", "route": "/",
        "persona": "u", "userGoal": "g", "preconditions": "none", "testData": "d", "expectedOutcome": "o",
        "steps": [{"index": 1, "action": "go", "op": "goto", "url": "/", "fallbackLocators": [],
                   "locator": {"kind": "css", "value": "#a", "name": null}}],
        "businessAssertions": [], "discoverySource": null, "compiledAt": "now", "later": {"x": 1}})");
    // Nulls, empty lists and the unknown key "later" are left out, a missing signature becomes "",
    // and the stored id "other" stays although the file was found by another name.
    std::string const expected =
        R"({"schemaVersion":2,"id":"other","itemId":"j1","title":"t","productArea":"p","route":"/","persona":"u",)"
        R"("userGoal":"g","preconditions":"none","testData":"d","expectedOutcome":"o","steps":[{"index":1,)"
        R"("action":"go","op":"goto","locator":{"kind":"css","value":"#a"},"url":"/"}],"signature":"","compiledAt":"now"})";
    // All three ids have the stem a_b and so reach the same file.
    for (char const* id : {"a b", "a/b", "a_b"}) {
        auto c = read_contract(project, id);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(dump_json(*c), expected) << id;
    }
    write_text(store / "contracts" / "bad.contract.json", R"({"schemaVersion": 1, "steps": [{"index": 1, "action": "a", "op": "Goto"}]})");
    EXPECT_TRUE(read_contract(project, "bad").error().starts_with(
        "Failed to parse journey contract 'bad': unknown variant `Goto`, expected one of `goto`, `login`"));
}

}  // namespace
}  // namespace ravel::browser_proof
