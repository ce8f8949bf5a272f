#include "task_board_sync/attachment_cache.h"

#include <cerrno>
#include <vector>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/own_files.h"
#include "core/result.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unicode.h"
#include "storage/task_sync_store.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {

namespace {

std::unexpected<std::string> refuse_cache(std::string_view text) { return std::unexpected(std::string(text)); }

// The last component of a path, as a file name: none for an empty path, one
// that ends in ".." or one made only of "." and separators.
std::optional<std::string_view> last_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

bool usable_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || !is_valid_utf8(name)) return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

bool kept_character(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

bool task_sync_v2_valid_mime_type(std::string_view mime_type) {
    if (mime_type.empty() || mime_type.size() > 512 || mime_type.find('/') == std::string_view::npos) return false;
    for (char c : mime_type) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ',' || c == ';') return false;
    }
    return true;
}

std::string task_sync_v2_safe_attachment_filename(std::string_view filename, std::string_view asset_id) {
    auto component = last_component(filename);
    std::string_view name = component && usable_file_name(*component) ? *component : std::string_view("attachment");
    std::string mapped;
    for (char32_t c : decode_utf8(name)) mapped.push_back(kept_character(c) ? static_cast<char>(c) : '_');
    auto first = mapped.find_first_not_of(". ");
    if (first == std::string::npos) return "attachment-" + std::string(asset_id);
    return mapped;
}

std::filesystem::path task_sync_v2_attachment_folder(std::filesystem::path const& root,
                                                     std::string_view shared_project_id, std::string_view asset_id) {
    return root / "shared-task-assets" / "v2" / shared_project_id / asset_id;
}

Outcome<std::string> write_materialized_task_sync_v2_attachment(SharedTaskBoard const& board,
                                                                std::string const& asset_id,
                                                                std::string const& filename, std::string_view bytes) {
    if (auto id = task_sync::decode_32_bytes(asset_id, "asset id"); !id) return std::unexpected(id.error());
    auto root = app_data_dir();
    if (!root) return refuse_cache("Ravelthorn could not locate its local data directory for a shared attachment.");
    auto folder = task_sync_v2_attachment_folder(*root, board.shared_project_id, asset_id);
    // Made and written through descriptors below the data folder, never
    // through a link: a folder of the cache that is one is refused, and
    // nothing is made or written where it leads.
    auto dir = DirHandle::open_below(*root, folder, Missing::Create);
    if (!dir) {
        if (dir.error().kind == FsError::Kind::Link)
            return refuse_cache("Ravelthorn could not prepare local storage for a shared attachment: " +
                                dir.error().text());
        return refuse_cache("Ravelthorn could not prepare local storage for a shared attachment.");
    }
    auto const final_name = task_sync_v2_safe_attachment_filename(filename, asset_id);
    auto final_path = folder / final_name;
    // The temporary names its maker: what a killed download left goes at the
    // next download into this folder, or at the next start.
    (void)sweep_stranded_temporaries(*dir);
    if (auto written = replace_own_file(*dir, final_name, bytes); !written) {
        auto const& error = written.error();
        // What stood at the final name, or the rename's refusal.
        if (error.stranger || error.path.filename() == final_name || error.path == dir->path())
            return std::unexpected("Ravelthorn could not finalize a downloaded shared attachment: " + error.cause());
        return refuse_cache("Ravelthorn could not save a downloaded shared attachment.");
    }
    auto text = final_path.string();
    if (!is_valid_utf8(text)) return refuse_cache("The local shared attachment path is not valid text.");
    return text;
}

FsResult<std::size_t> sweep_task_sync_v2_attachment_cache(std::filesystem::path const& root) {
    // Reached below the data folder without following a link, as the cache
    // is written: a folder of the cache that is a link is refused, and
    // nothing where it leads is looked at or removed.
    auto cache = DirHandle::open_below(root, root / "shared-task-assets" / "v2");
    if (!cache) {
        if (cache.error().is(ENOENT)) return 0;
        return std::unexpected(cache.error());
    }
    std::size_t removed = 0;
    auto shares = TRY(cache->names());
    for (auto const& share : shares) {
        auto share_folder = cache->folder(share);
        if (!share_folder) continue;  // a file or a link is no share of the cache
        auto assets = share_folder->names();
        if (!assets) continue;
        for (auto const& asset : *assets) {
            auto asset_folder = share_folder->folder(asset);
            if (!asset_folder) continue;
            removed += sweep_stranded_temporaries(*asset_folder).value_or(0);
        }
    }
    return removed;
}

}  // namespace ravel::task_board_sync
