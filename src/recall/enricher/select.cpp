/*
 * Turns gathered candidates into a labelled list of notes with the help of a language model.
 * select splits the candidates into landmines, which are kept without asking, and the rest, which
 * render_user_payload lists for the model. The answer goes through parse_envelope and
 * merge_llm_selection, and a failed call or unreadable answer is tried once more. If that fails
 * too, select returns an error and no notes; gather_only_selection then gives the caller a list
 * built without a model.
 */
#include "recall/enricher/select.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "json/record.h"
#include "recall/enricher/gather.h"
#include "recall/llm_client.h"
#include "recall/vault/recall_text.h"
#include "settings/recall_config.h"

RAVEL_JSON_DECLARE(ravel::recall::enricher::AuthorityLabel)
RAVEL_JSON_DECLARE(ravel::recall::enricher::LlmSelectionItem)
RAVEL_JSON_DECLARE(ravel::recall::enricher::LlmSelectionEnvelope)

namespace ravel::json {

template <>
struct EnumSpec<recall::enricher::AuthorityLabel> {
    static constexpr std::string_view name = "AuthorityLabel";
    // The order must follow the enumerators of AuthorityLabel, since authority_name uses the
    // label's value as index: WhereToLook is 2 and gives "where-to-look". The system prompt spells
    // the same five names, so a change here needs one there.
    static constexpr std::string_view names[] = {"constraint", "landmine", "where-to-look", "prior-art", "freshness"};
};

template <>
struct RecordSpec<recall::enricher::LlmSelectionItem> {
    using T = recall::enricher::LlmSelectionItem;
    static constexpr std::string_view name = "LlmSelectionItem";
    // These keys are the ones the system prompt asks for. An entry must have an id and a label,
    // while its reason may be absent.
    static constexpr FieldSpec fields[] = {required<&T::id>("id"), required<&T::authority>("authority"),
                                           optional<&T::reason>("reason")};
};

template <>
struct RecordSpec<recall::enricher::LlmSelectionEnvelope> {
    using T = recall::enricher::LlmSelectionEnvelope;
    static constexpr std::string_view name = "LlmSelectionEnvelope";
    // The list itself is required but may be empty, which is how the model says that it adds
    // nothing to the landmines.
    static constexpr FieldSpec fields[] = {required<&T::selected>("selected")};
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::recall::enricher::AuthorityLabel)
RAVEL_JSON_DEFINE_RECORD(ravel::recall::enricher::LlmSelectionItem)
RAVEL_JSON_DEFINE_RECORD(ravel::recall::enricher::LlmSelectionEnvelope)

namespace ravel::recall::enricher {

// This text and the code depend on each other: the JSON form matches the record specs above, the
// labels match the enum names, and the word MANDATORY matches the heading that render_user_payload
// writes.
std::string_view const kSelectSystemPrompt =
    "You are the Recall Enricher's selection step for a coding assistant. Given a user's prompt and a set of "
    "candidate memory notes, return the notes that are plausibly relevant to the user's task \u2014 anything touching "
    "the files, modules, APIs, or concepts the task involves. Lean toward surfacing a useful note rather than "
    "dropping it; only drop notes that are clearly unrelated to the task.\n"
    "\n"
    "For each note you select, assign one of these authority labels:\n"
    "- \"constraint\" \u2014 a rule the assistant must obey (architectural decision, naming convention, code-style "
    "mandate).\n"
    "- \"landmine\" \u2014 a known pitfall the assistant will hit if it does not stop and check first.\n"
    "- \"where-to-look\" \u2014 a pointer to a file, table, or API the assistant must read live before writing code.\n"
    "- \"prior-art\" \u2014 historical context or a similar prior decision that informs but does not constrain.\n"
    "- \"freshness\" \u2014 a note whose source paths have not been touched in a while; surface it cautiously.\n"
    "\n"
    "Return strict JSON of this form, no markdown, no commentary:\n"
    "\n"
    "{\"selected\": [{\"id\": \"<note-id>\", \"authority\": \"<bucket>\", \"reason\": \"<one short sentence>\"}, "
    "...]}\n"
    "\n"
    "Notes marked MANDATORY in the candidate list are already included; do not return them again. If you have "
    "nothing to add to the mandatory set, return {\"selected\": []}.";

namespace {

// Both attempts send the same request, so the retry gets this full value again, not what the first
// attempt left over.
constexpr std::chrono::seconds kSelectTimeout{30};

// Decides by how the note was found, not by its type: a note of type landmine that only matched a
// search term is offered to the model like other notes.
bool is_landmine_reason(MatchReason reason) {
    return reason == MatchReason::LandmineOnPath || reason == MatchReason::AlwaysOnLandmine;
}

// Gives the model the evidence behind a candidate. What detail holds depends on the reason: a
// path, a search term or the id of the linked note, so each case words it differently.
std::string reason_text(Candidate const& c) {
    switch (c.reason) {
    case MatchReason::LandmineOnPath: return fmt::format("landmine on {}", c.detail);
    case MatchReason::AlwaysOnLandmine: return "always-on landmine";
    case MatchReason::TouchesPath: return fmt::format("touches {}", c.detail);
    case MatchReason::MatchedTerm: return fmt::format("matched term \"{}\"", c.detail);
    case MatchReason::LinkedFrom: return fmt::format("linked from [[{}]]", c.detail);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return {};
}


}  // namespace

std::string_view authority_name(AuthorityLabel label) {
    // The index is not checked, so the label must be one of the enumerators.
    return json::EnumSpec<AuthorityLabel>::names[static_cast<std::size_t>(label)];
}

std::string render_user_payload(std::string_view prompt, std::vector<SelectedNote> const& mandatory,
                                std::vector<Candidate const*> const& offered) {
    // Mandatory notes are listed by id only, and their heading is left out when there are none. An
    // offered note takes two lines, its fields and then the indented reason, such as "touches
    // src/a.cpp".
    std::string out = fmt::format("USER PROMPT:\n{}\n\n", prompt);
    if (!mandatory.empty()) {
        out += "MANDATORY (already selected, do not return):\n";
        for (auto const& m : mandatory) out += fmt::format("- {}\n", m.note_id);
        out += "\n";
    }
    out += "CANDIDATES (pick the relevant ones):\n";
    for (auto const* c : offered)
        out += fmt::format("- id={} type={} trust={} title=\"{}\"\n  {}\n", c->note.note_id, c->note.note_type,
                           c->note.trust, c->note.title, reason_text(*c));
    return out;
}

std::expected<LlmSelectionEnvelope, std::string> parse_envelope(std::string_view text) {
    // Models may wrap JSON in a Markdown fence despite the instructions, so it is stripped before
    // parsing. Bad JSON and JSON of the wrong shape both come back as a message with an excerpt of
    // the answer, and select treats the two alike.
    auto const cleaned = strip_json_fence(text);
    auto parsed = parse_json(cleaned, DuplicateKeys::KeepAll);
    if (!parsed)
        return std::unexpected(fmt::format("json parse: {} (got: {})", parsed.error().message, excerpt(cleaned, 200)));
    auto envelope = json::read<LlmSelectionEnvelope>(*parsed);
    if (!envelope)
        return std::unexpected(fmt::format("json parse: {} (got: {})", envelope.error(), excerpt(cleaned, 200)));
    return std::move(*envelope);
}

void merge_llm_selection(std::vector<SelectedNote>& selected, std::vector<LlmSelectionItem> const& items,
                         std::vector<Candidate const*> const& offered) {
    // Only ids that were offered are accepted, because a model can return an id that it made up.
    // Such an entry is dropped alone and the rest of the answer is still used.
    std::unordered_set<std::string> known;
    for (auto const* c : offered) known.insert(c->note.note_id);
    std::unordered_set<std::string> already;
    for (auto const& s : selected) already.insert(s.note_id);
    for (auto const& item : items) {
        if (!known.contains(item.id)) {
            spdlog::debug("[recall.select] LLM returned unknown id {}; dropping", debug_quote(item.id));
            continue;
        }
        if (already.contains(item.id)) continue;
        // Notes are appended in the order of the answer, not that of the candidates, with the
        // model's label and reason taken as they are.
        selected.push_back(SelectedNote{item.id, item.reason, item.authority});
    }
}

std::vector<SelectedNote> gather_only_selection(std::vector<Candidate> const& candidates) {
    std::vector<SelectedNote> out;
    out.reserve(candidates.size());
    // Nothing is filtered and the candidates' order is kept. The reason stays empty, since no
    // model gave one.
    for (auto const& c : candidates)
        out.push_back(SelectedNote{c.note.note_id, std::nullopt,
                                   is_landmine_reason(c.reason) ? AuthorityLabel::Landmine : AuthorityLabel::WhereToLook});
    return out;
}

RecallResult<SelectionOutcome> select(LlmClient& client, std::string const& api_key, RecallConfig const& config,
                                      std::string_view prompt, std::vector<Candidate> const& candidates) {
    std::vector<SelectedNote> mandatory;
    // These point into candidates, which must stay unchanged until select returns.
    std::vector<Candidate const*> offered;
    for (auto const& c : candidates) {
        if (is_landmine_reason(c.reason))
            mandatory.push_back(SelectedNote{
                c.note.note_id, fmt::format("landmine on {} — must read before touching this path", c.detail),
                AuthorityLabel::Landmine});
        else
            offered.push_back(&c);
    }
    // With nothing to choose from, no call is made and the cost is zero. An empty candidate list
    // also ends here, with an empty selection.
    if (offered.empty()) return SelectionOutcome{std::move(mandatory), config.enricher_model, 0, 0, 0};

    LlmRequest const request{config.enricher_provider,
                             config.enricher_model,
                             std::string(kSelectSystemPrompt),
                             render_user_payload(prompt, mandatory, offered),
                             config.enricher_thinking,
                             kSelectTimeout,
                             true};
    auto merged = [&](LlmSelectionEnvelope const& envelope) {
        // Starts from a copy of the landmines, so they come first and are present whatever the
        // model answers.
        auto selected = mandatory;
        merge_llm_selection(selected, envelope.selected, offered);
        return selected;
    };

    // Usage of a first attempt that was answered but could not be parsed, to be added to the
    // retry's. With 900 input tokens for each attempt the outcome reports 1800; if the first call
    // itself failed, there is no usage to read and it reports 900.
    double first_cost = 0;
    std::uint32_t first_in = 0;
    std::uint32_t first_out = 0;
    auto first = client.call(request, api_key);
    if (!first) {
        spdlog::warn("[recall.select] llm call failed ({}), retrying", first.error().message());
    } else {
        auto envelope = parse_envelope(first->text);
        if (envelope)
            return SelectionOutcome{merged(*envelope), first->model, first->cost_usd, first->input_tokens,
                                    first->output_tokens};
        spdlog::warn("[recall.select] malformed JSON from LLM ({}), retrying", envelope.error());
        first_cost = first->cost_usd;
        first_in = first->input_tokens;
        first_out = first->output_tokens;
    }

    auto second = client.call(request, api_key);
    if (!second) {
        spdlog::warn("[recall.select] retry also failed ({}); orchestrator should fall back", second.error().message());
        // The landmines are not returned with the error. A caller that falls back gets them again
        // from gather_only_selection, which takes the full candidate list.
        return std::unexpected(second.error());
    }
    auto envelope = parse_envelope(second->text);
    if (!envelope) {
        spdlog::warn("[recall.select] retry also returned malformed JSON ({}); falling back to gather-only",
                     envelope.error());
        return std::unexpected(RecallError::config(fmt::format("smart-select failed after retry: {}", envelope.error())));
    }
    return SelectionOutcome{merged(*envelope), second->model, first_cost + second->cost_usd,
                            add_tokens(first_in, second->input_tokens),
                            add_tokens(first_out, second->output_tokens)};
}

}  // namespace ravel::recall::enricher
