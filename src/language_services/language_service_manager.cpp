#include "language_services/language_service_manager.h"

#include <fmt/format.h>

#include "process/absence_proofs.h"
#include "runtime/own_task.h"
#include "runtime/task_pool.h"

namespace ravel {

void LanguageServiceManager::shutdown_session(std::string const&) {
    // The manager starts no language servers yet, so none serves the session.
}

std::expected<void, std::string> LanguageServiceManager::shutdown_workspace(TaskPool& pool,
                                                                            std::filesystem::path const& checkout) {
    // The manager starts no language servers yet, so there is no client to
    // stop; the ledger's proof still covers servers an earlier instance left.
    auto proven =
        run_on_own_task(pool, [checkout] { return pid_tracker::prove_language_server_workspace_absent(checkout); });
    if (!proven) return std::unexpected(fmt::format("Language-server absence proof task failed: {}", proven.error()));
    if (!*proven)
        return std::unexpected(fmt::format("Language-server absence proof failed: {}", proven->error().message()));
    return {};
}

}  // namespace ravel
