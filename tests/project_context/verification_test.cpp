#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "project_context/identity.h"
#include "project_context/live_state.h"
#include "project_context/manager.h"
#include "project_context/task_input.h"
#include "project_context/turn_accounting.h"
#include "project_context/verification_command.h"
#include "project_context/verification_evidence.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;

TEST(VerificationCommandRecognition, RunnersSubcommandsScriptsAndRefusals) {
    struct Case {
        char const* command;
        char const* kind;  // nullptr: not recognised
        bool scoped;
    };
    Case const cases[] = {
        {"cargo test", "cargo test", false},
        {"  cargo test  ", "cargo test", false},
        {"cargo test\n", nullptr, false},  // checked before trimming
        {"cargo test --workspace", "cargo test", true},
        {"cargo clippy --all-targets", "cargo clippy", true},
        {"cargo run", nullptr, false},
        {"cargo test my_module", nullptr, false},  // a positional argument
        {"cargo test --manifest-path=x", nullptr, false},
        {"cargo test --manifest-path", nullptr, false},
        {"pytest -x", "pytest", true},
        {"pytest.exe -q", "pytest", true},
        {"jest.cmd", "jest", false},
        {"bin/pytest", nullptr, false},
        {"./gradlew test", nullptr, false},
        {"FOO=1 cargo test", nullptr, false},
        {"make", "make", false},
        {"make test-unit", "make test-unit", false},
        {"make -j4 test", nullptr, false},
        {"tsc --noEmit", "tsc", true},
        {"tsc src", nullptr, false},
        {"go vet", "go vet", false},
        {"go run", nullptr, false},
        {"go test ./...", nullptr, false},
        {"npm test", "npm test", false},
        {"npm.cmd test", "npm test", false},
        {"npm run test", "npm run", true},
        {"npm run", nullptr, false},
        {"npm run -s test", nullptr, false},
        {"npm install", nullptr, false},
        {"npm -s test", nullptr, false},
        {"pnpm test:unit", "pnpm test:unit", false},
        {"pnpm test:", nullptr, false},
        {"yarn check:types", "yarn check:types", false},
        {"yarn check:", nullptr, false},
        {"yarn lint:fix", "yarn lint:fix", false},
        {"npm test && npm run build", nullptr, false},
        {"pytest $HOME", nullptr, false},
        {"rm -rf build", nullptr, false},  // not a runner
        {"cargo\u00a0test", "cargo test", false},  // split at Unicode white space
        {"", nullptr, false},
    };
    for (auto const& c : cases) {
        auto recognised = verification_command(c.command);
        if (!c.kind) {
            EXPECT_FALSE(recognised) << c.command;
            continue;
        }
        ASSERT_TRUE(recognised) << c.command;
        EXPECT_EQ(recognised->kind, c.kind) << c.command;
        EXPECT_EQ(recognised->scoped, c.scoped) << c.command;
        EXPECT_EQ(recognised->command_hash, fingerprint::text_hash(trim(c.command))) << c.command;
    }
    // A line that secret masking would change is refused although its shape passes.
    EXPECT_FALSE(verification_command("pytest --token-sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_EQ(verification_command("cargo test -q")->display_text(), "cargo test (scoped invocation)");
    EXPECT_EQ(verification_command("cargo test")->display_text(), "cargo test");
}

TEST(VerificationCaptures, PendingCapturesAndEvidence) {
    VerificationCaptures captures;
    EXPECT_FALSE(captures.begin_verification_capture("s", " ", "w"));
    EXPECT_FALSE(captures.begin_verification_capture("s", "c", ""));
    auto a = captures.begin_verification_capture("s", "a", "w1");
    auto b = captures.begin_verification_capture("s", "b", "w2");
    auto c = captures.begin_verification_capture("t", "c", "w1");
    ASSERT_TRUE(a && b && c);
    VerificationCommand const command{"cargo test", fingerprint::text_hash("cargo test"), false};
    VerificationCheckout const checkout{VerificationCheckoutIdentity{"p", "w1", ".", "h"}, "abc", "main", "d", 1,
                                        VerificationVersion::git("abc", "main", false, 0, 1)};

    // Cancelling a workspace leaves the others; a cancelled capture records nothing.
    captures.cancel_verification_captures_in_workspace("w1");
    EXPECT_FALSE(captures.is_pending(*a));
    EXPECT_TRUE(captures.is_pending(*b));
    EXPECT_FALSE(captures.complete_verification_capture(*a, command, VerificationOutcome::Pass, checkout));
    EXPECT_TRUE(captures.complete_verification_capture(*b, command, VerificationOutcome::Fail, checkout));
    EXPECT_FALSE(captures.complete_verification_capture(*b, command, VerificationOutcome::Pass, checkout));
    auto evidence = captures.evidence_for("s");
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0].tool_call_id, "b");
    EXPECT_EQ(verification_outcome_text(evidence[0].outcome), "fail");

    // A new capture of the same call replaces the old one.
    auto again = captures.begin_verification_capture("t", "x", "w3");
    auto replaced = captures.begin_verification_capture("t", "x", "w3");
    EXPECT_FALSE(captures.is_pending(*again));
    EXPECT_TRUE(captures.is_pending(*replaced));

    // Forgetting a call drops its evidence; over-long call ids are ignored.
    captures.forget_verification_evidence("s", std::string(201, 'b'));
    EXPECT_EQ(captures.evidence_for("s").size(), 1u);
    captures.forget_verification_evidence("s", "b");
    EXPECT_TRUE(captures.evidence_for("s").empty());

    captures.clear_verification_evidence("t");
    EXPECT_EQ(captures.pending_count(), 0u);
    auto d = captures.begin_verification_capture("u", "d", "w");
    captures.cancel_all_verification_captures();
    EXPECT_FALSE(captures.is_pending(*d));
}

TEST(VerificationCheckoutIdentity, BindsDirectoriesInsideTheWorkspaceOnly) {
    test::TempDir dir;
    fs::create_directories(dir / "ws" / "pkg" / "sub");
    fs::create_directories(dir / "elsewhere");
    test::write_text(dir / "ws" / "file.txt", "x");
    fs::create_directory_symlink(dir / "elsewhere", dir / "ws" / "escape");
    std::string const ws = (dir / "ws").string();

    auto root = VerificationCheckoutIdentity::make("p", "w", ws, ws);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->relative_path, ".");
    EXPECT_EQ(root->checkout_hash, fingerprint::text_hash(fs::canonical(dir / "ws").string()));
    auto sub = VerificationCheckoutIdentity::make("p", "w", ws, (dir / "ws" / "pkg" / "." / "sub").string());
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->relative_path, "pkg/sub");
    EXPECT_FALSE(VerificationCheckoutIdentity::make("p", "w", ws, (dir / "elsewhere").string()));
    EXPECT_FALSE(VerificationCheckoutIdentity::make("p", "w", ws, (dir / "ws" / "escape").string()));  // via a link
    EXPECT_FALSE(VerificationCheckoutIdentity::make("p", "w", ws, (dir / "ws" / "gone").string()));
    EXPECT_FALSE(VerificationCheckoutIdentity::make("p", "w", ws, (dir / "ws" / "file.txt").string()));
    // An agent's working directory holding a NUL names no folder, though the
    // part before it does.
    EXPECT_FALSE(VerificationCheckoutIdentity::make("p", "w", ws, (dir / "ws" / "pkg").string() + std::string("\0/sub", 5)));
}

TEST(LiveRepositoryStateSnapshot, ReadsHeadBranchAndChanges) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "one\n");
    std::string const head = repo.commit_all("first");
    TaskPool pool{TaskPool::Options{.name = "live-state"}};
    auto descriptor = identity::describe(repo.path().string(), std::nullopt).value();

    auto clean = live_state::snapshot(pool, descriptor, {}, std::chrono::seconds(10));
    EXPECT_TRUE(clean.gathered);
    EXPECT_FALSE(clean.incomplete);
    EXPECT_EQ(clean.head, head);
    EXPECT_EQ(clean.branch, "main");
    EXPECT_TRUE(clean.dirty_paths.empty());
    EXPECT_EQ(clean.dirty_generation, 0);
    auto const checkout = VerificationCheckout::from_repository_state(VerificationCheckoutIdentity{}, clean, 3);
    ASSERT_TRUE(checkout);
    EXPECT_EQ(checkout->head, head);
    EXPECT_EQ(checkout->workspace_epoch, 3u);
    EXPECT_EQ(checkout->version, VerificationVersion::git(head, "main", false, 0, 3));

    repo.write("a.txt", "two\n");
    repo.write("new.txt", "n\n");
    auto dirty = live_state::snapshot(pool, descriptor, {}, std::chrono::seconds(10));
    EXPECT_NE(dirty.status_digest, clean.status_digest);
    EXPECT_EQ(dirty.dirty_paths, (std::vector<std::string>{"a.txt", "new.txt"}));
    EXPECT_NE(dirty.dirty_generation, 0);
    // Proofs of a dirty checkout are stored under its dirty generation, the
    // one a compile of the same state looks them up by.
    auto const dirty_checkout = VerificationCheckout::from_repository_state(VerificationCheckoutIdentity{}, dirty, 3);
    ASSERT_TRUE(dirty_checkout);
    EXPECT_EQ(dirty_checkout->version.dirty_generation, static_cast<std::uint64_t>(dirty.dirty_generation));
    dirty.workspace_generation = 3;
    EXPECT_EQ(VerificationVersion::from_repository_state(dirty.is_git, dirty.branch, dirty.detached, dirty.head,
                                                         dirty.dirty_generation, dirty.workspace_generation,
                                                         dirty.incomplete),
              dirty_checkout->version);
    auto only_a = live_state::snapshot(pool, descriptor, {"a.txt"}, std::chrono::seconds(10));
    EXPECT_EQ(only_a.fingerprints.at("a.txt"), fingerprint::text_hash("two\n"));

    // Outside git nothing is gathered, and no checkout can be bound to it.
    fs::create_directories(dir / "plain");
    auto plain_descriptor = identity::describe((dir / "plain").string(), std::nullopt).value();
    auto plain = live_state::snapshot(pool, plain_descriptor, {}, std::chrono::seconds(10));
    EXPECT_FALSE(plain.gathered);
    EXPECT_FALSE(plain.is_git);
    EXPECT_TRUE(plain.dirty_paths.empty());
    EXPECT_FALSE(VerificationCheckout::from_repository_state(VerificationCheckoutIdentity{}, plain, 1));
    pool.shutdown();
}

TEST(VerificationVersion, WhatARepositoryStatePins) {
    using S = std::optional<std::string>;
    struct Case {
        std::string name;
        bool is_git;
        S branch;
        bool detached;
        S head;
        std::int64_t dirty;
        std::uint64_t generation;
        bool incomplete;
        std::optional<VerificationVersion> expected;
    };
    std::vector<Case> const cases = {
        {"attached branch", true, " main ", false, " abc ", 4, 2, false, VerificationVersion::git("abc", "main", false, 4, 2)},
        {"detached head", true, std::nullopt, true, "abc", 0, 2, false, VerificationVersion::git("abc", {}, true, 0, 2)},
        {"blank branch counts as none", true, "  ", true, "abc", 0, 2, false,
         VerificationVersion::git("abc", {}, true, 0, 2)},
        {"no workspace generation", true, "main", false, "abc", 0, 0, false, std::nullopt},
        {"incomplete state", true, "main", false, "abc", 0, 2, true, std::nullopt},
        {"negative dirty generation", true, "main", false, "abc", -1, 2, false, std::nullopt},
        {"unborn head", true, "main", false, " ", 0, 2, false, std::nullopt},
        {"branch on a detached head", true, "main", true, "abc", 0, 2, false, std::nullopt},
        {"no branch but attached", true, std::nullopt, false, "abc", 0, 2, false, std::nullopt},
        {"plain folder", false, std::nullopt, false, std::nullopt, 0, 5, false, VerificationVersion::workspace(5)},
        {"plain folder with a head", false, std::nullopt, false, "abc", 0, 5, false, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerificationVersion::from_repository_state(c.is_git, c.branch, c.detached, c.head, c.dirty,
                                                             c.generation, c.incomplete),
                  c.expected);
    }
}

TEST(TaskInputExtraction, MentionedPaths) {
    auto input = extract_task_input(
        "  Edit `src/app/main.rs` and README.md (then src/app/main.rs:12 again); see https://x.io/a.html, "
        "run --flag=a/b, version 1.2 and ../lib/util.py.  ");
    EXPECT_EQ(input.paths, (std::vector<std::string>{"src/app/main.rs", "README.md", "../lib/util.py"}));
    EXPECT_EQ(input.text.front(), ' ');
    EXPECT_TRUE(extract_task_input("nothing to see here").paths.empty());
}

TEST(TurnAccounting, TurnsAndEpochs) {
    TurnAccounting turns;
    auto note = [&](std::string_view name, std::vector<std::string> values = {},
                    std::optional<std::string> value = std::nullopt) {
        return turns.note_event("s", name, values, value, 1000);
    };
    // Names are trimmed and lower-cased; unknown ones and other phases record nothing.
    EXPECT_FALSE(turns.note_event(" ", "read", {"a"}, std::nullopt, 1).recorded);
    EXPECT_FALSE(note("unknown", {"a"}).recorded);
    EXPECT_FALSE(note("phase:initial").recorded);
    EXPECT_FALSE(turns.delta("s"));
    EXPECT_TRUE(note("  READ ", {"a", "./a", "/etc/passwd", "../up", "b"}).recorded);
    EXPECT_TRUE(note("read").recorded);  // recognised, nothing to add
    EXPECT_TRUE(note("write", {"c"}).recorded);
    EXPECT_TRUE(note("fingerprint", {"c"}).recorded);  // no value: entered, not kept
    EXPECT_TRUE(note("fingerprint", {}, std::string("hash")).recorded);
    EXPECT_TRUE(note("fingerprint", {"c"}, std::string("hash")).recorded);
    EXPECT_TRUE(note("verification", {"cargo test"}).recorded);
    EXPECT_TRUE(note("verification", {" make check "}, std::string(" OK ")).recorded);
    EXPECT_TRUE(note("citation", {"c1", " c1 ", "", "c2"}).recorded);
    EXPECT_TRUE(note("phase:impact").recorded);
    EXPECT_TRUE(note("plan", {"b", "d"}).recorded);
    auto delta = turns.delta("s");
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->reads, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(delta->path_fingerprints, (std::vector<std::pair<std::string, std::string>>{{"c", "hash"}}));
    EXPECT_EQ(delta->verifications, (std::vector<std::pair<std::string, std::string>>{
                                        {"cargo test", "unavailable"}, {"make check", "pass"}}));
    EXPECT_EQ(turns.citation_ids("s"), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(delta->phases, (std::vector<std::string>{"impact"}));
    EXPECT_EQ(delta->events.size(), 11u);
    EXPECT_EQ(delta->events.front(), (TurnEventEntry{"read", 1000}));
    EXPECT_EQ(delta->all_paths(), (std::vector<std::string>{"c", "a", "b", "d"}));

    // The first terminal event ends the turn once; a later one only changes the outcome.
    auto ended = note("turn_complete", {"e"});
    ASSERT_TRUE(ended.ended);
    EXPECT_EQ(ended.ended->paths, (std::vector<std::string>{"c", "e", "a", "b", "d"}));
    auto again = note("turn_interrupted", {"f"});
    EXPECT_TRUE(again.recorded);
    EXPECT_FALSE(again.ended);
    EXPECT_EQ(turns.delta("s")->outcome, "interrupted");
    EXPECT_EQ(turns.delta("s")->touched, (std::vector<std::string>{"e", "f"}));
    // The next event opens a fresh turn with only itself.
    EXPECT_TRUE(note("read", {"z"}).recorded);
    delta = turns.delta("s");
    EXPECT_EQ(delta->reads, (std::vector<std::string>{"z"}));
    EXPECT_FALSE(delta->outcome);
    EXPECT_EQ(delta->events.size(), 1u);
    EXPECT_TRUE(turns.citation_ids("nobody").empty());
    EXPECT_FALSE(turns.delta("nobody"));

    WorkspaceEpochs epochs;
    EXPECT_FALSE(epochs.epoch("w"));
    epochs.bump("w");
    EXPECT_FALSE(epochs.epoch("w"));  // never seen
    epochs.track("w");
    epochs.bump("w");
    epochs.track("w");  // already seen: unchanged
    EXPECT_EQ(epochs.epoch("w"), (WorkspaceEpoch{2, true}));
}

TEST(TurnAccounting, SanitisedTextsAndBoundedLists) {
    struct Outcome {
        std::optional<std::string_view> text;
        std::string_view expected;
    };
    Outcome const outcomes[] = {{" OK ", "pass"}, {"Failure", "fail"}, {"1", "unavailable"},
                                {"", "unavailable"}, {std::nullopt, "unavailable"}, {"SUCCEEDED", "pass"}};
    for (auto const& o : outcomes) EXPECT_EQ(normalize_outcome(o.text), o.expected) << o.text.value_or("<none>");

    EXPECT_EQ(safe_identity("  " + std::string(300, 'x') + "  "), std::string(200, 'x'));
    EXPECT_EQ(safe_identity(std::string(199, 'x') + "\u00e9\u00e9"), std::string(199, 'x') + "\u00e9");
    EXPECT_EQ(safe_path("src\\a.rs"), "src/a.rs");
    EXPECT_FALSE(safe_path("/abs/src/a.rs"));
    EXPECT_FALSE(safe_path("a/../../b"));

    std::vector<std::string> list;
    push_paths(list, {"a", "./a", "b"});
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> many;
    for (int i = 0; i < 513; ++i) many.push_back("p" + std::to_string(i));
    TurnAccounting turns;
    turns.note_event("s", "read", many, std::nullopt, 1);
    EXPECT_EQ(turns.delta("s")->reads.size(), 512u);
    for (int i = 0; i < 520; ++i) turns.note_event("s", "activity", {"a" + std::to_string(i)}, std::nullopt, 1);
    auto const delta = turns.delta("s");
    EXPECT_EQ(delta->events.size(), 512u);     // the 513th event is not entered
    EXPECT_EQ(delta->activities.size(), 512u);  // but later events still apply up to the list's bound
    EXPECT_EQ(delta->activities.back(), "a511");
}

TEST(ProjectContextManagerTurns, EventsCountOnlyWhileEnabledAndEditsAdvanceTheEpoch) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.commit_all("first");
    ProjectContextConfig stored;
    ProjectContextManager manager{[&]() -> std::optional<ProjectContextConfig> { return stored; }};
    auto activation = manager.activate_session("s", repo.path().string(), std::nullopt);
    ASSERT_TRUE(activation);
    std::string const workspace = activation->descriptor.workspace_key;
    EXPECT_EQ(manager.try_session_descriptor("s"), activation->descriptor);
    EXPECT_FALSE(manager.try_session_descriptor("other"));
    EXPECT_EQ(manager.workspace_change_epoch(workspace), (WorkspaceEpoch{1, true}));

    EXPECT_FALSE(manager.note_session_turn_event("s", "edit", {"a.rs"}, std::nullopt));  // switched off
    stored.enabled = true;
    manager.invalidate_config_cache();
    EXPECT_TRUE(manager.note_session_turn_event("s", "read", {"a.rs"}, std::nullopt));
    EXPECT_EQ(manager.workspace_change_epoch(workspace)->epoch, 1u);
    EXPECT_TRUE(manager.note_session_turn_event("s", "edit", {"a.rs"}, std::nullopt));
    EXPECT_EQ(manager.workspace_change_epoch(workspace)->epoch, 2u);
    manager.note_turn_activity("s");
    EXPECT_EQ(manager.turn_delta("s")->reads, (std::vector<std::string>{"a.rs"}));

    // Releasing the session drops its turn record and its evidence.
    auto* captures = manager.verification_captures();
    ASSERT_TRUE(captures->begin_verification_capture("s", "c", workspace));
    manager.clear_verification_evidence("s");
    EXPECT_EQ(captures->pending_count(), 0u);
    manager.release_session("s");
    EXPECT_FALSE(manager.turn_delta("s"));
}

}  // namespace
}  // namespace ravel::project_context
