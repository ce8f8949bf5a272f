/*
 * Registers five asynchronous commands that store, read, change and delete a project's guide
 * documents. Their handlers follow one pattern: build a short-lived GuideStore over the database
 * held in AppState, make a single store call, and turn a failure into a text that starts with the
 * operation that failed. They keep no state of their own between calls, and since the dispatcher
 * runs asynchronous commands as pool tasks, nothing here fixes the order in which two calls
 * finish.
 */
#include "shell/commands/guide_commands.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/time_format.h"
#include "shell/command.h"
#include "shell/shell_payloads.h"
#include "storage/guide_store.h"

namespace ravel {

namespace {

using Reply = std::expected<void, std::string>;

// The prefix brings its own colon and space, as nothing is put between the two parts: "Failed to
// load guide: " and a message "disk full" give "Failed to load guide: disk full".
std::string prefixed(std::string_view prefix, AppError const& error) { return fmt::format("{}{}", prefix, error.message()); }

}  // namespace

void register_guide_commands(CommandRegistry& r) {
    // Replaces the project's guides in one transaction; an id taken in the
    // same millisecond moves on to the next one.
    add_command(r, "save_guide", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("dataJson")),
                [](AppState& s, std::string const& project, std::string const& data) -> std::expected<std::string, std::string> {
                    // The current time in milliseconds goes in with the call, and the id finally
                    // stored comes back, so the reply has to use the returned id.
                    auto id = GuideStore(*s.db).replace_project_guide(project, data, unix_millis());
                    if (!id) {
                        // The error carries the step that failed beside the underlying error.
                        // Clear gets the text about existing guides, and any other step is
                        // reported as a failed save.
                        bool clearing = id.error().step == GuideSaveError::Step::Clear;
                        return std::unexpected(prefixed(
                            clearing ? "Failed to clear existing guides: " : "Failed to save guide: ", id.error().error));
                    }
                    spdlog::info("Saved implementation guide {} for {}", *id, project);
                    return *id;
                });

    add_command(r, "load_guide", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) -> std::expected<std::optional<GuidePayload>, std::string> {
                    // The result has two layers: the outer one tells whether the read worked, the
                    // inner one whether the project has a guide. They must be tested in that
                    // order.
                    auto guide = GuideStore(*s.db).get_guide_for_project(project);
                    if (!guide) return std::unexpected(prefixed("Failed to load guide: ", guide.error()));
                    // A project without a guide is a success with an empty value, not an error.
                    if (!*guide) return std::optional<GuidePayload>();
                    return GuidePayload{std::move((*guide)->id), std::move((*guide)->data_json)};
                });

    add_command(r, "update_guide_data", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("guideId"), arg<std::string>("dataJson")),
                [](AppState& s, std::string const& id, std::string const& data) -> Reply {
                    // Here the guide is addressed by its own id, not by the project path that save
                    // and load use.
                    if (auto u = GuideStore(*s.db).update_guide(id, data); !u)
                        return std::unexpected(prefixed("Failed to update guide: ", u.error()));
                    return {};
                });

    add_command(r, "delete_guide_cmd", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("guideId")),
                [](AppState& s, std::string const& id) -> Reply {
                    if (auto d = GuideStore(*s.db).delete_guide(id); !d)
                        return std::unexpected(prefixed("Failed to delete guide: ", d.error()));
                    spdlog::info("Deleted implementation guide {}", id);
                    return {};
                });

    add_command(r, "delete_guides_for_project_cmd", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) -> Reply {
                    // Works by project path, so the caller needs no guide id. The log line below
                    // is reached only when the store reports success.
                    if (auto d = GuideStore(*s.db).delete_guides_for_project(project); !d)
                        return std::unexpected(prefixed("Failed to delete guides for project: ", d.error()));
                    spdlog::info("Deleted all guides for {}", project);
                    return {};
                });
}

}  // namespace ravel
