// AcpWireLog: the opt-in record of an ACP session's traffic, one JSON object
// per line ({"ts_ms", "dir", "line"}) for every line sent to the agent,
// every non-blank line received from it and every line of its standard
// error, in "opencode-wire-logs" of the application data directory. Copies
// share one file; recording never fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/private_log_file.h"

namespace ravel::agents::acp {

class AcpWireLog {
public:
    /// A disabled log: records nothing.
    AcpWireLog() = default;

    /// True exactly when ZQ_OPENCODE_WIRE_LOG is "1".
    static bool is_enabled_by_config();
    /// Prunes the directory to the 9 last ".ndjson" files of its own in path
    /// order (anything else at such a name is left and named in the log), then
    /// opens "{label}-{opened_ms}.ndjson" (label: the session id with every
    /// character but ASCII letters, digits and "-" made "_"); a disabled log
    /// when anything fails.
    static AcpWireLog open(std::string const& session_id, std::int64_t opened_ms);
    /// open() below the given application data directory.
    static AcpWireLog open_in(std::filesystem::path const& app_data_dir, std::string const& session_id,
                              std::int64_t opened_ms);

    bool enabled() const { return file_.has_value(); }
    std::optional<std::filesystem::path> path() const;
    /// Appends one record: the line without trailing white space.
    void record(std::string_view direction, std::string_view line) const;

private:
    std::optional<PrivateLogFile> file_;
};

/// The file-name label of a session id.
std::string wire_log_label(std::string_view session_id);

/// Whether a managed agent child inherits the program's variable name
/// (compared without regard to ASCII case against a fixed list of 17).
bool managed_parent_env_is_allowed(std::string_view name);

}  // namespace ravel::agents::acp
