// AcpProcessHandle: the AgentProcessHandle of an ACP session (OpenCode or
// Grok Build). Prompts go out as "session/prompt" turns, one at a time with
// a queue behind the turn in flight; a cancel answers pending permission
// requests as cancelled, drops the queue and sends "session/cancel"; the
// shutdown ends a running turn politely (2 s at most), releases the
// instructions file, then terminates and reaps the agent's process group and
// settles its ledger record. Entering plan switches the agent to its
// plan-equivalent mode and leaving it switches back; every other mode is the
// program's own and only shapes the permission answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/acp/connection.h"
#include "agents/acp/permission_route.h"
#include "agents/acp/prompt_turn.h"
#include "agents/acp/session_loops.h"
#include "agents/acp/session_state.h"
#include "agents/agent_interfaces.h"
#include "core/temp_directory.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

class AcpEventMapper;

/// The waits of the shutdown.
struct AcpShutdownTiming {
    std::chrono::milliseconds turn_end_wait{2000};  ///< for a running turn after "session/cancel"
    std::chrono::milliseconds turn_end_poll{50};
};

/// What the start-up hands to the handle.
struct AcpHandleParts {
    AppHandle app;
    std::string session_id;
    AgentId agent_id = AgentId::OpenCode;
    AcpConnection connection;
    std::shared_ptr<AcpSessionState> state;
    std::shared_ptr<AcpEventMapper> mapper;
    std::shared_ptr<PermissionSlot> permissions;
    std::shared_ptr<AcpClientSlot> client_slot;
    std::shared_ptr<AcpNotificationQueue> notifications;
    AcpShutdownTiming timing;
    /// The runtime's instructions file (OpenCode), released at shutdown.
    std::optional<std::filesystem::path> instructions_file;
    /// The runtime's isolation root; removed from disk with the handle.
    std::optional<TempDirectory> runtime_temp_dir;
};

class AcpProcessHandle final : public AgentProcessHandle {
public:
    explicit AcpProcessHandle(AcpHandleParts parts);
    /// Empties the slots that the client's own handlers hold, so nothing
    /// keeps the client (and its writer and notification loop) alive.
    ~AcpProcessHandle() override;

    AgentId agent_id() const override { return agent_id_; }
    std::string const& session_id() const override { return session_id_; }
    /// True while another task holds the child slot or the slot holds the child.
    bool is_running() const override;

    AgentResult<void> send_user_message(std::string message) override;
    AgentResult<void> send_tool_result(std::string tool_use_id, bool flag) override;
    AgentResult<std::string> send_control_request(ControlRequestPayload payload) override;

    AgentResult<void> initialize_capabilities() override;
    AgentResult<void> apply_mode(SessionMode mode) override;
    std::optional<DetachedWork<void>> detached_apply_mode(SessionMode mode) override;
    AgentResult<void> cancel_turn() override;
    std::optional<DetachedWork<void>> detached_cancel_turn() override;
    AgentResult<void> set_model(std::string model) override;

    AgentResult<bool> respond_to_approval(std::string request_id, bool approved, std::optional<Json> answers) override;

    AgentResult<void> send_user_message_before_deadline(std::string message,
                                                        std::chrono::steady_clock::time_point deadline) override;
    std::expected<DetachedShutdown, std::string> prepare_detached_shutdown() override;
    std::string process_registry_generation() const override;
    void shutdown() && override;

    /// Admits a prompt and dispatches it now, or queues it behind the turn in
    /// flight; a deadline (epoch milliseconds) refuses to queue.
    AgentResult<void> start_prompt_turn(std::string prompt, std::optional<std::int64_t> deadline_ms);
    PromptDispatch prompt_dispatch() const;

    AcpConnection const& connection() const { return connection_; }
    std::shared_ptr<AcpSessionState> const& state() const { return state_; }
    std::shared_ptr<AcpEventMapper> const& mapper() const { return mapper_; }
    std::shared_ptr<PermissionSlot> const& permissions() const { return permissions_; }
    /// Hands the handle the runtime's instructions file and isolation root
    /// when the start-up did not pass them in its parts.
    void keep_runtime_files(std::optional<std::filesystem::path> instructions_file,
                            std::optional<TempDirectory> runtime_temp_dir);
    std::optional<std::filesystem::path> const& instructions_file() const { return instructions_file_; }
    std::optional<TempDirectory> const& runtime_temp_dir() const { return runtime_temp_dir_; }

private:
    AppHandle app_;
    std::string session_id_;
    AgentId agent_id_;
    AcpConnection connection_;
    std::shared_ptr<AcpSessionState> state_;
    std::shared_ptr<AcpEventMapper> mapper_;
    std::shared_ptr<PermissionSlot> permissions_;
    std::shared_ptr<AcpClientSlot> client_slot_;
    std::shared_ptr<AcpNotificationQueue> notifications_;
    AcpShutdownTiming timing_;
    std::optional<std::filesystem::path> instructions_file_;
    std::optional<TempDirectory> runtime_temp_dir_;
};

/// The mode change of a session, on shared references only: entering plan
/// sends the agent's plan-equivalent mode, leaving plan sends the mode it had
/// when the session opened ("session/set_config_option" when the agent
/// switches modes through a configuration option, else "session/set_mode";
/// 5 s each); every other change is only recorded. Changes of one session
/// run one at a time.
AgentResult<void> apply_mode_via_wire(AcpClient& client, AcpSessionState& state, SessionMode mode, AgentId agent);

/// The cancel of a session's running turn, on shared references only (the
/// permission handler as it was when the cancel was prepared; may be null).
AgentResult<void> cancel_acp_turn(AcpClient& client, AcpSessionState& state,
                                  std::shared_ptr<AcpPermissionHandler> const& permissions);

}  // namespace ravel::agents::acp
