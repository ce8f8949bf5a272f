/*
 * Seeds a private index from bytes already read, and after a status has run tells by the file's
 * stat data whether git rewrote it. A rewritten copy is read back as an index state, which a
 * reading basis then carries beside the state it was refreshed from. Later looks get it only while
 * they pass that same state object.
 */
#include "git/worktree_snapshot_refresh.h"

#include "core/text.h"
#include "git/file_times.h"

namespace ravel::git::snapshot_parts {

std::optional<RefreshCopy> RefreshCopy::of(IndexFileRead const& file) {
    if (!file.bytes) return std::nullopt;
    auto made = make_private_index(room_for_index(file.bytes->size()));
    if (!made || !seed_private_index(*file.bytes, file.mtime, made->path)) return std::nullopt;
    // Taken after the seeding, so that the seeding's own write does not count as git's.
    struct stat st {};
    if (::stat(made->path.c_str(), &st) != 0) return std::nullopt;
    return RefreshCopy(std::move(*made), st);
}

std::vector<std::string> const& RefreshCopy::config_args() {
    static std::vector<std::string> const args = {"-c", "core.splitIndex=false"};
    return args;
}

std::vector<std::pair<std::string, std::string>> RefreshCopy::env() const {
    return {{"GIT_INDEX_FILE", file_.path.string()}};
}

std::shared_ptr<IndexState const> RefreshCopy::refreshed(IndexState const& from) const {
    struct stat st {};
    if (::stat(file_.path.c_str(), &st) != 0) return nullptr;
    // git writes a new file over the copy, and only where it refreshed
    // something.
    if (st.st_ino == seeded_.st_ino && st.st_size == seeded_.st_size && same_time(st.st_mtim, seeded_.st_mtim))
        return nullptr;
    auto file = read_index_file(file_.path);
    if (!file) return nullptr;
    auto state = plain_index_state(std::move(*file));
    // changed_since finds positions in the refreshed entries and names their paths from the
    // index's own, so both must hold the same entries in the same order.
    if (!state || state->digest != from.digest || state->contents.entries.size() != from.contents.entries.size())
        return nullptr;
    return std::make_shared<IndexState const>(std::move(*state));
}

IndexFileRead const& refresh_seed(ReadingBasis const* previous, IndexState const& now) {
    if (previous && previous->refreshed && &now == previous->index_state.get()) return previous->refreshed->file;
    return now.file;
}

std::shared_ptr<ReadingBasis const> with_refreshed(std::shared_ptr<ReadingBasis const> const& previous,
                                                  std::shared_ptr<IndexState const> const& index,
                                                  std::shared_ptr<IndexState const> refreshed) {
    if (previous->index_state != index || !refreshed || previous->refreshed == refreshed) return previous;
    // The basis is shared and const, so other holders keep the one they have.
    auto basis = std::make_shared<ReadingBasis>(*previous);
    basis->refreshed = std::move(refreshed);
    return basis;
}

// Returns a reference because changed_since compares its address with now to choose the time it
// judges by.
IndexState const& judged_index(ReadingBasis const& previous, IndexState const& now) {
    if (previous.refreshed && &now == previous.index_state.get()) return *previous.refreshed;
    return now;
}

}  // namespace ravel::git::snapshot_parts
