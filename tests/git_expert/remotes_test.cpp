#include <fmt/format.h>
#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/remotes.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/killed_write.h"
#include "support/warning_capture.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct RemotesTest : test::ExpertFixture {
    RemoteConfigProof listed() {
        auto list = remote_list_consistent(path);
        EXPECT_TRUE(list) << (list ? "" : list.error().message);
        return list ? list->proof : RemoteConfigProof{};
    }
    std::string config(std::string const& key) { return repo.try_git({"config", "--get-all", key}).out; }
};

TEST(RemoteTexts, RedactionMasksOnlyUserInformationAfterAScheme) {
    struct Case {
        std::string in, out;
    };
    for (auto const& c : std::vector<Case>{
             {"https://user:token@host/repo.git", "https://***@host/repo.git"},
             {"fatal: HTTPS://tok@h/x and ssh://git@h2/y failed", "fatal: HTTPS://***@h/x and ssh://***@h2/y failed"},
             {"git@github.com:owner/repo.git", "git@github.com:owner/repo.git"},
             {"https://host/path@v1", "https://host/path@v1"},
             {"", ""},
         })
        EXPECT_EQ(redact_text(c.in), c.out);
}

TEST(RemoteTexts, UrlValidation) {
    struct Case {
        std::string url;
        bool ok;
    };
    for (auto const& c : std::vector<Case>{
             {"  https://h/x  ", true},
             {std::string(4096, 'u'), true},
             {std::string(4097, 'u'), false},
             {"", false},
             {"   ", false},
             {"-uhttps://h", false},
             {"https://h/\tx", false},
             {"https://h/\x7fx", false},
             {"https://h/\xc2\x85x", false},
             {"https://h/\xc3\xa9", true},
         }) {
        SCOPED_TRACE(c.url.size());
        auto r = validate_remote_url(c.url, "push URL");
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().message, "The push URL is invalid.");
            EXPECT_EQ(r.error().raw, "remote URL is empty, too long, option-like, or contains control characters");
        }
    }
}

TEST_F(RemotesTest, RemoteNames) {
    for (auto const& bad : {std::string(), std::string("-o"), std::string(" o"), std::string("a..b"),
                            std::string("a\x01"), std::string(256, 'r'), std::string("with space")}) {
        auto e = error_of(validate_remote_name(path, bad));
        EXPECT_EQ(e.message, "The remote name is invalid.") << bad;
    }
    EXPECT_TRUE(validate_remote_name(path, "origin/mirror"));
    EXPECT_TRUE(validate_remote_name(path, std::string(255, 'r')));
}

TEST_F(RemotesTest, ListingRedactsUrlsAndTheProofCoversTheWholeLocalConfiguration) {
    auto empty = remote_list_consistent(path);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->remotes.empty());
    EXPECT_EQ(empty->proof.branch, "main");
    EXPECT_FALSE(empty->proof.upstream);
    EXPECT_EQ(empty->proof.config_sha256.size(), 64u);

    repo.git({"remote", "add", "zeta", "https://user:secret@example.com/z.git"});
    repo.git({"remote", "add", "alpha", "https://example.com/a.git"});
    repo.git({"config", "remote.alpha.pushurl", "ssh://deploy:pw@example.com/a.git"});
    repo.git({"config", "remote.bare.fetch", "+refs/heads/*:refs/remotes/bare/*"});
    auto list = remote_list_consistent(path);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->remotes.size(), 3u);
    EXPECT_EQ(list->remotes[0], (GitRemoteEntry{"alpha", "https://example.com/a.git", "ssh://***@example.com/a.git",
                                                {"+refs/heads/*:refs/remotes/alpha/*"}, {}}));
    EXPECT_EQ(list->remotes[1].name, "bare");
    EXPECT_EQ(list->remotes[1].fetch_refspecs, std::vector<std::string>{"+refs/heads/*:refs/remotes/bare/*"});
    EXPECT_EQ(list->remotes[2].fetch_url, "https://***@example.com/z.git");
    EXPECT_EQ(list->remotes[2].push_url, "https://***@example.com/z.git");

    // Any change of the local configuration, even an unrelated key, is a new proof.
    auto const before = list->proof;
    repo.git({"config", "user.unrelated", "x"});
    auto after = listed();
    EXPECT_NE(after.config_sha256, before.config_sha256);
    EXPECT_EQ(error_of(remove_git_remote(path, "zeta", before, allow())).message,
              "The remote configuration changed after it was reviewed. Refresh Git and try again.");
    EXPECT_TRUE(remove_git_remote(path, "zeta", after, allow()));
}

TEST_F(RemotesTest, AddUpdateAndRemove) {
    auto added = add_git_remote(path, "up", " https://me:pw@example.com/up.git ", std::nullopt, listed(), allow());
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->message, "Added remote 'up'.");
    ASSERT_TRUE(added->remote);
    EXPECT_EQ(added->remote->fetch_url, "https://***@example.com/up.git");
    EXPECT_EQ(config("remote.up.url"), "https://me:pw@example.com/up.git\n");
    EXPECT_EQ(added->proof, listed());

    auto exists = error_of(add_git_remote(path, "up", "https://other", std::nullopt, added->proof, allow()));
    EXPECT_EQ(exists.kind, GitErrorKind::BranchExists);
    EXPECT_EQ(exists.message, "Remote 'up' already exists.");
    EXPECT_EQ(config("remote.up.url"), "https://me:pw@example.com/up.git\n");

    // Sent back as listed: the stored URL keeps its credentials.
    auto same = update_git_remote(path, "up", added->remote->fetch_url, std::nullopt, added->proof, allow());
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(same->message, "Updated remote 'up'.");
    EXPECT_EQ(config("remote.up.url"), "https://me:pw@example.com/up.git\n");

    auto pushed = update_git_remote(path, "up", added->remote->fetch_url, "https://example.com/push.git",
                                    same->proof, allow());
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->remote->push_url, "https://example.com/push.git");
    EXPECT_EQ(config("remote.up.url"), "https://me:pw@example.com/up.git\n");

    auto invalid = error_of(update_git_remote(path, "up", "-bad", std::nullopt, pushed->proof, allow()));
    EXPECT_EQ(invalid.message, "The fetch URL is invalid.");
    EXPECT_EQ(config("remote.up.pushurl"), "https://example.com/push.git\n");

    auto moved = update_git_remote(path, "up", "https://example.com/new.git", std::nullopt, pushed->proof, allow());
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(config("remote.up.url"), "https://example.com/new.git\n");
    EXPECT_EQ(config("remote.up.pushurl"), "");  // no push URL given: the explicit one is cleared

    auto missing = error_of(update_git_remote(path, "nope", "x", std::nullopt, moved->proof, allow()));
    EXPECT_EQ(missing.kind, GitErrorKind::NoRemote);
    EXPECT_EQ(missing.message, "Remote 'nope' is no longer configured.");

    auto removed = remove_git_remote(path, "up", moved->proof, allow());
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->message, "Removed remote 'up'.");
    EXPECT_FALSE(removed->remote);
    EXPECT_EQ(repo.git({"remote"}), "");
}

TEST_F(RemotesTest, AFailedPushUrlStepLeavesTheUrlsAsTheyWere) {
    repo.git({"remote", "add", "up", "https://example.com/up.git"});
    repo.git({"config", "remote.up.pushurl", "https://example.com/old-push.git"});
    auto proof = listed();
    test::write_text(path / ".git" / "config.lock", "");  // another writer holds the configuration
    auto failed = error_of(update_git_remote(path, "up", "https://example.com/up.git",
                                             "https://example.com/new-push.git", proof, allow()));
    std::filesystem::remove(path / ".git" / "config.lock");
    EXPECT_EQ(failed.kind, GitErrorKind::Unknown);
    EXPECT_EQ(failed.message, "Couldn't update the remote push URL.");
    EXPECT_EQ(config("remote.up.url"), "https://example.com/up.git\n");
    EXPECT_EQ(config("remote.up.pushurl"), "https://example.com/old-push.git\n");
}

TEST_F(RemotesTest, RestoringAKeyPutsBackExactlyTheSavedValues) {
    struct Case {
        std::vector<std::string> saved;
        std::string after;
    };
    Case const cases[] = {
        {{}, ""},  // the key is removed entirely
        {{"https://example.com/one.git"}, "https://example.com/one.git\n"},
        {{"b", "a", "b"}, "b\na\nb\n"},  // order and repeats kept
    };
    for (auto const& c : cases) {
        repo.git({"config", "--replace-all", "remote.r.pushurl", "current"});
        EXPECT_EQ(restore_config_values(path, "remote.r.pushurl", c.saved), std::nullopt);
        EXPECT_EQ(config("remote.r.pushurl"), c.after);
    }
    // A key that is not set is put back as nothing without a failure.
    EXPECT_EQ(restore_config_values(path, "remote.unset.pushurl", {}), std::nullopt);
}

TEST_F(RemotesTest, ARestoreGitRefusesSaysWhatItCouldNotPutBack) {
    repo.git({"config", "--replace-all", "remote.r.pushurl", "current"});
    test::write_text(path / ".git" / "config.lock", "");  // another writer holds the configuration
    auto const failed = restore_config_values(path, "remote.r.pushurl", {"saved"});
    std::filesystem::remove(path / ".git" / "config.lock");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("remote.r.pushurl could not be put back ("), std::string::npos) << *failed;
    EXPECT_EQ(config("remote.r.pushurl"), "current\n");
}

TEST_F(RemotesTest, TheProofNamesTheBranchAndItsUpstreamAsTheyAre) {
    add_origin();
    auto untracked = listed();
    EXPECT_EQ(untracked.branch, "main");
    EXPECT_EQ(untracked.upstream, std::nullopt);

    // Another tool sets the upstream: the proof read before it is stale.
    repo.git({"branch", "-q", "--set-upstream-to=origin/main", "main"});
    auto tracking = listed();
    EXPECT_EQ(tracking.upstream, "origin/main");
    EXPECT_EQ(error_of(verify_remote_proof(path, untracked)).message,
              "The remote configuration changed after it was reviewed. Refresh Git and try again.");
    EXPECT_TRUE(verify_remote_proof(path, tracking));

    repo.git({"switch", "-q", "--detach"});
    auto detached = listed();
    EXPECT_EQ(detached.branch, std::nullopt);
    EXPECT_EQ(detached.upstream, std::nullopt);
}

// Killed between adding a remote and setting its push URL: the next start
// removes the remote, which would push to its fetch URL; a remote added
// without a push URL is whole once added.
TEST_F(RemotesTest, AnAdditionKilledBeforeItsPushUrlIsTakenBackAtTheNextStart) {
    struct Case {
        char const* name;
        std::optional<std::string> push_url;
        std::string remotes_after;
    };
    Case const cases[] = {
        {"with a push URL", "https://me:secret@example.com/push.git", ""},
        {"without a push URL", std::nullopt, "up"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const proof = listed();
        {
            test::GitInterposer crash(dir / "interposer" / c.name, {{"remote add", "", test::kKillWriter}});
            EXPECT_TRUE(test::killed_while_running([&] {
                (void)add_git_remote(path, "up", "https://me:secret@example.com/up.git", c.push_url, proof, allow());
            }));
        }
        EXPECT_EQ(repo.git({"remote"}), "up");
        EXPECT_EQ(config("remote.up.pushurl"), "");
        // The record names the URL by its digest only: no credential is copied.
        ASSERT_EQ(write_records(), 1u);
        for (auto const& file : std::filesystem::directory_iterator(dir / "data" / "git-write-intents"))
            EXPECT_EQ(test::read_text(file.path()).find("secret"), std::string::npos);
        auto report = git::recover_interrupted_writes({{"addRemote", recover_interrupted_remote_addition}});
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_EQ(repo.git({"remote"}), c.remotes_after);
        EXPECT_EQ(write_records(), 0u);
        repo.try_git({"remote", "remove", "up"});
    }
}

// An addition cut short before or once its push URL was set, then one of
// the user's acts with the remote, beside plain git's twin (the remote added
// alone, then the same act): a remote the user has used since is theirs and
// stays as the twin's does, with everything they did with it; one no act of
// the user's touched is taken back, or left whole where its push URL stands.
// A second start finds nothing left to do.
TEST_F(RemotesTest, ARemoteTheUserUsedSinceItsAdditionWasCutShortStaysTheirs) {
    auto const bare = add_origin();
    std::string const url = bare.string();
    enum class Cut { Added, PushUrlSet };
    struct Act {
        char const* name;
        std::vector<std::vector<std::string>> runs;
        std::string said;           // what the log names of the user's
        bool pushes_elsewhere = false;  // the user's push URL replaces the one the addition set
    };
    std::vector<Act> const acts = {
        {"no act", {}, ""},
        {"a fetch and main's upstream set to it",
         {{"fetch", "-q", "up"}, {"branch", "-q", "-u", "up/main", "main"}},
         "a fetch of up (refs/remotes/up/main), main's upstream set to up/main"},
        {"a setting of the user's", {{"config", "remote.up.tagOpt", "--no-tags"}},
         "a setting of the user's (remote.up.tagopt)"},
        {"a push URL of the user's", {{"remote", "set-url", "--push", "up", "https://example.com/mine.git"}},
         "a push URL of the user's for up", true},
    };
    // What the repository holds of remotes: its local settings and the refs
    // fetched from them.
    auto const held = [](test::GitRepo const& r) {
        return r.git({"config", "--local", "--list"}) + "\n" +
               r.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes/"});
    };
    int n = 0;
    for (Cut const cut : {Cut::Added, Cut::PushUrlSet})
        for (auto const& a : acts) {
            bool const cut_added = cut == Cut::Added;
            SCOPED_TRACE(fmt::format("{}, {}", cut_added ? "cut once added" : "cut once its push URL is set", a.name));
            ++n;
            test::GitRepo const r(dir / "cases" / std::to_string(n));
            test::GitRepo const twin(dir / "twins" / std::to_string(n));
            for (auto const* each : {&r, &twin}) {
                each->write("a.txt", "a\n");
                each->commit_all("first");
            }
            auto const proof = remote_list_consistent(r.path());
            ASSERT_TRUE(proof);
            {
                test::GitInterposer crash(dir / "interposer" / std::to_string(n),
                                          {{cut_added ? "remote add" : "remote.up.pushurl", "", test::kKillWriter}});
                EXPECT_TRUE(test::killed_while_running([&] {
                    (void)add_git_remote(r.path(), "up", url, "https://example.com/push.git", proof->proof, allow());
                }));
            }
            twin.git({"remote", "add", "up", url});
            if (!cut_added) twin.git({"remote", "set-url", "--push", "up", "https://example.com/push.git"});
            for (auto const* each : {&r, &twin})
                for (auto const& run : a.runs) each->git(run);

            test::WarningCapture const log(test::WarningCapture::From::Information);
            auto const first = git::recover_interrupted_writes({{"addRemote", recover_interrupted_remote_addition}});
            EXPECT_EQ(first.settled, 1u) << first.describe();
            EXPECT_EQ(write_records(), 0u);
            auto const after_first = held(r);
            auto const second = git::recover_interrupted_writes({{"addRemote", recover_interrupted_remote_addition}});
            EXPECT_EQ(second.settled + second.failed + second.later, 0u) << second.describe();
            EXPECT_EQ(held(r), after_first);
            // Once its push URL is set the addition is whole, whatever the
            // user did with the remote since, unless they replaced that URL.
            bool const whole = !cut_added && !a.pushes_elsewhere;
            if (!whole) EXPECT_NE(log.text().find(a.said), std::string::npos) << log.text();
            if (cut_added && a.runs.empty()) {
                // Nothing of the user's: the addition is taken back, and says so.
                EXPECT_EQ(r.git({"remote"}), "");
                EXPECT_NE(log.text().find("it is taken back: remote up is removed"), std::string::npos) << log.text();
                continue;
            }
            EXPECT_EQ(held(r), held(twin));
            EXPECT_NE(log.text().find(whole ? "it is whole" : "it is left as the user has it"), std::string::npos)
                << log.text();
        }
}

// The same recovery where git gives no answer for the push URL: nothing is
// removed and the record stays, until a later pass reads it.
TEST_F(RemotesTest, ARecoveryThatCannotReadThePushUrlRemovesNothing) {
    auto const proof = listed();
    {
        test::GitInterposer crash(dir / "interposer", {{"remote add", "", test::kKillWriter}});
        EXPECT_TRUE(test::killed_while_running([&] {
            (void)add_git_remote(path, "up", "https://example.com/up.git", "https://example.com/push.git", proof,
                                 allow());
        }));
    }
    ASSERT_EQ(write_records(), 1u);
    test::FailingGit failing(dir / "failing-git");
    failing.fail("config --local --null --list", test::GitFailure::Killed);
    auto unread = git::recover_interrupted_writes({{"addRemote", recover_interrupted_remote_addition}});
    EXPECT_EQ(failing.failures(), 1);
    EXPECT_EQ(unread.failed, 1u) << unread.describe();
    EXPECT_EQ(repo.git({"remote"}), "up");
    EXPECT_EQ(write_records(), 1u);
    failing.clear();
    auto report = git::recover_interrupted_writes({{"addRemote", recover_interrupted_remote_addition}});
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_EQ(repo.git({"remote"}), "");
    EXPECT_EQ(write_records(), 0u);
}

}  // namespace
}  // namespace ravel::git_expert
