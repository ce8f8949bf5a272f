/*
 * Reads git's own files directly and returns nothing when their form is not one handled here, so
 * that an empty optional means "not answered" and not "no such commit". The HEAD reader follows
 * symbolic refs from file to file and turns to packed-refs once a loose ref is absent. The commit
 * reader inflates the start of a loose object and parses its leading lines. These readers and the
 * index reader load their files through one helper that accepts regular files only, and the ids
 * taken from HEAD, refs and commits are checked before they are returned.
 */
#include "git_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "git/cached_tree.h"
#include "hook_io.h"

namespace ravel::hook {
namespace {

// The whole of a regular file (never through a link, never waited on);
// nothing otherwise.
std::optional<std::string> regular_file(std::string const& path) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the fstat below then
    // turns it away as not regular.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text = read_all(fd);
    ::close(fd);
    return text;
}

// True only for ENOENT. Another failure, such as a denied search of a parent folder, counts as
// present, so callers give up instead of taking the file as absent.
bool missing(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_object_id(std::string_view text) { return git::format_of_object_id(text).has_value(); }

// A ref file's content as git writes it: the id and one line feed.
std::optional<std::string> id_line(std::string_view text) {
    // A file without its line feed may be half written, so it is not taken as an id.
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    if (!is_object_id(text)) return std::nullopt;
    return std::string(text);
}

// The ref's commit from packed-refs ("<id> <name>" lines; "#" and "^"
// lines are its header and peeled tags); empty when it is not there.
std::optional<std::string> packed_ref(std::string const& common_dir, std::string_view name) {
    std::string const path = common_dir + "/packed-refs";
    if (missing(path)) return std::string();
    auto text = regular_file(path);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        std::string_view const line = rest.substr(0, end);
        // A last line without a line feed gives npos; the whole rest is then used up, which ends
        // the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line[0] == '#' || line[0] == '^') continue;
        std::size_t const space = line.find(' ');
        // A malformed line ahead of the match makes the whole file unanswered; lines after the
        // match are not looked at.
        if (space == std::string_view::npos || !is_object_id(line.substr(0, space))) return std::nullopt;
        if (line.substr(space + 1) == name) return std::string(line.substr(0, space));
    }
    // An empty string says the file was read and lacks the name, which the caller reports as an
    // unborn branch; nullopt says it could not be read.
    return std::string();
}

}  // namespace

std::optional<HeadState> read_head_files(std::string const& git_dir, std::string const& common_dir) {
    if (!missing(common_dir + "/reftable")) return std::nullopt;
    auto head = regular_file(git_dir + "/HEAD");
    if (!head) return std::nullopt;
    std::string_view text = *head;
    if (!text.starts_with("ref: ")) {
        auto id = id_line(text);
        if (!id) return std::nullopt;
        return HeadState{std::string(), *id, {}};
    }
    // HEAD names a branch, which may itself name another (a branch kept as
    // an alias of another), as far as git follows them.
    HeadState state;
    std::string contents = std::move(*head);
    for (;;) {
        text = contents;
        if (!text.ends_with('\n')) return std::nullopt;
        // Drops the five characters of "ref: " and the line feed: "ref: refs/heads/main" with its
        // line feed is 21 long, so 15 characters from offset 5 remain. The text starts with "ref:
        // " and ends in a line feed by now, so the size is at least 6 and the subtraction cannot
        // wrap.
        std::string_view const name = text.substr(5, text.size() - 6);
        // Only branches: other refs may live per worktree or elsewhere.
        if (!name.starts_with("refs/heads/") || name.find_first_of(" \t\r\n") != std::string_view::npos)
            return std::nullopt;
        // Tested before adding, so four names fit and a fifth gives nothing. This also ends a loop
        // of branches that name each other.
        if (state.links.size() == kMaxHeadLinks) return std::nullopt;
        // Stored as a copy, since name points into contents, which the next round replaces.
        state.links.emplace_back(name);
        std::string const loose = common_dir + "/" + std::string(name);
        if (missing(loose)) {
            // packed-refs is consulted only when the loose file is absent, because a loose ref
            // overrides a packed one that may be stale.
            auto packed = packed_ref(common_dir, name);
            if (!packed) return std::nullopt;
            state.ref = state.links.back();
            state.commit = std::move(*packed);
            return state;
        }
        auto ref = regular_file(loose);
        if (!ref) return std::nullopt;
        if (!ref->starts_with("ref: ")) {
            auto id = id_line(*ref);
            if (!id) return std::nullopt;
            state.ref = state.links.back();
            state.commit = std::move(*id);
            return state;
        }
        contents = std::move(*ref);
    }
}

std::optional<CommitHeader> read_loose_commit(std::string const& objects_dir, std::string const& id) {
    // Checked before the id becomes part of a path; substr(2) below would also throw on a text
    // shorter than two characters.
    if (!is_object_id(id)) return std::nullopt;
    auto compressed = regular_file(objects_dir + "/" + id.substr(0, 2) + "/" + id.substr(2));
    if (!compressed) return std::nullopt;
    // The header lines come first; a commit's message need not be read.
    std::string body(64 * 1024, '\0');
    // Zeroed fields make zlib use its default allocation functions.
    z_stream z{};
    if (::inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(compressed->data());
    z.avail_in = static_cast<uInt>(compressed->size());
    z.next_out = reinterpret_cast<Bytef*>(body.data());
    z.avail_out = static_cast<uInt>(body.size());
    // A single call is enough: it stops when the 64 KiB are full or the input runs out. avail_out
    // then holds the unused space, which the resize cuts off.
    int const inflated = ::inflate(&z, Z_SYNC_FLUSH);
    body.resize(body.size() - z.avail_out);
    ::inflateEnd(&z);
    // An unfinished stream is accepted, since a long message may be cut off. A header cut short is
    // caught below, where a line without its line feed gives nothing.
    if (inflated != Z_OK && inflated != Z_STREAM_END && inflated != Z_BUF_ERROR) return std::nullopt;
    std::string_view rest = body;
    if (!rest.starts_with("commit ")) return std::nullopt;
    std::size_t const nul = rest.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nul + 1);
    CommitHeader header;
    for (;;) {
        std::size_t const end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view const line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // An empty tree marks the first line, which must be the tree; later lines are taken as
        // parents until one is not.
        if (header.tree.empty()) {
            if (!line.starts_with("tree ") || !is_object_id(line.substr(5))) return std::nullopt;
            header.tree = std::string(line.substr(5));
        } else if (line.starts_with("parent ")) {
            if (!is_object_id(line.substr(7))) return std::nullopt;
            header.parents.emplace_back(line.substr(7));
        } else {
            // Reached only at a complete line after the tree and parents, so the list of parents
            // is whole. A root commit returns with none.
            return header;
        }
    }
}

std::optional<std::string> read_index_cached_tree(std::string const& path, git::ObjectFormat format) {
    auto bytes = regular_file(path);
    if (!bytes) return std::nullopt;
    auto facts = git::read_cached_index_facts(*bytes, format);
    if (!facts) return std::nullopt;
    return facts->tree;
}

}  // namespace ravel::hook
