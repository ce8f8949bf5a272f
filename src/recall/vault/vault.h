// A project's recall vault: the ".recall" folder with notes in their type
// folders ("notes/{type folder}/{id}.md"), the day journals
// ("journal/{date}.md") and "MANIFEST.md". Every write goes to a temporary
// sibling of its own and is renamed into place; no write passes through a
// symbolic link at or below the vault folder (the folders are opened one by
// one through core's DirHandle). A write first sweeps the temporaries a
// crashed writer left in its folder (core's temporary_name_for, which
// listings skip). A read follows links and reads only a regular file, never
// waiting on a pipe.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "recall/vault/note.h"
#include "recall/vault/recall_error.h"

namespace ravel::recall {

namespace fs = std::filesystem;

/// The folder of a note type below the vault, e.g. "notes/landmines".
std::string_view type_folder(NoteType type);

/// One project's vault folder. Holds nothing but its path, so one value may
/// be shared by several tasks; every call goes to the file system.
class Vault {
public:
    /// The vault at folder (exactly as given), created with its parents when
    /// missing; "{} exists but is not a directory" when it is something else.
    static RecallResult<Vault> open_or_create(fs::path const& folder);

    fs::path const& root() const { return root_; }

    /// root joined with a vault-relative path; absolute paths and ".."
    /// components are refused.
    RecallResult<fs::path> resolve(fs::path const& relative) const;
    /// The vault-relative paths of the note files under "notes", sorted
    /// component by component; empty when there is no "notes" folder.
    RecallResult<std::vector<fs::path>> list_notes() const;
    /// Reads and parses a note file (vault-relative path); a note that only
    /// partly parsed still comes back, with its warnings.
    RecallResult<ParseOutcome> read_note(fs::path const& relative) const;
    /// Writes a note into its type folder; the path written.
    RecallResult<fs::path> write_note(Note const& note) const;
    /// Appends one line to the journal of a day (its heading first when the
    /// file is new); the journal's path.
    RecallResult<fs::path> append_journal(Date date, std::string_view line) const;
    /// Replaces a file of the vault (vault-relative path ending in ".md") by
    /// text through a temporary sibling; the path written.
    RecallResult<fs::path> replace_file(fs::path const& relative, std::string_view text) const;

private:
    explicit Vault(fs::path root) : root_(std::move(root)) {}
    fs::path root_;
};

/// "notes/{type folder}/{id}.md"; "note id cannot be empty" for an empty id.
RecallResult<fs::path> note_relative_path(Note const& note);
/// Appends the regular ".md" files below folder (not "*.md.tmp", no links).
std::error_code walk_md(fs::path const& folder, std::vector<fs::path>& out);
/// An Io error whose text names the path: "{path}: {system text}".
RecallError io_error_at(fs::path const& path, std::error_code const& ec);

}  // namespace ravel::recall
