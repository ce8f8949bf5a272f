/*
 * Gives the Codex policy types their JSON form: two enums written as fixed strings, and the record
 * that joins them.
 */
#include "settings/codex_policy.h"

#include "json/record.h"

namespace ravel::json {

// Names pair with enumerators by position, so both lists must be reordered or extended together.
template <>
struct EnumSpec<CodexSandbox> {
    static constexpr std::string_view name = "CodexSandbox";
    static constexpr std::string_view names[] = {"read-only", "workspace-write", "danger-full-access"};
};

template <>
struct EnumSpec<CodexApproval> {
    static constexpr std::string_view name = "CodexApproval";
    static constexpr std::string_view names[] = {"never", "on-request", "untrusted"};
};

// An object without sandbox or approval is refused; without network_access it reads as no network
// access.
template <>
struct RecordSpec<CodexSessionPolicy> {
    static constexpr std::string_view name = "CodexSessionPolicy";
    static constexpr FieldSpec fields[] = {
        required<&CodexSessionPolicy::sandbox>("sandbox"),
        required<&CodexSessionPolicy::approval>("approval"),
        optional<&CodexSessionPolicy::network_access>("network_access"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::CodexSandbox)
RAVEL_JSON_DEFINE_ENUM(ravel::CodexApproval)
RAVEL_JSON_DEFINE_RECORD(ravel::CodexSessionPolicy)
