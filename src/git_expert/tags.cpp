/*
 * Lists, creates, deletes and pushes the tags of a repository by running git and parsing its
 * output. Lookups by name go through the full listing, so the checks before and after a write see
 * a tag in the same form as the panel does. Each write takes the mutation lock first, then checks
 * the proof the caller holds, and only then runs git. It reads the outcome back before it reports
 * success, and its reply carries a proof from a fresh snapshot.
 */
#include "git_expert/tags.h"

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git_changes/git_answers.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/network.h"

namespace ravel::git_expert {

namespace {

constexpr std::size_t kTagLimit = 500;
constexpr std::string_view kTagPrefix = "refs/tags/";

std::optional<std::string> non_empty(std::string_view text) {
    auto t = trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The current tag when it equals the reviewed one in every field.
Outcome<GitTagEntry> verify_tag_entry(Path const& project, GitTagEntry const& expected) {
    // The lookup below goes by name alone, so the two fields must agree first: name "v1" is
    // accepted only with "refs/tags/v1".
    if (expected.full_ref != std::string(kTagPrefix) + expected.name)
        return std::unexpected(
            error(GitErrorKind::InvalidName, "The selected tag identity is invalid.", expected.full_ref));
    auto current = TRY(find_tag(project, expected.name));
    if (!current || !(*current == expected)) return std::unexpected(stale_error("selected tag"));
    return std::move(*current);
}

}  // namespace

Outcome<std::vector<GitTagEntry>> list_tags_impl(Path const& project) {
    constexpr std::string_view kListFailed = "Couldn't list repository tags.";
    // Each line holds seven fields split by NUL, which cannot occur in a ref name or a subject.
    // The third, the peeled id, is filled only for a tag object.
    auto const listing = TRY(git_changes::answered(
        git::read_git_text(project, {"for-each-ref", "--sort=refname",
                                     "--format=%(refname)%00%(objectname)%00%(*objectname)%00%(objecttype)%00%("
                                     "contents:subject)%00%(taggername)%00%(taggerdate:iso-strict)",
                                     "refs/tags"}),
        kListFailed));
    auto lines = git::split_lines(listing);
    // The lines are sorted by ref name, so the cut keeps the first 500 in that order, not the
    // newest. Lines skipped below still count towards the limit.
    if (lines.size() > kTagLimit) lines.resize(kTagLimit);
    std::vector<GitTagEntry> out;
    for (auto line : lines) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto f = git::split_fields(line, '\0');
        // A malformed line is dropped without failing the listing.
        if (f.size() < 7 || !f[0].starts_with(kTagPrefix) || f[0].size() == kTagPrefix.size() || f[1].empty()) continue;
        GitTagEntry e;
        e.full_ref = std::string(f[0]);
        e.name = e.full_ref.substr(kTagPrefix.size());
        e.ref_oid = std::string(f[1]);
        e.kind = f[3] == "tag" ? GitTagKind::Annotated : GitTagKind::Lightweight;
        // For an annotated tag ref_oid is the tag object and target_oid what it points to. Other
        // tags leave this field empty and need a lookup each, and one failed lookup fails the
        // whole listing.
        if (!f[2].empty()) {
            e.target_oid = std::string(f[2]);
        } else {
            // A tag on no commit is its own target.
            auto commit = TRY(git_changes::answered(git_changes::read_commit_of(project, e.full_ref), kListFailed));
            e.target_oid = commit.value_or(e.ref_oid);
        }
        // For a lightweight tag git would give the subject of the commit here, which is not a
        // message of the tag.
        if (e.kind == GitTagKind::Annotated) e.message = non_empty(f[4]);
        e.tagger = non_empty(f[5]);
        e.timestamp = non_empty(f[6]);
        out.push_back(std::move(e));
    }
    return out;
}

Outcome<std::optional<GitTagEntry>> find_tag(Path const& project, std::string const& name) {
    std::string const full = std::string(kTagPrefix) + name;
    // A malformed name is an error, while a valid name without a tag yields an empty optional.
    TRY_VOID(validate_ref_name(project, full, "tag"));
    auto tags = TRY(list_tags_impl(project));
    for (auto& t : tags)
        if (t.full_ref == full) return std::optional(std::move(t));
    return std::optional<GitTagEntry>();
}

Outcome<GitTagList> list_git_tags(Path const& project) {
    // Equal proofs before and after the listing show that the tags belong to the state returned
    // with them. A change in between discards that attempt, and after three the caller gets the
    // stale error.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto first = TRY(snapshot(project));
        auto tags = TRY(list_tags_impl(project));
        auto second = TRY(snapshot(project));
        if (first.proof == second.proof) return GitTagList{std::move(tags), second.proof};
    }
    return std::unexpected(stale_error("repository state"));
}

Outcome<GitTagMutationResult> create_git_tag(Path const& project, std::string const& name,
                                             ExpertRefTarget const& target, GitTagKind kind,
                                             std::optional<std::string> const& annotation,
                                             GitStateProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_state(project, expected));
    // The name is passed to git bare, where "-d" would be read as an option. The check of the full
    // ref cannot catch this, as "refs/tags/-d" does not start with a dash.
    if (name.starts_with('-')) return std::unexpected(error(GitErrorKind::InvalidName, "The tag name is invalid.", name));
    std::string const full = std::string(kTagPrefix) + name;
    TRY_VOID(validate_ref_name(project, full, "tag"));
    if (TRY(find_tag(project, name)))
        return std::unexpected(error(GitErrorKind::BranchExists, fmt::format("Tag '{}' already exists.", name), full));
    // Resolved once, so the tag is created on the same id that the result is compared with
    // afterwards.
    auto const oid = TRY(resolve_target(project, target));

    git::GitRun run;
    if (kind == GitTagKind::Annotated) {
        auto text = TRY(validate_message(annotation.value_or(""), "tag annotation", false));
        run = git::run_git_full(project, {"-c", "tag.gpgSign=false", "tag", "-a", "-m", text, name, oid});
    } else {
        // An annotation of blanks alone counts as none and is ignored.
        if (annotation && !trim(*annotation).empty())
            return std::unexpected(error(GitErrorKind::InvalidName, "A lightweight tag cannot include an annotation.",
                                         "annotation supplied for lightweight tag"));
        // tag.gpgSign would turn even a lightweight tag into a signed one.
        run = git::run_git_full(project, {"-c", "tag.gpgSign=false", "tag", name, oid});
    }
    if (!run.success)
        return std::unexpected(
            error(GitErrorKind::Unknown, fmt::format("Couldn't create tag '{}'.", name), run.stderr_text));

    auto created = TRY(find_tag(project, name));
    if (!created)
        return std::unexpected(
            error(GitErrorKind::Unknown, "Git reported success but the new tag is unavailable.", "created tag not found"));
    // target_oid is already peeled for an annotated tag, so one comparison serves both kinds. On a
    // mismatch the tag stays in place for the user to inspect.
    if (created->target_oid != oid || created->kind != kind)
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "A Git hook changed the reviewed tag. Inspect the tag before continuing.",
                                     fmt::format("expected target {}, found {}", oid, created->target_oid)));
    auto fresh = TRY(snapshot(project));
    return GitTagMutationResult{fmt::format("Created tag '{}' at {}.", name, oid.substr(0, 10)), std::move(created),
                                fresh.proof};
}

Outcome<GitTagMutationResult> delete_git_tag(Path const& project, GitTagEntry const& expected_tag,
                                             GitStateProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_state(project, expected));
    auto const current = TRY(verify_tag_entry(project, expected_tag));
    // Given the old id, git deletes the ref only while it still holds that id, which covers a
    // change since the check above. It must be ref_oid: for an annotated tag the ref holds the tag
    // object, not its target.
    auto run = git::run_git_full(project, {"update-ref", "-d", current.full_ref, current.ref_oid});
    if (!run.success)
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "The selected tag changed before it could be removed. Refresh tags and try again.",
                                     run.stderr_text));
    if (TRY(find_tag(project, current.name))) return std::unexpected(stale_error("selected tag"));
    auto fresh = TRY(snapshot(project));
    return GitTagMutationResult{fmt::format("Deleted local tag '{}'.", current.name), std::nullopt, fresh.proof};
}

Outcome<GitTagMutationResult> push_git_tag(Path const& project, std::string const& remote_name,
                                           GitTagEntry const& expected_tag, RemoteConfigProof const& expected,
                                           WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    // This proof covers the remote configuration, so the tag itself is compared separately below.
    TRY(verify_remote_proof(project, expected));
    TRY(require_existing_remote(project, remote_name));
    auto entry = TRY(verify_tag_entry(project, expected_tag));
    // Full refs on both sides keep a branch of the same name out of it. Without a leading plus,
    // git refuses to replace a different tag on the remote.
    auto pushed = run_network(project, {"push", remote_name, entry.full_ref + ":" + entry.full_ref});
    if (!pushed.success)
        return std::unexpected(
            network_error(fmt::format("Couldn't push tag '{}' to remote '{}'.", entry.name, remote_name),
                          redact_text(pushed.stderr_text)));
    auto listed = TRY(read_remote(project, {"ls-remote", "--tags", remote_name, entry.full_ref},
                                  fmt::format("Git pushed tag '{}' to '{}', but the remote could not be asked for it "
                                              "afterwards.",
                                              entry.name, remote_name)));
    auto words = split_words(listed);
    // A line of ls-remote starts with the object id, which for an annotated tag is that of the tag
    // object, hence ref_oid. Empty output means the remote does not list the tag.
    if (words.empty() || words[0] != entry.ref_oid)
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "The tag push completed, but the remote did not report the reviewed tag object. "
                                     "Refresh before retrying.",
                                     ""));
    auto fresh = TRY(snapshot(project));
    // Braced initialisers are evaluated left to right, so the message reads the name before the
    // entry is moved from. Keep this order.
    return GitTagMutationResult{fmt::format("Pushed tag '{}' to '{}'.", entry.name, remote_name), std::move(entry),
                                fresh.proof};
}

}  // namespace ravel::git_expert
