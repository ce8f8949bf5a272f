/*
 * Maps the language-service state, status and diagnostics records to JSON and builds the pair of
 * emitters that sends them through the shell. The specs give each record its JSON keys, and the
 * macros after them define the conversions that the header declares. The emitters write a record
 * with its spec and pass the result on as a named event, so a change to a key here changes what
 * listeners receive.
 */
#include "language_services/language_service_types.h"

#include <spdlog/spdlog.h>

#include "json/record.h"
#include "platform/shell.h"

namespace ravel::json {

using language_services::LanguageServiceDiagnostics;
using language_services::LanguageServiceState;
using language_services::LanguageServiceStatus;

template <>
struct EnumSpec<LanguageServiceState> {
    static constexpr std::string_view name = "LanguageServiceState";
    // The names stand in the order of the enumerators, Unavailable first and Failed last; a new
    // state needs its name at the same position.
    static constexpr std::string_view names[] = {"unavailable", "stopped", "starting", "running", "failed"};
};

template <>
struct RecordSpec<LanguageServiceStatus> {
    using S = LanguageServiceStatus;
    static constexpr std::string_view name = "LanguageServiceStatus";
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),
        required<&S::language_id>("languageId"),
        optional<&S::server_id>("serverId").skip_if_none(),
        optional<&S::workspace_path>("workspacePath").skip_if_none(),
        required<&S::state>("state"),
        optional<&S::message>("message").skip_if_none(),
    };
};

template <>
struct RecordSpec<LanguageServiceDiagnostics> {
    using S = LanguageServiceDiagnostics;
    static constexpr std::string_view name = "LanguageServiceDiagnostics";
    // Unlike in the status record, the workspace path and server id are required here, since
    // diagnostics come from a server that ran.
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),
        required<&S::language_id>("languageId"),
        required<&S::workspace_path>("workspacePath"),
        required<&S::server_id>("serverId"),
        required<&S::uri>("uri"),
        optional<&S::relative_path>("relativePath").skip_if_none(),
        optional<&S::version>("version").skip_if_none(),
        required<&S::diagnostics>("diagnostics"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::language_services::LanguageServiceState)
RAVEL_JSON_DEFINE_RECORD(ravel::language_services::LanguageServiceStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::language_services::LanguageServiceDiagnostics)

namespace ravel::language_services {

// Both lambdas keep a reference to app, so the shell must outlive every copy of the returned
// events. A failed emit ends in the log because the emitters return nothing to their callers.
LanguageServiceEvents LanguageServiceEvents::from_app(Shell& app) {
    LanguageServiceEvents events;
    events.status = [&app](LanguageServiceStatus const& record) {
        if (auto sent = app.try_emit("language-service-status", json::Writer<LanguageServiceStatus>::write(record));
            !sent)
            spdlog::debug("[language-service] status emit failed: {}", sent.error());
    };
    events.diagnostics = [&app](LanguageServiceDiagnostics const& record) {
        if (auto sent =
                app.try_emit("language-service-diagnostics", json::Writer<LanguageServiceDiagnostics>::write(record));
            !sent)
            spdlog::debug("[language-service] diagnostics emit failed: {}", sent.error());
    };
    return events;
}

}  // namespace ravel::language_services
