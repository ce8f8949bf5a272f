/*
 * Builds the final prompt in two stages. compose first collects pointers to the usable
 * contributions and sorts them, then accepts or skips each in turn. Accepted citation keys,
 * accepted texts, seen bullets and the character count carry over from one contribution to the
 * next, so the sort order decides which copy of repeated material survives. The exported function
 * wraps this and falls back to the bare prompt on an exception.
 */
#include "project_context/context_composer.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "project_context/compiler_text.h"

namespace ravel::project_context {

namespace {

std::size_t own_budget(ContextFeature feature, CompositionBudgets const& budgets) {
    switch (feature) {
    case ContextFeature::ProjectContext: return budgets.project_context;
    case ContextFeature::Recall: return budgets.recall;
    case ContextFeature::Documentation: return budgets.documentation;
    }
    // Reached just for a value outside the enumeration; a budget of zero then rejects any text.
    return 0;
}

bool is_bullet(std::string_view line) {
    std::string_view const rest = trim_start(line);
    return rest.size() > 1 && rest.starts_with("- ");
}

// The trimmed text without the bullet lines whose words repeat a bullet seen
// before (in this or an earlier contribution); every new bullet is
// remembered as it is read.
std::string without_repeated_bullets(std::string_view text, std::vector<std::vector<std::string>>& seen) {
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    // Start may equal the size, which yields the empty line after a final newline, or the one line
    // of an empty text. The break below ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        bool drop = false;
        if (is_bullet(line)) {
            // Token lists are sorted and distinct, so word order, case and punctuation don't
            // matter: "- Run the tests" and "- tests: run" both give "run", "tests".
            auto tokens = text::tokenize(line.substr(line.find('-')));
            // A bullet without tokens, such as one made of punctuation, has nothing to compare and
            // is kept.
            if (!tokens.empty()) {
                if (std::ranges::find(seen, tokens) != seen.end()) drop = true;
                else seen.push_back(std::move(tokens));
            }
        }
        if (!drop) {
            if (!first) kept += '\n';
            kept.append(line);
            first = false;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return std::string(trim(kept));
}

ComposedPrompt compose(std::string const& prompt, std::vector<ContextContribution> const& contributions,
                       CompositionBudgets const& budgets) {
    ComposedPrompt composed;
    composed.text = prompt;
    if (budgets.combined == 0) return composed;
    std::vector<ContextContribution const*> ready;
    for (auto const& c : contributions)
        if (c.status == ContributionStatus::Ready && !trim(c.text).empty()) ready.push_back(&c);
    // Stable, so contributions equal in both keys stay in the order the caller gave.
    std::ranges::stable_sort(ready, [](ContextContribution const* a, ContextContribution const* b) {
        if (a->priority != b->priority) return a->priority < b->priority;
        return context_feature_priority(a->feature) < context_feature_priority(b->feature);
    });

    std::vector<std::string> accepted_keys;
    std::vector<std::string> accepted_texts;
    std::vector<std::vector<std::string>> seen_bullets;
    std::size_t used = 0;
    for (auto const* c : ready) {
        // Having no ids must not count as fully delivered, hence the first check. With "a" and "b"
        // accepted, a contribution citing "b" is skipped but one citing "b" and "c" goes on.
        // Skipping here also keeps its bullets out of seen_bullets.
        if (!c->citation_ids.empty() && !accepted_keys.empty() &&
            std::ranges::all_of(c->citation_ids, [&](std::string const& key) {
                return std::ranges::find(accepted_keys, key) != accepted_keys.end();
            }))
            continue;
        std::string text = without_repeated_bullets(trim(c->text), seen_bullets);
        if (text.empty()) continue;
        // Equal texts have equal digests: a text accepted before is a repeat.
        if (std::ranges::find(accepted_texts, text) != accepted_texts.end()) continue;
        // Measured after repeated bullets are gone, so a text that was too long at first may still
        // fit.
        std::size_t const chars = text::char_count(text);
        if (chars > own_budget(c->feature, budgets)) {
            spdlog::warn("context contribution from {} exceeded its own budget ({} chars); dropped",
                         context_feature_name(c->feature), chars);
            continue;
        }
        // Moves on rather than stopping, so a smaller contribution further down can still fit.
        // With 22000 of 24000 used, one of 3000 is passed over and a later one of 1500 is kept.
        // The prompt and the separating blank lines are not counted.
        if (used + chars > budgets.combined) continue;
        used += chars;
        for (auto const& key : c->citation_ids)
            if (std::ranges::find(accepted_keys, key) == accepted_keys.end()) accepted_keys.push_back(key);
        composed.included.emplace_back(c->feature, c->citation_ids);
        composed.sizes.emplace_back(c->feature, chars);
        accepted_texts.push_back(std::move(text));
    }
    // The text still holds the prompt from the start, so nothing needs joining.
    if (accepted_texts.empty()) return composed;
    composed.text.clear();
    for (auto const& text : accepted_texts) {
        composed.text += text;
        composed.text += "\n\n";
    }
    composed.text += prompt;
    return composed;
}

}  // namespace

ComposedPrompt compose_with_budgets_observed(std::string const& prompt,
                                             std::vector<ContextContribution> const& contributions,
                                             CompositionBudgets const& budgets) {
    try {
        return compose(prompt, contributions, budgets);
    } catch (...) {
        spdlog::error("project context composition panicked; sending the original prompt");
        // Starts from a fresh result, so the fallback lists no contributions as included.
        ComposedPrompt unchanged;
        unchanged.text = prompt;
        return unchanged;
    }
}

}  // namespace ravel::project_context
