/*
 * Answers an agent's project-context query with a JSON object holding a status, packet text and
 * citations. Arguments are read into a QueryInput, from which a TaskInput is built: text, paths
 * checked against the root, and symbols. The manager compiles that on the pool while the caller
 * waits briefly, and the packet is fitted to a character budget. Only a compiled answer is then
 * recorded with the manager, which supplies its packet id. Disabled, unresolved, late or failed
 * work yields the same object with an empty packet and a reason.
 */
#include "project_context/tools/query.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/text.h"
#include "json/json.h"
#include "project_context/evidence/normalize.h"
#include "project_context/manager.h"
#include "project_context/compiler/packet.h"
#include "project_context/task_input.h"
#include "project_context/tools/arguments.h"
#include "runtime/own_task.h"

namespace ravel::project_context::tools {

namespace fs = std::filesystem;

namespace {

// Caps the path and symbol lists gathered here; entries past the fiftieth are dropped without an
// error, so the order of gathering decides what survives.
constexpr std::size_t kListCap = 50;
constexpr auto kCompileWait = std::chrono::milliseconds(150);

// Indexed by the numeric value of QueryPhase, in both directions, so the order must follow the
// enumerators: "initial" is 0 and "verification" is 4.
constexpr std::array<std::string_view, 5> kPhaseNames = {"initial", "plan", "lookup", "impact", "verification"};

bool contains(std::vector<std::string> const& list, std::string const& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Writes every key, with null for an absent field, because citation_of looks each key up without
// checking that it exists.
Json citation_json(Citation const& c) {
    auto or_null = [](auto const& v) -> Json { return v ? Json(*v) : Json(nullptr); };
    return Json{{"id", c.id}, {"path", or_null(c.path)}, {"revision", or_null(c.revision)},
                {"line", or_null(c.line)}, {"symbol", or_null(c.symbol)}};
}

// Inverse of citation_json, and meant only for its output: a key missing from a const object has
// no defined lookup.
Citation citation_of(Json const& json) {
    Citation c;
    c.id = json["id"].get<std::string>();
    if (!json["path"].is_null()) c.path = json["path"].get<std::string>();
    if (!json["revision"].is_null()) c.revision = json["revision"].get<std::string>();
    if (!json["line"].is_null()) c.line = json["line"].get<decltype(c.line)::value_type>();
    if (!json["symbol"].is_null()) c.symbol = json["symbol"].get<std::string>();
    return c;
}

// The answer without a packet.
Json empty_output(std::string_view status, QueryPhase phase, std::string_view reason) {
    // The base of every answer, compiled ones included, so all share the same keys. The
    // generations stay 0 when no compile result arrived, as after a timeout.
    return Json{{"status", status},   {"phase", query_phase_name(phase)}, {"packet", ""},
                {"citations", Json::array()}, {"reason", reason}, {"indexGeneration", 0},
                {"liveStateGeneration", 0}};
}

// Puts "packetId" after "citations", where the tool's output carries it.
void set_packet_id(Json& out, std::string const& packet_id) {
    Json ordered;
    for (auto const& [key, value] : out.items()) {
        ordered[key] = value;
        if (key == "citations") ordered["packetId"] = packet_id;
    }
    // The entries are copied into a new object because appending to the old one would put the id
    // last; the rebuilt object replaces it here.
    out = std::move(ordered);
}

// Records a compiled answer: its citations as a turn event and the packet
// itself, whose id the answer then carries.
void record_issued_output(ProjectContextManager& manager, std::string const& session_id, Json& out,
                          std::vector<Citation> const& citations) {
    // Abstained, unavailable and timed-out answers leave here, so they get no "packetId" and
    // record neither a citation event nor a packet.
    if (out["status"] != "compiled") return;
    std::vector<std::string> ids;
    for (auto const& c : citations) ids.push_back(c.id);
    if (!ids.empty()) manager.note_citation_turn_event(session_id, ids);
    set_packet_id(out, manager.record_issued_packet(session_id, citations));
}

}  // namespace

// Maps the three compile outcomes to one answer. A compiled packet may still end as "abstained",
// when fitting it to the budget yields nothing.
Json query_output_of(CompileResult const& result, QueryPhase phase, std::uint32_t budget) {
    Json out;
    CompileMetrics const* metrics = nullptr;
    if (auto const* compiled = std::get_if<CompiledPacket>(&result)) {
        metrics = &compiled->metrics;
        compiler::ContextPacket const packet{compiled->text, compiled->citations, compiled->status, compiled->sections};
        auto fitted = compiler::fit_packet_to_chars(packet, budget);
        if (!fitted) {
            out = empty_output("abstained", phase, "value_below_cost");
        } else {
            Json citations = Json::array();
            // Taken from the fitted packet, not the compiled one, so the citations listed belong
            // to the text actually returned.
            for (auto const& c : fitted->citations) citations.push_back(citation_json(c));
            out = empty_output("compiled", phase, "");
            out["packet"] = std::move(fitted->text);
            out["citations"] = std::move(citations);
        }
    } else if (auto const* abstained = std::get_if<CompileAbstained>(&result)) {
        metrics = &abstained->metrics;
        out = empty_output("abstained", phase, abstained->reason);
    } else {
        auto const& failed = std::get<CompileUnavailable>(result);
        metrics = &failed.metrics;
        out = empty_output("unavailable", phase, error_class_text(failed.error_class));
    }
    // Each branch above has pointed metrics at its own alternative inside result, so it is set
    // here. The generations are therefore reported for abstained and unavailable results too.
    out["indexGeneration"] = metrics->index_generation;
    out["liveStateGeneration"] = metrics->live_state_generation;
    return out;
}

std::string_view query_phase_name(QueryPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// Exact match against the table; an unknown name gives none, which read_query_input turns into a
// refusal of the whole input.
std::optional<QueryPhase> query_phase_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i)
        if (kPhaseNames[i] == name) return static_cast<QueryPhase>(i);
    return std::nullopt;
}

// Reads the arguments or gives none as soon as one is unacceptable; a partly read input is never
// returned. The indices into f follow the order of the names passed to record_fields.
std::optional<QueryInput> read_query_input(Json const& arguments) {
    auto fields = record_fields(arguments, {"phase", "task", "query", "predictedPaths", "predictedSymbols",
                                            "changedPaths", "maxChars"});
    if (!fields) return std::nullopt;
    auto const& f = *fields;
    QueryInput in;
    std::optional<std::string> phase;
    if (!read_optional_text(f[0], true, phase)) return std::nullopt;
    if (phase) {
        in.phase = query_phase_from_name(*phase);
        if (!in.phase) return std::nullopt;
    }
    if (!read_optional_text(f[1], true, in.task) || !read_optional_text(f[2], true, in.query)) return std::nullopt;
    if (!read_text_list(f[3], in.predicted_paths) || !read_text_list(f[4], in.predicted_symbols) ||
        !read_text_list(f[5], in.changed_paths))
        return std::nullopt;
    // A null "maxChars" counts as not given. Otherwise it must be an integer that fits 32 bits:
    // 4294967295 is accepted, while 4294967296, -1 and 2.5 refuse the input.
    if (f[6] && !f[6]->is_null()) {
        if (!f[6]->is_number_integer()) return std::nullopt;
        // Unsigned values are read as such first, since one above the signed 64-bit range would
        // not survive conversion to int64_t.
        if (f[6]->is_number_unsigned()) {
            auto const v = f[6]->get<std::uint64_t>();
            if (v > 0xFFFFFFFFull) return std::nullopt;
            in.max_chars = static_cast<std::uint32_t>(v);
        } else {
            auto const v = f[6]->get<std::int64_t>();
            if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
            in.max_chars = static_cast<std::uint32_t>(v);
        }
    }
    return in;
}

// Joins the trimmed task and query with a newline, or gives whichever is not blank: "fix" and
// "where" become "fix\nwhere". Empty when both are blank.
std::string QueryInput::task_text() const {
    std::string_view const t = task ? trim(*task) : std::string_view{};
    std::string_view const q = query ? trim(*query) : std::string_view{};
    if (!t.empty() && !q.empty()) return fmt::format("{}\n{}", t, q);
    return std::string(t.empty() ? q : t);
}

// Predicted paths come before changed ones, so with 50 distinct accepted predictions no changed
// path is included. Refused paths and duplicates take no place in the cap.
std::vector<std::string> QueryInput::contained_paths(std::string_view root) const {
    std::vector<std::string> out;
    for (auto const* list : {&predicted_paths, &changed_paths})
        for (auto const& path : *list) {
            if (out.size() >= kListCap) return out;
            if (auto safe = safe_relative(path, root); safe && !contains(out, *safe)) out.push_back(std::move(*safe));
        }
    return out;
}

std::vector<std::string> QueryInput::safe_symbols() const {
    std::vector<std::string> out;
    for (auto const& symbol : predicted_symbols) {
        if (out.size() >= kListCap) break;
        std::string s(trim(symbol));
        if (!s.empty() && !contains(out, s)) out.push_back(std::move(s));
    }
    return out;
}

// Gives the normalized form of a relative path, or none. The absolute, home and drive forms are
// tested on trimmed text, so " /etc/x" and "C:x" are refused before normalizing.
std::optional<std::string> safe_relative(std::string_view path, std::string_view root) {
    std::string_view const t = trim(path);
    if (t.starts_with('/') || t.starts_with('\\') || t.starts_with('~') || (t.size() >= 2 && t[1] == ':'))
        return std::nullopt;
    auto normal = evidence::normalize_rel(path);
    if (!normal || !is_contained(root, *normal)) return std::nullopt;
    return normal;
}

bool is_contained(std::string_view root, std::string_view relative) {
    auto normal = evidence::normalize_rel(relative);
    // Only an already normalized path passes, so callers must hand over the result of
    // normalize_rel, as safe_relative does.
    if (!normal || *normal != relative) return false;
    // A path holding a NUL names nothing: the system would examine a shorter one.
    if (!os_path(std::string(relative))) return false;
    std::string_view const base = trim(root);
    // Without a root there is nothing on disk to compare with, so the checks on the text alone
    // decide.
    if (base.empty()) return true;
    fs::path const joined = fs::path(base) / std::string(relative);
    std::error_code ec;
    (void)fs::symlink_status(joined, ec);
    if (ec) return true;  // not there yet: nothing can lead it out
    auto canonical_root = fs::canonical(fs::path(base), ec);
    if (ec) return false;
    // A link whose target is missing is itself found by symlink_status but cannot be resolved
    // here, so it is refused.
    auto canonical_joined = fs::canonical(joined, ec);
    if (ec) return false;
    // Compares whole components rather than characters: with root "/w/app", the path
    // "/w/app-old/x" fails at "app" against "app-old", though its text begins the same way.
    auto r = canonical_root.begin();
    auto j = canonical_joined.begin();
    for (; r != canonical_root.end(); ++r, ++j)
        if (j == canonical_joined.end() || *r != *j) return false;
    return true;
}

std::vector<std::string> contained_paths(std::vector<std::string> const& paths, std::string_view root) {
    std::vector<std::string> out;
    for (auto const& path : paths) {
        if (out.size() >= kListCap) break;
        if (auto safe = safe_relative(path, root); safe && !contains(out, *safe)) out.push_back(std::move(*safe));
    }
    return out;
}

// Puts front first and then the entries of target not yet present: target [a, b] with front [b, c]
// gives [b, c, a]. Duplicates within front are kept, so callers pass lists already free of them.
void prepend_unique(std::vector<std::string>& target, std::vector<std::string> const& front) {
    std::vector<std::string> out = front;
    for (auto const& entry : target) {
        if (out.size() >= kListCap) break;
        if (!contains(out, entry)) out.push_back(entry);
    }
    if (out.size() > kListCap) out.resize(kListCap);
    target = std::move(out);
}

TaskInput task_input_for(QueryInput const& input, ProjectContextManager& manager, bridge::CapabilityScope const& scope,
                         QueryPhase phase, std::string_view root) {
    std::vector<std::string> const paths = input.contained_paths(root);
    std::vector<std::string> const symbols = input.safe_symbols();
    std::string text = input.task_text();
    // With neither task nor query, the accepted paths and symbols become the text, such as "Paths:
    // a.cpp, b.cpp", so the compile still has words to work from.
    if (text.empty()) {
        std::vector<std::string> lines;
        if (!paths.empty()) lines.push_back(fmt::format("Paths: {}", join(paths, ", ")));
        if (!symbols.empty()) lines.push_back(fmt::format("Symbols: {}", join(symbols, ", ")));
        text = join(lines, "\n");
    }
    TaskInput task = extract_task_input(text);
    std::vector<std::string> task_paths;
    // Paths found in free text pass the same check as those the agent listed; refused ones are
    // dropped without failing the query.
    for (auto const& mentioned : task.paths)
        if (auto safe = safe_relative(mentioned, root)) task_paths.push_back(std::move(*safe));
    task.paths = std::move(task_paths);
    // The agent's explicit lists go first, so the cap cuts what was merely extracted from the
    // text.
    prepend_unique(task.paths, paths);
    prepend_unique(task.symbols, symbols);
    task.text = std::move(text);
    task.phase = phase;
    // Read before the compile, while this answer's own citations are noted only after it, so the
    // ids are those of earlier answers.
    task.citation_ids = manager.turn_citation_ids(scope.session_id);
    return task;
}

Json handle_query_for(std::shared_ptr<ProjectContextManager> const& manager, QueryInput const& input,
                      bridge::CapabilityScope const& scope, TaskPool& pool) {
    QueryPhase const phase = input.phase.value_or(QueryPhase::Lookup);
    if (!manager) return empty_output("unavailable", phase, "manager_unavailable");
    ProjectContextConfig const config = manager->config();
    if (!config.enabled) return empty_output("disabled", phase, "disabled");
    // Noted before the root and task are checked, so a query that abstains below still leaves its
    // phase event; a disabled one does not.
    manager->note_session_turn_event(scope.session_id, fmt::format("phase:{}", query_phase_name(phase)), {},
                                     std::nullopt);

    // The configured budget is held to 1000..8000, and the agent can only lower it: a setting of
    // 12000 gives 8000, "maxChars" 500 then gives 500, and 0 gives 1.
    std::uint32_t budget = std::clamp<std::uint32_t>(config.tool_context_budget_chars, 1000, 8000);
    if (input.max_chars) budget = std::max<std::uint32_t>(1, std::min(budget, *input.max_chars));

    std::string const root = blank(scope.workspace_root) ? scope.project_root : scope.workspace_root;
    if (blank(root)) return empty_output("abstained", phase, "scope_unresolved");

    auto task = std::make_shared<TaskInput>(task_input_for(input, *manager, scope, phase, root));
    if (blank(task->text) && task->paths.empty() && task->symbols.empty())
        return empty_output("abstained", phase, "empty_task");

    // What the turn changed so far, then what the agent says it changed.
    std::vector<std::string> changed;
    // The turn's own delta comes first and so wins under the cap: 50 paths from it leave no room
    // for those the agent reports.
    if (auto delta = manager->turn_delta(scope.session_id)) changed = delta->all_paths();
    for (auto& path : contained_paths(input.changed_paths, root))
        if (!contains(changed, path)) changed.push_back(std::move(path));
    if (changed.size() > kListCap) changed.resize(kListCap);

    PromptCompileRequest request{scope.session_id, scope.agent_id, scope.project_root, root, std::nullopt,
                                 task->text, task, std::move(changed)};
    // The lambda owns a reference to the manager and a copy of the request, so work that outlasts
    // the wait does not depend on this call's locals.
    auto compiled = start_on_own_task(pool, [manager, request] { return manager->compile_for_prompt(request); });
    Json out;
    std::vector<Citation> citations;
    if (compiled.wait_for(kCompileWait) != std::future_status::ready) {
        out = empty_output("unavailable", phase, "timeout");
    } else if (auto result = join_own_task(compiled); !result) {
        out = empty_output("unavailable", phase, "panic");
    } else {
        // Reached only with a finished compile that delivered a result; citations are read back
        // from the answer so that what gets recorded is what the agent receives.
        out = query_output_of(*result, phase, budget);
        if (out["status"] == "compiled")
            for (auto const& c : out["citations"]) citations.push_back(citation_of(c));
    }
    record_issued_output(*manager, scope.session_id, out, citations);
    // Measured from the final answer, so a timeout or abstention counts its empty packet; the
    // early returns above record nothing.
    manager->measurements().record_phase_tool(scope.session_id, char_count(out["packet"].get<std::string>()));
    return out;
}

}  // namespace ravel::project_context::tools
