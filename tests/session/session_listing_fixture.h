// The application state around a real database file for the tests of the
// session listing, transcript and crash-list paths: rows planted with SQL,
// live records and handles, and orchestration ownership.
#pragma once

#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "fake_agent_handle.h"
#include "settings/worktree_roots.h"
#include "storage/store_fixture.h"

namespace ravel::test {

/// The ids of a listing in its order (a failed listing fails the test).
template <class T>
std::vector<std::string> listed_ids(std::expected<std::vector<T>, std::string> const& listed) {
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    std::vector<std::string> ids;
    if (!listed) return ids;
    for (auto const& item : *listed) {
        if constexpr (requires { item.session_id; })
            ids.push_back(item.session_id);
        else
            ids.push_back(item.id);
    }
    return ids;
}

struct SessionListingFixture : StoreFixture {
    std::shared_ptr<AppState> state;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_{
        {"RAVELTHORN_HOME", std::nullopt}, {"RAVELTHORN_APP_DATA_DIR", std::nullopt}};

    void SetUp() override {
        StoreFixture::SetUp();
        // The worktree lifecycle lock file and the settings stay inside the
        // test's directory while it runs.
        for (auto& [name, value] : saved_env_) {
            if (char const* old = std::getenv(name.c_str())) value = old;
        }
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1);
        reset_supervised_git_cache();
        state = std::make_shared<AppState>(db);
    }
    void TearDown() override {
        for (auto const& [name, value] : saved_env_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        reset_supervised_git_cache();
    }

    /// Records the session as one an orchestration run drives.
    void own_by_orchestration(std::string const& id) {
        exec(
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('" +
            id + "', 'run', 'step', 1, 'agent_turn', 0)");
    }

    /// Holds a live record of the session.
    SessionInfo& hold_live(std::string const& id, bool team_bound = false) {
        SessionInfo info;
        info.id = id;
        info.name = "live-" + id;
        info.project_path = "/p";
        info.status = SessionStatus::Connected;
        info.isolation = "shared";
        info.team_bound = team_bound;
        auto sessions = state->sessions.lock();
        return (*sessions)[id] = info;
    }

    /// A copy of the live record (none when the session is not held).
    std::optional<SessionInfo> live(std::string const& id) {
        auto sessions = state->sessions.lock();
        auto it = sessions->find(id);
        if (it == sessions->end()) return std::nullopt;
        return it->second;
    }

    void publish_handle(std::string const& id, bool running) {
        auto handles = state->process_handles.lock();
        auto handle = std::make_unique<session::test_support::FakeAgentHandle>(id, agents::AgentId::ClaudeCode);
        handle->running = running;
        (*handles)[id] = std::move(handle);
    }
};

}  // namespace ravel::test
