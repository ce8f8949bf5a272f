/*
 * Turns index files found in a workspace (ctags tables, LSIF and SCIP indexes) into evidence
 * candidates made of graph nodes, Defines edges and claims. Both providers go the same way: find
 * an artifact, open it through a descriptor contained in the canonical root, read a bounded
 * prefix, parse it into a map from path to symbols, and build one candidate per selected path. A
 * SCIP file is the exception, being recorded but not decoded. The parsers keep no state between
 * calls and skip lines they can't use; reaching their line or symbol bound is reported as Partial.
 * Paths are normalised first, because they are compared with the request's changed paths.
 */
#include "project_context/evidence/index_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "http/curl_library.h"
#include "json/json.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/generic_text.h"
#include "project_context/evidence/normalize.h"
#include "project_context/graph/edges.h"
#include "project_context/graph/nodes.h"
#include "project_context/scanner.h"

namespace ravel::project_context::evidence::index_artifacts {

namespace {

namespace fs = std::filesystem;

// These caps keep a huge generated index from growing memory and the graph without limit.
// kMaxSymbols counts per path; kMaxPaths counts paths visited by the building loops, not paths
// kept by the parsers.
constexpr std::size_t kMaxTagsBytes = 8388608;
constexpr std::size_t kMaxTagLines = 20000;
constexpr std::size_t kMaxSymbols = 64;
constexpr std::size_t kMaxPaths = 2000;
// A semantic artifact up to this size is fingerprinted by its content, a larger one by size and
// modification time. A 2 MiB LSIF file is therefore still parsed, but its bytes are not hashed.
constexpr std::uint64_t kHashLimit = 1048576;
constexpr std::size_t kMaxLsifBytes = 16777216;
constexpr std::size_t kMaxLsifLines = 200000;

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a link to a regular file counts; containment is checked only when the file is
// opened.
bool is_file(fs::path const& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<std::string> extension_exact(fs::path const& path) {
    auto const name = path.filename().string();
    if (auto ext = generic::extension_of(name)) return std::string(*ext);
    return std::nullopt;
}

// Sets the project key alone. Callers copy this scope and narrow the copy to a path for each
// claim, while nodes and edges keep the project-wide one.
Scope project_scope(EvidenceRequest const& request) {
    Scope scope;
    scope.project_key = request.descriptor.project_key;
    return scope;
}

// The fingerprint passed in is the artifact's, not that of the source file the claim speaks about.
// evidence_refs is left untouched, so each caller has to attach its own reference.
Claim base_claim(ClaimType type, std::string text, Scope scope, Authority authority, float confidence,
                 std::string fingerprint) {
    Claim c;
    c.id = new_id("claim");
    c.claim_type = type;
    c.claim_text = std::move(text);
    c.scope = std::move(scope);
    c.authority = authority;
    c.confidence = confidence;
    c.status = ClaimStatus::Verified;
    c.source_fingerprint = std::move(fingerprint);
    c.created_at = now_iso();
    c.updated_at = now_iso();
    return c;
}

EvidenceRef base_ref(std::string type, std::string uri, std::string path, std::string hash) {
    EvidenceRef ref;
    ref.id = new_id("ev");
    ref.source_type = std::move(type);
    ref.source_uri = std::move(uri);
    ref.captured_at = now_iso();
    ref.path = std::move(path);
    ref.content_hash = std::move(hash);
    return ref;
}

// Applied to early exits as well as full results, so an unavailable or unsupported result carries
// the same capability and version as a successful one.
ProviderResult stamped(ProviderResult result, CapabilityLevel capability) {
    result.capability = capability;
    result.provider_version = "1";
    return result;
}

// Reads from the start of an open file, up to one byte past the limit.
std::optional<std::string> read_from_start(int fd, std::size_t limit) {
    // Rewinding makes the result independent of the descriptor's current offset; a descriptor that
    // can't seek, such as a pipe, gives no bytes. Callers recognise an oversized file by a result
    // longer than the limit.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    return fingerprint::read_at_most(fd, limit);
}

// Numbers become their JSON text, so the number 7 and the string "7" give the same key, and an
// edge still finds its vertex if the two write the id differently. Null and other JSON types give
// no id.
std::optional<std::string> json_id(Json const* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

// Accepts a lone id as well as an array. Array items without a usable id are dropped one by one,
// and a missing value gives an empty list.
std::vector<std::string> json_ids(Json const* value) {
    std::vector<std::string> out;
    if (value && value->is_array()) {
        for (auto const& item : *value)
            if (auto id = json_id(&item)) out.push_back(std::move(*id));
    } else if (auto id = json_id(value)) {
        out.push_back(std::move(*id));
    }
    return out;
}

// The pointer leads into the object and must not outlive it; parse_lsif uses it only within the
// iteration that parsed the line. A missing key gives null, which json_id and json_ids accept.
Json const* member(Json const& object, char const* key) {
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The local path of a "file:" URL; none for another host or a bad URL.
std::optional<std::string> file_url_path(std::string const& url) {
    // Without the curl library no "file:" URL can be resolved, and document_path then drops the
    // documents that use one.
    auto const* lib = http::curl_library();
    if (!lib) return std::nullopt;
    // The deleter frees the handle on every return, but strings from url_get belong to the caller.
    // Each is copied into a std::string before lib->free releases it.
    std::unique_ptr<CURLU, decltype(lib->url_cleanup)> handle(lib->url(), lib->url_cleanup);
    if (!handle || lib->url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* host = nullptr;
    // An absent or empty host, or localhost in any letter case, means this machine. With another
    // host the path would name a file elsewhere.
    if (lib->url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string const h = to_lower_ascii(host);
        lib->free(host);
        if (!h.empty() && h != "localhost") return std::nullopt;
    }
    char* path = nullptr;
    if (lib->url_get(handle.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path) return std::nullopt;
    std::string out(path);
    lib->free(path);
    return out;
}

}  // namespace

// ---- syntax -------------------------------------------------------------------------------

std::optional<fs::path> find_ctags(fs::path const& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    for (std::string_view name : {"tags", "TAGS", ".tags", ".cache/tags"})
        if (is_file(folder / name)) return folder / name;
    return std::nullopt;
}

// Accepts SCIP and LSIF files too, where find_ctags takes tag files only. The fixed names win over
// the extension scan, which covers just the top folder.
std::optional<fs::path> find_artifact(fs::path const& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    for (std::string_view name : {"tags", "TAGS", ".tags", "index.scip", "index.lsif", "dump.lsif", ".cache/tags",
                                  ".cache/index.scip", ".cache/index.lsif", ".cache/dump.lsif"})
        if (is_file(folder / name)) return folder / name;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto const ext = extension_exact(it->path());
        if (ext && (*ext == "lsif" || *ext == "scip") && is_file(it->path())) found.push_back(it->path());
    }
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified, so the smallest path is taken to get the same answer on each
    // run.
    return *std::min_element(found.begin(), found.end());
}

// Reads the name and file fields of each line and ignores the rest: the fields Widget, src/w.h and
// a search pattern file Widget under src/w.h. Lines with no tab, a blank name or a path
// normalize_rel refuses are skipped without setting the bounded flag.
ParsedTags parse_ctags(std::string_view text) {
    ParsedTags parsed;
    std::size_t counted = 0;
    for (auto line : generic::text_lines(text)) {
        // Blank and header lines count as well. A text of exactly 20000 lines is not marked as
        // bounded; the next line is what sets the flag.
        if (counted >= kMaxTagLines) {
            parsed.bounded = true;
            break;
        }
        ++counted;
        // Metadata lines of a tags file also contain tabs and would otherwise be taken for
        // symbols.
        if (line.empty() || (line.size() >= 6 && line.starts_with("!_TAG_"))) continue;
        auto const tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto const name = trim(line.substr(0, tab));
        if (name.empty()) continue;
        auto rest = line.substr(tab + 1);
        auto const file = rest.substr(0, rest.find('\t'));
        auto path = normalize_rel(file);
        if (!path) continue;
        auto& symbols = parsed.symbols_by_path[*path];
        // True from 64 symbols on. The check precedes the duplicate search, so once a path is full
        // even a repeated name marks the result as bounded.
        if (symbols.size() > kMaxSymbols - 1) {
            parsed.bounded = true;
            continue;
        }
        if (std::find(symbols.begin(), symbols.end(), name) == symbols.end()) symbols.emplace_back(name);
    }
    return parsed;
}

ProviderResult collect_syntax(EvidenceRequest const& request, IsCancelled const& cancelled) {
    auto empty = [](CompletionState completion) {
        ProviderResult result;
        result.provider_id = "syntax";
        result.completion = completion;
        return stamped(std::move(result), CapabilityLevel::Syntax);
    };
    fs::path const root(request.descriptor.workspace_path);
    auto const tags = find_ctags(root);
    if (!tags) return empty(CompletionState::Unsupported);
    std::error_code ec;
    auto const canonical_root = fs::canonical(root, ec);
    // Read through a descriptor whose real path lies inside the workspace.
    auto fd = ec ? UniqueFd() : fingerprint::open_contained(canonical_root, *tags);
    auto bytes = fd ? fingerprint::read_at_most(fd.get(), kMaxTagsBytes) : std::nullopt;
    if (!bytes)
        return stamped(ProviderResult::unavailable("syntax", "the parse artifact could not be read"),
                       CapabilityLevel::Syntax);
    // The extra byte only shows that the file went on. The cut can fall inside a multi-byte
    // character, which is why utf8_lossy runs after it.
    if (bytes->size() > kMaxTagsBytes) bytes->resize(kMaxTagsBytes);
    auto const text = utf8_lossy(*bytes);
    // Cancellation is polled once, before parsing, and gives Partial without candidates.
    if (cancelled && cancelled()) return empty(CompletionState::Partial);
    auto const print = fingerprint::file_fingerprint(tags->string()).value_or("");
    auto const parsed = parse_ctags(text);
    std::set<std::string> changed;
    for (auto const& path : request.changed_paths)
        if (auto normal = relative_only(path)) changed.insert(std::move(*normal));

    auto const scope = project_scope(request);
    std::vector<EvidenceCandidate> candidates;
    std::size_t visited = 0;
    for (auto const& [path, symbols] : parsed.symbols_by_path) {
        // Paths skipped by the filter below count too, so this bounds the paths visited and not
        // the candidates made.
        if (visited++ >= kMaxPaths) break;
        // Outside a rebuild only changed paths pass, so a request with no changed paths yields no
        // candidates here.
        if (!request.rebuild && !changed.contains(path)) continue;
        EvidenceCandidate c;
        auto file = graph::file_node(scope, path, print);
        // The id is copied before the node is moved into the candidate, because the Defines edges
        // still need it. For the same reason each edge below is built before its symbol node is
        // moved.
        auto const file_id = file.id;
        c.nodes.push_back(std::move(file));
        for (auto const& symbol : symbols) {
            auto node = graph::symbol_node(scope, path, symbol, print);
            c.edges.push_back(graph::edge(EdgeKind::Defines, file_id, node.id, scope, 0.8F, "syntax:ctags", print));
            c.nodes.push_back(std::move(node));
        }
        Scope claim_scope = scope;
        claim_scope.paths = {path};
        claim_scope.symbols = symbols;
        auto claim = base_claim(ClaimType::Structure,
                                fmt::format("`{}` defines {} symbol(s) according to the project's ctags artifact: {}.",
                                            path, symbols.size(), join(symbols, ", ")),
                                std::move(claim_scope), Authority::StaticTool, 0.8F, print);
        auto ref = base_ref("ctags", "ctags://" + path, path, print);
        if (!symbols.empty()) ref.symbol = symbols.front();
        claim.evidence_refs.push_back(std::move(ref));
        c.claims.push_back(std::move(claim));
        candidates.push_back(std::move(c));
    }
    // If the artifact's path can't be normalised, the input key is the bare prefix and no source
    // fingerprint is recorded.
    auto const key = normalize_path(root, *tags);
    ProviderResult result;
    result.provider_id = "syntax";
    result.completion = parsed.symbols_by_path.size() > kMaxPaths || parsed.bounded ? CompletionState::Partial
                                                                                     : CompletionState::Complete;
    result.candidates = normalize_candidates(std::move(candidates));
    result.input_keys.push_back("syntax:" + key.value_or(""));
    if (key) result.source_fingerprints.emplace_back(*key, print);
    if (parsed.bounded) result.diagnostics.push_back(ProviderDiagnostic::info("the parse artifact was read up to its bound"));
    return stamped(std::move(result), CapabilityLevel::Syntax);
}

ProviderResult SyntaxProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    return collect_syntax(request, cancelled);
}

// Broader than what collect_syntax can read: a workspace holding only an LSIF file passes here,
// and collect_syntax then answers Unsupported. The registry flag passes without any search.
std::expected<void, std::string> SyntaxProvider::supports(ProjectDescriptor const& descriptor) const {
    if (registry_available_ || find_artifact(fs::path(descriptor.workspace_path))) return {};
    return std::unexpected(std::string("no syntax parser registry or parse artifact is present"));
}

// ---- semantic -----------------------------------------------------------------------------

std::optional<OpenedArtifact> open_contained_artifact(fs::path const& canonical_root, fs::path candidate) {
    // The path travels with its descriptor, so later reads and fstat apply to the file that was
    // opened here even if the name is replaced afterwards.
    auto fd = fingerprint::open_contained(canonical_root, candidate);
    if (!fd) return std::nullopt;
    return OpenedArtifact{std::move(candidate), std::move(fd)};
}

// Among the fixed names SCIP comes before LSIF, and a name that can't be opened inside the root
// falls through to the next. The file type is not tested here; collect_semantic does that on the
// descriptor.
std::optional<OpenedArtifact> find_opened_artifact(fs::path const& root) {
    std::error_code ec;
    auto const canonical = fs::canonical(root, ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
    for (std::string_view name : {"index.scip", ".cache/index.scip", "dump.lsif", ".cache/dump.lsif", "index.lsif",
                                  ".cache/index.lsif"})
        if (auto opened = open_contained_artifact(canonical, root / name)) return opened;
    fs::directory_iterator it(root, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto const ext = extension_exact(it->path());
        if (ext && (*ext == "lsif" || *ext == "scip")) found.push_back(it->path());
    }
    // Sorting makes the choice repeatable. All matches are kept, not just the smallest, because
    // the first may fail to open.
    std::sort(found.begin(), found.end());
    for (auto const& path : found)
        if (auto opened = open_contained_artifact(canonical, path)) return opened;
    return std::nullopt;
}

// Checks containment first by text and then by real location, since a linked directory inside the
// root can lead out of it. The document itself need not exist.
std::optional<std::string> normalize_document_path(fs::path const& root, fs::path const& path) {
    auto const rel = path.lexically_relative(root);
    // With root /w, the path /w/src/a.cc gives src/a.cc, while /x/a.cc gives ../x/a.cc and is
    // refused. The result is empty when just one of the two paths is absolute.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (!path.is_absolute() && root.is_absolute()) return std::nullopt;
    std::error_code ec;
    auto const canonical_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path probe = path;
    // Climbs to the nearest existing ancestor, because canonical fails on a missing path. If
    // /w/gen is gone, /w/gen/a.cc is tried, then /w/gen, then /w, and /w is what gets checked.
    // symlink_status doesn't follow a final link, so a dangling one ends the climb and is refused
    // by canonical instead of being stepped over.
    for (;;) {
        std::error_code status_error;
        (void)fs::symlink_status(probe, status_error);
        if (!status_error) break;
        // Only absence lets the climb go on. After another error, such as denied permission, the
        // real location can't be established, so the path is refused.
        if (status_error != std::errc::no_such_file_or_directory && status_error != std::errc::not_a_directory)
            return std::nullopt;
        if (!probe.has_parent_path() || probe.parent_path() == probe) return std::nullopt;
        probe = probe.parent_path();
    }
    auto const canonical_probe = fs::canonical(probe, ec);
    if (ec || !scanner::path_within(canonical_root, canonical_probe)) return std::nullopt;
    auto const text = rel.generic_string();
    if (!is_valid_utf8(text)) return std::nullopt;
    return normalize_rel(text);
}

// Handles "file:" URLs, refuses other schemes, and takes absolute or workspace-relative paths.
// Each accepted form ends in normalize_document_path, so the link check covers relative paths too.
std::optional<std::string> document_path(std::string_view uri, fs::path const& root) {
    auto const text = std::string(trim(uri));
    if (text.empty()) return std::nullopt;
    if (to_lower_ascii(std::string_view(text).substr(0, 5)) == "file:") {
        auto local = file_url_path(text);
        if (!local) return std::nullopt;
        return normalize_document_path(root, fs::path(*local));
    }
    auto const colon = text.find(':');
    // A colon at index 1 is left to the drive-letter test below. In git:src/a.cc only scheme
    // characters precede the colon, so it is refused; in src/a:b.cc the slash before the colon
    // rules out a scheme and the text goes on as a path.
    if (colon != std::string::npos && colon >= 2 && std::isalpha(static_cast<unsigned char>(text[0]))) {
        bool scheme = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (scheme) return std::nullopt;
    }
    if (text.find("://") != std::string::npos) return std::nullopt;
    if (text.starts_with('/') || (text.size() > 1 && text[1] == ':')) return normalize_document_path(root, fs::path(text));
    auto rel = normalize_rel(text);
    if (!rel) return std::nullopt;
    return normalize_document_path(root, root / *rel);
}

// Returns the last non-blank piece between separators: pkg:src/w:Widget.draw gives draw, and
// pkg/Widget# gives Widget, as nothing follows the "#". If no piece has text, the trimmed
// identifier is returned whole.
std::string short_symbol(std::string_view identifier) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the last character to flush the final piece, which no separator
    // ends.
    for (std::size_t i = 0; i <= identifier.size(); ++i) {
        if (i == identifier.size() || std::string_view("/:.` #").find(identifier[i]) != std::string_view::npos) {
            parts.push_back(identifier.substr(start, i - start));
            start = i + 1;
        }
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!trim(*it).empty()) return std::string(trim(*it));
    return std::string(trim(identifier));
}

// One pass over the lines, then a join of monikers to documents. Say document 1 contains range 4,
// a next edge leads from 4 to 5 and a moniker edge from 5 to 9: 5 inherits the path of 1, and the
// short name of moniker 9 is filed under it. Contains and next edges are resolved as they are
// read, so what they start from must come earlier in the text.
LsifSummary parse_lsif(std::string_view text, fs::path const& root) {
    LsifSummary summary;
    std::unordered_map<std::string, std::string> document_by_id;
    std::unordered_map<std::string, std::string> moniker_by_id;
    std::unordered_map<std::string, std::string> vertex_document;
    std::vector<std::pair<std::string, std::string>> moniker_edges;
    std::set<std::string> identifiers;
    std::size_t number = 0;
    for (auto raw : generic::text_lines(text)) {
        if (number >= kMaxLsifLines) {
            summary.truncated = true;
            break;
        }
        ++number;
        auto const line = trim(raw);
        if (line.empty()) continue;
        // A line that doesn't parse is skipped, so a last line cut off at the byte bound costs
        // only itself.
        auto value = parse_json(line);
        if (!value || !value->is_object()) continue;
        auto const id = json_id(member(*value, "id"));
        auto const* label = member(*value, "label");
        auto const* type = member(*value, "type");
        if (!label || !label->is_string() || !type || !type->is_string()) continue;
        auto const l = label->get<std::string>();
        auto const t = type->get<std::string>();
        if (t == "edge") {
            auto const out_v = json_id(member(*value, "outV"));
            if (l == "contains") {
                if (!out_v) continue;
                auto const doc = document_by_id.find(*out_v);
                // Contains edges that start at a project, or at a document whose path was refused,
                // end here and give their targets no path.
                if (doc == document_by_id.end()) continue;
                for (auto const& in : json_ids(member(*value, "inVs"))) vertex_document[in] = doc->second;
            } else if (l == "next") {
                auto const in_v = json_id(member(*value, "inV"));
                if (!out_v || !in_v) continue;
                auto const doc = vertex_document.find(*out_v);
                if (doc != vertex_document.end()) vertex_document[*in_v] = doc->second;
            } else if (l == "moniker" || l == "textDocument/moniker") {
                auto const in_v = json_id(member(*value, "inV"));
                // Held back until all lines are read, so a moniker edge may come before the
                // vertices and edges it depends on.
                if (out_v && in_v) moniker_edges.emplace_back(*out_v, *in_v);
            }
        } else if (t == "vertex") {
            if (l == "document") {
                auto const* uri = member(*value, "uri");
                if (!uri || !uri->is_string()) continue;
                auto path = document_path(uri->get<std::string>(), root);
                if (!path) continue;
                // Several document vertices may resolve to one path. It is listed once, but each
                // id is still mapped to it below.
                if (std::find(summary.documents.begin(), summary.documents.end(), *path) == summary.documents.end())
                    summary.documents.push_back(*path);
                if (id) document_by_id[*id] = *path;
            } else if (l == "moniker") {
                auto const* identifier = member(*value, "identifier");
                if (!identifier || !identifier->is_string()) continue;
                identifiers.insert(identifier->get<std::string>());
                if (id) moniker_by_id[*id] = identifier->get<std::string>();
            } else if (l == "range") {
                ++summary.range_count;
            }
        }
    }
    for (auto const& [out_v, in_v] : moniker_edges) {
        auto const doc = vertex_document.find(out_v);
        auto const moniker = moniker_by_id.find(in_v);
        if (doc == vertex_document.end() || moniker == moniker_by_id.end()) continue;
        auto& symbols = summary.symbols_by_document[doc->second];
        if (symbols.size() >= kMaxSymbols) {
            summary.truncated = true;
            continue;
        }
        auto symbol = short_symbol(moniker->second);
        if (!symbol.empty() && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
            symbols.push_back(std::move(symbol));
    }
    // Counts distinct full identifiers, including those tied to no document. It can exceed the
    // symbols listed: a.X and b.X count as two, yet both shorten to X.
    summary.moniker_count = identifiers.size();
    return summary;
}

ProviderResult collect_semantic(EvidenceRequest const& request, IsCancelled const& cancelled) {
    auto base = [](CompletionState completion) {
        auto result = stamped(ProviderResult::unsupported("semantic"), CapabilityLevel::Semantic);
        result.completion = completion;
        return result;
    };
    auto unavailable = [](char const* message) {
        return stamped(ProviderResult::unavailable("semantic", message), CapabilityLevel::Semantic);
    };
    fs::path const root(request.descriptor.workspace_path);
    auto artifact = find_opened_artifact(root);
    if (!artifact) return base(CompletionState::Unsupported);
    // The only cancellation check, made before the artifact's content is read; after it the call
    // runs to its end.
    if (cancelled && cancelled()) return base(CompletionState::Partial);
    auto const scope = project_scope(request);
    auto name = normalize_path(root, artifact->path);
    // The code below dereferences name without a test, so it gets a value even where the path
    // can't be normalised: the file name or, failing that, an empty string.
    if (!name) name = artifact->path.has_filename() ? utf8_lossy(artifact->path.filename().string()) : std::string();
    auto artifact_candidate = [&](std::string text, std::string const& print) {
        EvidenceCandidate c;
        auto node = graph::node(NodeKind::Configuration, scope, "semantic:" + *name, *name, 0.9F);
        node.path = *name;
        node.source_fingerprint = print;
        c.nodes.push_back(std::move(node));
        Scope claim_scope = scope;
        claim_scope.paths = {*name};
        auto claim = base_claim(ClaimType::Dependency, std::move(text), std::move(claim_scope), Authority::StaticTool,
                                0.85F, print);
        claim.evidence_refs.push_back(base_ref("lsif", "semantic://" + *name, *name, print));
        c.claims.push_back(std::move(claim));
        return c;
    };
    struct ::stat status {};
    // Asks the open descriptor, not the path. If fstat fails, size and meta carry no information,
    // but both branches below return on !regular before using them.
    bool const regular = ::fstat(artifact->file.get(), &status) == 0 && S_ISREG(status.st_mode);
    auto const size = static_cast<std::uint64_t>(status.st_size);
    auto const meta = fingerprint::metadata_fingerprint(size, fingerprint::mtime_millis(status));

    if (extension_exact(artifact->path) == std::optional<std::string>("scip")) {
        if (!regular) return unavailable("the semantic index artifact could not be fingerprinted");
        std::string print = meta;
        if (size <= kHashLimit) {
            auto bytes = read_from_start(artifact->file.get(), kHashLimit);
            if (!bytes) return unavailable("the semantic index artifact could not be fingerprinted");
            // The file may have grown since fstat. A read longer than the limit shows this, and
            // the metadata fingerprint is kept instead of hashing part of the file.
            print = bytes->size() > kHashLimit ? meta : fingerprint::content_hash(*bytes);
        }
        // Partial from the outset because nothing is decoded. The changed paths play no role for
        // SCIP, so the presence claim is made on incremental requests too.
        auto result = base(CompletionState::Partial);
        result.input_keys = {"semantic:" + *name};
        result.source_fingerprints = {{*name, print}};
        std::vector<EvidenceCandidate> candidates;
        candidates.push_back(artifact_candidate(
            fmt::format("`{}` is a SCIP semantic index of {} bytes. Its presence is recorded; its contents are not "
                        "decoded in this build, so no cross-reference is derived from it.",
                        *name, size),
            print));
        result.candidates = normalize_candidates(std::move(candidates));
        result.diagnostics.push_back(
            ProviderDiagnostic::info("a SCIP artifact is present; only its presence is indexed in this build"));
        return result;
    }

    if (!regular) return unavailable("the semantic index artifact could not be read");
    auto bytes = read_from_start(artifact->file.get(), kMaxLsifBytes);
    if (!bytes) return unavailable("the semantic index artifact could not be read");
    bool const oversize = bytes->size() > kMaxLsifBytes;
    if (oversize) bytes->resize(kMaxLsifBytes);
    // The content is hashed only if the buffer holds the whole file and fstat reported at most 1
    // MiB. A hash of a cut prefix would miss changes behind the cut.
    std::string const print = oversize || size > kHashLimit ? meta : fingerprint::content_hash(*bytes);
    auto const text = utf8_lossy(*bytes);
    auto result = base(CompletionState::Complete);
    result.input_keys = {"semantic:" + *name};
    result.source_fingerprints = {{*name, print}};
    auto const summary = parse_lsif(text, root);
    std::set<std::string> changed;
    for (auto const& path : request.changed_paths)
        if (auto normal = relative_only(path)) changed.insert(std::move(*normal));
    // If no changed path is given, or relative_only refuses them all, the request is treated like
    // a rebuild. collect_syntax yields no candidates in that case.
    bool const whole = request.rebuild || changed.empty();
    std::vector<EvidenceCandidate> candidates;
    std::size_t considered = 0;
    for (auto const& [path, symbols] : summary.symbols_by_document) {
        if (considered++ >= kMaxPaths) break;
        if (!whole && !changed.contains(path)) continue;
        EvidenceCandidate c;
        auto file = graph::file_node(scope, path, print);
        auto const file_id = file.id;
        c.nodes.push_back(std::move(file));
        for (auto const& symbol : symbols) {
            auto node = graph::symbol_node(scope, path, symbol, print);
            c.edges.push_back(graph::edge(EdgeKind::Defines, file_id, node.id, scope, 0.85F, "semantic:lsif_moniker", print));
            c.nodes.push_back(std::move(node));
        }
        Scope claim_scope = scope;
        claim_scope.paths = {path};
        claim_scope.symbols = symbols;
        auto claim = base_claim(ClaimType::Structure,
                                fmt::format("The project's semantic index resolves {} symbol(s) in `{}`: {}.",
                                            symbols.size(), path, join(symbols, ", ")),
                                std::move(claim_scope), Authority::StaticTool, 0.85F, print);
        claim.evidence_refs.push_back(base_ref("lsif", "semantic://" + path, path, print));
        c.claims.push_back(std::move(claim));
        candidates.push_back(std::move(c));
    }
    // The counts describe the entire index, so this claim is left out when only selected paths are
    // refreshed.
    if (whole)
        candidates.push_back(artifact_candidate(
            fmt::format("`{}` is a semantic index covering {} document(s), {} symbol(s), and {} symbol occurrence(s).",
                        *name, summary.documents.size(), summary.moniker_count, summary.range_count),
            print));
    bool const bounded = summary.truncated || oversize;
    result.completion = bounded ? CompletionState::Partial : CompletionState::Complete;
    result.candidates = normalize_candidates(std::move(candidates));
    if (bounded)
        result.diagnostics.push_back(ProviderDiagnostic::info("the semantic index artifact was read up to its bound"));
    return result;
}

ProviderResult SemanticProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    return collect_semantic(request, cancelled);
}

// Opens an artifact just to learn that one is there; collect_semantic searches again. With
// index_available_ set there is no search, so collect_semantic may still answer Unsupported.
std::expected<void, std::string> SemanticProvider::supports(ProjectDescriptor const& descriptor) const {
    if (index_available_ || find_opened_artifact(fs::path(descriptor.workspace_path))) return {};
    return std::unexpected(std::string("no semantic index artifact was found"));
}

}  // namespace ravel::project_context::evidence::index_artifacts
