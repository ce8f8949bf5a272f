/*
 * Applies user patches to stored cases and clients. Both functions resolve the client's folder,
 * load the current record, overwrite the fields present in the patch, stamp updated_at and write
 * the result. The values that can be refused, a case number, a status or a client name, are
 * checked before the first write, so a refused patch changes no record on disk. A case lives in a
 * folder named by its slug, so a changed slug means a rename followed by a write in the new place.
 * A client may be held as a vault fiche, as client.json or as both, and the two are brought in
 * line here.
 */
#include "practice/updates.h"

#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
#include "practice/cases.h"
#include "practice/locale.h"
#include "practice/vault.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

Outcome<CaseRecord> update_case(stdfs::path const& root, std::string_view client, std::string_view slug,
                                CasePatch patch) {
    auto cabinet = load_cabinet_record(root);
    if (!cabinet) return std::unexpected(std::move(cabinet.error()));
    // The locale supplies the rule for valid case numbers. It is parsed before the patch is looked
    // at, so a locale that does not parse stops even a patch without a number.
    auto locale = PracticeLocale::parse(cabinet->practice_locale);
    if (!locale) return std::unexpected(std::move(locale.error()));
    auto folder = resolve_client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Both names become parts of a path below, so they must be single components before that path
    // is built.
    if (!is_plain_component(*folder) || !is_plain_component(slug)) return std::unexpected(case_not_found(slug));
    stdfs::path file = case_json_path(root, *folder, slug);
    if (!path_found(file)) return std::unexpected(case_not_found(slug));
    auto loaded = read_json<CaseRecord>(file, "case.json");
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    CaseRecord record = std::move(*loaded);

    // Stays empty unless the new number gives a different slug; it decides between a write in
    // place and a folder move.
    std::optional<std::string> move_to;
    if (patch.number) {
        std::string_view trimmed = trim(*patch.number);
        // A blank number clears the number but leaves number_slug alone, so the folder keeps its
        // name. An open case falls back to draft, while a closed one stays closed.
        if (trimmed.empty()) {
            record.number.clear();
            if (record.status == "open") record.status = "draft";
        } else {
            if (auto v = locale->validate_case_number(trimmed); !v) return std::unexpected(std::move(v.error()));
            std::string new_slug = case_number_to_slug(trimmed);
            if (!is_plain_component(new_slug))
                return std::unexpected(std::string("Case number is not a valid folder name."));
            record.number = std::string(trimmed);
            if (record.status == "draft") record.status = "open";
            if (new_slug != record.number_slug) {
                record.number_slug = new_slug;
                move_to = std::move(new_slug);
            }
        }
    }
    // Comes after the number, so an explicit status wins over the one the number implied: a draft
    // patched with a number and "closed" first turns open, then ends closed.
    if (patch.status) {
        if (*patch.status != "draft" && *patch.status != "open" && *patch.status != "closed")
            return std::unexpected(
                fmt::format("Invalid case status '{}'. Expected draft, open, or closed.", *patch.status));
        record.status = std::move(*patch.status);
    }
    if (patch.stage) record.stage = empty_to_none(*patch.stage);
    if (patch.court) record.court = empty_to_none(*patch.court);
    if (patch.section) record.section = empty_to_none(*patch.section);
    if (patch.object) record.object = empty_to_none(*patch.object);
    if (patch.parties) record.parties = std::move(*patch.parties);
    if (patch.next_hearing_at) record.next_hearing_at = empty_to_none(*patch.next_hearing_at);
    if (patch.notes) record.notes = std::move(*patch.notes);
    record.updated_at = now_iso();

    if (!move_to) {
        if (auto w = atomic_write_json(root, file, record); !w) return std::unexpected(w.error());
        return record;
    }
    stdfs::path target = case_dir(root, *folder, *move_to);
    auto cases = cabinet_folder(root, stdfs::path(*folder) / "cases");
    if (!cases) return std::unexpected(fmt::format("Failed to rename case folder: {}", cases.error().text()));
    // A lookup that fails is an error, not a free name; the rename goes ahead only once the target
    // is known to be absent.
    auto existing = cases->entry_kind(*move_to);
    if (!existing) return std::unexpected(fmt::format("Failed to rename case folder: {}", existing.error().text()));
    if (*existing) return std::unexpected(fmt::format("A case folder named '{}' already exists.", *move_to));
    if (auto moved = cases->rename(slug, *cases, *move_to); !moved)
        return std::unexpected(fmt::format("Failed to rename case folder: {}", moved.error().text()));
    // The record goes into the renamed folder, so the rename has to come first: the target folder
    // does not exist before it.
    if (auto w = atomic_write_json(root, target / "case.json", record); !w) return std::unexpected(w.error());
    return record;
}

Outcome<ClientDetail> update_client(stdfs::path const& root, std::string_view client, ClientPatch patch) {
    auto folder = resolve_client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!is_plain_component(*folder))
        return std::unexpected(fmt::format("Client '{}' was not found in this cabinet.", client));
    stdfs::path dir = root / *folder;
    stdfs::path file = dir / "client.json";
    auto fiche = read_fiche(root, *folder);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    ClientRecord record;
    // The fiche is the preferred source; client.json is read only when there is no fiche.
    if (*fiche) {
        record = std::move((*fiche)->client);
    } else {
        auto loaded = read_json<ClientRecord>(file, "client.json");
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        record = std::move(*loaded);
    }
    if (patch.name) {
        std::string_view trimmed = trim(*patch.name);
        if (trimmed.empty()) return std::unexpected(std::string("Client name cannot be empty."));
        record.name = std::string(trimmed);
    }
    if (patch.name_aliases) record.name_aliases = std::move(*patch.name_aliases);
    if (patch.opponents) record.opponents = std::move(*patch.opponents);
    if (patch.notes) record.notes = std::move(*patch.notes);
    if (patch.phone) record.phone = std::move(*patch.phone);
    if (patch.email) record.email = std::move(*patch.email);
    if (patch.address) record.address = std::move(*patch.address);
    if (patch.extra_fields) record.extra_fields = std::move(*patch.extra_fields);
    record.updated_at = now_iso();

    // A client without a client.json is not given one; its record then goes to the fiche alone.
    if (path_found(file)) {
        if (auto w = atomic_write_json(root, file, record); !w) return std::unexpected(w.error());
    }
    // Read again for the folder path, since only the client part was taken from the first read. A
    // stored path that is not empty is kept; otherwise the folder inside the cabinet is used.
    auto again = read_fiche(root, *folder);
    if (!again) return std::unexpected(std::move(again.error()));
    std::string folder_path = (*again && !(*again)->folder_path.empty()) ? (*again)->folder_path : path_text(dir);
    (void)save_client_fiche(root, *folder, record, folder_path);  // the update stands without its fiche copy
    auto docs = list_external_documents(stdfs::path(folder_path));
    if (!docs) return std::unexpected(std::move(docs.error()));
    return ClientDetail{std::move(record), *folder, folder_path, std::move(*docs)};
}

}  // namespace ravel::practice
