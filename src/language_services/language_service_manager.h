// LanguageServiceManager: the language servers that serve the editor, by
// session and by checkout, and their shutdown with proof of absence.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ravel {

class TaskPool;

/// The language servers of the application (a managed state).
class LanguageServiceManager {
public:
    /// Stops the language servers that serve the session. Reports nothing.
    void shutdown_session(std::string const& session_id);
    /// Stops every language server serving the checkout, then proves on the
    /// pool that no language-server process of the checkout (or inside it)
    /// remains. Errors: "Language-server absence proof task failed: {}",
    /// "Language-server absence proof failed: {}".
    std::expected<void, std::string> shutdown_workspace(TaskPool& pool, std::filesystem::path const& checkout);
};

}  // namespace ravel
