/*
 * Reconciles newly arrived claims with stored ones that have the same type, paths and symbols.
 * Incoming claims define the groups, matching stored claims join them, and each group is settled
 * by first dropping superseded members and then marking those that still contradict each other.
 * The result holds changed or new claims and the ids of beaten stored ones; stored claims that
 * need no change are not reported. Members are copies, so the inputs stay untouched.
 */
#include "project_context/evidence/conflicts.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"

namespace ravel::project_context::conflicts {

namespace {

struct Member {
    Claim claim;
    bool incoming;
};

// Takes its own copy to sort, so the order in which a scope lists its items does not affect the
// key.
std::string sorted_joined(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return join(items, ",");
}

bool texts_differ(Claim const& a, Claim const& b) {
    return to_lower_ascii(trim(a.claim_text)) != to_lower_ascii(trim(b.claim_text));
}

// Two claims contradict only if exactly one is negative and their texts differ beyond ASCII case
// and outer whitespace; two positive claims never do.
bool opposed(Claim const& a, Claim const& b) {
    return texts_differ(a, b) && a.negative_knowledge != b.negative_knowledge;
}

bool workspace_scoped(Claim const& claim) {
    return claim.scope.workspace_key && !claim.scope.workspace_key->empty();
}

// Whether b supersedes a.
bool supersedes(Claim const& b, Claim const& a) {
    if (b.id == a.id || !opposed(a, b)) return false;
    auto const ab = authority_number(b.authority), aa = authority_number(a.authority);
    // Equal authority needs a strictly newer claim, while higher authority also wins a tie in
    // time. A newer claim of lower authority wins by neither rule.
    if (ab >= aa && b.updated_at > a.updated_at) return true;
    if (ab > aa && b.updated_at >= a.updated_at) return true;
    // A workspace claim beats one without a workspace regardless of authority and age.
    return workspace_scoped(b) && !workspace_scoped(a);
}

bool by_id(Claim const& a, Claim const& b) { return a.id < b.id; }

}  // namespace

// The workspace is not part of the key, so workspace and general claims can meet in one group. The
// null characters keep the three parts apart.
std::string conflict_key(Claim const& claim) {
    std::string key(claim_type_name(claim.claim_type));
    key += '\0';
    key += sorted_joined(claim.scope.paths);
    key += '\0';
    key += sorted_joined(claim.scope.symbols);
    return key;
}

Resolution resolve(std::vector<Claim> const& stored, std::vector<Claim> const& incoming) {
    Resolution out;
    if (incoming.empty()) return out;
    std::unordered_set<std::string> incoming_ids;
    for (auto const& claim : incoming) incoming_ids.insert(claim.id);

    std::unordered_map<std::string, std::size_t> group_of;
    std::vector<std::vector<Member>> groups;
    for (auto const& claim : incoming) {
        // The candidate index equals the position the new group takes, so the map and the vector
        // must grow together.
        auto [it, fresh] = group_of.try_emplace(conflict_key(claim), groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back({claim, true});
    }
    for (auto const& claim : stored) {
        // An incoming claim replaces the stored one with its id, which must not be compared with
        // its own successor.
        if (incoming_ids.contains(claim.id) || claim.status == ClaimStatus::Invalidated) continue;
        auto const it = group_of.find(conflict_key(claim));
        if (it != group_of.end()) groups[it->second].push_back({claim, false});
    }

    std::set<std::string> superseded;
    for (auto& members : groups) {
        std::sort(members.begin(), members.end(), [](Member const& a, Member const& b) {
            auto const na = authority_number(a.claim.authority), nb = authority_number(b.claim.authority);
            if (na != nb) return na > nb;
            if (a.claim.updated_at != b.claim.updated_at) return a.claim.updated_at > b.claim.updated_at;
            return a.claim.id < b.claim.id;
        });
        // Pointers into members stay valid because the vector is neither resized nor reordered
        // from here on.
        std::vector<Member*> retained;
        for (auto& a : members) {
            // Compares against the whole group, so a claim that is itself beaten can still beat
            // another.
            bool const beaten = std::any_of(members.begin(), members.end(),
                                            [&](Member const& b) { return supersedes(b.claim, a.claim); });
            if (!beaten) retained.push_back(&a);
            else if (!a.incoming) superseded.insert(a.claim.id);
        }
        // Ids are gathered in a separate pass because the next loop moves claims out.
        std::vector<std::vector<std::string>> opponents(retained.size());
        for (std::size_t i = 0; i < retained.size(); ++i)
            for (std::size_t j = i + 1; j < retained.size(); ++j)
                if (opposed(retained[i]->claim, retained[j]->claim)) {
                    opponents[i].push_back(retained[j]->claim.id);
                    opponents[j].push_back(retained[i]->claim.id);
                }
        for (std::size_t i = 0; i < retained.size(); ++i) {
            auto& member = *retained[i];
            auto& ids = opponents[i];
            if (!ids.empty()) {
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                member.claim.status = ClaimStatus::Conflicted;
                // Earlier entries are kept and only missing ids are added.
                for (auto const& id : ids)
                    if (std::find(member.claim.invalidated_by.begin(), member.claim.invalidated_by.end(), id) ==
                        member.claim.invalidated_by.end())
                        member.claim.invalidated_by.push_back(id);
                out.conflicted.push_back(std::move(member.claim));
            } else if (member.incoming) {
                out.current.push_back(std::move(member.claim));
            } else if (member.claim.status == ClaimStatus::Conflicted) {
                // A stored conflict whose opponents are all gone or beaten is reopened as
                // provisional, and its old opponent list is cleared.
                member.claim.status = ClaimStatus::Provisional;
                member.claim.invalidated_by.clear();
                out.current.push_back(std::move(member.claim));
            }
        }
    }
    std::sort(out.current.begin(), out.current.end(), by_id);
    std::sort(out.conflicted.begin(), out.conflicted.end(), by_id);
    out.superseded.assign(superseded.begin(), superseded.end());
    return out;
}

}  // namespace ravel::project_context::conflicts
