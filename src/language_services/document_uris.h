// The editor's document URIs ("ravelthorn-file://{session}/file/{path}") and
// the file URIs language servers know, translated both ways, and the one guard
// that keeps every path a language-server call touches inside the session's
// workspace (relative paths examined before they are joined, symbolic links
// resolved before they are trusted).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace ravel::language_services {

/// The editor's URI of a workspace-relative path in a session ("\" read as
/// "/", empty, "." and ".." pieces skipped); none for a session id that is
/// no valid URL host.
std::optional<std::string> monaco_uri(std::string_view session_id, std::string_view relative_path);

/// The file URI of an absolute path; "language server protocol error:
/// document path cannot be represented as a URI" for a relative one.
std::expected<std::string, std::string> path_to_file_uri(std::filesystem::path const& path);

/// The workspace-relative path of a URI (any scheme, no host) whose path,
/// links resolved where it exists, lies inside the workspace; "" for the
/// workspace itself.
std::optional<std::string> relative_path_from_uri(std::string_view uri, std::filesystem::path const& workspace);

/// "Language id is invalid" unless 1 to 64 letters, digits, "-", "+", "_", "#".
std::expected<void, std::string> validate_language_id(std::string_view language_id);

/// A path from the editor, normalised ("src//a.ts/" gives "src/a.ts"), or
/// the refusal.
std::expected<std::string, std::string> validate_relative_path(std::string_view path);

/// The path the server is told about for a validated relative path: the
/// canonical path of an existing file inside root, or root joined with the
/// path of a new file whose nearest existing parent lies inside root.
std::expected<std::filesystem::path, std::string> resolve_inside_workspace(std::filesystem::path const& root,
                                                                           std::string_view relative_path);

/// An absolute path from a file URI, normalised and confined to root as
/// resolve_inside_workspace confines relative ones.
std::expected<std::filesystem::path, std::string> validate_absolute_workspace_path(
    std::filesystem::path const& root, std::filesystem::path const& path);

/// Strict percent-decoding of an editor URI's path segment.
std::expected<std::string, std::string> percent_decode_strict(std::string_view text);

/// The relative path an editor URI of this session names.
std::expected<std::string, std::string> relative_path_from_monaco_uri(std::string_view uri,
                                                                      std::string_view session_id);

/// Rewrites every editor URI under "uri", "targetUri", "oldUri" and "newUri"
/// in a request's parameters to its file URI and checks every file URI there
/// against root; the first refusal.
std::expected<void, std::string> validate_and_rewrite_request_uris(Json& value, std::filesystem::path const& root,
                                                                   std::string_view session_id);

/// Sets params."textDocument"."uri" (null params become an object).
std::expected<void, std::string> inject_text_document_uri(Json& params, std::string const& file_uri);

/// Rewrites the file URIs of a server's result that lie inside root (values
/// of the four URI members and object keys) to editor URIs. Never fails.
void rewrite_response_uris(Json& value, std::filesystem::path const& root, std::string_view session_id);

/// The editor URI of one file URI inside root, if any.
std::optional<std::string> rewrite_one_uri(std::string_view text, std::filesystem::path const& root,
                                           std::string_view session_id);

}  // namespace ravel::language_services
