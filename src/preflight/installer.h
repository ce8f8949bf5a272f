// The runner of automated remediations: the program started directly (no
// shell) with the login-shell PATH, contained (own process group, ledger
// record, at most 15 minutes, the group killed when the leader exits, the
// limit passes or a read fails), every output line handed on as it is read.
// Programs that raise privileges are refused before anything starts.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "preflight/capability_status.h"
#include "preflight/remediation.h"

namespace ravel::preflight {

/// The bound of one install run.
inline constexpr std::chrono::milliseconds kInstallTimeLimit{900'000};

/// How a run ended.
struct InstallResult {
    bool success = false;
    std::optional<int> exit_code;  ///< none when a signal or the time limit ended it
    std::string message;
};

/// Why a run did not produce a result.
class InstallError {
public:
    enum class Kind { NotAutomated, Privileged, Io };
    static InstallError not_automated() { return {Kind::NotAutomated, {}}; }
    static InstallError privileged() { return {Kind::Privileged, {}}; }
    static InstallError io(std::string text) { return {Kind::Io, std::move(text)}; }

    Kind kind() const { return kind_; }
    /// "not an automated remediation kind", "blocked: command requires
    /// elevated privileges (`sudo`/`su`)" or "io error: {}".
    std::string message() const;

private:
    InstallError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

/// Called once per output line (without its terminator), never two at once.
using InstallLineSink = std::function<void(std::string_view line, ProgressStream stream)>;

/// Whether the program raises privileges: sudo, doas, "su -", or any name
/// holding "sudo".
bool is_privileged(std::string_view program, std::vector<std::string> const& args);

namespace installer {

/// Runs an automated remediation in working_directory (also the workspace
/// of its ledger record).
std::expected<InstallResult, InstallError> run(Remediation const& remediation, InstallLineSink const& on_line,
                                               std::filesystem::path const& working_directory,
                                               std::chrono::milliseconds time_limit = kInstallTimeLimit);

}  // namespace installer

}  // namespace ravel::preflight

RAVEL_JSON_DECLARE(ravel::preflight::InstallResult)
