// The commits the application writes with commit-tree (the handover note,
// the handover merge, a merge resolution, a source repair, a merge with no
// conflict) are signed exactly where the git command they stand for signs,
// checked against twin repositories that plain git changes: same files and
// dates, and one fixed signature, so equal commits have equal ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "git_write/merge.h"
#include "handover/artifact_commit.h"
#include "handover/guarded_merge.h"
#include "handover/merge_resolution.h"
#include "handover/merge_resolution_state.h"
#include "support/fake_signer.h"
#include "support/git_repo.h"
#include "support/private_write_folders.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using handover::MergeResolutionPhase;
using handover::ResolutionExpectation;

// One twin: the repository, the checkout the commit is made in (the
// project, or the session's linked worktree) and the reviewed facts.
struct SigningScene {
    fs::path project;
    fs::path checkout;
    std::string head;    ///< the reviewed HEAD of the checkout
    std::string tree;    ///< the reviewed tree (working tree, resolution or repair)
    std::string source;  ///< the source tip
    std::string base;    ///< the base head
    std::string note;    ///< the handover note's path, once the application saved it
    std::optional<handover::MergeResolutionState> prepared;
};

// The application's write: the new commit, or its error.
using WrittenCommit = std::expected<std::string, git::GitOpError>;

struct CommitWriter {
    char const* name;
    std::string ref;             ///< the ref the commit lands on
    std::string failure;         ///< the message of a commit that could not be made
    std::function<void(fs::path const& folder, SigningScene& scene)> make;
    std::function<WrittenCommit(SigningScene& scene)> app;
    std::function<GitOutcome(SigningScene const& scene)> plain;  ///< plain git's equivalent in the twin
    std::function<void(SigningScene const& scene)> left_as_before;  ///< what a failed write must leave
};

GitRepo checkout_repo(fs::path const& p) { return GitRepo(p, false); }

std::string written_error(WrittenCommit const& w) { return w ? std::string() : w.error().message + " / " + w.error().raw; }

// The project on main and the branch feature checked out in a linked
// worktree beside it, each with one commit since their fork.
void linked_feature_scene(fs::path const& folder, SigningScene& s, std::string const& source_file) {
    GitRepo repo(folder / "project");
    repo.write("a.txt", "a\n");
    repo.write("c.txt", "base\n");
    repo.commit_all("first");
    repo.git({"branch", "feature"});
    repo.git({"worktree", "add", "-q", (folder / "source").string(), "feature"});
    GitRepo source = checkout_repo(folder / "source");
    source.write(source_file, "source\n");
    s.source = source.commit_all("source");
    repo.write("m.txt", "main\n");
    s.base = repo.commit_all("base");
    s.project = repo.path();
    s.checkout = source.path();
}

std::vector<CommitWriter> commit_writers() {
    std::string const note_markdown = "# Goal\nCarry on.\n";
    return {
        {"the handover note's commit on the session branch", "refs/heads/session",
         "Couldn't create the reviewed handover commit. No branch was changed.",
         [](fs::path const& folder, SigningScene& s) {
             GitRepo repo(folder / "project");
             repo.write("a.txt", "a\n");
             repo.commit_all("first");
             repo.git({"switch", "-q", "-c", "session"});
             s.project = s.checkout = repo.path();
             s.head = repo.git({"rev-parse", "HEAD"});
             s.tree = repo.git({"rev-parse", "HEAD^{tree}"});
         },
         [note_markdown](SigningScene& s) -> WrittenCommit {
             auto saved = handover::commit_handover_artifact_unlocked(s.checkout, "session", s.head, s.tree,
                                                                      note_markdown);
             if (!saved) return std::unexpected(saved.error());
             s.note = saved->relative_path;
             return saved->commit_sha;
         },
         [note_markdown](SigningScene const& s) {
             // git commit of the same note at the same path.
             std::string const note = s.note.empty() ? ".ravelthorn/handovers/note.md" : s.note;
             GitRepo twin = checkout_repo(s.checkout);
             twin.write(note, note_markdown);
             twin.git({"add", "--", note});
             return twin.try_git({"commit", "-q", "-m", "handover: continue from session"});
         },
         [](SigningScene const& s) {
             // The note went with the commit that was not made.
             auto const folder = s.checkout / ".ravelthorn" / "handovers";
             EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
             EXPECT_EQ(checkout_repo(s.checkout).git({"status", "--porcelain"}), "");
         }},
        {"the handover merge's commit on the base branch", "refs/heads/main",
         "Git could not create the immutable handover merge commit. No branch was changed.",
         [](fs::path const& folder, SigningScene& s) { linked_feature_scene(folder, s, "b.txt"); },
         [](SigningScene& s) -> WrittenCommit {
             auto merged = handover::merge_handover_guarded_inner(s.project, "feature", s.source, "main", s.base);
             if (!merged) return std::unexpected(merged.error());
             return merged->post_merge_head;
         },
         [](SigningScene const& s) {
             return checkout_repo(s.project).try_git({"merge", "-q", "--no-ff", "-m", "Merge handover feature into main", "feature"});
         },
         [](SigningScene const& s) { EXPECT_EQ(checkout_repo(s.project).git({"status", "--porcelain"}), ""); }},
        {"a merge resolution's commit on the source branch", "refs/heads/feature",
         "Git could not create the verified merge resolution commit.",
         [](fs::path const& folder, SigningScene& s) {
             linked_feature_scene(folder, s, "s.txt");
             s.head = s.source;
         },
         [](SigningScene& s) -> WrittenCommit {
             ResolutionExpectation const e{"feature", s.source, "main", s.base};
             auto done = handover::finalize_merge_resolution_inner(s.checkout, e, s.tree, "Merge main into feature");
             if (!done) return std::unexpected(done.error());
             return done->source_head;
         },
         [](SigningScene const& s) { return checkout_repo(s.checkout).try_git({"commit", "-q", "-m", "Merge main into feature"}); },
         [](SigningScene const& s) {
             // The prepared merge stays for the user to finish.
             EXPECT_EQ(checkout_repo(s.checkout).try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code, 0);
             EXPECT_EQ(checkout_repo(s.checkout).git({"write-tree"}), s.tree);
         }},
        {"a source repair's commit on the source branch", "refs/heads/feature",
         "Git could not create the verified source repair commit.",
         [](fs::path const& folder, SigningScene& s) {
             linked_feature_scene(folder, s, "s.txt");
             GitRepo source = checkout_repo(s.checkout);
             source.write("m.txt", "<<<<<<< ours\nsource\n=======\nmain\n>>>>>>> theirs\n");
             s.source = s.head = source.commit_all("half resolved");
             source.write("m.txt", "repaired\n");
             source.git({"add", "m.txt"});
             s.tree = source.git({"write-tree"});
         },
         [](SigningScene& s) -> WrittenCommit {
             ResolutionExpectation const e{"feature", s.source, "main", s.base};
             auto repaired = handover::finalize_source_repair_inner(s.checkout, e, s.tree, "Repair markers");
             if (!repaired) return std::unexpected(repaired.error());
             return repaired->source_head;
         },
         [](SigningScene const& s) { return checkout_repo(s.checkout).try_git({"commit", "-q", "-m", "Repair markers"}); },
         [](SigningScene const& s) { EXPECT_EQ(checkout_repo(s.checkout).git({"write-tree"}), s.tree); }},
        {"a merge with no conflict, made off the checkout", "refs/heads/main",
         "Couldn't bring in \"topic\". The destination was restored; nothing was committed.",
         [](fs::path const& folder, SigningScene& s) {
             GitRepo repo(folder / "project");
             repo.write("a.txt", "a\n");
             s.base = repo.commit_all("first");
             repo.git({"switch", "-q", "-c", "topic"});
             repo.write("b.txt", "b\n");
             s.source = repo.commit_all("topic");
             repo.git({"switch", "-q", "main"});
             s.project = s.checkout = repo.path();
         },
         [](SigningScene& s) -> WrittenCommit {
             auto merged = git_write::merge_branch(s.project, {"topic", "main", s.source, s.base, std::nullopt});
             if (!merged) return std::unexpected(merged.error());
             return merged->new_sha.value_or("");
         },
         [](SigningScene const& s) { return checkout_repo(s.project).try_git({"merge", "-q", "--no-ff", "refs/heads/topic"}); },
         [](SigningScene const& s) { EXPECT_EQ(checkout_repo(s.project).git({"status", "--porcelain"}), ""); }},
    };
}

// The merge a resolution finishes: started in the source worktree by the
// application in one twin and by plain git in the other, before the
// configuration under test applies (git merge reads it too).
void prepare_resolution_twins(CommitWriter const& w, SigningScene& app, SigningScene& twin) {
    if (std::string(w.name).find("merge resolution") == std::string::npos) return;
    auto prepared =
        handover::prepare_merge_resolution_inner(app.checkout, ResolutionExpectation{"feature", app.source, "main", app.base});
    ASSERT_TRUE(prepared) << prepared.error().message << " / " << prepared.error().raw;
    ASSERT_EQ(prepared->phase, MergeResolutionPhase::ReadyToFinalize);
    ASSERT_TRUE(prepared->resolution_tree_sha);
    app.tree = *prepared->resolution_tree_sha;
    checkout_repo(twin.checkout).git({"merge", "-q", "--no-ff", "--no-commit", twin.base});
    twin.tree = checkout_repo(twin.checkout).git({"write-tree"});
    ASSERT_EQ(twin.tree, app.tree);
}

struct SigningConfig {
    char const* name;
    std::vector<std::pair<std::string, std::string>> config;
    bool commits;  ///< git commits (signed or not)
    bool signs;
};

struct CommitSigning : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir.path()};
    ScopedEnv env;
    fs::path signer = write_fake_signer(dir / "tools" / "sign.sh", FakeSigner::Fixed);
    fs::path failing = write_fake_signer(dir / "tools" / "fail.sh", FakeSigner::Failing);

    void SetUp() override {
        isolate_git_config();
        env.set("GIT_AUTHOR_DATE", "2024-05-01T10:00:00Z")
            .set("GIT_COMMITTER_DATE", "2024-05-01T10:00:00Z")
            .set("RAVELTHORN_HOME", (dir / "rh").string());
    }
};

// Each writer under each signing configuration, beside plain git's twin: a
// commit is made exactly where git makes one, signed exactly where git signs
// (the same commit, to the byte), and where git makes none the application
// makes none either, moves no ref and leaves what it found.
TEST_F(CommitSigning, EveryCommitIsSignedWhereGitWouldSignIt) {
    std::vector<SigningConfig> const signings = {
        {"signing switched on", {{"commit.gpgsign", "true"}, {"gpg.program", signer.string()}}, true, true},
        {"signing switched off", {{"commit.gpgsign", "false"}, {"gpg.program", failing.string()}}, true, false},
        {"signing never mentioned", {}, true, false},
        {"signing asked for with a number", {{"commit.gpgsign", "1"}, {"gpg.program", signer.string()}}, true, true},
        {"a signing program that fails", {{"commit.gpgsign", "true"}, {"gpg.program", failing.string()}}, false,
         false},
        {"signing asked for in words git does not read", {{"commit.gpgsign", "perhaps"}}, false, false},
    };
    int n = 0;
    for (auto const& w : commit_writers()) {
        for (auto const& signing : signings) {
            SCOPED_TRACE(std::string(w.name) + ", " + signing.name);
            fs::path const folder = dir / ("case" + std::to_string(n++));
            SigningScene app;
            SigningScene twin;
            w.make(folder / "app", app);
            w.make(folder / "git", twin);
            prepare_resolution_twins(w, app, twin);
            if (HasFatalFailure()) return;
            for (SigningScene const* s : {&app, &twin})
                for (auto const& [key, value] : signing.config) checkout_repo(s->project).git({"config", key, value});
            std::string const before = checkout_repo(app.checkout).git({"rev-parse", w.ref});

            auto written = w.app(app);
            twin.note = app.note;
            auto const plain = w.plain(twin);
            EXPECT_EQ(plain.code == 0, signing.commits) << plain.err;
            if (!signing.commits) {
                if (written) {
                    ADD_FAILURE() << "committed " << *written;
                    continue;
                }
                EXPECT_EQ(written.error().message, w.failure) << written.error().raw;
                EXPECT_EQ(checkout_repo(app.checkout).git({"rev-parse", w.ref}), before);
                w.left_as_before(app);
                continue;
            }
            if (!written) {
                ADD_FAILURE() << written_error(written);
                continue;
            }
            EXPECT_EQ(*written, checkout_repo(twin.checkout).git({"rev-parse", w.ref}));
            EXPECT_EQ(checkout_repo(app.checkout).git({"rev-parse", w.ref}), *written);
            std::string const object = checkout_repo(app.checkout).git({"cat-file", "commit", *written});
            EXPECT_EQ(object.find("\ngpgsig -----BEGIN PGP SIGNATURE-----") != std::string::npos, signing.signs)
                << object;
        }
    }
}

}  // namespace
}  // namespace ravel::test
