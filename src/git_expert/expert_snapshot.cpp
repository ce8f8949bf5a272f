/*
 * Builds a view of references and stashes by optimistic retry: a change scan, the reads, a second
 * scan, and acceptance only if both scans agree. read_refs hands git's listing to
 * parse_expert_refs, which leaves target_oid empty where the text can't tell the commit; read_refs
 * fills those gaps before the list goes into the snapshot. A failing git read ends the whole call
 * at once through TRY, while a mismatch between the scans starts another attempt.
 */
#include "git_expert/expert_snapshot.h"

#include "core/result.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git_changes/git_answers.h"

namespace ravel::git_expert {

namespace {

struct RefPrefix {
    std::string_view prefix;
    ExpertRefKind kind;
};

// No prefix here starts another, so at most one entry matches a reference. The trailing slash
// belongs to the part cut off: "refs/heads/fix/a" becomes "fix/a".
constexpr RefPrefix kRefPrefixes[] = {
    {"refs/heads/", ExpertRefKind::LocalBranch},
    {"refs/remotes/", ExpertRefKind::RemoteBranch},
    {"refs/tags/", ExpertRefKind::Tag},
};

bool same_picture(GitChangesSnapshot const& a, GitChangesSnapshot const& b) {
    return a.proof == b.proof && a.branch == b.branch;
}

// The references and their commits. Branches and tags on commits are known
// from the listing itself; only a reference on another object (a tag of a
// tree, say) asks git to resolve it.
Outcome<std::vector<ExpertRefEntry>> read_refs(Path const& project) {
    constexpr std::string_view kListFailed = "Couldn't list repository refs.";
    // The %00 separators can't occur inside a reference name. The third field is filled only for
    // annotated tags, whose own object id differs from the id they point at.
    auto listing = TRY(git_changes::answered(
        git::read_git_output(project, {"for-each-ref", "--sort=refname",
                                       "--format=%(refname)%00%(objectname)%00%(*objectname)%00%(objecttype)",
                                       "refs/heads", "refs/remotes", "refs/tags"}),
        kListFailed));
    auto refs = parse_expert_refs(listing);
    for (auto& ref : refs) {
        // Skipping resolved entries saves one git query for each of them.
        if (!ref.target_oid.empty()) continue;
        // A reference on no commit is its own target.
        auto commit = TRY(git_changes::answered(git_changes::read_commit_of(project, ref.full_ref), kListFailed));
        ref.target_oid = commit ? *commit : ref.ref_oid;
    }
    return refs;
}

}  // namespace

std::vector<ExpertRefEntry> parse_expert_refs(std::string_view output) {
    std::vector<ExpertRefEntry> out;
    for (auto line : git::split_lines(output)) {
        auto fields = git::split_fields(line, '\0');
        if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) continue;
        std::string_view const full = fields[0];
        RefPrefix const* match = nullptr;
        for (auto const& p : kRefPrefixes)
            if (full.starts_with(p.prefix)) match = &p;
        if (!match) continue;
        std::string_view const name = full.substr(match->prefix.size());
        // A symbolic "refs/remotes/origin/HEAD" would repeat another branch. The kind is tested
        // too, so a local branch named "x/HEAD" stays.
        if (match->kind == ExpertRefKind::RemoteBranch && name.ends_with("/HEAD")) continue;

        ExpertRefEntry e;
        e.kind = match->kind;
        e.name = std::string(name);
        e.full_ref = std::string(full);
        e.ref_oid = std::string(fields[1]);
        std::string_view const peeled = fields.size() > 2 ? fields[2] : std::string_view();
        std::string_view const type = fields.size() > 3 ? fields[3] : std::string_view();
        // The peeled id wins because an annotated tag has type "tag", not "commit". A lightweight
        // tag on a commit has no peeled id and takes its own ref_oid.
        if (!peeled.empty())
            e.target_oid = std::string(peeled);
        else if (type == "commit")
            e.target_oid = e.ref_oid;
        out.push_back(std::move(e));
    }
    return out;
}

Outcome<GitExpertSnapshot> get_git_expert_snapshot(Path const& project, SnapshotProbe const& probe) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto first = TRY(snapshot(project));
        auto refs = TRY(read_refs(project));
        auto stashes = TRY(list_stashes_impl(project));
        if (probe) probe(attempt);
        auto second = TRY(snapshot(project));
        // The references and stashes of this attempt are dropped too, since they may mix two
        // states.
        if (!same_picture(first, second)) continue;
        GitExpertSnapshot out;
        out.captured_at = now_millis();
        out.branch = std::move(second.branch);
        out.head_sha = std::move(second.head_sha);
        out.proof = std::move(second.proof);
        out.refs = std::move(refs);
        out.stashes = std::move(stashes);
        return out;
    }
    return std::unexpected(error(GitErrorKind::StalePreview,
                                 "The repository kept changing while expert Git state was loading. Wait for the "
                                 "current writer, then refresh.",
                                 "repository proof changed during three snapshot attempts"));
}

}  // namespace ravel::git_expert
