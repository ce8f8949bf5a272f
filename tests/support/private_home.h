// PrivateRavelthornHome: RAVELTHORN_HOME in a fresh temporary folder for one
// test, so the managed worktrees root and the worktree lifecycle lock file are
// neither written into the user's home nor shared, as one blocking lock, with
// the test processes that run beside this one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace ravel::test {

/// Points RAVELTHORN_HOME at a temporary folder while it lives; restores the
/// earlier value, or its absence, when destroyed.
class PrivateRavelthornHome {
public:
    PrivateRavelthornHome();
    ~PrivateRavelthornHome();
    PrivateRavelthornHome(PrivateRavelthornHome const&) = delete;
    PrivateRavelthornHome& operator=(PrivateRavelthornHome const&) = delete;

    std::filesystem::path const& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace ravel::test
