/*
 * Exposes the merge conflict functions as named commands. Each handler turns the project path into
 * a Path and passes its arguments on, leaving checks and locking to the function it calls. A
 * client first asks for the state, then sends the proof it received as expectedProof with the
 * other four commands.
 */
#include "git_conflict/git_conflict_commands.h"

#include "git_conflict/conflict_resolution.h"
#include "git_conflict/merge_conclusion.h"
#include "shell/command.h"

namespace ravel {

void register_git_conflict_commands(CommandRegistry& r) {
    using namespace git_conflict;

    // The one command here that needs no proof, as it is where a client obtains one.
    add_command(r, "get_merge_conflict_state", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return stable_conflict_state(Path(project)); });
    add_command(r, "conflict_file_versions", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("file"), arg<MergeConflictProof>("expectedProof")),
                [](std::string const& project, std::string const& file, MergeConflictProof const& proof) {
                    return conflict_file_versions(Path(project), file, proof);
                });
    // The argument list must keep the order of the handler's parameters: file and resolution are
    // both strings, so swapping them would still compile. The content matters for a "manual"
    // resolution and is ignored for the two sides.
    add_command(r, "resolve_conflict_file", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("file"), arg<std::string>("resolution"),
                     arg<std::optional<std::string>>("content"), arg<MergeConflictProof>("expectedProof")),
                [](std::string const& project, std::string const& file, std::string const& resolution,
                   std::optional<std::string> const& content, MergeConflictProof const& proof) {
                    return resolve_conflict_file(Path(project), file, resolution, content, proof);
                });
    add_command(r, "continue_merge", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<MergeConflictProof>("expectedProof"),
                     arg<std::optional<std::string>>("message")),
                [](std::string const& project, MergeConflictProof const& proof, std::optional<std::string> const& message) {
                    return continue_merge(Path(project), proof, message);
                });
    add_command(r, "abort_merge_guarded", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<MergeConflictProof>("expectedProof")),
                [](std::string const& project, MergeConflictProof const& proof) {
                    return abort_merge_guarded(Path(project), proof);
                });
}

}  // namespace ravel
