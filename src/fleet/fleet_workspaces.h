// Fleet integration workspaces: a linked checkout of the project's repository
// on a fresh owned branch at a reviewed commit, with its dependencies
// isolated, and its removal together with its branch (also when the
// checkout is already gone).
//
// The checkout is rolled back when it cannot be proven clean. A removal takes
// the root or the project directory only with the attested branch, head,
// managed and clean state, and deletes the branch by compare-and-delete.
//
// A workspace being made (and a staging checkout until it is removed) is
// recorded ("fleetWorkspace"); after a crash the next start removes a
// workspace that was never handed over, with its branch, by the one rule of
// the user's hand (git/users_hand.h). A workspace with a file of the user's
// in it (anything git's status shows there, read without refreshing its
// index: written, edited, staged, marked intent-to-add, removed; where a
// staged merge is under way there, the paths it merges are its own) or a
// commit of theirs on its branch is theirs: it is left whole where it stands,
// with its branch and its files, as plain git's killed `git worktree add`
// leaves it. One the user switched to another branch keeps its checkout, and
// only the owned branch it left goes.
#pragma once

#include <filesystem>
#include <string>

#include "fleet/fleet_checks.h"
#include "git/write_intent.h"
#include "json/record.h"

namespace ravel::fleet {

/// A created workspace: the project's directory inside the new checkout, the
/// owned branch and the full commit id it was created at.
struct FleetIntegrationWorkspace {
    std::string path;
    std::string branch;
    std::string head_sha;
};

/// A workspace at the project's reviewed HEAD (the project checkout must be
/// exactly at expected_head).
FleetResult<FleetIntegrationWorkspace> create_fleet_integration_workspace_inner(std::filesystem::path const& project,
                                                                               std::string const& expected_head);
/// A workspace at any commit of the repository; a checkout left behind by a
/// failed creation is rolled back. Recorded while it is made.
FleetResult<FleetIntegrationWorkspace> create_fleet_integration_workspace_at_commit(
    std::filesystem::path const& project, std::string const& commit);

/// The record of a workspace on the owned branch at head while it is made
/// (and, for a staged merge, used and removed): "fleetWorkspace". While it
/// stands, a crash leaves no workspace the next start does not remove.
std::expected<git::WriteIntent, std::string> record_fleet_workspace(std::filesystem::path const& project,
                                                                    std::string const& branch, std::string const& head);
/// A workspace on branch at commit, for a caller that holds its record.
FleetResult<FleetIntegrationWorkspace> create_recorded_fleet_workspace(std::filesystem::path const& project,
                                                                       std::string const& commit,
                                                                       std::string const& branch);
/// The recovery of a recorded workspace: it is removed with its branch while
/// the branch holds its head or a staged merge onto it and nothing of the
/// user's stands in it (a file git's status shows there, new, edited, staged
/// or marked, beside the paths a staged merge under way there merges); a
/// workspace the user has made theirs is left whole, with its branch. Each
/// end is logged.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_fleet_workspace(git::PendingIntent const& intent);
/// Removes an owned workspace (path is its root or the project directory in
/// it) and then its branch while it still points at expected_head. Without
/// allow_unresolved the workspace must be clean and is never force-removed.
FleetResult<> remove_owned_fleet_workspace_at(std::filesystem::path const& project, std::string const& branch,
                                              std::filesystem::path const& path, std::string const& expected_head,
                                              bool allow_unresolved);

}  // namespace ravel::fleet

namespace ravel::json {
template <>
struct RecordSpec<fleet::FleetIntegrationWorkspace> {
    using R = fleet::FleetIntegrationWorkspace;
    static constexpr std::string_view name = "FleetIntegrationWorkspace";
    static constexpr FieldSpec fields[] = {
        required<&R::path>("path"),
        required<&R::branch>("branch"),
        required<&R::head_sha>("headSha"),
    };
};
}  // namespace ravel::json
