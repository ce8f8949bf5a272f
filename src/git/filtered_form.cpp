/*
 * Decides whether staged_tree is what git's filters make of raw_tree, by letting git list the
 * differences and then hashing each raw file again. is_git_form_of runs diff-tree from the
 * checkout's top, parse_raw_changes turns the NUL-separated output into RawChange records, and
 * each record's old blob is read and hashed under its path. The first difference the filters don't
 * account for ends the walk with false, while a failed git run or an unreadable listing gives an
 * error instead.
 */
#include "git/filtered_form.h"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "git/git_read.h"

namespace ravel::git {

namespace {

// One entry of `git diff-tree -r -z --raw`: ":<old mode> <new mode> <old id> <new id> <status>".
struct RawChange {
    std::string old_mode, new_mode, old_id, new_id, status, path;
};

// A record is a head and a path, each ended by NUL: ":100644 100644 a1 b2 M", then "src/x.c".
// Empty output gives an empty list, but a listing cut inside a record gives nullopt.
std::optional<std::vector<RawChange>> parse_raw_changes(std::string_view out) {
    std::vector<RawChange> changes;
    std::size_t at = 0;
    while (at < out.size()) {
        auto const head_end = out.find('\0', at);
        if (head_end == std::string_view::npos) return std::nullopt;
        std::string_view head = out.substr(at, head_end - at);
        auto const path_end = out.find('\0', head_end + 1);
        if (path_end == std::string_view::npos || head.empty() || head[0] != ':') return std::nullopt;
        RawChange c;
        std::string* fields[] = {&c.old_mode, &c.new_mode, &c.old_id, &c.new_id, &c.status};
        head.remove_prefix(1);
        for (std::size_t i = 0; i < 5; ++i) {
            auto const space = head.find(' ');
            *fields[i] = std::string(head.substr(0, space));
            head = space == std::string_view::npos ? std::string_view{} : head.substr(space + 1);
        }
        // Five fields use up the head, so leftover text means a sixth, and an empty status means
        // too few.
        if (!head.empty() || c.status.empty()) return std::nullopt;
        c.path = std::string(out.substr(head_end + 1, path_end - head_end - 1));
        changes.push_back(std::move(c));
        at = path_end + 1;
    }
    return changes;
}

// Symbolic links (120000) and submodules (160000) fail this, since git runs no filters on them.
bool regular_file(std::string_view mode) { return mode == "100644" || mode == "100755"; }

}  // namespace

std::expected<bool, std::string> is_git_form_of(std::filesystem::path const& checkout, std::string const& raw_tree,
                                                std::string const& staged_tree) {
    if (raw_tree == staged_tree) return true;
    // diff-tree gives paths from the top and hash-object takes --path from its working directory,
    // so both must run there for the right attributes to apply.
    auto const top = read_git_text(checkout, {"rev-parse", "--show-toplevel"});
    if (!top) return std::unexpected(top.error().message());
    if (top->empty()) return std::unexpected(std::string("couldn't find the top of the checkout"));
    // --no-renames keeps one path to a record, as the parser expects; a rename would bring two.
    auto diff = read_git_output(*top, {"diff-tree", "-r", "-z", "--raw", "--no-renames", raw_tree, staged_tree});
    if (!diff) return std::unexpected(diff.error().message());
    auto changes = parse_raw_changes(*diff);
    if (!changes) return std::unexpected(std::string("couldn't read git diff-tree's listing"));
    for (auto const& c : *changes) {
        // A filter changes a file's bytes, never which paths there are or their modes.
        if (c.status != "M" || c.old_mode != c.new_mode || !regular_file(c.old_mode)) return false;
        auto raw = read_git_output(*top, {"cat-file", "blob", c.old_id});
        if (!raw) return std::unexpected(raw.error().message());
        // Without -w, hash-object only works out the id and stores no blob.
        std::vector<std::string> const args = {"hash-object", "--path=" + c.path, "--stdin"};
        PreparedCommand command{"git", args, std::filesystem::path(*top), {}, std::move(*raw),
                                ConfiguredPrograms::AsGit};
        auto stored = read_prepared(command, kSnapshotDeadline);
        if (!stored) return std::unexpected(stored.error().message());
        std::string id = stored->out;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        if (id != c.new_id) return false;
    }
    return true;
}

}  // namespace ravel::git
