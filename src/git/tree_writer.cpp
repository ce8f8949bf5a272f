/*
 * Turns a sorted list of index entries into git tree objects stored as loose files and gives back
 * the root tree's id. Entries are first filtered and checked for order, then split recursively by
 * folder. A folder's id must be known before its parent's bytes can be put together, so objects
 * are written from the leaves up and the root comes last. The object store is looked up beforehand
 * from the repository's configuration, and an empty result at any step ends the whole write,
 * though objects already placed stay in the store.
 */
#include "git/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "core/random.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "git/in_chunks.h"
#include "git/repository_programs.h"

namespace ravel::git {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kTreeStageMask = 0x3000;
constexpr std::uint16_t kTreeIntentToAdd = 0x2000;  // of the extended flags

// The whole (small) file, or nothing: only a regular file, never waiting on
// a named pipe.
std::optional<std::string> small_file(fs::path const& path) {
    auto text = read_regular_file_within(path, std::size_t{1} << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool folder_exists(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mode a tree records for an index entry; nothing for a mode git does
// not write.
std::optional<std::string_view> tree_mode(std::uint32_t mode) {
    switch (mode) {
        case 0100644: return "100644";
        case 0100755: return "100755";
        case 0120000: return "120000";
        case 0160000: return "160000";
        default: return std::nullopt;
    }
}

// One entry of a tree being built.
struct TreeItem {
    // A view into an index entry's path, so the entries must outlive the build.
    std::string_view name;
    std::string_view mode;
    std::array<unsigned char, 20> oid{};
    bool folder = false;
};

// git's order of tree entries: names compared bytewise, a folder's name as
// if it ended in "/".
bool tree_order(TreeItem const& a, TreeItem const& b) {
    std::size_t const n = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
    // The names agree over the shorter length, so the next byte decides. The file "a.b" comes
    // before the folder "a" ('.' is below '/'), and the file "a0" comes after it. Bytes are
    // compared unsigned, so those above 0x7f sort after ASCII.
    unsigned char const ca = a.name.size() > n ? static_cast<unsigned char>(a.name[n]) : (a.folder ? '/' : '\0');
    unsigned char const cb = b.name.size() > n ? static_cast<unsigned char>(b.name[n]) : (b.folder ? '/' : '\0');
    return ca < cb;
}

// A loose object as git writes one: compressed into a private file of the
// fan-out folder, then linked into place (an object that appeared meanwhile
// holds the same bytes).
bool write_loose(fs::path const& folder, fs::path const& file, std::string const& object) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
    // The bound is the worst case, so the buffer cannot be too small; compress2 then replaces
    // packed_size with the real length, to which the buffer is cut.
    uLongf packed_size = compressBound(static_cast<uLong>(object.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<Bytef const*>(object.data()),
                  static_cast<uLong>(object.size()), Z_BEST_SPEED) != Z_OK)
        return false;
    packed.resize(packed_size);
    // The temporary file lies in the folder of the final one because a hard link cannot cross file
    // systems.
    fs::path const temp = folder / ("tmp_obj_" + random_alnum(6));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    bool written = true;
    // A write may take only part of the bytes, so it goes on from where it stopped; an interrupted
    // call is repeated, and one that takes nothing counts as a failure.
    for (std::size_t done = 0; written && done < packed.size();) {
        ssize_t w = ::write(fd, packed.data() + done, packed.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) written = false;
        else done += static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so the object is not linked before
    // close has succeeded.
    if (::close(fd) != 0) written = false;
    bool placed = written && (::link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    return placed;
}

}  // namespace

std::optional<std::array<unsigned char, 20>> object_id(std::string_view type, std::string_view body) {
    // For a blob of 12 bytes the header is "blob 12"; the size is that of the body alone.
    std::string const header = fmt::format("{} {}", type, body.size());
    std::array<unsigned char, 20> oid{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int size = 0;
    // The header's terminating NUL is part of what is hashed.
    bool const ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) &&
                    EVP_DigestUpdate(ctx, header.data(), header.size() + 1) &&
                    EVP_DigestUpdate(ctx, body.data(), body.size()) && EVP_DigestFinal_ex(ctx, oid.data(), &size);
    EVP_MD_CTX_free(ctx);
    if (!ok || size != oid.size()) return std::nullopt;
    return oid;
}

std::optional<std::array<unsigned char, 20>> write_object(ObjectStore const& store, std::string_view type,
                                                         std::string_view body) {
    auto const oid = object_id(type, body);
    if (!oid) return std::nullopt;
    std::string const hex = object_id_hex(oid->data(), oid->size());
    fs::path const folder = store.objects / hex.substr(0, 2);
    fs::path const file = folder / hex.substr(2);
    struct stat st {};
    // Only the loose file is looked for, so an object held in a pack is written again as a loose
    // one.
    if (::stat(file.c_str(), &st) == 0) return oid;
    std::string object = fmt::format("{} {}", type, body.size());
    object += '\0';
    object += body;
    if (!write_loose(folder, file, object)) return std::nullopt;
    return oid;
}

namespace {

// Trees of fewer entries than this are built on one thread.
constexpr std::size_t kEntriesPerThread = 4096;
constexpr std::size_t kMaxThreads = 8;

class TreeBuilder {
public:
    explicit TreeBuilder(ObjectStore const& store) : store_(store) {}

    // The tree of entries [from, to), all of whose paths start with the
    // prefix of length skip; nothing on a failure. The folders of a large
    // tree's top are built side by side.
    std::optional<std::array<unsigned char, 20>> build(std::span<IndexEntry const* const> entries, std::size_t skip) {
        std::vector<TreeItem> items;
        struct Folder {
            std::size_t item;
            std::span<IndexEntry const* const> entries;
            std::size_t skip;
        };
        std::vector<Folder> folders;
        for (std::size_t i = 0; i < entries.size();) {
            // Skip is the length of the folder path already descended, its slash included. For
            // "src/git/x.cpp" it goes from 0 to 4 to 8, leaving "x.cpp" as a file of the innermost
            // tree.
            std::string_view const rest = std::string_view(entries[i]->path).substr(skip);
            std::size_t const slash = rest.find('/');
            if (slash == std::string_view::npos) {
                auto mode = tree_mode(entries[i]->mode);
                if (!mode || rest.empty()) return std::nullopt;
                items.push_back(TreeItem{rest, *mode, entries[i]->oid, false});
                ++i;
                continue;
            }
            std::string_view const folder = rest.substr(0, slash);
            if (folder.empty()) return std::nullopt;
            // Sorted paths keep a folder's entries in one run, which ends at the first path
            // outside it. After "src/a", the path "srcs/c" ends the run, since its byte 3 is 's'
            // and not '/'.
            std::size_t j = i + 1;
            while (j < entries.size()) {
                std::string_view const other = std::string_view(entries[j]->path).substr(skip);
                if (other.size() <= slash || other[slash] != '/' || other.substr(0, slash) != folder) break;
                ++j;
            }
            // The item is remembered by index, as the vector may move its elements while it grows.
            // Its id stays zero until the folder is built below.
            folders.push_back(Folder{items.size(), entries.subspan(i, j - i), skip + slash + 1});
            items.push_back(TreeItem{folder, "40000", {}, true});
            i = j;
        }
        std::atomic<bool> failed{false};
        auto build_folders = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && !failed.load(std::memory_order_relaxed); ++k) {
                auto sub = build(folders[k].entries, folders[k].skip);
                if (!sub) failed = true;
                else items[folders[k].item].oid = *sub;
            }
        };
        // Only the root call, where skip is 0, splits its work, so threads do not multiply with
        // depth. 3,000 entries give one thread, 10,000 give two and 40,000 give eight, never more
        // than there are folders.
        std::size_t const threads =
            skip == 0 ? std::clamp<std::size_t>(entries.size() / kEntriesPerThread, 1, kMaxThreads) : 1;
        in_chunks(folders.size(), std::min(threads, std::max<std::size_t>(folders.size(), 1)), build_folders);
        if (failed) return std::nullopt;
        // Sorting has to wait until the folder ids are filled in, because the remembered indexes
        // refer to the unsorted positions.
        std::sort(items.begin(), items.end(), tree_order);
        for (std::size_t k = 1; k < items.size(); ++k)
            if (items[k].name == items[k - 1].name) return std::nullopt;
        std::string body;
        // Each record is the mode, a space, the name, a NUL and the 20 raw bytes of the id, not
        // its hexadecimal digits.
        for (auto const& item : items) {
            body.append(item.mode);
            body += ' ';
            body.append(item.name);
            body += '\0';
            body.append(reinterpret_cast<char const*>(item.oid.data()), item.oid.size());
        }
        return store(body);
    }

private:
    std::optional<std::array<unsigned char, 20>> store(std::string const& body) {
        return write_object(store_, "tree", body);
    }

    ObjectStore const& store_;
};

}  // namespace

std::optional<ObjectStore> object_store_of(fs::path const& git_dir) {
    auto const shared = common_git_dir(git_dir);
    if (!shared) return std::nullopt;
    fs::path const& common = *shared;
    auto config = small_file(common / "config");
    if (!config) return std::nullopt;
    // Configuration names ignore case, hence the lowered copy. The search is over plain text, so
    // one of these words in a comment or a value also makes the function decline.
    std::string const lower = to_lower_ascii(*config);
    // The object format and the shared-repository permissions are git's to
    // apply; an included file could set either.
    for (std::string_view key : {"objectformat", "sharedrepository", "include"})
        if (lower.find(key) != std::string::npos) return std::nullopt;
    fs::path objects = common / "objects";
    if (!folder_exists(objects)) return std::nullopt;
    return ObjectStore{std::move(objects)};
}

std::optional<ObjectStore> object_store_of_index(fs::path const& index_file) {
    fs::path const git_dir = index_file.parent_path();
    if (git_dir.empty() || index_file.filename() != "index") return std::nullopt;
    return object_store_of(git_dir);
}

std::optional<std::string> write_tree(ObjectStore const& store, std::vector<IndexEntry> const& entries) {
    std::vector<IndexEntry const*> all;
    all.reserve(entries.size());
    for (auto const& e : entries) all.push_back(&e);
    return write_tree(store, all);
}

std::optional<std::string> write_tree(ObjectStore const& store, std::vector<IndexEntry const*> const& entries) {
    std::vector<IndexEntry const*> kept;
    kept.reserve(entries.size());
    for (auto const* e : entries) {
        if (e->flags & kTreeStageMask) return std::nullopt;
        // Dropped before folders are formed, so a folder holding only such entries gets no tree at
        // all.
        if (e->extended_flags & kTreeIntentToAdd) continue;
        // The comparison is strict, so a repeated path is refused as well as an unsorted one. The
        // builder depends on this order to find each folder as one run.
        if (!kept.empty() && !(kept.back()->path < e->path)) return std::nullopt;
        kept.push_back(e);
    }
    TreeBuilder builder(store);
    auto oid = builder.build(kept, 0);
    if (!oid) return std::nullopt;
    return object_id_hex(oid->data(), oid->size());
}

std::optional<std::string> write_tree_of_index(ObjectStore const& store, std::optional<std::string> const& index_bytes) {
    if (!index_bytes) return write_tree(store, std::vector<IndexEntry>{});
    auto contents = parse_index_file(*index_bytes);
    if (!contents) return std::nullopt;
    // With "link" some entries live in another index file, and with "sdir" one entry can stand for
    // a whole folder, so the list alone would not give the full tree.
    for (auto const& signature : contents->extensions)
        if (signature == "link" || signature == "sdir") return std::nullopt;
    return write_tree(store, contents->entries);
}

}  // namespace ravel::git
