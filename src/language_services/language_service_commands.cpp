/*
 * Registers the commands through which the editor opens, changes and closes documents, forwards
 * and cancels semantic requests, reads diagnostics and status, and shuts a session's servers down.
 * Record specs map the JSON requests to structs, and LanguageServiceManager does the work behind
 * each command. Commands that name a document check the language id, look up the session's
 * workspace and then resolve the document in it, stopping at the first error. Opening, changing
 * and semantic requests also take a workspace guard before the document is resolved. Semantic
 * requests further have the URIs in their parameters checked and rewritten to file URIs before
 * they are forwarded.
 */
#include "language_services/language_service_commands.h"

#include <algorithm>
#include <array>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/record.h"
#include "language_services/document_uris.h"
#include "language_services/language_service_manager.h"
#include "shell/command.h"

namespace ravel::language_services {

/// The request of the open and change commands.
struct DocumentOpenRequest {
    std::string session_id;
    std::string relative_path;
    std::string language_id;
    // Marked as required in the record spec, so the 0 is only an initial value and not a
    // documented default.
    std::int64_t version = 0;
    std::string text;
};

/// The request of the close command.
struct DocumentCloseRequest {
    std::string session_id;
    std::string relative_path;
    std::string language_id;
};

/// The request of the semantic request command.
struct SemanticRequest {
    std::string session_id;
    std::string relative_path;
    std::string language_id;
    // Chosen by the caller. The cancel command passes the same kind of token, together with the
    // session id, to the manager.
    std::string request_token;
    std::string method;
    Json params;  ///< null when absent
};

/// The request of the cancel command.
struct CancelRequest {
    std::string session_id;
    std::string request_token;
};

/// The methods the editor may forward, whole strings, case included.
constexpr std::array<std::string_view, 29> kAllowedMethods = {
    "textDocument/hover",
    "textDocument/completion",
    "textDocument/signatureHelp",
    "textDocument/definition",
    "textDocument/declaration",
    "textDocument/typeDefinition",
    "textDocument/implementation",
    "textDocument/references",
    "textDocument/documentHighlight",
    "textDocument/documentSymbol",
    "textDocument/foldingRange",
    "textDocument/selectionRange",
    "textDocument/formatting",
    "textDocument/rangeFormatting",
    "textDocument/prepareRename",
    "textDocument/rename",
    "textDocument/codeAction",
    "textDocument/codeLens",
    "textDocument/inlayHint",
    "textDocument/linkedEditingRange",
    "textDocument/semanticTokens/full",
    "textDocument/semanticTokens/range",
    "textDocument/prepareCallHierarchy",
    "textDocument/prepareTypeHierarchy",
    "callHierarchy/incomingCalls",
    "callHierarchy/outgoingCalls",
    "typeHierarchy/supertypes",
    "typeHierarchy/subtypes",
    "workspace/symbol",
};

}  // namespace ravel::language_services

namespace ravel::json {

using namespace language_services;

// Ties the JSON keys to members. The camel-case strings are what callers send, so a member can be
// renamed freely but a key cannot. Like the specs below, it has to be declared before the
// registration code that uses the request type as an argument.
template <>
struct RecordSpec<DocumentOpenRequest> {
    using S = DocumentOpenRequest;
    static constexpr std::string_view name = "DocumentOpenRequest";
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),   required<&S::relative_path>("relativePath"),
        required<&S::language_id>("languageId"), required<&S::version>("version"),
        required<&S::text>("text"),
    };
};

// Carries no version or text, since closing only needs to identify the document.
template <>
struct RecordSpec<DocumentCloseRequest> {
    using S = DocumentCloseRequest;
    static constexpr std::string_view name = "DocumentCloseRequest";
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),
        required<&S::relative_path>("relativePath"),
        required<&S::language_id>("languageId"),
    };
};

template <>
struct RecordSpec<SemanticRequest> {
    using S = SemanticRequest;
    static constexpr std::string_view name = "SemanticRequest";
    // Only params is optional. When absent it stays null, which inject_text_document_uri turns
    // into an object for the "textDocument/" methods.
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),       required<&S::relative_path>("relativePath"),
        required<&S::language_id>("languageId"),     required<&S::request_token>("requestToken"),
        required<&S::method>("method"),              optional<&S::params>("params"),
    };
};

template <>
struct RecordSpec<CancelRequest> {
    using S = CancelRequest;
    static constexpr std::string_view name = "CancelRequest";
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),
        required<&S::request_token>("requestToken"),
    };
};

// The result key is written only when a server was asked (a null result
// included).
template <>
struct Writer<SemanticResponse> {
    static Json write(SemanticResponse const& response) {
        Json out = Json::object();
        out["status"] = Writer<LanguageServiceStatus>::write(response.status);
        // Tests whether a result is held, not what it holds: a held null writes "result": null,
        // and an empty optional leaves the key out.
        if (response.result) out["result"] = *response.result;
        return out;
    }
};

}  // namespace ravel::json

namespace ravel {

namespace {

using namespace language_services;

// Compares exactly, so "textDocument/Hover" is refused. The array's stated size must match its
// list: a spare entry would be an empty string, and an empty method name would then pass.
bool is_allowed_method(std::string_view method) {
    return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) != kAllowedMethods.end();
}

// A token with a character that is not white space, at most 256 bytes.
bool is_valid_request_token(std::string const& token) { return token.size() <= 256 && !trim(token).empty(); }

// The steps the open and change commands share before the manager's body:
// the checks, the workspace (under its guard) and the document.
struct DocumentPrelude {
    WorkspaceContext context;
    // Lives as long as the prelude, so a caller has to keep the prelude until the manager's call
    // has returned.
    worktree::WorktreeLifecycleGuard guard;
    std::string uri;
};

// The order matters: the language id needs no lookup and goes first, the context supplies the key
// for the guard, and the document is resolved only once the guard is held. On a later error the
// guard is destroyed with this function's locals.
std::expected<DocumentPrelude, std::string> document_prelude(AppState& state, DocumentOpenRequest const& request) {
    if (auto valid = validate_language_id(request.language_id); !valid) return std::unexpected(valid.error());
    auto context = workspace_context(state, request.session_id);
    if (!context) return std::unexpected(context.error());
    auto guard = acquire_language_service_workspace_guard(state, context->workspace_key);
    if (!guard) return std::unexpected(guard.error());
    auto uri = resolve_document(request.relative_path, *context);
    if (!uri) return std::unexpected(uri.error());
    // The parts are moved out, so the guard passes to the caller without being given up in
    // between.
    return DocumentPrelude{std::move(*context), std::move(*guard), std::move(*uri)};
}

}  // namespace

void register_language_service_commands(CommandRegistry& r) {
    add_command(r, "language_service_shutdown_session", CommandMode::Async,
                args(state<LanguageServiceManager>("manager"), arg<std::string>("sessionId")),
                [](LanguageServiceManager& manager, std::string const& session_id) -> std::expected<void, std::string> {
                    // Trimming serves the test alone; an id with surrounding white space is passed
                    // on unchanged. No workspace is looked up, so the command does not depend on
                    // the session still having one.
                    if (trim(session_id).empty()) return std::unexpected(std::string("Session id is required"));
                    manager.shutdown_session(session_id);
                    return {};
                });

    add_command(r, "language_service_diagnostics", CommandMode::Async,
                args(state<AppState>("state"), state<LanguageServiceManager>("manager"),
                     arg<std::string>("sessionId"), arg<std::string>("relativePath"), arg<std::string>("languageId")),
                [](AppState& state, LanguageServiceManager& manager, std::string const& session_id,
                   std::string const& relative_path,
                   std::string const& language_id) -> std::expected<std::optional<LanguageServiceDiagnostics>, std::string> {
                    if (auto valid = validate_language_id(language_id); !valid) return std::unexpected(valid.error());
                    auto context = workspace_context(state, session_id);
                    if (!context) return std::unexpected(context.error());
                    // Resolved by the same function as for opening, so the manager is asked about
                    // the document under the form of URI it was opened with. No workspace guard is
                    // taken for this read.
                    auto uri = resolve_document(relative_path, *context);
                    if (!uri) return std::unexpected(uri.error());
                    return manager.diagnostics(*context, language_id, *uri);
                });

    add_command(r, "language_service_cancel", CommandMode::Async,
                args(state<LanguageServiceManager>("manager"), arg<CancelRequest>("request")),
                [](LanguageServiceManager& manager, CancelRequest const& request) {
                    // Nothing is checked here, neither the session nor the token's form; how an
                    // unknown pair is answered is left to the manager.
                    return manager.cancel(request.session_id, request.request_token);
                });

    add_command(r, "language_service_request", CommandMode::Async,
                args(app("appHandle"), state<AppState>("state"), state<LanguageServiceManager>("manager"),
                     arg<SemanticRequest>("request")),
                [](Shell& app, AppState& state, LanguageServiceManager& manager,
                   SemanticRequest const& request) -> std::expected<SemanticResponse, std::string> {
                    if (auto valid = validate_language_id(request.language_id); !valid)
                        return std::unexpected(valid.error());
                    if (!is_valid_request_token(request.request_token))
                        return std::unexpected(std::string("Language service request token is invalid"));
                    // Comes before the workspace lookup, so a refused method causes no lookup,
                    // guard or path check. The message repeats the method as it was sent.
                    if (!is_allowed_method(request.method))
                        return std::unexpected("Language service method is not allowed: " + request.method);
                    auto context = workspace_context(state, request.session_id);
                    if (!context) return std::unexpected(context.error());
                    auto guard = acquire_language_service_workspace_guard(state, context->workspace_key);
                    if (!guard) return std::unexpected(guard.error());
                    // Runs for every allowed method, even "workspace/symbol", whose parameters
                    // name no document, so relativePath must always resolve.
                    auto uri = resolve_document(request.relative_path, *context);
                    if (!uri) return std::unexpected(uri.error());
                    // A copy, because the request is const and the walk below edits in place. If
                    // the walk fails halfway, the partly rewritten copy is simply dropped.
                    Json params = request.params;
                    // Covers URIs anywhere in the parameters, such as the "uri" inside the item of
                    // "callHierarchy/incomingCalls", which gets no injected document below.
                    if (auto checked =
                            validate_and_rewrite_request_uris(params, context->workspace_path, context->session_id);
                        !checked)
                        return std::unexpected(checked.error());
                    // Follows the walk on purpose: the URI from relativePath replaces any
                    // "textDocument" URI the caller sent, yet that one must still pass the check
                    // first. With null parameters, a hover ends up with just {"textDocument":
                    // {"uri": ...}}. The call and type hierarchy methods and "workspace/symbol"
                    // take no such member.
                    if (starts_with(request.method, "textDocument/"))
                        if (auto injected = inject_text_document_uri(params, *uri); !injected)
                            return std::unexpected(injected.error());
                    // The guard is moved into the manager along with the parameters, so how long
                    // it is held is decided there, and neither may be used here afterwards.
                    return manager.request(LanguageServiceEvents::from_app(app), *context, request.language_id,
                                           request.request_token, request.method, std::move(params),
                                           std::move(*guard));
                });

    add_command(r, "language_service_close_document", CommandMode::Async,
                args(state<AppState>("state"), state<LanguageServiceManager>("manager"),
                     arg<DocumentCloseRequest>("request")),
                [](AppState& state, LanguageServiceManager& manager,
                   DocumentCloseRequest const& request) -> std::expected<LanguageServiceStatus, std::string> {
                    if (auto valid = validate_language_id(request.language_id); !valid)
                        return std::unexpected(valid.error());
                    auto context = workspace_context(state, request.session_id);
                    if (!context) return std::unexpected(context.error());
                    // Resolves the path as opening does, but without taking the workspace guard.
                    auto uri = resolve_document(request.relative_path, *context);
                    if (!uri) return std::unexpected(uri.error());
                    return manager.close_document(*context, request.language_id, *uri);
                });

    // Opening and changing differ only in what the manager sends.
    using EditDocument = std::expected<LanguageServiceStatus, std::string> (LanguageServiceManager::*)(
        LanguageServiceEvents const&, WorkspaceContext const&, std::string const&, std::string const&, std::int64_t,
        std::string const&);
    // Both manager methods must keep exactly the signature of the alias, or this list no longer
    // compiles. The first entry spells out the pair type so that the second can do with plain
    // braces.
    for (auto [name, edit] : {std::pair<std::string_view, EditDocument>{"language_service_change_document",
                                                                        &LanguageServiceManager::change_document},
                              {"language_service_open_document", &LanguageServiceManager::open_document}}) {
        // The method pointer is captured by value because the handler is called after this loop
        // has ended.
        add_command(r, name, CommandMode::Async,
                    args(app("appHandle"), state<AppState>("state"), state<LanguageServiceManager>("manager"),
                         arg<DocumentOpenRequest>("request")),
                    [edit](Shell& app, AppState& state, LanguageServiceManager& manager,
                           DocumentOpenRequest const& request) -> std::expected<LanguageServiceStatus, std::string> {
                        // Held in a local for the whole handler, which keeps the workspace guard
                        // in place during the manager's call.
                        auto prelude = document_prelude(state, request);
                        if (!prelude) return std::unexpected(prelude.error());
                        // The language id and the URI are both plain strings, so swapping them
                        // would still compile; the order has to follow the alias above.
                        return (manager.*edit)(LanguageServiceEvents::from_app(app), prelude->context,
                                               request.language_id, prelude->uri, request.version, request.text);
                    });
    }

    add_command(r, "language_service_status", CommandMode::Async,
                args(state<AppState>("state"), state<LanguageServiceManager>("manager"),
                     arg<std::string>("sessionId"), arg<std::string>("languageId")),
                [](AppState& state, LanguageServiceManager& manager, std::string const& session_id,
                   std::string const& language_id) -> std::expected<LanguageServiceStatus, std::string> {
                    // Needs no document: the status belongs to a language within the session's
                    // workspace, so only the id and the session are checked.
                    if (auto valid = validate_language_id(language_id); !valid) return std::unexpected(valid.error());
                    auto context = workspace_context(state, session_id);
                    if (!context) return std::unexpected(context.error());
                    return manager.status(*context, language_id);
                });
}

}  // namespace ravel
