#include "git/index_snapshot.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/git_runner.h"

namespace ravel::git {

std::expected<IndexSnapshot, GitOpError> IndexSnapshot::capture(std::filesystem::path const& checkout) {
    auto out = run_git_output(checkout, {"rev-parse", "--git-path", "index"});
    std::string located = out && out->success() ? std::string(trim(utf8_lossy(out->stdout_bytes))) : std::string();
    if (located.empty())
        return op_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.",
                        out ? std::string(trim(utf8_lossy(out->stderr_bytes))) : out.error().message());
    IndexSnapshot s;
    s.path = located;
    if (s.path.is_relative()) s.path = checkout / s.path;
    std::error_code ec;
    if (!std::filesystem::exists(s.path, ec)) return s;
    auto bytes = read_file(s.path);
    if (!bytes)
        return op_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.",
                        fmt::format("Couldn't snapshot the Git index: {}", bytes.error().message()));
    s.bytes = std::move(*bytes);
    return s;
}

std::expected<void, std::string> IndexSnapshot::restore() const {
    if (!bytes) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return std::unexpected(fmt::format("Couldn't remove the temporary Git index: {}", ec.message()));
        return {};
    }
    if (auto written = atomic_write_file(path, *bytes); !written)
        return std::unexpected(fmt::format("Couldn't restore the Git index: {}", written.error().message()));
    return {};
}

}  // namespace ravel::git
