// A read of a git command prepared in full (its environment, whether the
// repository's programs may start: a write's own look at its checkout runs
// them as git does), held within a bound as every read, answered as
// git_read.h answers.
#pragma once

#include <cstddef>
#include <vector>

#include "git/git_read.h"

namespace ravel::git {

/// Runs command under deadline; git's answer (an exit of 0 or one of
/// answers) with its standard output whole, or why it gave none (output past
/// bound among the reasons).
GitRead<GitReply> read_prepared(PreparedCommand const& command, Duration deadline,
                                std::vector<GitExitAnswer> const& answers = {}, std::size_t bound = kGitReadBound);

}  // namespace ravel::git
