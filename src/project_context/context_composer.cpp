#include "project_context/context_composer.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/text.h"

namespace ravel::project_context {

namespace {

std::size_t scalar_value_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The words of a bullet line, as repeated bullets are recognised.
std::string bullet_key(std::string_view line) {
    std::istringstream words{std::string(line.substr(2))};
    std::string key, word;
    while (words >> word) {
        if (!key.empty()) key += ' ';
        key += word;
    }
    return key;
}

std::size_t own_budget(ContextFeature feature, CompositionBudgets const& budgets) {
    switch (feature) {
    case ContextFeature::ProjectContext: return budgets.project_context;
    case ContextFeature::Recall: return budgets.recall;
    case ContextFeature::Documentation: return budgets.documentation;
    }
    return 0;
}

// The text without the bullet lines already kept (seen), and the keys of the
// bullet lines it keeps.
std::pair<std::string, std::vector<std::string>> without_repeated_bullets(std::string const& text,
                                                                          std::set<std::string> const& seen) {
    std::string kept;
    std::vector<std::string> keys;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        bool drop = false;
        if (starts_with(line, "- ")) {
            std::string key = bullet_key(line);
            drop = seen.contains(key) || std::ranges::find(keys, key) != keys.end();
            if (!drop) keys.push_back(std::move(key));
        }
        if (!drop) {
            if (!first) kept += '\n';
            kept.append(line);
            first = false;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return {std::move(kept), std::move(keys)};
}

}  // namespace

ComposedPrompt compose_with_budgets_observed(std::string const& prompt,
                                             std::vector<ContextContribution> const& contributions,
                                             CompositionBudgets const& budgets) {
    std::vector<ContextContribution const*> ready;
    for (auto const& c : contributions)
        if (c.status == ContributionStatus::Ready && !trim(c.text).empty()) ready.push_back(&c);
    std::ranges::stable_sort(ready, [](ContextContribution const* a, ContextContribution const* b) {
        if (a->priority != b->priority) return a->priority < b->priority;
        if (a->feature != b->feature)
            return context_feature_priority(a->feature) != context_feature_priority(b->feature)
                       ? context_feature_priority(a->feature) < context_feature_priority(b->feature)
                       : context_feature_name(a->feature) < context_feature_name(b->feature);
        return false;
    });

    ComposedPrompt composed;
    std::vector<std::string> kept_texts;
    std::set<std::string> kept_bullets;
    std::size_t remaining = budgets.combined;
    for (auto const* c : ready) {
        auto [text, bullets] = without_repeated_bullets(c->text, kept_bullets);
        if (trim(text).empty() || std::ranges::find(kept_texts, text) != kept_texts.end()) continue;
        std::size_t const chars = scalar_value_count(text);
        if (chars > own_budget(c->feature, budgets)) {
            spdlog::warn("context contribution from {} exceeded its own budget ({} chars); dropped",
                         context_feature_name(c->feature), chars);
            continue;
        }
        if (chars > remaining) continue;
        remaining -= chars;
        kept_bullets.insert(bullets.begin(), bullets.end());
        composed.included.emplace_back(c->feature, c->citation_ids);
        composed.sizes.emplace_back(c->feature, chars);
        kept_texts.push_back(std::move(text));
    }
    for (auto const& text : kept_texts) {
        composed.text += text;
        composed.text += "\n\n";
    }
    composed.text += prompt;
    return composed;
}

}  // namespace ravel::project_context
