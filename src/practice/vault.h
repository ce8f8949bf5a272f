// The cabinet's vault ("Ravelthorn"): one fiche per client, a trash, the
// folders the cabinet watch ignores, and a research folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/records.h"

namespace ravel::practice {

/// The vault folder's name inside a cabinet.
inline constexpr std::string_view kVaultFolder = "Ravelthorn";

/// Names never taken for clients or documents: "_templates", ".history",
/// the vault folder in any ASCII case, and every name beginning with ".".
bool is_reserved_folder(std::string_view name);

/// A name usable as one path component: not empty, ".", "..", and without
/// "/", "\" or NUL. A slug, a client folder name or a document name must be
/// one; a case number whose slug would not be is refused.
bool is_plain_component(std::string_view name);

std::filesystem::path vault_dir(std::filesystem::path const& cabinet_root);
std::filesystem::path fiche_path(std::filesystem::path const& cabinet_root, std::string_view folder_name);
std::filesystem::path trash_path(std::filesystem::path const& cabinet_root, std::string_view folder_name);

/// Creates clients/, templates/, trash/ and research/ of the vault; a vault a
/// killed restore set aside is put back first, before an empty one is made.
Outcome<std::filesystem::path> ensure_vault(std::filesystem::path const& cabinet_root);
/// The client's fiche, or none when there is no such file.
Outcome<std::optional<VaultClient>> read_fiche(std::filesystem::path const& cabinet_root, std::string_view folder_name);
/// Writes the fiche named by its own folder name.
Outcome<void> write_fiche(std::filesystem::path const& cabinet_root, VaultClient const& fiche);
/// Replaces the fiche with the record, live and not archived.
Outcome<void> save_client_fiche(std::filesystem::path const& cabinet_root, std::string_view folder_name,
                                ClientRecord const& record, std::string folder_path);
/// The live fiches, by lower-cased name.
Outcome<std::vector<VaultClient>> list_fiches(std::filesystem::path const& cabinet_root);
Outcome<VaultClient> set_archived(std::filesystem::path const& cabinet_root, std::string_view folder_name,
                                  bool archived);
Outcome<void> trash_client(std::filesystem::path const& cabinet_root, std::string_view folder_name);
Outcome<std::vector<VaultClient>> list_trashed(std::filesystem::path const& cabinet_root);
Outcome<VaultClient> restore_trashed(std::filesystem::path const& cabinet_root, std::string_view folder_name);
/// Adds a folder path (trimmed) to the ignore list unless it is there already.
Outcome<void> ignore_folder(std::filesystem::path const& cabinet_root, std::string_view folder_path);
/// The ignore list; empty when the vault has none.
Outcome<std::vector<std::string>> read_ignored(std::filesystem::path const& cabinet_root);
Outcome<std::string> ensure_research(std::filesystem::path const& cabinet_root);

/// The documents of a folder (reserved names, client.json and cases left
/// out), by lower-cased name; empty when the folder is missing.
Outcome<std::vector<ClientDocument>> list_external_documents(std::filesystem::path const& folder);

/// Sorts stably by the lower-cased text of key(item).
template <class T, class Key>
void sort_by_lower(std::vector<T>& items, Key key);

/// Equal texts when ASCII letters are compared without regard to case.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);

/// Full Unicode lower case of a name, for ordering and matching.
std::string lower_key(std::string_view name);

template <class T, class Key>
void sort_by_lower(std::vector<T>& items, Key key) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(lower_key(key(item)), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    items.clear();
    for (auto& [k, item] : keyed) items.push_back(std::move(item));
}

}  // namespace ravel::practice
