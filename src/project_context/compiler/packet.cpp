/*
 * Turns ranked candidates and the live repository state into one tagged text block, and can later
 * shorten such a block from its text alone. Each candidate becomes an item holding a bullet line,
 * a section title and a citation; items are rendered, measured and dropped one by one until the
 * text fits its budget. The second path splits a finished packet back into its sections, removes
 * lines and rebuilds the text. Both paths share the section titles and their order, so the
 * rendered layout and the parser have to change together.
 */
#include "project_context/compiler/packet.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "process/redaction.h"
#include "project_context/compiler_text.h"

namespace ravel::project_context::compiler {

namespace {

using std::string_view_literals::operator""sv;

constexpr std::string_view kElement = "ravelthorn_project_context";
constexpr std::string_view kSchemaVersion = "1";
// Counts characters before escaping, so an escaped value can come out longer: 300 ampersands
// become 1500 characters.
constexpr std::size_t kValueLimit = 300;
constexpr std::size_t kSectionCap = 12;

constexpr std::string_view kMustFollow = "MUST FOLLOW";
constexpr std::string_view kLiveState = "CURRENT LIVE STATE";
constexpr std::string_view kArchitecture = "TASK-SPECIFIC ARCHITECTURE";
constexpr std::string_view kChangeSurface = "LIKELY CHANGE SURFACE";
constexpr std::string_view kLandmines = "LANDMINES";
constexpr std::string_view kVerification = "REQUIRED VERIFICATION";
constexpr std::string_view kOptional = "OPTIONAL REFERENCES";
constexpr std::string_view kCitations = "CITATIONS";

// Also serves as an index: fit_packet_to_chars stores the lines of each section at the position
// its title has here.
constexpr std::array kRenderOrder = {kMustFollow, kLiveState, kArchitecture, kChangeSurface,
                                     kLandmines,  kVerification, kOptional};
// Cutting to the soft target touches these three sections, so verification, landmine and
// live-state lines give way only to the hard maximum.
constexpr std::array kTargetRemoval = {kOptional, kArchitecture, kChangeSurface};
// Least important first. drop_one skips the last entry, while fit_packet_to_chars works through
// the whole list and may remove those lines too once the other sections are empty.
constexpr std::array kMaxRemoval = {kOptional,   kArchitecture, kChangeSurface, kVerification,
                                    kLandmines, kLiveState,    kMustFollow};

// A limit of 0 means no limit. The ellipsis comes on top of the limit, so a text of 301 characters
// cut at 300 has 301 again.
std::string cap(std::string_view text, std::size_t limit) {
    if (limit != 0 && text::char_count(text) > limit) return std::string(text::first_chars(text, limit)) + "…";
    return std::string(text);
}

// Makes a value fit for an attribute or a bullet line. Newlines become spaces because
// fit_packet_to_chars reads the packet line by line, and a value spread over two lines could be
// taken for a heading or a closing tag.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\t': case '\n': out += ' '; continue;
            case '"': out += "&quot;"; continue;
            case '&': out += "&amp;"; continue;
            case '\'': out += "&#39;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            default: break;
        }
        // Drops the remaining ASCII control characters, the carriage return among them; tab and
        // newline were already turned into spaces above.
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            // Both bytes are skipped together, since a lone C2 would leave broken UTF-8. A sign
            // such as © is C2 A9, which lies outside the range, so both of its bytes are copied.
            auto const next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Adds the prefix once: "7" becomes "pc-7", and "pc-7" stays as it is.
std::string citation_id_of(std::string const& id) { return id.starts_with("pc-") ? id : "pc-" + id; }

// A field without a value gives no line, so a state with nothing to report yields an empty list
// and later no section heading. The detached line appears only when there is no branch name.
std::vector<std::string> live_state_lines(LiveRepositoryState const& live) {
    std::vector<std::string> lines;
    if (live.branch) lines.push_back("- branch: " + sanitize(*live.branch, kValueLimit));
    else if (live.detached) lines.emplace_back("- branch: detached HEAD");
    if (live.head) lines.push_back("- head: " + sanitize(*live.head, kValueLimit));
    if (live.operation) lines.push_back("- in progress: " + sanitize(*live.operation, kValueLimit));
    auto const changed = live.changed_paths();
    // The number counts all changed paths while at most ten are listed: 25 paths give "(25)" and
    // ten names. The joined line is capped once more, because ten long paths would far exceed the
    // limit of a single value.
    if (!changed.empty()) {
        std::string listed;
        for (std::size_t i = 0; i < changed.size() && i < 10; ++i) {
            if (i) listed += ", ";
            listed += sanitize(changed[i], kValueLimit);
        }
        lines.push_back(cap("- changed paths (" + std::to_string(changed.size()) + "): " + listed, kValueLimit));
    }
    return lines;
}

// An item for a full section is dropped silently, so the order of the calls decides what stays:
// the first twelve of a section win.
void push_item(std::vector<PacketItem>& items, PacketItem item) {
    auto const held = std::count_if(items.begin(), items.end(),
                                    [&](PacketItem const& existing) { return existing.section == item.section; });
    if (static_cast<std::size_t>(held) < kSectionCap) items.push_back(std::move(item));
}

// Writes the attributes, the sections that have items, and the citations. Item lines are copied as
// they are, so they must have been sanitized when the item was made. A missing branch or head
// gives an empty attribute.
std::string render(ProjectDescriptor const& descriptor, LiveRepositoryState const& live,
                   std::vector<PacketItem> const& items, std::string const& status) {
    std::string out = "<";
    out += kElement;
    out += " schema_version=\"" + std::string(kSchemaVersion) + "\"";
    out += " project=\"" + sanitize(descriptor.project_key, kValueLimit) + "\"";
    out += " workspace=\"" + sanitize(descriptor.workspace_key, kValueLimit) + "\"";
    out += " branch=\"" + (live.branch ? sanitize(*live.branch, kValueLimit) : std::string()) + "\"";
    out += " head=\"" + (live.head ? sanitize(*live.head, kValueLimit) : std::string()) + "\"";
    out += " dirty_generation=\"" + std::to_string(live.dirty_generation) + "\"";
    out += " generated_at=\"" + sanitize(now_iso(), kValueLimit) + "\"";
    out += " status=\"" + sanitize(status, kValueLimit) + "\">\n";
    for (auto title : kRenderOrder) {
        bool any = false;
        for (auto const& item : items) {
            if (item.section != title) continue;
            if (!any) {
                out += "\n";
                out += title;
                out += "\n";
                any = true;
            }
            out += item.line;
            out += "\n";
        }
    }
    // Citations follow the order of the items, not that of the sections. Live-state items carry
    // none, and without any citation the heading is left out as well.
    bool cited = false;
    for (auto const& item : items) {
        if (!item.citation) continue;
        if (!cited) {
            out += "\n";
            out += kCitations;
            out += "\n";
            cited = true;
        }
        out += citation_line(*item.citation);
        out += "\n";
    }
    out += "\n</";
    out += kElement;
    out += ">";
    return out;
}

// Removes one item from the first section in the given order that still has one, and returns false
// when nothing can go. The search runs from the back, so the item added last, the lowest ranked of
// its section, goes first.
template <std::size_t N>
bool drop_one(std::vector<PacketItem>& items, std::array<std::string_view, N> const& order) {
    for (auto title : order) {
        if (title == kMustFollow) continue;
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->section == title) {
                // The base of a reverse iterator points one past its element, so it has to advance
                // by one before its base names the element to erase.
                items.erase(std::next(it).base());
                return true;
            }
    }
    return false;
}

// Renders everything again for each check, because a dropped item also takes its citation line and
// perhaps a heading with it. The loop ends when the text fits or when drop_one finds nothing more,
// so the result may still be over the limit.
template <std::size_t N>
void trim_to(ProjectDescriptor const& descriptor, LiveRepositoryState const& live, std::vector<PacketItem>& items,
             std::string const& status, std::uint64_t limit, std::array<std::string_view, N> const& order) {
    while (text::char_count(render(descriptor, live, items, status)) > limit && drop_one(items, order)) {
    }
}

// Returns a view of the constant, not of the argument, or an empty view for an ordinary line. The
// citations heading is not in the list and needs its own check in the parser.
std::string_view title_of(std::string_view line) {
    for (auto title : kRenderOrder)
        if (line == title) return title;
    return {};
}

}  // namespace

// The order matters. Masking sees the full text, since a secret cut in half might no longer be
// recognised; escaping comes last so that the cut cannot fall inside an entity such as "&amp;".
std::string sanitize(std::string_view text, std::size_t limit) { return escape(cap(redact_secrets(text), limit)); }

// Negative knowledge is a landmine whatever its type. A constraint binds the reader only when it
// comes from live source; with any other authority it drops to the optional references, the first
// section to be cut.
std::string_view section_for(Claim const& claim) {
    if (claim.negative_knowledge) return kLandmines;
    switch (claim.claim_type) {
        case ClaimType::Constraint: return claim.authority == Authority::LiveSource ? kMustFollow : kOptional;
        case ClaimType::Landmine: return kLandmines;
        case ClaimType::Verification: return kVerification;
        case ClaimType::Dependency: case ClaimType::Structure: return kChangeSurface;
        case ClaimType::Environment: case ClaimType::Observation: return kOptional;
        case ClaimType::Architecture: case ClaimType::Decision: return kArchitecture;
    }
    return kOptional;
}

// A citation holds raw values, so each text field is sanitized here, when it is written out.
std::string citation_line(Citation const& citation) {
    std::string out = "[" + sanitize(citation.id, kValueLimit) + "]";
    if (citation.path) out += " " + sanitize(*citation.path, kValueLimit);
    if (citation.revision) out += " @" + sanitize(*citation.revision, kValueLimit);
    if (citation.line) out += " L" + std::to_string(*citation.line);
    if (citation.symbol) out += " #" + sanitize(*citation.symbol, kValueLimit);
    return out;
}

// Puts the same id into the bullet line and the citation; fit_packet_to_chars relies on that
// bracketed id to tell which citations are still in use.
PacketItem candidate_item(Candidate const& candidate) {
    Claim const& claim = candidate.claim;
    std::string const id = citation_id_of(claim.id);
    PacketItem item;
    item.line = "- " + sanitize(claim.claim_text, kValueLimit) + " [" + sanitize(id, kValueLimit) + "]";
    // A claim gets at most one mark, and provisional wins: a provisional claim that was also
    // invalidated is not shown as stale.
    if (claim.status == ClaimStatus::Provisional) item.line += " (provisional)";
    else if (claim.status == ClaimStatus::Invalidated || !claim.invalidated_by.empty()) item.line += " (stale)";
    item.section = section_for(claim);
    Citation citation;
    citation.id = id;
    // Only the first evidence reference is cited. Path and symbol it lacks are taken from the
    // first entry of the claim's scope.
    EvidenceRef const* first = claim.evidence_refs.empty() ? nullptr : &claim.evidence_refs.front();
    if (first && first->path) citation.path = first->path;
    else if (!claim.scope.paths.empty()) citation.path = claim.scope.paths.front();
    // The revision falls back from the evidence to the scope's commit and then to the source
    // fingerprint, provided that one is not blank.
    if (first && first->revision) citation.revision = first->revision;
    else if (claim.scope.head_commit) citation.revision = claim.scope.head_commit;
    else if (!trim(claim.source_fingerprint).empty()) citation.revision = claim.source_fingerprint;
    if (first && first->line_start) citation.line = *first->line_start;
    if (first && first->symbol) citation.symbol = first->symbol;
    else if (!claim.scope.symbols.empty()) citation.symbol = claim.scope.symbols.front();
    item.citation = std::move(citation);
    return item;
}

// Candidates must arrive best first, because both the section cap and the trimming favour earlier
// items.
ContextPacket build_packet(ProjectDescriptor const& descriptor, LiveRepositoryState const& live,
                           std::vector<Candidate> const& candidates, CompileBudget const& budget,
                           std::string const& status) {
    std::vector<PacketItem> items;
    for (auto& line : live_state_lines(live)) push_item(items, PacketItem{std::move(line), std::nullopt, kLiveState});
    for (auto const& candidate : candidates) push_item(items, candidate_item(candidate));

    // The soft target comes first and may be missed when its three sections run out; the second
    // call then enforces the maximum with the longer list.
    trim_to(descriptor, live, items, status, budget.target_chars, kTargetRemoval);
    trim_to(descriptor, live, items, status, budget.max_chars, kMaxRemoval);
    // Masking the whole text catches what the single fields did not show, but may change its
    // length, so the maximum is checked again on the masked text.
    std::string text = redact_secrets(render(descriptor, live, items, status));
    while (text::char_count(text) > budget.max_chars && drop_one(items, kMaxRemoval))
        text = redact_secrets(render(descriptor, live, items, status));

    ContextPacket packet;
    packet.text = std::move(text);
    // Collected after the trimming, so the citations and section names match the lines that are
    // left.
    for (auto const& item : items)
        if (item.citation) packet.citations.push_back(*item.citation);
    packet.status = status;
    for (auto title : kRenderOrder)
        if (std::any_of(items.begin(), items.end(), [&](PacketItem const& item) { return item.section == title; }))
            packet.sections.emplace_back(title);
    return packet;
}

// Works without the original items: it parses the text, drops lines and rebuilds. A packet that
// already fits is returned unchanged and is not checked for its form.
std::optional<ContextPacket> fit_packet_to_chars(ContextPacket const& packet, std::size_t limit) {
    if (text::char_count(packet.text) <= limit) return packet;

    std::vector<std::string_view> lines;
    {
        // The piece after the last newline is kept as a line too, which is where the closing tag
        // stands, as render ends without a newline.
        std::string_view rest = packet.text;
        while (true) {
            std::size_t const nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    // The trailing space makes sure the element name is complete and not just the start of a
    // longer one.
    std::string const opening = "<" + std::string(kElement) + " ";
    if (lines.empty() || !lines.front().starts_with(opening)) return std::nullopt;
    std::string const closing = "</" + std::string(kElement) + ">";

    std::array<std::vector<std::string>, kRenderOrder.size()> sections;
    std::optional<std::size_t> current;
    bool citation_mode = false;
    bool closed = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view const line = lines[i];
        // After the closing tag only blank lines are accepted; anything else means the text is
        // more than a packet and cannot be rebuilt faithfully.
        if (closed) {
            if (!trim(line).empty()) return std::nullopt;
            continue;
        }
        if (line == closing) {
            closed = true;
            continue;
        }
        if (line.empty()) continue;
        if (auto title = title_of(line); !title.empty()) {
            current = static_cast<std::size_t>(std::find(kRenderOrder.begin(), kRenderOrder.end(), title) -
                                               kRenderOrder.begin());
            citation_mode = false;
            continue;
        }
        if (line == kCitations) {
            citation_mode = true;
            current.reset();
            continue;
        }
        // Citation lines are skipped because rebuild writes them afresh from the packet's citation
        // list.
        if (citation_mode) continue;
        // A line before the first heading belongs to no section, so the text is rejected rather
        // than losing that line.
        if (!current) return std::nullopt;
        sections[*current].emplace_back(line);
    }
    if (!closed) return std::nullopt;

    // The brackets are part of the search, so "[pc-1]" is not found in a line that cites
    // "[pc-12]".
    auto referenced = [&](Citation const& citation) {
        std::string const marker = "[" + citation.id + "]";
        for (auto const& section : sections)
            for (auto const& line : section)
                if (line.find(marker) != std::string::npos) return true;
        return false;
    };
    // Reuses the opening line as it stands, so the state and time it names stay those of the first
    // rendering. The list passed in is refilled on each call and matches the text returned.
    auto rebuild = [&](std::vector<Citation>& cited) {
        std::string out(lines.front());
        out += "\n";
        for (std::size_t s = 0; s < sections.size(); ++s) {
            if (sections[s].empty()) continue;
            out += "\n";
            out += kRenderOrder[s];
            out += "\n";
            for (auto const& line : sections[s]) out += line + "\n";
        }
        cited.clear();
        for (auto const& citation : packet.citations)
            if (referenced(citation)) cited.push_back(citation);
        if (!cited.empty()) {
            out += "\n";
            out += kCitations;
            out += "\n";
            for (auto const& citation : cited) out += citation_line(citation) + "\n";
        }
        out += "\n" + closing;
        return out;
    };

    std::vector<Citation> cited;
    std::string text = rebuild(cited);
    // Takes the last line of the first non-empty section in removal order, then rebuilds, since
    // its citation may go with it. A citation still named in another line stays.
    while (text::char_count(text) > limit) {
        bool removed = false;
        for (auto title : kMaxRemoval) {
            auto const s = static_cast<std::size_t>(std::find(kRenderOrder.begin(), kRenderOrder.end(), title) -
                                                    kRenderOrder.begin());
            if (!sections[s].empty()) {
                sections[s].pop_back();
                removed = true;
                break;
            }
        }
        // No lines are left and the bare tags are still too long, so there is no packet for this
        // limit.
        if (!removed) return std::nullopt;
        text = rebuild(cited);
    }
    ContextPacket out;
    out.text = std::move(text);
    out.citations = std::move(cited);
    out.status = packet.status;
    for (std::size_t s = 0; s < sections.size(); ++s)
        if (!sections[s].empty()) out.sections.emplace_back(kRenderOrder[s]);
    return out;
}

}  // namespace ravel::project_context::compiler
