#include "settings/project_context_hook.h"

#include "runtime/task_pool.h"

namespace ravel {

void spawn_project_context_settings_notify(std::shared_ptr<ProjectContextHook> hook, Shell* app, TaskPool& pool) {
    if (!hook) return;
    pool.spawn([hook = std::move(hook), app] { hook->on_settings_saved(app); });
}

}  // namespace ravel
