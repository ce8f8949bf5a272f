#include "team/team_claims.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::team {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// One segment of a glob against one path segment: "*" matches any run of
// characters within the segment.
bool segment_match(std::string_view glob, std::string_view path) {
    std::size_t g = 0, p = 0;
    std::size_t star = kNone, star_path = 0;
    while (p < path.size()) {
        if (g < glob.size() && glob[g] == path[p]) {
            ++g;
            ++p;
        } else if (g < glob.size() && glob[g] == '*') {
            star = g++;
            star_path = p;
        } else if (star != kNone) {
            g = star + 1;
            p = ++star_path;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

// The segment starting at pos of a "/"-joined text, and where the next one
// starts (kNone when it was the last).
std::string_view segment_at(std::string_view text, std::size_t pos, std::size_t& next) {
    std::size_t const end = text.find('/', pos);
    next = end == kNone ? kNone : end + 1;
    return text.substr(pos, end == kNone ? kNone : end - pos);
}

// The rest of a glob from a "**" segment at g on, against the path from p on
// ("/"-joined texts; a position of kNone means no segment is left). The glob
// is read left to right, keeping the set of path positions it may have
// reached so far (ascending, each once): a "**" opens every position from the
// first one on, any other segment moves on each position whose segment it
// matches. Runs of "**" act as one. The work grows with the product of the
// two segment counts, never exponentially.
bool match_from_double_star(std::string_view glob, std::size_t g, std::string_view path, std::size_t p) {
    std::vector<std::size_t> at{p};
    std::vector<std::size_t> next;
    while (g != kNone) {
        std::size_t g_next = kNone;
        std::string_view const gseg = segment_at(glob, g, g_next);
        g = g_next;
        if (gseg == "**") {
            if (g == kNone) return true;
            std::size_t q = at.front();
            at.clear();
            while (q != kNone) {
                at.push_back(q);
                segment_at(path, q, q);
            }
            at.push_back(kNone);
            continue;
        }
        next.clear();
        for (std::size_t const q : at) {
            if (q == kNone) break;
            std::size_t q_next = kNone;
            if (segment_match(gseg, segment_at(path, q, q_next))) next.push_back(q_next);
        }
        if (next.empty()) return false;
        std::swap(at, next);
    }
    return at.back() == kNone;
}

// segments_match over "/"-joined texts without splitting them; a position of
// kNone means no segment is left.
bool match_from(std::string_view glob, std::size_t g, std::string_view path, std::size_t p) {
    while (true) {
        if (g == kNone) return p == kNone;
        std::size_t g_next = kNone;
        std::string_view const gseg = segment_at(glob, g, g_next);
        if (gseg == "**") return g_next == kNone || match_from_double_star(glob, g, path, p);
        if (p == kNone) return false;
        std::size_t p_next = kNone;
        if (!segment_match(gseg, segment_at(path, p, p_next))) return false;
        g = g_next;
        p = p_next;
    }
}

// match_glob for a glob and a path that are both normalised already.
bool match_normalized(std::string_view glob, std::string_view path) {
    if (glob.empty()) return false;
    if (glob.find('*') == kNone) {
        return path == glob || (path.size() > glob.size() && path.starts_with(glob) && path[glob.size()] == '/');
    }
    // Every path a glob matches starts with the glob's text before its first
    // "*", except the directory a trailing "/**" stands for.
    bool const directory_of_rest = glob.ends_with("/**") && path == glob.substr(0, glob.size() - 3);
    if (!path.starts_with(glob.substr(0, glob.find('*')))) return directory_of_rest;
    return match_from(glob, 0, path, 0) || directory_of_rest;
}

// A path that normalisation and resolution would leave as it is: no blanks or
// backslashes, no "/" at either end, no "." or ".." segment.
bool already_resolved(std::string_view path) {
    if (path.empty()) return true;
    auto const edge = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                                          static_cast<unsigned char>(c) >= 0x80; };
    if (edge(path.front()) || edge(path.back())) return false;
    if (path.front() == '/' || path.front() == '.' || path.back() == '/' || path.back() == '.') return false;
    return path.find('\\') == kNone && path.find("/.") == kNone;
}

std::string slashed(std::string_view text) {
    std::string out(trim(text));
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Steps after trimming and slashes: leading "./" and outer "/" removed.
std::string_view strip_rel(std::string_view text) {
    while (text.starts_with("./")) text.remove_prefix(2);
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view PathDecision::name() const {
    switch (kind) {
        case Kind::Owned: return "owned";
        case Kind::OwnedByOther: return "owned_by_other";
        case Kind::Unclaimed: break;
    }
    return "unclaimed";
}

std::string normalize_rel(std::string_view text) {
    std::string const s = slashed(text);
    return std::string(strip_rel(s));
}

std::optional<std::string> resolve_claim_path(std::string_view path) {
    std::string const s = slashed(path);
    if (s.starts_with('/')) return std::nullopt;
    std::string_view const rel = strip_rel(s);
    if (rel.find('.') == kNone) return std::string(rel);
    std::vector<std::string_view> kept;
    for (std::size_t pos = 0; pos != kNone;) {
        std::string_view const seg = segment_at(rel, pos, pos);
        if (seg == ".") continue;
        if (seg == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out;
}

bool segments_match(std::span<std::string_view const> glob, std::span<std::string_view const> path) {
    // Both lists joined with "/" go through the matcher the ledger uses; an
    // empty list is "no segment left".
    auto joined = [](std::span<std::string_view const> segments) {
        std::string out;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i) out += '/';
            out += segments[i];
        }
        return out;
    };
    std::string const g = joined(glob);
    std::string const p = joined(path);
    return match_from(g, glob.empty() ? kNone : 0, p, path.empty() ? kNone : 0);
}

bool match_glob(std::string_view glob, std::string_view path) {
    std::string const g = normalize_rel(glob);
    auto const p = resolve_claim_path(path);
    return p && match_normalized(g, *p);
}

std::vector<std::string> static_prefix_segments(std::string_view glob) {
    std::string const g = normalize_rel(glob);
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos != kNone;) {
        std::string_view const seg = segment_at(g, pos, pos);
        if (seg.find('*') != kNone) break;
        out.emplace_back(seg);
    }
    return out;
}

namespace {

// The static prefix of a glob with letter case folded, as one text: each
// segment followed by "/" (a segment holds no "/"). Two globs may overlap
// exactly when one key starts with the other. Case is folded here on purpose:
// the planner errs towards overlap.
std::string overlap_key(std::string_view glob) {
    std::string key;
    for (auto const& segment : static_prefix_segments(unicode_full_lower(glob))) {
        key += segment;
        key += '/';
    }
    return key;
}

struct KeyedGlob {
    std::string key;
    std::size_t group = 0;
};

// Per glob, a set of groups (bit words, one row per glob).
struct GroupSets {
    std::size_t words = 0;
    std::vector<std::uint64_t> bits;

    bool holds(std::size_t glob, std::size_t group) const {
        return (bits[glob * words + group / 64] >> (group % 64)) & 1U;
    }
};

// For every glob, the groups holding a glob it may overlap (its own group
// included), in one sorted sweep: keys that start with a key follow it
// directly in sorted order, so a stack holds the chain of keys that start the
// current one, with the groups of each entry and of the entries under it;
// the groups of the keys that start with an entry are gathered as it is popped.
GroupSets overlapping_groups(std::vector<KeyedGlob> const& keys, std::size_t groups) {
    GroupSets out;
    out.words = (groups + 63) / 64;
    out.bits.assign(keys.size() * out.words, 0);
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a].key < keys[b].key; });

    struct Entry {
        std::size_t glob;
        std::vector<std::uint64_t> above;  // its group and those of the entries under it
        std::vector<std::uint64_t> below;  // the groups of the keys that start with it
    };
    std::vector<Entry> stack;
    auto pop = [&] {
        Entry entry = std::move(stack.back());
        stack.pop_back();
        std::uint64_t* row = &out.bits[entry.glob * out.words];
        for (std::size_t w = 0; w < out.words; ++w) row[w] = entry.above[w] | entry.below[w];
        if (!stack.empty()) {
            auto& parent = stack.back().below;
            for (std::size_t w = 0; w < out.words; ++w) parent[w] |= entry.below[w];
            std::size_t const group = keys[entry.glob].group;
            parent[group / 64] |= std::uint64_t{1} << (group % 64);
        }
    };
    for (std::size_t const glob : order) {
        std::string const& key = keys[glob].key;
        while (!stack.empty() && !key.starts_with(keys[stack.back().glob].key)) pop();
        Entry entry{glob, stack.empty() ? std::vector<std::uint64_t>(out.words, 0) : stack.back().above,
                    std::vector<std::uint64_t>(out.words, 0)};
        std::size_t const group = keys[glob].group;
        entry.above[group / 64] |= std::uint64_t{1} << (group % 64);
        stack.push_back(std::move(entry));
    }
    while (!stack.empty()) pop();
    return out;
}

}  // namespace

bool globs_may_overlap(std::string_view a, std::string_view b) {
    std::string const ka = overlap_key(a);
    std::string const kb = overlap_key(b);
    return ka.starts_with(kb) || kb.starts_with(ka);
}

std::vector<std::vector<bool>> overlapping_lists(std::span<std::span<std::string const> const> lists) {
    std::vector<KeyedGlob> keys;
    for (std::size_t list = 0; list < lists.size(); ++list) {
        for (auto const& glob : lists[list]) keys.push_back({overlap_key(glob), list});
    }
    GroupSets const sets = overlapping_groups(keys, lists.size());
    std::vector<std::vector<bool>> out(lists.size(), std::vector<bool>(lists.size(), false));
    for (std::size_t k = 0; k < keys.size(); ++k) {
        for (std::size_t other = 0; other < lists.size(); ++other) {
            if (sets.holds(k, other)) out[keys[k].group][other] = true;
        }
    }
    return out;
}

std::size_t count_overlapping(std::span<std::string const> globs, std::span<std::string const> against) {
    if (globs.empty() || against.empty()) return 0;
    std::vector<KeyedGlob> keys;
    keys.reserve(globs.size() + against.size());
    for (auto const& glob : globs) keys.push_back({overlap_key(glob), 0});
    for (auto const& glob : against) keys.push_back({overlap_key(glob), 1});
    GroupSets const sets = overlapping_groups(keys, 2);
    std::size_t count = 0;
    for (std::size_t k = 0; k < globs.size(); ++k) count += sets.holds(k, 1) ? 1 : 0;
    return count;
}

void ClaimsLedger::add_claims(std::string_view task_id, std::string_view session_id,
                              std::span<std::string const> globs) {
    for (auto const& glob : globs) {
        std::string normalized = normalize_rel(glob);
        if (normalized.empty()) continue;
        claims_.push_back({std::string(task_id), std::string(session_id), std::move(normalized)});
    }
}

namespace {

template <class Pred>
std::vector<ActiveClaim> take_claims(std::vector<ActiveClaim>& claims, Pred pred) {
    std::vector<ActiveClaim> taken;
    std::vector<ActiveClaim> kept;
    for (auto& claim : claims) (pred(claim) ? taken : kept).push_back(std::move(claim));
    claims = std::move(kept);
    return taken;
}

}  // namespace

std::vector<ActiveClaim> ClaimsLedger::release_task(std::string_view task_id) {
    return take_claims(claims_, [&](ActiveClaim const& c) { return c.task_id == task_id; });
}

std::vector<ActiveClaim> ClaimsLedger::release_session(std::string_view session_id) {
    return take_claims(claims_, [&](ActiveClaim const& c) { return c.session_id == session_id; });
}

PathDecision ClaimsLedger::decision(std::string_view session_id, std::string_view path) const {
    std::optional<std::string> resolved_storage;
    std::string_view resolved = path;
    if (!already_resolved(path)) {
        resolved_storage = resolve_claim_path(path);
        if (!resolved_storage) return {};
        resolved = *resolved_storage;
    }
    ActiveClaim const* other = nullptr;
    for (auto const& claim : claims_) {
        if (!match_normalized(claim.glob, resolved)) continue;
        if (claim.session_id == session_id) return {PathDecision::Kind::Owned, {}, claim.task_id};
        if (!other) other = &claim;
    }
    if (other) return {PathDecision::Kind::OwnedByOther, other->session_id, other->task_id};
    return {};
}

namespace {

// The remainder of path below base, compared component by component.
std::optional<std::filesystem::path> remainder_under(std::filesystem::path const& base,
                                                     std::filesystem::path const& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // a trailing separator of the workspace
        if (p == path.end() || *p != *b) return std::nullopt;
        ++p;
    }
    std::filesystem::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

}  // namespace

std::string normalize_observed_path(std::string_view workspace_text, std::string_view observed_text) {
    std::filesystem::path const workspace(workspace_text);
    std::filesystem::path const observed(observed_text);
    std::filesystem::path result = observed;
    if (observed.is_absolute()) {
        if (auto rest = remainder_under(workspace.lexically_normal(), observed.lexically_normal())) {
            result = *rest;
        } else {
            std::error_code ec_ws, ec_obs;
            auto const canonical_ws = std::filesystem::canonical(workspace, ec_ws);
            auto const canonical_obs = std::filesystem::weakly_canonical(observed, ec_obs);
            if (!ec_ws && !ec_obs) {
                if (auto rest2 = remainder_under(canonical_ws, canonical_obs)) result = *rest2;
            }
        }
    }
    std::string text = utf8_lossy(result.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view view = text;
    while (view.starts_with("./")) view.remove_prefix(2);
    return std::string(view);
}

}  // namespace ravel::team
