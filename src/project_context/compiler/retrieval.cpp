/*
 * Gathers claims that may matter to a task and returns them as candidates carrying the signals
 * that found them. The retrieval function puts its questions to the store in a fixed order and
 * feeds the answers to one shared collector, which merges repeats by claim id. Order matters: task
 * paths, changed paths and file-map matches become the seeds for the co-change, graph and
 * verification questions. Between questions it checks the time allowance, and a final pass derives
 * the remaining signals, filters and applies the cap. Indexed files and runtime proofs have no
 * stored claim to return, so helpers build claims for them.
 */
#include "project_context/compiler/retrieval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "project_context/compiler/value_gate.h"
#include "project_context/compiler_text.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/normalize.h"
#include "project_context/graph/nodes.h"
#include "project_context/graph/query.h"
#include "project_context/storage/database.h"
#include "project_context/verification_command.h"
#include "project_context/verification_version.h"

namespace ravel::project_context::compiler {

namespace {

using Clock = std::chrono::steady_clock;
using storage::ListColumn;

// Upper bound on the result whatever limit the caller passes; half of the effective cap also
// decides whether the graph search goes a second hop.
constexpr std::size_t kHardCap = 120;
// Bounds the path lists sent to the store. Lists are cut from the back, so the order in which they
// are built decides which paths survive.
constexpr std::size_t kPathListCap = 48;
constexpr std::uint64_t kRows = 40;
constexpr std::size_t kQueryTerms = 32;
constexpr std::size_t kFileMapTerms = 12;
constexpr std::uint64_t kPathRows = 128;
constexpr std::size_t kFileMapMatches = 12;
constexpr std::uint64_t kClaimsPerFile = 8;
// Floor for a file that matched at all, so that one weak hit among many terms still gives a
// visible score.
constexpr float kMinMatchScore = 0.15F;
constexpr std::uint64_t kGraphNodes = 48;
constexpr std::size_t kGraphPaths = 40;
// Recipes are loaded once with this bound and then compared with each proof in memory.
constexpr std::uint64_t kProofRecipes = 120;
constexpr std::size_t kRecipesPerProof = 40;

// The cap limits the total size of the list, not the number of additions. A list already at the
// cap is left as it is, and existing entries keep their place in front.
void append_new(std::vector<std::string>& list, std::vector<std::string> const& more, std::size_t cap) {
    for (auto const& value : more) {
        if (list.size() >= cap) break;
        if (!list_contains(list, value)) list.push_back(value);
    }
}

// A path without a slash gives an empty parent, so two files in the root count as being in the
// same folder.
std::string parent_of(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The signals one store question attaches.
struct Signals {
    float fts_score = 0.0F;
    float file_map_score = 0.0F;
    // Graph distance from the seeds; 0 for questions that do not go through the graph or
    // co-changes.
    std::uint8_t hops = 0;
    bool task_path_hit = false;
    bool symbol_hit = false;
    bool co_change_hit = false;
    bool landmine_hit = false;
    bool changed_path_hit = false;
    bool verification_hit = false;
};

// Holds one candidate per claim id in first-found order. The first question to find a claim fixes
// its position and its claim data; later finds only strengthen its signals. That order matters
// because the final cap keeps the earliest candidates.
class Collector {
public:
    void add(Claim claim, Signals const& s) {
        auto const found = index_by_id_.find(claim.id);
        if (found == index_by_id_.end()) {
            // The index is taken before the push, so it equals the position the new candidate is
            // about to get. The id is copied here before the claim is moved away below.
            index_by_id_.emplace(claim.id, candidates_.size());
            Candidate c;
            c.claim = std::move(claim);
            c.fts_score = s.fts_score;
            c.file_map_score = s.file_map_score;
            c.hops = s.hops;
            c.task_path_hit = s.task_path_hit;
            c.symbol_hit = s.symbol_hit;
            c.co_change_hit = s.co_change_hit;
            c.landmine_hit = s.landmine_hit;
            c.changed_path_hit = s.changed_path_hit;
            c.verification_hit = s.verification_hit;
            candidates_.push_back(std::move(c));
            return;
        }
        Candidate& c = candidates_[found->second];
        // Scores keep their maximum, and a NaN leaves the old score untouched.
        auto merge = [](float& old, float value) {
            if (!std::isnan(value)) old = std::max(old, value);
        };
        merge(c.fts_score, s.fts_score);
        merge(c.file_map_score, s.file_map_score);
        // The shortest distance wins: a claim found directly and again two hops away stays at 0.
        c.hops = std::min(c.hops, s.hops);
        c.task_path_hit = c.task_path_hit || s.task_path_hit;
        c.symbol_hit = c.symbol_hit || s.symbol_hit;
        c.co_change_hit = c.co_change_hit || s.co_change_hit;
        c.landmine_hit = c.landmine_hit || s.landmine_hit;
        c.changed_path_hit = c.changed_path_hit || s.changed_path_hit;
        c.verification_hit = c.verification_hit || s.verification_hit;
    }
    void add_all(std::vector<Claim> claims, Signals const& s) {
        for (auto& claim : claims) add(std::move(claim), s);
    }
    std::size_t size() const { return candidates_.size(); }
    // Mutable so that the final pass can fill in signals and move candidates out; nothing may be
    // added after that.
    std::vector<Candidate>& candidates() { return candidates_; }

private:
    std::vector<Candidate> candidates_;
    // Maps a claim id to its position in candidates_. Positions stay valid because the vector is
    // only appended to, while pointers into it could be invalidated by growth.
    std::unordered_map<std::string, std::size_t> index_by_id_;
};

// The repository version a live state pins: none for an incomplete snapshot
// or one without a workspace generation, and none for an inconsistent one.
std::string version_text(VerificationVersion const& version) {
    // This wording is more than display text: the proof claim hashes it into its source
    // fingerprint and evidence content hash and stores it as the revision, so rewording it changes
    // those values for the same repository state.
    if (version.kind == VerificationVersion::Kind::Workspace)
        return "non-Git workspace generation " + std::to_string(version.workspace_generation);
    std::string const branch = version.detached ? std::string("detached checkout")
                                                : "branch " + version.branch.value_or(std::string());
    // For example "branch main at HEAD 0123456789ab, dirty generation 2, workspace generation 5";
    // the commit is shortened to its first 12 characters.
    return branch + " at HEAD " + std::string(text::first_chars(version.head_commit, 12)) + ", dirty generation " +
           std::to_string(static_cast<std::int64_t>(version.dirty_generation)) + ", workspace generation " +
           std::to_string(version.workspace_generation);
}

// Returns the verb phrase that completes the claim sentence. Case and surrounding blanks are
// ignored, and an unknown outcome is reported as such rather than read as a pass or failure.
std::string outcome_word(std::string const& outcome) {
    std::string const word = to_lower_ascii(trim(outcome));
    if (word == "passed") return "passed";
    if (word == "failed") return "failed";
    if (word == "unavailable") return "was unavailable";
    return "had an unrecognized outcome";
}

// The form a verified proof stores its check in.
std::optional<std::string> canonical_check(std::string const& command) {
    // A command that is not recognised as a verification command has no canonical form and
    // therefore cannot match a proof.
    auto recognised = verification_command(command);
    if (!recognised) return std::nullopt;
    return recognised->display_text();
}

// Links a proof to the recipes that contain its command, comparing canonical forms so that
// differences removed by canonicalisation do not matter. The result points into the recipes
// argument, which must outlive it and stay unmodified.
std::vector<storage::VerificationRecipe const*> recipes_for_proof(std::vector<storage::VerificationRecipe> const& recipes,
                                                                  storage::RuntimeProof const& proof) {
    std::vector<storage::VerificationRecipe const*> matched;
    for (auto const& recipe : recipes) {
        if (matched.size() >= kRecipesPerProof) break;
        for (auto const& command : recipe.commands) {
            auto check = canonical_check(command);
            if (check && *check == proof.command_or_check) {
                matched.push_back(&recipe);
                // One matching command is enough; going on could list the same recipe twice.
                break;
            }
        }
    }
    return matched;
}

// Turns a stored proof into a claim tied to one repository version. Paths and symbols of the
// matching recipes widen its scope, which lets the final pass relate the proof to task and changed
// paths even when the proof names no path itself.
Claim runtime_proof_claim(storage::RuntimeProof const& proof, VerificationVersion const& version,
                          std::vector<storage::VerificationRecipe const*> const& recipes,
                          std::string const& project_key, std::string const& workspace_key) {
    std::string const version_str = version_text(version);
    std::string_view const scope_text = trim(proof.scope);
    std::string const suffix = scope_text.empty() ? std::string() : " Reported scope: " + std::string(scope_text) + ".";
    std::optional<std::string> scope_path;
    // An empty scope or "." names no particular file, so it adds no path; the scope text is still
    // quoted in the claim when it is not empty.
    if (!scope_text.empty() && scope_text != ".") scope_path = evidence::normalize_rel(scope_text);

    Claim claim;
    // Derived from the proof id, so the same proof yields the same claim id on each retrieval and
    // merges in the collector.
    claim.id = "runtime-proof-" + proof.id;
    claim.claim_type = ClaimType::Verification;
    claim.claim_text = "At " + version_str + ", `" + std::string(trim(proof.command_or_check)) + "` " +
                       outcome_word(proof.outcome) + "." + suffix;
    claim.scope.project_key = project_key;
    claim.scope.workspace_key = workspace_key;
    // Branch, commit and dirty generation describe Git checkouts; for a workspace version these
    // fields stay at their defaults and the version appears in the text alone.
    if (version.kind == VerificationVersion::Kind::Git) {
        claim.scope.branch = version.branch;
        claim.scope.head_commit = version.head_commit;
        claim.scope.dirty_generation = static_cast<std::int64_t>(version.dirty_generation);
        claim.verified_at_commit = version.head_commit;
    }
    if (scope_path) claim.scope.paths.push_back(*scope_path);
    for (auto const* recipe : recipes) {
        for (auto const& path : recipe->scope.paths)
            if (!list_contains(claim.scope.paths, path)) claim.scope.paths.push_back(path);
        for (auto const& symbol : recipe->scope.symbols)
            if (!list_contains(claim.scope.symbols, symbol)) claim.scope.symbols.push_back(symbol);
        claim.verification_recipe_ids.push_back(recipe->id);
    }
    claim.authority = Authority::RuntimeEvidence;
    claim.confidence = 0.9F;
    // Verified refers to the recorded run, not its result: a proof whose check failed gets the
    // same status, and the outcome stands in the claim text.
    claim.status = ClaimStatus::Verified;
    claim.source_fingerprint = fingerprint::text_hash(version_str);
    claim.created_at = proof.recorded_at;
    claim.updated_at = proof.recorded_at;

    EvidenceRef ref;
    ref.id = "ev-runtime-proof-" + proof.id;
    ref.source_type = "runtime_proof";
    ref.source_uri = "activity:" + proof.evidence_ref.value_or("missing");
    ref.path = scope_path;
    ref.captured_at = proof.recorded_at;
    ref.revision = version_str;
    // The NUL bytes keep field boundaries in the hash: without them "ab" followed by "c" would
    // hash the same as "a" followed by "bc".
    std::string hashed = proof.command_or_check;
    hashed += '\0';
    hashed += proof.outcome;
    hashed += '\0';
    hashed += proof.scope;
    hashed += '\0';
    hashed += version_str;
    ref.content_hash = fingerprint::content_hash(hashed);
    claim.evidence_refs.push_back(std::move(ref));
    return claim;
}

// Builds a claim saying that an indexed file matches the task's keywords. The id depends on
// project, workspace and path but not on the score or content, so it stays the same across tasks
// and edits of the file.
Claim file_map_claim(FileMapMatch const& match, std::string const& project_key, std::string const& workspace_key,
                     std::map<std::string, std::string> const& fingerprints) {
    std::string keyed = project_key;
    keyed += '\0';
    keyed += workspace_key;
    keyed += '\0';
    keyed += match.path;
    std::string const suffix = fingerprint::content_hash(keyed).substr(0, 24);
    std::optional<std::string> hash;
    // A missing or blank fingerprint leaves the hash unset, which makes the claim provisional and
    // leaves its evidence without a revision or content hash.
    if (auto found = fingerprints.find(match.path); found != fingerprints.end() && !trim(found->second).empty())
        hash = std::string(trim(found->second));
    // Stamps the moment of retrieval, not the time the file was indexed, so these claims look
    // newly made on each call.
    std::string const now = now_iso();

    Claim claim;
    claim.id = "file-map-" + suffix;
    claim.claim_type = ClaimType::Structure;
    claim.claim_text = "Indexed file `" + match.path + "` matches this task's path keywords.";
    claim.scope.project_key = project_key;
    claim.scope.workspace_key = workspace_key;
    claim.scope.paths = {match.path};
    claim.authority = Authority::LiveSource;
    // Maps the match score onto 0.65 to 0.9: a score of 0.5 gives 0.65 + 0.125 = 0.775, and 1.0
    // gives 0.9.
    claim.confidence = std::min(0.9F, std::max(0.65F, 0.65F + 0.25F * match.score));
    claim.status = hash ? ClaimStatus::Verified : ClaimStatus::Provisional;
    claim.source_fingerprint = hash.value_or(std::string());
    claim.created_at = now;
    claim.updated_at = now;
    EvidenceRef ref;
    ref.id = "ev-file-map-" + suffix;
    ref.source_type = "file_map";
    ref.source_uri = "file:" + match.path;
    ref.path = match.path;
    ref.captured_at = now;
    ref.revision = hash;
    ref.content_hash = hash;
    claim.evidence_refs.push_back(std::move(ref));
    return claim;
}

// Returns the distinct file paths reached from the seed nodes within the given depth. Paths in the
// exclusion list are left out, so a deeper call can be told to report just what an earlier one did
// not.
std::vector<std::string> expanded_paths(storage::PcDatabase& store, std::string const& project_key,
                                        std::string const& workspace_key, std::vector<std::string> const& seed_nodes,
                                        std::uint8_t depth, std::vector<std::string> const& exclusion) {
    std::vector<std::string> out;
    auto const graph = graph::expand(store, project_key, workspace_key, seed_nodes, depth, kGraphNodes);
    for (auto const& node : graph.nodes) {
        if (out.size() >= kGraphPaths) break;
        // Nodes without a path are skipped, and skipped nodes do not use up the path limit.
        if (!node.path || list_contains(exclusion, *node.path) || list_contains(out, *node.path)) continue;
        out.push_back(*node.path);
    }
    return out;
}

}  // namespace

// The first occurrence keeps its place, which matters because callers truncate the result from the
// back.
std::vector<std::string> normalized(std::vector<std::string> const& paths) {
    std::vector<std::string> out;
    for (auto const& path : paths)
        if (auto n = evidence::normalize_rel(path); n && !list_contains(out, *n)) out.push_back(std::move(*n));
    return out;
}

std::string stem_of(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    std::string const last = slash == std::string::npos ? path : path.substr(slash + 1);
    // "src/a.test.cpp" gives "a". Without a dot, find returns npos and substr keeps the whole
    // name.
    return last.substr(0, last.find('.'));
}

// Measures nearness between two path lists: "src/a.cpp" against "src/b.cpp" gives 0.6, "src/a.cpp"
// against "test/a.cpp" gives 0.4. An empty list on either side gives 0.
float fuzzy_overlap(std::vector<std::string> const& a, std::vector<std::string> const& b) {
    float best = 0.0F;
    for (auto const& x : a)
        for (auto const& y : b) {
            // Identical paths add nothing here, since exact matches are carried by the path-hit
            // flags. A claim whose sole path equals the sole task path thus scores 0.
            if (x == y) continue;
            if (parent_of(x) == parent_of(y)) best = std::max(best, 0.6F);
            else if (stem_of(x) == stem_of(y)) best = std::max(best, 0.4F);
        }
    return best;
}

// Collects lowercase keywords, task terms before symbols. Lowercasing is required because
// file_map_matches compares them with lowercased paths.
std::vector<std::string> file_map_terms(TaskInput const& task) {
    std::vector<std::string> terms;
    auto take = [&](std::string const& value) {
        std::string lowered = text::lower(value);
        // Terms under three characters are dropped, as they would match as substrings in too many
        // paths.
        if (text::char_count(lowered) >= 3 && !list_contains(terms, lowered)) terms.push_back(std::move(lowered));
    };
    for (auto const& term : task.terms) take(term);
    for (auto const& symbol : task.symbols) take(symbol);
    // The free text is used when terms and symbols left nothing, including when they were all too
    // short.
    if (terms.empty())
        for (auto const& token : text::tokenize(task.text)) take(token);
    if (terms.size() > kFileMapTerms) terms.resize(kFileMapTerms);
    return terms;
}

// Rates paths by how many terms occur in them as substrings, counting a hit in the file stem twice
// as much as one elsewhere in the path. Terms must already be lowercase; paths without a hit are
// left out.
std::vector<FileMapMatch> file_map_matches(std::vector<std::string> const& paths,
                                           std::vector<std::string> const& terms) {
    std::vector<FileMapMatch> matches;
    if (terms.empty()) return matches;
    for (auto const& path : paths) {
        std::string const lowered = text::lower(path);
        std::string const stem = stem_of(lowered);
        std::vector<std::string_view> segments;
        {
            // Splits the lowered path at slashes. The segments are views into that string, so they
            // must not outlive this loop pass.
            std::size_t start = 0;
            while (true) {
                std::size_t const slash = lowered.find('/', start);
                segments.push_back(std::string_view(lowered).substr(
                    start, slash == std::string::npos ? std::string::npos : slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
        }
        int stem_hits = 0;
        int segment_hits = 0;
        for (auto const& term : terms) {
            // A term counts once, as a stem hit if possible. The last segment still includes the
            // extension, so "cpp" is a segment hit for "src/a.cpp".
            if (stem.find(term) != std::string::npos) ++stem_hits;
            else if (std::any_of(segments.begin(), segments.end(),
                                 [&](std::string_view s) { return s.find(term) != std::string_view::npos; }))
                ++segment_hits;
        }
        if (stem_hits == 0 && segment_hits == 0) continue;
        // Divides by the best possible total, two points per term. With the four terms store,
        // query, cache and index, "src/store/query.cpp" gets (1 + 2) / 8 = 0.375. With twelve
        // terms a lone segment hit gives 1/24, about 0.04, which the clamp lifts to 0.15.
        float score = static_cast<float>(segment_hits + 2 * stem_hits) / static_cast<float>(2 * terms.size());
        score = std::clamp(score, kMinMatchScore, 1.0F);
        matches.push_back({path, score});
    }
    // Best score first, with the path as tie-breaker so that the cut below does not depend on the
    // order the store returned.
    std::sort(matches.begin(), matches.end(), [](FileMapMatch const& a, FileMapMatch const& b) {
        if (total_order_key(a.score) != total_order_key(b.score))
            return total_order_key(a.score) > total_order_key(b.score);
        return a.path < b.path;
    });
    if (matches.size() > kFileMapMatches) matches.resize(kFileMapMatches);
    return matches;
}

// Runs the questions in order and returns the merged candidates. When time runs out the remaining
// questions are skipped and what was already found is still returned, so a short result is not an
// error.
std::vector<Candidate> retrieve_with_touched_within(storage::PcDatabase& store, std::string const& project_key,
                                                    std::string const& workspace_key, TaskInput const& task,
                                                    TaskType task_type, RiskLevel risk,
                                                    LiveRepositoryState const& live,
                                                    std::vector<std::string> const& touched_paths, std::size_t limit,
                                                    std::chrono::nanoseconds within) {
    if (limit == 0) return {};
    std::size_t const cap = std::min(limit, kHardCap);
    auto const started = Clock::now();
    // Checked between steps and unable to interrupt a running store call, so the total time can
    // exceed the allowance by the length of that call. With an allowance of zero, just the
    // landmine question runs.
    auto remains = [&] { return Clock::now() - started < within; };
    Collector collector;

    auto task_paths = normalized(task.paths);
    if (task_paths.size() > kPathListCap) task_paths.resize(kPathListCap);
    auto changed = normalized(live.changed_paths());
    // Live changes come first, so touched paths are the ones lost when the list is cut.
    append_new(changed, normalized(touched_paths), std::numeric_limits<std::size_t>::max());
    if (changed.size() > kPathListCap) changed.resize(kPathListCap);

    // Asked first and without a time check, so landmines are looked up even on an exhausted
    // allowance and take the earliest places under the cap.
    collector.add_all(store.landmines(project_key, workspace_key, kRows), Signals{.landmine_hit = true});

    if (!task_paths.empty() && remains())
        collector.add_all(store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key, task_paths, kRows),
                          Signals{.task_path_hit = true});
    if (!task.symbols.empty() && remains())
        collector.add_all(
            store.claims_by_list_column(ListColumn::Symbols, project_key, workspace_key, task.symbols, kRows),
            Signals{.symbol_hit = true});
    if (!changed.empty() && remains())
        collector.add_all(store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key, changed, kRows),
                          Signals{.changed_path_hit = true});

    if (remains()) {
        std::vector<std::string> words;
        // Fills the word budget in priority order: terms, then symbols, then error signals.
        for (auto const* list : {&task.terms, &task.symbols, &task.error_signals})
            for (auto const& entry : *list)
                if (words.size() < kQueryTerms) words.push_back(entry);
        std::string query;
        // The raw task text is searched only if no structured words were given at all.
        if (task.terms.empty() && task.symbols.empty() && task.error_signals.empty()) query = task.text;
        else query = join(words, " ");
        if (!trim(query).empty()) {
            auto found = store.search_claims_fts(project_key, workspace_key, query, kRows);
            std::size_t const n = found.size();
            for (std::size_t i = 0; i < n; ++i) {
                // The store's result position becomes a score falling evenly from 1.0 to 0.35:
                // five results get 1.0, 0.8375, 0.675, 0.5125 and 0.35. A single result is handled
                // apart because n - 1 would be a division by zero.
                float const rank = n == 1 ? 1.0F
                                          : 1.0F - 0.65F * static_cast<float>(i) / static_cast<float>(n - 1);
                collector.add(std::move(found[i]), Signals{.fts_score = rank});
            }
        }
    }

    auto const needs = evidence_needs(task_type, risk);
    std::vector<std::string> match_paths;
    // When this step is skipped, match_paths stays empty, so it adds neither seeds nor file-map
    // overlap later on.
    if (std::find(needs.classes.begin(), needs.classes.end(), EvidenceClass{3}) != needs.classes.end() && remains()) {
        auto const terms = file_map_terms(task);
        if (!terms.empty()) {
            auto const matches =
                file_map_matches(store.search_paths_fts(project_key, workspace_key, terms, kPathRows), terms);
            // All match paths are recorded before the timed loop below, so they can serve as seeds
            // even if that loop stops early.
            for (auto const& match : matches) match_paths.push_back(match.path);
            auto const fingerprints = matches.empty() ? std::map<std::string, std::string>{}
                                                      : store.file_fingerprints(project_key, workspace_key);
            for (auto const& match : matches) {
                // Each match costs another store query, hence a check per match.
                if (!remains()) break;
                Signals const s{.file_map_score = match.score};
                collector.add_all(store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key,
                                                              {match.path}, kClaimsPerFile),
                                  s);
                // The built claim is added even when stored claims exist for the path; both carry
                // the same match score.
                collector.add(file_map_claim(match, project_key, workspace_key, fingerprints), s);
            }
        }
    }

    // Seeds are ordered by how directly they relate to the task: its own paths, then changed
    // paths, then keyword matches, which are the first to go at the cap.
    std::vector<std::string> seeds = task_paths;
    append_new(seeds, changed, std::numeric_limits<std::size_t>::max());
    append_new(seeds, match_paths, std::numeric_limits<std::size_t>::max());
    if (seeds.size() > kPathListCap) seeds.resize(kPathListCap);

    if (!seeds.empty() && remains()) {
        auto const co_changed = store.co_changed_paths(project_key, seeds, kRows);
        if (!co_changed.empty())
            collector.add_all(
                store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key, co_changed, kRows),
                Signals{.hops = 1, .co_change_hit = true});
    }
    if (!seeds.empty() && remains()) {
        std::vector<std::string> seed_nodes;
        for (auto const& seed : seeds) {
            auto id = graph::node_id(NodeKind::File, project_key, std::string_view(workspace_key), seed);
            if (!list_contains(seed_nodes, id)) seed_nodes.push_back(std::move(id));
            // File nodes are looked up under the workspace id and also without a workspace. With
            // an empty workspace key both ids would be the same, so the second is not built.
            if (!workspace_key.empty()) {
                auto wide = graph::node_id(NodeKind::File, project_key, std::string_view(), seed);
                if (!list_contains(seed_nodes, wide)) seed_nodes.push_back(std::move(wide));
            }
        }
        // Starts with the seeds and then takes in the first-hop paths, so the second expansion
        // queries claims for new paths alone.
        std::vector<std::string> exclusion = seeds;
        auto const first = expanded_paths(store, project_key, workspace_key, seed_nodes, 1, exclusion);
        if (!first.empty()) {
            exclusion.insert(exclusion.end(), first.begin(), first.end());
            collector.add_all(store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key, first, kRows),
                              Signals{.hops = 1});
        }
        // The wider search runs only while fewer than half the cap has been collected: with a
        // limit of 200 the cap is 120, so it needs fewer than 60 candidates.
        if (collector.size() < cap / 2 && remains()) {
            auto const second = expanded_paths(store, project_key, workspace_key, seed_nodes, 2, exclusion);
            if (!second.empty())
                collector.add_all(
                    store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key, second, kRows),
                    Signals{.hops = 2});
        }
    }

    if ((task.phase == QueryPhase::Verification || !needs.verification_classes.empty()) && remains()) {
        // Without a determinable version no proof can be tied to the current state, so proofs are
        // skipped; the recipe lookup below still runs.
        if (auto const version = VerificationVersion::from_repository_state(
                live.is_git, live.branch, live.detached, live.head, live.dirty_generation, live.workspace_generation,
                live.incomplete)) {
            auto const proofs =
                store.verified_runtime_proofs_for_repository_version(project_key, workspace_key, *version, kRows);
            if (!proofs.empty()) {
                // Loaded once for all proofs. The vector must stay alive through the loop because
                // recipes_for_proof returns pointers into it; the built claims copy what they
                // need.
                auto const recipes = store.verification_recipes(project_key, workspace_key, {}, kProofRecipes);
                for (auto const& proof : proofs) {
                    if (!remains()) break;
                    collector.add(runtime_proof_claim(proof, *version, recipes_for_proof(recipes, proof),
                                                      project_key, workspace_key),
                                  Signals{.verification_hit = true});
                }
            }
        }
        std::vector<std::string> filter;
        // In the verification phase changed files lead the filter and seeds fill the room left up
        // to the cap; otherwise the seed order, with task paths first, applies.
        if (task.phase == QueryPhase::Verification && !changed.empty()) {
            filter = changed;
            append_new(filter, seeds, kPathListCap);
            if (filter.size() > kPathListCap) filter.resize(kPathListCap);
        } else {
            filter = seeds;
        }
        std::vector<std::string> recipe_paths;
        // Recipes are used here for the paths they cover: the claims on those paths become the
        // candidates.
        for (auto const& recipe : store.verification_recipes(project_key, workspace_key, filter, kRows))
            append_new(recipe_paths, recipe.scope.paths, kPathListCap);
        if (!recipe_paths.empty())
            collector.add_all(
                store.claims_by_list_column(ListColumn::Paths, project_key, workspace_key, recipe_paths, kRows),
                Signals{.verification_hit = true});
    }

    std::vector<Candidate> out;
    for (auto& c : collector.candidates()) {
        Claim const& claim = c.claim;
        // Nearness to keyword matches counts half, as they are a weaker hint than paths the task
        // names: a shared folder gives 0.3 instead of 0.6.
        c.path_overlap =
            std::max(fuzzy_overlap(claim.scope.paths, task_paths), 0.5F * fuzzy_overlap(claim.scope.paths, match_paths));
        // The next three steps set flags from the claim itself, so a claim found by text search,
        // say, is still marked as verification, changed-path or landmine. Flags already set by a
        // question are kept.
        if (!c.verification_hit)
            c.verification_hit = claim.claim_type == ClaimType::Verification || !claim.verification_recipe_ids.empty();
        if (!c.changed_path_hit)
            c.changed_path_hit = std::any_of(claim.scope.paths.begin(), claim.scope.paths.end(),
                                             [&](std::string const& path) { return list_contains(changed, path); });
        if (!c.landmine_hit)
            c.landmine_hit = claim.negative_knowledge || claim.claim_type == ClaimType::Landmine;
        bool const keep = c.fts_score > 0.0F || c.path_overlap > 0.0F || c.file_map_score > 0.0F || c.task_path_hit ||
                          c.symbol_hit || c.co_change_hit || c.landmine_hit || c.changed_path_hit ||
                          c.verification_hit;
        // The cap is applied after filtering, so dropped claims take no places. Order is
        // first-found, not by strength, so late questions lose out when there are too many
        // candidates.
        if (keep && out.size() < cap) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace ravel::project_context::compiler
