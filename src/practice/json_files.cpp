#include "practice/json_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::practice {

namespace {

// Line and column (both from 1) of the last character of the text that is not
// white space: where a record reader notices a missing or wrong member.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
    std::size_t last = text.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos) return {1, 0};
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

Outcome<void> write_whole(std::filesystem::path const& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

std::string pretty_json_text(Json const& value) { return dump_json_pretty(value, 2); }

Outcome<void> atomic_write_json_value(std::filesystem::path const& path, Json const& value) {
    std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("Failed to create directory {}: {}", path_text(folder), os_error_text(ec)));
    }
    std::string bytes;
    try {
        bytes = pretty_json_text(value);
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("Failed to serialize {}: {}", path_text(path), e.what()));
    }
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "write";
    std::filesystem::path temp = folder / fmt::format(".{}.tmp", name);
    if (auto w = write_whole(temp, bytes); !w)
        return std::unexpected(fmt::format("Failed to write {}: {}", path_text(temp), w.error()));
    // A rename replaces the target in one step: readers see the old or the new file.
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return std::unexpected(fmt::format("Failed to save {}: {}", path_text(path), os_error_text(errno)));
    return {};
}

Outcome<std::string> read_json_text(std::filesystem::path const& path, std::string_view label) {
    auto text = read_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read {} at {}: {}", label, path_text(path), text.error().text()));
    if (!is_valid_utf8(*text))
        return std::unexpected(fmt::format("Failed to read {} at {}: {}", label, path_text(path),
                                           "stream did not contain valid UTF-8"));
    return std::move(*text);
}

std::string parse_failure(std::string_view label, std::filesystem::path const& path, std::string_view message) {
    return fmt::format("Failed to parse {} at {}: {}", label, path_text(path), message);
}

std::string with_position(std::string_view message, std::string_view text) {
    auto [line, column] = end_position(text);
    return fmt::format("{} at line {} column {}", message, line, column);
}

Outcome<Json> parse_record_text(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) {
        auto const& e = parsed.error();
        if (e.line == 0) return std::unexpected(e.message);
        return std::unexpected(fmt::format("{} at line {} column {}", e.message, e.line, e.column));
    }
    return std::move(*parsed);
}

Outcome<Json> read_json_value(std::filesystem::path const& path, std::string_view label) {
    auto text = read_json_text(path, label);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = parse_record_text(*text);
    if (!value) return std::unexpected(parse_failure(label, path, value.error()));
    return value;
}

}  // namespace ravel::practice
