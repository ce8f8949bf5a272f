/*
 * Derives evidence about a workspace from file paths, classifications and light text matching,
 * without parsing any language. A scan supplies the rows; a Context indexes them by path and runs
 * its passes in a fixed order, each appending claims, nodes and edges to one shared Output. That
 * Output enforces caps on nodes and edges, so earlier passes get the first share. The passes that
 * need file text obtain it through the Context's content lookup. The result is then marked
 * complete or partial, given diagnostics, normalised candidates and input keys, and returned by
 * either the self-scanning or the prepared provider.
 */
#include "project_context/evidence/generic.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "core/text.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/generic_text.h"
#include "project_context/evidence/normalize.h"
#include "project_context/graph/edges.h"
#include "project_context/graph/nodes.h"
#include "settings/project_context_config.h"

namespace ravel::project_context::evidence::generic {

namespace {

// Indexed by authority number minus one. confidence_for adds a small offset per kind of claim, and
// even the highest base with the largest offset, 0.90 + 0.045, stays below 1.
constexpr std::array<float, 6> kBaseConfidence = {0.45F, 0.55F, 0.65F, 0.77F, 0.83F, 0.90F};

// Compared with the lower-case file name, so entries must be lower case; the directory plays no
// part.
constexpr std::array<std::string_view, 18> kEntryPoints = {
    "lib.rs",  "main.rs",     "main.ts", "main.tsx", "main.js",   "index.ts",   "index.tsx", "index.js",  "app.ts",
    "app.tsx", "app.vue",     "main.py", "__main__.py", "main.go", "main.java", "main.kt",   "main.swift", "program.cs"};

// Tried in this order when a reference leaves out its extension, so "src/util" finds "src/util.ts"
// before "src/util.js".
constexpr std::array<std::string_view, 24> kReferenceExtensions = {
    ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".rs", ".py", ".go", ".rb", ".java", ".kt",
    ".swift", ".c", ".h", ".cpp", ".cs", ".json", ".toml", ".yaml", ".yml", ".md", ".css", ".scss"};

constexpr std::array<std::string_view, 6> kReferenceIndexFiles = {"/index.ts", "/index.tsx", "/index.js",
                                                                  "/mod.rs",   "/__init__.py", "/main.rs"};

// Written without the dot, unlike kReferenceExtensions, and compared in lower case. An extension
// listed here keeps its files out of the generic text groups.
constexpr std::array<std::string_view, 61> kKnownExtensions = {
    "rs",  "ts",   "tsx",  "js",   "jsx",  "mjs",   "cjs",   "py",     "go",      "rb",   "java", "kt",  "kts",
    "swift", "c",  "h",    "cc",   "cpp",  "hpp",   "cs",    "php",    "scala",   "clj",  "ex",   "exs", "erl",
    "lua", "dart", "vue",  "svelte", "sh", "bash",  "zsh",   "ps1",    "sql",     "html", "css",  "scss", "less",
    "json", "jsonc", "toml", "yaml", "yml", "xml",  "ini",   "conf",   "cfg",     "env",  "md",   "mdx", "txt",
    "rst", "proto", "graphql", "gql", "gradle", "bat", "cmd", "mk",   "lock"};

constexpr std::array<std::string_view, 4> kDeclarationSources = {"makefile", "gnumakefile", "cargo.toml",
                                                                 "package.json"};

constexpr std::array<std::string_view, 10> kProhibitions = {"must not", "never",  "do not", "don't",  "avoid",
                                                            "forbidden", "no",   "not",    "cannot", "can't"};

// These bound the work and output of a run: files searched for references, distinct targets per
// file, declared commands in total, and groups per listing. The group limit applies separately to
// extensions and to interpreters.
constexpr std::size_t kMaxReferenceFiles = 1500;
constexpr std::size_t kMaxResolvedPerFile = 16;
constexpr std::size_t kMaxDeclaredCommands = 60;
constexpr std::size_t kMaxGroups = 24;

template <std::size_t N>
bool contains(std::array<std::string_view, N> const& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// The directory of a path: before its last "/"; the root ("") without one
// or when the only "/" leads.
std::string directory_of(std::string_view path) {
    auto const slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return std::string(path.substr(0, slash));
}

// Keeps the first 16 hex digits, which is 64 bits of the hash, as the variable part of claim and
// evidence ids.
std::string hash16(std::string_view text) { return fingerprint::content_hash(text).substr(0, 16); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A zero or negative budget means the default one. Passed on unchanged, it would make
// deadline_passed true from the start.
std::chrono::milliseconds effective_budget(EvidenceRequest const& request) {
    return request.budget <= std::chrono::milliseconds::zero()
               ? std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultCollectionBudget)
               : request.budget;
}

ProviderResult unavailable_generic(std::string message) {
    auto result = ProviderResult::unavailable("generic", std::move(message));
    result.capability = CapabilityLevel::Generic;
    return result;
}

}  // namespace

// The source type selects the base through its authority and the table shifts it slightly. With
// authority number 3 the base is 0.65, so a test relation gets 0.655 and a textual reference
// 0.645.
float confidence_for(ConfidenceTable table, std::string_view source_type) {
    float offset = 0.0F;
    switch (table) {
    case ConfidenceTable::TestRelation: offset = 0.005F; break;
    case ConfidenceTable::TextualReference: offset = -0.005F; break;
    case ConfidenceTable::DeclaredCommand: offset = 0.015F; break;
    case ConfidenceTable::PolicyRule: offset = 0.045F; break;
    case ConfidenceTable::Unrecognized: offset = 0.02F; break;
    }
    auto const index = static_cast<std::size_t>(authority_number(authority_for(source_type)) - 1);
    // An index beyond the table takes the last entry instead of reading past the end.
    return kBaseConfidence[std::min<std::size_t>(index, kBaseConfidence.size() - 1)] + offset;
}

// Decides which files declared_commands reads and which files get their own input key in the
// result, so a new kind of source must be added here to take part in both.
bool is_declaration_source(std::string_view path) {
    if (contains(kDeclarationSources, to_lower_ascii(file_name_of(path)))) return true;
    return is_ci_workflow(path) || is_policy_file(path);
}

// Each phrase is searched with a space on both sides, so "no" does not match inside "node". A
// match on the first or last word therefore relies on the normalised text having spaces at its
// ends.
bool is_prohibition(std::string_view text) {
    auto const words = normalize_words(text);
    return std::any_of(kProhibitions.begin(), kProhibitions.end(), [&](std::string_view phrase) {
        return words.find(fmt::format(" {} ", phrase)) != std::string::npos;
    });
}

// The claim is always kept; only nodes and edges beyond the caps are dropped, from the end of the
// lists. Callers should therefore put the most important ones first.
void Output::push(Claim claim, std::vector<Node> nodes, std::vector<Edge> edges) {
    if (node_count + nodes.size() > kMaxNodes) {
        // The comparison comes before the subtraction because the counts are unsigned and would
        // wrap if the cap had been passed.
        nodes.resize(node_count >= kMaxNodes ? 0 : static_cast<std::size_t>(kMaxNodes - node_count));
        truncated = true;
    }
    if (edge_count + edges.size() > kMaxEdges) {
        edges.resize(edge_count >= kMaxEdges ? 0 : static_cast<std::size_t>(kMaxEdges - edge_count));
        truncated = true;
    }
    // Counted after trimming, so the totals match what the candidates really hold and the next
    // call sees the true remaining room.
    node_count += nodes.size();
    edge_count += edges.size();
    EvidenceCandidate candidate;
    candidate.claims.push_back(std::move(claim));
    candidate.nodes = std::move(nodes);
    candidate.edges = std::move(edges);
    candidates.push_back(std::move(candidate));
}

Context::Context(EvidenceRequest const& request, std::vector<storage::FileRow> const& rows_in,
                 std::shared_ptr<GenericContentCache> cache_in, std::shared_ptr<PathSet const> changed,
                 std::chrono::steady_clock::time_point started_at, std::chrono::milliseconds budget_in)
    : workspace_root(request.descriptor.workspace_path),
      workspace_key(request.descriptor.workspace_key),
      started(started_at),
      budget(budget_in),
      rows(rows_in),
      cache(std::move(cache_in)),
      changed_paths(std::move(changed)) {
    scope.project_key = request.descriptor.project_key;
    scope.workspace_key = request.descriptor.workspace_key;
    auto const root = std::filesystem::path(workspace_root).lexically_normal();
    // A root written with a trailing slash has no file name, so the parent supplies it:
    // "/work/app/" gives "app". The file system root has no name either way and falls back to
    // "project".
    auto const last = root.has_filename() ? root.filename().string() : root.parent_path().filename().string();
    workspace_name = last.empty() ? "project" : utf8_lossy(last);
    std::error_code ec;
    // The error-code form does not throw; if the root cannot be resolved, canonical_root is left
    // empty.
    canonical_root = std::filesystem::canonical(workspace_root, ec);
    rows_by_path.reserve(rows.size());
    // The map holds pointers into the rows, so these must neither move nor be resized while the
    // context is in use. If a path occurs twice, the later row wins.
    for (auto const& row : rows) rows_by_path[row.path] = &row;
}

// Measured on the steady clock, so changes to the system time do not shorten or extend the budget.
bool Context::deadline_passed() const { return std::chrono::steady_clock::now() - started >= budget; }

Node Context::typed_node(NodeKind kind, std::string_view key, std::string_view label, float confidence,
                         std::optional<std::string> path, std::string_view source_fingerprint) const {
    Node n;
    // The kind is part of what the id is made from, along with project, workspace and key, so one
    // path can serve as key for both a file node and a typed node.
    n.id = graph::node_id(kind, scope.project_key, workspace_key, key);
    n.kind = kind;
    n.label = std::string(label);
    n.path = std::move(path);
    n.scope = scope;
    n.confidence = std::clamp(confidence, 0.0F, 1.0F);
    n.source_fingerprint = std::string(source_fingerprint);
    n.updated_at = now_iso();
    return n;
}

EvidenceRef Context::evidence_ref(std::string_view path, std::optional<std::uint32_t> line,
                                  std::string_view content_hash, std::string_view source_type) const {
    EvidenceRef ref;
    ref.source_uri = line ? fmt::format("{}:{}", path, *line) : std::string(path);
    ref.id = "ev-" + hash16(fmt::format("{}{}{}", source_type, '\0', ref.source_uri));
    ref.source_type = std::string(source_type);
    ref.path = std::string(path);
    // A reference covers a single line, so start and end are equal; without a line both stay
    // unset.
    ref.line_start = ref.line_end = line;
    if (!content_hash.empty()) ref.content_hash = std::string(content_hash);
    ref.captured_at = now_iso();
    return ref;
}

Claim Context::claim(ClaimType type, std::string_view text, bool negative, float confidence,
                     std::vector<std::string> paths, ClaimStatus status, std::vector<EvidenceRef> refs,
                     std::string_view source_fingerprint) const {
    Claim c;
    // Cleaning comes before the id is computed, so the id belongs to the text that is stored.
    // Hashing the raw text would give different ids to claims that end up worded the same.
    c.claim_text = normalize_claim_text(strip_embedded_instructions(text));
    // Confidence, status, paths and references are left out of the id, so a claim keeps its
    // identity when only those change. Zero bytes separate the parts so that their boundaries
    // count.
    c.id = "c-" + hash16(fmt::format("{}{}{}{}{}{}{}", scope.project_key, '\0', workspace_key, '\0',
                                     claim_type_text(type), '\0', c.claim_text));
    c.scope = scope;
    c.scope.paths = std::move(paths);
    c.claim_type = type;
    c.negative_knowledge = negative;
    c.authority = Authority::LiveSource;
    c.confidence = std::clamp(confidence, 0.0F, 1.0F);
    c.status = status;
    c.evidence_refs = std::move(refs);
    c.source_fingerprint = std::string(source_fingerprint);
    c.created_at = now_iso();
    c.updated_at = c.created_at;
    return c;
}

// Makes whole-file references for the first paths up to the limit. A path missing from the index
// still gets one, only without a content hash.
std::vector<EvidenceRef> Context::refs_for(std::vector<std::string> const& paths, std::size_t limit,
                                           std::string_view source_type) const {
    std::vector<EvidenceRef> out;
    for (std::size_t i = 0; i < paths.size() && i < limit; ++i) {
        auto const row = rows_by_path.find(paths[i]);
        std::string_view const hash = row == rows_by_path.end() ? std::string_view() : row->second->content_hash;
        out.push_back(evidence_ref(paths[i], std::nullopt, hash, source_type));
    }
    return out;
}

// Builds the file and directory graph in one walk over the rows, gathering lists on the way that
// become up to five summary claims. The whole graph travels with the first claim; the others carry
// no nodes or edges.
void Context::structure(Output& out, IsCancelled const& cancelled) const {
    // The root is entered in advance, so it gets a node even if all files lie deeper; the summary
    // subtracts it from the directory count.
    std::set<std::string> directories{""};
    std::set<std::string> test_directories;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::vector<std::string> entry_points;
    std::vector<std::string> configuration;
    std::map<std::string, std::uint64_t> top_level;
    auto dir_id = [&](std::string const& dir) {
        return graph::node_id(NodeKind::Directory, scope.project_key, workspace_key, dir);
    };
    // Output::push keeps the first nodes and edges up to the run's caps; what
    // lies beyond them is never built, only noted as cut.
    auto const node_room = out.node_count >= Output::kMaxNodes ? 0 : Output::kMaxNodes - out.node_count;
    auto const edge_room = out.edge_count >= Output::kMaxEdges ? 0 : Output::kMaxEdges - out.edge_count;
    bool cut = false;
    // These checks have a side effect: asking while full records that something was cut. Call them
    // only when an item is really about to be added, or complete output is reported as truncated.
    auto nodes_full = [&] { return nodes.size() >= node_room ? (cut = true) : false; };
    auto edges_full = [&] { return edges.size() >= edge_room ? (cut = true) : false; };
    // A row adds at most a file node and a typed node, and at most three edges: contains, defines
    // and configures. The bound by remaining room avoids reserving memory for items that could not
    // be kept.
    nodes.reserve(std::min<std::uint64_t>(node_room, 2 * rows.size() + 1));
    edges.reserve(std::min<std::uint64_t>(edge_room, 3 * rows.size()));
    for (auto const& row : rows) {
        // Stopping early keeps what was gathered, and the claims below are still made from it.
        if (cancelled && cancelled()) {
            out.truncated = true;
            break;
        }
        auto const dir = directory_of(row.path);
        for (auto walk = dir; !walk.empty();) {
            // A known directory had its ancestors entered along with it, so the walk can stop. For
            // "a/b/c" a first visit enters "a/b/c", "a/b" and "a"; a later "a/b/d" adds itself and
            // stops at "a/b".
            if (!directories.insert(walk).second) break;
            auto const slash = walk.rfind('/');
            if (slash == std::string::npos || slash == 0) break;
            walk = walk.substr(0, slash);
        }
        auto const file_id = graph::node_id(NodeKind::File, scope.project_key, workspace_key, row.path);
        if (!nodes_full()) nodes.push_back(graph::file_node(scope, row.path, row.content_hash));
        if (!edges_full())
            edges.push_back(graph::edge(EdgeKind::Contains, dir_id(dir), file_id, scope, 1.0F,
                                        "generic:directory_contains", row.content_hash));
        auto const& cls = row.classification;
        auto const label = file_name_of(row.path);
        // Classified files get a second node for their role, linked by a Defines edge from the
        // file node. Other classifications leave this empty and yield the file node alone.
        std::optional<NodeKind> typed;
        if (cls == "test") {
            typed = NodeKind::TestSuite;
            test_directories.insert(dir);
        } else if (cls == "docs" || cls == "policy") {
            typed = NodeKind::DocumentationDocument;
        } else if (cls == "ci" || cls == "config" || cls == "manifest") {
            typed = NodeKind::Configuration;
            configuration.push_back(row.path);
        }
        if (typed) {
            auto const typed_id = graph::node_id(*typed, scope.project_key, workspace_key, row.path);
            if (!edges_full())
                edges.push_back(graph::edge(EdgeKind::Defines, file_id, typed_id, scope, 0.9F, "generic:classification",
                                            row.content_hash));
            // The kind is tested first because edges_full would otherwise note a cut for nodes
            // that need no such edge.
            if (*typed == NodeKind::Configuration && !edges_full()) {
                edges.push_back(graph::edge(EdgeKind::Configures, typed_id, dir_id(dir), scope, 0.75F,
                                            "generic:config_governs_directory", row.content_hash));
            }
            if (!nodes_full()) nodes.push_back(typed_node(*typed, row.path, label, 0.9F, row.path, row.content_hash));
        }
        if (contains(kEntryPoints, to_lower_ascii(label))) entry_points.push_back(row.path);
        // Counts files under their first path segment, so "src/app/x.ts" counts for "src" and a
        // file directly in the root counts for nothing.
        if (auto const slash = row.path.find('/'); slash != std::string::npos) ++top_level[row.path.substr(0, slash)];
    }
    // Done after the rows because only then is the set complete. It is ordered, so the root with
    // its empty name comes first; it takes the workspace name as label and has no parent to be
    // contained in.
    for (auto const& dir : directories) {
        if (dir.empty()) {
            if (!nodes_full()) nodes.push_back(typed_node(NodeKind::Directory, "", workspace_name, 1.0F, std::nullopt, ""));
            continue;
        }
        if (!nodes_full()) nodes.push_back(graph::directory_node(scope, dir));
        if (!edges_full())
            edges.push_back(graph::edge(EdgeKind::Contains, dir_id(directory_of(dir)), dir_id(dir), scope, 1.0F,
                                        "generic:directory_contains", ""));
    }
    // The lists were kept within the remaining room, so push finds nothing to trim and would not
    // set the flag itself.
    if (cut) out.truncated = true;

    float const table_a_file = confidence_for(ConfidenceTable::DeclaredCommand, "file");
    out.push(claim(ClaimType::Structure,
                   fmt::format("Project `{}` contains {} indexed files across {} directories.", workspace_name,
                               rows.size(), directories.size() - 1),
                   false, confidence_for(ConfidenceTable::PolicyRule, "file"), {}, ClaimStatus::Verified, {}, ""),
             std::move(nodes), std::move(edges));
    // The text names at most 12 entries and references cover the first 8, while the claim's scope
    // keeps all the paths.
    if (!entry_points.empty()) {
        out.push(claim(ClaimType::Structure,
                       fmt::format("Entry points by convention: {}.", join_bounded(entry_points, 12)), false,
                       table_a_file, entry_points, ClaimStatus::Verified, refs_for(entry_points, 8, "file"), ""),
                 {}, {});
    }
    if (!top_level.empty()) {
        std::vector<std::pair<std::string, std::uint64_t>> counts(top_level.begin(), top_level.end());
        // The counts arrive in name order and a stable sort keeps that order for ties: docs 3, lib
        // 3, src 9 becomes src, docs, lib. This keeps the wording, and with it the claim id, the
        // same between runs.
        std::stable_sort(counts.begin(), counts.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
        if (counts.size() > 12) counts.resize(12);
        std::vector<std::string> labels;
        std::vector<std::string> names;
        for (auto const& [name, count] : counts) {
            labels.push_back(fmt::format("{}/ ({} files)", name, count));
            names.push_back(name);
        }
        out.push(claim(ClaimType::Structure,
                       fmt::format("Module layout \u2014 top-level directories: {}.", join(labels, ", ")), false,
                       table_a_file, names, ClaimStatus::Verified, {}, ""),
                 {}, {});
    }
    if (!test_directories.empty()) {
        std::vector<std::string> labels;
        std::vector<std::string> paths;
        for (auto const& dir : test_directories) {
            // The root is named in words for the reader but left out of the scope paths, where it
            // would be an empty string.
            labels.push_back(dir.empty() ? "<project root>" : dir + "/");
            if (!dir.empty()) paths.push_back(dir);
        }
        out.push(claim(ClaimType::Structure, fmt::format("Tests live under: {}.", join_bounded(labels, 12)), false,
                       table_a_file, paths, ClaimStatus::Verified, {}, ""),
                 {}, {});
    }
    if (!configuration.empty()) {
        out.push(claim(ClaimType::Structure,
                       fmt::format("Configuration and manifests live at: {}.", join_bounded(configuration, 12)),
                       false, confidence_for(ConfidenceTable::DeclaredCommand, "configuration"), configuration,
                       ClaimStatus::Verified, refs_for(configuration, 8, "configuration"), ""),
                 {}, {});
    }
}

// Cuts at the first dot, not the last, so "user.test.ts" gives "user". A name that starts with a
// dot, such as ".env", is returned whole.
std::string file_stem(std::string_view path) {
    auto const name = file_name_of(path);
    auto const dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

// Guesses the stem of the source a test belongs to, in lower case: "test_user.py", "user_test.go"
// and "UserTest.java" all give "user". A name without a marker is returned as it is, so a test can
// also pair with a source of the same stem.
std::optional<std::string> source_stem_for_test(std::string_view path) {
    auto const s = to_lower_ascii(file_stem(path));
    if (s.empty()) return std::nullopt;
    // All four prefixes are five characters long, so six ensures that something remains after the
    // cut.
    if (s.size() >= 6) {
        for (std::string_view prefix : {"test_", "test-", "spec_", "spec-"})
            if (s.starts_with(prefix)) return s.substr(5);
    }
    auto strip_joiners = [](std::string text) {
        while (!text.empty() && (text.back() == '_' || text.back() == '-')) text.pop_back();
        return text;
    };
    if (s.size() >= 5) {
        for (std::string_view suffix : {"_test", "-test", "_spec", "-spec"}) {
            if (!s.ends_with(suffix)) continue;
            auto rest = strip_joiners(s.substr(0, s.size() - suffix.size()));
            // A remainder of one character says too little to pair on. "a_test" is refused here
            // and again by the plain suffix rule below, and ends up unchanged.
            if (rest.size() >= 2) return rest;
        }
    }
    // Covers markers joined without a separator, such as "usertest". A stem that is just "test" or
    // "spec" is excluded, as nothing would remain.
    if (s.size() > 4) {
        for (std::string_view suffix : {"test", "spec"}) {
            if (!s.ends_with(suffix)) continue;
            auto rest = strip_joiners(s.substr(0, s.size() - suffix.size()));
            if (rest.size() >= 2) return rest;
            break;
        }
    }
    return s;
}

// Counts the directory steps from one file to the other through their nearest common directory.
// For "src/a/x.ts" and "src/b/c/y.ts" the depths are 2 and 3 with one shared segment, so 2 + 3 - 2
// = 3.
std::size_t path_distance(std::string_view a, std::string_view b) {
    auto const dir_a = directory_of(a);
    auto const dir_b = directory_of(b);
    auto const da = segments(dir_a);
    auto const db = segments(dir_b);
    std::size_t common = 0;
    while (common < da.size() && common < db.size() && da[common] == db[common]) ++common;
    return da.size() + db.size() - 2 * common;
}

// Resolves dots by text alone, without touching the disk: "src/app" with "../lib/x" gives
// "src/lib/x". A reference that climbs above the root, or ends exactly at it, gives nothing.
std::optional<std::string> join_relative(std::string_view base, std::string_view reference) {
    std::vector<std::string> parts;
    for (auto segment : segments(base)) parts.emplace_back(segment);
    for (auto segment : segments(reference)) {
        if (segment == ".") continue;
        if (segment == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.emplace_back(segment);
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, "/");
}

// Pairs each test with one source by indexing the other files by lower-case stem and choosing the
// nearest among those that match. It works on paths alone and reads no content.
void Context::test_relations(Output& out) const {
    std::unordered_map<std::string, std::vector<storage::FileRow const*>> sources;
    for (auto const& row : rows)
        if (row.classification != "test") sources[to_lower_ascii(file_stem(row.path))].push_back(&row);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<Edge> edges;
    for (auto const& row : rows) {
        if (row.classification != "test") continue;
        auto const stem = source_stem_for_test(row.path);
        if (!stem) continue;
        auto const found = sources.find(*stem);
        if (found == sources.end() || found->second.empty()) continue;
        storage::FileRow const* best = found->second.front();
        for (auto const* candidate : found->second) {
            auto const d = path_distance(row.path, candidate->path);
            auto const bd = path_distance(row.path, best->path);
            // Equal distances are settled by the smaller path, so the choice does not depend on
            // the order of the rows.
            if (d < bd || (d == bd && candidate->path < best->path)) best = candidate;
        }
        auto const from = graph::node_id(NodeKind::File, scope.project_key, workspace_key, row.path);
        auto const to = graph::node_id(NodeKind::File, scope.project_key, workspace_key, best->path);
        edges.push_back(
            graph::edge(EdgeKind::Tests, from, to, scope, 0.7F, "generic:test_naming_proximity", row.content_hash));
        pairs.emplace_back(row.path, best->path);
    }
    // Each pair was added together with its edge, so returning here drops no edges.
    if (pairs.empty()) return;
    std::vector<std::string> sample;
    std::vector<std::string> paths;
    // The text shows up to 10 pairs and the scope covers up to 16, which is 32 paths, while the
    // total and the edges include every pair.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i < 10) sample.push_back(fmt::format("{} -> {}", pairs[i].first, pairs[i].second));
        if (i < 16) {
            paths.push_back(pairs[i].first);
            paths.push_back(pairs[i].second);
        }
    }
    out.push(claim(ClaimType::Verification,
                   fmt::format("{} test file(s) pair with a same-stem source file by naming and directory proximity: {}.",
                               pairs.size(), join(sample, "; ")),
                   false, confidence_for(ConfidenceTable::TestRelation, "file"), std::move(paths),
                   ClaimStatus::Provisional, {}, ""),
             {}, std::move(edges));
}

// Turns a piece of text into an indexed path, or nothing. In "src", "./util" becomes "src/util",
// which is tried as written, then with each extension, then as a directory holding an index file
// such as "src/util/index.ts".
std::optional<std::string> Context::resolve_reference(std::string_view reference, std::string_view directory,
                                                      std::string_view own_path) const {
    (void)own_path;
    constexpr std::string_view kTrim = "\"'(),:;`";
    auto t = reference;
    while (!t.empty() && kTrim.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && kTrim.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    // A slash is required, so bare names such as package imports are not looked up, and anything
    // with a scheme is left out as a URL.
    if (t.size() < 3 || t.find('/') == std::string_view::npos || t.find("://") != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> candidates;
    // Explicitly relative text has one meaning, seen from the file's directory. Other text is
    // tried from the project root first and then from that directory, so a match at the root wins.
    if (t.starts_with("./") || t.starts_with("../")) {
        if (auto joined = join_relative(directory, t)) candidates.push_back(std::move(*joined));
    } else {
        auto stripped = t;
        while (stripped.starts_with('/')) stripped.remove_prefix(1);
        candidates.emplace_back(stripped);
        if (!directory.empty())
            if (auto joined = join_relative(directory, t)) candidates.push_back(std::move(*joined));
    }
    auto indexed = [&](std::string const& path) { return rows_by_path.contains(path); };
    // Every form of one candidate is tried before the next candidate, so a root match by extension
    // comes before an exact match in the directory.
    for (auto const& candidate : candidates) {
        if (indexed(candidate)) return candidate;
        for (auto ext : kReferenceExtensions)
            if (auto with = candidate + std::string(ext); indexed(with)) return with;
        for (auto index : kReferenceIndexFiles)
            if (auto with = candidate + std::string(index); indexed(with)) return with;
    }
    return std::nullopt;
}

// Searches file text for paths that lead to other indexed files and turns them into dependency
// edges. All the edges go out with one summary claim at the end, so an early stop still delivers
// those found so far.
void Context::references(Output& out, IsCancelled const& cancelled) {
    std::size_t files_read = 0;
    std::uint64_t reference_count = 0;
    std::vector<Edge> edges;
    for (auto const& row : rows) {
        // The file limit, cancellation and the time budget are checked before each row, and each
        // ends the loop with the output marked as truncated.
        if (files_read >= kMaxReferenceFiles || (cancelled && cancelled()) || deadline_passed()) {
            out.truncated = true;
            break;
        }
        if (!searches_references(row.classification)) continue;
        auto evidence = content(row);
        if (!evidence) continue;
        // Counts files whose content was available, including those in which nothing resolves;
        // this is the number the claim reports and the file limit uses.
        ++files_read;
        if (evidence->references_truncated) out.truncated = true;
        auto const dir = directory_of(row.path);
        // A set gives one edge per target however often the file names it, and a fixed order. The
        // limit below therefore counts distinct targets, not mentions, and a file's mention of
        // itself is left out.
        std::set<std::string> resolved;
        for (auto const& reference : evidence->references) {
            if (resolved.size() >= kMaxResolvedPerFile) break;
            auto path = resolve_reference(reference, dir, row.path);
            if (path && *path != row.path) resolved.insert(std::move(*path));
        }
        auto const from = graph::node_id(NodeKind::File, scope.project_key, workspace_key, row.path);
        for (auto const& path : resolved) {
            auto const to = graph::node_id(NodeKind::File, scope.project_key, workspace_key, path);
            edges.push_back(graph::edge(EdgeKind::ImportsOrDependsOn, from, to, scope, 0.6F,
                                        "generic:textual_path_reference", row.content_hash));
            ++reference_count;
        }
    }
    if (reference_count == 0) return;
    out.push(claim(ClaimType::Dependency,
                   fmt::format("{} textual path reference(s) across {} file(s) resolve to indexed files. Resolution is "
                               "by path lookup only \u2014 no language parsing and no inferred symbols.",
                               reference_count, files_read),
                   false, confidence_for(ConfidenceTable::TextualReference, "file"), {}, ClaimStatus::Provisional, {},
                   ""),
             {}, std::move(edges));
}

// Gathers the declarations of all files first and then emits one claim, one build target node and
// one edge for each. The commands are only recorded as text.
void Context::declared_commands(Output& out) {
    std::vector<Declared> declared;
    for (auto const& row : rows) {
        // Checked between files, so a single file can overshoot: 58 collected plus 5 more makes
        // 63, which the resize after the loop brings back to 60.
        if (declared.size() > kMaxDeclaredCommands - 1) {
            out.truncated = true;
            break;
        }
        if (!is_declaration_source(row.path)) continue;
        auto evidence = content(row);
        if (!evidence) continue;
        for (auto const& d : evidence->declarations)
            declared.push_back({row.path, d.name, d.command, d.line, d.kind, d.status});
    }
    if (declared.size() > kMaxDeclaredCommands) declared.resize(kMaxDeclaredCommands);
    for (auto const& d : declared) {
        auto const row = rows_by_path.find(d.path);
        if (row == rows_by_path.end()) continue;
        auto const& fingerprint = row->second->content_hash;
        // The key joins path and name, so a "build" declared in two files makes two targets, such
        // as "package.json#build" and "web/package.json#build".
        auto node = typed_node(NodeKind::BuildTarget, fmt::format("{}#{}", d.path, d.name), d.name, 0.85F, d.path,
                               fingerprint);
        // Made before the node is moved into the output, because the edge needs the node's id.
        auto edge = graph::edge(EdgeKind::Defines, graph::node_id(NodeKind::File, scope.project_key, workspace_key, d.path),
                                node.id, scope, 0.85F, "generic:declared_command", fingerprint);
        // The command is bounded to 200 for the text, and the text feeds the claim id, so changing
        // this wording or the bound changes the ids of existing claims.
        auto const text = fmt::format("Declared {} `{}` in `{}`: `{}`. {}", d.kind, d.name, d.path,
                                      bound_chars(d.command, 200),
                                      "Recorded as evidence only; Project Context never executes project commands.");
        float confidence = confidence_for(ConfidenceTable::DeclaredCommand, "configuration");
        // A verified declaration ranks slightly above the others, capped so that it stays short of
        // full certainty.
        if (d.status == ClaimStatus::Verified) confidence = std::min(confidence + 0.03F, 0.99F);
        out.push(claim(ClaimType::Verification, text, false, confidence, {d.path}, d.status,
                       {evidence_ref(d.path, d.line, fingerprint, "configuration")}, fingerprint),
                 {std::move(node)}, {std::move(edge)});
    }
}

// Turns each rule of a policy file into its own constraint claim, tied to the line it came from.
// The file's directory sets the scope: rules in "web/" apply to "web", while those of a file in
// the root carry no path.
void Context::policy_rules(Output& out) {
    for (auto const& row : rows) {
        if (!is_policy_file(row.path)) continue;
        auto evidence = content(row);
        if (!evidence) continue;
        // The search starts at the second character so that a leading slash does not count as a
        // directory.
        bool const root = row.path.find('/', 1) == std::string::npos;
        std::string const label = root ? "project-wide" : fmt::format("scoped to {}/", directory_of(row.path));
        std::vector<std::string> paths;
        if (!root) paths.push_back(directory_of(row.path));
        if (evidence->policy_truncated) out.truncated = true;
        for (auto const& rule : evidence->policy_rules) {
            // Cleaned before the prohibition test, so the negative flag is judged on the words
            // that go into the claim and not on text that is removed.
            auto const cleaned = strip_embedded_instructions(rule.text);
            auto const text = fmt::format("{} [{}:{}, {}]: {}", "Project policy", row.path, rule.line, label, cleaned);
            out.push(claim(ClaimType::Constraint, text, is_prohibition(cleaned),
                           confidence_for(ConfidenceTable::PolicyRule, "policy"), paths, ClaimStatus::Verified,
                           {evidence_ref(row.path, rule.line, row.content_hash, "policy")}, row.content_hash),
                     {}, {});
        }
    }
}

// Lists the files no other rule recognises, grouped by extension, and separately the scripts among
// them by interpreter. A script without an extension appears in both listings.
void Context::generic_text_evidence(Output& out) {
    std::map<std::string, std::vector<std::string>> groups;
    std::map<std::string, std::vector<std::string>> interpreters;
    for (auto const& row : rows) {
        auto const extension = extension_of(row.path);
        auto const lower = extension ? to_lower_ascii(*extension) : std::string();
        // Known extensions are skipped before content is requested, which limits reading to the
        // files that may need a look at their first line.
        if (extension && contains(kKnownExtensions, lower)) continue;
        if (auto evidence = content(row); evidence && evidence->first_line && evidence->first_line->size() >= 2 &&
                                          evidence->first_line->starts_with("#!")) {
            // Everything after the marker is kept, arguments included, so "#!/usr/bin/env python3"
            // is grouped under "/usr/bin/env python3".
            auto const interpreter = std::string(trim(std::string_view(*evidence->first_line).substr(2)));
            if (!interpreter.empty()) interpreters[interpreter].push_back(row.path);
        }
        // The file is listed even if its content could not be had, since the group needs only the
        // path.
        groups[extension ? lower : "<none>"].push_back(row.path);
    }
    std::size_t emitted = 0;
    for (auto const& [key, paths] : groups) {
        // The maps are ordered, so the groups kept under the limit are the first by key and not
        // the largest.
        if (emitted++ >= kMaxGroups) break;
        auto const text = fmt::format(
            "{} file(s) of unrecognized type `{}` are indexed as generic text: {}. No symbols or syntax relationships "
            "were inferred for them.",
            paths.size(), key, join_bounded(paths, 8));
        out.push(claim(ClaimType::Observation, text, false, confidence_for(ConfidenceTable::Unrecognized, "file"), paths,
                       ClaimStatus::Verified, refs_for(paths, 8, "file"), ""),
                 {}, {});
    }
    emitted = 0;
    for (auto const& [interpreter, paths] : interpreters) {
        if (emitted++ >= kMaxGroups) break;
        auto const text = fmt::format("Executable script(s) declaring interpreter `{}`: {}.", interpreter,
                                      join_bounded(paths, 8));
        out.push(claim(ClaimType::Environment, text, false, confidence_for(ConfidenceTable::PolicyRule, "file"), paths,
                       ClaimStatus::Verified, refs_for(paths, 8, "file"), ""),
                 {}, {});
    }
}

// Runs all passes over a finished scan and assembles the result. The start time comes from the
// caller, so work done before this call can count against the budget and the reported duration.
ProviderResult collect_from_scan_started(EvidenceRequest const& request, scanner::ScanOutcome const& scan,
                                         std::shared_ptr<GenericContentCache> cache,
                                         std::shared_ptr<PathSet const> changed_paths, IsCancelled const& cancelled,
                                         std::chrono::steady_clock::time_point started,
                                         std::chrono::milliseconds budget) {
    // No rows from a truncated scan means the workspace could not be read; no rows from a full
    // scan means there is nothing here for this provider.
    if (scan.rows.empty()) {
        ProviderResult result = scan.truncated ? ProviderResult::unavailable("generic", "workspace could not be read")
                                               : ProviderResult::unsupported("generic");
        result.provider_version = "1";
        result.duration_ms = elapsed_ms(started);
        return result;
    }
    // A missing cache is replaced by a temporary one, whose contents then serve this run only.
    if (!cache) cache = std::make_shared<GenericContentCache>();
    cache->retain_scan(scan.rows);
    Context context(request, scan.rows, cache, std::move(changed_paths), started, budget);
    Output out;
    // The order matters because the caps in Output are shared: the file and directory graph is
    // placed first, and test and reference edges get what room is left.
    context.structure(out, cancelled);
    context.test_relations(out);
    context.references(out, cancelled);
    context.declared_commands(out);
    context.policy_rules(out);
    context.generic_text_evidence(out);

    // Evaluated after the last pass, since the passes raise these flags. An expired budget alone
    // also makes the result partial, even if no pass stopped for it.
    bool const partial = scan.truncated || out.truncated || context.deadline_passed() || context.cache_incomplete ||
                         context.cache_limit_reached;
    ProviderResult result;
    result.provider_id = "generic";
    result.provider_version = "1";
    result.capability = CapabilityLevel::Generic;
    result.completion = partial ? CompletionState::Partial : CompletionState::Complete;
    // Diagnostics from the passes are moved in first, so the general notes below follow them.
    result.diagnostics = std::move(out.diagnostics);
    if (scan.truncated)
        result.diagnostics.push_back(
            ProviderDiagnostic::warn("workspace scan hit a bound; generic evidence covers part of the tree"));
    if (out.truncated)
        result.diagnostics.push_back(ProviderDiagnostic::info("generic graph output reached its node/edge cap"));
    if (context.cache_incomplete)
        result.diagnostics.push_back(ProviderDiagnostic::warn(
            "incremental generic evidence cache was incomplete; previous complete snapshot retained"));
    if (context.cache_limit_reached)
        result.diagnostics.push_back(ProviderDiagnostic::info("derived generic evidence reached a bounded cache limit"));
    // Consumes the candidates, so nothing after this may read them from the output.
    result.candidates = normalize_candidates(std::move(out.candidates));
    // Keys name what the result depends on: the file map as a whole, and each declaration or
    // policy file separately because its content is turned into claims. Files without a hash are
    // left out of the fingerprints.
    result.input_keys.push_back("generic:file_map");
    for (auto const& row : scan.rows) {
        if (!row.content_hash.empty()) result.source_fingerprints.emplace_back(row.path, row.content_hash);
        if (is_declaration_source(row.path) || is_policy_file(row.path))
            result.input_keys.push_back(fmt::format("generic:file:{}", row.path));
    }
    result.duration_ms = elapsed_ms(started);
    return result;
}

// Scans by itself with default settings and starts with an empty cache and no set of changed
// paths. The clock starts before the scan, so a slow scan leaves less of the budget for the
// passes.
ProviderResult collect_blocking(EvidenceRequest const& request, IsCancelled const& cancelled) {
    auto const started = std::chrono::steady_clock::now();
    ProjectContextConfig const settings{};
    auto const scan = scanner::scan_with_options(request.descriptor, settings, {}, cancelled, scanner::kMaxPaths);
    return collect_from_scan_started(request, scan, std::make_shared<GenericContentCache>(), nullptr, cancelled,
                                     started, effective_budget(request));
}

ProviderResult GenericProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    return collect_blocking(request, cancelled);
}

// The empty value means success, so any project is accepted; whether there is anything to report
// shows only when it is collected.
std::expected<void, std::string> GenericProvider::supports(ProjectDescriptor const&) const { return {}; }

// The error text goes to the log alone, while the result carries a fixed message.
ProviderResult GenericProvider::failed_join(std::string const& error) const {
    spdlog::warn("generic project-context collection failed to join: {}", error);
    return unavailable_generic("generic collection worker did not finish");
}

// Stores the scan as shared constant data so that collect can use it repeatedly without scanning
// again. The cache may be null, in which case each run makes its own; the changed paths stay
// unset.
std::shared_ptr<PreparedGenericProvider> PreparedGenericProvider::with_cache(scanner::ScanOutcome scan,
                                                                             std::shared_ptr<GenericContentCache> cache) {
    auto provider = std::make_shared<PreparedGenericProvider>();
    provider->scan_ = std::make_shared<scanner::ScanOutcome const>(std::move(scan));
    provider->cache_ = std::move(cache);
    return provider;
}

// Adds the changed paths to what with_cache prepares. An empty list still gives a set, which
// differs from the null one that with_cache leaves.
std::shared_ptr<PreparedGenericProvider> PreparedGenericProvider::incremental(
    scanner::ScanOutcome scan, std::shared_ptr<GenericContentCache> cache, std::vector<std::string> const& changed) {
    auto provider = with_cache(std::move(scan), std::move(cache));
    auto set = std::make_shared<PathSet>();
    set->reserve(changed.size());
    set->insert(changed.begin(), changed.end());
    provider->changed_paths_ = std::move(set);
    return provider;
}

// Needs the scan set by with_cache or incremental, as it is dereferenced without a check. The
// clock starts here, so the time the earlier scan took is not charged to the budget.
ProviderResult PreparedGenericProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    auto const started = std::chrono::steady_clock::now();
    return collect_from_scan_started(request, *scan_, cache_, changed_paths_, cancelled, started,
                                     effective_budget(request));
}

std::expected<void, std::string> PreparedGenericProvider::supports(ProjectDescriptor const&) const { return {}; }

ProviderResult PreparedGenericProvider::failed_join(std::string const& error) const {
    spdlog::warn("prepared generic project-context collection failed to join: {}", error);
    return unavailable_generic("prepared generic collection worker did not finish");
}

}  // namespace ravel::project_context::evidence::generic
