/*
 * Creates, reads and updates the JSON records of a cabinet folder and of the clients in it. A
 * client can be known in two ways: by a fiche, reached through the vault functions, or by a
 * client.json in a folder directly below the root. Lookups of one client try the fiche first and
 * fall back to client.json, while the listing starts from the folders and adds the fiches that
 * have none. Nothing is kept in memory between calls: the root is passed in and the files are read
 * again. Failures come back as text that names the step that failed.
 */
#include "practice/cabinet.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "json/json.h"
#include "practice/cabinet_folders.h"
#include "practice/locale.h"
#include "practice/portal_endpoint.h"
#include "practice/vault.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

// Compared without regard to ASCII case with the part of a name before its first dot, so "con" and
// "Con.2024" are both refused.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// True for the control characters (0x00 to 0x1F, 0x7F to 0x9F) and for nine punctuation marks that
// Windows forbids in file names, on every platform. Both slashes are among them, so a cleaned name
// cannot span two path components.
bool is_removed_from_names(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': return true;
    default: return false;
    }
}

// Follows links, so a link to a folder counts as a folder; an error reads as "no".
bool is_dir_following_links(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// The count of case folders with a case.json, and the earliest next hearing.
Outcome<std::pair<std::uint32_t, std::optional<std::string>>> case_figures(stdfs::path const& client_dir) {
    // A client without a cases folder is no error: it has zero cases and no hearing.
    std::pair<std::uint32_t, std::optional<std::string>> out{0, std::nullopt};
    stdfs::path cases = client_dir / "cases";
    if (!path_found(cases)) return out;
    std::error_code ec;
    stdfs::directory_iterator it(cases, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list cases in {}: {}", path_text(cases), os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::path file = it->path() / "case.json";
        if (!is_dir_following_links(it->path()) || !path_found(file)) continue;
        // Counted before the record is read, so a case whose case.json cannot be parsed still
        // shows in the count and merely adds no hearing.
        ++out.first;
        auto record = read_json<CaseRecord>(file, "case.json");
        if (!record || !record->next_hearing_at) continue;
        // The dates are compared as text, which gives the earliest only while they share a format
        // that sorts by time: "2031-03-09" comes before "2031-11-02". A date already past is not
        // filtered out.
        if (!out.second || *record->next_hearing_at < *out.second) out.second = record->next_hearing_at;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done; only this check tells a broken listing from a complete one.
    if (ec) return std::unexpected(fmt::format("Failed to read cases entry: {}", os_error_text(ec)));
    return out;
}


}  // namespace

// Follows links: a link whose target is gone is not found. A path that cannot be examined, for
// lack of permission for instance, also counts as not found.
bool path_found(stdfs::path const& path) {
    std::error_code ec;
    (void)stdfs::status(path, ec);
    return !ec && stdfs::exists(path, ec);
}

// Turns a display name into a folder name. It walks by code point, so a multi-byte character is
// kept or dropped as a whole. For example " a:b.. " loses the colon, is trimmed to "ab..", then
// loses its dots and becomes "ab".
Outcome<std::string> sanitize_name(std::string_view name) {
    std::string cleaned;
    for (std::size_t i = 0; i < name.size();) {
        CodePoint cp = code_point_at(name, i);
        if (!is_removed_from_names(cp.value)) cleaned.append(name.substr(i, cp.length));
        i += cp.length;
    }
    std::string_view view = trim(cleaned);
    while (!view.empty() && view.back() == '.') view.remove_suffix(1);
    // Removing the dots can uncover a space: "ab ." is now "ab " and needs this second trim.
    view = trim(view);
    if (view.empty()) return std::unexpected(std::string("Name is empty after removing invalid characters."));
    // Still reachable after the dots are stripped: ". ." loses its last dot and is trimmed to ".",
    // which as a folder name would mean the parent itself.
    if (view == "." || view == "..") return std::unexpected(std::string("Name is not a valid folder name."));
    std::string stem = to_lower_ascii(view.substr(0, view.find('.')));
    for (auto device : kDeviceNames)
        if (stem == to_lower_ascii(device))
            return std::unexpected(fmt::format("'{}' is a reserved name on this system.", view));
    return std::string(view);
}

// Follows links, so a link to a folder passes. The label opens the message, which tells a missing
// path from one that is not a folder.
Outcome<void> require_dir(stdfs::path const& path, std::string_view label) {
    std::error_code ec;
    auto st = stdfs::status(path, ec);
    if (ec || !stdfs::exists(st)) return std::unexpected(fmt::format("{} does not exist: {}", label, path_text(path)));
    if (!stdfs::is_directory(st)) return std::unexpected(fmt::format("{} is not a directory: {}", label, path_text(path)));
    return {};
}

std::optional<std::string> empty_to_none(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string now_iso() { return rfc3339_utc(); }

// The locale and the name are checked before anything is created, so a refused argument leaves the
// disk untouched. The cabinet.json is written after the folders, and its presence is what makes
// later calls take the folder for a cabinet.
Outcome<CabinetLoad> create_cabinet(stdfs::path const& parent, std::string_view name, std::string_view locale_text) {
    auto locale = PracticeLocale::parse(locale_text);
    if (!locale) return std::unexpected(std::move(locale.error()));
    auto folder = sanitize_name(name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!path_found(parent)) {
        if (auto made = DirHandle::open_creating(parent); !made)
            return std::unexpected(
                fmt::format("Failed to create parent folder {}: {}", path_text(parent), made.error().text()));
    }
    // Still needed after the step above, since a parent that exists may be a regular file.
    if (auto r = require_dir(parent, "Parent folder"); !r) return std::unexpected(r.error());
    stdfs::path root = parent / *folder;
    if (path_found(root / "cabinet.json"))
        return std::unexpected(fmt::format("A cabinet already exists at {}.", path_text(root)));
    // An existing folder is accepted if it is empty; a single entry of any kind is enough to
    // refuse it, so a cabinet is not laid over other files.
    if (is_dir_following_links(root)) {
        std::error_code ec;
        stdfs::directory_iterator it(root, ec);
        if (ec) return std::unexpected(fmt::format("Failed to read {}: {}", path_text(root), os_error_text(ec)));
        if (it != stdfs::directory_iterator())
            return std::unexpected(fmt::format("Folder {} already exists and is not empty.", path_text(root)));
    }
    // Starts from the parent because the cabinet folder itself may not exist yet; asking for
    // _templates inside it creates both.
    if (auto made = cabinet_folder(parent, stdfs::path(*folder) / "_templates", Missing::Create); !made)
        return std::unexpected(fmt::format("Failed to create cabinet folders: {}", made.error().text()));
    CabinetRecord record;
    record.schema_version = 1;
    // The record keeps the characters the folder name lost: "a/b" is stored as the name of a
    // cabinet in folder "ab".
    record.name = std::string(trim(name));
    record.practice_locale = std::string(locale->text());
    record.created_at = now_iso();
    if (auto w = atomic_write_json(root, root / "cabinet.json", record); !w) return std::unexpected(w.error());
    (void)ensure_vault(root);  // the vault is made again by its first use
    return CabinetLoad{std::move(record), path_text(root), {}};
}

// Checks the folder before the file, so a wrong path and a folder that is not a cabinet give
// different messages.
Outcome<CabinetRecord> load_cabinet_record(stdfs::path const& root) {
    if (auto r = require_dir(root, "Cabinet"); !r) return std::unexpected(r.error());
    stdfs::path file = root / "cabinet.json";
    if (!path_found(file))
        return std::unexpected(fmt::format(
            "No cabinet.json found at {}. Pick a folder that already contains a cabinet, or create a new one.",
            path_text(root)));
    return read_json<CabinetRecord>(file, "cabinet.json");
}

// All or nothing: an error from the client listing fails the load, even when cabinet.json itself
// was read.
Outcome<CabinetLoad> load_cabinet(stdfs::path const& root) {
    auto record = load_cabinet_record(root);
    if (!record) return std::unexpected(std::move(record.error()));
    auto clients = list_clients(root);
    if (!clients) return std::unexpected(std::move(clients.error()));
    return CabinetLoad{std::move(*record), path_text(root), std::move(*clients)};
}

// Sets or clears the portal address. No value and a blank one both clear it.
Outcome<CabinetRecord> update_cabinet_portal(stdfs::path const& root, std::optional<std::string> const& url) {
    auto record = load_cabinet_record(root);
    if (!record) return record;
    std::optional<std::string> trimmed = url ? empty_to_none(*url) : std::nullopt;
    if (trimmed) {
        // Resolved only to check it, before the write, so a refused address leaves cabinet.json as
        // it was. What is stored is the trimmed text, not the resolved endpoint.
        if (auto endpoint = resolve_portal_endpoint(std::string_view(*trimmed)); !endpoint)
            return std::unexpected(std::move(endpoint.error()));
    }
    record->portal_url = std::move(trimmed);
    if (auto w = atomic_write_json(root, root / "cabinet.json", *record); !w) return std::unexpected(w.error());
    return record;
}

// Merges two sources into one list: first the folders holding a client.json, then the fiches whose
// folder name is not in the list yet.
Outcome<std::vector<ClientSummary>> list_clients(stdfs::path const& root) {
    if (auto r = require_dir(root, "Cabinet"); !r) return std::unexpected(r.error());
    std::vector<ClientSummary> out;
    std::error_code ec;
    stdfs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list clients in {}: {}", path_text(root), os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::path const& dir = it->path();
        std::string name = dir.filename().string();
        if (is_reserved_folder(name) || !is_dir_following_links(dir) || !path_found(dir / "client.json")) continue;
        auto record = read_json<ClientRecord>(dir / "client.json", "client.json");
        // One unreadable client.json fails the whole listing, unlike an unreadable case.json,
        // which only loses its hearing date.
        if (!record) return std::unexpected(std::move(record.error()));
        auto figures = case_figures(dir);
        if (!figures) return std::unexpected(std::move(figures.error()));
        out.push_back(ClientSummary{record->name, utf8_lossy(name), path_text(dir), figures->first,
                                    record->last_job_run_at, record->last_portal_change_at,
                                    record->latest_portal_date, figures->second, false});
    }
    if (ec) return std::unexpected(fmt::format("Failed to read cabinet entry: {}", os_error_text(ec)));
    // Fiches are an addition here: if they cannot be listed, the clients found as folders are
    // still returned.
    if (auto fiches = list_fiches(root)) {
        for (auto& fiche : *fiches) {
            // The folder's entry wins over its fiche. Since the search covers entries added by
            // this loop too, two fiches whose folder names differ only in ASCII case give one
            // entry.
            bool known = std::any_of(out.begin(), out.end(), [&](ClientSummary const& s) {
                return same_ignoring_ascii_case(s.folder_name, fiche.folder_name);
            });
            if (known) continue;
            // The cases are not read for a client known only by its fiche, hence the count of 0
            // and no next hearing.
            out.push_back(ClientSummary{fiche.client.name, fiche.folder_name, fiche.folder_path, 0,
                                        fiche.client.last_job_run_at, fiche.client.last_portal_change_at,
                                        fiche.client.latest_portal_date, std::nullopt, fiche.archived});
        }
    }
    // Sorted after the merge, so clients from both sources stand in one order, whatever order the
    // directory gave.
    sort_by_lower(out, [](ClientSummary const& s) -> std::string const& { return s.name; });
    return out;
}

Outcome<ClientDetail> create_client(stdfs::path const& root, std::string_view name) {
    // The record is loaded only to prove that root is a readable cabinet; its content is not used.
    if (auto cabinet = load_cabinet_record(root); !cabinet) return std::unexpected(std::move(cabinet.error()));
    std::string_view trimmed = trim(name);
    if (trimmed.empty()) return std::unexpected(std::string("Client name cannot be empty."));
    auto folder = sanitize_name(trimmed);
    if (!folder) return std::unexpected(std::move(folder.error()));
    stdfs::path dir = root / *folder;
    std::error_code ec;
    // Looks at the entry itself, not at a link's target: a dangling link already takes the name,
    // though path_found would report nothing there.
    if (stdfs::exists(stdfs::symlink_status(dir, ec)))
        return std::unexpected(fmt::format("A client folder named '{}' already exists.", *folder));
    if (auto made = cabinet_folder(root, stdfs::path(*folder) / "cases", Missing::Create); !made)
        return std::unexpected(fmt::format("Failed to create client folders: {}", made.error().text()));
    ClientRecord record;
    record.schema_version = 1;
    record.id = uuid_v4();
    record.name = std::string(trimmed);
    record.created_at = now_iso();
    // Copied rather than read from the clock again, so a new client has two equal times.
    record.updated_at = record.created_at;
    // Written before the fiche: if this fails, the call ends without a fiche for a client that has
    // no client.json.
    if (auto w = atomic_write_json(root, dir / "client.json", record); !w) return std::unexpected(w.error());
    (void)save_client_fiche(root, *folder, record, path_text(dir));  // the client.json stays the source
    return ClientDetail{std::move(record), *folder, path_text(dir), {}};
}

// Finds the folder name for what a caller typed, be it a display name or a folder name. Two direct
// lookups come first; the full listing, which reads every listed client's files, is the fallback.
Outcome<std::string> resolve_client_folder(stdfs::path const& root, std::string_view name) {
    std::string trimmed(trim(name));
    auto sanitized = sanitize_name(name);
    // A name that sanitize_name refuses is still tried as typed, so a folder that already bears a
    // reserved name such as "CON" can be found.
    std::string candidate = sanitized ? *sanitized : trimmed;
    if (is_plain_component(candidate)) {
        auto fiche = read_fiche(root, candidate);
        // An error reading the fiche is passed over here and the search goes on.
        if (fiche && *fiche) return candidate;
        if (path_found(root / candidate / "client.json")) return candidate;
    }
    auto clients = list_clients(root);
    if (!clients) return std::unexpected(std::move(clients.error()));
    // If several clients match, the first in the listing's order, sorted by name, is taken. The
    // folder name returned is the stored one, which may differ in case from the text asked for.
    for (auto const& s : *clients)
        if (same_ignoring_ascii_case(s.name, trimmed) || same_ignoring_ascii_case(s.folder_name, trimmed))
            return s.folder_name;
    return std::unexpected(fmt::format("Client '{}' was not found in this cabinet.", name));
}

// Looks for a fiche under the name exactly as given, and only without one resolves it to a folder
// and reads client.json. An error reading the fiche ends the call rather than falling back.
Outcome<ClientDetail> get_client(stdfs::path const& root, std::string_view name) {
    auto fiche = read_fiche(root, name);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    if (*fiche) {
        VaultClient& f = **fiche;
        // An empty path in the fiche means the client's folder lies directly below the root.
        stdfs::path docs_dir = f.folder_path.empty() ? root / f.folder_name : stdfs::path(f.folder_path);
        auto docs = list_external_documents(docs_dir);
        if (!docs) return std::unexpected(std::move(docs.error()));
        // The moves empty the fiche's fields, so docs_dir had to be worked out and listed before
        // this.
        return ClientDetail{std::move(f.client), std::move(f.folder_name), std::move(f.folder_path), std::move(*docs)};
    }
    auto folder = resolve_client_folder(root, name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    stdfs::path dir = root / *folder;
    auto record = read_json<ClientRecord>(dir / "client.json", "client.json");
    if (!record) return std::unexpected(std::move(record.error()));
    std::vector<ClientDocument> docs;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list documents in {}: {}", path_text(dir), os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        std::string entry = it->path().filename().string();
        // The case folder, the record files and anything whose name starts with a dot are not
        // shown as documents. Only this one level is listed; a subfolder appears as a single
        // entry.
        if (entry == "cases" || entry == ".history" || entry == "client.json" || entry == "cabinet.json" ||
            entry.starts_with('.'))
            continue;
        docs.push_back(ClientDocument{utf8_lossy(entry), path_text(it->path()), is_dir_following_links(it->path())});
    }
    if (ec) return std::unexpected(fmt::format("Failed to read document entry: {}", os_error_text(ec)));
    sort_by_lower(docs, [](ClientDocument const& d) -> std::string const& { return d.name; });
    (void)save_client_fiche(root, *folder, *record, path_text(dir));  // from now on read through the fiche
    return ClientDetail{std::move(*record), *folder, path_text(dir), std::move(docs)};
}

// Takes a folder name, not a display name: unlike get_client it does not search the listing when
// nothing matches.
Outcome<ClientRecord> load_client_record(stdfs::path const& root, std::string_view folder) {
    auto fiche = read_fiche(root, folder);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    if (*fiche) return std::move((*fiche)->client);
    // Checked before the name is joined to root, so that only a plain component is used to build
    // the path.
    if (!is_plain_component(folder)) return std::unexpected(fmt::format("Client '{}' was not found in this cabinet.", folder));
    return read_json<ClientRecord>(root / folder / "client.json", "client.json");
}

Outcome<void> save_client_record(stdfs::path const& root, std::string_view folder, ClientRecord const& record) {
    if (!is_plain_component(folder)) return std::unexpected(fmt::format("Client '{}' was not found in this cabinet.", folder));
    auto fiche = read_fiche(root, folder);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    // Keeps the path already held by the fiche, which may point elsewhere than below the root;
    // building it anew from root and folder would lose that place.
    std::string folder_path = (*fiche && !(*fiche)->folder_path.empty()) ? (*fiche)->folder_path
                                                                          : path_text(root / folder);
    (void)save_client_fiche(root, folder, record, folder_path);  // client.json, where it exists, is written next
    stdfs::path file = root / folder / "client.json";
    // Only an existing client.json is rewritten; a client known by its fiche alone does not gain
    // one by being saved.
    if (path_found(file)) return atomic_write_json(root, file, record);
    return {};
}

}  // namespace ravel::practice
