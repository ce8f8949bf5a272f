// AcpSpawnFixture: the ACP session fixture with the fake ACP agent installed
// as `opencode` and `grok`, a stored session row, and short spawn limits.
#pragma once

#include <optional>
#include <string>

#include "agents/acp/acp_adapter.h"
#include "agents/acp/acp_session_fixture.h"
#include "agents/acp/profiles.h"
#include "agents/opencode/managed_config.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"

namespace ravel::agents::acp::session_test {

// Drives a real spawn against the fake agent program. A profile and config() go into start_with,
// which builds an adapter from settings() and runs the link in bin that carries the profile's
// binary name. The row inserted in SetUp has the same session_id and workspace path as config(),
// so stored_cli_session_id can read back what that row holds after a spawn.
struct AcpSpawnFixture : AcpSessionFixture {
    fs::path bin = dir / "bin";

    void SetUp() override {
        AcpSessionFixture::SetUp();
        fs::create_directories(bin);
        fs::create_symlink(test::build_program("fake_acp"), bin / "opencode");
        fs::create_symlink(test::build_program("fake_acp"), bin / "grok");
        NewSession row;
        row.id = session_id;
        row.name = "s";
        row.project_path = workspace.string();
        row.status = "starting";
        row.created_at = "2026-01-01T00:00:00Z";
        row.agent_id = "opencode";
        // A failed insert ends SetUp here, and GoogleTest then skips the test body, so no test
        // runs without its row.
        ASSERT_TRUE(insert_session(*state->db, row));
        shell->states().manage(std::make_shared<opencode::OpenCodeConfigLocks>());
    }

    AcpSpawnSettings settings() const {
        AcpSpawnSettings s;
        // Each call makes a new registrar, so adapters from separate start_with calls do not share
        // one.
        s.registrar = std::make_shared<LedgerRegistrar>();
        s.reap_limits.term_grace = 20ms;
        s.reap_limits.term_to_kill_pause = 20ms;
        s.exit_report_delay = 100ms;
        s.shutdown_timing.turn_end_wait = 600ms;
        s.request_limit = 5s;
        return s;
    }

    SessionConfig config() const {
        SessionConfig c;
        c.session_id = session_id;
        c.project_path = workspace.string();
        return c;
    }

    AgentResult<std::unique_ptr<AgentProcessHandle>> start_with(AgentProfile const& profile, SessionConfig c,
                                                                std::optional<std::uint16_t> port = 4100) {
        // The empty scenario is only a fallback: a test with its own script must have its .jsonl
        // file in scenarios before this call.
        bool queued = false;
        for (auto const& e : fs::directory_iterator(scenarios)) queued = queued || e.path().extension() == ".jsonl";
        if (!queued) scenario({});
        AcpAdapter const adapter(profile, settings());
        std::string const program = (bin / std::string(profile.binary)).string();
        return adapter.spawn_session(app, program, port, std::move(c));
    }

    // An empty result is also what a failed listing or a missing row gives.
    std::optional<std::string> stored_cli_session_id() const {
        auto rows = list_sessions(*state->db);
        if (!rows) return std::nullopt;
        for (auto const& row : *rows)
            if (row.id == session_id) return row.cli_session_id;
        return std::nullopt;
    }

    AcpProcessHandle& acp(std::unique_ptr<AgentProcessHandle>& handle) const {
        // The cast is unchecked, so the handle must be non-null and hold an AcpProcessHandle. The
        // reference is valid only while that handle keeps its object.
        return static_cast<AcpProcessHandle&>(*handle);
    }
};

}  // namespace ravel::agents::acp::session_test
