// Where a file tool's targets lie: the paths a tool call names, resolved as
// the file system would resolve them, against the session's working
// directory. Pure policy over the tool input and the file system; it never
// asks the user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ravel {
using Json = nlohmann::ordered_json;
}

namespace ravel::approval {

/// Where the targets of one tool call lie.
enum class TargetPlacement {
    NotAFileTool,  ///< the tool names no file to write or read
    Inside,        ///< every target resolves inside the working directory
    Outside,       ///< a target resolves outside it, or cannot be resolved, or none is named
};

/// Whether the tool writes or reads the files its input names and may be
/// approved by a mode: "Write", "Edit", "MultiEdit", "NotebookEdit",
/// "NotebookRead".
bool is_file_tool(std::string_view tool_name);

/// Whether the path lies inside the working directory as the file system
/// resolves it: "~" and "~/…" against home, a relative path against the
/// working directory, the longest existing prefix through realpath (so every
/// link on the way is followed) and the rest lexically. A dangling link on
/// the way, a "~user" path, a NUL or anything that cannot be resolved counts
/// as outside; so does everything when the working directory cannot be
/// resolved.
bool path_resolves_inside(std::string_view path, std::filesystem::path const& working_directory,
                          std::optional<std::filesystem::path> const& home);

/// The placement of a tool call's targets: every value of the input's path
/// fields ("file_path", "notebook_path", "path", "filePath", "locations", …,
/// also nested, as an ACP tool call carries them), "file:" URLs as local
/// paths. A file tool without a working directory, without a readable target
/// or with a path field of another shape is Outside. home: the user's home
/// folder ("~"); none when unknown.
TargetPlacement place_file_targets(std::string_view tool_name, Json const* tool_input,
                                   std::optional<std::filesystem::path> const& working_directory,
                                   std::optional<std::filesystem::path> const& home);

/// The home folder "~" names for the agents: $HOME when it is an absolute
/// path, none otherwise.
std::optional<std::filesystem::path> agent_home_directory();

}  // namespace ravel::approval
