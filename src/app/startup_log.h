// The application's log file: one file, size-capped, never rotated.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/dir_handle.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace ravel {

/// Largest size of the log file; a record that would take the file past it
/// discards the whole file first, so no older log remains. A record larger
/// than the whole file is cut to fit.
inline constexpr std::size_t kLogFileMaxBytes = 5'000'000;

/// Where the log says what it cannot write into itself (standard error).
using LogNotice = std::function<void(std::string const& line)>;

/// Opens the file name of the folder log_dir for appending (close-on-exec) as
/// one of the application's own files (core/own_files): a regular file of
/// the user's, reached without following a link, or a new one made
/// exclusively (0600); one with another name too is taken into a file of its
/// own first, under the file's lock (open_own_file_locked) so no writer of it
/// that takes the lock writes the old file, the other name keeping its file,
/// which notice says. Anything
/// else standing there (a link, dangling or not, a folder, a pipe, a socket
/// or a device, another user's file) is moved aside to
/// "{name}.moved-aside-{unix ms}" and a new file begun, which notice says
/// ("[startup] The log file …"); what cannot be moved aside is left as it
/// is, and the open fails. Nothing outside the folder is opened, made or
/// changed.
Result<UniqueFd> open_log_file(std::filesystem::path const& log_dir, std::string const& name,
                               LogNotice const& notice);

/// Appends records to one file, each under the file's lock, at the file its
/// name holds then: one another writer (an instance of another data folder)
/// took into an own copy is followed, and one found with another name too
/// is taken into a copy first, which the log says. When the file would
/// outgrow max_bytes it is emptied and started anew. A record that cannot be written (a full disk)
/// is lost; the first of a run of them is said on standard error with what
/// was lost, and once the file takes a record again it first takes a line
/// that says how many were lost.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    /// Opens path with open_log_file (what it moves aside said through
    /// notice; standard error when empty); throws spdlog_ex when it cannot.
    explicit CappedFileSink(std::filesystem::path const& path, std::size_t max_bytes = kLogFileMaxBytes,
                            LogNotice const& notice = {});

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override;
    void flush_() override;

private:
    /// Takes the file's lock, first moving to the file at its name where
    /// another writer took the log into an own copy, or taking it into one
    /// where it has another name too; what the log is to say of that.
    std::string lock_at_the_name();
    void start_anew();
    /// Appends bytes; 0, or the errno of the write that failed.
    int append(std::string_view bytes);

    std::filesystem::path path_;
    std::optional<DirHandle> dir_;  ///< the log's folder, held
    std::string name_;
    UniqueFd fd_;
    std::size_t size_ = 0;
    std::size_t max_bytes_;
    std::size_t lost_ = 0;   ///< records lost since the file last took one
    int lost_error_ = 0;     ///< why the last of them was lost
    bool cut_ = false;       ///< a write cut short left a line unended
};

/// The application's logger: records of level info and above go to
/// "ravelthorn.log" in log_dir and nowhere else. log_dir is made 0700 and
/// what it holds loses its group and other bits, as tighten_private_tree
/// makes them (no link followed, no file with another name changed, log_dir
/// itself neither changed nor walked when it is a link; what cannot be
/// changed or is left is logged). What stands in the file's place is moved aside as
/// open_log_file does, said through print; when no file can be had the reason
/// is printed and records are dropped. print defaults to standard error.
void install_log_file(std::filesystem::path const& log_dir,
                      std::function<void(std::string const&)> const& print = {});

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

/// The logger of the start until the log file is there: its warnings and
/// errors are said as lines (the record's text alone), so they reach standard
/// error at once and the log once it is there; records of lower levels are
/// dropped.
std::shared_ptr<spdlog::logger> startup_logger(StartupLines& lines);

}  // namespace ravel
