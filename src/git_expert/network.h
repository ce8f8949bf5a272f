// The panel's network access: git runs that never prompt for credentials and
// end after 60 seconds, the classification of their failures, the commit a
// remote advertises for one branch, and setting a branch's upstream.
#pragma once

#include <string>
#include <vector>

#include "git/git_runner.h"
#include "git_expert/remotes.h"

namespace ravel::git_expert {

/// git with args against a remote: no prompt, 60 s; a runner failure is an
/// unsuccessful run whose standard error is the runner's text.
git::GitRun run_network(Path const& project, std::vector<std::string> const& args);
/// An error whose kind is read from git's (already redacted) failure text.
GitOpError network_error(std::string message, std::string raw);
/// What a read of a remote wrote (standard output, as text), where it exited
/// 0 (no prompt, 60 s); where git failed with its words, the network error
/// of those words; else the error naming the run that gave no answer. Texts
/// are redacted.
Outcome<std::string> read_remote(Path const& project, std::vector<std::string> const& args, std::string message);
/// The one object id the remote advertises for ref.
Outcome<std::string> ls_remote_branch(Path const& project, std::string const& remote, std::string const& ref);

/// Makes the reviewed local branch track the reviewed remote-tracking branch.
Outcome<GitRemoteMutationResult> set_git_upstream(Path const& project, ExpertRefTarget const& local_branch,
                                                  ExpertRefTarget const& remote_branch,
                                                  RemoteConfigProof const& expected, WriteAdmission const& admission);

}  // namespace ravel::git_expert
