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
    VerificationCheckout const checkout{VerificationCheckoutIdentity{"p", "w1", ".", "h"}, "abc", "main", "d", 1};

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

    repo.write("a.txt", "two\n");
    repo.write("new.txt", "n\n");
    auto dirty = live_state::snapshot(pool, descriptor, {}, std::chrono::seconds(10));
    EXPECT_NE(dirty.status_digest, clean.status_digest);
    EXPECT_EQ(dirty.dirty_paths, (std::vector<std::string>{"a.txt", "new.txt"}));
    EXPECT_NE(dirty.dirty_generation, 0);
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

TEST(TaskInputExtraction, MentionedPaths) {
    auto input = extract_task_input(
        "  Edit `src/app/main.rs` and README.md (then src/app/main.rs:12 again); see https://x.io/a.html, "
        "run --flag=a/b, version 1.2 and ../lib/util.py.  ");
    EXPECT_EQ(input.mentioned_paths,
              (std::vector<std::string>{"src/app/main.rs", "README.md", "../lib/util.py"}));
    EXPECT_EQ(input.task_text.front(), 'E');
    EXPECT_TRUE(extract_task_input("nothing to see here").mentioned_paths.empty());
}

TEST(TurnAccounting, TurnsAndEpochs) {
    TurnAccounting turns;
    EXPECT_FALSE(turns.note_event(" ", "read", {"a"}, std::nullopt));
    EXPECT_FALSE(turns.note_event("s", "read", {}, std::nullopt));
    EXPECT_FALSE(turns.note_event("s", "unknown", {"a"}, std::nullopt));
    EXPECT_FALSE(turns.note_event("s", "verification", {"cargo test"}, std::nullopt));
    EXPECT_TRUE(turns.note_event("s", "read", {"a", "b"}, std::nullopt));
    EXPECT_TRUE(turns.note_event("s", "write", {"c"}, std::nullopt));
    EXPECT_TRUE(turns.note_event("s", "fingerprint", {"c", "hash"}, std::nullopt));
    EXPECT_TRUE(turns.note_event("s", "verification", {"cargo test"}, std::string("pass")));
    auto record = turns.record("s");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->events, 4u);
    EXPECT_EQ(record->read_paths, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(record->fingerprints.at("c"), "hash");
    EXPECT_TRUE(turns.note_event("s", "turn_interrupted", {}, std::nullopt));
    record = turns.record("s");
    EXPECT_EQ(record->events, 0u);
    EXPECT_TRUE(record->read_paths.empty());
    EXPECT_EQ(record->interrupted_turns, 1u);

    WorkspaceEpochs epochs;
    EXPECT_FALSE(epochs.epoch("w"));
    epochs.bump("w");
    EXPECT_FALSE(epochs.epoch("w"));  // never seen
    epochs.track("w");
    epochs.bump("w");
    epochs.track("w");  // already seen: unchanged
    EXPECT_EQ(epochs.epoch("w"), (WorkspaceEpoch{2, true}));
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
    EXPECT_EQ(manager.turn_record("s")->activity, 1u);

    // Releasing the session drops its turn record and its evidence.
    auto* captures = manager.verification_captures();
    ASSERT_TRUE(captures->begin_verification_capture("s", "c", workspace));
    manager.clear_verification_evidence("s");
    EXPECT_EQ(captures->pending_count(), 0u);
    manager.release_session("s");
    EXPECT_FALSE(manager.turn_record("s"));
}

}  // namespace
}  // namespace ravel::project_context
