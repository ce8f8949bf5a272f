/*
 * Keeps numbered copies of a client's document and puts an older one back on request. The copies
 * sit under .history in the client's folder, in a folder named after the document's stem, beside a
 * manifest.json that lists them. save_version copies the working file and then appends its entry;
 * restore_version first runs save_version on the current document and then copies the chosen
 * version over it. list_history only reads. File names from callers pass validate_working_name
 * before they become part of a path.
 */
#include "practice/history.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
#include "practice/vault.h"

namespace ravel::json {

template <>
struct RecordSpec<practice::HistoryVersion> {
    using R = practice::HistoryVersion;
    static constexpr std::string_view name = "HistoryVersion";
    // Manifests already on disk use these keys, so a changed string would no longer match them.
    static constexpr FieldSpec fields[] = {
        required<&R::id>("id"),
        required<&R::n>("n"),
        required<&R::label>("label"),
        required<&R::file_name>("fileName"),
        required<&R::created_at>("createdAt"),
    };
};

template <>
struct RecordSpec<practice::HistoryManifest> {
    using R = practice::HistoryManifest;
    static constexpr std::string_view name = "HistoryManifest";
    static constexpr FieldSpec fields[] = {
        required<&R::schema_version>("schemaVersion"),
        required<&R::file_name>("fileName"),
        required<&R::versions>("versions"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::practice::HistoryVersion)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::HistoryManifest)

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

// Follows links, and treats a path that cannot be examined as no regular file instead of throwing.
bool is_regular_file_following_links(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

// The client's folder inside the cabinet.
Outcome<stdfs::path> client_folder(stdfs::path const& root, std::string_view client) {
    // The path is built from the folder name that get_client reports, not from the caller's text.
    auto detail = get_client(root, client);
    if (!detail) return std::unexpected(std::move(detail.error()));
    return root / detail->folder_name;
}

// The working document (a regular file) and its history folder; folder is
// the client's folder name below the cabinet root.
struct DocumentPlace {
    std::string name;
    stdfs::path working;
    // May not exist yet; save_version creates it on the first save.
    stdfs::path history;
    std::string folder;
};

// Declared ahead because existing_document uses it before its definition.
std::string history_stem(std::string const& name);

// Shared first step of save_version and restore_version. It fails unless the name is valid, the
// client is found and the document is there, so both may rely on all three; the history folder is
// not checked.
Outcome<DocumentPlace> existing_document(stdfs::path const& root, std::string_view client, std::string_view file_name) {
    auto name = validate_working_name(file_name);
    if (!name) return std::unexpected(std::move(name.error()));
    auto folder = client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    stdfs::path working = *folder / *name;
    if (!is_regular_file_following_links(working))
        return std::unexpected(fmt::format("Document '{}' was not found.", *name));
    return DocumentPlace{*name, working, *folder / ".history" / history_stem(*name), folder->filename().native()};
}

// Drops only the last extension: Lease.docx gives Lease, and Lease.v2.docx gives Lease.v2. An
// empty stem or one that is not valid UTF-8 falls back to the whole name.
std::string history_stem(std::string const& name) {
    stdfs::path p(name);
    std::string stem = p.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return name;
    return stem;
}

}  // namespace

// Returns the trimmed name, and callers must go on with that result: " Lease.docx " comes back as
// "Lease.docx".
Outcome<std::string> validate_working_name(std::string_view name) {
    std::string_view trimmed = trim(name);
    if (trimmed.empty()) return std::unexpected(std::string("Document name cannot be empty."));
    if (!is_plain_component(trimmed)) return std::unexpected(std::string("Invalid document name."));
    return std::string(trimmed);
}

// Never fails: a label that is blank or that sanitize_name refuses becomes "version". The result
// goes into a file name, so white space turns into hyphens.
std::string sanitize_label(std::string_view label) {
    std::string_view trimmed = trim(label);
    if (trimmed.empty()) return "version";
    auto cleaned = sanitize_name(trimmed);
    if (!cleaned) return "version";
    std::string out;
    // Moves by whole code points, so a multi-byte character is copied intact. Each white space
    // code point gives one hyphen, and runs are not merged here.
    for (std::size_t i = 0; i < cleaned->size();) {
        CodePoint cp = code_point_at(*cleaned, i);
        if (is_unicode_white_space(cp.value)) out.push_back('-');
        else out.append(*cleaned, i, cp.length);
        i += cp.length;
    }
    return out.empty() ? std::string("version") : out;
}

Outcome<HistoryManifest> read_manifest(stdfs::path const& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read history manifest: {}", text.error().text()));
    auto value = parse_record_text(*text);
    if (!value) return std::unexpected(fmt::format("Failed to parse history manifest: {}", value.error()));
    auto manifest = json::read<HistoryManifest>(*value);
    if (!manifest)
        return std::unexpected(fmt::format("Failed to parse history manifest: {}", with_position(manifest.error(), *text)));
    return std::move(*manifest);
}

// Creates the history folder if needed, so it also serves the first save. The path must lie below
// root, or the call fails with EINVAL before anything is written.
Outcome<void> write_manifest(stdfs::path const& root, stdfs::path const& path, HistoryManifest const& manifest) {
    auto relative = below_root(root, path.parent_path());
    auto folder = relative ? cabinet_folder(root, *relative, Missing::Create)
                           : std::unexpected(FsError::system(EINVAL, path.parent_path()));
    if (!folder) return std::unexpected(fmt::format("Failed to create history folder: {}", folder.error().text()));
    std::string text;
    // Exceptions from serializing are turned into an error here, before the old manifest is
    // touched.
    try {
        text = pretty_json_text(json::write(manifest));
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("Failed to serialize history manifest: {}", e.what()));
    }
    std::string const temp = temporary_name_for(path.filename().native());
    // The rename replaces the manifest in one step.
    if (auto w = folder->replace_file(path.filename().native(), text, temp); !w) {
        // The path in the error tells the two steps apart: the temporary file means the text could
        // not be written, another path means it could not be put in place.
        bool const writing = w.error().path == folder->path() / temp;
        return std::unexpected(fmt::format("Failed to {} history manifest: {}", writing ? "write" : "save",
                                           w.error().text()));
    }
    return {};
}

// Does not ask for the working document, so the history of a document that has since been removed
// can still be listed.
Outcome<std::vector<HistoryVersion>> list_history(stdfs::path const& root, std::string_view client,
                                                  std::string_view file_name) {
    auto name = validate_working_name(file_name);
    if (!name) return std::unexpected(std::move(name.error()));
    auto folder = client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    stdfs::path manifest = *folder / ".history" / history_stem(*name) / "manifest.json";
    // A document never saved has no manifest; that is an empty history, not an error.
    if (!path_found(manifest)) return std::vector<HistoryVersion>{};
    auto read = read_manifest(manifest);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->versions);
}

// The file is copied before the manifest is written, so a failed copy adds no entry. An existing
// manifest that cannot be read stops the save instead of being replaced by a fresh one.
Outcome<HistoryVersion> save_version(stdfs::path const& root, std::string_view client, std::string_view file_name,
                                     std::string_view label) {
    auto place = existing_document(root, client, file_name);
    if (!place) return std::unexpected(std::move(place.error()));
    auto const& [name, working, dir, folder] = *place;
    // The path is relative to root, for example Smith/.history/Lease for Lease.docx of the client
    // folder Smith.
    auto history = cabinet_folder(root, stdfs::path(folder) / ".history" / dir.filename(), Missing::Create);
    if (!history) return std::unexpected(fmt::format("Failed to create history folder: {}", history.error().text()));
    // What a save killed half way left in the history goes before this one writes.
    (void)sweep_stranded_temporaries(*history);
    stdfs::path manifest_path = dir / "manifest.json";
    HistoryManifest manifest;
    manifest.file_name = name;
    std::uint32_t n = 1;
    if (path_found(manifest_path)) {
        auto read = read_manifest(manifest_path);
        if (!read) return std::unexpected(std::move(read.error()));
        manifest = std::move(*read);
        std::uint32_t highest = 0;
        for (auto const& v : manifest.versions) highest = std::max(highest, v.n);
        // Counts on from the highest number, not from the number of entries: with versions 1 and 3
        // listed, the next is 4, where a count would give 3 again.
        n = highest + 1;
    }
    std::string clean = sanitize_label(label);
    // Number 2 with the label "before-hearing" gives 2-before-hearing.docx; the number keeps equal
    // labels apart.
    std::string version_file = fmt::format("{}-{}.docx", n, clean);
    auto client_dir = cabinet_folder(root, folder);
    auto copied = client_dir ? client_dir->copy_file(name, *history, version_file)
                             : std::unexpected(std::move(client_dir.error()));
    if (!copied) return std::unexpected(fmt::format("Failed to copy history version: {}", copied.error().text()));
    HistoryVersion version{std::to_string(n), n, clean, version_file, now_iso()};
    // Set again because a manifest read from disk has replaced the value assigned above.
    manifest.file_name = name;
    manifest.versions.push_back(version);
    if (auto w = write_manifest(root, manifest_path, manifest); !w) return std::unexpected(w.error());
    return version;
}

// Returns the version that was restored, not the one saved on the way. With versions 1 to 3,
// restoring 1 first stores the current document as version 4, then puts version 1 in its place.
Outcome<HistoryVersion> restore_version(stdfs::path const& root, std::string_view client, std::string_view file_name,
                                        std::string_view version_id, WriteSteps const& steps) {
    auto place = existing_document(root, client, file_name);
    if (!place) return std::unexpected(std::move(place.error()));
    auto const& [name, working, dir, folder] = *place;
    if (!path_found(dir / "manifest.json")) return std::unexpected(std::string("No history exists for this document."));
    auto manifest = read_manifest(dir / "manifest.json");
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // Accepts the stored id or the number as decimal text; entries made by save_version have the
    // same text for both.
    auto it = std::find_if(manifest->versions.begin(), manifest->versions.end(), [&](HistoryVersion const& v) {
        return v.id == version_id || std::to_string(v.n) == version_id;
    });
    if (it == manifest->versions.end())
        return std::unexpected(fmt::format("History version '{}' was not found.", version_id));
    // From here on the manifest read above is out of date, since save_version appends to the one
    // on disk. It must not be written back, or the new entry would be lost.
    HistoryVersion chosen = *it;
    // A version file name from the manifest names one file of this folder.
    if (!is_plain_component(chosen.file_name) || !is_regular_file_following_links(dir / chosen.file_name))
        return std::unexpected(fmt::format("History file '{}' is missing.", chosen.file_name));
    // What an earlier restore killed half way left beside the document and
    // in its history goes before anything is written.
    auto client_dir = cabinet_folder(root, folder);
    // A folder that fails to open is only passed over by the sweep; its error is reported at the
    // copy below.
    auto history = cabinet_folder(root, stdfs::path(folder) / ".history" / dir.filename());
    for (auto const* at : {&client_dir, &history})
        if (*at) (void)sweep_stranded_temporaries(**at);
    // Must come before the copy, which overwrites the current document. If this save fails, the
    // restore stops with the document unchanged.
    if (auto saved = save_version(root, client, name, "before-restore"); !saved)
        return std::unexpected(std::move(saved.error()));
    // At this point the saved version is in the manifest and the document still has its old
    // content.
    steps.reach("version-saved-before-restore");
    // The version is copied beside the working document under a temporary
    // name and renamed over it: the document is replaced whole or stays as it
    // was (a full disk included), and never through a link.
    FsResult<void> copied = !history      ? std::unexpected(std::move(history.error()))
                            : !client_dir ? std::unexpected(std::move(client_dir.error()))
                                          : history->copy_file(chosen.file_name, *client_dir, name);
    // Covers a folder that could not be opened as well as a failed copy. The version saved before
    // the restore stays in the history either way.
    if (!copied) return std::unexpected(fmt::format("Failed to restore version: {}", copied.error().text()));
    return chosen;
}

}  // namespace ravel::practice
