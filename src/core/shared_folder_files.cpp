#include "core/shared_folder_files.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/private_folders.h"
#include "core/random.h"

namespace ravel {

namespace {

// Names with a random part tried after the one asked for: twelve letters and
// digits are never guessed, so a name taken after the first try means the
// folder answers every name as taken.
constexpr int kRandomNames = 8;
constexpr std::size_t kRandomLength = 12;

std::string random_name_for(std::string_view name) {
    auto const dot = name.rfind('.');
    std::string_view const stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    std::string_view const extension = stem.size() == name.size() ? std::string_view{} : name.substr(dot);
    return fmt::format("{}-{}{}", stem, random_alnum(kRandomLength), extension);
}

}  // namespace

OwnResult<std::string> write_new_file_at_free_name(DirHandle const& dir, std::string_view name,
                                                   std::string_view bytes) {
    // Where others may rename the file away and put theirs at its name, the
    // name handed out would not stay the user's file.
    if (auto judged = judge_shared_folder(dir); !judged) return std::unexpected(std::move(judged.error()));
    std::string candidate(name);
    for (int attempt = 0;; ++attempt) {
        auto written = write_new_own_file(dir, candidate, bytes);
        if (written) return candidate;
        if (written.error().code != EEXIST || attempt == kRandomNames) return std::unexpected(std::move(written.error()));
        candidate = random_name_for(name);
    }
}

}  // namespace ravel
