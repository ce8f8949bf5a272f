/*
 * Decides which context claims are worth sending with a task. gate walks the candidates once in
 * the order given, and a candidate that fails a test is passed over at once. An admitted one adds
 * its tokens, commands and length to state that later candidates are tested against, so the list
 * must arrive best first. After the walk, apply_task_relative_caps clears the keep flag of surplus
 * entries in two sections, ranking them by task_overlap. Entries still flagged are then moved out
 * in admission order.
 */
#include "project_context/compiler/value_gate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/text.h"
#include "project_context/compiler/packet.h"
#include "project_context/compiler_text.h"

namespace ravel::project_context::compiler {

namespace {

using std::string_view_literals::operator""sv;

// Searched for as substrings of the lower-cased claim, so entries must be lower case. A longer
// claim that merely contains one of them is turned away too.
constexpr std::array kGenericPhrases = {"this is a typescript project"sv,
                                        "this project uses git"sv,
                                        "tests are in the tests directory"sv,
                                        "run npm install to install dependencies"sv,
                                        "the code is written in rust"sv,
                                        "source code lives in the src directory"sv,
                                        "package.json declares the dependencies"sv,
                                        "commits are tracked in version control"sv,
                                        "functions should have tests"sv,
                                        "write clean maintainable code"sv};

// The first match wins, so "npm run " has to stand before "npm "; otherwise "npm run test" would
// shrink to "run test" instead of "test".
constexpr std::array kRunnerPrefixes = {"npm run "sv, "npm "sv, "pnpm run "sv, "pnpm "sv,
                                        "yarn "sv,    "npx "sv, "bun "sv};

constexpr float kBudgetShare = 0.85F;
constexpr float kMinimumValue = 0.05F;
constexpr std::size_t kLongClaim = 320;
constexpr std::size_t kShortClaim = 120;
// Applies above kShortClaim: a claim of 300 characters needs a value of at least 0.75, since 300 /
// 0.75 = 400 still passes.
constexpr float kMaxCharsPerValue = 400.0F;
constexpr float kRestatementShare = 0.9F;
constexpr float kNearDuplicate = 0.7F;
constexpr float kAnchorConfidence = 0.9F;

// A path without a slash yields an empty directory, so two top-level files count as neighbours in
// task_overlap.
std::string_view directory_of(std::string_view path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Cuts at the first dot of the last component, so "src/gate.test.cpp" and "lib/gate.h" share the
// stem "gate".
std::string_view stem_of_path(std::string_view path) {
    std::size_t const slash = path.rfind('/');
    std::string_view const last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.substr(0, last.find('.'));
}

// A target of 10000 gives 8500. A zero target gives 0, and even then gate admits one candidate,
// because its budget test needs an earlier admission.
std::uint64_t budget_chars(std::uint64_t target_chars) {
    float const scaled = static_cast<float>(target_chars) * kBudgetShare;
    if (!(scaled > 0.0F)) return 0;
    // As a float the 64-bit maximum rounds up to 2^64, which no longer fits the integer type.
    // Equality must therefore saturate too, as converting such a float back is undefined.
    if (scaled >= static_cast<float>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

// A weighted sum without an upper bound. For example, fts_score 0.3, path_overlap 0.5 and a symbol
// hit give 0.3 + 0.4 + 2.0 = 2.7.
float value_of(Candidate const& c) {
    float v = c.fts_score;
    if (c.task_path_hit) v += 2.5F;
    v += 0.8F * c.path_overlap;
    if (c.symbol_hit) v += 2.0F;
    if (c.changed_path_hit) v += 1.8F;
    if (c.landmine_hit) v += 2.2F;
    if (c.verification_hit) v += 1.2F;
    if (c.co_change_hit) v += 0.6F;
    v += 1.2F * c.file_map_score;
    return v;
}

bool has_signal(Candidate const& c) {
    return c.fts_score > 0.0F || c.path_overlap > 0.0F || c.file_map_score > 0.0F || c.task_path_hit ||
           c.symbol_hit || c.co_change_hit || c.landmine_hit || c.changed_path_hit || c.verification_hit;
}

}  // namespace

// The total order of 32-bit floats as a signed key.
std::int32_t total_order_key(float value) {
    std::int32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Negative floats grow in bit pattern as they fall in value, so their lower 31 bits are
    // flipped. That puts -0.0 at -1, just below +0.0 at 0.
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

namespace {

// Entries are flagged rather than erased, so the positions held during capping stay valid and the
// admission order survives.
struct Admitted {
    Candidate candidate;
    bool keep = true;
};

// Leaves at most six claims in the section: the six that overlap the task most, or five of them
// plus one unrelated anchor. Seven related claims and one qualifying unrelated claim end as 5 + 1.
void apply_task_relative_caps(std::vector<Admitted>& admitted, std::string_view section,
                              std::vector<std::string> const& tokens, std::vector<std::string> const& paths) {
    struct Related {
        std::size_t position;
        float overlap;
    };
    std::vector<Related> related;
    std::vector<std::size_t> unrelated;
    for (std::size_t i = 0; i < admitted.size(); ++i) {
        if (!admitted[i].keep || section_for(admitted[i].candidate.claim) != section) continue;
        float const overlap = task_overlap(admitted[i].candidate, tokens, paths);
        if (overlap > 0.0F) related.push_back({i, overlap});
        else unrelated.push_back(i);
    }
    std::size_t cap = 6;
    std::optional<std::size_t> anchor;
    // Unrelated positions were collected in admission order, so the anchor is the earliest
    // admitted claim that is both verified and confident enough.
    for (std::size_t i : unrelated) {
        Claim const& claim = admitted[i].candidate.claim;
        if (claim.confidence >= kAnchorConfidence && claim.status == ClaimStatus::Verified) {
            anchor = i;
            break;
        }
    }
    if (anchor) cap = 5;
    for (std::size_t i : unrelated)
        if (!anchor || i != *anchor) admitted[i].keep = false;
    // Comparing integer keys gives a consistent order for any float bits, which the sort requires.
    // Equal overlaps fall back to admission order.
    std::stable_sort(related.begin(), related.end(), [](Related const& a, Related const& b) {
        if (total_order_key(a.overlap) != total_order_key(b.overlap))
            return total_order_key(a.overlap) > total_order_key(b.overlap);
        return a.position < b.position;
    });
    for (std::size_t k = cap; k < related.size(); ++k) admitted[related[k].position].keep = false;
}

}  // namespace

// The result must stay sorted, because task_overlap searches it by bisection. Terms and symbols go
// in whole, so one containing a space or punctuation equals no token of a claim.
std::vector<std::string> task_token_set(TaskInput const& task) {
    std::vector<std::string> set = text::tokenize(task.text);
    for (auto const& term : task.terms) set.push_back(text::lower(term));
    for (auto const& symbol : task.symbols) set.push_back(text::lower(symbol));
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

// Adds half a point per shared word to the strongest path relation; relations don't add up. A file
// in the same directory and three shared words give 1.0 + 1.5 = 2.5. Callers treat anything above
// zero as related.
float task_overlap(Candidate const& candidate, std::vector<std::string> const& task_tokens,
                   std::vector<std::string> const& task_paths) {
    float p = 0.0F;
    for (auto const& a : candidate.claim.scope.paths)
        for (auto const& b : task_paths) {
            if (a == b) p = std::max(p, 3.0F);
            else if (directory_of(a) == directory_of(b)) p = std::max(p, 1.0F);
            else if (stem_of_path(a) == stem_of_path(b)) p = std::max(p, 1.0F);
        }
    if (candidate.task_path_hit || candidate.changed_path_hit) p = std::max(p, 2.0F);
    if (candidate.file_map_score > 0.0F) p = std::max(p, 1.0F);
    float shared = 0.0F;
    for (auto const& token : text::tokenize(candidate.claim.claim_text))
        if (std::binary_search(task_tokens.begin(), task_tokens.end(), token)) shared += 1.0F;
    return p + shared * 0.5F;
}

std::string normalize_command(std::string_view command) {
    // Kept in a named variable because text::words returns views into it, which must stay valid
    // throughout the loop.
    std::string const lowered = text::lower(command);
    std::string joined;
    for (auto word : text::words(lowered)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    // At most one prefix is removed. "NPM  run   Test" is joined as "npm run test" and becomes
    // "test", so the same script compares equal across runners.
    for (auto prefix : kRunnerPrefixes)
        if (joined.starts_with(prefix)) return joined.substr(prefix.size());
    return joined;
}

bool auto_loaded_source(std::string_view agent_id, std::string_view path) {
    std::vector<std::string_view> files;
    if (agent_id == "claude_code") files = {"CLAUDE.md"};
    else if (agent_id == "codex" || agent_id == "opencode") files = {"AGENTS.md"};
    else if (agent_id == "grok") files = {"AGENTS.md", "CLAUDE.md"};
    if (files.empty()) return false;
    std::string value(trim(path));
    // Backslashes are converted first so that the "./" and directory tests below also work on
    // Windows-style paths: ".\claude.md" is reduced to "claude.md".
    std::replace(value.begin(), value.end(), '\\', '/');
    if (value == "./") return false;
    if (value.starts_with("./")) value.erase(0, 2);
    if (value.find('/') != std::string::npos) return false;
    std::string const lowered = to_lower_ascii(value);
    return std::any_of(files.begin(), files.end(), [&](std::string_view f) { return to_lower_ascii(f) == lowered; });
}

GateResult gate(std::vector<Candidate> candidates, TaskInput const& task, CompileBudget const& budget,
                std::string_view agent_id) {
    GateResult result;
    std::uint64_t const budget_limit = budget_chars(budget.target_chars);
    auto const task_tokens = task_token_set(task);
    // Unlike task_tokens this leaves out terms and symbols, so the restatement test measures the
    // task's own wording alone.
    auto const text_tokens = text::tokenize(text::lower(task.text));
    bool const install_wanted = text::task_mentions(task, "install");
    std::uint64_t running = 0;
    std::vector<std::vector<std::string>> admitted_tokens;
    std::vector<std::string> seen_commands;
    std::vector<Admitted> admitted;

    // Makes "7" and "pc-7" compare equal, whichever form the task or the claim uses.
    auto with_prefix = [](std::string const& id) { return id.starts_with("pc-") ? id : "pc-" + id; };

    for (auto& candidate : candidates) {
        // Refers into candidate, which is moved from on admission, so claim must not be read after
        // that point.
        Claim const& claim = candidate.claim;
        if (!task.citation_ids.empty()) {
            std::string const own = with_prefix(claim.id);
            if (std::any_of(task.citation_ids.begin(), task.citation_ids.end(),
                            [&](std::string const& cited) { return with_prefix(cited) == own; }))
                continue;
        }
        if (claim.status == ClaimStatus::Invalidated) {
            ++result.stale_excluded;
            continue;
        }
        // Tested before invalidated_by, so a conflicted claim that also names an invalidator
        // counts once, as a conflict.
        if (claim.status == ClaimStatus::Conflicted) {
            ++result.conflict_excluded;
            continue;
        }
        if (!claim.invalidated_by.empty()) {
            ++result.stale_excluded;
            continue;
        }

        std::vector<std::string> sources;
        for (auto const& ref : claim.evidence_refs)
            if (ref.path && !list_contains(sources, *ref.path)) sources.push_back(*ref.path);
        for (auto const& path : claim.scope.paths)
            if (!list_contains(sources, path)) sources.push_back(path);
        // The check for an empty list matters: all_of is true for no elements and would treat a
        // claim without sources as auto-loaded.
        if (!sources.empty() && std::all_of(sources.begin(), sources.end(), [&](std::string const& path) {
                return auto_loaded_source(agent_id, path);
            })) {
            // Negative knowledge that relates to the task is worth repeating even when the agent
            // loads its source itself.
            if (!(claim.negative_knowledge && task_overlap(candidate, task_tokens, task.paths) > 0.0F)) continue;
        }

        float const value = value_of(candidate);
        // A NaN value slips through the first comparison, but has_signal still rejects it unless
        // some flag or other score is positive.
        if (value < kMinimumValue || !has_signal(candidate)) continue;

        std::string const lowered = text::lower(claim.claim_text);
        if (std::any_of(kGenericPhrases.begin(), kGenericPhrases.end(),
                        [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; }))
            continue;

        bool const anchored = std::any_of(claim.evidence_refs.begin(), claim.evidence_refs.end(),
                                          [](EvidenceRef const& ref) { return ref.path || !ref.source_uri.empty(); });
        if (!anchored && claim.scope.paths.empty() && claim.scope.symbols.empty()) continue;

        auto tokens = text::tokenize(claim.claim_text);
        // Also protects the division by tokens.size() in the restatement test.
        if (tokens.empty()) continue;
        if (!text_tokens.empty()) {
            std::size_t shared = 0;
            for (auto const& token : tokens)
                if (std::binary_search(text_tokens.begin(), text_tokens.end(), token)) ++shared;
            if (static_cast<float>(shared) / static_cast<float>(tokens.size()) >= kRestatementShare) continue;
        }

        std::vector<std::string> commands;
        if (candidate.verification_hit || claim.claim_type == ClaimType::Verification) {
            if (text::is_installer_shaped(claim.claim_text) && !install_wanted) continue;
            for (auto const& command : text::commands_in(claim.claim_text)) commands.push_back(normalize_command(command));
            // One unseen command is enough to let the claim through. After `npm run test` was
            // admitted, a claim holding just `yarn test` is dropped, as both normalize to "test".
            if (!commands.empty() && std::all_of(commands.begin(), commands.end(), [&](std::string const& command) {
                    return list_contains(seen_commands, command);
                }))
                continue;
        }

        std::size_t const length = text::char_count(claim.claim_text);
        if (length > kLongClaim && !(candidate.task_path_hit || candidate.symbol_hit || candidate.landmine_hit ||
                                     candidate.changed_path_hit))
            continue;
        // The minimum-value test above has already excluded zero, so the division is sound.
        if (length > kShortClaim && static_cast<float>(length) / value > kMaxCharsPerValue) continue;

        bool duplicate = false;
        for (auto const& previous : admitted_tokens) {
            if (previous.empty()) continue;
            std::size_t shared = 0;
            for (auto const& token : previous)
                if (std::binary_search(tokens.begin(), tokens.end(), token)) ++shared;
            // Shared tokens over the union of both sets. With 10 and 9 tokens, 8 shared give 8 /
            // 11 = 0.73, a duplicate; 7 shared give 7 / 12 = 0.58, which passes.
            float const similarity = static_cast<float>(shared) /
                                     static_cast<float>(previous.size() + tokens.size() - shared);
            if (similarity >= kNearDuplicate) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;

        running += length;
        // Stops the walk instead of trying shorter candidates further down, so rank beats fit. The
        // first admission is exempt from the limit. Stale and conflicted candidates behind this
        // point are not counted.
        if (running > budget_limit && !admitted.empty()) break;

        admitted_tokens.push_back(std::move(tokens));
        // Recorded on admission alone, so a rejected claim never blocks a later one that carries
        // the same command.
        for (auto& command : commands)
            if (!list_contains(seen_commands, command)) seen_commands.push_back(std::move(command));
        admitted.push_back(Admitted{std::move(candidate), true});
    }

    // Runs after the walk, so characters freed by the caps are not offered to other candidates.
    apply_task_relative_caps(admitted, "MUST FOLLOW", task_tokens, task.paths);
    apply_task_relative_caps(admitted, "LANDMINES", task_tokens, task.paths);
    for (auto& entry : admitted)
        if (entry.keep) result.kept.push_back(std::move(entry.candidate));
    return result;
}

}  // namespace ravel::project_context::compiler
