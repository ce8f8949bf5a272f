/*
 * Registers one asynchronous command that gathers a project's snapshot, with the preview state as
 * a further input, and replies with it as JSON text.
 */
#include "shell/commands/snapshot_command.h"

#include "preview/preview_state.h"
#include "shell/command.h"
#include "snapshot/project_snapshot.h"

namespace ravel {

void register_snapshot_commands(CommandRegistry& r) {
    // The reply is the snapshot's JSON text, a string rather than an object.
    add_command(r, "gather_project_snapshot", CommandMode::Async,
                args(state<PreviewState>("previewState"), arg<std::string>("projectPath")),
                [](PreviewState& preview, std::string const& project_path) -> std::expected<std::string, std::string> {
                    auto snap = snapshot::gather_project_snapshot(project_path, &preview);
                    // A gathering error is passed on unchanged, with no prefix, and nothing is
                    // serialised in that case.
                    if (!snap) return std::unexpected(std::move(snap.error()));
                    return snapshot::snapshot_json_text(*snap);
                });
}

}  // namespace ravel
