/*
 * Orders candidates by how useful they look for the task while pushing back those that repeat what
 * was already picked. Each candidate gets a fixed relevance from its retrieval hits, its claim and
 * the live state, less a cost for long text. A greedy loop then takes the best remaining one and
 * raises the redundancy of the others by their word overlap with it. The list is reordered, not
 * shortened.
 */
#include "project_context/compiler/rerank.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/time_format.h"
#include "project_context/compiler_text.h"

namespace ravel::project_context::compiler {

namespace {

using std::string_view_literals::operator""sv;

// A claim whose words all match a picked one loses the full 1.5, about as much as a strong path
// hit adds.
constexpr float kRedundancyWeight = 1.5F;
// Matched as substrings, so "lint" also covers "eslint". The search is case-sensitive and expects
// text already in lower case.
constexpr std::array kTestMarkers = {"cargo test"sv, "cargo clippy"sv, "cargo nextest"sv, "tsc"sv,
                                     "typecheck"sv,  "type-check"sv,   "vitest"sv,        "jest"sv,
                                     "pnpm test"sv,  "npm test"sv,     "npm run test"sv,  "yarn test"sv,
                                     "pytest"sv,     "go test"sv,      "lint"sv};
// Compared with whole words, unlike the test markers, so "dev" does not match "device".
constexpr std::array kLongRunning = {"dev"sv, "serve"sv, "start"sv, "deploy"sv, "preview"sv};

bool is_verification(Candidate const& c) {
    return c.verification_hit || c.claim.claim_type == ClaimType::Verification;
}

bool has_marker(std::string_view text) {
    return std::any_of(kTestMarkers.begin(), kTestMarkers.end(),
                       [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

// Compares paths as exact strings; a changed file inside a directory named by the scope does not
// count.
bool scope_path_changed(Claim const& claim, std::vector<std::string> const& changed) {
    return std::any_of(claim.scope.paths.begin(), claim.scope.paths.end(), [&](std::string const& path) {
        return std::find(changed.begin(), changed.end(), path) != changed.end();
    });
}

// Falls in a straight line from 0.3 for today to 0 at 90 days: 30 days give 0.2. A date that
// cannot be read gets 0.15, the value of a claim 45 days old, and a date in the future counts as
// today.
float recency(Claim const& claim) {
    auto const at = parse_rfc3339(claim.updated_at);
    if (!at) return 0.15F;
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *at).count();
    std::int64_t days = elapsed / 86400;
    if (days < 0) days = 0;
    float const share = std::clamp(1.0F - static_cast<float>(days) / 90.0F, 0.0F, 1.0F);
    return 0.3F * share;
}

// Relevance and length cost are set once, while redundancy grows as other entries are picked. It
// holds the largest overlap with any picked claim, not the sum.
struct Entry {
    Candidate candidate;
    std::vector<std::string> tokens;
    float relevance = 0.0F;
    float length_cost = 0.0F;
    float redundancy = 0.0F;
};

}  // namespace

// Favours claims that name a quick check and lowers those whose command would keep running or
// install something, unless the task mentions that. The result can be negative: an installer text
// without a marker or any other match gives -3.
float verification_priority(Candidate const& candidate, TaskInput const& task) {
    std::string const text = text::lower(candidate.claim.claim_text);
    auto const commands = text::commands_in(text);
    float priority = 0.0F;
    // When the text contains commands, only they are searched for a marker, so a test tool
    // mentioned merely in the prose earns nothing. The whole text is searched if there are no
    // commands.
    if (!commands.empty()) {
        if (std::any_of(commands.begin(), commands.end(), [](std::string const& c) { return has_marker(c); }))
            priority = 2.0F;
    } else if (has_marker(text)) {
        priority = 2.0F;
    }
    if (text.find("ci job") != std::string::npos) priority += 1.0F;
    bool done = false;
    // The penalty is applied once, however many commands or words match; the flag ends the outer
    // loop after the inner one has broken off.
    for (auto const& command : commands) {
        if (done) break;
        // Splits script names at the colon, so that "dev:web" is seen as "dev" and "web" and
        // matches the list.
        std::string spaced = command;
        std::replace(spaced.begin(), spaced.end(), ':', ' ');
        for (auto word : text::words(spaced)) {
            if (std::find(kLongRunning.begin(), kLongRunning.end(), word) == kLongRunning.end()) continue;
            if (text::task_mentions(task, word)) continue;
            priority -= 2.0F;
            done = true;
            break;
        }
    }
    if (text::is_installer_shaped(text) && !text::task_mentions(task, "install")) priority -= 3.0F;
    return priority;
}

// A plain sum of weights, so the terms can be changed independently, but their sizes matter
// relative to one another and to the costs in rerank.
float score(Candidate const& c, TaskInput const& task, TaskType task_type, RiskLevel risk,
            LiveRepositoryState const& live) {
    Claim const& claim = c.claim;
    float s = c.fts_score;
    if (c.task_path_hit) s += 2.5F;
    s += 0.8F * c.path_overlap;
    if (c.symbol_hit) s += 2.0F;
    if (c.changed_path_hit) s += 1.8F;
    if (c.co_change_hit) s += 0.6F;
    s += c.file_map_score;
    // Several of these signs together still earn one bonus. It grows with the risk, by the factors
    // 1, 1.2, 1.5 and 2 on a base of 2.2.
    if (c.landmine_hit || claim.negative_knowledge || claim.claim_type == ClaimType::Landmine) {
        switch (risk) {
            case RiskLevel::Low: s += 2.2F; break;
            case RiskLevel::Medium: s += 2.64F; break;
            case RiskLevel::High: s += 3.3F; break;
            case RiskLevel::Critical: s += 4.4F; break;
        }
    }
    bool const verification = is_verification(c);
    if (verification) {
        bool const checking = task_type == TaskType::Fix || task_type == TaskType::Test ||
                              task_type == TaskType::Build || task_type == TaskType::Release;
        s += checking ? 1.8F : 1.2F;
        s += verification_priority(c, task);
    }
    // Scales the authority gently: a number of 6 adds 0.4 and one of 3 adds 0.2.
    s += static_cast<float>(authority_number(claim.authority)) / 6.0F * 0.4F;
    s += std::clamp(claim.confidence, 0.0F, 1.0F);
    if (claim.scope.workspace_key && !claim.scope.workspace_key->empty() &&
        *claim.scope.workspace_key == live.workspace_key)
        s += 0.5F;
    std::vector<std::string> changed;
    bool const impact = task.phase == QueryPhase::Impact;
    bool const verifying = task.phase == QueryPhase::Verification && verification;
    // The list of changed paths is fetched only for the two phases that read it.
    if (impact || verifying) changed = live.changed_paths();
    // These come on top of the same bonuses above, so for an impact task a changed path counts 3.6
    // and a co-change 1.2 in total.
    if (impact) {
        if (c.changed_path_hit) s += 1.8F;
        if (c.co_change_hit) s += 0.6F;
        if (scope_path_changed(claim, changed)) s += 1.5F;
    }
    // A task has one phase, so this cannot add to the scope bonus of the impact branch.
    if (verifying && scope_path_changed(claim, changed)) s += 1.5F;
    s += recency(claim);
    // Each hop costs 0.35, so a candidate two hops away loses 0.7.
    s += -0.35F * static_cast<float>(c.hops);
    if (claim.status == ClaimStatus::Provisional) s += -0.5F;
    return s;
}

// Each pick compares all remaining entries again, so the work grows with the square of the number
// of candidates; the caller's retrieval limit keeps that small.
std::vector<Candidate> rerank(std::vector<Candidate> candidates, TaskInput const& task, TaskType task_type,
                              RiskLevel risk, LiveRepositoryState const& live) {
    std::vector<Entry> entries;
    entries.reserve(candidates.size());
    for (auto& candidate : candidates) {
        Entry entry;
        // Score, tokens and length are read before the candidate is moved into the entry below.
        entry.relevance = score(candidate, task, task_type, risk, live);
        entry.tokens = text::tokenize(candidate.claim.claim_text);
        // Costs 0.0015 per character up to 1.2: a claim of 400 characters loses 0.6, and from 800
        // on the cost no longer grows.
        entry.length_cost = std::min(0.0015F * static_cast<float>(text::char_count(candidate.claim.claim_text)), 1.2F);
        entry.candidate = std::move(candidate);
        entries.push_back(std::move(entry));
    }
    // Sorting by id makes the result independent of the input order: the strict comparison below
    // leaves a tie to the entry with the lower id.
    std::stable_sort(entries.begin(), entries.end(),
                     [](Entry const& a, Entry const& b) { return a.candidate.claim.id < b.candidate.claim.id; });
    std::vector<Candidate> out;
    out.reserve(entries.size());
    while (!entries.empty()) {
        std::size_t best = 0;
        float best_value = -std::numeric_limits<float>::infinity();
        bool any = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            float const value =
                entries[i].relevance - entries[i].length_cost - kRedundancyWeight * entries[i].redundancy;
            if (value > best_value) {
                best = i;
                best_value = value;
                any = true;
            }
        }
        // No entry beats the starting value if all values are NaN. Taking the first one still
        // shrinks the list, so the loop ends.
        if (!any) best = 0;
        Entry picked = std::move(entries[best]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(best));
        for (auto& entry : entries) {
            float overlap = 0.0F;
            if (!entry.tokens.empty() && !picked.tokens.empty()) {
                std::size_t shared = 0;
                // The binary search needs the tokens in sorted order, and the union size below is
                // right only if they hold no duplicates.
                for (auto const& token : entry.tokens)
                    if (std::binary_search(picked.tokens.begin(), picked.tokens.end(), token)) ++shared;
                // Shared words divided by the words in either text: 6 and 4 tokens with 2 in
                // common give 2 / 8 = 0.25, which costs the entry 0.375.
                overlap = static_cast<float>(shared) /
                          static_cast<float>(entry.tokens.size() + picked.tokens.size() - shared);
            }
            if (!std::isnan(overlap)) entry.redundancy = std::max(entry.redundancy, overlap);
        }
        out.push_back(std::move(picked.candidate));
    }
    return out;
}

}  // namespace ravel::project_context::compiler
