// Graph nodes: stable ids (a pure function of kind, project key, workspace
// key and the node's identifying key) and the constructors providers use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project_context/model.h"

namespace ravel::project_context::graph {

/// "n-" and the first 16 hex digits of SHA-256 over kind, project key,
/// workspace key ("" when none) and key, each followed by a zero byte.
std::string node_id(NodeKind kind, std::string_view project_key, std::optional<std::string_view> workspace_key,
                    std::string_view key);
/// A node of any kind: label as given, no path or symbol, confidence clamped.
Node node(NodeKind kind, Scope const& scope, std::string_view key, std::string_view label, float confidence);
/// A file node keyed and labelled by its path (label: the last segment).
Node file_node(Scope const& scope, std::string_view path, std::string_view source_fingerprint);
/// A directory node keyed by its path.
Node directory_node(Scope const& scope, std::string_view path);
/// A symbol node keyed by "path#symbol", confidence 0.9.
Node symbol_node(Scope const& scope, std::string_view path, std::string_view symbol,
                 std::string_view source_fingerprint);

}  // namespace ravel::project_context::graph
