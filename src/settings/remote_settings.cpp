#include "settings/remote_settings.h"

#include "json/record.h"

namespace ravel::json {

template <>
struct EnumSpec<PrivilegeTier> {
    static constexpr std::string_view name = "PrivilegeTier";
    static constexpr std::string_view names[] = {"safe", "power", "none"};
};

template <>
struct RecordSpec<ProjectAdmission> {
    static constexpr std::string_view name = "ProjectAdmission";
    static constexpr FieldSpec fields[] = {
        required<&ProjectAdmission::project_id>("projectId"),
        optional<&ProjectAdmission::tier>("tier"),
    };
};

template <>
struct RecordSpec<RemoteSettings> {
    static constexpr std::string_view name = "RemoteSettings";
    static constexpr FieldSpec fields[] = {
        optional<&RemoteSettings::enabled>("enabled"),
        optional<&RemoteSettings::installation_name>("installationName"),
        optional<&RemoteSettings::default_tier>("defaultTier"),
        optional<&RemoteSettings::admitted_projects>("admittedProjects"),
        optional<&RemoteSettings::background_presence>("backgroundPresence"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::PrivilegeTier)
RAVEL_JSON_DEFINE_RECORD(ravel::ProjectAdmission)
RAVEL_JSON_DEFINE_RECORD(ravel::RemoteSettings)

namespace ravel {

std::string_view privilege_tier_name(PrivilegeTier tier) {
    return json::EnumSpec<PrivilegeTier>::names[static_cast<std::size_t>(tier)];
}

}  // namespace ravel
