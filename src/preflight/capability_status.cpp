/*
 * Maps the preflight types to their JSON names and folds a manifest and the stored rows into one
 * project summary. The specs must be specialised before the macros further down use them, and
 * those macros stand outside the namespaces because they name their types in full. The text
 * conversions go through the same enum names, so JSON and plain text cannot drift apart. summarize
 * works on its arguments alone and hands the rows on unchanged in the result.
 */
#include "preflight/capability_status.h"

#include <algorithm>

#include "json/record.h"
#include "preflight/manifest.h"

namespace ravel::json {

using namespace ravel::preflight;

template <>
struct EnumSpec<CapabilityState> {
    static constexpr std::string_view name = "CapabilityState";
    // The names stand in the order of the enumerators; a new state needs its name at the same
    // position.
    static constexpr std::string_view names[] = {"unknown", "detecting",       "satisfied",           "missing",
                                                 "stale",   "auto_installing", "awaiting_user_action"};
};

template <>
struct EnumSpec<ProgressStream> {
    static constexpr std::string_view name = "ProgressStream";
    static constexpr std::string_view names[] = {"stdout", "stderr"};
};

template <>
struct RecordSpec<CapabilityStatus> {
    static constexpr std::string_view name = "CapabilityStatus";
    // The optional entries are the std::optional members of the struct, and the others are
    // required.
    static constexpr FieldSpec fields[] = {
        required<&CapabilityStatus::project_id>("projectId"),
        required<&CapabilityStatus::capability_id>("capabilityId"),
        optional<&CapabilityStatus::catalog_ref>("catalogRef"),
        required<&CapabilityStatus::state>("state"),
        required<&CapabilityStatus::last_checked>("lastChecked"),
        optional<&CapabilityStatus::message>("message"),
        optional<&CapabilityStatus::error>("error"),
        optional<&CapabilityStatus::detection_source>("detectionSource"),
        required<&CapabilityStatus::user_acknowledged_optional_skip>("userAcknowledgedOptionalSkip"),
    };
};

template <>
struct RecordSpec<PreflightStatus> {
    static constexpr std::string_view name = "PreflightStatus";
    static constexpr FieldSpec fields[] = {
        required<&PreflightStatus::project_id>("projectId"),
        required<&PreflightStatus::all_satisfied>("allSatisfied"),
        required<&PreflightStatus::blocking_count>("blockingCount"),
        required<&PreflightStatus::optional_count>("optionalCount"),
        required<&PreflightStatus::capabilities>("capabilities"),
    };
};

template <>
struct RecordSpec<DetectionHit> {
    static constexpr std::string_view name = "DetectionHit";
    static constexpr FieldSpec fields[] = {
        required<&DetectionHit::capability_id>("capabilityId"),
        required<&DetectionHit::source>("source"),
        required<&DetectionHit::confidence>("confidence"),
        optional<&DetectionHit::suggestion>("suggestion"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::preflight::CapabilityState)
RAVEL_JSON_DEFINE_ENUM(ravel::preflight::ProgressStream)
RAVEL_JSON_DEFINE_RECORD(ravel::preflight::CapabilityStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::preflight::PreflightStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::preflight::DetectionHit)

namespace ravel::preflight {

std::string_view state_text(CapabilityState state) { return json::enum_name(state); }

std::optional<CapabilityState> state_from_str(std::string_view text) {
    return json::enum_from_name<CapabilityState>(text);
}

PreflightStatus summarize(std::string project_id, std::expected<Manifest, std::string> const& manifest,
                          std::vector<CapabilityStatus> rows) {
    PreflightStatus out;
    out.project_id = std::move(project_id);
    out.capabilities = std::move(rows);
    // With no manifest or no capabilities there is nothing to satisfy: the defaults stay, true
    // with both counts at zero, whatever rows were passed.
    if (!manifest || manifest->capabilities.empty()) return out;
    for (auto const& c : manifest->capabilities) {
        // Counts describe the manifest, not the states, so a satisfied capability still counts.
        // One that is required but does not block enters neither count.
        if (c.required && c.blocks_self_drive) ++out.blocking_count;
        if (!c.required) ++out.optional_count;
    }
    // Capabilities without a single row have not been checked yet, so the project is not satisfied
    // even if all of them are optional.
    if (out.capabilities.empty()) {
        out.all_satisfied = false;
        return out;
    }
    for (auto const& c : manifest->capabilities) {
        auto row = std::find_if(out.capabilities.begin(), out.capabilities.end(),
                                [&](CapabilityStatus const& s) { return s.capability_id == c.id; });
        // A capability without a row fails the summary, optional or not; the tests below apply
        // only to those with a row.
        if (row == out.capabilities.end()) {
            out.all_satisfied = false;
            break;
        }
        if (row->state == CapabilityState::Satisfied) continue;
        // An unsatisfied capability is passed over only if it is neither required nor blocking, or
        // if its row records an acknowledged skip. The first one left decides the result.
        if (!c.required && !c.blocks_self_drive) continue;
        if (row->user_acknowledged_optional_skip) continue;
        out.all_satisfied = false;
        break;
    }
    return out;
}

}  // namespace ravel::preflight
