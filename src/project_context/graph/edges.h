// Graph edges: stable ids (a pure function of kind and the two ends), the
// constructor providers use and the canonical order of symmetric relations.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "project_context/model.h"

namespace ravel::project_context::graph {

/// "e-" and the first 16 hex digits of SHA-256 over kind, from and to, each
/// followed by a zero byte.
std::string edge_id(EdgeKind kind, std::string_view from_id, std::string_view to_id);
/// An edge with trimmed provenance ("unknown:unspecified" when blank) and
/// fingerprint ("unknown" when blank), confidence clamped.
Edge edge(EdgeKind kind, std::string_view from_id, std::string_view to_id, Scope const& scope, float confidence,
          std::string_view provenance, std::string_view source_fingerprint);
/// For co_changes_with and related_to the two ends in byte order; other
/// kinds unchanged.
std::pair<std::string, std::string> canonical_direction(EdgeKind kind, std::string_view first,
                                                        std::string_view second);

}  // namespace ravel::project_context::graph
