/*
 * Keeps a cabinet's Word templates in _templates and fills them in to make client documents.
 * Template names pass through normalize_template_name before they become a path, so adding,
 * deleting, scanning and generating agree on which file a name means. generate_document_at
 * collects client, case and date values with build_replacements, has rewrite_entries put them into
 * the XML parts that is_merge_xml accepts, writes the result into the client's folder and then
 * saves a version of it. scan_placeholders looks at the same parts, and the starter templates are
 * built here from plain text, with no template file to ship.
 */
#include "practice/templates.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
#include "practice/cases.h"
#include "practice/history.h"
#include "practice/patterns.h"
#include "practice/vault.h"

namespace ravel::json {

template <>
struct RecordSpec<practice::TemplateInfo> {
    using R = practice::TemplateInfo;
    static constexpr std::string_view name = "TemplateInfo";
    static constexpr FieldSpec fields[] = {required<&R::name>("name"), required<&R::path>("path")};
};

template <>
struct RecordSpec<practice::PlaceholderScan> {
    using R = practice::PlaceholderScan;
    static constexpr std::string_view name = "PlaceholderScan";
    static constexpr FieldSpec fields[] = {required<&R::name>("name"), required<&R::placeholders>("placeholders")};
};

// The JSON key is fileName although the member is file_name: whoever reads the JSON depends on the
// quoted key, not on the member's name.
template <>
struct RecordSpec<practice::GeneratedDocument> {
    using R = practice::GeneratedDocument;
    static constexpr std::string_view name = "GeneratedDocument";
    static constexpr FieldSpec fields[] = {required<&R::path>("path"), required<&R::file_name>("fileName")};
};

}  // namespace ravel::json

// These follow the specs above because a template specialisation has to be declared before the
// first use that would instantiate it.
RAVEL_JSON_DEFINE_RECORD(ravel::practice::TemplateInfo)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::PlaceholderScan)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::GeneratedDocument)

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// Group 1 is the bare name: {{client.name}} yields client.name. Spaces are not in the class, so {{
// client.name }} is not a match.
constexpr std::string_view kPlaceholderPattern = R"(\{\{([A-Za-z0-9_.]+)\}\})";

// The views point at string literals, which live as long as the program, so nothing here owns its
// text.
struct StarterTemplate {
    std::string_view file;
    std::string_view title;
    std::vector<std::string_view> body;
};

// One language's starters, with the two closing lines that each of its templates shares.
struct StarterSet {
    std::string_view notes_line;
    std::string_view date_line;
    std::vector<StarterTemplate> templates;
};

// The locale must match exactly: ro-RO and de-DE have their own sets, and any other value, such as
// de-AT or an empty one, gets the English set. The sets are built on the first call and live until
// the program ends, so the returned reference stays valid. File names decide whether a starter is
// already present; renaming one here makes ensure_starter_template write the new name beside the
// old file.
StarterSet const& starter_set(std::string_view locale) {
    static StarterSet const english{
        "Notes: {{client.notes}}",
        "Date: {{date}}",
        {
            {"claim.docx", "STATEMENT OF CLAIM",
             {"Client: {{client.name}}", "Case: {{case.number}}", "Court: {{case.court}}"}},
            {"response.docx", "RESPONSE",
             {"Client: {{client.name}}", "Case: {{case.number}}", "Court: {{case.court}}", "Stage: {{case.stage}}"}},
            {"closing-submissions.docx", "CLOSING SUBMISSIONS", {"Client: {{client.name}}", "Case: {{case.number}}"}},
            {"notice.docx", "FORMAL NOTICE", {"Client: {{client.name}}", "Case: {{case.number}}"}},
            {"adjournment.docx", "ADJOURNMENT REQUEST",
             {"Client: {{client.name}}", "Case: {{case.number}}", "Court: {{case.court}}"}},
            {"engagement-letter.docx", "ENGAGEMENT LETTER", {"Client: {{client.name}}"}},
        }};
    static StarterSet const romanian{
        "Note: {{client.notes}}",
        "Data: {{date}}",
        {
            {"cerere-chemare-judecata.docx", "CERERE DE CHEMARE IN JUDECATA",
             {"Subsemnatul {{client.name}}, formulez prezenta cerere in dosarul nr. {{case.number}}, aflat pe rolul "
              "{{case.court}}, stadiu {{case.stage}}."}},
            {"intampinare.docx", "INTAMPINARE",
             {"Subsemnatul {{client.name}}, in dosarul nr. {{case.number}}, aflat pe rolul {{case.court}}, stadiu "
              "{{case.stage}}."}},
            {"concluzii-scrise.docx", "CONCLUZII SCRISE",
             {"Pentru {{client.name}}, in dosarul nr. {{case.number}}, {{case.court}}, stadiu {{case.stage}}."}},
            {"notificare.docx", "NOTIFICARE / SOMATIE",
             {"Subsemnatul {{client.name}} va notific in temeiul dosarului nr. {{case.number}}."}},
            {"cerere-amanare.docx", "CERERE DE AMANARE",
             {"Pentru {{client.name}}, dosarul nr. {{case.number}}, {{case.court}}, stadiu {{case.stage}}, solicitam "
              "acordarea unui nou termen."}},
            {"contract-asistenta-juridica.docx", "CONTRACT DE ASISTENTA JURIDICA", {"Intre cabinet si {{client.name}}."}},
        }};
    static StarterSet const german{
        "Notizen: {{client.notes}}",
        "Datum: {{date}}",
        {
            {"klageschrift.docx", "KLAGESCHRIFT",
             {"{{client.name}}", "Aktenzeichen: {{case.number}}", "Gericht: {{case.court}}", "Stand: {{case.stage}}"}},
            {"klageerwiderung.docx", "KLAGEEWIDERUNG",
             {"{{client.name}}", "Aktenzeichen: {{case.number}}", "Gericht: {{case.court}}", "Stand: {{case.stage}}"}},
            {"schriftsatz.docx", "SCHRIFTSATZ", {"{{client.name}}", "Aktenzeichen: {{case.number}}"}},
            {"mahnung.docx", "MAHNUNG", {"{{client.name}}", "Aktenzeichen: {{case.number}}"}},
            {"terminsverlegung.docx", "ANTRAG AUF TERMINSVERLEGUNG",
             {"{{client.name}}", "Aktenzeichen: {{case.number}}", "Gericht: {{case.court}}"}},
            {"mandatsvertrag.docx", "MANDATSVERTRAG", {"Mandant: {{client.name}}"}},
        }};
    if (locale == "ro-RO") return romanian;
    if (locale == "de-DE") return german;
    return english;
}

std::string starter_text(StarterSet const& set, StarterTemplate const& t) {
    std::string out(t.title);
    out += "\n";
    for (auto line : t.body) {
        out += "\n";
        out += line;
    }
    out += "\n\n";
    out += set.notes_line;
    out += "\n";
    out += set.date_line;
    return out;
}

// Each line is preceded by a line break, so the XML declaration stays at the very start, where XML
// requires it, and the part ends without a trailing break.
std::string xml_part(std::initializer_list<std::string_view> lines) {
    std::string out(kXmlDeclaration);
    for (auto line : lines) {
        out += "\n";
        out += line;
    }
    return out;
}

// A minimal Word package: one paragraph of text in the body and the date in
// the page header.
std::vector<ZipEntry> minimal_docx_entries(std::string_view text) {
    // The parts refer to each other by name: the content types list document.xml and header1.xml,
    // and the root relationships lead to the document. Renaming a part means changing each of
    // these places.
    std::vector<ZipEntry> entries;
    entries.push_back(ZipEntry{
        "[Content_Types].xml",
        xml_part({R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)",
                  R"(  <Default Extension="xml" ContentType="application/xml"/>)",
                  R"(  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)",
                  R"(  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)",
                  R"(  <Override PartName="/word/header1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"/>)",
                  "</Types>"}),
        false});
    entries.push_back(ZipEntry{
        "_rels/.rels",
        xml_part({R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)",
                  R"(  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)",
                  "</Relationships>"}),
        false});
    // The text goes in as it stands, so it has to be ready for use as XML content already.
    std::string paragraph = "    <w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>";
    entries.push_back(ZipEntry{
        "word/document.xml",
        xml_part({R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)",
                  "  <w:body>", paragraph, "    <w:sectPr>",
                  R"(      <w:headerReference w:type="default" r:id="rIdHeader1"/>)", "    </w:sectPr>", "  </w:body>",
                  "</w:document>"}),
        false});
    // rIdHeader1 must equal the id in the document's headerReference, and the target is relative
    // to the word folder; together they tie the header to the page.
    entries.push_back(ZipEntry{
        "word/_rels/document.xml.rels",
        xml_part({R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)",
                  R"(  <Relationship Id="rIdHeader1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header1.xml"/>)",
                  "</Relationships>"}),
        false});
    // The name begins with word/header, so is_merge_xml accepts the part and its {{date}} is
    // filled like one in the body.
    entries.push_back(ZipEntry{
        "word/header1.xml",
        xml_part({R"(<w:hdr xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)",
                  "  <w:p><w:r><w:t>{{date}}</w:t></w:r></w:p>", "</w:hdr>"}),
        true});
    return entries;
}

// A link counts as present even when its target is gone, because the link itself is looked at. A
// status that cannot be read counts as absent, since the error code is dropped.
bool exists_no_follow(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec));
}

// The extension is compared without regard to case, so Claim.DOCX counts; names that start with a
// dot are left out.
bool is_template_file_name(std::string const& name) {
    return !name.starts_with('.') && to_lower_ascii(name).ends_with(".docx");
}

// The cabinet's _templates folder, created when missing, never through a link.
Outcome<DirHandle> make_templates_dir(stdfs::path const& root) {
    auto dir = cabinet_folder(root, "_templates", Missing::Create);
    if (!dir) return std::unexpected(fmt::format("Failed to create _templates: {}", dir.error().text()));
    return std::move(*dir);
}

// The token as a pattern that lets any run of tags stand between two of its
// characters.
std::string split_pattern(std::string_view token) {
    // Word may break a token into several runs, as in {{da</w:t></w:r><w:r><w:t>te}}; the pattern
    // for {{date}} still matches that, tags included. Characters are escaped because braces and
    // dots have a meaning of their own in patterns.
    std::string out;
    for (std::size_t i = 0; i < token.size();) {
        // Steps by code point, not by byte, so that no tag run is allowed inside a multi-byte
        // character.
        CodePoint cp = code_point_at(token, i);
        if (i > 0) out += "(?:<[^>]+>)*";
        out += patterns::escape(token.substr(i, cp.length));
        i += cp.length;
    }
    return out;
}

std::string clean_extra_key(std::string_view key) {
    // Lets callers give a key bare or as a token: ref, {{ref}} and {{ ref }} all become ref. The
    // second trim removes the spaces that stood inside the braces.
    std::string_view k = trim(key);
    while (k.starts_with("{{")) k.remove_prefix(2);
    while (k.ends_with("}}")) k.remove_suffix(2);
    return std::string(trim(k));
}

}  // namespace

// Turns what the user typed into one file name ending in .docx. Trailing slashes are dropped, so
// claim/ becomes claim.docx, while a/b, a lone slash, . and .. are refused, which keeps the result
// directly inside _templates.
Outcome<std::string> normalize_template_name(std::string_view name) {
    std::string_view trimmed = trim(name);
    if (trimmed.empty()) return std::unexpected(std::string("Template name cannot be empty."));
    std::string_view component = trimmed;
    while (component.size() > 1 && component.ends_with('/')) component.remove_suffix(1);
    if (component.find('/') != std::string_view::npos || component == "." || component == "..")
        return std::unexpected(std::string("Invalid template name."));
    // Runs after the path checks, so a slash is refused with an error and does not reach the name
    // cleaning.
    auto clean = sanitize_name(component);
    if (!clean) return clean;
    // The lower-case copy serves only the comparison: a clean name of Claim.DOCX is returned in
    // its own spelling, and claim.doc becomes claim.doc.docx.
    std::string lower = to_lower_ascii(*clean);
    if (lower.size() > 4 && lower.ends_with(".docx")) return clean;
    return *clean + ".docx";
}

// Builds the path only; whether a file stands there is for the caller to check.
Outcome<stdfs::path> template_path(stdfs::path const& root, std::string_view name) {
    auto normal = normalize_template_name(name);
    if (!normal) return std::unexpected(std::move(normal.error()));
    return root / "_templates" / *normal;
}

Outcome<std::vector<TemplateInfo>> list_templates(stdfs::path const& root) {
    // Listing also writes: starters missing from a cabinet are put in place first, so a deleted
    // starter is back at the next listing. A failure here is ignored, and the templates that do
    // exist are still listed. Without a readable cabinet record no starter is written.
    if (auto cabinet = load_cabinet_record(root)) (void)ensure_starter_template(root, cabinet->practice_locale);
    stdfs::path dir = root / "_templates";
    std::vector<TemplateInfo> out;
    // Reached with no folder when the starter step was skipped or failed; the new folder is empty,
    // so the list is too.
    if (!path_found(dir)) {
        if (auto r = make_templates_dir(root); !r) return std::unexpected(r.error());
        return out;
    }
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list templates in {}: {}", path_text(dir), os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A separate code for the entry's own status: an entry that cannot be examined is skipped
        // and does not fail the listing.
        std::error_code fec;
        if (!it->is_regular_file(fec) || !is_template_file_name(name)) continue;
        // The shown name is made valid UTF-8 and may differ from the raw bytes of the file name.
        out.push_back(TemplateInfo{utf8_lossy(name), path_text(it->path())});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done; only this check tells a broken listing from a complete one.
    if (ec) return std::unexpected(fmt::format("Failed to read template entry: {}", os_error_text(ec)));
    sort_by_lower(out, [](TemplateInfo const& t) -> std::string const& { return t.name; });
    return out;
}

Outcome<TemplateInfo> add_template(stdfs::path const& root, stdfs::path const& source, std::string_view name) {
    std::error_code ec;
    if (!stdfs::is_regular_file(source, ec))
        return std::unexpected(fmt::format("Template source is not a file: {}", path_text(source)));
    auto normal = normalize_template_name(name);
    if (!normal) return std::unexpected(std::move(normal.error()));
    auto dir = make_templates_dir(root);
    if (!dir) return std::unexpected(dir.error());
    // A copy an earlier call was killed in goes first.
    (void)sweep_stranded_temporaries(*dir);
    stdfs::path target = root / "_templates" / *normal;
    // Shared by the early check and by the copy that finds the name taken, so both give the same
    // message.
    auto exists = [&] { return std::unexpected(fmt::format("A template named '{}' already exists.", *normal)); };
    // Spares the copy in the ordinary case; a file that appears after this point is caught by the
    // EEXIST test below.
    if (exists_no_follow(target)) return exists();
    // The source is the user's file and is followed to the file it names.
    // The copy is made under a temporary name in _templates and moved to the
    // template's name only once whole and only while nothing stands there:
    // what appeared meanwhile is never overwritten, and a killed copy leaves
    // no template behind.
    stdfs::path const real = stdfs::canonical(source, ec);
    if (ec) return std::unexpected(fmt::format("Failed to copy template: {}", os_error_text(ec)));
    auto from = DirHandle::open(real.parent_path());
    auto copied = from ? from->place_copy(real.filename().native(), *dir, *normal)
                       : std::unexpected(std::move(from.error()));
    // Only an EEXIST on the template's own name means that the name is taken. The same code on
    // another path is reported as a failed copy.
    if (!copied && copied.error().is(EEXIST) && copied.error().path == dir->path() / *normal) return exists();
    if (!copied) return std::unexpected(fmt::format("Failed to copy template: {}", copied.error().text()));
    // Returns the normalised name, so a caller that passed claim learns that the template is
    // claim.docx.
    return TemplateInfo{*normal, path_text(target)};
}

Outcome<void> delete_template(stdfs::path const& root, std::string_view name) {
    auto path = template_path(root, name);
    if (!path) return std::unexpected(std::move(path.error()));
    // The link itself is looked at, so a link whose target is gone can still be deleted.
    if (!exists_no_follow(*path)) return std::unexpected(fmt::format("Template '{}' was not found.", name));
    // Removed inside _templates, never through a link (a link there goes itself).
    auto dir = cabinet_folder(root, "_templates");
    // A _templates folder that cannot be reached takes the same error route as a removal that
    // failed.
    auto removed = dir ? dir->remove_file(path->filename().native()) : std::unexpected(std::move(dir.error()));
    if (!removed) return std::unexpected(fmt::format("Failed to delete template: {}", removed.error().text()));
    return {};
}

Outcome<void> ensure_starter_template(stdfs::path const& root, std::string_view locale) {
    auto dir = make_templates_dir(root);
    if (!dir) return std::unexpected(dir.error());
    // An existing starter is left alone whatever it holds, so a changed locale adds the other
    // language's files beside those already there.
    StarterSet const& set = starter_set(locale);
    for (auto const& t : set.templates) {
        // Whatever stands there, a link included, is the user's and stays.
        if (auto kind = dir->entry_kind(t.file); kind && *kind) continue;
        // An entry whose kind could not be read comes here as well; Keep covers that case and a
        // file that appeared since the check. The first failed write ends the loop, leaving
        // earlier starters in place.
        if (auto w = write_docx(*dir, t.file, minimal_docx_entries(starter_text(set, t)), ExistingTarget::Keep); !w)
            return w;
    }
    return {};
}

// The whole text becomes the single body paragraph, and the page header still carries {{date}} as
// a placeholder.
Outcome<void> write_minimal_docx(stdfs::path const& path, std::string_view text) {
    return write_docx(path, minimal_docx_entries(text));
}

// Selects the parts where placeholders count: the main document, headers and footers.
// word/header2.xml passes; word/styles.xml and word/footnotes.xml do not. Backslashes are turned
// first, since some archives store their names with them. Scanning and filling both ask this
// function, so a change here alters both alike.
bool is_merge_xml(std::string_view raw) {
    std::string name(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name == "word/document.xml") return true;
    if (!name.ends_with(".xml")) return false;
    return name.starts_with("word/header") || name.starts_with("word/footer");
}

Outcome<PlaceholderScan> scan_placeholders(stdfs::path const& root, std::string_view name) {
    auto path = template_path(root, name);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!exists_no_follow(*path)) return std::unexpected(fmt::format("Template '{}' was not found.", name));
    auto entries = read_docx(*path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // The set drops repeats and gives the names in sorted order.
    std::set<std::string> found;
    for (auto const& e : *entries) {
        if (!is_merge_xml(e.name) || !is_valid_utf8(e.bytes)) continue;
        // Without the tags a token split over several runs reads as one piece. If the pattern
        // fails, the raw bytes stand in.
        std::string tag_free = patterns::replace_all("<[^>]+>", 0, e.bytes, "").value_or(e.bytes);
        // Both forms are searched: the tag-free one finds split tokens, the raw one those inside
        // attributes, which vanish with their tags. The cast gives both list elements the same
        // pointer type.
        for (std::string const* text : {&e.bytes, static_cast<std::string const*>(&tag_free)})
            if (auto names = patterns::find_all(kPlaceholderPattern, 0, *text, 1))
                found.insert(names->begin(), names->end());
    }
    return PlaceholderScan{path->filename().string(), std::vector<std::string>(found.begin(), found.end())};
}

// Later assignments win, so the order is the precedence: caller's extras, the client's own fields,
// its extra fields, the case, then the date. An extra field with the key name therefore replaces
// client.name, while none can replace date.
Replacements build_replacements(std::map<std::string, std::string> const& extra, ClientDetail const& client,
                                std::optional<CaseRecord> const& case_record, std::string_view date) {
    Replacements map;
    for (auto const& [key, value] : extra) map[clean_extra_key(key)] = value;
    ClientRecord const& c = client.client;
    map["client.name"] = c.name;
    map["client.notes"] = c.notes;
    map["client.phone"] = c.phone;
    map["client.email"] = c.email;
    map["client.address"] = c.address;
    for (auto const& field : c.extra_fields) {
        std::string key(trim(field.key));
        // A blank key would otherwise make an entry called client. with nothing after the dot.
        if (key.empty()) continue;
        // Each extra field can be reached both ways: with the key iban, {{client.iban}} and
        // {{iban}} give the same value.
        map["client." + key] = field.value;
        map[key] = field.value;
    }
    // Without a case these keys are not set here, so their tokens stay in the document unless an
    // extra supplies them. With a case, an absent court or stage becomes empty text and its token
    // disappears.
    if (case_record) {
        map["case.number"] = case_record->number;
        map["case.court"] = case_record->court.value_or("");
        map["case.stage"] = case_record->stage.value_or("");
    }
    map["date"] = std::string(date);
    return map;
}

std::string apply_replacements(std::string text, Replacements const& map) {
    std::vector<Replacements::value_type const*> keys;
    for (auto const& entry : map) keys.push_back(&entry);
    // Longer keys go first, and the order shows when a value holds a token itself: {{date}} inside
    // client.notes is still filled, as 12 characters come before 4. Equal lengths keep the order
    // of the map, so the result is repeatable.
    std::stable_sort(keys.begin(), keys.end(), [](auto const* a, auto const* b) { return a->first.size() > b->first.size(); });
    for (auto const* entry : keys) {
        std::string token = "{{" + entry->first + "}}";
        // The value lands inside XML, so Smith & Co has to go in as Smith &amp; Co or the part
        // would no longer parse.
        std::string value = patterns::xml_escape(entry->second);
        text = patterns::replace_text(text, token, value);
        // The second pass catches tokens split by tags; if the pattern fails, the result of the
        // plain pass stands.
        if (auto split = patterns::replace_all(split_pattern(token), 0, text, value)) text = std::move(*split);
    }
    return text;
}

std::vector<ZipEntry> rewrite_entries(std::vector<ZipEntry> entries, Replacements const& map) {
    // Entries that are not merge parts, or are not valid UTF-8, pass through unchanged and in
    // their old place.
    for (auto& e : entries)
        if (is_merge_xml(e.name) && is_valid_utf8(e.bytes)) e.bytes = apply_replacements(std::move(e.bytes), map);
    return entries;
}

// For the stem claim the names tried after the date are claim, claim-2, claim-3 and so on to
// claim-999; past that a random id takes the number's place. The answer only says that the name
// was free when looked at, so the write must still refuse to replace a file.
stdfs::path unique_output_path(stdfs::path const& folder, std::string_view date, std::string_view stem) {
    stdfs::path first = folder / fmt::format("{} {}.docx", date, stem);
    if (!exists_no_follow(first)) return first;
    for (int i = 2; i <= 999; ++i) {
        stdfs::path candidate = folder / fmt::format("{} {}-{}.docx", date, stem, i);
        if (!exists_no_follow(candidate)) return candidate;
    }
    return folder / fmt::format("{} {}-{}.docx", date, stem, uuid_v4());
}

std::string local_date_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Four digits, two, two and the dashes make 10 characters, which fit in 16 with the
    // terminator.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

Outcome<GeneratedDocument> generate_document(stdfs::path const& root, std::string_view client,
                                             std::optional<std::string> const& case_slug, std::string_view template_name,
                                             std::map<std::string, std::string> const& extra) {
    return generate_document_at(root, client, case_slug, template_name, extra, local_date_text());
}

// Template, client and case are all looked up before the client's folder is created, so a wrong
// name leaves nothing behind.
Outcome<GeneratedDocument> generate_document_at(stdfs::path const& root, std::string_view client,
                                                std::optional<std::string> const& case_slug,
                                                std::string_view template_name,
                                                std::map<std::string, std::string> const& extra,
                                                std::string_view date) {
    auto tpl = template_path(root, template_name);
    if (!tpl) return std::unexpected(std::move(tpl.error()));
    if (!exists_no_follow(*tpl)) return std::unexpected(fmt::format("Template '{}' was not found.", template_name));
    auto detail = get_client(root, client);
    if (!detail) return std::unexpected(std::move(detail.error()));
    std::optional<CaseRecord> case_record;
    // A blank slug means no case, just like an absent one.
    if (case_slug && !trim(*case_slug).empty()) {
        auto c = get_case(root, client, trim(*case_slug));
        if (!c) return std::unexpected(std::move(c.error()));
        case_record = std::move(*c);
    }
    Replacements map = build_replacements(extra, *detail, case_record, date);
    std::string stem = tpl->stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) stem = "document";
    // The folder name is about to be joined to the root, so it has to be a single plain component
    // that cannot lead elsewhere.
    if (!is_plain_component(detail->folder_name))
        return std::unexpected(fmt::format("Client '{}' was not found in this cabinet.", client));
    // The client's folder is reached from the root without passing a link,
    // and the document lands there only where nothing stands yet.
    auto folder = cabinet_folder(root, detail->folder_name, Missing::Create);
    if (!folder) return std::unexpected(fmt::format("Failed to create client folder: {}", folder.error().text()));
    // Only the file name is taken from this path for the write, which goes through the open folder
    // handle; the full path is for the answer.
    stdfs::path output = unique_output_path(root / detail->folder_name, date, stem);
    std::string file_name = output.filename().string();
    if (!is_valid_utf8(file_name)) return std::unexpected(std::string("Generated document name is invalid."));
    auto entries = read_docx(*tpl);
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (auto w = write_docx(*folder, file_name, rewrite_entries(std::move(*entries), map), ExistingTarget::Keep); !w)
        return std::unexpected(w.error());
    // Runs last because the version is taken from the file just written. If it fails, the caller
    // gets the error while the document stays in the folder.
    if (auto v = save_version(root, client, file_name, "generated"); !v) return std::unexpected(std::move(v.error()));
    return GeneratedDocument{path_text(output), file_name};
}

}  // namespace ravel::practice
