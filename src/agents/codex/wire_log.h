// WireLog: the per-session record of every line a Codex session sends to its
// app-server, receives from it, and reads from its standard error, one JSON
// object per line in "codex-wire-logs" of the application data directory.
// Copies share one file; recording never fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/private_log_file.h"

namespace ravel::agents::codex {

class WireLog {
public:
    /// A disabled log: records nothing.
    WireLog() = default;

    /// ZQ_CODEX_WIRE_LOG exactly "1", else the codexDebugLoggingEnabled
    /// setting (on by default; off when the settings cannot be read).
    static bool is_enabled_by_config();
    /// Prunes the directory to the 10 newest ".jsonl" files of its own
    /// (anything else at such a name is left and named in the log), then opens
    /// "codex-wire-{sanitised id}-{opened_ms}.jsonl"; a disabled log when
    /// anything fails.
    static WireLog open(std::string const& session_id, std::int64_t opened_ms);
    /// open() below the given application data directory.
    static WireLog open_in(std::filesystem::path const& app_data_dir, std::string const& session_id,
                           std::int64_t opened_ms);

    bool enabled() const { return file_.has_value(); }
    std::optional<std::filesystem::path> path() const;
    /// Appends {"ts_ms", "dir", "line", "truncated"?, "original_bytes"?}.
    void record(std::string_view direction, std::string_view line) const;

private:
    std::optional<PrivateLogFile> file_;
};

/// The longest line recorded whole, and the head and tail kept of longer ones.
inline constexpr std::size_t kWireRecordLimit = 262144;
inline constexpr std::size_t kWireRecordKeep = 131041;

}  // namespace ravel::agents::codex
