// The context packet agents receive: a tagged block of fixed sections, one
// bullet line per piece of evidence, the working copy's state and the
// citations to quote back; built within a character budget, and re-fitted to
// a smaller limit from its text. Each section holds at most 12 lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/compiler/candidate.h"
#include "project_context/live_state.h"

namespace ravel::project_context::compiler {

/// A rendered packet.
struct ContextPacket {
    std::string text;                   ///< secrets masked
    std::vector<Citation> citations;    ///< in item order
    std::string status;                 ///< "current", "partial" or "stale"
    std::vector<std::string> sections;  ///< non-empty sections in rendering order

    bool operator==(ContextPacket const&) const = default;
};

/// One packet line before rendering.
struct PacketItem {
    std::string line;
    std::optional<Citation> citation;
    std::string_view section;
};

/// The section a claim's line goes to.
std::string_view section_for(Claim const& claim);
/// Masked, cut to limit characters (with "…"), escaped for the packet.
std::string sanitize(std::string_view text, std::size_t limit);
/// "[id] path @revision Lline #symbol" with the present fields.
std::string citation_line(Citation const& citation);
/// The item of one candidate.
PacketItem candidate_item(Candidate const& candidate);

/// Builds the packet of the candidates within the budget's target, then its
/// maximum (the "MUST FOLLOW" lines are never cut).
ContextPacket build_packet(ProjectDescriptor const& descriptor, LiveRepositoryState const& live,
                           std::vector<Candidate> const& candidates, CompileBudget const& budget,
                           std::string const& status);
/// The packet shortened to at most limit characters from its text, keeping
/// only the citations still referenced; none for a text that is not a packet
/// or cannot be brought under the limit.
std::optional<ContextPacket> fit_packet_to_chars(ContextPacket const& packet, std::size_t limit);

}  // namespace ravel::project_context::compiler
