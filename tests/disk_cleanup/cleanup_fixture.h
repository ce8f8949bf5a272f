// Shared fixture of the low-disk clean-up tests: a project with managed
// checkouts, a real database and application state, a terminal pool, a
// preview registry on a settable clock and laid-out volumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk_cleanup/cleanup_context.h"
#include "disk_cleanup/preview_registry.h"
#include "runtime/task_pool.h"
#include "support/fake_shell.h"
#include "support/fake_volumes.h"
#include "terminal/terminal_pool.h"
#include "worktree/worktree_fixture.h"
#include "worktree/worktree_roots.h"

namespace ravel::test {

inline constexpr char kDebugId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::uint64_t kRootDevice = 11;

struct CleanupFixture : StateFixture {
    TaskPool pool{TaskPool::Options{.name = "cleanup-test", .core_threads = 2}};
    TerminalPool terminals{pool};
    FakeShell shell;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    disk_cleanup::CleanupPreviewRegistry previews{[this] { return now; }};
    FakeVolumes volumes;

    void SetUp() override {
        StateFixture::SetUp();
        state->complete_startup_session_recovery();
    }

    void TearDown() override {
        (void)terminals.close_all_terminals();
        StateFixture::TearDown();
    }

    /// A real terminal of the session that waits in cwd; its id.
    std::string open_terminal(std::string const& session, std::filesystem::path const& cwd) {
        auto id = terminals.create_terminal(shell, session, cwd.string(), std::string("sleep"),
                                            std::vector<std::string>{"300"});
        EXPECT_TRUE(id) << id.error().message();
        return id ? *id : std::string();
    }

    disk_cleanup::DiskCleanupServices services() { return {pool, *state, terminals, previews, volumes}; }

    /// A request for a new worktree of the project under kDebugId.
    disk_cleanup::DiskCleanupRequest request() const {
        return {kDebugId, project().string(), "worktree", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt};
    }

    /// One closed session's checkout: its session id and the bytes of the
    /// one file its branch adds.
    struct Closed {
        std::string id;
        std::size_t bytes;
        bool merged = true;  ///< integrated into main
    };

    /// Closed sessions whose managed checkouts ("b-{id}") each hold their
    /// own file, made side by side so that no checkout holds another's file;
    /// the merged ones are integrated into main. Returns the checkouts.
    std::map<std::string, std::filesystem::path> closed_checkouts(std::vector<Closed> const& sessions) {
        std::map<std::string, std::filesystem::path> made;
        for (auto const& s : sessions) {
            auto wt = worktree::worktree_path_under_root(root, project().string(), "b-" + s.id);
            std::filesystem::create_directories(wt.parent_path());
            repo->git({"worktree", "add", "-q", "-b", "b-" + s.id, wt.string()});
            made[s.id] = wt;
        }
        for (auto const& s : sessions) {
            auto const& wt = made[s.id];
            write_text(wt / (s.id + ".bin"), std::string(s.bytes, 'x'));
            git_in(wt, {"add", "-A"});
            git_in(wt, {"commit", "-q", "-m", s.id});
            if (s.merged) repo->git({"merge", "-q", "--no-edit", "b-" + s.id});
            add_session(s.id, "closed", wt.string(), "b-" + s.id);
        }
        return made;
    }

    /// The bytes the worktrees root holds now.
    std::uint64_t root_bytes() { return worktree::directory_size_without_links(dir / "rh").value_or(0); }

    /// The worktrees root as one volume of the given capacity.
    void root_volume(std::uint64_t capacity) { volumes.add(dir / "rh", kRootDevice, capacity); }
};

}  // namespace ravel::test
