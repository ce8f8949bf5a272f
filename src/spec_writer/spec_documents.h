// Spec documents: the Markdown files of a project's docs/specs folder, listed,
// read, saved and deleted by file name. The folder is the only store.
// "docs" and "specs" are opened (and made) below the project without
// following a link, and no spec file is read, written or listed through one.
// A save first sweeps what a crashed writer left in the folder, then writes a
// temporary of its own beside the file (core's temporary_name_for) and
// renames it over the file; a new spec is placed only where nothing stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::spec_writer {

/// One entry of the spec listing.
struct SpecDocumentInfo {
    std::string filename;
    std::string title;
    std::string modified_at;  ///< RFC 3339 UTC with "+00:00", whole seconds; empty when unknown
    std::uint64_t size_bytes = 0;
    std::string path;
};

/// project / "docs" / "specs".
std::filesystem::path spec_folder(std::string_view project_path);
/// Nothing for a single Markdown file name, else the refusal text.
std::expected<void, std::string> validate_spec_document_filename(std::string_view name);

/// The specs, newest first; an empty list without the folder.
std::expected<std::vector<SpecDocumentInfo>, std::string> list_spec_documents(std::string_view project_path);
std::expected<std::string, std::string> read_spec_document(std::string_view project_path, std::string_view filename);
/// Writes the spec (creating docs/specs); the full path written.
std::expected<std::string, std::string> write_spec_document(std::string_view project_path, std::string_view filename,
                                                            std::string_view content, bool overwrite);
std::expected<void, std::string> delete_spec_document(std::string_view project_path, std::string_view filename);

/// The title of a spec text: its first "# " line without its "# " marks, or
/// the file name without ".md" and with "-" as spaces.
std::string spec_title(std::string_view text, std::string_view filename);

/// How much of a spec file is read for its title: a listing never holds a
/// whole file, however large.
inline constexpr std::size_t kSpecTitleHeadBytes = 64 * 1024;
/// The title of a spec file from its first bytes (head, at most
/// kSpecTitleHeadBytes + 1 of them): when the file goes on past
/// kSpecTitleHeadBytes only the whole lines within them count, and those must
/// be UTF-8 as a whole file must.
std::string spec_title_of_head(std::string_view head, std::string_view filename);

}  // namespace ravel::spec_writer
