#include "app/startup_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/private_tree.h"
#include "core/text.h"

namespace ravel {

CappedFileSink::CappedFileSink(std::filesystem::path const& path, std::size_t max_bytes) : max_bytes_(max_bytes) {
    // The log tells what the agents did and where: a new file is the user's
    // alone (install_log_file tightens an earlier run's).
    auto fd = open_cloexec(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!fd) throw spdlog::spdlog_ex(fmt::format("{}: {}", path.string(), fd.error().text()));
    fd_ = std::move(*fd);
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > max_bytes_) start_anew();
}

void CappedFileSink::start_anew() {
    if (::ftruncate(fd_.get(), 0) == 0) size_ = 0;
}

void CappedFileSink::sink_it_(spdlog::details::log_msg const& msg) {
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
    if (size_ + rest.size() > max_bytes_) start_anew();
    while (!rest.empty()) {
        ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the record, never the process
        rest.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::size_t>(n);
    }
}

void CappedFileSink::flush_() {}

void install_log_file(std::filesystem::path const& log_dir) {
    // The folder holds only the application's logs: it and everything in it
    // (the diagnostic logs too) are made the user's alone.
    PrivateTreeReport tightened;
    if (auto made = ensure_private_directory(log_dir); made)
        tightened = tighten_private_tree(log_dir);
    else
        tightened.problems.push_back(path_text(log_dir) + ": " + made.error().text());
    try {
        auto sink = std::make_shared<CappedFileSink>(log_dir / "ravelthorn.log");
        auto logger = std::make_shared<spdlog::logger>("ravelthorn", sink);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", fmt::format("[startup] could not open the log file: {}", e.what()).c_str());
    }
    for (auto const& problem : tightened.problems)
        spdlog::warn("[startup] the log folder could not be made private: {}", problem);
}

void StartupLines::print(std::string const& line) {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (logging_) spdlog::info("{}", line);
    else kept_.push_back(line);
}

void StartupLines::log_from_now() {
    std::lock_guard lock(mutex_);
    for (auto const& line : kept_) spdlog::info("{}", line);
    kept_.clear();
    logging_ = true;
}

}  // namespace ravel
