#include "git/commit_signing.h"

#include "git/git_runner.h"

namespace ravel::git {

std::expected<std::vector<std::string>, std::string> commit_signing_options(std::filesystem::path const& checkout) {
    auto const read = run_git_full(checkout, {"config", "--type=bool", "--get", "commit.gpgsign"});
    if (read.success) {
        if (read.stdout_text == "true") return std::vector<std::string>{"-S"};
        return std::vector<std::string>{};
    }
    // Exit code 1: the key is not set.
    if (read.exit_code == 1 && read.stderr_text.empty()) return std::vector<std::string>{};
    return std::unexpected(read.stderr_text.empty() ? std::string("git could not read commit.gpgsign")
                                                    : read.stderr_text);
}

}  // namespace ravel::git
