/*
 * These tests pin the JSON form of the studio's records on disk. Text is written to a temporary
 * folder, read through read_json into a typed record, then either the error text is checked or the
 * record is turned back into JSON with atomic_write_json or json::write. The last group leaves the
 * records aside and checks the atomic writer on plain JSON values: folders, leftovers and error
 * texts. Each test owns its TempDir, so no state passes from one to the next.
 */
#include <set>

#include <gtest/gtest.h>

#include "json/json.h"
#include "practice/json_files.h"
#include "practice/records.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The input is out of order, holds an unknown key "extra" and lacks most fields. What comes back
// has the record's own key order, empty lists and strings or null for what was absent, and no
// "extra". The schema version 7 passes through unchanged rather than being raised or refused.
TEST(StudioRecords, AMinimalClientFileIsWrittenBackWhole) {
    TempDir dir;
    auto file = dir / "client.json";
    write_text(file, R"({"name":"Ana Pop","id":"x","schemaVersion":7,"createdAt":"t","updatedAt":"t","extra":{"a":1},)"
                     R"("opponents":[{"name":"Alfa"}]})");
    auto record = read_json<ClientRecord>(file, "client.json");
    ASSERT_TRUE(record) << record.error();
    record->name = "Ștefan";
    ASSERT_TRUE(atomic_write_json(dir.path(), file, *record));
    EXPECT_EQ(read_text(file), R"({
  "schemaVersion": 7,
  "id": "x",
  "name": "Ștefan",
  "nameAliases": [],
  "opponents": [
    {
      "name": "Alfa",
      "aliases": []
    }
  ],
  "notes": "",
  "phone": "",
  "email": "",
  "address": "",
  "extraFields": [],
  "createdAt": "t",
  "updatedAt": "t",
  "lastJobRunAt": null,
  "lastPortalChangeAt": null,
  "latestPortalDate": null,
  "lastNewCaseJobRunAt": null
})");
    // Nothing but the file is left beside it.
    std::vector<std::string> names;
    // The iterator also yields names that begin with a dot, so a temporary left by the atomic
    // write would show up here.
    for (auto const& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"client.json"});
}

// Each row but the last spoils one thing in an otherwise valid case: a field missing, a field
// given twice even with equal values, a negative or fractional number, a number in quotes, and
// null for a plain string. The last row is a valid object followed by a second one, so text after
// the document is refused too.
TEST(StudioRecords, ReadingRefusesWhatTheRecordCannotHold) {
    struct Case {
        char const* text;
        char const* fault;  // the start of the reader's message
    };
    // Shared by client records only; it has no name, which the client text below adds.
    std::string const base = R"("schemaVersion":1,"id":"i","createdAt":"t","updatedAt":"t")";
    Case const cases[] = {
        {R"({"schemaVersion":1,"id":"i","number":"","status":"draft","createdAt":"t","updatedAt":"t"})",
         "missing field `numberSlug`"},
        {R"({"schemaVersion":1,"id":"i","number":"","numberSlug":"a","numberSlug":"a","status":"x","createdAt":"t","updatedAt":"t"})",
         "duplicate field `numberSlug`"},
        {R"({"schemaVersion":-1,"id":"i","number":"","numberSlug":"a","status":"x","createdAt":"t","updatedAt":"t"})",
         "invalid value"},
        {R"({"schemaVersion":1.5,"id":"i","number":"","numberSlug":"a","status":"x","createdAt":"t","updatedAt":"t"})",
         "invalid type"},
        {R"({"schemaVersion":"1","id":"i","number":"","numberSlug":"a","status":"x","createdAt":"t","updatedAt":"t"})",
         "invalid type"},
        {R"({"schemaVersion":1,"id":"i","number":"","numberSlug":"a","status":"x","notes":null,"createdAt":"t","updatedAt":"t"})",
         "invalid type"},
        {R"({"schemaVersion":1,"id":"i","number":"","numberSlug":"a","status":"x","createdAt":"t","updatedAt":"t"} {})",
         ""},
    };
    TempDir dir;
    for (auto const& c : cases) {
        write_text(dir / "case.json", c.text);
        auto r = read_json<CaseRecord>(dir / "case.json", "case.json");
        ASSERT_FALSE(r) << c.text;
        // Only the start of the message is compared. For the row with an empty fault this still
        // checks the label and the path.
        std::string prefix = "Failed to parse case.json at " + (dir / "case.json").string() + ": " + c.fault;
        EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
        // The message must also say where in the text the reader stopped.
        EXPECT_NE(r.error().find(" line "), std::string::npos) << r.error();
    }
    // The fault sits in an element of a list, so the check for required fields has to reach nested
    // objects as well.
    write_text(dir / "client.json", "{" + base + R"(,"name":"n","extraFields":[{"key":"k","value":"v"}]})");
    auto client = read_json<ClientRecord>(dir / "client.json", "client.json");
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().find("missing field `label`"), std::string::npos);
}

// A status outside the known set is kept as text, so reading does not fail on it. A party without
// a role reads as having none and is written with an explicit null.
TEST(StudioRecords, OptionalNullsAndUnknownStatusesRead) {
    TempDir dir;
    write_text(dir / "case.json", R"({"schemaVersion":1,"id":"i","number":"","numberSlug":"a","status":"weird",)"
                                  R"("lastJobRunAt":null,"parties":[{"name":"P"}],"createdAt":"t","updatedAt":"t"})");
    auto r = read_json<CaseRecord>(dir / "case.json", "case.json");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, "weird");
    Json out = json::write(*r);
    EXPECT_TRUE(out["lastJobRunAt"].is_null());
    EXPECT_TRUE(out["parties"][0]["role"].is_null());
}

TEST(StudioRecords, FicheCarriesTheClientRecordAndItsOwnKeys) {
    TempDir dir;
    write_text(dir / "f.json", R"({"schemaVersion":1,"id":"i","name":"N","createdAt":"t","updatedAt":"t","folderName":"N"})");
    auto fiche = read_json<VaultClient>(dir / "f.json", "client fiche");
    ASSERT_TRUE(fiche) << fiche.error();
    EXPECT_EQ(fiche->folder_path, "");
    EXPECT_FALSE(fiche->trashed_at);
    EXPECT_FALSE(fiche->archived);
    Json out = json::write(*fiche);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    // The client record gives 16 keys, indexes 0 to 15, and the fiche adds four, 16 to 19. The
    // order matters: the client's keys come first.
    ASSERT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys[15], "lastNewCaseJobRunAt");
    EXPECT_EQ(keys[16], "folderName");
    EXPECT_EQ(keys[19], "archived");

    // The same text without folderName is a full client record, yet no fiche: that key has no
    // default, unlike the folder path checked above.
    write_text(dir / "g.json", R"({"schemaVersion":1,"id":"i","name":"N","createdAt":"t","updatedAt":"t"})");
    auto missing = read_json<VaultClient>(dir / "g.json", "client fiche");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `folderName`"), std::string::npos);
}

TEST(AtomicJsonFiles, WriteCreatesFoldersAndReplacesWhole) {
    TempDir dir;
    auto target = dir / "client" / "cases" / "12345-3-2026" / "case.json";
    // None of the folders between the root and the target exist yet. The 100-character value makes
    // this first file longer than the second, so a write that did not replace the whole file would
    // leave a tail behind.
    ASSERT_TRUE(atomic_write_json_value(dir.path(), target, Json::object({{"a", std::string(100, 'x')}})));
    // What a write killed half way left: a temporary named for a process that is gone.
    std::string const leftover = test::stranded_temporary_name("case.json");
    write_text(target.parent_path() / leftover, "leftover of a killed write");
    // A dotted .tmp name lacks the mark of the application's own temporaries, so the cleanup must
    // leave it alone.
    write_text(target.parent_path() / ".case.json.tmp", "not the application's");
    ASSERT_TRUE(atomic_write_json_value(dir.path(), target, Json::object({{"b", Json::array()}})));
    EXPECT_EQ(read_text(target), "{\n  \"b\": []\n}");
    // The next write into the folder takes it away, and nothing else.
    std::set<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(target.parent_path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{".case.json.tmp", "case.json"}));
}

TEST(AtomicJsonFiles, ReadOfAMissingFileNamesLabelAndPath) {
    TempDir dir;
    auto r = read_json<CaseRecord>(dir / "case.json", "case.json");
    ASSERT_FALSE(r);
    // Finding the text at position 0 means the message starts with it. The system's reason after
    // the colon is left open.
    EXPECT_EQ(r.error().rfind("Failed to read case.json at " + (dir / "case.json").string() + ": ", 0), 0u);
}

TEST(AtomicJsonFiles, AFolderInTheWayFailsTheSave) {
    TempDir dir;
    // A folder with something in it stands where the file should go, so the finished temporary
    // cannot be renamed over it.
    std::filesystem::create_directories(dir / "case.json" / "x");
    auto w = atomic_write_json_value(dir.path(), dir / "case.json", Json::object());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().rfind("Failed to save " + (dir / "case.json").string(), 0), 0u);
}

}  // namespace
}  // namespace ravel::practice
