#include "app/startup_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_tree.h"
#include "core/text.h"

namespace ravel {

namespace {

void to_stderr(std::string const& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

namespace {

// Lets go of the lock open_own_file_locked took: the log is locked for each
// record it takes.
void unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

// open_log_file through the log folder held.
Result<UniqueFd> open_log_file_in(DirHandle const& dir, std::string const& name, LogNotice const& notice) {
    OwnEntryOptions const options{.missing = Missing::Create, .stranger = Stranger::MoveAside};
    auto file = open_own_file_locked(dir, name, O_WRONLY | O_APPEND, options);
    // Where the file system keeps no lock, the log is written unlocked.
    if (!file && lock_unsupported(file.error())) file = open_own_file(dir, name, O_WRONLY | O_APPEND, options);
    if (!file) {
        OwnEntryError const& error = file.error();
        if (!error.stranger) return std::unexpected(AppError::io(error.system));
        notice(fmt::format("[startup] The log file {} {}; it could not be moved aside ({}) and is left as it is",
                           debug_quote(error.path.native()), *error.stranger, error.system));
        return std::unexpected(AppError::io(fmt::format("{} {}", path_text(error.path), *error.stranger)));
    }
    if (auto const& moved = file->moved_aside)
        notice(fmt::format("[startup] The log file {} {}; it was moved aside to {} and a new log begun",
                           debug_quote(moved->from.native()), moved->why, debug_quote(moved->to.native())));
    if (file->taken_over)
        notice(fmt::format("[startup] The log file {} {}", debug_quote((dir.path() / name).native()),
                           kTakenIntoOwnCopy));
    unlock(file->fd.get());
    return std::move(file->fd);
}

}  // namespace

Result<UniqueFd> open_log_file(std::filesystem::path const& log_dir, std::string const& name,
                               LogNotice const& notice) {
    auto dir = DirHandle::open(log_dir);
    if (!dir) return std::unexpected(AppError::io(dir.error().text()));
    return open_log_file_in(*dir, name, notice);
}

CappedFileSink::CappedFileSink(std::filesystem::path const& path, std::size_t max_bytes, LogNotice const& notice)
    : path_(path), name_(path.filename().native()), max_bytes_(max_bytes) {
    // The log tells what the agents did and where: a new file is the user's
    // alone (install_log_file tightens an earlier run's).
    auto dir = DirHandle::open(path.parent_path());
    if (!dir) throw spdlog::spdlog_ex(fmt::format("{}: {}", path.string(), dir.error().text()));
    auto fd = open_log_file_in(*dir, name_, notice ? notice : LogNotice(to_stderr));
    if (!fd) throw spdlog::spdlog_ex(fmt::format("{}: {}", path.string(), fd.error().text()));
    dir_.emplace(std::move(*dir));
    fd_ = std::move(*fd);
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > max_bytes_) start_anew();
}

std::string CappedFileSink::lock_at_the_name() {
    while (::flock(fd_.get(), LOCK_EX) != 0)
        if (errno != EINTR) return {};
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_.get(), &held) != 0) return {};
    // The cap counts what every writer of the file wrote.
    size_ = static_cast<std::size_t>(held.st_size);
    bool const there = ::fstatat(dir_->fd(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    // A log removed or replaced by a stranger keeps being written as it is.
    bool const moved_on = there && !not_an_own_file_to_read(named) &&
                          (named.st_dev != held.st_dev || named.st_ino != held.st_ino);
    if (!moved_on && !has_another_name(held)) return {};
    unlock(fd_.get());
    auto file = open_own_file_locked(*dir_, name_, O_WRONLY | O_APPEND,
                                     {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!file) {
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        return {};
    }
    fd_ = std::move(file->fd);
    size_ = ::fstat(fd_.get(), &held) == 0 ? static_cast<std::size_t>(held.st_size) : 0;
    cut_ = false;
    if (!file->taken_over) return {};
    return fmt::format("[log] The log file {} {}", debug_quote(path_.native()), kTakenIntoOwnCopy);
}

void CappedFileSink::start_anew() {
    if (::ftruncate(fd_.get(), 0) == 0) {
        size_ = 0;
        cut_ = false;
    }
}

int CappedFileSink::append(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        // What another writer of the file wrote meanwhile is never taken
        // back: a record cut short stays, and its line is ended later.
        cut_ = static_cast<std::size_t>(n) < bytes.size();
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::size_t>(n);
    }
    return 0;
}

void CappedFileSink::sink_it_(spdlog::details::log_msg const& msg) {
    // Every writer of the log (the instances of other data folders share
    // it) writes it under its lock, at the file its name holds: one taken
    // into an own copy meanwhile is followed, and one with another name
    // too is taken into a copy before this record goes in.
    std::string const taken = lock_at_the_name();
    struct Unlock {
        int fd;
        ~Unlock() { unlock(fd); }
    } const unlocked{fd_.get()};
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view rest(formatted.data(), formatted.size());
    std::string cut;
    if (rest.size() > max_bytes_) {
        // A record larger than the whole file keeps its start and says how
        // long it was: no record takes the file past its cap.
        std::string const tail = fmt::format("\u2026 ({} bytes)\n", rest.size());
        cut = max_bytes_ > tail.size() ? std::string(utf8_prefix(rest, max_bytes_ - tail.size())) + tail
                                       : std::string(rest.substr(0, max_bytes_));
        rest = cut;
    }
    // After records were lost, the file first says so.
    std::string note;
    if (!taken.empty()) {
        spdlog::memory_buf_t buf;
        formatter_->format(spdlog::details::log_msg(msg.logger_name, spdlog::level::warn, taken), buf);
        note.assign(buf.data(), buf.size());
    }
    if (lost_ > 0) {
        spdlog::memory_buf_t buf;
        std::string const text =
            fmt::format("[log] {} record(s) could not be written to the log file ({}); it is written again from here",
                        lost_, os_error_text(lost_error_));
        formatter_->format(spdlog::details::log_msg(msg.logger_name, spdlog::level::warn, text), buf);
        if (cut_) note.insert(0, "\n");
        note.append(buf.data(), buf.size());
    }
    if (size_ + note.size() + rest.size() > max_bytes_) {
        start_anew();
        if (!note.empty() && note.front() == '\n') note.erase(0, 1);
    }
    int error = note.empty() ? 0 : append(note);
    if (error == 0) {
        lost_ = 0;
        error = append(rest);
    }
    if (error == 0) return;
    // A full disk loses the record, never the process; the first of a run
    // of lost records is said on standard error (never through a logger:
    // this is one).
    if (lost_ == 0)
        to_stderr(fmt::format("[log] The log file {} could not be written ({}); what it is given is lost until it can "
                            "be written again, from this record on: {}",
                            debug_quote(path_.native()), os_error_text(error),
                            std::string_view(msg.payload.data(), msg.payload.size())));
    ++lost_;
    lost_error_ = error;
}

void CappedFileSink::flush_() {}

void install_log_file(std::filesystem::path const& log_dir, std::function<void(std::string const&)> const& print) {
    LogNotice const say = print ? print : LogNotice(to_stderr);
    // The folder holds only the application's logs: it and everything in it
    // (the diagnostic logs too) are made the user's alone, save what is not
    // the application's alone. A log folder that is a link is written
    // through, as the user set it, but neither it nor what it names is
    // changed or walked.
    PrivateTreeReport tightened;
    if (auto made = create_private_directory(log_dir); made)
        tightened = tighten_private_tree(log_dir);
    else
        tightened.problems.push_back(path_text(log_dir) + ": " + made.error().text());
    try {
        auto sink = std::make_shared<CappedFileSink>(log_dir / "ravelthorn.log", kLogFileMaxBytes, say);
        auto logger = std::make_shared<spdlog::logger>("ravelthorn", sink);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    } catch (std::exception const& e) {
        say(fmt::format("[startup] could not open the log file: {}", e.what()));
    }
    for (auto const& problem : tightened.problems)
        spdlog::warn("[startup] the log folder could not be made private: {}", problem);
    for (auto const& left : tightened.left)
        spdlog::warn("[startup] Left as it is in making the log folder private: {} {}", debug_quote(left.path.native()),
                     left.why);
}

void StartupLines::print(std::string const& line) {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (logging_) spdlog::info("{}", line);
    else kept_.push_back(line);
}

namespace {

// Hands each record's text to the start-up's lines (which keep their own lock).
class StartupLinesSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit StartupLinesSink(StartupLines& lines) : lines_(lines) {}

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        lines_.print(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    StartupLines& lines_;
};

}  // namespace

std::shared_ptr<spdlog::logger> startup_logger(StartupLines& lines) {
    auto logger = std::make_shared<spdlog::logger>("startup", std::make_shared<StartupLinesSink>(lines));
    logger->set_level(spdlog::level::warn);
    return logger;
}

void StartupLines::log_from_now() {
    std::lock_guard lock(mutex_);
    for (auto const& line : kept_) spdlog::info("{}", line);
    kept_.clear();
    logging_ = true;
}

}  // namespace ravel
