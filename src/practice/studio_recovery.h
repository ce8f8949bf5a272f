// What a killed run of the application left in the studio's folders, settled
// at start-up before any command is answered (and by the next backup or
// restore): a vault restore or a replacement of today's backup cut short is
// finished or undone, and the studio's stranded temporaries go from the
// folders it writes. Nothing of another name is touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ravel::practice {

/// What one settle did.
struct StudioSettling {
    std::size_t put_back = 0;           ///< folders a killed swap had set aside, back under their names
    std::size_t removed = 0;            ///< stranded temporaries removed
    std::vector<std::string> failures;  ///< "{folder}: {cause}" for each folder that could not be settled
};

/// The cabinet at root: the root itself (where the vault is swapped), its
/// studio folder, _templates, the vault with its fiche folders, and each
/// client folder with its case folders and document histories.
StudioSettling settle_cabinet(std::filesystem::path const& root);

/// A backup root: a day's backup set aside by a killed replacement goes back,
/// half-built ones go.
StudioSettling settle_backup_root(std::filesystem::path const& backup_root);

/// Both, for the cabinet and the backup folder the settings name (nothing
/// without them); prints one "[startup]" line for what was done and one for
/// each folder that could not be settled.
void settle_studio_after_crash(std::function<void(std::string const&)> const& print);

}  // namespace ravel::practice
