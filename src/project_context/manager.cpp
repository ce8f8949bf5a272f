#include "project_context/manager.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "project_context/identity.h"
#include "settings/settings_store.h"
#include "shell/command_registry.h"

namespace ravel::project_context {

namespace {

constexpr std::size_t kSessionTableLimit = 64;
constexpr std::size_t kPacketsPerSession = 8;
constexpr auto kConfigLifetime = std::chrono::seconds(2);
constexpr auto kSwitchLifetime = std::chrono::seconds(1);

std::string lease_key(std::string const& project_key, std::string const& workspace_key) {
    return fmt::format("{}:{}", project_key, workspace_key);
}

bool is_blank(std::string const& text) { return trim(text).empty(); }

// Makes room for one more session id in a bounded table: when it is full and
// the id is new, the entry with the byte-wise smallest id goes.
template <class Table>
void evict_for(Table& table, std::string const& session_id) {
    if (table.size() >= kSessionTableLimit && !table.contains(session_id)) table.erase(table.begin());
}

std::optional<ProjectContextConfig> read_settings_file() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    return settings->project_context;
}

ProjectContextError invalid_path(std::string text) {
    return ProjectContextError{ErrorClass::InvalidPath,
                               fmt::format("project context received an invalid path: {}", text)};
}

}  // namespace

// ---- lifecycle registry -------------------------------------------------------

bool LifecycleRegistry::acquire_lease(ProjectDescriptor const& descriptor) {
    std::lock_guard lock(mutex_);
    std::string const key = lease_key(descriptor.project_key, descriptor.workspace_key);
    auto it = leases_.find(key);
    if (it != leases_.end() && !it->second.cancelled->load()) {
        ++it->second.holders;
        return false;
    }
    leases_.insert_or_assign(key, WorkspaceLeaseEntry{descriptor, std::make_shared<std::atomic<bool>>(false), 1});
    return true;
}

bool LifecycleRegistry::release(std::string const& project_key, std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    if (it == leases_.end()) return false;
    std::uint32_t const before = it->second.holders;
    if (it->second.holders > 0) --it->second.holders;
    if (before > 1) return false;
    it->second.cancelled->store(true);
    leases_.erase(it);
    return true;
}

std::uint32_t LifecycleRegistry::holders(std::string const& project_key, std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    return it == leases_.end() ? 0 : it->second.holders;
}

// ---- configuration ------------------------------------------------------------

ProjectContextManager::ProjectContextManager() : ProjectContextManager(read_settings_file) {}

ProjectContextManager::ProjectContextManager(SettingsReader read_settings)
    : read_settings_(std::move(read_settings)) {}

ProjectContextConfig ProjectContextManager::config() {
    std::lock_guard lock(config_mutex_);
    auto const now = std::chrono::steady_clock::now();
    if (config_cache_ && now - config_cache_->first < kConfigLifetime) return config_cache_->second;
    auto read = read_settings_();
    ProjectContextConfig value = read ? read->clamped() : ProjectContextConfig{};
    config_cache_.emplace(now, value);
    return value;
}

void ProjectContextManager::invalidate_config_cache() {
    {
        std::lock_guard lock(config_mutex_);
        config_cache_.reset();
    }
    std::lock_guard lock(enabled_mutex_);
    enabled_cache_.reset();
}

bool ProjectContextManager::is_enabled() {
    std::lock_guard lock(enabled_mutex_);
    auto const now = std::chrono::steady_clock::now();
    if (enabled_cache_ && now - enabled_cache_->first < kSwitchLifetime) return enabled_cache_->second;
    auto read = read_settings_();
    bool const enabled = read && read->enabled;
    enabled_cache_.emplace(now, enabled);
    return enabled;
}

std::uint32_t ProjectContextManager::automatic_context_budget_chars() {
    return config().automatic_context_budget_chars;
}

std::uint32_t ProjectContextManager::combined_context_budget_chars() { return config().combined_context_budget_chars; }

void ProjectContextManager::on_settings_saved(Shell* app) {
    invalidate_config_cache();
    if (!app) return;
    std::lock_guard lock(app_mutex_);
    if (!app_shell_) app_shell_ = app;
}

void ProjectContextManager::remember_app_handle(CommandContext const& app) {
    std::lock_guard lock(app_mutex_);
    if (!app_shell_) app_shell_ = &app.shell;
}

// ---- sessions -----------------------------------------------------------------

void ProjectContextManager::bind_session(std::string const& session_id, ProjectDescriptor const& descriptor) {
    if (is_blank(session_id)) return;
    std::lock_guard lock(scopes_mutex_);
    evict_for(session_scopes_, session_id);
    session_scopes_.insert_or_assign(session_id, descriptor);
}

std::optional<ProjectDescriptor> ProjectContextManager::session_descriptor(std::string const& session_id) {
    std::lock_guard lock(scopes_mutex_);
    auto it = session_scopes_.find(session_id);
    if (it == session_scopes_.end()) return std::nullopt;
    return it->second;
}

std::expected<SessionActivation, ProjectContextError> ProjectContextManager::activate_session(
    std::string const& session_id, std::string const& project_path, std::optional<std::string> const& workspace_path) {
    if (is_blank(session_id)) return std::unexpected(invalid_path("empty session id"));
    if (is_blank(project_path)) return std::unexpected(invalid_path("project path is empty"));
    std::optional<std::string> workspace;
    if (workspace_path && !is_blank(*workspace_path)) workspace = workspace_path;
    auto described = identity::describe(project_path, workspace);
    if (!described) return std::unexpected(std::move(described.error()));
    SessionActivation activation{std::move(*described), false};
    {
        std::lock_guard lock(leases_mutex_);
        auto it = session_leases_.find(session_id);
        if (it != session_leases_.end()) {
            if (it->second.project_key != activation.descriptor.project_key ||
                it->second.workspace_key != activation.descriptor.workspace_key)
                return std::unexpected(ProjectContextError{
                    ErrorClass::Identity,
                    "project context identity error: session workspace changed while its lease was active"});
        } else {
            lifecycle_.acquire_lease(activation.descriptor);
            session_leases_.emplace(session_id, activation.descriptor);
            activation.lease_acquired = true;
        }
    }
    bind_session(session_id, activation.descriptor);
    epochs_.track(activation.descriptor.workspace_key);
    // The workspace's background worker belongs to the worker runtime; the
    // lease above is what keeps it wanted.
    return activation;
}

void ProjectContextManager::forget_session(std::string const& session_id) {
    {
        std::lock_guard lock(scopes_mutex_);
        session_scopes_.erase(session_id);
    }
    {
        std::lock_guard lock(bootstrap_mutex_);
        bootstrap_delivered_.erase(session_id);
    }
    {
        std::lock_guard lock(packets_mutex_);
        issued_packets_.erase(session_id);
    }
    turns_.forget(session_id);
}

bool ProjectContextManager::release_session(std::string const& session_id) {
    std::optional<ProjectDescriptor> leased;
    {
        std::lock_guard lock(leases_mutex_);
        if (auto it = session_leases_.find(session_id); it != session_leases_.end()) {
            leased = std::move(it->second);
            session_leases_.erase(it);
        }
    }
    forget_session(session_id);
    if (!leased) return false;
    lifecycle_.release(leased->project_key, leased->workspace_key);
    return true;
}

void ProjectContextManager::clear_verification_evidence(std::string const& session_id) {
    verification_.clear_verification_evidence(session_id);
}

// ---- turns --------------------------------------------------------------------

std::optional<ProjectDescriptor> ProjectContextManager::try_session_descriptor(std::string const& session_id) {
    std::unique_lock lock(scopes_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = session_scopes_.find(session_id);
    if (it == session_scopes_.end()) return std::nullopt;
    return it->second;
}

std::optional<WorkspaceEpoch> ProjectContextManager::workspace_change_epoch(std::string const& workspace_key) {
    return epochs_.epoch(workspace_key);
}

void ProjectContextManager::note_turn_activity(std::string const& session_id) {
    if (is_blank(session_id) || !is_enabled()) return;
    turns_.note_activity(session_id);
}

bool ProjectContextManager::note_session_turn_event(std::string const& session_id, std::string_view kind,
                                                    std::vector<std::string> const& values,
                                                    std::optional<std::string> const& value) {
    if (is_blank(session_id) || !is_enabled()) return false;
    if (!turns_.note_event(session_id, kind, values, value)) return false;
    if (kind == "edit" || kind == "write")
        if (auto descriptor = session_descriptor(session_id)) epochs_.bump(descriptor->workspace_key);
    return true;
}

// ---- prompt packets -----------------------------------------------------------

CompileResult ProjectContextManager::finish_compile(CompileResult result) {
    std::lock_guard lock(telemetry_mutex_);
    ++telemetry_.compilations;
    if (auto const* abstained = std::get_if<CompileAbstained>(&result)) {
        ++telemetry_.abstentions;
        telemetry_.last_abstention = abstained->reason;
    }
    return result;
}

CompileResult ProjectContextManager::compile_for_prompt(PromptCompileRequest const& request) {
    if (!config().enabled) return CompileAbstained{"disabled"};
    if (is_blank(request.prompt)) return CompileAbstained{"empty_task"};
    if (is_blank(request.project_path)) return CompileAbstained{"scope_unresolved"};
    std::optional<std::string> workspace;
    if (!is_blank(request.workspace_path)) workspace = request.workspace_path;
    auto described = identity::describe(request.project_path, workspace);
    if (!described) return finish_compile(CompileAbstained{"scope_unresolved"});
    bind_session(request.session_id, *described);
    epochs_.track(described->workspace_key);
    // No project store is attached to any workspace yet, so there is no
    // evidence to compile from.
    return finish_compile(CompileAbstained{"no_coverage"});
}

bool ProjectContextManager::bootstrap_was_delivered(std::string const& session_id) {
    std::lock_guard lock(bootstrap_mutex_);
    return bootstrap_delivered_.contains(session_id);
}

void ProjectContextManager::mark_bootstrap_delivered(std::string const& session_id) {
    if (is_blank(session_id)) return;
    std::lock_guard lock(bootstrap_mutex_);
    evict_for(bootstrap_delivered_, session_id);
    bootstrap_delivered_.insert(session_id);
}

void ProjectContextManager::note_citation_turn_event(std::string const& session_id,
                                                     std::vector<std::string> const& ids) {
    if (is_blank(session_id) || ids.empty()) return;
    std::lock_guard lock(telemetry_mutex_);
    ++telemetry_.citation_turn_events;
}

std::string ProjectContextManager::record_issued_packet(std::string const& session_id,
                                                        std::vector<Citation> const& citations) {
    std::string packet_id = "packet-" + uuid_v4_simple();
    {
        std::lock_guard lock(packets_mutex_);
        evict_for(issued_packets_, session_id);
        auto& queue = issued_packets_[session_id];
        if (queue.size() >= kPacketsPerSession) queue.pop_front();
        queue.push_back(IssuedPacket{packet_id, citations});
    }
    std::lock_guard lock(telemetry_mutex_);
    telemetry_.issued_citations += citations.size();
    return packet_id;
}

std::optional<std::vector<std::string>> ProjectContextManager::issued_packet_citations(std::string const& session_id,
                                                                                       std::string const& packet_id) {
    std::lock_guard lock(packets_mutex_);
    auto it = issued_packets_.find(session_id);
    if (it == issued_packets_.end()) return std::nullopt;
    for (auto const& packet : it->second) {
        if (packet.packet_id != packet_id) continue;
        std::vector<std::string> ids;
        for (auto const& citation : packet.citations) ids.push_back(citation.id);
        return ids;
    }
    return std::nullopt;
}

void ProjectContextManager::record_automatic_delivery(std::string const& session_id,
                                                      std::vector<Citation> const& citations,
                                                      std::uint64_t injected_chars) {
    if (injected_chars == 0 || is_blank(session_id)) return;
    record_issued_packet(session_id, citations);
    std::lock_guard lock(telemetry_mutex_);
    ++telemetry_.automatic_deliveries;
    telemetry_.automatic_chars += injected_chars;
}

ProjectContextTelemetry ProjectContextManager::telemetry() const {
    std::lock_guard lock(telemetry_mutex_);
    return telemetry_;
}

}  // namespace ravel::project_context
