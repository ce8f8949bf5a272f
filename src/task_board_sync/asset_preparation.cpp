/*
 * Turns a task's images and attachments into encrypted assets. The JSON overload parses two string
 * lists and hands them to the list overload, which reduces each entry to bytes, a file name and a
 * media type. prepare_task_sync_v2_asset then encrypts the bytes chunk by chunk, records each
 * frame's digest in a manifest, and seals the manifest last. The first error ends the whole call,
 * so callers get all assets of a task or none.
 */
#include "task_board_sync/asset_preparation.h"

#include <filesystem>

#include "core/fs.h"
#include "core/random.h"
#include "core/unicode.h"
#include "json/json.h"
#include "settings/base64.h"
#include "storage/shared_task_boards.h"
#include "task_board_sync/attachment_cache.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {

namespace {

// Returns only the error half, which converts to an Outcome of whatever value type the calling
// function has.
std::unexpected<std::string> fail(char const* text) { return std::unexpected(std::string(text)); }

// One element that is not a string rejects the whole list: ["a", 1] gives nullopt, while [] gives
// an empty list. The caller words the error, since only it knows which list failed.
std::optional<std::vector<std::string>> string_list(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (auto const& item : *parsed) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Supplies the suffix for generated image names. The match is exact, and an unlisted type such as
// image/avif gets the suffix "image".
std::string image_extension(std::string_view media_type) {
    if (media_type == "image/png") return "png";
    if (media_type == "image/gif") return "gif";
    if (media_type == "image/jpeg") return "jpg";
    if (media_type == "image/webp") return "webp";
    if (media_type == "image/svg+xml") return "svg";
    return "image";
}

// Judges by the text after the last dot: "notes.MD" is text/markdown, while "a.tar.gz" is looked
// up as "gz" and falls to the default. Expects a bare file name, because a dot in a directory name
// would count too.
std::string attachment_media_type(std::string const& filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string ext = filename.substr(dot + 1);
    // Lowers ASCII letters only, which keeps the result independent of the locale.
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "md" || ext == "markdown") return "text/markdown";
    if (ext == "pdf") return "application/pdf";
    if (ext == "txt" || ext == "log") return "text/plain";
    if (ext == "csv") return "text/csv";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return "application/octet-stream";
}

// Checks the byte structure: each lead byte sets a length and the bytes after it must be
// continuation bytes. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2 as required. Empty text
// passes, so the caller tests for that itself.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Must come before the inner loop, which would otherwise read past the end of a cut-off
        // sequence. A stray continuation byte has n 0 and stops here as well.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

}  // namespace

// For "data:image/png;base64,AAAA" the comma is found at 21, the header is "image/png;base64", the
// media type "image/png" and the payload three zero bytes.
Outcome<ImageParts> task_sync_v2_image_parts(std::string_view url) {
    constexpr char kNotDataUrl[] = "A task image is not a valid data URL and cannot be encrypted for sharing.";
    if (!url.starts_with("data:")) return fail(kNotDataUrl);
    auto comma = url.find(',', 5);
    if (comma == std::string_view::npos) return fail(kNotDataUrl);
    auto header = url.substr(5, comma - 5);
    if (!header.ends_with(";base64")) return fail(kNotDataUrl);
    // Cuts the 7 characters of ";base64"; any other parameter stays in the media type and faces
    // the check below.
    auto media_type = header.substr(0, header.size() - 7);
    if (!media_type.starts_with("image/") || !task_sync_v2_valid_mime_type(media_type))
        return fail("A task image has an invalid media type and cannot be encrypted for sharing.");
    auto bytes = base64_decode(url.substr(comma + 1));
    if (!bytes) return fail("A task image has invalid base64 data and cannot be encrypted for sharing.");
    return ImageParts{std::string(media_type), std::string(bytes->begin(), bytes->end())};
}

Outcome<PreparedTaskSyncV2Asset> prepare_task_sync_v2_asset(crypto::Key32 const& epoch_key,
                                                            SharedTaskBoard const& board, std::string const& task_id,
                                                            std::string_view content_kind, std::uint64_t display_index,
                                                            std::string const& filename, std::string const& media_type,
                                                            std::string_view content) {
    // A negative epoch must stop here, as the cast below would turn -1 into the largest 64-bit
    // value.
    if (board.key_epoch < 0) return fail("The local shared-board key epoch is invalid.");
    auto const key_epoch = static_cast<std::uint64_t>(board.key_epoch);
    task_sync::TaskSyncV2AssetManifest manifest;
    manifest.project = board.shared_project_id;
    manifest.key_epoch = key_epoch;
    // A new id per call means that sealing the same file twice gives two different manifests.
    manifest.source_id = uuid_v4();
    manifest.task_id = task_id;
    manifest.content_kind = std::string(content_kind);
    manifest.display_index = display_index;
    manifest.filename = filename;
    manifest.mime_type = media_type;
    // This digest covers the plain content, whereas the chunk digests below cover the encrypted
    // frames.
    manifest.content_sha256 = task_sync::sha256_text(content);
    manifest.content_length = content.size();
    PreparedTaskSyncV2Asset asset;
    // substr shortens the last piece: 450000 bytes give pieces of 196000, 196000 and 58000 with
    // ordinals 0, 1 and 2. Empty content gives no chunks, only a manifest of length 0.
    for (std::size_t offset = 0, ordinal = 0; offset < content.size(); offset += kAssetChunkSize, ++ordinal) {
        auto piece = content.substr(offset, kAssetChunkSize);
        auto frame = task_sync::encrypt_asset_chunk(
            epoch_key, board.shared_project_id, key_epoch, manifest.source_id, content_kind, ordinal,
            crypto::ByteView(reinterpret_cast<std::uint8_t const*>(piece.data()), piece.size()));
        if (!frame) return std::unexpected(frame.error());
        // The digest has to be taken before the next line moves the frame away.
        manifest.chunks.push_back({ordinal, task_sync::sha256_text(*frame)});
        asset.chunk_frames.push_back(std::move(*frame));
    }
    // Sealing waits for the loop because the manifest lists every chunk's digest.
    auto sealed = task_sync::encrypt_asset_manifest(epoch_key, manifest);
    if (!sealed) return std::unexpected(sealed.error());
    asset.descriptor = {task_sync::sha256_text(*sealed), key_epoch};
    asset.manifest_frame = std::move(*sealed);
    return asset;
}

Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(crypto::Key32 const& epoch_key,
                                                                          SharedTaskBoard const& board,
                                                                          std::string const& task_id,
                                                                          std::string_view images_json,
                                                                          std::string_view attachments_json) {
    auto images = string_list(images_json);
    if (!images) return fail("A task has invalid image data and cannot be encrypted for sharing.");
    auto attachments = string_list(attachments_json);
    if (!attachments) return fail("A task has invalid attachment data and cannot be encrypted for sharing.");
    // The dereferenced vectors select the list overload, where the count limit and the checks on
    // each entry are applied.
    return prepare_task_sync_v2_assets(epoch_key, board, task_id, *images, *attachments);
}

Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(crypto::Key32 const& epoch_key,
                                                                          SharedTaskBoard const& board,
                                                                          std::string const& task_id,
                                                                          std::vector<std::string> const& images,
                                                                          std::vector<std::string> const& attachments) {
    // Images and attachments share one limit, tested before any file is read or encrypted. The
    // number in the message is plain text and must be changed along with kMaxAssetRefs.
    if (images.size() + attachments.size() > task_sync::kMaxAssetRefs)
        return fail("A shared task can contain at most 256 encrypted files and images.");
    std::vector<PreparedTaskSyncV2Asset> assets;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto parts = task_sync_v2_image_parts(images[i]);
        if (!parts) return std::unexpected(parts.error());
        // Names count from 1 but the display index from 0, so a first PNG becomes "image-1.png" at
        // index 0.
        auto filename = "image-" + std::to_string(i + 1) + "." + image_extension(parts->media_type);
        auto asset = prepare_task_sync_v2_asset(epoch_key, board, task_id, "image", i, filename, parts->media_type,
                                                parts->bytes);
        if (!asset) return std::unexpected(asset.error());
        assets.push_back(std::move(*asset));
    }
    // The index starts again at 0, so a position identifies an entry only together with its
    // content kind.
    for (std::size_t j = 0; j < attachments.size(); ++j) {
        auto const& path = attachments[j];
        // Stays true for an empty path too, since the loop then has no characters to look at.
        bool blank = true;
        for (char32_t c : decode_utf8(path))
            if (!is_unicode_white_space(c)) blank = false;
        if (blank) return fail("A task has an empty attachment reference and cannot be encrypted for sharing.");
        // Only the last path component goes into the manifest, not the local directories. A path
        // ending in a slash leaves an empty name and is refused below.
        auto slash = path.find_last_of('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." || !valid_utf8(name))
            return fail("A task attachment has an unsafe file name and cannot be shared.");
        // The whole file is held in memory while it is sealed, as the chunks are views into it.
        auto content = read_file(std::filesystem::path(path));
        if (!content) return fail("A selected task attachment cannot be read. Keep it available, then save the task again.");
        auto asset =
            prepare_task_sync_v2_asset(epoch_key, board, task_id, "attachment", j, name, attachment_media_type(name), *content);
        if (!asset) return std::unexpected(asset.error());
        assets.push_back(std::move(*asset));
    }
    return assets;
}

}  // namespace ravel::task_board_sync
