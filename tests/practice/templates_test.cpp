/*
 * These tests cover templates from their names on disk to the documents made from them, and the
 * numbered history kept for each document. Most build a StudioCabinet, put packages into its
 * _templates folder, call the public functions and then read the resulting docx entries back as
 * text. The package reader is also tested alone, with small limits and with forged size records,
 * because scanning and generating both depend on it to refuse oversized input.
 */
#include <gtest/gtest.h>

#include <optional>

#include "forged_docx.h"
#include "practice/history.h"
#include "practice/templates.h"
#include "practice/zip_package.h"
#include "studio_fixture.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::StudioCabinet;
using test::TempDir;
using test::write_text;

// Gives an entry's bytes, or a marker in angle brackets when the package cannot be read or lacks
// the entry. Failures thus come back as text, and a failed comparison prints the reason.
std::string entry_text(stdfs::path const& docx, std::string const& name) {
    auto entries = read_docx(docx);
    if (!entries) return "<" + entries.error() + ">";
    for (auto const& e : *entries)
        if (e.name == name) return e.bytes;
    return "<missing>";
}

// A package whose placeholder Word split over two runs, with a header,
// a footer and footnotes.
void write_split_template(stdfs::path const& path) {
    // The third value of an entry says whether it is stored without compression. Only the header
    // is, so that a test can check the flag survives generation. The body also holds forms that
    // are not plain placeholders: one with spaces inside, one with a hyphen and one inside an
    // attribute.
    std::vector<ZipEntry> entries = {
        {"[Content_Types].xml", "<Types/>", false},
        {"word/document.xml",
         R"(<w:body><w:p><w:r><w:t>Dear {{client.</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>name}} of {{case.number}}</w:t></w:r></w:p>)"
         R"(<w:p><w:r><w:t>Fee {{ fee }} {{court_fee}} {{client-name}} {{vat}}/{{client.vat}}</w:t></w:r></w:p>)"
         R"(<pic descr="{{client.name}}"/></w:body>)",
         false},
        {"word/header2.xml", "<w:hdr>{{date}}</w:hdr>", true},
        {"word/footer1.xml", "<w:ftr>{{client.notes}}</w:ftr>", false},
        {"word/footnotes.xml", "<w:footnotes>{{client.name}}</w:footnotes>", false},
    };
    ASSERT_TRUE(write_docx(path, entries));
}

// Outer spaces are trimmed, characters such as ":" and "?" are dropped, and .docx is added unless
// it is there in either case. A slash is refused rather than dropped, so a name cannot point
// outside the folder. A row has either out or error set, and the other is null.
TEST(TemplateNames, NormaliseOrRefuse) {
    struct Case {
        char const* in;
        char const* out;
        char const* error;
    };
    Case const cases[] = {
        {"Letter", "Letter.docx", nullptr},
        {"  claim.docx ", "claim.docx", nullptr},
        {"Letter.DOCX", "Letter.DOCX", nullptr},
        {"x:y?.docx", "xy.docx", nullptr},
        {".docx", ".docx", nullptr},
        {"", nullptr, "Template name cannot be empty."},
        {"   ", nullptr, "Template name cannot be empty."},
        {"a/b", nullptr, "Invalid template name."},
        {"/a", nullptr, "Invalid template name."},
        {"..", nullptr, "Invalid template name."},
        {"con", nullptr, "'con' is a reserved name on this system."},
    };
    for (auto const& c : cases) {
        auto r = normalize_template_name(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Listing is also what restores the starter set: a starter template that was deleted is there
// again after the next call.
TEST(Templates, TheStarterSetFollowsTheLocaleAndComesBack) {
    StudioCabinet cab("de-DE");
    auto listed = list_templates(cab.root());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 6u);
    EXPECT_EQ(listed->front().name, "klageerwiderung.docx");
    EXPECT_EQ(entry_text(cab / "_templates" / "mahnung.docx", "word/document.xml").find(
                  "<w:t>MAHNUNG\n\n{{client.name}}\nAktenzeichen: {{case.number}}\n\nNotizen: {{client.notes}}\nDatum: {{date}}</w:t>") !=
                  std::string::npos,
              true);
    auto header = read_docx(cab / "_templates" / "mahnung.docx");
    ASSERT_TRUE(header);
    // The last entry of a starter package is written without compression.
    EXPECT_TRUE(header->back().stored);
    ASSERT_TRUE(delete_template(cab.root(), "mahnung"));
    // The error quotes the name as it was given, with its spaces, not the trimmed form.
    EXPECT_EQ(delete_template(cab.root(), " nope ").error(), "Template ' nope ' was not found.");
    // Four extra entries, of which one counts as a template. The text file, the hidden file and
    // the folder named like a template are passed over, while the upper-case extension is
    // accepted.
    write_text(cab / "_templates" / "notes.txt", "x");
    write_text(cab / "_templates" / ".hidden.docx", "x");
    stdfs::create_directories(cab / "_templates" / "old.docx");
    write_text(cab / "_templates" / "REPORT.DOCX", "x");
    listed = list_templates(cab.root());
    // Six starters, with the deleted one back among them, and REPORT.DOCX make 7.
    ASSERT_EQ(listed->size(), 7u);
    EXPECT_TRUE(stdfs::exists(cab / "_templates" / "mahnung.docx"));
}

TEST(Templates, AddingNeverOverwrites) {
    StudioCabinet cab("generic");
    // Puts claim.docx in place, so that adding "claim" below meets an existing file once the
    // extension is added.
    ASSERT_TRUE(ensure_starter_template(cab.root(), "generic"));
    write_text(cab.dir() / "src.docx", "mine");
    auto added = add_template(cab.root(), cab.dir() / "src.docx", "Letter");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, "Letter.docx");
    EXPECT_EQ(add_template(cab.root(), cab.dir() / "src.docx", "claim").error(),
              "A template named 'claim.docx' already exists.");
    // A folder as the source is refused with its path in the message.
    EXPECT_EQ(add_template(cab.root(), cab.dir().path(), "x").error(),
              "Template source is not a file: " + cab.dir().path().string());
    EXPECT_EQ(add_template(cab.root(), cab.dir() / "src.docx", "  ").error(), "Template name cannot be empty.");
}

TEST(Generation, FillsSplitPlaceholdersInBodyHeaderAndFooterOnly) {
    StudioCabinet cab("generic");
    cab.client("A & B <Ltd>");
    write_split_template(cab / "_templates" / "split.docx");
    auto scan = scan_placeholders(cab.root(), "split");
    ASSERT_TRUE(scan) << scan.error();
    // The names come out sorted and once each, gathered from body, header and footer.
    // "client.name" is found although Word split it over two runs. The forms with inner spaces or
    // a hyphen are not reported.
    EXPECT_EQ(scan->placeholders,
              (std::vector<std::string>{"case.number", "client.name", "client.notes", "client.vat", "court_fee", "date", "vat"}));

    // The first key shows that spaces and braces around a key are stripped. Its value holds "$1"
    // and quotes, which must arrive as plain text, escaped for XML. "client.name" tries to
    // override a built-in value and must lose to the client's real name.
    std::map<std::string, std::string> extra = {{" {{court_fee}} ", "$1 \"q\" 'a'"}, {"client-name", "hyphen"},
                                                {"client.name", "ignored"}, {"vat", "19%"}};
    // A case slug of nothing but spaces counts as no case, so the call succeeds and
    // {{case.number}} stays in the text.
    auto generated = generate_document_at(cab.root(), "A & B <Ltd>", std::string("   "), "split", extra, "2026-03-04");
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->file_name, "2026-03-04 split.docx");
    std::string body = entry_text(generated->path, "word/document.xml");
    // The placeholder began in one run and ended in another. The expected text is a single run,
    // with the value and the rest of the sentence joined in the first.
    EXPECT_NE(body.find("<w:t>Dear A &amp; B &lt;Ltd&gt; of {{case.number}}</w:t></w:r></w:p>"), std::string::npos) << body;
    // A key is filled even if the scan does not report it, as the hyphenated one shows. The value
    // for "vat" fills {{vat}} only; {{client.vat}} is a different key, has no value and stays.
    EXPECT_NE(body.find("$1 &quot;q&quot; &apos;a&apos; hyphen 19%/{{client.vat}}"), std::string::npos) << body;
    EXPECT_NE(body.find("{{ fee }}"), std::string::npos);
    EXPECT_NE(body.find(R"(descr="A &amp; B &lt;Ltd&gt;")"), std::string::npos);
    EXPECT_EQ(entry_text(generated->path, "word/header2.xml"), "<w:hdr>2026-03-04</w:hdr>");
    // The client has no notes, so the placeholder becomes empty text. A known field without a
    // value is filled, unlike one that has no value at all.
    EXPECT_EQ(entry_text(generated->path, "word/footer1.xml"), "<w:ftr></w:ftr>");
    // Footnotes are copied unchanged, even though client.name is known.
    EXPECT_EQ(entry_text(generated->path, "word/footnotes.xml"), "<w:footnotes>{{client.name}}</w:footnotes>");
    auto entries = read_docx(generated->path);
    ASSERT_TRUE(entries);
    // Index 2 is the header, so both the order of the entries and the stored flag carry over from
    // the template.
    EXPECT_TRUE((*entries)[2].stored);

    auto second = generate_document_at(cab.root(), "A & B <Ltd>", std::nullopt, "split", {}, "2026-03-04");
    ASSERT_TRUE(second);
    // The first document keeps its name and the second gets "-2", so generating twice on one day
    // overwrites nothing.
    EXPECT_EQ(second->file_name, "2026-03-04 split-2.docx");
    auto history = list_history(cab.root(), "A & B <Ltd>", "2026-03-04 split.docx");
    ASSERT_TRUE(history) << history.error();
    // Generating a document also saves it as version 1, with the label "generated".
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().file_name, "1-generated.docx");
    EXPECT_EQ(generate_document_at(cab.root(), "Nobody", std::nullopt, "split", {}, "d").error(),
              "Client 'Nobody' was not found in this cabinet.");
}

TEST(Generation, CaseValuesFillTheCaseFields) {
    StudioCabinet cab;
    cab.client("Ana");
    std::string slug = cab.add_case("Ana", "12345/3/2026");
    ASSERT_TRUE(ensure_starter_template(cab.root(), "ro-RO"));
    auto generated = generate_document_at(cab.root(), "Ana", slug, "intampinare", {}, "2026-03-04");
    ASSERT_TRUE(generated) << generated.error();
    // The case was created from a number alone, so nothing stands after "rolul" and "stadiu". The
    // gaps are expected, and no raw placeholder may show there.
    std::string body = entry_text(generated->path, "word/document.xml");
    EXPECT_NE(body.find("Subsemnatul Ana, in dosarul nr. 12345/3/2026, aflat pe rolul , stadiu ."), std::string::npos)
        << body;
}

// The reader must hold to its limits whatever sizes the package records, too small or too large.
// Every refusal names the file and the limit that was passed.
TEST(PackageReading, InflatesAgainstItsLimitsNotTheRecordedSizes) {
    TempDir dir;
    // At most 1024 bytes for one entry and 2048 for the package.
    ZipReadLimits const limits{1024, 2048};
    struct Forgery {
        // The entry whose recorded size is replaced with claimed while its data stays as it is.
        char const* entry;
        std::uint32_t claimed;
    };
    struct Case {
        char const* label;
        std::vector<ZipEntry> entries;
        std::optional<Forgery> forged;
        char const* error;  ///< after "Failed to read docx {path}: "; null when the package reads
    };
    // The limits are inclusive: two entries of 1024 bytes make exactly 2048 and read. Three of 800
    // each fit the entry limit but add up to 2400. A claim of 10 does not hide 65536 real bytes,
    // and a huge claim is refused though the data is tiny. The last entry is stored uncompressed,
    // so the file itself exceeds 2048 bytes, and that is reported ahead of its entry size.
    Case const cases[] = {
        {"entries at both limits", {{"a.xml", std::string(1024, 'a'), false}, {"b.xml", std::string(1024, 'b'), false}},
         std::nullopt, nullptr},
        {"one entry past its limit", {{"word/document.xml", std::string(1025, 'a'), false}}, std::nullopt,
         "entry word/document.xml unpacks to more than 1024 bytes"},
        {"entries past the package limit",
         {{"a.xml", std::string(800, 'a'), false}, {"b.xml", std::string(800, 'b'), false},
          {"c.xml", std::string(800, 'c'), false}},
         std::nullopt, "the package unpacks to more than 2048 bytes"},
        {"a record claiming little for much", {{"word/media/x.bin", std::string(65536, '\0'), false}},
         Forgery{"word/media/x.bin", 10}, "entry word/media/x.bin unpacks to more than 1024 bytes"},
        {"a record claiming gigabytes", {{"word/document.xml", "<w:document/>", false}},
         Forgery{"word/document.xml", 0xF0000000u}, "entry word/document.xml unpacks to more than 1024 bytes"},
        {"a file past the package limit", {{"word/media/x.bin", std::string(3000, 'x'), true}}, std::nullopt,
         "the file is larger than 2048 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row writes over the same file, so the path in the error texts does not change.
        stdfs::path const path = dir / "t.docx";
        if (c.forged)
            test::write_forged_docx(path, c.entries, c.forged->entry, c.forged->claimed);
        else
            ASSERT_TRUE(write_docx(path, c.entries));
        auto read = read_docx(path, limits);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error();
            ASSERT_EQ(read->size(), c.entries.size());
            for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ((*read)[i].bytes, c.entries[i].bytes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), "Failed to read docx " + path.string() + ": " + c.error);
        }
    }
}

// No limits are passed here, so the default of 128 MiB per entry applies. Scanning and generating
// must give the same error, and the refused generation must leave no document in the client's
// folder.
TEST(Generation, ATemplateClaimingGigabytesIsRefusedByName) {
    StudioCabinet cab("generic");
    cab.client("Ana");
    stdfs::path const bomb = cab / "_templates" / "bomb.docx";
    test::write_size_bomb_template(bomb);
    std::string const want =
        "Failed to read docx " + bomb.string() + ": entry word/document.xml unpacks to more than 128 MiB";
    auto scan = scan_placeholders(cab.root(), "bomb");
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), want);
    auto generated = generate_document_at(cab.root(), "Ana", std::nullopt, "bomb", {}, "2026-03-04");
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error(), want);
    EXPECT_FALSE(stdfs::exists(cab / "Ana" / "2026-03-04 bomb.docx"));
}

TEST(History, VersionsAreNumberedSavedAndRestored) {
    StudioCabinet cab("generic");
    cab.client("Ana");
    write_text(cab / "Ana" / "contract.docx", "v1");
    EXPECT_EQ(save_version(cab.root(), "Ana", "missing.docx", "x").error(), "Document 'missing.docx' was not found.");
    EXPECT_EQ(list_history(cab.root(), "Ana", "sub/file.docx").error(), "Invalid document name.");
    EXPECT_EQ(list_history(cab.root(), "Ana", " ").error(), "Document name cannot be empty.");
    auto first = save_version(cab.root(), "Ana", "contract.docx", "Signed copy");
    ASSERT_TRUE(first) << first.error();
    // The file name is the version number, a dash and the cleaned label, with spaces turned into
    // dashes and the document's extension kept.
    EXPECT_EQ(first->file_name, "1-Signed-copy.docx");
    // A label that is empty, reserved or has nothing usable left falls back to "version".
    std::pair<char const*, char const*> const labels[] = {{"", "version"}, {"Final: ok?", "Final-ok"}, {"con", "version"},
                                                           {"...", "version"}};
    for (auto [in, out] : labels) EXPECT_EQ(sanitize_label(in), out) << in;

    write_text(cab / "Ana" / "contract.docx", "v2");
    ASSERT_TRUE(save_version(cab.root(), "Ana", "contract.docx", ""));
    write_text(cab / "Ana" / "contract.docx", "v3");
    // The document holds "v3", which no version has yet. The restore saves it as version 3 before
    // putting "v1" back, so nothing is lost, and it returns the version restored, number 1, not
    // the one just saved.
    auto restored = restore_version(cab.root(), "Ana", "contract.docx", "1");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->n, 1u);
    EXPECT_EQ(read_text(cab / "Ana" / "contract.docx"), "v1");
    auto listed = list_history(cab.root(), "Ana", "contract.docx");
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->back().file_name, "3-before-restore.docx");
    EXPECT_EQ(restore_version(cab.root(), "Ana", "contract.docx", "7").error(), "History version '7' was not found.");
    // The file is deleted behind the history's back, so the version is still listed but has no
    // bytes. That gives another error than a number that was never used.
    stdfs::remove(cab / "Ana" / ".history" / "contract" / "2-version.docx");
    EXPECT_EQ(restore_version(cab.root(), "Ana", "contract.docx", "2").error(), "History file '2-version.docx' is missing.");
    // Still three: the list does not drop the version whose file is gone, and the failed restores
    // added no version of their own.
    EXPECT_EQ(list_history(cab.root(), "Ana", "contract.docx")->size(), 3u);
}

}  // namespace
}  // namespace ravel::practice
