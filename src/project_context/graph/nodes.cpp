/*
 * Makes graph nodes and edges whose ids depend only on what they describe. node_id and edge_id
 * hash their parts through short_digest_id, so building the same thing again gives the same id.
 * Fingerprints, confidence and timestamps stay out of the hash and can change without giving a new
 * id. Nodes come first, since an edge is built from the ids of its two ends.
 */
#include "project_context/graph/nodes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "project_context/graph/edges.h"

namespace ravel::project_context::graph {

namespace {

// "prefix" and the first 16 hex digits of SHA-256 over the parts, each
// followed by one zero byte.
std::string short_digest_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    unsigned char const zero = 0;
    for (auto part : parts) {
        EVP_DigestUpdate(ctx, part.data(), part.size());
        // The zero byte marks where a part ends; without it ("ab", "c") and ("a", "bc") would give
        // one id. An empty part still adds its zero.
        EVP_DigestUpdate(ctx, &zero, 1);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &len);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(prefix);
    // Eight of the 32 digest bytes, two digits each, give 16 characters; a first byte of 0x3F adds
    // "3f".
    for (std::size_t i = 0; i < 8; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0xF];
    }
    return id;
}

float clamp_unit(float value) { return std::clamp(value, 0.0F, 1.0F); }

// "src/main.rs" gives "main.rs". A path without a slash is returned whole, and one that ends in a
// slash gives an empty label.
std::string last_segment(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Node make_node(NodeKind kind, Scope const& scope, std::string_view key) {
    Node n;
    n.kind = kind;
    n.scope = scope;
    std::optional<std::string_view> workspace;
    if (scope.workspace_key) workspace = *scope.workspace_key;
    n.id = node_id(kind, scope.project_key, workspace, key);
    n.updated_at = now_iso();
    return n;
}

}  // namespace

std::string node_id(NodeKind kind, std::string_view project_key, std::optional<std::string_view> workspace_key,
                    std::string_view key) {
    // No workspace key and an empty one hash alike, so both name the project-wide node.
    return short_digest_id("n-", {node_kind_str(kind), project_key, workspace_key.value_or(""), key});
}

std::string edge_id(EdgeKind kind, std::string_view from_id, std::string_view to_id) {
    return short_digest_id("e-", {edge_kind_str(kind), from_id, to_id});
}

Node node(NodeKind kind, Scope const& scope, std::string_view key, std::string_view label, float confidence) {
    Node n = make_node(kind, scope, key);
    n.label = std::string(label);
    n.confidence = clamp_unit(confidence);
    return n;
}

Node file_node(Scope const& scope, std::string_view path, std::string_view source_fingerprint) {
    Node n = make_node(NodeKind::File, scope, path);
    n.label = last_segment(path);
    n.path = std::string(path);
    n.confidence = 1.0F;
    n.source_fingerprint = std::string(source_fingerprint);
    return n;
}

Node directory_node(Scope const& scope, std::string_view path) {
    Node n = make_node(NodeKind::Directory, scope, path);
    n.label = last_segment(path);
    n.path = std::string(path);
    n.confidence = 1.0F;
    return n;
}

Node symbol_node(Scope const& scope, std::string_view path, std::string_view symbol,
                 std::string_view source_fingerprint) {
    // The joined key keeps the symbols of one file apart: "src/a.rs" and "run" give
    // "src/a.rs#run".
    std::string key = std::string(path) + "#" + std::string(symbol);
    Node n = make_node(NodeKind::Symbol, scope, key);
    n.label = std::string(symbol);
    n.path = std::string(path);
    n.symbol = std::string(symbol);
    n.confidence = 0.9F;
    n.source_fingerprint = std::string(source_fingerprint);
    return n;
}

Edge edge(EdgeKind kind, std::string_view from_id, std::string_view to_id, Scope const& scope, float confidence,
          std::string_view provenance, std::string_view source_fingerprint) {
    Edge e;
    e.kind = kind;
    e.from_id = std::string(from_id);
    e.to_id = std::string(to_id);
    // The ends are hashed in the order given. For a symmetric kind the caller has to apply
    // canonical_direction first, or A to B and B to A get different ids.
    e.id = edge_id(kind, from_id, to_id);
    e.scope = scope;
    e.confidence = clamp_unit(confidence);
    // Blank text is replaced after trimming, so neither this field nor the fingerprint is left
    // empty.
    auto p = trim(provenance);
    e.provenance = p.empty() ? "unknown:unspecified" : std::string(p);
    auto f = trim(source_fingerprint);
    e.source_fingerprint = f.empty() ? "unknown" : std::string(f);
    e.updated_at = now_iso();
    return e;
}

std::pair<std::string, std::string> canonical_direction(EdgeKind kind, std::string_view first,
                                                        std::string_view second) {
    bool const symmetric = kind == EdgeKind::CoChangesWith || kind == EdgeKind::RelatedTo;
    // For ends "n-b" and "n-a" a symmetric kind gives ("n-a", "n-b"); equal ends and other kinds
    // keep their order.
    if (symmetric && second < first) return {std::string(second), std::string(first)};
    return {std::string(first), std::string(second)};
}

}  // namespace ravel::project_context::graph
