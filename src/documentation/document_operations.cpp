// The single-document operations of DocumentationRoot: create, save, update
// metadata, move, archive, restore and delete for good. Each reads the
// document from a fresh scan, tests the caller's revision, and writes through
// write_frontmatter; relocations write the new file before removing the old.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "documentation/filesystem.h"
#include "documentation/write_primitives.h"

namespace ravel::documentation {

namespace {

DocumentationError already_exists(fs::path const& relative) {
    return DocumentationError::invalid_path(fmt::format("{} already exists", path_to_wire(relative)));
}

// Asks about the entry itself, not what it points to, so a dangling symlink still counts as an
// occupied name. Only the absence of an error matters; the returned status is dropped.
bool exists_no_follow(fs::path const& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    return !ec;
}

// Compares component by component, by kind and name, without touching the disk. The four-iterator
// std::equal also compares lengths, so a path is not equal to its own prefix.
bool same_components(fs::path const& a, fs::path const& b) {
    auto const pa = path_components(a);
    auto const pb = path_components(b);
    return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end(),
                      [](PathComponent const& x, PathComponent const& y) { return x.kind == y.kind && x.name == y.name; });
}

}  // namespace

// Takes its metadata from the draft's title, description, category and tags; features, application
// sections, source paths and related documents keep their defaults until update_metadata sets
// them. The checks come before the id and path are chosen, so a bad draft stops before any
// document is written.
DocResult<DocumentationDocument> DocumentationRoot::create_document(DocumentationDocumentDraft const& draft) const {
    TRY_VOID(initialize());
    TRY_VOID(validate_title(draft.title));
    TRY_VOID(validate_description(draft.description));
    TRY_VOID(validate_metadata_values("tags", draft.tags));
    std::string const id = new_document_id();
    // The id is made first because allocate_path needs it. A path given by the caller is checked
    // against the draft's category; otherwise one is allocated from category, title and id.
    fs::path const relative = draft.relative_path ? TRY(validate_normal_document_path(*draft.relative_path, draft.category))
                                                  : TRY(allocate_path(draft.category, draft.title, id));
    fs::path const target = TRY(resolve_new_document(relative));
    // Applies to allocated paths as well as given ones, so creating a document is refused wherever
    // an entry is already present.
    if (exists_no_follow(target)) return std::unexpected(already_exists(relative));
    std::string const now = now_iso();
    auto const provenance = git_provenance(workspace_root_);
    DocumentationFrontmatter fm;
    fm.id = id;
    fm.title = std::string(trim(draft.title));
    fm.description = std::string(trim(draft.description));
    fm.category = draft.category;
    fm.status = DocumentationStatus::Active;
    fm.tags = normalized_values(draft.tags);
    fm.created_at = now;
    fm.updated_at = now;
    // Branch and commit are added separately and only when known, so a workspace that yields
    // neither still gets a valid document with empty lists.
    if (provenance.branch) fm.branches.push_back(*provenance.branch);
    if (provenance.commit) fm.commits.push_back(*provenance.commit);
    // No expected revision is passed, because there is no earlier file to compare with; the edits
    // that overwrite a file in place pass the caller's revision here.
    return write_frontmatter(relative, fm, draft.content, std::nullopt);
}

// Replaces the text and keeps the metadata: the frontmatter is rebuilt from the stored document,
// and only updated_at and the git provenance are touched. The revision is tested after the read
// and handed on again to the write.
DocResult<DocumentationDocument> DocumentationRoot::save_content(std::string_view id, std::string_view content,
                                                                 std::string const& expected_revision) const {
    auto const document = TRY(read_by_id(id));
    TRY_VOID(require_revision(document, expected_revision));
    fs::path const relative = TRY(validate_any_document_path(document.relative_path));
    auto fm = frontmatter_from_document(document);
    fm.updated_at = now_iso();
    append_git_provenance(fm, workspace_root_);
    return write_frontmatter(relative, fm, content, expected_revision);
}

DocResult<DocumentationDocument> DocumentationRoot::update_metadata(std::string_view id,
                                                                    DocumentationMetadataUpdate const& update,
                                                                    std::string const& expected_revision) const {
    // The update is checked before the document is read, so malformed metadata is reported even
    // when the id is unknown or the revision is out of date.
    TRY_VOID(validate_shared_metadata(update.title, update.description, update.tags, update.features,
                                      update.application_sections, update.source_paths, update.related_docs));
    TRY_VOID(validate_metadata_values("branches", update.branches));
    TRY_VOID(validate_metadata_values("commits", update.commits));
    auto const document = TRY(read_by_id(id));
    TRY_VOID(require_revision(document, expected_revision));
    // The relations are normalized first so that the checks below see exactly the values that will
    // be stored.
    auto const related = normalized_values(update.related_docs);
    auto const scan = TRY(scan_documents());
    std::set<std::string> known;
    // Ids are collected whatever the status, so a relation to an archived document is accepted.
    for (auto const& d : scan.documents) known.insert(d.id);
    for (auto const& other : related) {
        TRY_VOID(validate_document_id(other));
        if (other == document.id)
            return std::unexpected(DocumentationError::invalid_document("a document cannot relate to itself"));
        if (!known.contains(other))
            return std::unexpected(
                DocumentationError::invalid_document(fmt::format("related document {} does not exist", other)));
    }
    fs::path const relative = TRY(validate_any_document_path(document.relative_path));
    auto fm = frontmatter_from_document(document);
    fm.title = std::string(trim(update.title));
    fm.description = std::string(trim(update.description));
    fm.tags = normalized_values(update.tags);
    fm.features = normalized_values(update.features);
    fm.application_sections = normalized_values(update.application_sections);
    fm.source_paths = normalized_values(update.source_paths);
    fm.related_docs = related;
    fm.branches = normalized_values(update.branches);
    fm.commits = normalized_values(update.commits);
    fm.updated_at = now_iso();
    // Must follow the assignments of branches and commits above, which would otherwise overwrite
    // whatever provenance it adds.
    append_git_provenance(fm, workspace_root_);
    return write_frontmatter(relative, fm, document.content, expected_revision);
}

// Relocates a document within its category: the target is validated against the stored category,
// so a move cannot change it. Unlike a save, it adds no git provenance; only updated_at changes in
// the frontmatter.
DocResult<DocumentationDocument> DocumentationRoot::move_document(std::string_view id,
                                                                  std::string_view new_relative_path,
                                                                  std::string const& expected_revision) const {
    auto const document = TRY(read_by_id(id));
    TRY_VOID(require_revision(document, expected_revision));
    if (document.status == DocumentationStatus::Archived)
        return std::unexpected(
            DocumentationError::invalid_document("archived documents must be restored before moving"));
    fs::path const target_relative = TRY(validate_normal_document_path(new_relative_path, document.category));
    fs::path const current = TRY(validate_any_document_path(document.relative_path));
    // Comes before the occupancy test, which would otherwise find the document's own file and
    // report that it already exists. Nothing is written, so the revision stays as it was.
    if (same_components(target_relative, current)) return document;
    fs::path const target = TRY(resolve_new_document(target_relative));
    if (exists_no_follow(target)) return std::unexpected(already_exists(target_relative));
    auto fm = frontmatter_from_document(document);
    fm.updated_at = now_iso();
    auto written = TRY(write_frontmatter(target_relative, fm, document.content, std::nullopt));
    // Receives both revisions: the caller's for the old file and the one just written for the new
    // file. If this step fails, its error is returned instead of the written document.
    TRY_VOID(finish_relocation(current, target_relative, expected_revision, written.revision));
    return written;
}

DocResult<DocumentationDocument> DocumentationRoot::archive_document(std::string_view id,
                                                                     std::string const& expected_revision) const {
    auto const document = TRY(read_by_id(id));
    TRY_VOID(require_revision(document, expected_revision));
    // Archiving twice is harmless: the second call returns the document without writing, provided
    // that the caller's revision still matches.
    if (document.status == DocumentationStatus::Archived) return document;
    fs::path const current = TRY(validate_normal_document_path(document.relative_path, document.category));
    // The whole relative path is kept below archive/, so x/a.md becomes archive/x/a.md while
    // archived_from records x/a.md. Files of the same name from different folders therefore do not
    // collide.
    fs::path const archived = fs::path("archive") / current;
    fs::path const target = TRY(resolve_new_document(archived));
    if (exists_no_follow(target)) return std::unexpected(already_exists(archived));
    auto fm = frontmatter_from_document(document);
    fm.status = DocumentationStatus::Archived;
    fm.archived_from = path_to_wire(current);
    fm.updated_at = now_iso();
    auto written = TRY(write_frontmatter(archived, fm, document.content, std::nullopt));
    TRY_VOID(finish_relocation(current, archived, expected_revision, written.revision));
    return written;
}

// Reverses archive_document, using archived_from and not the current path to find the destination.
// If another document has taken that place in the meantime, the restore is refused and the
// archived file stays.
DocResult<DocumentationDocument> DocumentationRoot::restore_document(std::string_view id,
                                                                     std::string const& expected_revision) const {
    auto const document = TRY(read_by_id(id));
    TRY_VOID(require_revision(document, expected_revision));
    if (document.status != DocumentationStatus::Archived)
        return std::unexpected(DocumentationError::invalid_document("only archived documents can be restored"));
    if (!document.archived_from)
        return std::unexpected(DocumentationError::invalid_document("archived document is missing archived_from"));
    // The recorded path comes from the file's frontmatter, which may have been edited by hand, so
    // it is validated like a path from a caller.
    fs::path const target_relative = TRY(validate_normal_document_path(*document.archived_from, document.category));
    fs::path const target = TRY(resolve_new_document(target_relative));
    if (exists_no_follow(target)) return std::unexpected(already_exists(target_relative));
    fs::path const current = TRY(validate_any_document_path(document.relative_path));
    auto fm = frontmatter_from_document(document);
    fm.status = DocumentationStatus::Active;
    // Cleared so that an active document carries no archive origin; the next archiving records a
    // new one.
    fm.archived_from.reset();
    fm.updated_at = now_iso();
    auto written = TRY(write_frontmatter(target_relative, fm, document.content, std::nullopt));
    TRY_VOID(finish_relocation(current, target_relative, expected_revision, written.revision));
    return written;
}

DocResult<void> DocumentationRoot::delete_archived_document(std::string_view id, std::string const& expected_revision,
                                                            bool permanent) const {
    // Tested before anything is read, so a call without confirmation fails the same way for any
    // id.
    if (!permanent) return std::unexpected(DocumentationError::invalid_document("permanent confirmation is required"));
    auto const document = TRY(read_by_id(id));
    TRY_VOID(require_revision(document, expected_revision));
    if (document.status != DocumentationStatus::Archived)
        return std::unexpected(DocumentationError::invalid_document("archive the document before permanent deletion"));
    fs::path const relative = TRY(validate_any_document_path(document.relative_path));
    auto const parts = path_components(relative);
    // The status comes from the frontmatter and the folder from the path, and both must agree. A
    // file marked archived but lying outside archive/ is refused here.
    if (parts.empty() || parts.front().name != "archive")
        return std::unexpected(
            DocumentationError::invalid_document("permanent deletion is restricted to files inside archive/"));
    fs::path const target = TRY(resolve_existing_document(relative));
    // The caller's revision goes along to the removal, so it is not only tested against the copy
    // read above.
    return remove_checked(target, expected_revision);
}

}  // namespace ravel::documentation
