/*
 * Binds the attachment functions to named front-end commands and describes how their result is
 * written as a record. Each command unpacks its named arguments and passes them to one function,
 * whose error text goes back unchanged. The two commands that change files first take the
 * repository guard, while the two that only read need neither the guard nor the application state.
 */
#include "attachments/attachment_commands.h"

#include "app_state/app_state.h"
#include "attachments/attachments.h"
#include "json/record.h"
#include "shell/command.h"
#include "worktree/integration_guard.h"

namespace ravel::json {

// Ties each written key to a struct member. All five are required, so a new member of
// AttachmentInfo appears in the answer only once it has a row here.
template <>
struct RecordSpec<attachments::AttachmentInfo> {
    using A = attachments::AttachmentInfo;
    static constexpr std::string_view name = "AttachmentInfo";
    static constexpr FieldSpec fields[] = {
        required<&A::file_path>("file_path"), required<&A::file_name>("file_name"),
        required<&A::file_size>("file_size"), required<&A::mime_type>("mime_type"),
        required<&A::is_image>("is_image"),
    };
};

}  // namespace ravel::json

namespace ravel {

void register_attachment_commands(CommandRegistry& r) {
    using namespace attachments;
    // The two writes run under the repository mutation guard, held until the
    // file work is done.
    add_command(r, "save_clipboard_image", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::vector<std::uint8_t>>("imageData"), arg<std::string>("filename")),
                [](AppState& s, std::string const& project, std::vector<std::uint8_t> const& image,
                   std::string const& filename) -> std::expected<AttachmentInfo, std::string> {
                    // The guard is a local object, so it is still alive while the save runs and is
                    // released on return. A refused guard ends the command before any file is
                    // touched.
                    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(s, {project});
                    if (!guard) return std::unexpected(guard.error());
                    return save_clipboard_image_inner(project, image, filename);
                });
    add_command(r, "cleanup_old_attachments", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::uint64_t>("maxAgeDays")),
                [](AppState& s, std::string const& project,
                   std::uint64_t days) -> std::expected<std::uint32_t, std::string> {
                    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(s, {project});
                    if (!guard) return std::unexpected(guard.error());
                    return cleanup_old_attachments_inner(project, days);
                });
    // The reads run in Sync mode, unlike the two writes.
    add_command(r, "get_file_info", CommandMode::Sync, args(arg<std::string>("filePath")),
                [](std::string const& path) { return get_file_info(path); });
    add_command(r, "read_file_bytes", CommandMode::Sync, args(arg<std::string>("filePath")),
                [](std::string const& path) { return read_file_bytes(path); });
}

}  // namespace ravel
