// The records the language services answer and emit (a language's status for
// a session, a document's diagnostics) and the emitter pair that sends them to
// the front end as "language-service-status" and "language-service-diagnostics".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/read.h"

namespace ravel {
class Shell;
}

namespace ravel::language_services {

/// Whether semantic features are available (written in lower case).
enum class LanguageServiceState { Unavailable, Stopped, Starting, Running, Failed };

/// A session's language status.
struct LanguageServiceStatus {
    std::string session_id;
    std::string language_id;
    std::optional<std::string> server_id;
    std::optional<std::string> workspace_path;
    LanguageServiceState state = LanguageServiceState::Unavailable;
    std::optional<std::string> message;
};

/// The diagnostics a server last published for one document, addressed to
/// one session.
struct LanguageServiceDiagnostics {
    std::string session_id;
    std::string language_id;
    std::string workspace_path;
    std::string server_id;
    std::string uri;
    std::optional<std::string> relative_path;
    std::optional<std::int64_t> version;
    std::vector<Json> diagnostics;
};

/// The two emitters handed to the manager and to every client; cheap to copy
/// and callable from any thread. An emitter left empty drops its records.
struct LanguageServiceEvents {
    std::function<void(LanguageServiceStatus const&)> status;
    std::function<void(LanguageServiceDiagnostics const&)> diagnostics;

    /// Emitters over the shell's event facility; a refused emit is logged at
    /// debug level and otherwise ignored.
    static LanguageServiceEvents from_app(Shell& app);

    void emit_status(LanguageServiceStatus const& record) const {
        if (status) status(record);
    }
    void emit_diagnostics(LanguageServiceDiagnostics const& record) const {
        if (diagnostics) diagnostics(record);
    }
};

}  // namespace ravel::language_services

RAVEL_JSON_DECLARE(ravel::language_services::LanguageServiceState)
RAVEL_JSON_DECLARE(ravel::language_services::LanguageServiceStatus)
RAVEL_JSON_DECLARE(ravel::language_services::LanguageServiceDiagnostics)
