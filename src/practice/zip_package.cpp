#include "practice/zip_package.h"

#include <zip.h>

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

}  // namespace

Outcome<std::vector<ZipEntry>> read_docx(stdfs::path const& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(fmt::format("Failed to open {}: {}", path_text(path), bytes.error().text()));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("Failed to read docx {}: {}", path_text(path), text));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        std::string text = zip_error_strerror(&error);
        zip_source_free(source);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("Failed to read docx {}: {}", path_text(path), text));
    }
    zip_error_fini(&error);
    std::vector<ZipEntry> out;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            std::string text = zip_error_text(archive);
            zip_discard(archive);
            return std::unexpected(fmt::format("Failed to read docx entry: {}", text));
        }
        std::string name = st.name ? st.name : "";
        if (name.ends_with('/')) continue;
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file) {
            std::string text = zip_error_text(archive);
            zip_discard(archive);
            return std::unexpected(fmt::format("Failed to read docx entry {}: {}", name, text));
        }
        std::string content(static_cast<std::size_t>(st.size), '\0');
        zip_int64_t got = content.empty() ? 0 : zip_fread(file, content.data(), content.size());
        std::string file_error = got < 0 ? zip_file_strerror(file) : std::string();
        zip_fclose(file);
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
            zip_discard(archive);
            return std::unexpected(fmt::format("Failed to read docx entry {}: {}", name,
                                               file_error.empty() ? std::string("short read") : file_error));
        }
        for (auto& c : name)
            if (c == '\\') c = '/';
        out.push_back(ZipEntry{std::move(name), std::move(content), st.comp_method == ZIP_CM_STORE});
    }
    zip_discard(archive);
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
