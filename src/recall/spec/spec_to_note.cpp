/*
 * Turns a Markdown spec into a decision note and records it in both the vault and the index.
 * Parsing splits the text into headed sections, picks the file list, the why and the approach by
 * heading keywords, and falls back to sweeping the whole text for paths. Harvesting then looks up
 * landmines on those files before it writes the note, because their links are part of it. The file
 * is written first and ingested afterwards, since the index entry needs the path that the write
 * returns.
 */
#include "recall/spec/spec_to_note.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/lines_and_reads.h"
#include "core/text.h"
#include "core/unicode.h"
#include "recall/index/index_recovery.h"
#include "recall/index/index_store.h"
#include "recall/index/query.h"
#include "recall/vault/calendar.h"
#include "recall/vault/vault.h"

namespace ravel::recall::spec {

namespace {

constexpr std::size_t kExtractChars = 500;

struct Section {
    std::string heading;
    std::string body;
};

// Splits at headings of level two to four, whatever their nesting. A "### Backend" line below "##
// Scope" therefore starts its own section, and Scope keeps just the lines in between. Text before
// the first such heading is dropped, and a "# " line doesn't open a section.
std::vector<Section> sections_of(std::string_view content) {
    std::vector<Section> sections;
    for (auto line : text_lines(content)) {
        std::string_view const lead = trim_start(line);
        if (lead.starts_with("## ") || lead.starts_with("### ") || lead.starts_with("#### ")) {
            std::string_view heading = lead;
            while (heading.starts_with('#')) heading.remove_prefix(1);
            sections.push_back(Section{std::string(trim(heading)), {}});
        } else if (!sections.empty()) {
            sections.back().body.append(line).push_back('\n');
        }
    }
    return sections;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Strips from both ends every character found in the set; a token made up entirely of them becomes
// empty.
std::string_view trim_chars(std::string_view token, std::string_view chars) {
    while (!token.empty() && chars.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && chars.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    return token;
}

// The token of a list item: up to the first white space, ",", "-", ":", ";" or em dash.
std::string_view item_token(std::string_view item) {
    std::size_t end = 0;
    while (end < item.size()) {
        // The em dash takes several bytes in UTF-8, so it is matched as a string rather than in
        // the single-byte test below.
        if (item.substr(end).starts_with("\u2014")) break;
        char const c = item[end];
        if (c == ',' || c == '-' || c == ':' || c == ';') break;
        // One byte is the fallback step, so the loop still advances when nothing decodes.
        std::size_t len = 1;
        // Four bytes hold the longest UTF-8 sequence. The window may cut a following character
        // short, but just the first decoded one is used, and its encoded length moves the scan to
        // the next character.
        auto const decoded = decode_utf8(item.substr(end, std::min<std::size_t>(4, item.size() - end)));
        if (!decoded.empty()) {
            if (is_unicode_white_space(decoded.front())) break;
            len = encode_utf8(std::u32string(1, decoded.front())).size();
        }
        end += len;
    }
    return item.substr(0, end);
}

}  // namespace

// A heuristic on the text alone; the disk is not consulted. A slash is required, then a leading
// "/", "./" or "../", a known top folder or a known extension decides. "docs/intro" passes by its
// folder and "core/text.rs" by its extension, while "and/or" fails: without a dot the whole token
// is compared with the extensions.
bool looks_like_path(std::string_view token) {
    if (token.size() < 3 || token.find('/') == std::string_view::npos) return false;
    // This runs before the accepting rules, so a URL ending in ".html" is not taken for a file.
    if (token.starts_with("http") || token.find("://") != std::string_view::npos) return false;
    if (token.starts_with("/") || token.starts_with("./") || token.starts_with("../")) return true;
    for (std::string_view prefix : {"src/", "tests/", "docs/", "lib/", "app/", "pages/", "components/", "hooks/", "api/",
                                    "server/", "client/", "config/", "scripts/", "internal/", "pkg/", "cmd/",
                                    "src-tauri/", "supabase/", "migrations/"})
        if (token.starts_with(prefix)) return true;
    std::size_t const dot = token.rfind('.');
    std::string_view const ext = dot == std::string_view::npos ? token : token.substr(dot + 1);
    for (std::string_view known : {"rs", "ts", "js", "md", "py", "go", "kt", "sh", "tsx", "jsx", "yml", "css", "sql",
                                   "json", "toml", "yaml", "java", "scss", "html", "swift"})
        if (ext == known) return true;
    return false;
}

// The limit counts characters, not bytes, so a multi-byte character is not split. The ellipsis
// comes on top of the 500.
std::string truncate(std::string_view text) {
    if (utf8_char_count(text) <= kExtractChars) return std::string(text);
    return std::string(utf8_char_prefix(text, kExtractChars)) + "\u2026";
}

// Collects paths in two passes, backtick spans first and list items second, so the result follows
// that order rather than pure text order. The set drops repeats while the vector keeps the order
// of first sight.
std::vector<std::string> extract_paths_from_section(std::string_view body) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    auto add = [&](std::string_view candidate) {
        if (looks_like_path(candidate) && seen.insert(std::string(candidate)).second) out.emplace_back(candidate);
    };
    std::size_t index = 0;
    // Splitting at backticks puts quoted text at odd positions: "see `src/a.ts` now" gives "see "
    // at 0, "src/a.ts" at 1 and " now" at 2. An unclosed backtick makes the rest of the body one
    // candidate.
    for (std::size_t start = 0;; ++index) {
        std::size_t const tick = body.find('`', start);
        if (index % 2 == 1)
            add(trim(body.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start)));
        if (tick == std::string_view::npos) break;
        start = tick + 1;
    }
    for (auto line : text_lines(body)) {
        std::string_view const lead = trim_start(line);
        std::string_view item;
        if (lead.starts_with("- ") || lead.starts_with("* ")) {
            item = lead.substr(2);
        } else if (std::size_t const dot = lead.find(". "); dot != std::string_view::npos &&
                   std::all_of(lead.begin(), lead.begin() + static_cast<std::ptrdiff_t>(dot),
                               [](char c) { return c >= '0' && c <= '9'; })) {
            item = lead.substr(dot + 2);
        } else {
            continue;
        }
        // Quotes and backticks around the token are removed, so an item written as `src/a.ts`
        // matches the entry from the first pass and is not added twice.
        add(trim_chars(item_token(item), "\"'()[]`"));
    }
    return out;
}

// Splits the whole text at white space and the punctuation below, then tests each token. Used when
// no section supplied files.
std::vector<std::string> sweep_paths(std::string_view content) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    std::u32string current;
    auto flush = [&] {
        if (current.empty()) return;
        std::string const token = encode_utf8(current);
        current.clear();
        // Removes sentence punctuation left on a token, so "src/a.rs." is recorded as "src/a.rs".
        std::string_view const trimmed = trim_chars(token, ".:[]{}");
        if (looks_like_path(trimmed) && seen.insert(std::string(trimmed)).second) out.emplace_back(trimmed);
    };
    for (char32_t c : decode_utf8(content)) {
        if (is_unicode_white_space(c) || c == '"' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' ||
            c == '>' || c == '`') {
            flush();
        } else {
            current.push_back(c);
        }
    }
    // Text may end without a separator, and the last token would be lost without this call.
    flush();
    return out;
}

// Lowercases ASCII letters, keeps digits and folds each run of other characters into one dash:
// "My_Spec  v2.md" becomes "my-spec-v2". The title is used when stripping the extensions leaves
// nothing, as with ".md". A name without ASCII letters or digits yields an empty string.
std::string spec_slug(std::string_view filename, std::string_view title) {
    std::string_view base = filename;
    while (base.ends_with(".md")) base.remove_suffix(3);
    while (base.ends_with(".markdown")) base.remove_suffix(9);
    if (base.empty()) base = title;
    std::string slug;
    for (char32_t c : decode_utf8(base)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if (slug.empty() || slug.back() != '-') {
            slug += '-';
        }
    }
    std::size_t const first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Sections are visited in document order, and one section may serve several fields: "Background
// and plan" fills both why and approach.
ParsedSpec parse_spec(std::string_view filename, std::string_view content) {
    ParsedSpec spec;
    for (auto line : text_lines(content)) {
        std::string_view const lead = trim_start(line);
        if (!lead.starts_with("# ")) continue;
        spec.title = std::string(trim(lead.substr(2)));
        break;
    }
    // Reached without a "# " line or when the first one is blank. "add-user_auth.md" then gives
    // the title "add user auth".
    if (spec.title.empty()) {
        std::string_view stem = filename;
        while (stem.ends_with(".md")) stem.remove_suffix(3);
        spec.title = std::string(stem);
        std::replace(spec.title.begin(), spec.title.end(), '-', ' ');
        std::replace(spec.title.begin(), spec.title.end(), '_', ' ');
    }
    for (auto const& section : sections_of(content)) {
        std::string const heading = to_lower_ascii(section.heading);
        // The test is on an empty list, so a matching section that names no paths leaves the field
        // open for a later one. Why and approach differ: their first match settles them, even with
        // an empty body.
        if (spec.files.empty() && (contains_any(heading, {"files to modify", "files to touch", "scope"}) ||
                                   heading.starts_with("section 4") || heading.starts_with("4.")))
            spec.files = extract_paths_from_section(section.body);
        if (!spec.why && (contains_any(heading, {"why", "motivation", "background", "problem"}) ||
                          heading.starts_with("section 2")))
            spec.why = truncate(trim(section.body));
        if (!spec.approach && (contains_any(heading, {"approach", "design", "solution", "plan"}) ||
                               heading.starts_with("section 3")))
            spec.approach = truncate(trim(section.body));
    }
    if (spec.files.empty()) spec.files = sweep_paths(content);
    return spec;
}

// The vault and its index row are set up before parsing, so a skipped spec can still leave both
// behind.
RecallResult<HarvestOutcome> harvest(Database& db, std::string_view project_path, std::string_view filename,
                                     std::string_view content) {
    fs::path const vault_folder = fs::path(std::string(project_path)) / ".recall";
    auto const vault = TRY(Vault::open_or_create(vault_folder));
    std::int64_t const vault_id = TRY(index::ensure_vault_row(db, project_path, vault_folder, false));
    ParsedSpec const spec = parse_spec(filename, content);
    // The file name already stands in for a missing heading, so this triggers when that is blank
    // too.
    if (trim(spec.title).empty()) return HarvestSkipped{"spec lacks a # heading"};
    std::vector<std::string> landmines;
    if (!spec.files.empty()) {
        for (auto const& note : TRY(index::notes_by_path_overlap(db, vault_id, spec.files, 25)))
            if (note.note_type == "landmine") landmines.push_back(fmt::format("[[{}]]", note.note_id));
    }
    Note note;
    note.id = spec_slug(filename, spec.title);
    note.note_type = NoteType::Decision;
    note.status = Status::Active;
    note.trust = Trust::High;
    note.discovered = note.last_verified = today_utc();
    note.source_paths = spec.files;
    note.links = landmines;
    note.tags = {"spec", "seeded:dederevoro"};
    note.title = spec.title;
    std::string body = fmt::format(
        "## Source\n\nFull spec on disk: `docs/specs/{}`. This note is a pointer; the implementation checklist stays "
        "in the spec file because it's volatile.\n\n",
        filename);
    if (spec.why) body += fmt::format("## Why\n\n{}\n\n", *spec.why);
    if (spec.approach) body += fmt::format("## Approach\n\n{}\n\n", *spec.approach);
    if (!landmines.empty()) {
        body += "## Related landmines\n\n";
        for (auto const& link : landmines) body += fmt::format("- {}\n", link);
        body += '\n';
    }
    note.body = std::move(body);
    // Lives until the function returns, so its scope spans both the file write and the index
    // update.
    index::IndexChangeMark const mark(vault);
    fs::path const written = TRY(vault.write_note(note));
    fs::path relative = written.lexically_relative(vault.root());
    // An empty result or a leading ".." means the note has no path inside the vault root; the path
    // as written is indexed instead.
    if (relative.empty() || *relative.begin() == "..") relative = written;
    TRY(index::ingest_note(db, vault_id, note, relative));
    return HarvestWritten{note.id, landmines};
}

std::string debug_text(HarvestOutcome const& outcome) {
    if (auto const* written = std::get_if<HarvestWritten>(&outcome)) {
        std::vector<std::string> quoted;
        for (auto const& l : written->linked_landmines) quoted.push_back(fmt::format("\"{}\"", l));
        return fmt::format("Written {{ note_id: \"{}\", linked_landmines: [{}] }}", written->note_id, join(quoted, ", "));
    }
    return fmt::format("Skipped {{ reason: \"{}\" }}", std::get<HarvestSkipped>(outcome).reason);
}

}  // namespace ravel::recall::spec
