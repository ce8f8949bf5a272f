#include "recall/seed/ingest_existing.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "git/output_text.h"
#include "recall/seed/cold_start.h"
#include "recall/vault/slug.h"
#include "recall/vault/vault.h"

namespace ravel::recall::seed {

namespace {

constexpr std::string_view kRulePrefixes[] = {"## rules",       "## conventions", "## critical",
                                              "## gotchas",     "## pitfalls",    "## landmines",
                                              "## constraints", "## must",        "## non-negotiable"};

// How the notes of one source folder are built.
struct SeedSource {
    NoteType type;
    Trust trust;
    std::string_view label;
    std::vector<std::string> tags;
};

bool first_heading_line(std::string_view line) { return trim_start(line).starts_with("# "); }

// Writes a note for every Markdown file directly in folder; the number written.
RecallResult<std::size_t> ingest_folder(fs::path const& folder, Vault const& vault, SeedSource const& source) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::size_t{0};
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(RecallError::io(ec));
    std::size_t written = 0;
    auto const today = today_utc();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(RecallError::io(ec));
        auto const& path = it->path();
        auto const stem = path.stem().native();
        if (path.extension() != ".md" || !is_valid_utf8(stem)) continue;
        // A note takes the whole file, so no bound here; but what is not a
        // regular file (a named pipe, a link to /dev/zero) is never read.
        auto text = read_regular_file_within(path, SIZE_MAX);
        if (!text || !is_valid_utf8(*text)) continue;
        Note note;
        note.id = slugify(stem);
        note.note_type = source.type;
        note.trust = source.trust;
        note.trust_label = std::string(source.label);
        note.tags = source.tags;
        note.discovered = note.last_verified = today;
        note.title = first_heading_or(*text, stem);
        note.body = body_without_first_heading(*text);
        if (TRY(write_if_absent(vault, note))) ++written;
    }
    return written;
}

// An instruction file (CLAUDE.md and the like) is far smaller than this; a
// larger one (a sparse file of any size, say) is left out as an unreadable one is.
constexpr std::size_t kRuleFileBytes = std::size_t{1} << 20;

// The rule sections of one file, headed by its name; empty when it has none.
std::string rule_sections(fs::path const& project, std::string_view file) {
    std::error_code ec;
    if (!fs::is_regular_file(project / file, ec)) return {};
    auto text = read_regular_file_within(project / file, kRuleFileBytes);
    if (!text || !is_valid_utf8(*text)) return {};
    std::string collected;
    bool on = false;
    for (auto line : git::split_lines(*text)) {
        auto const stripped = trim_start(line);
        if (stripped.size() >= 3 && stripped.starts_with("## ")) {
            auto const lowered = to_lower_ascii(stripped);
            on = std::any_of(std::begin(kRulePrefixes), std::end(kRulePrefixes),
                             [&](std::string_view prefix) { return lowered.starts_with(prefix); });
            if (on) collected += std::string(line) + "\n";
            continue;
        }
        if (on) collected += std::string(line) + "\n";
    }
    auto const kept = trim_end(collected);
    if (kept.empty()) return {};
    return fmt::format("--- from {} ---\n\n{}\n\n", file, kept);
}

}  // namespace

std::string first_heading_or(std::string_view text, std::string_view fallback) {
    for (auto line : git::split_lines(text))
        if (first_heading_line(line)) return std::string(trim(trim_start(line).substr(2)));
    std::string out(fallback);
    std::replace(out.begin(), out.end(), '-', ' ');
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

std::string body_without_first_heading(std::string_view text) {
    auto const lines = git::split_lines(text);
    auto heading = std::find_if(lines.begin(), lines.end(), first_heading_line);
    if (heading == lines.end()) return std::string(text);
    std::string out;
    for (auto it = heading + 1; it != lines.end(); ++it) {
        out += *it;
        out += '\n';
    }
    auto const start = out.find_first_not_of('\n');
    return start == std::string::npos ? std::string() : out.substr(start);
}

RecallResult<IngestReport> ingest(fs::path const& project, Vault const& vault) {
    IngestReport report;
    report.memory_files = TRY(ingest_folder(project / ".claude/memory", vault,
                                            {NoteType::Module, Trust::Low, "seeded:existing-memory",
                                             {"seeded:existing-memory", "seed"}}));
    SeedSource const adr{NoteType::Decision, Trust::Medium, "seeded:adr", {"seeded:adr", "seed", "adr"}};
    report.adrs = TRY(ingest_folder(project / "docs/adr", vault, adr));
    report.adrs += TRY(ingest_folder(project / "docs/decisions", vault, adr));
    report.rules_text = rule_sections(project, "README.md") + rule_sections(project, "CLAUDE.md");
    return report;
}

}  // namespace ravel::recall::seed
