// What keeps a vault's index true to its files across a crash: a mark in the
// vault folder while notes are written and indexed, and the start-up step
// that re-indexes every registered vault a crashed process left marked and
// removes the temporaries such a process left in the vault.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/dir_handle.h"

namespace ravel {
class Database;
}

namespace ravel::recall {
class Vault;
}

namespace ravel::recall::index {

/// Marks, while it lives, that notes of a vault are being written and
/// indexed: an empty file in the vault folder under a temporary name of this
/// process (".index-pending.{maker}.rvtmp"). The mark goes when the change
/// ends, well or not; only a crash leaves it, and the next start re-indexes
/// the vault. A mark that cannot be made is logged and the change goes on.
class IndexChangeMark {
public:
    explicit IndexChangeMark(Vault const& vault);
    ~IndexChangeMark();
    IndexChangeMark(IndexChangeMark const&) = delete;
    IndexChangeMark& operator=(IndexChangeMark const&) = delete;

private:
    std::optional<DirHandle> folder_;
    std::string name_;
};

/// What the start-up step did.
struct VaultRecoveryReport {
    std::size_t reindexed = 0;             ///< vaults rebuilt from their files
    std::size_t temporaries_removed = 0;   ///< stranded temporaries removed
    std::vector<std::string> failures;     ///< one line per vault that could not be settled
};

/// For every registered project vault: when a process that is gone left it
/// marked, re-indexes it from its files and removes the marks; then removes
/// the temporaries of gone processes in the vault folder and its note type
/// folders. A vault folder that is missing or a link is passed over; a vault
/// whose re-index fails keeps its marks for the next start.
VaultRecoveryReport recover_vault_indexes(Database& db);

}  // namespace ravel::recall::index
