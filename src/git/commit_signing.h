// Whether a commit the application writes itself with commit-tree is signed:
// git commit signs where the configuration's commit.gpgsign says so (with
// the user.signingkey, gpg.format and gpg.program it reads), commit-tree only
// when asked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ravel::git {

/// The options that make commit-tree sign as git commit would in checkout:
/// {"-S"} where commit.gpgsign is true, none where it is false or unset. A
/// value git cannot read as a boolean is the error git commit would stop on.
std::expected<std::vector<std::string>, std::string> commit_signing_options(std::filesystem::path const& checkout);

}  // namespace ravel::git
