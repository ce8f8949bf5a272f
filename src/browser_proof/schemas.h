// The tables of every browser-proof record and value set, as the strict
// reader checks and writes them. Definitions: catalogue_schemas.cpp (the
// proof definitions) and evidence_schemas.cpp (runs, findings, evidence).
#pragma once

#include "browser_proof/strict_reader.h"

namespace ravel::browser_proof {

// ---- table helpers -------------------------------------------------------

/// A member that must be present; always written.
constexpr Field req(std::string_view key, Type const& type) { return {key, &type}; }
/// A member that may be absent or null; left out when none.
constexpr Field opt(std::string_view key, Type const& type) {
    return {key, &type, Presence::Optional, Output::SkipIfNone};
}
/// A list that reads absence as empty (null fails); written as `output` says.
constexpr Field listed(std::string_view key, Type const& type, Output output) {
    return {key, &type, Presence::DefaultEmpty, output};
}
constexpr Type enum_type(std::span<std::string_view const> names) { return Type{Kind::Enum, names}; }
constexpr Type record_type(RecordSchema const& r) { return Type{Kind::Record, {}, &r}; }
constexpr Type list_of(Type const& element) { return Type{Kind::List, {}, nullptr, &element}; }
constexpr Type map_of(Type const& element) { return Type{Kind::Map, {}, nullptr, &element}; }

inline constexpr Type kText{Kind::Text};
inline constexpr Type kU32{Kind::U32};
inline constexpr Type kBool{Kind::Bool};
inline constexpr Type kTextList = list_of(kText);

// ---- value sets ------------------------------------------------------------

extern Type const kRunType;
extern Type const kRunStatus;
extern Type const kExecutionBackend;
extern Type const kRuntimeMode;
extern Type const kPlaywrightRuntimeState;
extern Type const kBrowserName;
extern Type const kFindingSeverity;
extern Type const kPassFailBlocked;
extern Type const kStepStatus;
extern Type const kFailureClass;

// ---- records and files -----------------------------------------------------

extern Type const kBrowserProofConfig;    ///< config.json
extern Type const kCatalogueFile;         ///< catalogue.json: list of CatalogueItem
extern Type const kJourneyContract;       ///< one contract file
extern Type const kEnvironmentsFile;      ///< environments.json: list of Environment
extern Type const kSchedulesFile;         ///< schedules.json: list of Schedule
extern Type const kEnvHealth;
extern Type const kRun;                   ///< one run file
extern Type const kFinding;               ///< one finding file
extern Type const kEvidenceReport;        ///< report.json
extern Type const kEvidenceJourney;
extern Type const kEvidenceStep;
extern Type const kFailedRequestList;
extern Type const kJourneyBatchFile;      ///< one journey batch file: list of PartialEvidenceJourney

// The declared results of retired commands (never produced; their form only).
extern Type const kCompileResult;         ///< bp_compile_journey_contract, bp_write_journey_contract
extern Type const kInstallPlan;           ///< bp_plan_playwright_install
extern Type const kInstallResult;         ///< bp_install_playwright_runtime, bp_repair_playwright_runtime

}  // namespace ravel::browser_proof
