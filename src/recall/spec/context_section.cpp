/*
 * Builds the recall text that is added to a project brief. append_section asks assemble for the
 * section; assemble looks up the notes indexed on the given paths, follows their links into the
 * meta vault, sorts everything by worth and renders it, removing the least valuable entry and
 * rendering again until the text fits. The index supplies which notes apply and their metadata,
 * while the summaries and the manifest are read from the vault's files. The two priority functions
 * drive both the sorting and the removal, so a change to their numbers alters both.
 */
#include "recall/spec/context_section.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/lines_and_reads.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "recall/index/db_access.h"
#include "recall/index/index_store.h"
#include "recall/vault/vault.h"

namespace ravel::recall::spec {

namespace {

// Compared with the byte size of the rendered text, whereas the summary limit below counts UTF-8
// characters.
constexpr std::size_t kSectionBudget = 8000;
constexpr std::size_t kSummaryChars = 400;

std::string note_summary(index::IndexedNote const& note, Vault const& vault) {
    // A note that is indexed but can no longer be read or parsed is shown by its title rather than
    // failing the whole section.
    auto parsed = vault.read_note(fs::path(note.file_path));
    if (!parsed) return note.title;
    std::string_view const body = trim(parsed->note.body);
    std::string summary = utf8_char_count(body) > kSummaryChars
                              ? std::string(utf8_char_prefix(body, kSummaryChars)) + "\u2026"
                              : std::string(body);
    // Each summary sits on one indented line under its bullet; a line break in it would end that
    // line early and could start new Markdown.
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    return summary;
}

// The note id a link names: "[[meta:id]]" names id; any other link text is
// taken whole.
std::string meta_note_id(std::string_view dst) {
    // For "[[meta:old-auth]]" the loops leave "meta:old-auth", and dropping the 5 characters of
    // "meta:" gives "old-auth". A link with nothing after the prefix gives an empty id, which
    // load_meta_links skips.
    std::string_view inner = dst;
    while (inner.starts_with("[[")) inner.remove_prefix(2);
    while (inner.ends_with("]]")) inner.remove_suffix(2);
    return std::string(trim(inner.starts_with("meta:") ? inner.substr(5) : dst));
}

// The vault's file, read only where it is a regular file: a pipe or device
// put in its place is never waited on.
std::optional<std::string> read_vault_text(fs::path const& path) {
    // The file type is settled on the opened descriptor that is then read. A file that cannot be
    // opened or read, or is not valid UTF-8, counts as no manifest.
    auto fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    auto text = read_to_end(fd->get());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Landmines rank first whatever their trust, which puts them at the top of the section. A trust
// string not listed here scores 0 and is among the first to go.
unsigned drop_priority(Entry const& entry) {
    if (entry.note.note_type == "landmine") return 5;
    auto const& trust = entry.note.trust;
    if (trust == "high") return 4;
    if (trust == "medium") return 3;
    if (trust == "inferred") return 2;
    if (trust == "seeded") return 1;
    return 0;
}

unsigned type_drop_priority(Entry const& entry) {
    // Tested before the type, so even a landmine reached by a link scores 1 here. That only places
    // it after the project's own landmines; the removal loop spares landmines by type, not by
    // score.
    if (entry.via_meta) return 1;
    auto const& type = entry.note.note_type;
    if (type == "landmine") return 5;
    if (type == "module" || type == "decision" || type == "db-table" || type == "provider-handbook") return 3;
    if (type == "pattern") return 2;
    return 0;
}

std::vector<std::string> relevant_paths(std::vector<std::string> const& paths) {
    std::vector<std::string> out;
    for (auto const& path : paths) {
        std::string const trimmed(trim(path));
        if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
    }
    return out;
}

RecallResult<std::vector<index::IndexedNote>> load_meta_links(Database& db,
                                                              std::vector<index::IndexedNote> const& notes) {
    std::vector<std::string> ids;
    {
        auto guard = TRY(lock_database(db));
        std::vector<std::string> placeholders;
        // SQLite numbers its parameters from 1, so three notes give "?1, ?2, ?3". Only these
        // placeholders go into the SQL text; the row ids are bound.
        for (std::size_t i = 0; i < notes.size(); ++i) placeholders.push_back(fmt::format("?{}", i + 1));
        auto stmt = TRY(recall_db(guard.conn().prepare(fmt::format(
            "SELECT DISTINCT dst_text FROM recall_note_links\n          WHERE is_meta = 1 AND src_note_id IN ({})",
            join(placeholders, ", ")))));
        for (std::size_t i = 0; i < notes.size(); ++i)
            TRY(recall_db(stmt.bind(static_cast<int>(i + 1), notes[i].row_id)));
        for (;;) {
            auto row = stmt.step();
            // A failed step ends the loop like the last row does, and the links read so far are
            // still followed.
            if (!row || !*row) break;
            if (stmt.column_type(0) != SQLITE_TEXT) continue;
            std::string const dst = stmt.column_text(0);
            // DISTINCT works on the raw link text, so two spellings of one link can yield the same
            // id twice; assemble removes the repeat by row id.
            std::string id = meta_note_id(dst);
            if (!id.empty()) ids.push_back(std::move(id));
        }
    }
    std::optional<std::int64_t> meta_vault;
    {
        auto guard = TRY(lock_database(db));
        auto stmt = guard.conn().prepare("SELECT id FROM recall_vaults WHERE is_meta = 1 LIMIT 1");
        if (stmt) {
            auto row = stmt->step();
            if (row && *row) meta_vault = stmt->column_int64(0);
        }
    }
    std::vector<index::IndexedNote> found;
    // Without a vault marked as meta, or when that query fails, there is nothing to link to and
    // the result is empty, not an error.
    if (!meta_vault) return found;
    for (auto const& id : ids) {
        auto guard = TRY(lock_database(db));
        auto stmt = guard.conn().prepare(
            "SELECT id, vault_id, note_id, type, title, status, trust, severity, last_verified_at, file_path\n"
            "                   FROM recall_notes WHERE vault_id = ?1 AND note_id = ?2");
        // A link whose note is not in the meta vault's index is skipped.
        if (!stmt || !stmt->bind_all(*meta_vault, id)) continue;
        auto row = stmt->step();
        if (!row || !*row) continue;
        // The fields are filled by position, so the column order of the SELECT and of IndexedNote
        // must change together. Only severity, column 7, is read as optional.
        found.push_back(index::IndexedNote{stmt->column_int64(0), stmt->column_int64(1), stmt->column_text(2),
                                           stmt->column_text(3), stmt->column_text(4), stmt->column_text(5),
                                           stmt->column_text(6), stmt->column_optional_text(7), stmt->column_text(8),
                                           stmt->column_text(9)});
    }
    return found;
}

// Keeps the order of the entries it is given. Each call reads the note files again for their
// summaries, so every removal in assemble costs another round of reads.
std::string render(std::optional<std::string> const& manifest, std::vector<Entry> const& entries, Vault const& vault) {
    std::string text = "## Recall Context (from Recall)\n\n";
    if (manifest) text += fmt::format("### MANIFEST.md\n\n{}\n\n", trim_end(*manifest));
    for (auto const& entry : entries) {
        auto const& n = entry.note;
        text += fmt::format("- [{}: {}] (trust: {}, source: {}{})\n  {}\n", n.note_type, n.title, n.trust, n.file_path,
                            entry.via_meta ? " (meta-vault)" : "", note_summary(n, vault));
    }
    return text;
}

RecallResult<std::string> assemble(Database& db, std::string_view project_path, std::vector<std::string> const& paths,
                                   std::size_t budget) {
    fs::path const folder = fs::path(std::string(project_path)) / ".recall";
    std::error_code ec;
    // Checked before the vault is opened, so a project without this folder gets no section and is
    // left untouched.
    if (!fs::is_directory(folder, ec)) return std::string();
    auto const vault = TRY(Vault::open_or_create(folder));
    auto const existing = TRY(index::lookup_vault(db, project_path, false));
    std::int64_t const vault_id = existing ? *existing : TRY(index::ensure_vault_row(db, project_path, folder, false));
    std::optional<std::string> manifest = read_vault_text(folder / "MANIFEST.md");
    std::vector<Entry> entries;
    if (!paths.empty()) {
        auto const notes = TRY(index::notes_by_path_overlap(db, vault_id, paths, 50));
        std::set<std::int64_t> seen;
        for (auto const& n : notes) {
            entries.push_back(Entry{n, false});
            seen.insert(n.row_id);
        }
        if (!notes.empty()) {
            // The set already holds the rows found by path, so a note reached both ways stays a
            // direct entry and is listed once.
            for (auto const& m : TRY(load_meta_links(db, notes)))
                if (seen.insert(m.row_id).second) entries.push_back(Entry{m, true});
        }
    }
    // Trust decides first, then type, then title: a high-trust pattern (4, 2) comes before a
    // medium-trust module (3, 3).
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        if (drop_priority(a) != drop_priority(b)) return drop_priority(a) > drop_priority(b);
        if (type_drop_priority(a) != type_drop_priority(b)) return type_drop_priority(a) > type_drop_priority(b);
        return a.note.title < b.note.title;
    });
    if (!manifest && entries.empty()) return std::string();
    std::string text = render(manifest, entries, vault);
    // The lowest sum of both priorities goes first: a seeded pattern (1 + 2 = 3) is dropped before
    // a medium-trust decision (3 + 3 = 6). On a tie the entry sorted earlier goes. The manifest
    // counts towards the size but is not shortened, and once only landmines remain the loop stops,
    // even if the text is still over budget.
    while (text.size() > budget) {
        auto victim = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->note.note_type == "landmine") continue;
            if (victim == entries.end() ||
                drop_priority(*it) + type_drop_priority(*it) < drop_priority(*victim) + type_drop_priority(*victim))
                victim = it;
        }
        if (victim == entries.end()) break;
        entries.erase(victim);
        text = render(manifest, entries, vault);
    }
    return text;
}

RecallResult<std::string> append_section(Database& db, std::string_view project_path, std::string context,
                                         std::vector<std::string> const& paths) {
    std::string const section = TRY(assemble(db, project_path, paths, kSectionBudget));
    if (section.empty()) return context;
    // Adds just the newlines that are missing: none after a blank line, one after a single
    // newline, otherwise two.
    if (!context.ends_with("\n\n")) context += context.ends_with('\n') ? "\n" : "\n\n";
    return context + section;
}

}  // namespace ravel::recall::spec
