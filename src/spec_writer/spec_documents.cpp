#include "spec_writer/spec_documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/lines_and_reads.h"
#include "core/text.h"
#include "core/time_format.h"
#include "spec_writer/file_text.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

std::string modified_text(struct stat const& st) {
    if (st.st_mtim.tv_sec < 0) return {};
    auto const t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    return rfc3339_utc(t);
}

std::string errno_text(int err) { return os_error_text(err); }

}  // namespace

fs::path spec_folder(std::string_view project_path) { return fs::path(std::string(project_path)) / "docs" / "specs"; }

std::expected<void, std::string> validate_spec_document_filename(std::string_view name) {
    if (name.empty() || name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos || name == "." ||
        name == "..")
        return std::unexpected(std::string("Invalid spec filename"));
    std::size_t const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md")
        return std::unexpected(std::string("Spec filename must be a single Markdown filename"));
    return {};
}

std::string spec_title(std::string_view text, std::string_view filename) {
    for (auto line : text_lines(text)) {
        std::string_view trimmed = trim(line);
        if (!trimmed.starts_with("# ")) continue;
        while (trimmed.starts_with("# ")) trimmed.remove_prefix(2);
        return std::string(trimmed);
    }
    std::string_view stem = filename;
    while (stem.ends_with(".md")) stem.remove_suffix(3);
    std::string title(stem);
    std::replace(title.begin(), title.end(), '-', ' ');
    return title;
}

std::expected<std::vector<SpecDocumentInfo>, std::string> list_spec_documents(std::string_view project_path) {
    fs::path const folder = spec_folder(project_path);
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) return std::vector<SpecDocumentInfo>{};
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read docs/specs/: {}", os_error_text(ec)));
    std::vector<SpecDocumentInfo> specs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string const raw = it->path().filename().native();
        std::string const name = is_valid_utf8(raw) ? raw : std::string();
        if (!name.ends_with(".md")) continue;
        SpecDocumentInfo info;
        info.filename = name;
        fs::path const path = folder / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            info.size_bytes = static_cast<std::uint64_t>(st.st_size);
            info.modified_at = modified_text(st);
        }
        auto text = read_file_text(path);
        info.title = spec_title(text ? std::string_view(*text) : std::string_view(), name);
        info.path = path.string();
        specs.push_back(std::move(info));
    }
    std::stable_sort(specs.begin(), specs.end(),
                     [](SpecDocumentInfo const& a, SpecDocumentInfo const& b) { return a.modified_at > b.modified_at; });
    return specs;
}

std::expected<std::string, std::string> read_spec_document(std::string_view project_path, std::string_view filename) {
    if (auto valid = validate_spec_document_filename(filename); !valid) return std::unexpected(valid.error());
    auto text = read_file_text(spec_folder(project_path) / std::string(filename));
    if (!text) return std::unexpected(fmt::format("Failed to read spec: {}", text.error()));
    return std::move(*text);
}

std::expected<std::string, std::string> write_spec_document(std::string_view project_path, std::string_view filename,
                                                            std::string_view content, bool overwrite) {
    if (auto valid = validate_spec_document_filename(filename); !valid) return std::unexpected(valid.error());
    fs::path const folder = spec_folder(project_path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create docs/specs/: {}", os_error_text(ec)));
    fs::path const target = folder / std::string(filename);
    struct stat st {};
    if (!overwrite && ::stat(target.c_str(), &st) == 0) return std::unexpected(fmt::format("File already exists: {}", filename));
    if (auto written = write_file_text(target, content); !written)
        return std::unexpected(fmt::format("Failed to write spec: {}", written.error()));
    spdlog::info("Saved spec document: {}", target.string());
    return target.string();
}

std::expected<void, std::string> delete_spec_document(std::string_view project_path, std::string_view filename) {
    if (auto valid = validate_spec_document_filename(filename); !valid) return std::unexpected(valid.error());
    fs::path const target = spec_folder(project_path) / std::string(filename);
    if (::unlink(target.c_str()) != 0) return std::unexpected(fmt::format("Failed to delete spec: {}", errno_text(errno)));
    spdlog::info("Deleted spec document: {}", filename);
    return {};
}

}  // namespace ravel::spec_writer
