#include "practice/zip_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

// "128 MiB" for whole mebibytes, "{n} bytes" otherwise.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

/// Discards an archive opened for reading on every way out.
struct ReadArchive {
    zip_t* archive = nullptr;
    ReadArchive() = default;
    ReadArchive(ReadArchive const&) = delete;
    ReadArchive& operator=(ReadArchive const&) = delete;
    ~ReadArchive() {
        if (archive) zip_discard(archive);
    }
};

/// Closes one entry opened for reading on every way out.
struct ReadEntry {
    zip_file_t* file = nullptr;
    ReadEntry() = default;
    ReadEntry(ReadEntry const&) = delete;
    ReadEntry& operator=(ReadEntry const&) = delete;
    ~ReadEntry() {
        if (file) zip_fclose(file);
    }
};

}  // namespace

Outcome<std::vector<ZipEntry>> read_docx(stdfs::path const& path, ZipReadLimits const& limits) {
    std::string const shown = path_text(path);
    auto fd = open_cloexec(path, O_RDONLY);
    if (!fd) return std::unexpected(fmt::format("Failed to open {}: {}", shown, fd.error().text()));
    struct stat st_file {};
    if (::fstat(fd->get(), &st_file) != 0)
        return std::unexpected(fmt::format("Failed to open {}: {}", shown, os_error_text(errno)));
    if (S_ISDIR(st_file.st_mode))
        return std::unexpected(fmt::format("Failed to open {}: {}", shown, os_error_text(EISDIR)));
    // The archive is read from the file as libzip needs it: only what is
    // inflated is held, and that is bounded below.
    if (static_cast<std::uint64_t>(st_file.st_size) > limits.package_bytes)
        return std::unexpected(
            fmt::format("Failed to read docx {}: the file is larger than {}", shown, size_text(limits.package_bytes)));
    std::FILE* stream = ::fdopen(fd->get(), "rb");
    if (!stream) return std::unexpected(fmt::format("Failed to open {}: {}", shown, os_error_text(errno)));
    fd->release();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        std::fclose(stream);
        return std::unexpected(fmt::format("Failed to read docx {}: {}", shown, text));
    }
    ReadArchive opened;
    opened.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!opened.archive) {
        std::string text = zip_error_strerror(&error);
        zip_source_free(source);  // closes the stream
        zip_error_fini(&error);
        return std::unexpected(fmt::format("Failed to read docx {}: {}", shown, text));
    }
    zip_error_fini(&error);
    zip_t* archive = opened.archive;
    std::vector<ZipEntry> out;
    std::uint64_t total = 0;
    auto entry_too_large = [&](std::string const& name) {
        return fmt::format("Failed to read docx {}: entry {} unpacks to more than {}", shown, name,
                           size_text(limits.entry_bytes));
    };
    auto package_too_large = [&] {
        return fmt::format("Failed to read docx {}: the package unpacks to more than {}", shown,
                           size_text(limits.package_bytes));
    };
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return std::unexpected(fmt::format("Failed to read docx entry: {}", zip_error_text(archive)));
        std::string name = st.name ? st.name : "";
        if (name.ends_with('/')) continue;
        // The recorded size only serves to refuse early; the bytes are
        // counted as they are inflated, whatever the record says.
        bool const sized = (st.valid & ZIP_STAT_SIZE) != 0;
        if (sized && st.size > limits.entry_bytes) return std::unexpected(entry_too_large(name));
        if (sized && st.size > limits.package_bytes - total) return std::unexpected(package_too_large());
        ReadEntry entry;
        entry.file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!entry.file)
            return std::unexpected(fmt::format("Failed to read docx entry {}: {}", name, zip_error_text(archive)));
        std::string content;
        char buffer[65536];
        for (;;) {
            zip_int64_t got = zip_fread(entry.file, buffer, sizeof buffer);
            if (got < 0)
                return std::unexpected(
                    fmt::format("Failed to read docx entry {}: {}", name, zip_file_strerror(entry.file)));
            if (got == 0) break;
            auto const n = static_cast<std::uint64_t>(got);
            if (content.size() + n > limits.entry_bytes) return std::unexpected(entry_too_large(name));
            if (content.size() + n > limits.package_bytes - total) return std::unexpected(package_too_large());
            content.append(buffer, static_cast<std::size_t>(n));
        }
        if (sized && content.size() != st.size)
            return std::unexpected(fmt::format("Failed to read docx entry {}: {}", name,
                                               content.size() < st.size ? "short read" : "longer than recorded"));
        total += content.size();
        for (auto& c : name)
            if (c == '\\') c = '/';
        out.push_back(ZipEntry{std::move(name), std::move(content), st.comp_method == ZIP_CM_STORE});
    }
    return out;
}

Outcome<void> write_zip_file(stdfs::path const& path, std::vector<ZipEntry> const& entries, ZipWriteTexts const& texts) {
    int error_code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format(fmt::runtime(texts.finish), path_text(path), text));
    }
    std::time_t now = std::time(nullptr);
    for (auto const& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);  // entries outlive the close
        zip_int64_t index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            std::string text = zip_error_text(archive);
            if (source) zip_source_free(source);
            zip_discard(archive);
            return std::unexpected(fmt::format(fmt::runtime(texts.add), entry.name, text));
        }
        auto ui = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, ui, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        zip_file_set_external_attributes(archive, ui, 0, ZIP_OPSYS_UNIX, (0100644u) << 16);
        zip_file_set_mtime(archive, ui, now, 0);
    }
    if (zip_close(archive) != 0) {
        std::string text = zip_error_text(archive);
        zip_discard(archive);
        return std::unexpected(fmt::format(fmt::runtime(texts.finish), path_text(path), text));
    }
    // An archive without entries is not written by libzip: make the empty file.
    if (entries.empty()) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            static constexpr unsigned char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
            std::fwrite(kEmpty, 1, sizeof kEmpty, f);
            std::fclose(f);
        }
    }
    return {};
}

Outcome<void> write_docx(stdfs::path const& path, std::vector<ZipEntry> const& entries) {
    stdfs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        stdfs::create_directories(parent, ec);
        if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(parent), os_error_text(ec)));
    }
    stdfs::path temp = path;
    temp.replace_extension("docx.tmp");
    {
        std::FILE* probe = std::fopen(temp.c_str(), "wb");
        if (!probe) return std::unexpected(fmt::format("Failed to write {}: {}", path_text(temp), os_error_text(errno)));
        std::fclose(probe);
    }
    if (auto w = write_zip_file(temp, entries, {"Failed to add {} to docx: {}", "Failed to finish docx {}: {}"}); !w) {
        // The texts name the target for the finishing step.
        std::string text = w.error();
        return std::unexpected(text);
    }
    // One rename replaces the target: readers see the old or the new package.
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return std::unexpected(fmt::format("Failed to save {}: {}", path_text(path), os_error_text(errno)));
    return {};
}

}  // namespace ravel::practice
