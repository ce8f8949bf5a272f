#include "git/worktree_snapshot_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <string_view>

#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/file_times.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

std::optional<PrivateIndexFile> make_private_index(std::uint64_t room) {
    auto made = PrivateIndexFile::make("snap", room);
    if (!made || !is_valid_utf8(made->path.native())) return std::nullopt;
    return std::move(*made);
}

// Copies the repository's index beside the private one with its timestamps,
// so the private index can keep the stat data of unchanged entries.
bool seed_private_index(std::string const& bytes, timespec mtime, fs::path const& private_index) {
    int fd = ::open(private_index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    UniqueFd dst(fd);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(dst.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    timespec times[2] = {mtime, mtime};
    ::futimens(dst.get(), times);
    return true;
}

std::optional<IndexFileAgain> read_index_file_against(fs::path const& path,
                                                      std::optional<std::string> const* known) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return IndexFileAgain{IndexFileRead{}, known && !*known};
        return std::nullopt;
    }
    UniqueFd src(fd);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    IndexFileAgain out;
    out.file.mtime = st.st_mtim;
    std::string_view const was = known && *known ? std::string_view(**known) : std::string_view();
    // Whether every byte read so far is known's, and how many were read.
    bool matching = known && known->has_value();
    std::size_t done = 0;
    std::string bytes;
    if (!matching) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(src.get(), buf, sizeof buf);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        std::string_view const chunk(buf, static_cast<std::size_t>(r));
        if (matching && done + chunk.size() <= was.size() && was.substr(done, chunk.size()) == chunk) {
            done += chunk.size();
            continue;
        }
        if (matching) {
            bytes.reserve(static_cast<std::size_t>(st.st_size));
            bytes.assign(was.substr(0, done));
            matching = false;
        }
        bytes.append(chunk);
    }
    if (matching && done == was.size()) {
        out.same = true;
        return out;
    }
    if (matching) bytes.assign(was.substr(0, done));
    out.file.bytes = std::move(bytes);
    return out;
}

// The repository's index file, read: nothing when it cannot be read.
std::optional<IndexFileRead> read_index_file(fs::path const& path) {
    auto read = read_index_file_against(path, nullptr);
    if (!read) return std::nullopt;
    return std::move(read->file);
}

// SHA-256 over what each entry records (path, mode, object id, stage and
// flags), leaving its stat data out; the bytes of many entries are hashed at
// once.
std::string entries_digest(IndexContents const& contents) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string bytes;
    bytes.reserve(1 << 16);
    auto be = [&](std::uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (auto const& e : contents.entries) {
        bytes.append(e.path);
        bytes += '\0';
        be(e.mode, 4);
        bytes.append(reinterpret_cast<char const*>(e.oid.data()), e.oid.size());
        be(e.flags & 0xf000u, 2);
        be(e.extended_flags, 2);
        if (bytes.size() >= (1 << 16) - 512) {
            EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
            bytes.clear();
        }
    }
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char const*>(digest), size);
}

// Nothing when the index is not plain.
std::optional<IndexState> plain_index_state(IndexFileRead file) {
    IndexContents contents;
    if (file.bytes) {
        auto parsed = parse_index_file(*file.bytes);
        if (!parsed || !parsed->plain()) return std::nullopt;
        contents = std::move(*parsed);
    }
    std::string digest = entries_digest(contents);
    return IndexState{std::move(file), std::move(contents), std::move(digest)};
}

// A read index file's state: known's (shared, or with the file's new time)
// when the file holds known's bytes; else its bytes parsed. Nothing when the
// index is not plain.
std::shared_ptr<IndexState const> index_state_of(IndexFileAgain file, std::shared_ptr<IndexState const> const& known) {
    if (file.same) {
        if (same_time(file.file.mtime, known->file.mtime)) return known;
        auto again = std::make_shared<IndexState>(*known);
        again->file.mtime = file.file.mtime;
        return again;
    }
    auto parsed = plain_index_state(std::move(file.file));
    if (!parsed) return nullptr;
    return std::make_shared<IndexState const>(std::move(*parsed));
}

// The index file read again beside a state read before (none: nothing known).
std::optional<IndexFileAgain> read_index_again(fs::path const& path, std::shared_ptr<IndexState const> const& known) {
    return read_index_file_against(path, known ? &known->file.bytes : nullptr);
}

}  // namespace ravel::git::snapshot_parts
