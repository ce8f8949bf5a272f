/*
 * Turns a package file into a list of entries and such a list back into a file. Reading walks the
 * archive entry by entry against a running total, and the first failure drops everything gathered
 * so far. Writing goes through write_docx_as for both public overloads: pack_docx builds the
 * archive bytes, then the folder handle puts them in place through a temporary name. libzip
 * objects change owner at several calls, so the small guard structs and the order of the free,
 * keep and close calls belong together.
 */
#include "practice/zip_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

// "128 MiB" for whole mebibytes, "{n} bytes" otherwise.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    // 134217728 bytes give "128 MiB", while 1572864 bytes, one and a half mebibytes, are printed
    // as a byte count so that nothing is rounded. Zero prints as "0 bytes".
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
        // Discarding also lets go of the source the archive was opened from, and with it the
        // stream below.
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
        // The guard lives inside the loop over entries, so an entry is closed before the next one
        // opens and before the archive is discarded.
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
    // Opening a directory for reading succeeds on POSIX systems, so it is turned down here with
    // the message an open would give for EISDIR.
    if (S_ISDIR(st_file.st_mode))
        return std::unexpected(fmt::format("Failed to open {}: {}", shown, os_error_text(EISDIR)));
    // The archive is read from the file as libzip needs it: only what is
    // inflated is held, and that is bounded below.
    if (static_cast<std::uint64_t>(st_file.st_size) > limits.package_bytes)
        return std::unexpected(
            fmt::format("Failed to read docx {}: the file is larger than {}", shown, size_text(limits.package_bytes)));
    // If fdopen fails, the descriptor still belongs to fd, which closes it on return.
    std::FILE* stream = ::fdopen(fd->get(), "rb");
    if (!stream) return std::unexpected(fmt::format("Failed to open {}: {}", shown, os_error_text(errno)));
    // The stream now owns the descriptor; without the release it would be closed twice.
    fd->release();
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 cover the file to its end. On success the source takes over the
    // stream, which is why only the failure branch calls fclose.
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        std::fclose(stream);
        return std::unexpected(fmt::format("Failed to read docx {}: {}", shown, text));
    }
    ReadArchive opened;
    opened.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open the archive owns it. The error text is copied before zip_error_fini releases it.
    if (!opened.archive) {
        std::string text = zip_error_strerror(&error);
        zip_source_free(source);  // closes the stream
        zip_error_fini(&error);
        return std::unexpected(fmt::format("Failed to read docx {}: {}", shown, text));
    }
    zip_error_fini(&error);
    zip_t* archive = opened.archive;
    std::vector<ZipEntry> out;
    // Unpacked bytes of the finished entries. It never passes limits.package_bytes, so the
    // subtractions below cannot wrap around.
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
        // Names ending in a slash are directory entries and carry no file.
        if (name.ends_with('/')) continue;
        // The recorded size only serves to refuse early; the bytes are
        // counted as they are inflated, whatever the record says.
        bool const sized = (st.valid & ZIP_STAT_SIZE) != 0;
        if (sized && st.size > limits.entry_bytes) return std::unexpected(entry_too_large(name));
        // Comparing with what is left avoids an overflowing sum: with a bound of 256 MiB and 200
        // MiB already unpacked, a recorded 60 MiB is refused because only 56 MiB remain.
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
            // Both bounds are checked before the append, so content never grows past them; at most
            // one buffer of 65536 bytes is held beyond it.
            if (content.size() + n > limits.entry_bytes) return std::unexpected(entry_too_large(name));
            if (content.size() + n > limits.package_bytes - total) return std::unexpected(package_too_large());
            content.append(buffer, static_cast<std::size_t>(n));
        }
        // A recorded size that disagrees with the inflated bytes fails the read: 100 recorded and
        // 90 read is a short read, 110 read is longer than recorded.
        if (sized && content.size() != st.size)
            return std::unexpected(fmt::format("Failed to read docx entry {}: {}", name,
                                               content.size() < st.size ? "short read" : "longer than recorded"));
        total += content.size();
        // Backslash separators become slashes, so "word\document.xml" is returned as
        // "word/document.xml".
        for (auto& c : name)
            if (c == '\\') c = '/';
        out.push_back(ZipEntry{std::move(name), std::move(content), st.comp_method == ZIP_CM_STORE});
    }
    return out;
}

namespace {

/// Frees a memory source on every way out.
struct MemorySource {
    zip_source_t* source = nullptr;
    MemorySource() = default;
    MemorySource(MemorySource const&) = delete;
    MemorySource& operator=(MemorySource const&) = delete;
    ~MemorySource() {
        // Drops this guard's own reference; pack_docx takes a second one for the archive, so the
        // buffer outlives the archive's close.
        if (source) zip_source_free(source);
    }
};

// Copies the message out before zip_error_fini, since the text belongs to the error. The error
// must not be used again without a new init.
std::string take_error_text(zip_error_t& error) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The archive of the entries, built in memory: the file is then written
// through the folder's handle rather than by libzip, which writes by path.
// shown is the target as the finishing error names it.
Outcome<std::string> pack_docx(std::vector<ZipEntry> const& entries, std::string const& shown) {
    auto finish_failed = [&](std::string const& text) {
        return std::unexpected(fmt::format("Failed to finish docx {}: {}", shown, text));
    };
    if (entries.empty()) {
        // libzip writes nothing for an archive without entries: the bare end record.
        static constexpr char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
        // The length is passed explicitly because the record contains zero bytes; the array's
        // remaining 18 bytes are zero, which means no entries and no comment.
        return std::string(kEmpty, sizeof kEmpty);
    }
    zip_error_t error;
    zip_error_init(&error);
    MemorySource memory;
    // An empty buffer source that libzip fills when the archive is closed.
    memory.source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!memory.source) return finish_failed(take_error_text(error));
    zip_t* archive = zip_open_from_source(memory.source, ZIP_TRUNCATE, &error);
    // The failed open did not take the source, so the guard's single reference frees it.
    if (!archive) return finish_failed(take_error_text(error));
    zip_error_fini(&error);
    // Closing or discarding the archive drops one reference and the guard drops the other. Without
    // this call the source would be gone before its bytes are read, and then freed twice.
    zip_source_keep(memory.source);  // read once the archive is closed
    std::time_t now = std::time(nullptr);
    for (auto const& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);  // entries outlive the close
        zip_int64_t index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            std::string text = zip_error_text(archive);
            // zip_file_add takes the source only when it succeeds, so a refused one is freed here,
            // before the archive is discarded.
            if (source) zip_source_free(source);
            zip_discard(archive);
            return std::unexpected(fmt::format("Failed to add {} to docx: {}", entry.name, text));
        }
        auto ui = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, ui, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        // The upper 16 bits hold the Unix mode: 0100644 is a regular file that its owner can write
        // and others can read.
        zip_file_set_external_attributes(archive, ui, 0, ZIP_OPSYS_UNIX, (0100644u) << 16);
        zip_file_set_mtime(archive, ui, now, 0);
    }
    // Entries are compressed and the archive is written only now, so errors in the entry data
    // surface here. A failed close leaves the archive open, hence the discard.
    if (zip_close(archive) != 0) {
        std::string text = zip_error_text(archive);
        zip_discard(archive);
        return finish_failed(text);
    }
    auto source_failed = [&] { return finish_failed(zip_error_strerror(zip_source_error(memory.source))); };
    zip_stat_t st;
    zip_stat_init(&st);
    // The size is known only after the close, and the buffer below is allocated from it.
    if (zip_source_stat(memory.source, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return source_failed();
    if (zip_source_open(memory.source) != 0) return source_failed();
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t const got = zip_source_read(memory.source, bytes.data(), st.size);
    zip_source_close(memory.source);
    if (got < 0) return source_failed();
    if (static_cast<zip_uint64_t>(got) != st.size) return finish_failed("short read of the archive");
    return bytes;
}

// Writes the package as name in folder; shown is the target as messages name it.
Outcome<void> write_docx_as(DirHandle const& folder, std::string_view name, stdfs::path const& shown,
                            std::vector<ZipEntry> const& entries, ExistingTarget existing) {
    std::string const temp = temporary_name_for(name);
    stdfs::path const shown_temp = shown.parent_path() / temp;
    // The bytes are complete before the target is touched, so a packing failure leaves an existing
    // file as it was.
    auto bytes = pack_docx(entries, path_text(shown));
    // What an earlier write killed half way left here goes first.
    (void)sweep_stranded_temporaries(folder);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // One rename puts the whole package in place: readers see the old or the new file.
    auto written = existing == ExistingTarget::Replace ? folder.replace_file(name, *bytes, temp)
                                                       : folder.place_new_file(name, *bytes, temp);
    if (!written) {
        // The path in the error tells the phases apart: the temporary's path means its bytes could
        // not be written, any other that the target could not be put in place.
        bool const writing = written.error().path == folder.path() / temp;
        return std::unexpected(fmt::format("{} {}: {}", writing ? "Failed to write" : "Failed to save",
                                           path_text(writing ? shown_temp : shown), written.error().text()));
    }
    return {};
}

}  // namespace

Outcome<void> write_docx(stdfs::path const& path, std::vector<ZipEntry> const& entries) {
    stdfs::path const parent = path.parent_path();
    // A bare file name such as "report.docx" has an empty parent, which stands for the current
    // directory.
    auto folder = DirHandle::open_creating(parent.empty() ? stdfs::path(".") : parent);
    if (!folder) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(parent), folder.error().text()));
    return write_docx_as(*folder, path.filename().native(), path, entries, ExistingTarget::Replace);
}

Outcome<void> write_docx(DirHandle const& folder, std::string_view name, std::vector<ZipEntry> const& entries,
                         ExistingTarget existing) {
    return write_docx_as(folder, name, folder.path() / std::string(name), entries, existing);
}

}  // namespace ravel::practice
