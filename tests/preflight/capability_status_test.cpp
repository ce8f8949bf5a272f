/*
 * Checks how status rows are summed up against a manifest, and how status records and detection
 * hits are written as JSON. The manifest says which capabilities count and how, the rows say what
 * state each one is in, and summarize joins the two by capability id. The JSON checks compare
 * whole strings, so key order and nulls are fixed as well.
 */
#include "preflight/capability_status.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "preflight/manifest.h"

namespace ravel::preflight {
namespace {

// The two flags are set apart from each other because a capability can be required without
// blocking, as "half" is below.
Capability capability(std::string id, bool required, bool blocks) {
    Capability c;
    c.id = std::move(id);
    c.catalog_ref = "r";
    c.name = "N";
    c.verification = Verification{Verification::SecretPresent{"k"}};
    c.required = required;
    c.blocks_self_drive = blocks;
    return c;
}

// Fields not set here stay empty, which the JSON test relies on for its nulls.
CapabilityStatus row(std::string id, CapabilityState state, bool skipped = false) {
    CapabilityStatus s;
    s.project_id = "/p";
    s.capability_id = std::move(id);
    s.state = state;
    s.user_acknowledged_optional_skip = skipped;
    return s;
}

TEST(PreflightSummary, DecidesWhetherEveryCapabilityIsAccountedFor) {
    using S = CapabilityState;
    Manifest m;
    m.schema_version = "1.0";
    m.project = "p";
    m.capabilities = {capability("req", true, true), capability("soft", false, false), capability("half", true, false)};
    struct Case {
        char const* name;
        std::vector<CapabilityStatus> rows;
        bool all_satisfied;
    };
    // Each capability in the manifest needs a row, even an optional one. A row passes if it is
    // satisfied, if the user skipped it, or if the capability is neither required nor blocking:
    // "soft" may be missing, while a stale "half" fails the whole. The row "gone" matches nothing
    // in the manifest and is ignored.
    Case const cases[] = {
        {"no rows at all", {}, false},
        {"every row satisfied", {row("req", S::Satisfied), row("soft", S::Satisfied), row("half", S::Satisfied)}, true},
        {"an optional non-blocking one missing", {row("req", S::Satisfied), row("soft", S::Missing), row("half", S::Satisfied)}, true},
        {"an optional non-blocking one without a row", {row("req", S::Satisfied), row("half", S::Satisfied)}, false},
        {"a required one missing but skipped", {row("req", S::Missing, true), row("soft", S::Missing), row("half", S::Satisfied)}, true},
        {"a required one missing", {row("req", S::Missing), row("soft", S::Satisfied), row("half", S::Satisfied)}, false},
        {"required but not blocking, missing", {row("req", S::Satisfied), row("soft", S::Satisfied), row("half", S::Stale)}, false},
        {"rows of capabilities that left the manifest", {row("gone", S::Missing), row("req", S::Satisfied), row("soft", S::Satisfied), row("half", S::Satisfied)}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = summarize("/p", m, c.rows);
        EXPECT_EQ(s.all_satisfied, c.all_satisfied);
        // The counts come from the manifest, so they hold even in the case without rows.
        EXPECT_EQ(s.blocking_count, 1u);
        EXPECT_EQ(s.optional_count, 1u) << "required but not blocking counts in neither";
        // Rows are passed on unfiltered, so the last case gives four for three capabilities.
        EXPECT_EQ(s.capabilities.size(), c.rows.size());
    }
    // Without a readable manifest nothing is required, so a missing row does not spoil the result,
    // yet it is still reported.
    auto missing = summarize("/p", std::unexpected(std::string("No preflight.yaml at /p/preflight.yaml")),
                             {row("x", S::Missing)});
    EXPECT_TRUE(missing.all_satisfied);
    EXPECT_EQ(missing.blocking_count, 0u);
    EXPECT_EQ(missing.capabilities.size(), 1u);
}

TEST(PreflightSummary, RecordsKeepTheirKeysAndNulls) {
    CapabilityStatus s = row("cap", CapabilityState::AwaitingUserAction);
    s.last_checked = 42;
    EXPECT_EQ(dump_json(json::write(s)),
              R"({"projectId":"/p","capabilityId":"cap","catalogRef":null,"state":"awaiting_user_action",)"
              R"("lastChecked":42,"message":null,"error":null,"detectionSource":null,"userAcknowledgedOptionalSkip":false})");
    DetectionHit hit{"cap", "env_var", 0.85, "$X is set on your system"};
    EXPECT_EQ(dump_json(json::write(hit)),
              R"({"capabilityId":"cap","source":"env_var","confidence":0.85,"suggestion":"$X is set on your system"})");
    EXPECT_EQ(state_from_str("auto_installing"), CapabilityState::AutoInstalling);
    // Only the written form is accepted, not the enumerator's own spelling.
    EXPECT_FALSE(state_from_str("Satisfied"));
}

}  // namespace
}  // namespace ravel::preflight
