// One Vezu-Virov state as the front end lists it.
#pragma once

#include <string>

#include "json/record.h"

namespace ravel::run_modes {

/// A project's stored Vezu-Virov document.
struct SelfDriveStatePayload {
    std::string project_path;
    std::string data_json;
};

}  // namespace ravel::run_modes

namespace ravel::json {
template <>
struct RecordSpec<run_modes::SelfDriveStatePayload> {
    static constexpr std::string_view name = "SelfDriveStatePayload";
    static constexpr FieldSpec fields[] = {
        required<&run_modes::SelfDriveStatePayload::project_path>("projectPath"),
        required<&run_modes::SelfDriveStatePayload::data_json>("dataJson"),
    };
};
}  // namespace ravel::json
