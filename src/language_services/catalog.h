// The built-in catalogue of language-server families: which server serves
// an editor language, and the executables that start it, looked up on the
// login-shell PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::language_services {

/// One way to start a family's server (stdio).
struct ServerLaunch {
    std::string_view executable;
    std::span<std::string_view const> args;
};

/// One family of servers and the editor languages it serves.
struct ServerFamily {
    std::string_view server_id;
    std::span<std::string_view const> language_ids;
    std::span<ServerLaunch const> launches;  ///< in order of preference
};

/// A found executable and the arguments of its launch.
struct ServerCandidate {
    std::filesystem::path program;
    std::vector<std::string> args;
};

/// The 21 families, in catalogue order.
std::span<ServerFamily const> server_families();

/// The family serving an editor language id (exact match), if any.
ServerFamily const* family_for_language(std::string_view language_id);

/// The first launch of the family whose executable is on the login-shell
/// PATH. Blocking (file-system look-ups).
std::optional<ServerCandidate> discover(ServerFamily const& family, std::filesystem::path const& workspace);
/// The same against a given PATH text.
std::optional<ServerCandidate> discover_on_path(ServerFamily const& family, std::string_view path_value);

}  // namespace ravel::language_services
