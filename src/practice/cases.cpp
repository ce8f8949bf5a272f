/*
 * Keeps one folder per case below a client's "cases" folder, with the record in its case.json.
 * Calls that take a client name resolve it to a folder first and then work by folder;
 * cases_of_folder serves both one client's list and the cabinet-wide set of numbers. Records are
 * read straight from their paths, while writes go through atomic_write_json with the cabinet root.
 * The path builders check nothing, so folder and slug are tested as plain components before a path
 * is built from them.
 */
#include "practice/cases.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
#include "practice/locale.h"
#include "practice/vault.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

// Lists the cases of one client folder.
Outcome<std::vector<CaseRecord>> cases_of_folder(stdfs::path const& root, std::string_view folder) {
    // The folder must already have passed is_plain_component; both callers see to that. A client
    // with no "cases" folder yet has an empty list, not an error.
    std::vector<CaseRecord> out;
    stdfs::path cases = root / folder / "cases";
    if (!path_found(cases)) return out;
    std::error_code ec;
    stdfs::directory_iterator it(cases, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list cases in {}: {}", path_text(cases), os_error_text(ec)));
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; only the check of ec after it tells an error from a complete listing.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::path file = it->path() / "case.json";
        // Stray files and folders without a case.json are passed over, but a record that is there
        // and cannot be read fails the whole list.
        if (!path_found(file)) continue;
        auto record = read_json<CaseRecord>(file, "case.json");
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    if (ec) return std::unexpected(fmt::format("Failed to read case entry: {}", os_error_text(ec)));
    // Compares the stamps as text, newest first; cases with equal stamps keep the order the
    // directory gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](CaseRecord const& a, CaseRecord const& b) { return a.updated_at > b.updated_at; });
    return out;
}

}  // namespace

std::string case_not_found(std::string_view slug) { return fmt::format("Case '{}' was not found.", slug); }

// Joins the parts as given. An absolute slug would replace everything before it, which is why
// callers check the parts first.
stdfs::path case_dir(stdfs::path const& root, std::string_view folder, std::string_view slug) {
    return root / folder / "cases" / slug;
}

stdfs::path case_json_path(stdfs::path const& root, std::string_view folder, std::string_view slug) {
    return case_dir(root, folder, slug) / "case.json";
}

stdfs::path portal_snapshot_path(stdfs::path const& root, std::string_view folder, std::string_view slug) {
    return case_dir(root, folder, slug) / "portal-snapshot.json";
}

// Settles locale, client folder and slug before making the case folder, so a refused number leaves
// no case folder behind.
Outcome<CaseRecord> create_case(stdfs::path const& root, std::string_view client,
                                std::optional<std::string> const& number) {
    auto cabinet = load_cabinet_record(root);
    if (!cabinet) return std::unexpected(std::move(cabinet.error()));
    auto locale = PracticeLocale::parse(cabinet->practice_locale);
    if (!locale) return std::unexpected(std::move(locale.error()));
    auto folder = resolve_client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!is_plain_component(*folder)) return std::unexpected(fmt::format("Client '{}' was not found in this cabinet.", client));
    std::string now = now_iso();
    CaseRecord record;
    // A blank number counts as none: "  " trims to nothing and gives a draft, whose number stays
    // empty.
    std::string_view trimmed = number ? trim(*number) : std::string_view();
    if (!trimmed.empty()) {
        if (auto v = locale->validate_case_number(trimmed); !v) return std::unexpected(std::move(v.error()));
        std::string slug = case_number_to_slug(trimmed);
        // "." and ".." would name the cases folder or the client folder itself.
        if (!is_plain_component(slug)) return std::unexpected(std::string("Case number is not a valid folder name."));
        record.number = std::string(trimmed);
        record.number_slug = std::move(slug);
        record.status = "open";
    } else {
        // Takes the first eight characters of a random UUID, as in "draft-3f2a91bc". A clash with
        // an existing folder is caught by the check below.
        record.number_slug = "draft-" + uuid_v4().substr(0, 8);
        record.status = "draft";
    }
    stdfs::path dir = case_dir(root, *folder, record.number_slug);
    std::error_code ec;
    // Looks at the name without following a link, so even a dangling link counts as taken. Without
    // this check the new record would replace the case.json of an existing case.
    if (stdfs::exists(stdfs::symlink_status(dir, ec)))
        return std::unexpected(fmt::format("A case folder named '{}' already exists.", record.number_slug));
    // Relative to root, as cabinet_folder expects; creating this deepest folder creates the case
    // folder on the way.
    stdfs::path const documents = stdfs::path(*folder) / "cases" / record.number_slug / "documents";
    if (auto made = cabinet_folder(root, documents, Missing::Create); !made)
        return std::unexpected(fmt::format("Failed to create case folders: {}", made.error().text()));
    record.schema_version = 1;
    record.id = uuid_v4();
    record.created_at = now;
    record.updated_at = now;
    // Written last, once the folder exists and the record is complete. A case folder left without
    // this file does not show up in listings.
    if (auto w = atomic_write_json(root, dir / "case.json", record); !w) return std::unexpected(w.error());
    return record;
}

Outcome<std::vector<CaseRecord>> list_cases(stdfs::path const& root, std::string_view client) {
    auto folder = resolve_client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!is_plain_component(*folder)) return std::vector<CaseRecord>{};
    return cases_of_folder(root, *folder);
}

Outcome<CaseRecord> get_case(stdfs::path const& root, std::string_view client, std::string_view slug) {
    auto folder = resolve_client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return load_case_record(root, *folder, slug);
}

Outcome<CaseRecord> load_case_record(stdfs::path const& root, std::string_view folder, std::string_view slug) {
    // A slug names one folder under "cases", never a path elsewhere.
    if (!is_plain_component(folder) || !is_plain_component(slug)) return std::unexpected(case_not_found(slug));
    stdfs::path file = case_json_path(root, folder, slug);
    if (!path_found(file)) return std::unexpected(case_not_found(slug));
    return read_json<CaseRecord>(file, "case.json");
}

// The slug inside the record picks the target, so a record whose number_slug was changed is
// written to another folder.
Outcome<void> save_case_record(stdfs::path const& root, std::string_view folder, CaseRecord const& record) {
    if (!is_plain_component(folder) || !is_plain_component(record.number_slug))
        return std::unexpected(case_not_found(record.number_slug));
    return atomic_write_json(root, case_json_path(root, folder, record.number_slug), record);
}

// Walks each client in turn; one client whose cases cannot be read fails the call, so a partial
// set is never returned.
Outcome<std::set<std::string>> list_known_case_numbers(stdfs::path const& root) {
    std::set<std::string> out;
    auto clients = list_clients(root);
    if (!clients) return std::unexpected(std::move(clients.error()));
    for (auto const& client : *clients) {
        if (!is_plain_component(client.folder_name)) continue;
        auto cases = cases_of_folder(root, client.folder_name);
        if (!cases) return std::unexpected(std::move(cases.error()));
        for (auto const& c : *cases) {
            // Drafts have no number and are left out. Trimming makes " 12/24 " and "12/24" a
            // single entry.
            std::string_view n = trim(c.number);
            if (!n.empty()) out.emplace(n);
        }
    }
    return out;
}

}  // namespace ravel::practice
