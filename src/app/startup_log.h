// The application's log file: one file, size-capped, never rotated.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/unique_fd.h"

namespace ravel {

/// Largest size of the log file; a record that would take the file past it
/// discards the whole file first, so no older log remains. A record larger
/// than the whole file is cut to fit.
inline constexpr std::size_t kLogFileMaxBytes = 5'000'000;

/// Appends records to one file (opened close-on-exec); when the file would
/// outgrow max_bytes it is emptied and started anew.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    /// Opens (creating it 0600) path for appending; throws spdlog_ex when it cannot.
    explicit CappedFileSink(std::filesystem::path const& path, std::size_t max_bytes = kLogFileMaxBytes);

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override;
    void flush_() override;

private:
    void start_anew();
    UniqueFd fd_;
    std::size_t size_ = 0;
    std::size_t max_bytes_;
};

/// The application's logger: records of level info and above go to
/// "ravelthorn.log" in log_dir and nowhere else. log_dir is made 0700 and
/// what it holds loses its group and other bits (no link followed; what cannot
/// be changed is logged). When the file cannot be opened the reason is printed
/// to standard error and records are dropped.
void install_log_file(std::filesystem::path const& log_dir);

/// What start-up says: each line goes to standard error at once and to the
/// log as well, the lines said before the log was there as soon as it is.
/// Lines may come from any thread.
class StartupLines {
public:
    /// Prints line to standard error; logs it, or keeps it for the log.
    void print(std::string const& line);
    /// Logs the kept lines, in order, through the default logger, and every
    /// later line as it comes (call once the log file is installed).
    void log_from_now();

private:
    std::mutex mutex_;
    std::vector<std::string> kept_;
    bool logging_ = false;
};

}  // namespace ravel
