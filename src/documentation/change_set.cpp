/*
 * Applies a set of documentation changes as one unit. Each change is first checked and turned into
 * a PreparedChange against a single scan of the documents, and a refusal there ends the call
 * before the first document write. The prepared changes are then written in request order, and the
 * workspace is reconciled once at the end. When a write or that reconcile fails, the documents
 * written so far are rolled back in reverse, and what could not be undone is reported with the
 * error. PreparedChange carries the earlier bytes for this, and AppliedChange ties a written
 * revision to its prepared entry.
 */
#include "documentation/change_set.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "documentation/markdown.h"
#include "documentation/write_primitives.h"

namespace ravel::documentation {

namespace {

// The refusal texts below spell out 100 and 128 by hand, so a changed limit needs its message
// changed too.
constexpr std::size_t kMaxChanges = 100;
constexpr std::size_t kMaxSummaryBytes = 10000;
constexpr std::size_t kMaxSessionIdBytes = 128;

DocumentationError refused(std::string message) { return DocumentationError::invalid_document(std::move(message)); }

bool is_session_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

DocResult<void> check_set(DocumentationChangeSet const& set) {
    if (set.schema_version != 1)
        return std::unexpected(refused(fmt::format("unsupported change-set schemaVersion {}", set.schema_version)));
    auto const& id = set.source_session_id;
    if (id.empty() || id.size() > kMaxSessionIdBytes || !std::all_of(id.begin(), id.end(), is_session_id_char))
        return std::unexpected(refused("sourceSessionId must be 1-128 ASCII letters, digits, '-', '_', '.', or ':'"));
    if (set.changes.empty() || set.changes.size() > kMaxChanges)
        return std::unexpected(refused("change set must contain between 1 and 100 changes"));
    // Counted in bytes, not characters: exactly 10000 pass, 10001 are refused.
    if (set.summary.size() > kMaxSummaryBytes || set.summary.find('\0') != std::string::npos)
        return std::unexpected(refused("change-set summary is too large or contains NUL"));
    return {};
}

// known_ids comes from the scan made before preparing, so a related document must already exist;
// one created by the same set does not count.
DocResult<void> check_fields(DocumentationChange const& change, std::set<std::string> const& known_ids) {
    TRY_VOID(validate_shared_metadata(change.title, change.description, change.tags, change.features,
                                      change.application_sections, change.source_paths, change.related_docs));
    for (auto const& related : change.related_docs) {
        TRY_VOID(validate_document_id(related));
        if (!known_ids.contains(related))
            return std::unexpected(refused(fmt::format("related document {} does not exist", related)));
    }
    return {};
}

// Claims a change's id and path; a second claim of either is refused.
struct Claims {
    std::set<std::string> ids;
    std::set<std::string> paths;

    // One Claims serves the whole set, so two updates of one document collide on the id, and two
    // creates given the same path collide on the path. A refused claim may leave its id behind,
    // which does not matter because the set is then abandoned.
    DocResult<void> claim(std::string const& id, fs::path const& path) {
        if (!ids.insert(id).second || !paths.insert(path_to_wire(path)).second)
            return std::unexpected(refused("change set contains duplicate targets"));
        return {};
    }
};

// Holds references to locals of apply_changes_locked, and by_id in turn points into its scan, so a
// context must not outlive that call.
struct PrepareContext {
    DocumentationRoot const& root;
    DocumentationChangeSet const& set;
    std::map<std::string, DocumentationDocument const*> const& by_id;
    std::string const& now;
};

DocResult<PreparedChange> prepare_create(PrepareContext const& ctx, DocumentationChange const& change, Claims& claims) {
    if (change.document_id || change.expected_revision)
        return std::unexpected(refused("create changes cannot supply documentId or expectedRevision"));
    std::string const id = new_document_id();
    fs::path const relative = change.relative_path ? TRY(validate_normal_document_path(*change.relative_path, change.category))
                                                   : TRY(ctx.root.allocate_path(change.category, change.title, id));
    // An unset error code means something is there. symlink_status does not follow a final link,
    // so a dangling link also counts as taken.
    std::error_code ec;
    (void)fs::symlink_status(ctx.root.documentation_root() / relative, ec);
    if (!ec)
        return std::unexpected(DocumentationError::invalid_path(fmt::format("{} already exists", path_to_wire(relative))));
    auto const provenance = git_provenance(ctx.root.workspace_root());
    DocumentationFrontmatter fm;
    fm.id = id;
    fm.title = std::string(trim(change.title));
    fm.description = std::string(trim(change.description));
    fm.category = change.category;
    fm.status = DocumentationStatus::Active;
    fm.tags = normalized_values(change.tags);
    fm.features = normalized_values(change.features);
    fm.application_sections = normalized_values(change.application_sections);
    fm.source_paths = normalized_values(change.source_paths);
    fm.related_docs = normalized_values(change.related_docs);
    fm.created_at = ctx.now;
    fm.updated_at = ctx.now;
    fm.source_sessions = {ctx.set.source_session_id};
    if (provenance.branch) fm.branches.push_back(*provenance.branch);
    if (provenance.commit) fm.commits.push_back(*provenance.commit);
    // The serialized text is dropped: the call is made so that a document that cannot be
    // serialized refuses the set before the write loop starts.
    TRY_VOID(serialize_document(fm, change.content));
    TRY_VOID(claims.claim(id, relative));
    // Neither an expected revision nor earlier bytes: a create has no previous document to compare
    // with or restore.
    return PreparedChange{relative, std::move(fm), change.content, std::nullopt, std::nullopt};
}

DocResult<PreparedChange> prepare_update(PrepareContext const& ctx, DocumentationChange const& change, Claims& claims) {
    if (!change.document_id) return std::unexpected(refused("update change is missing documentId"));
    std::string const& id = *change.document_id;
    TRY_VOID(validate_document_id(id));
    if (!change.expected_revision) return std::unexpected(refused("update change is missing expectedRevision"));
    auto const found = ctx.by_id.find(id);
    if (found == ctx.by_id.end()) return std::unexpected(DocumentationError::not_found(id));
    DocumentationDocument const& document = *found->second;
    // A stale expectation is refused as a conflict here, and the expected revision also travels
    // with the prepared change to the later write.
    if (*change.expected_revision != document.revision)
        return std::unexpected(DocumentationError::conflict(*change.expected_revision, document.revision));
    if (document.status == DocumentationStatus::Archived)
        return std::unexpected(refused(fmt::format("archived document {} must be restored before AI update", id)));
    if (change.category != document.category)
        return std::unexpected(refused(fmt::format("update cannot change category for {}; use move explicitly", id)));
    if (change.relative_path && *change.relative_path != document.relative_path)
        return std::unexpected(refused(fmt::format("update cannot move {}; use move explicitly", id)));
    fs::path const relative = TRY(validate_any_document_path(document.relative_path));
    // Read before any change is written, since these bytes are what a rollback passes back to the
    // root.
    std::string previous = TRY(ctx.root.read_document_bytes(relative));
    // Starts from the existing document; the fields not assigned below keep what was taken from
    // it.
    auto fm = frontmatter_from_document(document);
    fm.title = std::string(trim(change.title));
    fm.description = std::string(trim(change.description));
    fm.tags = normalized_values(change.tags);
    fm.features = normalized_values(change.features);
    fm.application_sections = normalized_values(change.application_sections);
    fm.source_paths = normalized_values(change.source_paths);
    fm.related_docs = normalized_values(change.related_docs);
    // The session is appended once: a second update from the same session leaves the list as it
    // is.
    if (std::find(fm.source_sessions.begin(), fm.source_sessions.end(), ctx.set.source_session_id) ==
        fm.source_sessions.end())
        fm.source_sessions.push_back(ctx.set.source_session_id);
    fm.updated_at = ctx.now;
    append_git_provenance(fm, ctx.root.workspace_root());
    TRY_VOID(serialize_document(fm, change.content));
    TRY_VOID(claims.claim(id, relative));
    return PreparedChange{relative, std::move(fm), change.content, *change.expected_revision, std::move(previous)};
}

}  // namespace

std::vector<std::string> rollback_prepared(DocumentationRoot const& root, std::vector<PreparedChange> const& prepared,
                                           std::vector<AppliedChange> const& applied) {
    std::vector<std::string> failures;
    // Newest first, undoing the writes in the opposite order. A failure is noted and the loop goes
    // on, so one document that cannot be restored does not stop the others.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        if (it->index >= prepared.size()) {
            failures.push_back(fmt::format("internal rollback entry {} was missing", it->index));
            continue;
        }
        auto const& change = prepared[it->index];
        auto undone = root.rollback_written_document(change.relative_path, it->revision, change.previous_bytes);
        if (!undone)
            failures.push_back(fmt::format("{} was not rolled back: {}", path_to_wire(change.relative_path),
                                           undone.error().display()));
    }
    return failures;
}

DocResult<DocumentationApplyResult> apply_changes_locked(std::string const& directory,
                                                         DocumentationChangeSet const& request) {
    TRY_VOID(check_set(request));
    auto const root = TRY(DocumentationRoot::from_workspace(directory, /*create=*/true));
    TRY_VOID(root.initialize());
    auto const scan = TRY(root.scan_documents());
    // The pointers refer to elements of scan.documents, so scan must outlive by_id. With a
    // repeated id, emplace keeps the first document.
    std::map<std::string, DocumentationDocument const*> by_id;
    std::set<std::string> known_ids;
    for (auto const& d : scan.documents) {
        by_id.emplace(d.id, &d);
        known_ids.insert(d.id);
    }
    // Taken once, so the changes of the set share one timestamp.
    std::string const now = now_iso();
    PrepareContext const ctx{root, request, by_id, now};
    Claims claims;
    std::vector<PreparedChange> prepared;
    for (auto const& change : request.changes) {
        TRY_VOID(check_fields(change, known_ids));
        auto next = change.operation == DocumentationChangeOperation::Create ? prepare_create(ctx, change, claims)
                                                                             : prepare_update(ctx, change, claims);
        if (!next) return std::unexpected(next.error());
        prepared.push_back(std::move(*next));
    }

    std::vector<AppliedChange> applied;
    DocumentationApplyResult result;
    result.source_session_id = request.source_session_id;
    result.summary = request.summary;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        auto const& change = prepared[i];
        auto written = root.write_frontmatter(change.relative_path, change.frontmatter, change.content,
                                              change.expected_revision);
        // The failed write is not in applied yet: if the third of three fails at i = 2, entries 1
        // and 0 are rolled back, in that order.
        if (!written) return std::unexpected(transaction_error(written.error(), rollback_prepared(root, prepared, applied)));
        applied.push_back(AppliedChange{written->revision, i});
        result.documents.push_back(std::move(*written));
    }
    auto workspace = reconcile_root(root);
    if (!workspace) {
        // Rollback comes first so that the second reconcile works from the restored documents. Its
        // own result is ignored, and the caller gets the original error.
        auto failures = rollback_prepared(root, prepared, applied);
        (void)reconcile_root(root);
        return std::unexpected(transaction_error(workspace.error(), std::move(failures)));
    }
    result.workspace = std::move(*workspace);
    return result;
}

}  // namespace ravel::documentation
