// A running approval server over a fake shell and a real database, and an
// HTTP client for it.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "http/loopback_server.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel::approval::test_support {

/// One HTTP answer: its status and body.
struct Answer {
    int status = 0;
    std::string body;
    Json json() const { return parse_json(body).value_or(Json()); }
};

/// A database file with the whole schema, made once per test process and
/// copied for each run (opening a fresh one builds every table).
inline std::filesystem::path schema_database() {
    static test::TempDir dir;
    static std::filesystem::path const path = [] {
        auto file = dir / "template.db";
        (void)Database::open(file.string());
        return file;
    }();
    return path;
}

struct ServerRun {
    test::TempDir dir;
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "approval"}};
    CommandContext app{shell, pool};
    std::shared_ptr<AppState> state;
    std::shared_ptr<ApprovalServerState> approvals;
    std::shared_ptr<LoopbackServer> server;

    explicit ServerRun(bool with_app_handle = true) {
        std::filesystem::copy_file(schema_database(), dir / "ravelthorn.db");
        auto db = Database::open((dir / "ravelthorn.db").string());
        state = std::make_shared<AppState>(db ? *db : std::shared_ptr<Database>());
        shell.states().manage(state);
        approvals = state->approval_state;
        if (with_app_handle) approvals->set_app_handle(app);
        auto started = start_approval_server(approvals);
        if (started) server = *started;
    }
    ~ServerRun() {
        if (server) server->stop();
        pool.shutdown();
    }

    std::uint16_t port() const { return server->port(); }
    std::string const& token() const { return approvals->access_token(); }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port());
        c.set_read_timeout(30, 0);
        return c;
    }

    /// POSTs body to path with the access token (unless token is given).
    Answer post(std::string const& path, std::string const& body,
                std::optional<std::string> token = std::nullopt,
                std::string const& content_type = "application/json",
                httplib::Headers extra = {}) const {
        auto c = client();
        extra.emplace(std::string(kApprovalTokenHeader), token ? *token : this->token());
        auto r = c.Post(path, extra, body, content_type);
        if (!r) return {};
        return {r->status, r->body};
    }
    Answer post_json(std::string const& path, Json const& body) const { return post(path, dump_json(body)); }

    /// The decision of a Claude hook call.
    Json hook(Json const& body) const { return post_json("/tool-approval", body).json(); }

    void add_session(std::string const& id, std::string const& project,
                     std::optional<std::string> worktree = std::nullopt,
                     std::optional<agents::SessionMode> mode = std::nullopt) {
        SessionInfo info;
        info.id = id;
        info.project_path = project;
        info.worktree_path = worktree;
        info.isolation = worktree ? "worktree" : "shared";
        state->sessions.lock()->insert_or_assign(id, info);
        if (mode) state->session_modes.lock()->insert_or_assign(id, *mode);
    }
};

inline std::string decision_of(Json const& answer) {
    return answer["hookSpecificOutput"].value("permissionDecision", std::string());
}
inline std::string reason_of(Json const& answer) {
    return answer["hookSpecificOutput"].value("permissionDecisionReason", std::string());
}

}  // namespace ravel::approval::test_support
