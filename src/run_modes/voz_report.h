// The Rev-Izadid analyst's report: the record an LLM reply is read into, and
// the sanitising that makes any reply a well-formed report (bounded texts,
// known categories, scores within 0-100, at most six items per list).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel::run_modes {

/// Where the pair stands now.
struct PhaseAssessment {
    std::string current_focus;
    std::string momentum;
    std::string momentum_rationale;
};

/// How well primary and mentor work together.
struct CollaborationHealth {
    std::uint32_t score = 0;
    std::string trend;
    std::string summary;
    std::vector<std::string> friction_points;
};

/// One open risk.
struct Risk {
    std::string severity;
    std::string description;
    std::string evidence;
};

/// Quality of the work and its risks.
struct QualityAssessment {
    std::uint32_t score = 0;
    std::string trajectory;
    std::vector<std::string> strengths;
    std::vector<Risk> risks;
};

/// Why repairs were needed and how the mentor's direction worked.
struct RepairAnalysis {
    std::string summary;
    std::vector<std::string> root_cause_patterns;
    std::string mentor_effectiveness;
    std::string mentor_effectiveness_rationale;
};

/// What the mentor improved or prevented.
struct ImprovementAnalysis {
    std::string summary;
    std::vector<std::string> delivered;
    std::vector<std::string> prevented_issues;
};

/// One decision of the run and who prevailed.
struct DecisionItem {
    std::string title;
    std::string outcome;
    std::string summary;
};

/// What to do next, and by whom.
struct Recommendation {
    std::string priority;
    std::string action;
    std::string audience;
};

/// The analyst's report of one run.
struct VozAnalystReport {
    std::uint32_t schema_version = 0;
    std::string headline;
    std::string narrative;
    PhaseAssessment phase_assessment;
    CollaborationHealth collaboration_health;
    QualityAssessment quality_assessment;
    RepairAnalysis repair_analysis;
    ImprovementAnalysis improvement_analysis;
    std::vector<DecisionItem> decisions;
    std::vector<Recommendation> recommendations;
    std::vector<std::string> watch_items;
    std::uint32_t confidence = 0;
};

/// The headline of the report made from a reply that could not be read.
inline constexpr std::string_view kUnparsedReportHeadline = "Analyst output could not be parsed";

/// Any reply text as a sanitised report; an unreadable reply gives the
/// fallback report whose narrative is the reply itself.
VozAnalystReport parse_and_sanitize(std::string_view reply);
/// The value trimmed and lower-cased when it is one of allowed, else fallback.
std::string coerce_enum(std::string_view value, std::vector<std::string_view> const& allowed,
                        std::string_view fallback);
/// The value trimmed and cut to max characters, "…" appended when cut.
std::string clamp_str(std::string_view value, std::size_t max);

}  // namespace ravel::run_modes

namespace ravel::json {
#define RAVEL_REPORT_RECORD(Type, Name) \
    static constexpr std::string_view name = Name; \
    static constexpr bool allow_array = false
template <>
struct RecordSpec<run_modes::PhaseAssessment> {
    RAVEL_REPORT_RECORD(run_modes::PhaseAssessment, "PhaseAssessment");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::PhaseAssessment::current_focus>("currentFocus"),
        optional<&run_modes::PhaseAssessment::momentum>("momentum"),
        optional<&run_modes::PhaseAssessment::momentum_rationale>("momentumRationale"),
    };
};
template <>
struct RecordSpec<run_modes::CollaborationHealth> {
    RAVEL_REPORT_RECORD(run_modes::CollaborationHealth, "CollaborationHealth");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::CollaborationHealth::score>("score"),
        optional<&run_modes::CollaborationHealth::trend>("trend"),
        optional<&run_modes::CollaborationHealth::summary>("summary"),
        optional<&run_modes::CollaborationHealth::friction_points>("frictionPoints"),
    };
};
template <>
struct RecordSpec<run_modes::Risk> {
    RAVEL_REPORT_RECORD(run_modes::Risk, "Risk");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::Risk::severity>("severity"),
        optional<&run_modes::Risk::description>("description"),
        optional<&run_modes::Risk::evidence>("evidence"),
    };
};
template <>
struct RecordSpec<run_modes::QualityAssessment> {
    RAVEL_REPORT_RECORD(run_modes::QualityAssessment, "QualityAssessment");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::QualityAssessment::score>("score"),
        optional<&run_modes::QualityAssessment::trajectory>("trajectory"),
        optional<&run_modes::QualityAssessment::strengths>("strengths"),
        optional<&run_modes::QualityAssessment::risks>("risks"),
    };
};
template <>
struct RecordSpec<run_modes::RepairAnalysis> {
    RAVEL_REPORT_RECORD(run_modes::RepairAnalysis, "RepairAnalysis");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::RepairAnalysis::summary>("summary"),
        optional<&run_modes::RepairAnalysis::root_cause_patterns>("rootCausePatterns"),
        optional<&run_modes::RepairAnalysis::mentor_effectiveness>("mentorEffectiveness"),
        optional<&run_modes::RepairAnalysis::mentor_effectiveness_rationale>("mentorEffectivenessRationale"),
    };
};
template <>
struct RecordSpec<run_modes::ImprovementAnalysis> {
    RAVEL_REPORT_RECORD(run_modes::ImprovementAnalysis, "ImprovementAnalysis");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::ImprovementAnalysis::summary>("summary"),
        optional<&run_modes::ImprovementAnalysis::delivered>("delivered"),
        optional<&run_modes::ImprovementAnalysis::prevented_issues>("preventedIssues"),
    };
};
template <>
struct RecordSpec<run_modes::DecisionItem> {
    RAVEL_REPORT_RECORD(run_modes::DecisionItem, "DecisionItem");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::DecisionItem::title>("title"),
        optional<&run_modes::DecisionItem::outcome>("outcome"),
        optional<&run_modes::DecisionItem::summary>("summary"),
    };
};
template <>
struct RecordSpec<run_modes::Recommendation> {
    RAVEL_REPORT_RECORD(run_modes::Recommendation, "Recommendation");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::Recommendation::priority>("priority"),
        optional<&run_modes::Recommendation::action>("action"),
        optional<&run_modes::Recommendation::audience>("audience"),
    };
};
template <>
struct RecordSpec<run_modes::VozAnalystReport> {
    RAVEL_REPORT_RECORD(run_modes::VozAnalystReport, "VozAnalystReport");
    static constexpr FieldSpec fields[] = {
        optional<&run_modes::VozAnalystReport::schema_version>("schemaVersion"),
        optional<&run_modes::VozAnalystReport::headline>("headline"),
        optional<&run_modes::VozAnalystReport::narrative>("narrative"),
        optional<&run_modes::VozAnalystReport::phase_assessment>("phaseAssessment"),
        optional<&run_modes::VozAnalystReport::collaboration_health>("collaborationHealth"),
        optional<&run_modes::VozAnalystReport::quality_assessment>("qualityAssessment"),
        optional<&run_modes::VozAnalystReport::repair_analysis>("repairAnalysis"),
        optional<&run_modes::VozAnalystReport::improvement_analysis>("improvementAnalysis"),
        optional<&run_modes::VozAnalystReport::decisions>("decisions"),
        optional<&run_modes::VozAnalystReport::recommendations>("recommendations"),
        optional<&run_modes::VozAnalystReport::watch_items>("watchItems"),
        optional<&run_modes::VozAnalystReport::confidence>("confidence"),
    };
};
#undef RAVEL_REPORT_RECORD
}  // namespace ravel::json
