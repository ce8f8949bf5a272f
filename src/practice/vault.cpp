/*
 * Keeps client records as JSON files in the vault, one per client folder name, under clients/
 * while live and under trash/ once trashed. Reads treat a path without readable metadata as absent
 * and answer none or an empty list, while a file that is there but cannot be read as JSON is an
 * error. Writes go through ensure_vault first, so the folders exist, and then through
 * atomic_write_json. Moving a fiche between clients/ and trash/ is a write in the new place
 * followed by a removal in the old one. Names must pass is_plain_component before the paths built
 * from them are used.
 */
#include "practice/vault.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "json/json.h"
#include "practice/cabinet_folders.h"
#include "practice/folder_swap.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

// Asks about the entry itself and then about what it points to. A missing path, an unreadable one
// and a link whose target is gone therefore all answer false, and callers treat them alike as
// absent.
bool metadata_readable(stdfs::path const& p) {
    std::error_code ec;
    (void)stdfs::symlink_status(p, ec);
    if (ec) return false;
    (void)stdfs::status(p, ec);
    return !ec;
}

// Removes a fiche file of the vault folder named (a link there goes itself,
// its target is never touched).
Outcome<void> remove_vault_file(stdfs::path const& cabinet_root, std::string_view folder, std::string_view file,
                                std::string_view message) {
    auto dir = cabinet_folder(cabinet_root, stdfs::path(kVaultFolder) / folder);
    // The message is a format string with one "{}" for the error text; as it is known only at run
    // time, it needs fmt::runtime.
    if (!dir) return std::unexpected(fmt::format(fmt::runtime(message), dir.error().text()));
    if (auto removed = dir->remove_file(file); !removed)
        return std::unexpected(fmt::format(fmt::runtime(message), removed.error().text()));
    return {};
}

// Reads every "*.json" entry of folder with the label; the listing texts name
// the folder's role.
Outcome<std::vector<VaultClient>> read_fiche_folder(stdfs::path const& folder, std::string_view list_error,
                                                    std::string_view entry_error, std::string_view label) {
    std::vector<VaultClient> out;
    if (!metadata_readable(folder)) return out;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(fmt::format(fmt::runtime(list_error), os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format(fmt::runtime(entry_error), os_error_text(ec)));
        stdfs::path const& p = it->path();
        std::string ext = p.extension().string();
        // The match is exact: "a.JSON" is skipped, and so is a file named just ".json", which has
        // no extension by the filesystem library's rules.
        if (ext != ".json") continue;
        auto fiche = read_json<VaultClient>(p, label);
        // One fiche that cannot be read fails the whole listing, so a caller never takes a
        // shortened list for the full one.
        if (!fiche) return std::unexpected(std::move(fiche.error()));
        out.push_back(std::move(*fiche));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Without this check a partial list would be returned as complete.
    if (ec) return std::unexpected(fmt::format(fmt::runtime(entry_error), os_error_text(ec)));
    return out;
}

std::string invalid_folder_name(std::string_view name) {
    return fmt::format("Invalid client folder name '{}'.", name);
}

}  // namespace

bool is_reserved_folder(std::string_view name) {
    // Must come first, since front() on an empty view is undefined.
    if (name.empty()) return false;
    if (name.front() == '.') return true;
    if (name == ".history" || name == "_templates") return true;
    // "ravelthorn" and "RAVELTHORN" are reserved; "Ravelthorn2" fails the length test and stays
    // free.
    return name.size() == kVaultFolder.size() && to_lower_ascii(name) == to_lower_ascii(kVaultFolder);
}

bool is_plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it and hold only the two slashes.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string lower_key(std::string_view name) { return unicode_full_lower(name); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

stdfs::path vault_dir(stdfs::path const& cabinet_root) { return cabinet_root / kVaultFolder; }

// Joins the name as given, so the caller must have made sure it is a plain component: one with a
// separator in it would name a file outside clients/.
stdfs::path fiche_path(stdfs::path const& cabinet_root, std::string_view folder_name) {
    return vault_dir(cabinet_root) / "clients" / fmt::format("{}.json", folder_name);
}

// Uses the same file name as the live fiche, so the folder name alone finds the entry again on
// restore. There is one trash entry per folder name. The caller checks the name here too.
stdfs::path trash_path(stdfs::path const& cabinet_root, std::string_view folder_name) {
    return vault_dir(cabinet_root) / "trash" / fmt::format("{}.json", folder_name);
}

Outcome<stdfs::path> ensure_vault(stdfs::path const& cabinet_root) {
    // Pairs each folder with its own failure text, so the error tells which one could not be made.
    struct VaultFolder {
        std::string_view name;
        std::string_view failure;
    };
    constexpr VaultFolder kFolders[] = {
        {"clients", "Failed to create Ravelthorn vault: {}"},
        {"templates", "Failed to create vault templates: {}"},
        {"trash", "Failed to create vault trash: {}"},
        {"research", "Failed to create cabinet research folder: {}"},
    };
    // A vault that a restore killed half way had set aside comes back before
    // an empty one would be made in its place.
    if (auto cabinet = DirHandle::open(cabinet_root)) {
        // Settling runs only when the lookup worked and found no vault. Its result is dropped, and
        // the steps below open or create the vault either way.
        if (auto standing = cabinet->entry_kind(kVaultFolder); standing && !*standing)
            (void)settle_folder_swaps(*cabinet);
    }
    // The vault is opened once, never through a link, and its folders are
    // made inside it; a vault that cannot be opened fails as its first folder.
    auto vault = cabinet_folder(cabinet_root, kVaultFolder, Missing::Create);
    if (!vault) return std::unexpected(fmt::format(fmt::runtime(kFolders[0].failure), vault.error().text()));
    for (auto const& [name, failure] : kFolders)
        if (auto made = vault->folder(name, Missing::Create); !made)
            return std::unexpected(fmt::format(fmt::runtime(failure), made.error().text()));
    return vault_dir(cabinet_root);
}

Outcome<std::optional<VaultClient>> read_fiche(stdfs::path const& cabinet_root, std::string_view folder_name) {
    // A name that is not one path component names no fiche of this vault.
    if (!is_plain_component(folder_name)) return std::optional<VaultClient>{};
    stdfs::path path = fiche_path(cabinet_root, folder_name);
    // Gives three outcomes: an error for a fiche that does not read, an empty optional for none,
    // and the fiche itself. Callers have to test both layers.
    if (!metadata_readable(path)) return std::optional<VaultClient>{};
    auto fiche = read_json<VaultClient>(path, "client fiche");
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    return std::optional<VaultClient>(std::move(*fiche));
}

Outcome<void> write_fiche(stdfs::path const& cabinet_root, VaultClient const& fiche) {
    // The file name comes from the fiche's own folder_name, not from an argument, so this is where
    // it has to be checked.
    if (!is_plain_component(fiche.folder_name)) return std::unexpected(invalid_folder_name(fiche.folder_name));
    if (auto v = ensure_vault(cabinet_root); !v) return std::unexpected(v.error());
    return atomic_write_json(cabinet_root, fiche_path(cabinet_root, fiche.folder_name), fiche);
}

Outcome<void> save_client_fiche(stdfs::path const& cabinet_root, std::string_view folder_name,
                                ClientRecord const& record, std::string folder_path) {
    // Built afresh rather than read and edited, so nothing of an earlier fiche carries over. The
    // caller must pass the folder path it wants kept, as update_client does.
    VaultClient fiche;
    fiche.client = record;
    fiche.folder_name = std::string(folder_name);
    fiche.folder_path = std::move(folder_path);
    return write_fiche(cabinet_root, fiche);
}

Outcome<std::vector<VaultClient>> list_fiches(stdfs::path const& cabinet_root) {
    auto all = read_fiche_folder(vault_dir(cabinet_root) / "clients", "Failed to list fiches: {}",
                                 "Failed to read fiche: {}", "client fiche");
    if (!all) return all;
    // Drops fiches that carry a trash mark even though they lie in clients/, before the sort
    // spends work on them.
    std::erase_if(*all, [](VaultClient const& f) { return f.trashed_at.has_value(); });
    sort_by_lower(*all, [](VaultClient const& f) -> std::string const& { return f.client.name; });
    return all;
}

Outcome<VaultClient> set_archived(stdfs::path const& cabinet_root, std::string_view folder_name, bool archived) {
    auto fiche = read_fiche(cabinet_root, folder_name);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    if (!*fiche) return std::unexpected(fmt::format("Client '{}' was not found.", folder_name));
    // The whole fiche is taken over and one flag changed, so the client's data and folder path
    // survive the rewrite.
    VaultClient record = std::move(**fiche);
    record.archived = archived;
    if (auto w = write_fiche(cabinet_root, record); !w) return std::unexpected(w.error());
    return record;
}

Outcome<void> trash_client(stdfs::path const& cabinet_root, std::string_view folder_name) {
    auto fiche = read_fiche(cabinet_root, folder_name);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    if (!*fiche) return std::unexpected(fmt::format("Client '{}' has no fiche to trash.", folder_name));
    VaultClient record = std::move(**fiche);
    record.trashed_at = rfc3339_utc();
    if (auto v = ensure_vault(cabinet_root); !v) return std::unexpected(v.error());
    // The trash copy is written before the live fiche is removed. A failure in between leaves the
    // client in both places instead of in neither.
    if (auto w = atomic_write_json(cabinet_root, trash_path(cabinet_root, folder_name), record); !w) return w;
    stdfs::path live = fiche_path(cabinet_root, folder_name);
    if (metadata_readable(live))
        return remove_vault_file(cabinet_root, "clients", live.filename().native(), "Failed to trash fiche: {}");
    return {};
}

// Unlike list_fiches this neither filters nor sorts; the order is whatever the directory iteration
// gives.
Outcome<std::vector<VaultClient>> list_trashed(stdfs::path const& cabinet_root) {
    return read_fiche_folder(vault_dir(cabinet_root) / "trash", "Failed to list trash: {}", "Failed to read trash: {}",
                             "trashed fiche");
}

Outcome<VaultClient> restore_trashed(stdfs::path const& cabinet_root, std::string_view folder_name) {
    stdfs::path entry = trash_path(cabinet_root, folder_name);
    // The name is tested before the entry is touched; the path made above is only text until then.
    if (!is_plain_component(folder_name) || !metadata_readable(entry))
        return std::unexpected(fmt::format("No trash entry for '{}'.", folder_name));
    auto record = read_json<VaultClient>(entry, "trashed fiche");
    if (!record) return std::unexpected(std::move(record.error()));
    // The mark must go before the write, or list_fiches would leave the restored client out.
    record->trashed_at.reset();
    if (auto w = write_fiche(cabinet_root, *record); !w) return std::unexpected(w.error());
    // Removed last, so the record is never without a file. If the removal fails, the caller gets
    // an error although the fiche is already live again.
    if (auto r = remove_vault_file(cabinet_root, "trash", entry.filename().native(), "Failed to leave trash: {}"); !r)
        return std::unexpected(r.error());
    return std::move(*record);
}

Outcome<std::vector<std::string>> read_ignored(stdfs::path const& cabinet_root) {
    stdfs::path file = vault_dir(cabinet_root) / "ignored.json";
    if (!metadata_readable(file)) return std::vector<std::string>{};
    return read_json<std::vector<std::string>>(file, "ignored.json");
}

Outcome<void> ignore_folder(stdfs::path const& cabinet_root, std::string_view folder_path) {
    // Must precede the read: it can bring back a vault that was set aside, and with it the ignore
    // list, which would otherwise look empty.
    if (auto v = ensure_vault(cabinet_root); !v) return std::unexpected(v.error());
    auto list = read_ignored(cabinet_root);
    if (!list) return std::unexpected(std::move(list.error()));
    std::string wanted(trim(folder_path));
    std::string wanted_lower = to_lower_ascii(wanted);
    // With "/Docs/A" listed, " /docs/a " is trimmed, found equal and answered with success;
    // nothing is written and the first spelling stays.
    for (auto const& entry : *list)
        if (entry.size() == wanted.size() && to_lower_ascii(entry) == wanted_lower) return {};
    list->push_back(std::move(wanted));
    return atomic_write_json(cabinet_root, vault_dir(cabinet_root) / "ignored.json", *list);
}

Outcome<std::string> ensure_research(stdfs::path const& cabinet_root) {
    if (auto v = ensure_vault(cabinet_root); !v) return std::unexpected(v.error());
    return path_text(vault_dir(cabinet_root) / "research");
}

Outcome<std::vector<ClientDocument>> list_external_documents(stdfs::path const& folder) {
    std::vector<ClientDocument> out;
    if (!metadata_readable(folder)) return out;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list documents: {}", os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("Failed to read document: {}", os_error_text(ec)));
        std::string name = it->path().filename().string();
        // Tested by name alone, so a plain file called "cases" is left out as well. The raw name
        // is compared; the lossy UTF-8 form is only for the result.
        if (is_reserved_folder(name) || name == "client.json" || name == "cases") continue;
        std::error_code dir_ec;
        // If the type cannot be found out, is_directory answers false and the entry is still
        // listed, as a file. The separate error code keeps this from ending the listing.
        bool is_dir = it->is_directory(dir_ec);
        out.push_back(ClientDocument{utf8_lossy(name), path_text(it->path()), is_dir});
    }
    // Catches a failed increment that ended the loop early, as in read_fiche_folder.
    if (ec) return std::unexpected(fmt::format("Failed to read document: {}", os_error_text(ec)));
    sort_by_lower(out, [](ClientDocument const& d) -> std::string const& { return d.name; });
    return out;
}

}  // namespace ravel::practice
