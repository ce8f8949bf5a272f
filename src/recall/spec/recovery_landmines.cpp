/*
 * Renders Markdown that lists the landmine notes overlapping a set of paths, with a shortened body
 * for each. The index supplies the candidates, ids, titles and trust, and the vault supplies the
 * bodies. Failures degrade in steps: an unopenable vault reduces the block to titles, and an
 * unreadable note costs its own excerpt.
 */
#include "recall/spec/recovery_landmines.h"

#include <fmt/format.h>

#include "core/text.h"
#include "recall/index/index_store.h"
#include "recall/vault/vault.h"

namespace ravel::recall::spec {

namespace {

constexpr std::string_view kLandmineHeading = "## Recall landmines covering this session's source paths\n\n";
constexpr std::size_t kLandmineExcerptChars = 500;

}  // namespace

std::string render_titles_only(std::vector<index::IndexedNote> const& notes) {
    std::string text(kLandmineHeading);
    for (auto const& n : notes) text += fmt::format("- [[{}]] \u2014 {}\n", n.note_id, n.title);
    return text + "\n";
}

RecallResult<std::string> render_landmine_block(Database& db, std::string_view project_path,
                                                std::vector<std::string> const& paths) {
    // An empty string means there is nothing to insert: no paths, no indexed vault for the
    // project, or no landmine among the overlapping notes.
    if (paths.empty()) return std::string();
    auto const vault_id = TRY(index::lookup_vault(db, project_path, false));
    if (!vault_id) return std::string();
    std::vector<index::IndexedNote> landmines;
    for (auto& note : TRY(index::notes_by_path_overlap(db, *vault_id, paths, 25)))
        if (note.note_type == "landmine") landmines.push_back(std::move(note));
    if (landmines.empty()) return std::string();
    auto const vault = Vault::open_or_create(fs::path(std::string(project_path)) / ".recall");
    // The index has already given ids and titles, so the list is still useful without the bodies.
    if (!vault) return render_titles_only(landmines);
    std::string text(kLandmineHeading);
    text += "Read these before synthesizing the prompt; they describe pitfalls the dev agent should not re-introduce.\n\n";
    for (auto const& n : landmines) {
        text += fmt::format("### [[{}]] \u2014 {}\n", n.note_id, n.title);
        text += n.severity ? fmt::format("_severity: {} \u2022 trust: {}_\n\n", *n.severity, n.trust)
                           : fmt::format("_trust: {}_\n\n", n.trust);
        auto parsed = vault->read_note(fs::path(n.file_path));
        if (!parsed) {
            text += "(landmine body unavailable \u2014 see vault)\n\n";
            continue;
        }
        // Trimming comes before counting, so outer blank lines don't use up the excerpt. A body of
        // exactly 500 characters is kept whole.
        std::string_view const body = trim(parsed->note.body);
        if (utf8_char_count(body) > kLandmineExcerptChars)
            text += std::string(utf8_char_prefix(body, kLandmineExcerptChars)) + "\u2026";
        else
            text += body;
        text += "\n\n";
    }
    return text;
}

}  // namespace ravel::recall::spec
