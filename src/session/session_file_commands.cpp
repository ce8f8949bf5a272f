/*
 * Describes the change manifest types to the JSON layer and registers the session_change_manifest
 * command, which passes the session id on to the function that builds the manifest.
 */
#include "session/session_file_commands.h"

#include "app_state/app_state.h"
#include "json/record.h"
#include "session/session_change_manifest.h"
#include "shell/command.h"

namespace ravel::json {

// The names stand without their enumerators, so their order has to follow the enum's declaration;
// insert a new name at the matching place.
template <>
struct EnumSpec<session::SessionFileStatus> {
    static constexpr std::string_view name = "SessionFileStatus";
    static constexpr std::string_view names[] = {"added",    "modified", "deleted",     "renamed",
                                                 "copied",   "unmerged", "typeChanged", "unknown"};
};
template <>
struct RecordSpec<session::SessionFileChange> {
    using C = session::SessionFileChange;
    static constexpr std::string_view name = "SessionFileChange";
    // oldPath is left out of the object when there is none.
    static constexpr FieldSpec fields[] = {
        required<&C::path>("path"),
        optional<&C::old_path>("oldPath").skip_if_none(),
        required<&C::status>("status"),
    };
};
template <>
struct RecordSpec<session::SessionChangeManifest> {
    using M = session::SessionChangeManifest;
    static constexpr std::string_view name = "SessionChangeManifest";
    // baseTreeSha lacks the skip_if_none that oldPath has, so the two optional fields are not
    // declared alike.
    static constexpr FieldSpec fields[] = {
        required<&M::session_id>("sessionId"),
        optional<&M::base_tree_sha>("baseTreeSha"),
        required<&M::changes>("changes"),
        required<&M::present>("present"),
        required<&M::truncated>("truncated"),
    };
};

}  // namespace ravel::json

namespace ravel {

// The lambda's parameters follow the order of the args list, so change both together.
void register_session_file_commands(CommandRegistry& r) {
    add_command(r, "session_change_manifest", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId")),
                [](CommandContext const& app, AppState& s, std::string const& session_id) {
                    return session::session_change_manifest(app.pool, s, session_id);
                });
}

}  // namespace ravel
