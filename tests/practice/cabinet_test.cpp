/*
 * Exercises the cabinet's naming, creation, listing and client lookup, then the creating, reading
 * and updating of cases and clients. Each test works on a temporary cabinet of its own and checks
 * both the returned value or exact error text and what is left on disk. Several tests are
 * sequences in which a later call relies on the folder, slug or record an earlier one left, so
 * their steps cannot be reordered. The locale given to the fixture matters: the default one
 * enforces the Romanian case number format, while "generic" accepts free text.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "practice/cabinet.h"
#include "practice/cases.h"
#include "practice/updates.h"
#include "practice/vault.h"
#include "studio_fixture.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::StudioCabinet;
using test::TempDir;
using test::write_text;

// Each row sets either out or error; a null out means the name must be refused with that exact
// message.
TEST(SanitizeName, CleansOrRefuses) {
    struct Case {
        char const* in;
        char const* out;
        char const* error;
    };
    // Forbidden characters are dropped, not replaced: "A/B: C?" loses three and becomes "AB C".
    // Reserved names are compared without regard to case and without the extension, so "con.txt"
    // is refused, but only as a whole, so "COM10" and "CONSTANTA" pass. The literal "a\x01"
    // "b\x7f" is split because a hex escape would otherwise take in the following "b" as another
    // digit.
    Case const cases[] = {
        {"  Maria Tudor  ", "Maria Tudor", nullptr},
        {"A/B: C?", "AB C", nullptr},
        {"Dosar 12...", "Dosar 12", nullptr},
        {"COM10", "COM10", nullptr},
        {"CONSTANTA", "CONSTANTA", nullptr},
        {"a\x01" "b\x7f", "ab", nullptr},
        {"con.txt", nullptr, "'con.txt' is a reserved name on this system."},
        {"Com1", nullptr, "'Com1' is a reserved name on this system."},
        {". .", nullptr, "Name is not a valid folder name."},
        {"...", nullptr, "Name is empty after removing invalid characters."},
        {"///", nullptr, "Name is empty after removing invalid characters."},
    };
    for (auto const& c : cases) {
        auto r = sanitize_name(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Cabinet, CreationRefusesOccupiedFoldersAndBadLocales) {
    TempDir dir;
    // The locale must match in case too, and it is checked before anything is created: not even
    // the parent folder may appear.
    auto bad = create_cabinet(dir / "p", "X", "ro-ro");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(stdfs::exists(dir / "p"));
    // Even a lone empty system file makes the folder count as occupied.
    write_text(dir / "p" / "Busy" / ".DS_Store", "");
    auto busy = create_cabinet(dir / "p", "Busy", "generic");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Folder " + (dir / "p" / "Busy").string() + " already exists and is not empty.");
    // Missing parents are created. The display name is only trimmed and keeps its colon, while the
    // folder name is sanitised to "Cabinet Marin".
    auto load = create_cabinet(dir / "new" / "parent", "  Cabinet: Marin ", "ro-RO");
    ASSERT_TRUE(load) << load.error();
    EXPECT_EQ(load->cabinet.name, "Cabinet: Marin");
    EXPECT_EQ(load->root, (dir / "new" / "parent" / "Cabinet Marin").string());
    EXPECT_TRUE(stdfs::is_directory(dir / "new" / "parent" / "Cabinet Marin" / "Ravelthorn" / "research"));
    // The name differs from the first one but leads to the same folder, and a cabinet found there
    // gets its own message instead of the "not empty" one.
    auto again = create_cabinet(dir / "new" / "parent", "Cabinet Marin", "ro-RO");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A cabinet already exists at " + load->root + ".");
}

TEST(Cabinet, PortalUrlIsCheckedAndStoredTrimmed) {
    StudioCabinet cab;
    auto set = update_cabinet_portal(cab.root(), "  https://127.0.0.1:9/q  ");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->portal_url, "https://127.0.0.1:9/q");
    auto bad = update_cabinet_portal(cab.root(), "ftp://x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Portal URL must start with http:// or https://");
    // Read back from disk: the refused address has not replaced the stored one.
    EXPECT_EQ(load_cabinet_record(cab.root())->portal_url, "https://127.0.0.1:9/q");
    // A blank address is not an error; it clears the setting.
    EXPECT_FALSE(update_cabinet_portal(cab.root(), "   ")->portal_url);
}

TEST(Cabinet, ListingSkipsReservedEntriesCountsCasesAndAddsVaultOnlyClients) {
    StudioCabinet cab("generic");
    cab.client("bogdan");
    cab.client("Ana");
    std::string stefan = cab.client("Ștefan");
    cab.add_case("Ana", "1/2/2025");
    std::string broken = cab.add_case("Ana", "7/7/2025");
    // A case whose record cannot be parsed still counts, so Ana is expected to have 2 cases.
    write_text(cab / "Ana" / "cases" / broken / "case.json", "{not json");
    for (auto name : {"_templates", ".hidden", "RAVELTHORN", "plain"}) stdfs::create_directories(cab / name);
    // With a client record inside, only its reserved name, matched without regard to case, keeps
    // this folder out of the list. "plain" has no record and is left out for that reason.
    write_text(cab / "RAVELTHORN" / "client.json", "{}");
    write_text(cab / "file.txt", "x");
    // A fiche for a folder elsewhere, and one that only differs in case from a client folder.
    ClientRecord far{1, "id", "Zed", {}, {}, "", "", "", "", {}, "t", "t"};
    // "Zed" has no folder in the cabinet, so its fiche adds a client. "ANA" matches the folder
    // "Ana" when case is ignored, so its fiche must not add a second one. Three folders and one
    // fiche give the 4 entries expected below.
    ASSERT_TRUE(save_client_fiche(cab.root(), "Zed", far, "/elsewhere/Zed"));
    ASSERT_TRUE(set_archived(cab.root(), "Zed", true));
    ASSERT_TRUE(save_client_fiche(cab.root(), "ANA", far, ""));

    auto clients = list_clients(cab.root());
    ASSERT_TRUE(clients) << clients.error();
    ASSERT_EQ(clients->size(), 4u);
    // The order ignores ASCII case, putting "Ana" before "bogdan", and mixes fiche-only clients in
    // with the rest. "Ștefan" comes after "Zed" because its first letter is not ASCII.
    EXPECT_EQ((*clients)[0].name, "Ana");
    EXPECT_EQ((*clients)[0].case_count, 2u);
    EXPECT_EQ((*clients)[1].name, "bogdan");
    EXPECT_EQ((*clients)[2].name, "Zed");
    EXPECT_TRUE((*clients)[2].archived);
    EXPECT_EQ((*clients)[3].folder_name, stefan);
}

TEST(Cabinet, ClientsResolveByNameOrFolderAndGainAFiche) {
    StudioCabinet cab;
    stdfs::create_directories(cab / "Maria Tudor - dosare");
    write_text(cab / "Maria Tudor - dosare" / "client.json",
               R"({"schemaVersion":1,"id":"i","name":"Maria Tudor","createdAt":"t","updatedAt":"t"})");
    write_text(cab / "Maria Tudor - dosare" / "letter.docx", "x");
    write_text(cab / "Maria Tudor - dosare" / ".hidden", "x");
    stdfs::create_directories(cab / "Maria Tudor - dosare" / ".history");
    // The folder name differs from the client's name here, so the match must come from the name in
    // client.json, again ignoring case.
    EXPECT_EQ(resolve_client_folder(cab.root(), "maria tudor"), "Maria Tudor - dosare");
    auto missing = resolve_client_folder(cab.root(), "Nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Client 'Nobody' was not found in this cabinet.");

    auto detail = get_client(cab.root(), "maria tudor");
    ASSERT_TRUE(detail) << detail.error();
    // Of the four entries in the folder only the letter is a document; the client record and the
    // dotted names are left out.
    ASSERT_EQ(detail->documents.size(), 1u);
    EXPECT_EQ(detail->documents[0].name, "letter.docx");
    // No step above saves a fiche explicitly: looking the client up is enough to create it, filed
    // under the folder name.
    EXPECT_TRUE(stdfs::exists(fiche_path(cab.root(), "Maria Tudor - dosare")));
}

TEST(Cases, NumbersMakeFoldersAndDraftsGetTheirOwn) {
    StudioCabinet cab;
    cab.client("Ana");
    // The number is trimmed and kept with its slashes; the slug turns them into hyphens to give a
    // single folder name.
    auto open = create_case(cab.root(), "Ana", " 12345/3/2026 ");
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->number, "12345/3/2026");
    EXPECT_EQ(open->number_slug, "12345-3-2026");
    EXPECT_EQ(open->status, "open");
    EXPECT_TRUE(stdfs::is_directory(cab / "Ana" / "cases" / "12345-3-2026" / "documents"));
    auto again = create_case(cab.root(), "Ana", "12345/3/2026");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A case folder named '12345-3-2026' already exists.");
    auto bad = create_case(cab.root(), "Ana", "123/2026");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid Romanian case number '123/2026'. Expected format like 12345/3/2026.");
    // A blank number makes a draft instead of failing the format check. Its slug is "draft-" plus
    // 8 more characters, 14 in all.
    auto draft = create_case(cab.root(), "Ana", "  ");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->status, "draft");
    EXPECT_EQ(draft->number, "");
    ASSERT_EQ(draft->number_slug.size(), 14u);
    EXPECT_EQ(draft->number_slug.substr(0, 6), "draft-");
    auto listed = list_cases(cab.root(), "Ana");
    ASSERT_TRUE(listed);
    // The open case and the draft; the two refused attempts left no case behind.
    EXPECT_EQ(listed->size(), 2u);
}

// A slug names one folder under "cases": nothing outside the cabinet is read
// or written through it.
TEST(Cases, SlugsNeverLeaveTheCasesFolder) {
    StudioCabinet cab("generic");
    cab.client("Ana");
    // A valid record is planted outside the cases folder, so a slug that climbed out could find
    // something to read and would not fail merely for lack of a file.
    write_text(cab.dir() / "case.json", R"({"schemaVersion":1,"id":"i","number":"","numberSlug":"x","status":"open","createdAt":"t","updatedAt":"t"})");
    // Covers climbing paths, both kinds of separator, and "." and "", which would name the cases
    // folder itself. All get the same answer as a slug that does not exist.
    for (auto slug : {"../../../case.json/..", "../../..", "..", ".", "", "a/b", "a\\b"}) {
        auto got = get_case(cab.root(), "Ana", slug);
        ASSERT_FALSE(got) << slug;
        EXPECT_EQ(got.error(), std::string("Case '") + slug + "' was not found.");
        // The patch is empty, so the refusal can only come from the slug.
        auto upd = update_case(cab.root(), "Ana", slug, CasePatch{});
        ASSERT_FALSE(upd) << slug;
        EXPECT_EQ(upd.error(), std::string("Case '") + slug + "' was not found.");
    }
    // Creation derives the folder from the number, so it needs its own check; " .. " shows that
    // surrounding spaces do not get the name through.
    for (auto number : {"..", ".", " .. "}) {
        auto c = create_case(cab.root(), "Ana", std::string(number));
        ASSERT_FALSE(c) << number;
        EXPECT_EQ(c.error(), "Case number is not a valid folder name.");
    }
}

TEST(Cases, KnownNumbersAreTrimmedAndDistinct) {
    StudioCabinet cab("generic");
    cab.client("A");
    cab.client("B");
    cab.add_case("A", " 1/2/2025 x");
    cab.add_case("B", "1/2/2025 x");
    // A case without a number must not add an empty entry to the set.
    cab.add_case("B", std::nullopt);
    auto known = list_known_case_numbers(cab.root());
    ASSERT_TRUE(known) << known.error();
    EXPECT_EQ(*known, (std::set<std::string>{"1/2/2025 x"}));
}

TEST(CaseUpdates, TheNumberDrivesStatusAndFolder) {
    StudioCabinet cab;
    cab.client("Ana");
    std::string draft = cab.add_case("Ana", std::nullopt);
    // This file shows later that the folder was moved with its contents and not created anew.
    write_text(cab / "Ana" / "cases" / draft / "documents" / "note.txt", "kept");

    CasePatch give;
    // Giving a draft a number opens it and renames its folder, so the following calls must use the
    // new slug.
    give.number = " 123/4/2025 ";
    give.stage = "  Fond ";
    // A blank optional field ends up absent, not stored as spaces.
    give.court = "   ";
    auto opened = update_case(cab.root(), "Ana", draft, give);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->status, "open");
    EXPECT_EQ(opened->number_slug, "123-4-2025");
    EXPECT_EQ(opened->stage, "Fond");
    EXPECT_FALSE(opened->court);
    EXPECT_EQ(read_text(cab / "Ana" / "cases" / "123-4-2025" / "documents" / "note.txt"), "kept");
    EXPECT_FALSE(stdfs::exists(cab / "Ana" / "cases" / draft));

    CasePatch clear;
    // Clearing the number makes the case a draft again but does not rename the folder: the slug
    // stays "123-4-2025".
    clear.number = "  ";
    auto back = update_case(cab.root(), "Ana", "123-4-2025", clear);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, "draft");
    EXPECT_EQ(back->number_slug, "123-4-2025");

    CasePatch status;
    // Status values are matched exactly, so the capital letter alone is enough for a refusal.
    status.status = "Open";
    auto refused = update_case(cab.root(), "Ana", "123-4-2025", status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid case status 'Open'. Expected draft, open, or closed.");

    // The new number would move the case onto this folder, so the update must fail and not merge
    // the two.
    cab.add_case("Ana", "9/9/2025");
    CasePatch clash;
    clash.number = "9/9/2025";
    auto taken = update_case(cab.root(), "Ana", "123-4-2025", clash);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "A case folder named '9-9-2025' already exists.");
}

TEST(ClientUpdates, AVaultOnlyClientStaysInTheVaultAndLosesItsArchive) {
    StudioCabinet cab;
    ClientRecord record{1, "id", "Far", {}, {}, "", "", "", "", {}, "t", "t"};
    // Only a fiche is saved, so this client has no folder in the cabinet.
    ASSERT_TRUE(save_client_fiche(cab.root(), "Far", record, ""));
    ASSERT_TRUE(set_archived(cab.root(), "Far", true));
    ClientPatch patch;
    patch.notes = "  spaced  ";
    // The name is trimmed, whereas the notes are kept exactly as typed.
    patch.name = "  Far Away ";
    auto detail = update_client(cab.root(), "Far", patch);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->client.name, "Far Away");
    EXPECT_EQ(detail->client.notes, "  spaced  ");
    // Renaming changes the record only; the path and the fiche are still keyed by "Far", and no
    // client folder is created.
    EXPECT_EQ(detail->folder_path, (cab / "Far").string());
    EXPECT_FALSE(stdfs::exists(cab / "Far" / "client.json"));
    auto fiche = read_fiche(cab.root(), "Far");
    ASSERT_TRUE(fiche && *fiche);
    // Editing an archived client brings it back from the archive, though the patch does not
    // mention it.
    EXPECT_FALSE((*fiche)->archived);
    EXPECT_EQ((*fiche)->client.name, "Far Away");

    ClientPatch blank;
    // Unlike a case's optional fields, a blank name is refused and not treated as a request to
    // clear it.
    blank.name = "  ";
    auto refused = update_client(cab.root(), "Far", blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Client name cannot be empty.");
}

}  // namespace
}  // namespace ravel::practice
