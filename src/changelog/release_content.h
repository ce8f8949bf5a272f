// The release content of an application version, as the update dialog shows
// it: spotlight items with one image, GIF or video each and categorised
// release notes. A downloaded document is accepted whole or not at all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel::release_content {

/// The kind of a spotlight item's media.
enum class ReleaseMediaType { Image, Gif, Video };

/// The media of a spotlight item.
struct ReleaseSpotlightMedia {
    ReleaseMediaType type = ReleaseMediaType::Image;
    std::string url;
    std::string alt;
    std::optional<std::string> poster_url;
    std::optional<std::string> captions_url;
};

/// One item of the spotlight carousel.
struct ReleaseSpotlightItem {
    std::string id;
    std::string title;
    std::string description;
    ReleaseSpotlightMedia media;
    std::optional<std::uint64_t> duration_ms;
};

/// One release note; a category outside the five known reads as "other".
struct ReleaseNoteItem {
    std::string id;
    std::string category;  ///< feature, improvement, fix, security, other
    std::string title;
    std::optional<std::string> description;
};

/// The release content document of one version.
struct ReleaseContent {
    std::uint32_t schema_version = 0;
    std::string version;
    std::vector<ReleaseSpotlightItem> spotlight;
    std::vector<ReleaseNoteItem> release_notes;
};

/// The canonical form of a semantic version (blanks around it removed), or
/// "Invalid release version".
std::expected<std::string, std::string> normalize_version(std::string_view version);

/// The document of the body when every rule holds, else the first broken
/// rule's text.
std::expected<ReleaseContent, std::string> parse_release_content(std::string_view requested_version,
                                                                 std::string_view body);

/// Fails on the first blank or repeated id of one list.
std::expected<void, std::string> validate_unique_ids(std::vector<std::string_view> const& ids, std::string_view label);

/// Fails unless the URL is absolute, https and has a host.
std::expected<void, std::string> validate_https_url(std::string_view url, std::string_view label);

}  // namespace ravel::release_content

namespace ravel::json {
template <>
struct EnumSpec<release_content::ReleaseMediaType> {
    static constexpr std::string_view name = "ReleaseMediaType";
    static constexpr std::string_view names[] = {"image", "gif", "video"};
};
template <>
struct RecordSpec<release_content::ReleaseSpotlightMedia> {
    using M = release_content::ReleaseSpotlightMedia;
    static constexpr std::string_view name = "ReleaseSpotlightMedia";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&M::type>("type"),
        required<&M::url>("url"),
        required<&M::alt>("alt"),
        optional<&M::poster_url>("posterUrl").skip_if_none(),
        optional<&M::captions_url>("captionsUrl").skip_if_none(),
    };
};
template <>
struct RecordSpec<release_content::ReleaseSpotlightItem> {
    using I = release_content::ReleaseSpotlightItem;
    static constexpr std::string_view name = "ReleaseSpotlightItem";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&I::id>("id"),
        required<&I::title>("title"),
        required<&I::description>("description"),
        required<&I::media>("media"),
        optional<&I::duration_ms>("durationMs").skip_if_none(),
    };
};
template <>
struct RecordSpec<release_content::ReleaseNoteItem> {
    using N = release_content::ReleaseNoteItem;
    static constexpr std::string_view name = "ReleaseNoteItem";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&N::id>("id"),
        required<&N::category>("category"),
        required<&N::title>("title"),
        optional<&N::description>("description").skip_if_none(),
    };
};
template <>
struct RecordSpec<release_content::ReleaseContent> {
    using C = release_content::ReleaseContent;
    static constexpr std::string_view name = "ReleaseContent";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&C::schema_version>("schemaVersion"),
        required<&C::version>("version"),
        optional<&C::spotlight>("spotlight"),
        optional<&C::release_notes>("releaseNotes"),
    };
};
}  // namespace ravel::json
