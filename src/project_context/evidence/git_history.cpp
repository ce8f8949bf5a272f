/*
 * Reads a git repository through time-limited git calls and turns the answers into evidence: its
 * current state, uncommitted work, renames, recent commits and files that change together.
 * GitProvider::collect sends git projects to collect_blocking, which reads the repository's
 * identity, the default branch, the live state and the log in that order, then closes through
 * finish. parse_log supplies the records from which path_frequencies and co_change_pairs count,
 * and co_change_confidence joins both counts. A failed identity read ends the run as unavailable;
 * later failures add a diagnostic and make the result partial. Cancellation is polled between
 * stages.
 */
#include "project_context/evidence/git_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_map>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "process/redaction.h"
#include "project_context/evidence/normalize.h"
#include "project_context/graph/edges.h"
#include "project_context/graph/nodes.h"
#include "project_context/live_state.h"
#include "settings/project_context_config.h"

namespace ravel::project_context::evidence::git_history {

namespace {

namespace fs = std::filesystem;

constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kLiveStateLimit = std::chrono::seconds(2);
constexpr auto kHistoryLimit = std::chrono::seconds(20);
constexpr std::size_t kLiveStatePathCap = 200;
// Commits with more paths are left out of co-change counting, because pairs grow with the square
// of the paths: 25 paths make 300 pairs, 1000 would make 499500.
constexpr std::size_t kMaxCommitPaths = 25;
constexpr std::size_t kMaxPathspec = 32;
constexpr std::size_t kMaxCommitCandidates = 20;
// Caps the file nodes of the working-tree candidate and the paths of a commit candidate.
constexpr std::size_t kMaxCandidatePaths = 32;
// Applied separately to the renames of the working tree and to those of the history, so up to 32
// rename candidates can arise.
constexpr std::size_t kMaxRenames = 16;
constexpr std::size_t kMaxCoChange = 512;
// The first pairs, which are the ones with the highest counts, get a full sentence; the rest get a
// short form.
constexpr std::size_t kLongCoChangeTexts = 32;
// Final cap on the result, applied in finish. The caps above allow far more before it: 512 pairs,
// 32 renames, 20 commits and two state candidates.
constexpr std::size_t kMaxCandidates = 128;

// A text shorter than 12 characters comes back whole, since substr cuts its length to what is
// there.
std::string short_hash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

// git's trimmed text where it exited 0 and printed something; none where it
// printed nothing or answered with one of absent; no answer where it gave
// none.
git::GitRead<std::optional<std::string>> git_text(std::string const& root, std::vector<std::string> const& args,
                                                  std::vector<git::GitExitAnswer> absent = {}) {
    auto out = git::read_git(fs::path(root), args, {.deadline = kProbeLimit, .answers = std::move(absent)});
    if (!out) return std::unexpected(std::move(out.error()));
    std::string text = out->text();
    if (out->code != 0 || text.empty()) return std::nullopt;
    return std::optional<std::string>(std::move(text));
}

EvidenceRef evidence_ref(std::string source_type, std::string source_uri, std::optional<std::string> path,
                         std::optional<std::string> revision) {
    EvidenceRef ref;
    ref.id = new_id("ev");
    ref.source_type = std::move(source_type);
    ref.source_uri = std::move(source_uri);
    ref.path = std::move(path);
    ref.revision = std::move(revision);
    ref.captured_at = now_iso();
    return ref;
}

Claim build_claim(ClaimType type, std::string text, Scope scope, Authority authority, ClaimStatus status,
                  float confidence, std::vector<EvidenceRef> refs, std::string source_fingerprint) {
    Claim c;
    c.id = new_id("claim");
    c.claim_type = type;
    c.claim_text = std::move(text);
    c.scope = std::move(scope);
    c.authority = authority;
    c.status = status;
    // Callers may pass a computed value; the claim still holds one between 0 and 1.
    c.confidence = std::clamp(confidence, 0.0F, 1.0F);
    c.evidence_refs = std::move(refs);
    c.source_fingerprint = std::move(source_fingerprint);
    c.created_at = now_iso();
    // Copied rather than read from the clock again, so that a new claim has two equal times.
    c.updated_at = c.created_at;
    return c;
}

Node plain_node(NodeKind kind, Scope const& scope, std::string_view key, std::string_view label) {
    return graph::node(kind, scope, key, label, 1.0F);
}

EvidenceCandidate rename_candidate(Scope scope, std::string const& old_path, std::string const& new_path,
                                   std::optional<std::string> const& revision, Authority authority,
                                   std::string const& fingerprint) {
    // scope is the function's own copy, so narrowing it to the two paths leaves the caller's scope
    // as it was.
    scope.paths = {old_path, new_path};
    EvidenceCandidate c;
    auto old_node = graph::file_node(scope, old_path, fingerprint);
    auto new_node = graph::file_node(scope, new_path, fingerprint);
    // The edge runs from the new file to the old one. It is made before the nodes are moved into
    // the candidate, because it needs their ids.
    c.edges.push_back(graph::edge(EdgeKind::Supersedes, new_node.id, old_node.id, scope, 0.9F, "git:rename", fingerprint));
    c.nodes = {std::move(old_node), std::move(new_node)};
    auto const commit = revision ? fmt::format(" in commit `{}`", short_hash(*revision)) : std::string();
    auto text = fmt::format("`{}` was renamed to `{}`{}; references to the old path are stale.", old_path, new_path,
                            commit);
    c.claims.push_back(build_claim(ClaimType::Structure, std::move(text), scope, authority, ClaimStatus::Verified, 0.9F,
                                   {evidence_ref("git_rename", "git --find-renames", new_path, revision)},
                                   fingerprint));
    return c;
}

std::optional<EvidenceCandidate> working_tree_candidate(Scope scope, LiveRepositoryState const& state,
                                                        std::optional<std::string> const& operation,
                                                        std::string const& fingerprint) {
    auto const changed = state.changed_paths();
    // With neither an operation in progress nor a changed path there is nothing to claim. Either
    // one alone is enough, and the text below then holds only that part.
    if (!operation && changed.empty()) return std::nullopt;
    std::string text;
    if (operation)
        text += fmt::format(
            "Repository is mid-{}; the working tree is in a transient state and commands may behave differently. ",
            *operation);
    if (!changed.empty())
        text += fmt::format(
            "Working tree has {} staged, {} unstaged, {} deleted and {} safe untracked path(s); uncommitted work is "
            "present.",
            state.staged.size(), state.unstaged.size(), state.deleted.size(), state.untracked.size());
    // The scope keeps every changed path, while the nodes below stop at kMaxCandidatePaths.
    scope.paths = changed;
    EvidenceCandidate c;
    for (std::size_t i = 0; i < changed.size() && i < kMaxCandidatePaths; ++i)
        c.nodes.push_back(graph::file_node(scope, changed[i], fingerprint));
    c.claims.push_back(build_claim(ClaimType::Environment, std::move(text), scope, Authority::LiveSource,
                                   ClaimStatus::Verified, 1.0F,
                                   {evidence_ref("git_status", "git status", std::nullopt, state.head)}, fingerprint));
    return c;
}

// Shared end of complete, partial and cancelled runs, so that the cap, the input keys and the
// completion state are set in one place.
ProviderResult finish(std::vector<EvidenceCandidate> candidates, std::vector<ProviderDiagnostic> diagnostics,
                      bool degraded, std::optional<std::string> const& head, std::optional<std::string> const& branch) {
    ProviderResult result;
    result.provider_id = "git";
    result.candidates = normalize_candidates(std::move(candidates));
    // The cut follows normalisation, so it counts the normalised candidates and keeps those at the
    // front.
    if (result.candidates.size() > kMaxCandidates) result.candidates.resize(kMaxCandidates);
    result.diagnostics = std::move(diagnostics);
    // The keys name the commit and the branch the evidence was read at. Either is left out when it
    // is unknown, as before the first commit or with a detached HEAD.
    if (head) result.input_keys.push_back(fmt::format("git:head:{}", *head));
    if (branch) result.input_keys.push_back(fmt::format("git:branch:{}", *branch));
    result.capability = CapabilityLevel::Generic;
    result.completion = degraded ? CompletionState::Partial : CompletionState::Complete;
    return result;
}

// The fields of a header: the first three 0x1F-separated texts, trimmed.
std::array<std::string, 3> header_fields(std::string_view header) {
    std::array<std::string, 3> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto const sep = header.find('\x1f');
        fields[i] = std::string(trim(header.substr(0, sep)));
        // Missing fields stay empty. Without this break the position would wrap to 0 and the same
        // text would fill the remaining fields too.
        if (sep == std::string_view::npos) break;
        header.remove_prefix(sep + 1);
    }
    return fields;
}

// The first record mark at or after from: a 0x01 that opens the text or a
// line. A subject may hold 0x01 but no line feed, and git quotes a path that
// holds a control character, so no text of a commit makes a record.
std::size_t record_mark(std::string_view text, std::size_t from) {
    for (auto at = text.find('\x01', from); at != std::string_view::npos; at = text.find('\x01', at + 1)) {
        // The test for position 0 has to come first, as there is no character before it to look
        // at.
        if (at == 0 || text[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
}

}  // namespace

// Expects the format that collect_blocking asks for: a record mark, then hash, date and subject
// separated by 0x1F, then one name-status line per file. The records own their strings, so text
// may go away afterwards. Records come out in the order of the text.
std::vector<CommitRecord> parse_log(std::string_view text) {
    std::vector<CommitRecord> records;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const mark = record_mark(text, start);
        auto const piece = text.substr(start, mark == std::string_view::npos ? std::string_view::npos : mark - start);
        // One past the end is the stop value, which the loop test with "<=" relies on. A mark as
        // the last character sets start to the size, giving one more, empty piece before the loop
        // ends.
        start = mark == std::string_view::npos ? text.size() + 1 : mark + 1;
        // The piece before the first mark is empty when the text opens with one, and is skipped
        // here.
        if (trim(piece).empty()) continue;
        std::vector<std::string_view> lines;
        for (std::string_view rest = piece; !rest.empty();) {
            auto const feed = rest.find('\n');
            auto line = rest.substr(0, feed);
            if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            if (feed == std::string_view::npos) break;
            rest.remove_prefix(feed + 1);
        }
        if (lines.empty()) continue;
        auto fields = header_fields(lines.front());
        // A record without a hash can't be named by later evidence, so it is dropped with its
        // paths.
        if (fields[0].empty()) continue;
        CommitRecord record{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), {}, {}};
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto line = lines[i];
            while (line.ends_with('\r')) line.remove_suffix(1);
            if (trim(line).empty()) continue;
            auto const tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            auto const status = line.substr(0, tab);
            auto rest = line.substr(tab + 1);
            // "R100\told.h\tnew.h" gives old.h as first and new.h as second; "M\ta.h" has no
            // second tab and leaves second empty.
            auto const tab2 = rest.find('\t');
            auto const first = trim(rest.substr(0, tab2));
            std::string_view second;
            if (tab2 != std::string_view::npos) {
                auto tail = rest.substr(tab2 + 1);
                second = trim(tail.substr(0, tail.find('\t')));
            }
            if (first.empty()) continue;
            std::string_view path = first;
            if (!status.empty() && (line.front() == 'R' || line.front() == 'C') && !second.empty()) {
                // The pair keeps the texts as git printed them; collect_blocking normalises both
                // sides before use. The record's path becomes the new name, so the old one does
                // not count as a touched file.
                record.renames.emplace_back(std::string(first), std::string(second));
                path = second;
            }
            auto normal = normalize_rel(path);
            if (!normal) continue;
            // Compared after normalisation, so two spellings of one path count once per commit.
            // The order of first appearance is kept.
            if (std::find(record.paths.begin(), record.paths.end(), *normal) == record.paths.end())
                record.paths.push_back(std::move(*normal));
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Counts in how many commits each path appears, as the base for co_change_confidence. The upper
// limit must match the one in co_change_pairs, or the base would include commits that could never
// add to a pair. Commits with a single path do count here, which lowers the confidence of a file
// that often changes alone.
PathFrequencies path_frequencies(std::vector<CommitRecord> const& records) {
    PathFrequencies table;
    for (auto const& record : records) {
        if (record.paths.empty() || record.paths.size() > kMaxCommitPaths) continue;
        for (auto const& path : record.paths) ++table[path];
    }
    return table;
}

std::vector<CoChangePair> co_change_pairs(std::vector<CommitRecord> const& records) {
    // The standard library has no hash for pairs. The factor makes the order of the two names
    // matter, which is fine because the keys are built from sorted paths.
    struct PairHash {
        std::size_t operator()(std::pair<std::string, std::string> const& p) const {
            return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
        }
    };
    std::unordered_map<std::pair<std::string, std::string>, std::uint32_t, PairHash> counts;
    for (auto const& record : records) {
        if (record.paths.size() < 2 || record.paths.size() > kMaxCommitPaths) continue;
        auto paths = record.paths;
        // Sorting gives each pair one spelling, with the smaller name first; otherwise (a, b) and
        // (b, a) would be counted apart. Dropping duplicates keeps a path from being paired with
        // itself.
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        for (std::size_t i = 0; i < paths.size(); ++i)
            for (std::size_t j = i + 1; j < paths.size(); ++j) ++counts[{paths[i], paths[j]}];
    }
    std::vector<CoChangePair> pairs;
    // A pair needs at least two shared commits, so a single commit proposes nothing.
    for (auto& [key, count] : counts)
        if (count >= 2) pairs.emplace_back(key, count);
    // Highest count first, so that a caller's cap keeps the strongest pairs. Equal counts are
    // ordered by name, because the hash map's own order is not defined and the result would vary.
    std::sort(pairs.begin(), pairs.end(), [](CoChangePair const& a, CoChangePair const& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    return pairs;
}

// Multiplies two shares: how near the count is to five, and how much of the rarer file's history
// it covers. With count 3 and frequencies 4 and 10 this is 0.6 times 0.75, so 0.45. Five out of
// five would give 1 and is held at 0.95; two out of forty gives 0.02 and is raised to 0.05.
float co_change_confidence(std::uint32_t count, PathFrequencies const& frequencies, std::string_view a,
                           std::string_view b) {
    auto frequency = [&](std::string_view path) {
        auto const found = frequencies.find(path);
        // A path missing from the table is taken as changed only together with the other, so it
        // uses count itself. Zero becomes 1 to keep the division below defined.
        std::uint32_t const f = found == frequencies.end() ? count : found->second;
        return f == 0 ? 1U : f;
    };
    auto const n = static_cast<float>(count);
    auto const m = static_cast<float>(std::min(frequency(a), frequency(b)));
    float const c = std::min(n / 5.0F, 1.0F) * (n / m);
    return std::clamp(c, 0.05F, 0.95F);
}

std::string escape_subject(std::string_view subject) {
    // Redaction runs before any escaping, so it sees the subject as written and both return paths
    // carry the redacted text.
    auto const redacted = redact_secrets(subject);
    // Marked and escaped once by the neutralisation, never escaped twice.
    if (looks_like_embedded_instruction(redacted)) return strip_embedded_instructions(redacted);
    std::string out;
    out.reserve(redacted.size() + 16);
    // Going byte by byte is fine for UTF-8: the three signs are ASCII, and no byte of a longer
    // sequence equals them. Each input byte is handled once, so "a & b" becomes "a &amp; b" and
    // the new ampersand is not escaped again.
    for (char c : redacted) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Runs git calls one after the other and blocks the calling thread until they are done. Candidates
// are added from the current state to the history, and a cancelled run returns those gathered so
// far.
ProviderResult collect_blocking(EvidenceRequest const& request, IsCancelled const& cancelled) {
    auto const& descriptor = request.descriptor;
    auto const& root = descriptor.workspace_path;
    // An empty function object means the caller can't cancel; the first test avoids calling it.
    auto stopped = [&] { return cancelled && cancelled(); };
    std::vector<EvidenceCandidate> candidates;
    std::vector<ProviderDiagnostic> diagnostics;
    bool degraded = false;
    // Moves the candidates and diagnostics out, so its result must be returned at once. Passing
    // true for degraded marks the run as partial.
    auto cancelled_result = [&](std::optional<std::string> const& head, std::optional<std::string> const& branch) {
        diagnostics.push_back(ProviderDiagnostic::info("collection was cancelled before the history walk"));
        return finish(std::move(candidates), std::move(diagnostics), true, head, branch);
    };
    if (stopped()) return cancelled_result(std::nullopt, std::nullopt);

    // What the repository is, as git tells it; a run that gave no answer
    // tells nothing of it, so nothing is claimed.
    auto unread = [](git::GitNoAnswer const& none) {
        return ProviderResult::unavailable(
            "git", fmt::format("git repository could not be read ({}); continuing as a non-git project", none.message()));
    };
    auto const top = git_text(root, {"rev-parse", "--show-toplevel"}, {git::kNotARepository, git::kNoWorkTree});
    if (!top) return unread(top.error());
    auto const common =
        git_text(root, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, {git::kNotARepository});
    if (!common) return unread(common.error());
    // One answer is enough to go on: a bare repository has a git directory but no work tree. Only
    // when both are absent is there nothing to read.
    if (!*top && !*common)
        return ProviderResult::unavailable("git", "git repository could not be read; continuing as a non-git project");

    // Before the first commit git says HEAD names no revision.
    auto const head_read = git_text(root, {"rev-parse", "HEAD"}, {git::kUnknownRevision});
    if (!head_read) return unread(head_read.error());
    auto const abbrev = git_text(root, {"rev-parse", "--abbrev-ref", "HEAD"}, {git::kUnknownRevision});
    if (!abbrev) return unread(abbrev.error());
    std::optional<std::string> const head = *head_read;
    // With no branch checked out, git prints the word HEAD here, which must not be taken for a
    // branch name.
    bool const detached = *abbrev && **abbrev == "HEAD";
    std::optional<std::string> const branch = detached ? std::nullopt : *abbrev;
    // Only information, not a degraded run: having no commits is a full answer about the
    // repository.
    if (!head)
        diagnostics.push_back(
            ProviderDiagnostic::info("repository has no commits yet; only working-tree evidence is available"));
    if (stopped()) return cancelled_result(head, branch);

    // What git could not tell of the default branch is left out, and said.
    auto unanswered = [&](git::GitNoAnswer const& none) {
        diagnostics.push_back(ProviderDiagnostic::warn(fmt::format("{}; its evidence is unavailable", none.message())));
        degraded = true;
    };
    // The default branch and its commit: what origin's HEAD names, or where
    // git says there is no such ref (no origin/HEAD, or one naming a branch
    // the remote no longer has) the first of the usual names that is there.
    std::optional<std::string> default_branch;
    std::optional<std::string> default_commit;
    if (auto named = git::read_remote_head(root, "origin", kProbeLimit); !named) {
        unanswered(named.error());
    } else if (*named) {
        default_branch = std::move((*named)->branch);
        default_commit = std::move((*named)->commit);
    } else {
        for (std::string_view candidate : {"origin/main", "origin/master", "main", "master"}) {
            // The doubled braces are format escapes, so git gets "origin/main^{commit}". That
            // suffix follows a tag to its commit and refuses a name that leads to none.
            auto found = git_text(root, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", candidate)},
                                  {git::kQuietAbsence});
            if (!found) {
                unanswered(found.error());
                // Without an answer for this name the search ends; going on could present a later
                // name as the default though an earlier one may exist.
                break;
            }
            if (*found) {
                default_branch = std::string(candidate);
                default_commit = std::move(*found);
                break;
            }
        }
    }
    std::optional<std::string> merge_base;
    if (head && default_commit) {
        // Histories without a common commit: status 1, quietly. The commit
        // the branch was read at is asked, so a branch deleted since then
        // changes nothing.
        auto base = git_text(root, {"merge-base", "HEAD", *default_commit}, {git::GitExitAnswer{1, {}}});
        if (base)
            merge_base = std::move(*base);
        else
            unanswered(base.error());
    }
    if (stopped()) return cancelled_result(head, branch);

    ProjectContextConfig const defaults{};
    auto const state = live_state::collect_core(descriptor, {}, defaults.include_safe_untracked, kLiveStatePathCap, 0,
                                                kLiveStateLimit, nullptr);
    if (state.incomplete) {
        diagnostics.push_back(ProviderDiagnostic::warn("working-tree status was incomplete; path evidence may be missing"));
        // What was collected is still used below; only the completion state shows that it may lack
        // paths.
        degraded = true;
    }
    std::optional<std::string> operation;
    // git is asked for the location because in a linked worktree MERGE_HEAD lies in that
    // worktree's own git directory, not in the common one. The path is printed even if the file is
    // absent, and only its parent directory is used.
    if (auto merge_head = git_text(root, {"rev-parse", "--path-format=absolute", "--git-path", "MERGE_HEAD"});
        !merge_head) {
        unanswered(merge_head.error());
    } else if (*merge_head) {
        auto const parent = fs::path(**merge_head).parent_path();
        if (!parent.empty()) operation = live_state::detect_merge_state(parent);
    }
    // The directory check comes first; the operation found with the live state only fills in when
    // it named none.
    if (!operation) operation = state.operation;

    Scope project;
    project.project_key = descriptor.project_key;
    project.head_commit = head;
    // Copied after the key and head are set. Current-state evidence uses this narrower scope with
    // branch and dirty generation, while history evidence uses project, as it doesn't depend on
    // the checkout.
    Scope workspace = project;
    workspace.workspace_key = descriptor.workspace_key;
    workspace.branch = branch;
    workspace.dirty_generation = state.dirty_generation;
    // Ties evidence about the present state to the commit it was read at. Commit candidates and
    // history renames use their own commit's hash instead.
    std::string const run_fingerprint = head.value_or("no-head");

    {
        // The sentence is put together from three parts. A repository without commits or a
        // readable branch name reads "on an unknown branch with no commits yet".
        std::string first = branch     ? fmt::format("on branch `{}`", *branch)
                            : detached ? std::string("in detached HEAD state")
                                       : std::string("on an unknown branch");
        std::string second = head ? fmt::format(" at commit `{}`", short_hash(*head)) : std::string(" with no commits yet");
        std::string third;
        // The third part opens with a blank and brings its own full stop, as it follows the one in
        // the format below. It stays empty without a default branch.
        if (default_branch && merge_base)
            third = fmt::format(" Work diverges from `{}` at merge-base `{}`.", *default_branch, short_hash(*merge_base));
        else if (default_branch)
            third = fmt::format(" Default branch is `{}`.", *default_branch);
        EvidenceCandidate c;
        if (branch) c.nodes.push_back(plain_node(NodeKind::Branch, workspace, *branch, *branch));
        if (head) c.nodes.push_back(plain_node(NodeKind::Commit, workspace, *head, short_hash(*head)));
        c.claims.push_back(build_claim(
            ClaimType::Environment, fmt::format("Git repository {}{}.{}", first, second, third), workspace,
            Authority::LiveSource, ClaimStatus::Verified, 1.0F,
            {evidence_ref("git_repository", descriptor.git_common_dir.value_or("git"), std::nullopt, head)},
            run_fingerprint));
        candidates.push_back(std::move(c));
    }
    if (auto tree = working_tree_candidate(workspace, state, operation, run_fingerprint))
        candidates.push_back(std::move(*tree));
    for (std::size_t i = 0; i < state.renamed.size() && i < kMaxRenames; ++i)
        candidates.push_back(rename_candidate(workspace, state.renamed[i].first, state.renamed[i].second, head,
                                              Authority::LiveSource, run_fingerprint));

    if (stopped()) return cancelled_result(head, branch);

    // The format and parse_log belong together: 0x01 opens a record and 0x1F separates its fields,
    // so a change here needs one there. A rebuild reads up to 500 commits, any other run up to
    // 200.
    std::vector<std::string> args = {"log", "--no-color", "--name-status", "--find-renames", "-n",
                                     request.rebuild ? "500" : "200", "--pretty=format:%x01%H%x1f%aI%x1f%s"};
    // A rebuild walks the whole repository. Other runs narrow the log to the changed paths, which
    // limits both the commits and the files listed under them; if no usable path is left, the log
    // is not narrowed.
    if (!request.rebuild) {
        std::vector<std::string> pathspec;
        for (auto const& path : request.changed_paths) {
            if (pathspec.size() >= kMaxPathspec) break;
            // Paths from outside the workspace never name one of its files.
            if (auto normal = relative_only(path)) pathspec.push_back(std::move(*normal));
        }
        if (!pathspec.empty()) {
            // The double dash keeps git from reading a path as a revision or an option.
            args.emplace_back("--");
            args.insert(args.end(), pathspec.begin(), pathspec.end());
        }
    }
    std::vector<CommitRecord> records;
    // Before the first commit git says there is no history to read.
    auto log = git::read_git(fs::path(root), args, {.deadline = kHistoryLimit, .answers = {git::kNoCommitsYet}});
    if (!log) {
        diagnostics.push_back(ProviderDiagnostic::warn(fmt::format(
            "commit history could not be read ({}); co-change evidence is unavailable", log.error().message())));
        degraded = true;
    } else if (log->code != 0) {
        diagnostics.push_back(ProviderDiagnostic::warn("commit history could not be read; co-change evidence is unavailable"));
        degraded = true;
    } else {
        // Paths and subjects may hold bytes that aren't valid UTF-8, so they are replaced before
        // the text goes into claims. The converted text is a temporary, which works because
        // parse_log copies what it keeps.
        records = parse_log(utf8_lossy(log->out));
    }

    // The log lists newer commits first, so the cap keeps recent ones. A blank subject is skipped
    // but still uses up one of the 20 places.
    for (std::size_t i = 0; i < records.size() && i < kMaxCommitCandidates; ++i) {
        auto const& record = records[i];
        if (trim(record.subject).empty()) continue;
        Scope scope = project;
        scope.head_commit = record.hash;
        // Taking the smaller of the two counts keeps the end iterator within the vector for
        // commits with fewer than 32 paths.
        scope.paths.assign(record.paths.begin(),
                           record.paths.begin() + static_cast<std::ptrdiff_t>(std::min(record.paths.size(), kMaxCandidatePaths)));
        EvidenceCandidate c;
        auto commit = plain_node(NodeKind::Commit, scope, record.hash, short_hash(record.hash));
        // Copied because commit is moved into the candidate next, while each file edge below still
        // needs the id.
        auto const commit_id = commit.id;
        c.nodes.push_back(std::move(commit));
        for (auto const& path : scope.paths) {
            auto file = graph::file_node(scope, path, record.hash);
            c.edges.push_back(
                graph::edge(EdgeKind::IntroducedBy, file.id, commit_id, scope, 0.9F, "git:commit_touch", record.hash));
            c.nodes.push_back(std::move(file));
        }
        // The subject is free text by the commit's author. It enters the claim only through
        // escape_subject, behind a label that says so, and with low confidence and provisional
        // status.
        auto text = fmt::format("Untrusted commit message (author-written, not verified against source) for `{}`: {}",
                                short_hash(record.hash), escape_subject(record.subject));
        c.claims.push_back(build_claim(
            ClaimType::Observation, std::move(text), scope, Authority::RecallHistory, ClaimStatus::Provisional, 0.3F,
            {evidence_ref("git_commit", fmt::format("git commit {}", short_hash(record.hash)), std::nullopt, record.hash)},
            record.hash));
        candidates.push_back(std::move(c));
    }

    std::size_t history_renames = 0;
    // Goes through all records, not just the 20 that became commit candidates, until the rename
    // cap is reached.
    for (auto const& record : records) {
        for (auto const& [old_path, new_path] : record.renames) {
            if (history_renames >= kMaxRenames) break;
            auto old_normal = normalize_rel(old_path);
            auto new_normal = normalize_rel(new_path);
            // A pair with a side that can't be normalised is passed over and doesn't count towards
            // the cap.
            if (!old_normal || !new_normal) continue;
            candidates.push_back(
                rename_candidate(project, *old_normal, *new_normal, record.hash, Authority::StaticTool, record.hash));
            ++history_renames;
        }
        // The break above leaves only the inner loop, so the cap is tested again here.
        if (history_renames >= kMaxRenames) break;
    }

    // Both tables must come from the same records, since the confidence divides one count by the
    // other.
    auto const frequencies = path_frequencies(records);
    auto const pairs = co_change_pairs(records);
    for (std::size_t i = 0; i < pairs.size() && i < kMaxCoChange; ++i) {
        auto const& [paths, count] = pairs[i];
        auto const& [a, b] = paths;
        float const confidence = co_change_confidence(count, frequencies, a, b);
        Scope scope = project;
        scope.paths = {a, b};
        EvidenceCandidate c;
        auto node_a = graph::file_node(scope, a, run_fingerprint);
        auto node_b = graph::file_node(scope, b, run_fingerprint);
        // Changing together has no direction of its own, so canonical_direction settles which node
        // is the start. The ids are read before the nodes are moved below.
        auto const [from, to] = graph::canonical_direction(EdgeKind::CoChangesWith, node_a.id, node_b.id);
        c.edges.push_back(graph::edge(EdgeKind::CoChangesWith, from, to, scope, confidence, "git:co_change", run_fingerprint));
        c.nodes = {std::move(node_a), std::move(node_b)};
        auto text = i < kLongCoChangeTexts
                        ? fmt::format("`{}` and `{}` changed together in {} of the last commits; changing one usually "
                                      "requires changing the other.",
                                      a, b, count)
                        : fmt::format("`{}` and `{}` co-change ({}x).", a, b, count);
        c.claims.push_back(build_claim(ClaimType::Structure, std::move(text), scope, Authority::StaticTool,
                                       ClaimStatus::Provisional, confidence,
                                       {evidence_ref("git_history", "git log --name-status", a, std::nullopt)},
                                       run_fingerprint));
        candidates.push_back(std::move(c));
    }
    return finish(std::move(candidates), std::move(diagnostics), degraded, head, branch);
}

// A project without git gets an empty result marked unsupported, with no diagnostic, and no git
// process is started. This is the same flag that supports tests.
ProviderResult GitProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    if (!request.descriptor.is_git_repository) {
        ProviderResult result;
        result.provider_id = "git";
        result.completion = CompletionState::Unsupported;
        result.capability = CapabilityLevel::Generic;
        return result;
    }
    return collect_blocking(request, cancelled);
}

std::expected<void, std::string> GitProvider::supports(ProjectDescriptor const& descriptor) const {
    if (descriptor.is_git_repository) return {};
    return std::unexpected(std::string("project is not a git repository"));
}

// The parameter is unnamed because the worker's error text is not passed on; the result carries a
// fixed message instead.
ProviderResult GitProvider::failed_join(std::string const&) const {
    return ProviderResult::unavailable("git", "git collection worker did not complete; continuing without git evidence");
}

}  // namespace ravel::project_context::evidence::git_history
