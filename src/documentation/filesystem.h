// The documentation folder on disk: a workspace's docs/documentation opened as
// a DocumentationRoot, its fixed layout, the scan of every document in it,
// the path rules, durable atomic writes and revision-checked deletes. The only
// gate between the documentation workspace and the file system: no symbolic
// link below the workspace is followed, nothing is written in place, and a
// scan reports a bad file as an issue and goes on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documentation/documentation_error.h"
#include "documentation/model.h"

namespace ravel::documentation {

namespace fs = std::filesystem;

/// The documents of a scan, ordered by relative path, and the issues met.
struct DocumentationScan {
    std::vector<DocumentationDocument> documents;
    std::vector<std::string> issues;
};

/// When a read must give up; none: no limit.
using ScanDeadline = std::optional<std::chrono::steady_clock::time_point>;

/// The most documents a scan reads, and the deepest folder level it walks.
inline constexpr std::size_t kMaxScannedDocuments = 10000;
inline constexpr int kMaxDocumentationDepth = 16;

/// An opened docs/documentation folder of a workspace. A plain value of two
/// paths, made per request; every call goes to the disk.
class DocumentationRoot {
public:
    /// Opens the documentation of a workspace directory; with create, a
    /// missing documentation folder is created. Refuses a workspace that is
    /// not a directory, and a docs or docs/documentation that is a symbolic
    /// link, not a directory, or lies outside the workspace.
    static DocResult<DocumentationRoot> from_workspace(fs::path const& workspace, bool create);

    /// The workspace directory, canonical.
    fs::path const& workspace_root() const { return workspace_root_; }
    /// workspace_root joined with "docs/documentation" (not canonicalised again).
    fs::path const& documentation_root() const { return documentation_root_; }
    /// Whether the documentation folder exists as a directory.
    bool documentation_exists() const;

    /// Creates the category folders, "archive", README.md and .gitignore
    /// where missing; never touches what exists.
    DocResult<void> initialize() const;
    /// Every readable document, ordered by relative path, and the issues met;
    /// a folder that cannot be listed (or the deadline passing) fails it.
    DocResult<DocumentationScan> scan_documents(ScanDeadline deadline = std::nullopt) const;
    /// The document with that id, from a fresh scan.
    DocResult<DocumentationDocument> read_by_id(std::string_view id) const;
    /// The bytes of an existing document file.
    DocResult<std::string> read_document_bytes(fs::path const& relative) const;
    /// The absolute path of an existing regular document file.
    DocResult<fs::path> resolve_existing_document(fs::path const& relative) const;
    /// Where a new document may be written, its parent folders created.
    DocResult<fs::path> resolve_new_document(fs::path const& relative) const;

    // ---- write primitives (write_primitives.cpp) --------------------------------

    /// A free relative path inside the category's folder for a new document.
    DocResult<fs::path> allocate_path(DocumentationCategory category, std::string_view title,
                                      std::string_view id) const;
    /// Writes one document: with an expected revision it replaces the file
    /// only while its bytes still have that revision; without, it creates the
    /// file and never overwrites one. The document as written.
    DocResult<DocumentationDocument> write_frontmatter(fs::path const& relative,
                                                       DocumentationFrontmatter const& frontmatter,
                                                       std::string_view content,
                                                       std::optional<std::string> const& expected_revision) const;
    /// Undoes one write while the file still has the revision written:
    /// restores the previous bytes, or removes a file the write created.
    DocResult<void> rollback_written_document(fs::path const& relative, std::string const& revision_written,
                                              std::optional<std::string> const& previous_bytes) const;
    /// Removes the old file of a relocation; when that fails, removes the
    /// new file again (while it has the revision written).
    DocResult<void> finish_relocation(fs::path const& old_relative, fs::path const& new_relative,
                                      std::string const& old_expected_revision,
                                      std::string const& new_revision) const;

    // ---- single-document operations (document_operations.cpp) -----------------

    DocResult<DocumentationDocument> create_document(DocumentationDocumentDraft const& draft) const;
    DocResult<DocumentationDocument> save_content(std::string_view id, std::string_view content,
                                                  std::string const& expected_revision) const;
    DocResult<DocumentationDocument> update_metadata(std::string_view id, DocumentationMetadataUpdate const& update,
                                                     std::string const& expected_revision) const;
    DocResult<DocumentationDocument> move_document(std::string_view id, std::string_view new_relative_path,
                                                   std::string const& expected_revision) const;
    DocResult<DocumentationDocument> archive_document(std::string_view id, std::string const& expected_revision) const;
    DocResult<DocumentationDocument> restore_document(std::string_view id, std::string const& expected_revision) const;
    DocResult<void> delete_archived_document(std::string_view id, std::string const& expected_revision,
                                             bool permanent) const;

private:
    DocumentationRoot(fs::path workspace_root, fs::path documentation_root)
        : workspace_root_(std::move(workspace_root)), documentation_root_(std::move(documentation_root)) {}
    fs::path workspace_root_;
    fs::path documentation_root_;
};

/// One component of a path, as the platform's path rules split it: repeated
/// and trailing separators ignored, a "." dropped except at the start.
struct PathComponent {
    enum class Kind { Root, Current, Parent, Normal } kind = Kind::Normal;
    std::string name;  ///< the bytes of a Normal component
};
std::vector<PathComponent> path_components(fs::path const& path);

/// 1 to 1024 bytes, relative, plain names only, a lower-case ".md" file name
/// that is valid UTF-8 and not "README.md".
DocResult<void> validate_relative_markdown_path(fs::path const& path);
/// A document path inside the category's folder.
DocResult<fs::path> validate_normal_document_path(std::string_view path, DocumentationCategory category);
/// A document path inside a category folder or "archive".
DocResult<fs::path> validate_any_document_path(std::string_view path);
/// Refuses a symbolic link at any existing step of base/relative.
DocResult<void> reject_existing_symlinks(fs::path const& base, fs::path const& relative);
/// 1 to 128 bytes without NUL, "/" or "\".
DocResult<void> validate_document_id(std::string_view id);

/// Appends to paths the wire paths of the Markdown documents below folder
/// (depth levels below the root) and to issues what was skipped and why.
DocResult<void> walk_markdown(fs::path const& documentation_root, fs::path const& folder, int depth,
                              std::vector<fs::path>& paths, std::vector<std::string>& issues,
                              ScanDeadline deadline = std::nullopt);

/// Replaces path by bytes through a hidden, exclusively created temporary
/// sibling that is flushed to disk and renamed over it; the folder is
/// flushed after. On failure the target is untouched.
DocResult<void> atomic_write(fs::path const& path, std::string_view bytes);
/// Creates path with bytes and never replaces an existing file: a hidden,
/// exclusively created temporary sibling is flushed to disk, then hard-linked
/// to the target name (which fails when the name exists) and removed.
DocResult<void> atomic_create(fs::path const& path, std::string_view bytes);
/// Flushes the parent folder of path; failures are ignored.
void sync_parent(fs::path const& path);
/// Deletes a regular file only while its bytes still have the expected revision.
DocResult<void> remove_checked(fs::path const& path, std::string const& expected_revision);
/// The plain, UTF-8 names of a path joined with "/".
std::string path_to_wire(fs::path const& path);

/// The temporary sibling name of a write: core's temporary_name_for(name),
/// hidden and naming this process, so a later write into the folder removes
/// what a crashed writer left.
std::string temporary_name(std::string_view file_name);
/// Whether a file name is such a temporary sibling, or one of the ".tmp" form
/// that earlier versions wrote (scans skip them).
bool is_temporary_name(std::string_view file_name);

}  // namespace ravel::documentation
