/*
 * Takes existing folders in as clients and finds cabinet folders that have no fiche yet.
 * import_folder does the actual registering; import_parent runs it over the subfolders of one
 * folder, and accept_folder_client runs it for a folder chosen from the inbox. watch_cabinet turns
 * what propose_new_folders finds into inbox items, which accept_folder_client later looks up by
 * id. Fiches and inbox are read afresh on each call, so no state is held between calls.
 */
#include "practice/folder_import.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/vault.h"

namespace ravel::json {

template <>
struct RecordSpec<practice::ProposedClient> {
    using R = practice::ProposedClient;
    static constexpr std::string_view name = "ProposedClient";
    // The keys are spelled apart from the members, so renaming a member leaves the JSON as it is,
    // while editing a string here changes it.
    static constexpr FieldSpec fields[] = {required<&R::name>("name"), required<&R::folder_path>("folderPath")};
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::practice::ProposedClient)

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; such a path counts as
// no folder. Links are followed, so a link to a folder passes.
bool is_folder(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// Names at most the first eight documents, in the order given, and drops the rest without a mark:
// ten documents give a line with eight names.
std::string documents_summary(std::vector<ClientDocument> const& docs) {
    if (docs.empty()) return "Empty folder.";
    std::vector<std::string> names;
    for (std::size_t i = 0; i < docs.size() && i < 8; ++i) names.push_back(docs[i].name);
    return fmt::format("Documents: {}", join(names, ", "));
}

}  // namespace

// The checks come before the write, so a refused folder leaves no fiche behind. The folder may lie
// inside or outside root, because the fiche records its path.
Outcome<ClientDetail> import_folder(stdfs::path const& root, stdfs::path const& folder) {
    if (auto v = ensure_vault(root); !v) return std::unexpected(v.error());
    if (!is_folder(folder)) return std::unexpected(std::string("That path is not a folder."));
    std::string name = folder.lexically_normal().filename().string();
    // A trailing slash leaves the last component empty: for /files/Smith/ filename() is empty, and
    // the parent path /files/Smith gives Smith.
    if (name.empty()) name = folder.lexically_normal().parent_path().filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::unexpected(std::string("Folder name is invalid."));
    if (is_reserved_folder(name)) return std::unexpected(std::string("That folder is reserved for Ravelthorn."));
    auto folder_name = sanitize_name(name);
    if (!folder_name) return std::unexpected(std::move(folder_name.error()));
    // The lookup goes by the sanitized name, so two folders whose names sanitize alike count as
    // one client and the second is refused.
    auto fiche = read_fiche(root, *folder_name);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    // import_parent searches this message for "already a client" to tell a skip from a failure, so
    // the wording must change in both places together.
    if (*fiche) return std::unexpected(fmt::format("'{}' is already a client.", *folder_name));
    ClientRecord record;
    record.schema_version = 1;
    record.id = uuid_v4();
    // The record keeps the name as the folder spells it; the sanitized form is used for the fiche
    // and for folder_name.
    record.name = name;
    record.created_at = now_iso();
    record.updated_at = record.created_at;
    if (auto w = save_client_fiche(root, *folder_name, record, path_text(folder)); !w) return std::unexpected(w.error());
    auto docs = list_external_documents(folder);
    if (!docs) return std::unexpected(std::move(docs.error()));
    return ClientDetail{std::move(record), *folder_name, path_text(folder), std::move(*docs)};
}

// Folders that are already clients are skipped and left out of the result, so a second run returns
// only newcomers. Any other import error ends the run.
Outcome<std::vector<ClientDetail>> import_parent(stdfs::path const& root, stdfs::path const& parent) {
    if (!is_folder(parent)) return std::unexpected(std::string("That path is not a folder."));
    std::error_code ec;
    stdfs::directory_iterator it(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read folder: {}", os_error_text(ec)));
    std::vector<ClientDetail> out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::path entry = it->path();
        if (!is_folder(entry) || is_reserved_folder(utf8_lossy(entry.filename().string()))) continue;
        auto imported = import_folder(root, stdfs::path(path_text(entry)));
        if (imported) {
            out.push_back(std::move(*imported));
        } else if (imported.error().find("already a client") == std::string::npos) {
            return std::unexpected(std::move(imported.error()));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops and the
    // error shows only here.
    if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", os_error_text(ec)));
    return out;
}

Outcome<std::vector<ProposedClient>> propose_new_folders(stdfs::path const& root) {
    auto fiches = list_fiches(root);
    if (!fiches) return std::unexpected(std::move(fiches.error()));
    // Filled and searched through lower_key; both sides must use the same key or known clients
    // would be proposed again.
    std::set<std::string> known;
    for (auto const& f : *fiches) known.insert(lower_key(f.folder_name));
    std::error_code ec;
    stdfs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to scan cabinet: {}", os_error_text(ec)));
    std::vector<ProposedClient> out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::path entry = it->path();
        std::string name = utf8_lossy(entry.filename().string());
        if (!is_folder(entry) || is_reserved_folder(name) || known.contains(lower_key(name))) continue;
        if (path_found(entry / "client.json")) continue;
        out.push_back(ProposedClient{name, path_text(entry)});
    }
    if (ec) return std::unexpected(fmt::format("Failed to read cabinet entry: {}", os_error_text(ec)));
    return out;
}

Outcome<std::vector<InboxItem>> watch_cabinet(stdfs::path const& root) {
    auto proposals = propose_new_folders(root);
    if (!proposals) return std::unexpected(std::move(proposals.error()));
    auto inbox = load_inbox(root);
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    std::vector<InboxItem> out;
    for (auto const& proposal : *proposals) {
        // A list that cannot be read ignores nothing, and the proposal goes on.
        auto ignored = read_ignored(root);
        if (ignored && std::any_of(ignored->begin(), ignored->end(), [&](std::string const& entry) {
                return same_ignoring_ascii_case(entry, proposal.folder_path);
            }))
            continue;
        // Only an unread item holds a proposal back. Once it is read, a folder still neither
        // imported nor ignored is proposed again on the next pass.
        bool waiting = std::any_of(inbox->begin(), inbox->end(), [&](InboxItem const& item) {
            return item.type == "new_folder_client" && item.client_name == proposal.name && !item.read;
        });
        if (waiting) continue;
        auto docs = list_external_documents(proposal.folder_path);
        if (!docs) return std::unexpected(std::move(docs.error()));
        InboxItem item;
        item.id = uuid_v4();
        item.type = "new_folder_client";
        item.client_name = proposal.name;
        // For this item type case_number carries the folder path; accept_folder_client reads it
        // back.
        item.case_number = proposal.folder_path;
        item.message = fmt::format("New folder looks like a client ({}). {}", proposal.name, documents_summary(*docs));
        item.created_at = now_iso();
        auto pushed = push_item(root, item);
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        out.push_back(std::move(*pushed));
    }
    return out;
}

Outcome<ClientDetail> accept_folder_client(stdfs::path const& root, std::string_view id) {
    auto inbox = load_inbox(root);
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    auto it = std::find_if(inbox->begin(), inbox->end(), [&](InboxItem const& item) { return item.id == id; });
    if (it == inbox->end()) return std::unexpected(std::string("Inbox item was not found."));
    if (it->type != "new_folder_client") return std::unexpected(std::string("That inbox item is not a new folder."));
    stdfs::path folder;
    // A path that is absent or blank falls back to the folder of the client's name under root.
    if (it->case_number && !trim(*it->case_number).empty()) folder = *it->case_number;
    else if (it->client_name) folder = root / *it->client_name;
    else return std::unexpected(std::string("Inbox item is missing a folder path."));
    auto detail = import_folder(root, folder);
    // On failure the item is not acknowledged, so it can be accepted again.
    if (!detail) return detail;
    (void)ack_inbox(root, id);  // the client exists; a stale unread item is harmless
    return detail;
}

}  // namespace ravel::practice
