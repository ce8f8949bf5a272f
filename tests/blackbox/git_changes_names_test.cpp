// File names that are not UTF-8 in the Changes panel: listed with U+FFFD in
// place of each ill-formed sequence, counted by their bytes, and staged,
// committed, diffed, staged by hunk and discarded as the very path git listed.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The three bytes are U+FFFD in UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Builds a name as the panel shows it, with one replacement between the two parts: shown("caf",
// ".txt") stands for "caf\xe9.txt" and just as well for "caf\xe8.txt".
std::string shown(std::string_view before, std::string_view after) {
    return std::string(before) + kReplacement + std::string(after);
}

// The names of a NUL-separated git listing.
std::vector<std::string> listed(std::string const& z) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < z.size()) {
        auto nul = z.find('\0', start);
        // A last name without a closing NUL runs to the end of the text. The next start then lies
        // past the end, which stops the loop.
        if (nul == std::string::npos) nul = z.size();
        // Empty pieces are dropped, so an empty listing gives no names rather than one empty name.
        if (nul > start) out.push_back(z.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

struct GitChangesNamesBlackBox : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }

    // Sorted, so the tests don't depend on the order of the listing. Names that read the same are
    // kept as separate entries, which the counts of twins rely on.
    static std::vector<std::string> paths_of(Json const& snapshot) {
        std::vector<std::string> out;
        for (auto const& f : snapshot["files"]) out.push_back(f["path"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Listing and status count: three untracked names, two of which read the
// same once decoded; then the same beside a staged deletion and addition
// (the status view's second way of counting).
TEST_F(GitChangesNamesBlackBox, ListingShowsReplacementAndCountsBytes) {
    // The committed file is there so that the second case below has something to delete.
    auto repo = committed_repo(dir / "repo", "gone.txt", "gone\n");
    // The byte ff never occurs in UTF-8, and e9 or e8 would need continuation bytes where a '.'
    // follows, so each name holds one ill-formed sequence. The '.' also ends the hex escape in the
    // literal.
    repo.write("solo-\xff.txt", "x\n");
    repo.write("caf\xe9.txt", "x\n");
    repo.write("caf\xe8.txt", "x\n");
    Harness h(options());
    std::string const path = repo.path().string();

    auto changes = h.call("get_git_changes", {{"projectPath", path}});
    ASSERT_TRUE(changes.contains("ok")) << changes.dump();
    EXPECT_EQ(changes["ok"]["untrackedCount"], 3);
    EXPECT_EQ(paths_of(changes["ok"]),
              (std::vector<std::string>{shown("caf", ".txt"), shown("caf", ".txt"), shown("solo-", ".txt")}));

    // The cases share one repository and build on each other, so their order matters. The first
    // counts the 3 untracked files; the second adds the deleted gone.txt and the new
    // "caf\xe7.txt", which makes 5.
    struct Case {
        char const* name;
        bool stage_rename_shape;
        int expected;
    } const cases[] = {
        {"untracked only", false, 3},
        {"with a staged deletion and addition", true, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stage_rename_shape) {
            repo.git({"rm", "-q", "gone.txt"});
            // This is a third name that reads like the two untracked ones, so a count made by
            // shown names would come out too low.
            repo.write("caf\xe7.txt", "new\n");
            repo.git({"add", "--", "caf\xe7.txt"});
        }
        auto status = h.call("get_git_status", {{"projectPath", path}});
        ASSERT_TRUE(status.contains("ok")) << status.dump();
        EXPECT_EQ(status["ok"]["uncommitted_changes"], c.expected);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The panel's writes act on the path git listed: stage and commit of an
// untracked name; the diff, a hunk staged, unstaged again and discarded of a
// tracked one; the delete of an untracked one. Two names that read the same
// are refused for that path alone, with nothing changed.
TEST_F(GitChangesNamesBlackBox, WritesActOnTheListedBytes) {
    // The tracked file differs from its commit, which gives the diff and the hunk something to
    // work on. The rest are untracked, and the two "caf" names are the twins that read the same.
    auto repo = committed_repo(dir / "repo", "tracked-\xfe.txt", "one\n");
    repo.write("tracked-\xfe.txt", "two\n");
    repo.write("solo-\xff.txt", "solo\n");
    repo.write("doomed-\xfd.txt", "doomed\n");
    repo.write("caf\xe9.txt", "e\n");
    repo.write("caf\xe8.txt", "e\n");
    Harness h(options());
    std::string const path = repo.path().string();
    // Writes change the state a proof describes, so it is fetched anew for the calls that need one
    // instead of being kept.
    auto proof = [&] { return h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"]; };

    // The shown name fits two files, so the application can't tell which is meant and refuses. The
    // empty index listing shows that neither was staged.
    auto twins = h.call("stage_git_paths",
                        {{"projectPath", path}, {"paths", {shown("caf", ".txt")}}, {"expectedProof", proof()}});
    ASSERT_TRUE(twins.contains("err")) << twins.dump();
    EXPECT_EQ(twins["err"]["kind"], "invalidName");
    EXPECT_EQ(twins["err"]["files"], Json::array({shown("caf", ".txt")}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");

    // The twins are still there, yet they don't stand in the way of a name that is unambiguous.
    auto staged = h.call("stage_git_paths",
                         {{"projectPath", path}, {"paths", {shown("solo-", ".txt")}}, {"expectedProof", proof()}});
    ASSERT_EQ(staged["ok"]["message"], "Staged 1 file.") << staged.dump();
    // With -z git prints the raw bytes; without it such a name would come quoted and escaped, and
    // the comparison with the real name would fail.
    EXPECT_EQ(listed(repo.git({"diff", "--cached", "--name-only", "-z"})), std::vector<std::string>{"solo-\xff.txt"});

    // The commit is tied to the head and the index tree, so both are read after the staging, which
    // changed the tree.
    auto after = proof();
    auto commit = h.call("commit_staged", {{"projectPath", path}, {"message", "solo"}, {"amend", false},
                                           {"expectedHeadSha", after["headSha"]},
                                           {"expectedIndexTreeSha", after["indexTreeSha"]}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    // The file ends with a newline but the expected text doesn't, since the helper hands back
    // git's output without it.
    EXPECT_EQ(repo.git({"show", "HEAD:solo-\xff.txt"}), "solo");

    auto diff = h.call("get_git_change_diff",
                       {{"projectPath", path}, {"path", shown("tracked-", ".txt")}, {"area", "unstaged"}});
    ASSERT_TRUE(diff.contains("ok")) << diff.dump();
    ASSERT_EQ(diff["ok"]["hunks"].size(), 1u);
    EXPECT_NE(diff["ok"]["hunks"][0]["content"].get<std::string>().find("+two"), std::string::npos);
    // The hunk is named by the id from the diff and goes with that diff's own proof, so the two
    // belong to the same state.
    auto hunk = h.call("stage_git_hunk", {{"projectPath", path}, {"path", shown("tracked-", ".txt")},
                                          {"hunkId", diff["ok"]["hunks"][0]["id"]},
                                          {"expectedProof", diff["ok"]["proof"]}});
    ASSERT_TRUE(hunk.contains("ok")) << hunk.dump();
    // A path after a bare colon names the version in the index, so this shows what was staged and
    // not what lies in the work tree.
    EXPECT_EQ(repo.git({"show", ":tracked-\xfe.txt"}), "two");
    // Unstaging takes the index back to the committed "one" and leaves the work tree at "two",
    // which gives the discard below something to undo.
    auto unstaged = h.call("unstage_git_paths", {{"projectPath", path}, {"paths", {shown("tracked-", ".txt")}},
                                                 {"expectedProof", proof()}});
    ASSERT_EQ(unstaged["ok"]["message"], "Unstaged 1 file.") << unstaged.dump();
    EXPECT_EQ(repo.git({"show", ":tracked-\xfe.txt"}), "one");

    // The file is tracked, so discarding restores it from git and needs neither the confirmation
    // nor the target identity used for deleting.
    auto restored = h.call("discard_git_path", {{"projectPath", path}, {"path", shown("tracked-", ".txt")},
                                                {"confirmedUntrackedDelete", false}, {"expectedProof", proof()},
                                                {"expectedTargetIdentity", nullptr}});
    ASSERT_TRUE(restored.contains("ok")) << restored.dump();
    EXPECT_EQ(read_text(repo.path() / "tracked-\xfe.txt"), "one\n");

    // Deleting an untracked file can't be undone through git, so it goes in two steps: the preview
    // names the exact target, and the deletion hands that identity back with an explicit
    // confirmation.
    auto preview = h.call("discard_git_path_preview", {{"projectPath", path}, {"path", shown("doomed-", ".txt")}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    auto deleted = h.call("discard_git_path", {{"projectPath", path}, {"path", shown("doomed-", ".txt")},
                                               {"confirmedUntrackedDelete", true},
                                               {"expectedProof", preview["ok"]["proof"]},
                                               {"expectedTargetIdentity", preview["ok"]["targetIdentity"]}});
    ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "doomed-\xfd.txt"));
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "caf\xe9.txt"));
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "caf\xe8.txt"));

    // The solo file is committed, the tracked one restored and the doomed one deleted, so only the
    // twins remain.
    auto left = h.call("get_git_changes", {{"projectPath", path}});
    EXPECT_EQ(paths_of(left["ok"]), (std::vector<std::string>{shown("caf", ".txt"), shown("caf", ".txt")}))
        << left.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A conflicted file whose name is near the longest a name may be (254 bytes)
// shows each of its versions as plain git shows them.
TEST_F(GitChangesNamesBlackBox, AConflictedFileWithANameNearTheLongestShowsItsVersions) {
    GitRepo repo(dir / "repo");
    // File names on common Linux file systems may have up to 255 bytes. This one is plain ASCII,
    // so its length is the only thing tested.
    std::string const name(254, 'c');
    content_conflict(repo, name);
    // Stages 1, 2 and 3 of a conflicted path are the base, ours and theirs. The closing "--" marks
    // the argument as a revision, so git need not test it as a file name, which ":3:" and 254
    // bytes, 257 in all, would be too long for. The newline cut from the output is put back.
    auto const by_git = [&](int stage) {
        return repo.git({"show", ":" + std::to_string(stage) + ":" + name, "--"}) + "\n";
    };
    // The expected values come from git itself, so one of them is checked against a known text
    // first; otherwise a broken setup could go unnoticed.
    ASSERT_EQ(by_git(3), "theirs\n");
    Harness h(options());
    std::string const path = repo.path().string();
    auto const state = h.call("get_merge_conflict_state", {{"projectPath", path}});
    ASSERT_EQ(state["ok"]["conflictedFiles"], Json::array({name})) << state.dump();
    // The proof comes from the conflict state read just above, which ties the versions to that
    // same state.
    auto const versions = h.call("conflict_file_versions", {{"projectPath", path}, {"file", name},
                                                            {"expectedProof", state["ok"]["proof"]}});
    ASSERT_TRUE(versions.contains("ok")) << versions.dump();
    EXPECT_EQ(versions["ok"]["base"], by_git(1));
    EXPECT_EQ(versions["ok"]["ours"], by_git(2));
    EXPECT_EQ(versions["ok"]["theirs"], by_git(3));
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
