#include "git_write/guarded_frame.h"

#include "git/repository_check.h"
#include "handover/integration_frame.h"

namespace ravel::git_write {

GitWriteOutcome run_guarded_git_write(AppState& state, TaskPool& pool, std::string const& project_path,
                                      GuardedWriteTexts const& texts, std::function<GitWriteOutcome()> operation,
                                      std::function<std::expected<void, git::GitOpError>()> precheck) {
    handover::IntegrationCommandTexts const frame{texts.label, texts.lock_failure, texts.task_stopped, {}};
    auto held = texts.label.empty() ? handover::enter_lock_only_integration_frame(state, frame)
                                    : handover::enter_unsupervised_integration_frame(state, project_path, frame);
    if (!held) return std::unexpected(held.error());
    if (precheck)
        if (auto ok = precheck(); !ok) return std::unexpected(ok.error());
    // An operation finds no work tree before it changes anything; in a
    // repository git (or the read guard) refuses, the answer names why.
    return git::naming_refused_repository(
        project_path, handover::run_integration_operation<git::GitOpResult>(pool, std::move(*held), texts.task_stopped,
                                                                            std::move(operation)));
}

}  // namespace ravel::git_write
