/*
 * Creates, deletes and pushes tags through the expert functions and checks the outcome with plain
 * git commands or a fresh read of the tag. Changes take a proof of the repository state, and
 * deleting or pushing also takes the tag entry as it was last read, so a test can alter the
 * repository in between and expect a refusal. Refusals are compared by their exact message.
 */
#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/tags.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct TagsTest : test::ExpertFixture {
    ExpertRefTarget commit(std::string const& oid) { return {ExpertRefKind::Commit, oid, oid}; }
    // The lookup can fail or find nothing. Either case is recorded as a test failure and yields an
    // empty entry, so the caller goes on without dereferencing a missing value.
    GitTagEntry tag(std::string const& name) {
        auto found = find_tag(path, name);
        EXPECT_TRUE(found && *found) << name;
        return found && *found ? **found : GitTagEntry{};
    }
};

TEST_F(TagsTest, CreatedTagsAreReadBackAndAnnotatedOnesAreNeverSigned) {
    repo.git({"config", "tag.gpgSign", "true"});  // would fail without a key
    std::string const first = head();
    repo.git({"update-ref", "refs/remotes/origin/main", first});
    repo.write("b.txt", "b\n");
    std::string const second = repo.commit_all("second");

    // A blank annotation counts as none for a lightweight tag, while real text such as "note" is
    // refused in CreationRefusals.
    auto light = create_git_tag(path, "v1", {ExpertRefKind::RemoteBranch, "origin/main", first},
                                GitTagKind::Lightweight, "   ", proof(), allow());
    ASSERT_TRUE(light) << light.error().message;
    EXPECT_EQ(light->message, "Created tag 'v1' at " + first.substr(0, 10) + ".");
    EXPECT_EQ(light->tag->target_oid, first);
    // A lightweight tag has no object of its own, so its ref holds the commit id itself. For the
    // annotated tag below the two ids differ, because the ref holds the tag object.
    EXPECT_EQ(light->tag->ref_oid, first);
    EXPECT_FALSE(light->tag->message);

    // The proof returned by the first creation is handed straight to the second, so a chain of
    // writes needs no fresh read in between.
    auto annotated = create_git_tag(path, "v2", commit(second), GitTagKind::Annotated, " Release two \n", light->proof,
                                    allow());
    ASSERT_TRUE(annotated) << annotated.error().message << " " << annotated.error().raw;
    EXPECT_EQ(annotated->tag->kind, GitTagKind::Annotated);
    EXPECT_EQ(annotated->tag->target_oid, second);
    EXPECT_NE(annotated->tag->ref_oid, second);
    EXPECT_EQ(annotated->tag->message, "Release two");
    EXPECT_EQ(annotated->tag->tagger, "Test Author");
    EXPECT_TRUE(annotated->tag->timestamp);

    auto list = list_git_tags(path);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->tags, (std::vector<GitTagEntry>{*light->tag, *annotated->tag}));
    // Nothing changed since the second creation, so the listing must arrive at the same proof.
    EXPECT_EQ(list->proof, annotated->proof);
}

TEST_F(TagsTest, CreationRefusals) {
    std::string const id = head();
    struct Case {
        std::string name;
        GitTagKind kind;
        std::optional<std::string> annotation;
        std::string message;
    };
    repo.git({"tag", "taken"});
    // The name "blank" can appear twice because a refused creation leaves no tag behind; the final
    // listing confirms that only "taken" exists.
    for (auto const& c : std::vector<Case>{
             {"-f", GitTagKind::Lightweight, std::nullopt, "The tag name is invalid."},
             {"a..b", GitTagKind::Lightweight, std::nullopt, "The tag name is invalid."},
             {"taken", GitTagKind::Lightweight, std::nullopt, "Tag 'taken' already exists."},
             {"blank", GitTagKind::Annotated, "   ", "The tag annotation is empty or too long."},
             {"blank", GitTagKind::Annotated, std::nullopt, "The tag annotation is empty or too long."},
             {"noted", GitTagKind::Lightweight, "note", "A lightweight tag cannot include an annotation."},
         }) {
        auto e = error_of(create_git_tag(path, c.name, commit(id), c.kind, c.annotation, proof(), allow()));
        EXPECT_EQ(e.message, c.message) << c.name;
    }
    EXPECT_EQ(error_of(create_git_tag(path, "-f", commit(id), GitTagKind::Lightweight, std::nullopt, proof(), allow())).raw,
              "-f");
    EXPECT_EQ(repo.git({"tag", "--list"}), "taken");
}

TEST_F(TagsTest, TagsOnOtherObjectsDesignateThemselves) {
    std::string const blob = repo.git({"rev-parse", "HEAD:a.txt"});
    repo.git({"tag", "blobtag", blob});
    auto entry = tag("blobtag");
    // A blob leads to no commit, so both ids stay the blob's own.
    EXPECT_EQ(entry.ref_oid, blob);
    EXPECT_EQ(entry.target_oid, blob);
}

TEST_F(TagsTest, DeletionRemovesOnlyTheReviewedTag) {
    repo.git({"tag", "v1"});
    // This entry holds the first commit's id. After the forced move v1 names the second commit, so
    // the entry no longer matches and the tag must survive.
    auto reviewed = tag("v1");
    repo.write("b.txt", "b\n");
    repo.commit_all("second");
    repo.git({"tag", "-f", "v1"});  // re-pointed by someone else
    auto moved = error_of(delete_git_tag(path, reviewed, proof(), allow()));
    EXPECT_EQ(moved.message, "The selected tag changed after it was reviewed. Refresh Git and try again.");
    EXPECT_EQ(repo.git({"tag", "--list"}), "v1");

    // Freshly read, so its ids are current; only the full ref disagrees with the name v1.
    auto forged = tag("v1");
    forged.full_ref = "refs/tags/other";
    EXPECT_EQ(error_of(delete_git_tag(path, forged, proof(), allow())).message, "The selected tag identity is invalid.");

    auto deleted = delete_git_tag(path, tag("v1"), proof(), allow());
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(deleted->message, "Deleted local tag 'v1'.");
    EXPECT_FALSE(deleted->tag);
    EXPECT_EQ(repo.git({"tag", "--list"}), "");
}

TEST_F(TagsTest, PushingPublishesTheReviewedTagObject) {
    auto bare = add_origin();
    repo.git({"tag", "-a", "-m", "release", "v1"});
    auto entry = tag("v1");
    auto remote_proof = remote_list_consistent(path).value().proof;
    auto pushed = push_git_tag(path, "origin", entry, remote_proof, allow());
    ASSERT_TRUE(pushed) << pushed.error().message << " " << pushed.error().raw;
    EXPECT_EQ(pushed->message, "Pushed tag 'v1' to 'origin'.");
    // Asking for the ref without peeling gives the id of the tag object, which shows that the
    // annotation was pushed and not just the commit.
    EXPECT_EQ(test::run_git_in(bare, {"rev-parse", "refs/tags/v1"}).out, entry.ref_oid + "\n");

    // The remote holds another object under the same name: git refuses.
    repo.git({"tag", "-d", "v1"});
    // The new commit gives the recreated v1 a different object from the one the remote already
    // holds.
    repo.write("b.txt", "b\n");
    repo.commit_all("second");
    repo.git({"tag", "v1"});
    auto clash = error_of(push_git_tag(path, "origin", tag("v1"), remote_list_consistent(path).value().proof, allow()));
    EXPECT_EQ(clash.message, "Couldn't push tag 'v1' to remote 'origin'.");
    EXPECT_NE(clash.raw.find("rejected"), std::string::npos) << clash.raw;

    // Tag and proof are both current here, which leaves the unknown remote name as the only reason
    // to refuse.
    auto gone = error_of(
        push_git_tag(path, "upstream", tag("v1"), remote_list_consistent(path).value().proof, allow()));
    EXPECT_EQ(gone.kind, GitErrorKind::NoRemote);
    EXPECT_EQ(gone.message, "Remote 'upstream' is no longer configured.");
}

}  // namespace
}  // namespace ravel::git_expert
