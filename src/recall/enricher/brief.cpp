/*
 * Turns selected notes into one Markdown block that can stand before a prompt. Candidates supply
 * each note's index data and verification date, the selection its label and reason, the vault its
 * body. Relabelling has to come before the items are built, because an item copies the label that
 * decides both its section and its turn to be dropped. The budget is met by rendering, measuring
 * and dropping in a loop.
 */
#include "recall/enricher/brief.h"

#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "recall/enricher/gather.h"
#include "recall/vault/calendar.h"
#include "recall/vault/vault.h"

namespace ravel::recall::enricher {

namespace {

constexpr std::size_t kBodyChars = 600;

struct Section {
    AuthorityLabel label;
    std::string_view heading;
    int drop_priority;  ///< lowest dropped first; -1 never
};

// Row order is print order, while drop_priority alone decides which notes go first, so the two can
// change apart. A new label needs a row here: without one its notes are never dropped and never
// printed.
constexpr Section kSections[] = {
    {AuthorityLabel::Constraint, "CONSTRAINTS — obey", 3},
    {AuthorityLabel::Landmine, "LANDMINES — stop and check", -1},
    {AuthorityLabel::WhereToLook, "WHERE TO LOOK — live, fetch current", 2},
    {AuthorityLabel::PriorArt, "PRIOR ART / WHY", 1},
    {AuthorityLabel::Freshness, "FRESHNESS", 0},
};

int drop_priority(AuthorityLabel label) {
    for (auto const& s : kSections)
        if (s.label == label) return s.drop_priority;
    return -1;
}

}  // namespace

void apply_freshness_labels(std::vector<SelectedNote>& selected, std::vector<Candidate> const& candidates,
                            std::uint32_t stale_threshold_days) {
    if (stale_threshold_days == 0) return;
    auto const cutoff = std::chrono::sys_days(today_utc()) - std::chrono::days(stale_threshold_days);
    std::map<std::string, std::string> verified;
    for (auto const& c : candidates) verified[c.note.note_id] = c.note.last_verified;
    for (auto& s : selected) {
        if (s.authority == AuthorityLabel::Landmine) continue;
        auto it = verified.find(s.note_id);
        if (it == verified.end()) continue;
        auto const date = parse_date(it->second);
        // The comparison is strict: with a threshold of 30, a note verified 30 days ago keeps its
        // label and one verified 31 days ago loses it. A date that does not parse changes nothing.
        // A stale constraint falls from drop priority 3 to 0.
        if (date && std::chrono::sys_days(*date) < cutoff) s.authority = AuthorityLabel::Freshness;
    }
}

std::vector<BriefItem> build_brief_items(Vault const& vault, std::vector<Candidate> const& candidates,
                                         std::vector<SelectedNote> const& selected) {
    std::map<std::string, Candidate const*> by_id;
    for (auto const& c : candidates) by_id[c.note.note_id] = &c;
    std::vector<BriefItem> items;
    for (auto const& s : selected) {
        auto it = by_id.find(s.note_id);
        if (it == by_id.end()) continue;
        auto const& note = it->second->note;
        std::string body;
        if (auto read = vault.read_note(note.file_path)) {
            body = std::move(read->note.body);
        } else {
            spdlog::debug("[recall.enrich] body read failed for {}: {} — using title as fallback", note.file_path,
                          read.error().message());
            body = note.title;
        }
        items.push_back(BriefItem{note, std::move(body), s.reason, s.authority});
    }
    return items;
}

std::string truncate_to_chars(std::string_view text, std::size_t max_chars) {
    if (utf8_char_count(text) <= max_chars) return std::string(text);
    // The ellipsis comes on top of max_chars, so a cut text holds max_chars + 1 characters.
    return std::string(utf8_char_prefix(text, max_chars)) + "…";
}

std::string render(std::vector<BriefItem> const& items, std::optional<std::string> const& manifest,
                   std::optional<std::string> const& journal) {
    std::string out = "<!-- RECALL BRIEF (auto-injected; project memory) -->\n";
    if (manifest) out += fmt::format("\n## Project manifest\n\n{}\n", trim_end(*manifest));
    for (auto const& section : kSections) {
        bool any = false;
        for (auto const& item : items) {
            if (item.authority != section.label) continue;
            if (!any) out += fmt::format("\n## [{}]\n\n", section.heading);
            any = true;
            out += fmt::format("### {} _(note:{} • {} • trust:{})_\n", item.note.title, item.note.note_id,
                               item.note.file_path, item.note.trust);
            if (item.reason) out += fmt::format("> _Why here:_ {}\n", *item.reason);
            auto const body = trim(item.body);
            if (!body.empty()) out += fmt::format("\n{}\n", truncate_to_chars(body, kBodyChars));
        }
    }
    if (journal) out += fmt::format("\n## Recent activity (from journal)\n\n{}\n", trim_end(*journal));
    out += "\n<!-- /RECALL BRIEF -->";
    return out;
}

AssembledBrief assemble(std::vector<BriefItem> items, std::optional<std::string> manifest,
                        std::optional<std::string> journal, std::uint32_t token_budget) {
    AssembledBrief out;
    if (items.empty() && !manifest && !journal) return out;
    // Four bytes count as one token, so 1000 tokens allow 4000 bytes. Above 1,073,741,823 tokens
    // the product would pass the 32-bit maximum, so the budget stops there.
    std::uint64_t const budget = token_budget > 1'073'741'823u ? 4'294'967'295u : std::uint64_t{token_budget} * 4;
    out.text = render(items, manifest, journal);
    while (out.text.size() > budget) {
        std::optional<std::size_t> drop;
        for (std::size_t i = 0; i < items.size(); ++i) {
            int const priority = drop_priority(items[i].authority);
            if (priority < 0) continue;
            // Among notes of equal priority the strict comparison picks the earliest in the list.
            if (!drop || priority < drop_priority(items[*drop].authority)) drop = i;
        }
        if (!drop) {
            // Only landmines, or no notes at all, are left. The manifest and the journal are cut
            // once, each to a quarter of the byte budget taken as characters: 100 tokens give 400
            // bytes, so 100 characters each. The loop ends here even if the text is still too
            // long.
            auto const quarter = static_cast<std::size_t>(budget / 4);
            if (manifest) manifest = truncate_to_chars(*manifest, quarter);
            if (journal) journal = truncate_to_chars(*journal, quarter);
            out.text = render(items, manifest, journal);
            break;
        }
        out.dropped_ids.push_back(items[*drop].note.note_id);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(*drop));
        // Rendering again, rather than subtracting the note's length, also accounts for a heading
        // that goes with its last note.
        out.text = render(items, manifest, journal);
    }
    for (auto const& item : items) out.included_ids.push_back(item.note.note_id);
    // Rounds up: 4001 bytes count as 1001 tokens.
    out.tokens = static_cast<std::uint32_t>((out.text.size() + 3) / 4);
    return out;
}

std::string prepend_to_prompt(AssembledBrief const& brief, std::string_view prompt) {
    if (brief.text.empty()) return std::string(prompt);
    return fmt::format("{}\n\n{}", brief.text, prompt);
}

}  // namespace ravel::recall::enricher
