// Every asynchronous command takes the repository guard for the scope's
// paths; the writing ones then take the documentation mutation lock over the
// operation and the catalogue reconcile after it. The two reading commands
// take neither.
#include "documentation/commands/documentation_commands.h"

#include "app_state/app_state.h"
#include "core/result.h"
#include "documentation/change_set.h"
#include "documentation/manifest.h"
#include "documentation/model_json.h"
#include "documentation/mutation_lock.h"
#include "documentation/search.h"
#include "shell/command.h"
#include "worktree/integration_guard.h"

namespace ravel {

namespace {

using namespace documentation;

// Replies carry their error as plain text, so a DocumentationError must go through display(),
// directly or by way of as_reply, before a command can return it.
template <class T>
using Reply = std::expected<T, std::string>;

// Takes the result by value and moves the payload out, so a long document text is not copied on
// its way to the reply. Success is dereferenced, so a DocResult<void> cannot pass through here.
template <class T>
Reply<T> as_reply(DocResult<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return std::move(*result);
}

// Holds the repository guard while work runs; the guard's refusal is the reply.
template <class F>
auto guarded(AppState& state, DocumentationScope const& scope, F&& work) -> decltype(work()) {
    // The guard is a named local so that it lives until work has returned; as a temporary it would
    // be destroyed before work began. Because work runs to its end inside this call, the commands
    // below can let their lambdas capture handler parameters by reference.
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, documentation_repository_paths(scope));
    // A refusal returns before work is called, so no root has been opened and no lock taken by
    // then. The return type is that of work, which must therefore be an expected whose error can
    // be built from the guard's.
    if (!guard) return std::unexpected(guard.error());
    return std::forward<F>(work)();
}

// One edit of a single document: under the lock, open the root, run the
// operation, then reconcile the catalogue; a failed reconcile is the reply.
template <class T, class Op>
DocResult<T> edit_document(DocumentationScope const& scope, bool create, Op&& op) {
    // Opening the root, the edit and the reconcile share one hold of the lock, so no other holder
    // can change documents between the edit and the catalogue update.
    return with_documentation_mutation_lock([&]() -> DocResult<T> {
        auto const root = TRY(DocumentationRoot::from_workspace(scope.directory(), create));
        auto result = op(root);
        // A failed operation skips the reconcile, and its own error becomes the reply.
        if (!result) return result;
        // The operation has already succeeded here and nothing below reverts it, so an error from
        // this step does not mean that the document is unchanged.
        TRY_VOID(reconcile_root(root));
        return result;
    });
}

// Serves three commands: documentation_get_workspace passes false for both flags,
// documentation_initialize passes true for both, and documentation_reindex sets only locked.
// Reindexing thus differs from fetching the workspace by the lock alone.
Reply<DocumentationWorkspace> documentation_reconcile(DocumentationScope const& scope, bool initialize, bool locked) {
    if (!locked) return as_reply(reconcile_workspace(scope, initialize));
    return as_reply(with_documentation_mutation_lock([&] { return reconcile_workspace(scope, initialize); }));
}

}  // namespace

// Each args list follows the order of its handler's parameters, and its strings are the names a
// caller must send. Some handlers take several std::string parameters in a row, such as id,
// content and revision, so a swapped pair would still compile. Where both are needed, the
// repository guard is taken outside and the mutation lock inside; a handler that nested them the
// other way round could deadlock against these.
void register_documentation_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    auto const sync = CommandMode::Sync;

    add_command(r, "documentation_get_workspace", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope")),
                [](AppState& s, DocumentationScope const& scope) {
                    return guarded(s, scope, [&] { return documentation_reconcile(scope, false, /*locked=*/false); });
                });
    add_command(r, "documentation_initialize", async, args(state<AppState>("state"), arg<DocumentationScope>("scope")),
                [](AppState& s, DocumentationScope const& scope) {
                    return guarded(s, scope, [&] { return documentation_reconcile(scope, true, /*locked=*/true); });
                });
    add_command(r, "documentation_reindex", async, args(state<AppState>("state"), arg<DocumentationScope>("scope")),
                [](AppState& s, DocumentationScope const& scope) {
                    return guarded(s, scope, [&] { return documentation_reconcile(scope, false, /*locked=*/true); });
                });

    // The handler asks for no AppState, which the repository guard would need. The root is opened
    // with create false, since a read has no reason to request a new folder.
    add_command(r, "documentation_read_document", sync,
                args(arg<DocumentationScope>("scope"), arg<std::string>("documentId")),
                [](DocumentationScope const& scope, std::string const& id) -> Reply<DocumentationDocument> {
                    auto root = DocumentationRoot::from_workspace(scope.directory(), /*create=*/false);
                    // The error is turned into text by hand because this handler returns a Reply,
                    // not a DocResult.
                    if (!root) return std::unexpected(root.error().display());
                    return as_reply(root->read_by_id(id));
                });
    add_command(r, "documentation_search", sync,
                args(arg<DocumentationScope>("scope"), arg<std::string>("query"),
                     arg<std::optional<DocumentationSearchFilters>>("filters"), arg<std::optional<std::uint64_t>>("limit"),
                     arg<std::optional<std::uint64_t>>("offset")),
                [](DocumentationScope const& scope, std::string const& query,
                   std::optional<DocumentationSearchFilters> const& filters, std::optional<std::uint64_t> limit,
                   std::optional<std::uint64_t> offset) {
                    // Missing filters become default-constructed ones, a missing limit becomes 50
                    // and a missing offset 0. A caller that sends only a query asks for up to 50
                    // hits from the start; sending offset 50 as well asks for those after them.
                    return as_reply(search(scope, query, filters.value_or(DocumentationSearchFilters{}),
                                           limit.value_or(50), offset.value_or(0)));
                });

    add_command(r, "documentation_create_document", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"),
                     arg<DocumentationDocumentDraft>("draft")),
                [](AppState& s, DocumentationScope const& scope, DocumentationDocumentDraft const& draft) {
                    return guarded(s, scope, [&] {
                        // The one edit that opens the root with create true: a first document may
                        // precede the folder, while the other edits need a document that exists.
                        return as_reply(edit_document<DocumentationDocument>(
                            scope, /*create=*/true, [&](DocumentationRoot const& root) { return root.create_document(draft); }));
                    });
                });
    add_command(r, "documentation_save_document", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<std::string>("documentId"),
                     arg<std::string>("content"), arg<std::string>("expectedRevision")),
                [](AppState& s, DocumentationScope const& scope, std::string const& id, std::string const& content,
                   std::string const& revision) {
                    return guarded(s, scope, [&] {
                        return as_reply(edit_document<DocumentationDocument>(scope, false, [&](DocumentationRoot const& root) {
                            return root.save_content(id, content, revision);
                        }));
                    });
                });
    // The update replaces the editable metadata as a whole: update_metadata assigns each list from
    // it, so a list sent empty clears the stored one.
    add_command(r, "documentation_update_document_metadata", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<std::string>("documentId"),
                     arg<DocumentationMetadataUpdate>("metadata"), arg<std::string>("expectedRevision")),
                [](AppState& s, DocumentationScope const& scope, std::string const& id,
                   DocumentationMetadataUpdate const& update, std::string const& revision) {
                    return guarded(s, scope, [&] {
                        return as_reply(edit_document<DocumentationDocument>(scope, false, [&](DocumentationRoot const& root) {
                            return root.update_metadata(id, update, revision);
                        }));
                    });
                });
    // Unless the target equals the current path, the file is written anew with a fresh updated_at,
    // so the next edit must send the revision found in this reply.
    add_command(r, "documentation_move_document", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<std::string>("documentId"),
                     arg<std::string>("newRelativePath"), arg<std::string>("expectedRevision")),
                [](AppState& s, DocumentationScope const& scope, std::string const& id, std::string const& target,
                   std::string const& revision) {
                    return guarded(s, scope, [&] {
                        return as_reply(edit_document<DocumentationDocument>(scope, false, [&](DocumentationRoot const& root) {
                            return root.move_document(id, target, revision);
                        }));
                    });
                });
    add_command(r, "documentation_archive_document", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<std::string>("documentId"),
                     arg<std::string>("expectedRevision")),
                [](AppState& s, DocumentationScope const& scope, std::string const& id, std::string const& revision) {
                    return guarded(s, scope, [&] {
                        return as_reply(edit_document<DocumentationDocument>(scope, false, [&](DocumentationRoot const& root) {
                            return root.archive_document(id, revision);
                        }));
                    });
                });
    // No target is asked for, because restore_document takes it from the archived_from value
    // recorded when the document was archived.
    add_command(r, "documentation_restore_document", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<std::string>("documentId"),
                     arg<std::string>("expectedRevision")),
                [](AppState& s, DocumentationScope const& scope, std::string const& id, std::string const& revision) {
                    return guarded(s, scope, [&] {
                        return as_reply(edit_document<DocumentationDocument>(scope, false, [&](DocumentationRoot const& root) {
                            return root.restore_document(id, revision);
                        }));
                    });
                });
    add_command(r, "documentation_delete_document", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<std::string>("documentId"),
                     arg<std::string>("expectedRevision"), arg<bool>("permanent")),
                [](AppState& s, DocumentationScope const& scope, std::string const& id, std::string const& revision,
                   bool permanent) {
                    return guarded(s, scope, [&]() -> Reply<Json> {
                        // The deletion yields no value, so true merely marks success and lets
                        // edit_document go on to the reconcile; the bool itself is not sent.
                        auto deleted = edit_document<bool>(scope, false, [&](DocumentationRoot const& root) -> DocResult<bool> {
                            TRY_VOID(root.delete_archived_document(id, revision, permanent));
                            return true;
                        });
                        if (!deleted) return std::unexpected(deleted.error().display());
                        // No document is left to return, so success is a JSON null.
                        return Json(nullptr);
                    });
                });
    add_command(r, "documentation_apply_changes", async,
                args(state<AppState>("state"), arg<DocumentationScope>("scope"), arg<DocumentationChangeSet>("request")),
                [](AppState& s, DocumentationScope const& scope, DocumentationChangeSet const& request) {
                    return guarded(s, scope, [&] {
                        // Does not use edit_document: apply_changes_locked takes the directory
                        // instead of an opened root and expects its caller to hold the lock, which
                        // this wrapper provides.
                        return as_reply(with_documentation_mutation_lock(
                            [&] { return apply_changes_locked(scope.directory(), request); }));
                    });
                });
}

}  // namespace ravel
