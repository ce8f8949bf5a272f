/*
 * Turns front-end JSON into a typed save request and applies it to the database, the secret store
 * and the scheduled jobs. The read functions check only the shape of the JSON; save_config_impl
 * runs validate_save_request before its first write, so a refused request changes nothing. Saving
 * and deleting both hold the secret store lock from loading the store until it is written back, so
 * neither overwrites the other's entries. A stored source carries only a reference to its secret.
 * Errors are returned as text, and the order of the writes matters in both operations.
 */
#include "monitoring/commands/monitor_config.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "monitoring/secret_store.h"
#include "storage/monitor_store.h"
#include "storage/scheduled_job_store.h"

namespace ravel::monitoring {

namespace {

// Accepts exactly five characters, two digits on each side of a colon. "09:30" passes, "9:30"
// fails on its length, and "24:00" fits the shape but gives hour 24 and fails the range check.
bool valid_schedule_time(std::string_view t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The size test comes first because the rest of the condition indexes up to t[4].
    if (t.size() != 5 || !digit(t[0]) || !digit(t[1]) || t[2] != ':' || !digit(t[3]) || !digit(t[4])) return false;
    return (t[0] - '0') * 10 + (t[1] - '0') < 24 && (t[3] - '0') * 10 + (t[4] - '0') < 60;
}

// Blank text becomes nullopt, so a job built from a model of "  " has no model instead of one made
// of spaces.
std::optional<std::string> trimmed_or_none(std::string const& text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string job_name_for(std::string const& project_path) {
    std::filesystem::path const p(project_path);
    std::string last = utf8_lossy(p.filename().native());
    if (last.empty()) {
        // "/a/b/" has an empty file name; its last component is "b".
        last = utf8_lossy(p.parent_path().filename().native());
        // A root path is its own parent and has no last component, so "/" gives "Monitor: /".
        if (p.parent_path() == p || last.empty()) last = project_path;
    }
    return fmt::format("Monitor: {}", last);
}

}  // namespace

// Lifts "secretPlain" out and leaves the other keys to the MonitorSource reader, which therefore
// never sees the plain secret.
std::expected<MonitorSourceInput, std::string> read_source_input(Json const& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct MonitorSourceInput"));
    Json rest = Json::object();
    MonitorSourceInput input;
    // Tracked apart from secret_plain because a null leaves that field unset, and a second key
    // after a null must still be refused.
    bool seen_secret = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "secretPlain") {
            if (seen_secret) return std::unexpected(std::string("duplicate field `secretPlain`"));
            seen_secret = true;
            // Null counts as absent, so the save keeps the stored secret. An empty string is kept
            // as a value, because it asks the save to clear it.
            if (it->is_null()) continue;
            if (!it->is_string())
                return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
            input.secret_plain = it->get<std::string>();
        } else {
            rest.push_back({it.key(), *it});
        }
    }
    auto source = json::Reader<MonitorSource>::read(rest);
    if (!source) return std::unexpected(source.error());
    input.source = std::move(*source);
    return input;
}

// Both accepted shapes end in the same two pointers, so the reading below is written once. They
// point into value and are used only within this call.
std::expected<MonitorSaveRequest, std::string> read_save_request(Json const& value) {
    Json const* config = nullptr;
    Json const* sources = nullptr;
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct MonitorSaveRequest with 2 elements", value.size()));
        config = &value[0];
        sources = &value[1];
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A slot that is already filled means the key came twice. Keys other than these two
            // are skipped without an error.
            Json const** slot = it.key() == "config" ? &config : it.key() == "sources" ? &sources : nullptr;
            if (!slot) continue;
            if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", it.key()));
            *slot = &*it;
        }
        if (!config) return std::unexpected(std::string("missing field `config`"));
        if (!sources) return std::unexpected(std::string("missing field `sources`"));
    } else {
        return std::unexpected(std::string("invalid type: expected struct MonitorSaveRequest"));
    }
    MonitorSaveRequest request;
    auto cfg = json::Reader<MonitorConfig>::read(*config);
    if (!cfg) return std::unexpected(cfg.error());
    request.config = std::move(*cfg);
    // The object and array shapes both accept a second part of any type, so its type is checked
    // here. One unreadable source then refuses the whole request.
    if (!sources->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    for (auto const& s : *sources) {
        auto input = read_source_input(s);
        if (!input) return std::unexpected(input.error());
        request.sources.push_back(std::move(*input));
    }
    return request;
}

// Checks the configuration first, then the sources in request order, and stops at the first
// failure. Nullopt means the request may be saved.
std::optional<std::string> validate_save_request(MonitorSaveRequest const& request) {
    if (trim(request.config.project_path).empty()) return std::string("projectPath: must not be empty");
    if (!valid_schedule_time(request.config.schedule_time))
        return fmt::format("scheduleTime: must be HH:MM, got {}", debug_quote(request.config.schedule_time));
    for (auto const& input : request.sources) {
        MonitorSource const& s = input.source;
        if (trim(s.id).empty()) return std::string("source.id: must not be empty");
        if (s.environment != "dev" && s.environment != "staging" && s.environment != "prod")
            return fmt::format("environment: must be one of dev|staging|prod, got {}", debug_quote(s.environment));
        // These are the types scan_one_source has a branch for; a new type has to be added in both
        // places.
        if (s.source_type != "file" && s.source_type != "render" && s.source_type != "command")
            return fmt::format("sourceType: must be one of file|render|command, got {}", debug_quote(s.source_type));
        // Only the syntax is checked. Whether the fields suit the source type shows up at scan
        // time, in read_source_config.
        if (!parse_json(s.config_json)) return fmt::format("configJson: not valid JSON for source {}", debug_quote(s.id));
        auto patterns = parse_json(s.error_patterns);
        if (!patterns || !patterns->is_array())
            return fmt::format("errorPatterns: must be a JSON array for source {}", debug_quote(s.id));
    }
    return std::nullopt;
}

// Builds the job without storing it. The id depends only on the project path, so "/a/b" gives
// "monitor::/a/b" on each save, and delete_config_impl rebuilds the same id to find it.
ScheduledJob monitor_job_for(MonitorConfig const& config, std::int64_t now) {
    ScheduledJob job;
    job.id = fmt::format("monitor::{}", config.project_path);
    job.project_path = config.project_path;
    job.name = job_name_for(config.project_path);
    job.query = "";
    job.agent_id = config.investigate_agent_id;
    job.model = trimmed_or_none(config.investigate_model);
    job.effort = trimmed_or_none(config.investigate_effort);
    // Switching monitoring off keeps the job and stores it as disabled.
    job.enabled = config.enabled;
    job.kind = "daily";
    job.time_of_day = config.schedule_time;
    job.job_type = "monitor";
    job.parallel_tasks = false;
    job.reset_target = "job_agent";
    job.continue_until_done = false;
    job.chain_part = 0;
    job.created_at = now;
    job.updated_at = now;
    return job;
}

std::expected<MonitorConfigBundle, std::string> save_config_impl(Database& db,
                                                                 std::filesystem::path const& secret_store,
                                                                 MonitorSaveRequest const& request, std::int64_t now) {
    if (auto refused = validate_save_request(request)) return std::unexpected(*refused);
    MonitorConfig config = request.config;
    // Zero stands for no creation time yet; any other value from the request is kept.
    if (config.created_at == 0) config.created_at = now;
    config.updated_at = now;
    if (auto r = upsert_monitor_config(db, config); !r) return std::unexpected(r.error().message());
    // Read before any source is touched, so this is the old source list. It decides which sources
    // go and supplies the secret references to carry over.
    auto existing_bundle = get_monitor_config(db, config.project_path);
    if (!existing_bundle) return std::unexpected(existing_bundle.error().message());
    std::vector<MonitorSource> existing;
    if (*existing_bundle) existing = (*existing_bundle)->sources;

    // Held to the end of the function, because the store is loaded, changed in memory and written
    // back as a whole.
    std::lock_guard lock(secret_store_mutation());
    // A store that exists but cannot be read is never replaced by one that
    // lacks its entries.
    auto secrets = load_secret_store(secret_store);
    if (!secrets) return std::unexpected(secrets.error());
    // The request holds the full set of sources, not a change to it. With a and b stored and b and
    // c requested, a is deleted with its secret, b is updated and c is added.
    for (auto const& old : existing) {
        bool const kept = std::ranges::any_of(request.sources, [&](MonitorSourceInput const& in) {
            return in.source.id == old.id;
        });
        if (kept) continue;
        if (auto r = delete_monitor_source(db, old.id); !r) return std::unexpected(r.error().message());
        secrets->erase(secret_ref_for(old.id));
    }
    for (auto const& input : request.sources) {
        MonitorSource source = input.source;
        // The configuration's path wins over whatever path the source itself carried.
        source.project_path = config.project_path;
        if (source.created_at == 0) source.created_at = now;
        source.updated_at = now;
        // Without a plain secret, the reference comes from the stored row, not from the request. A
        // source with no stored row ends up with an empty reference.
        if (!input.secret_plain) {
            source.secret_ref.clear();
            for (auto const& old : existing)
                if (old.id == source.id) source.secret_ref = old.secret_ref;
        } else if (input.secret_plain->empty()) {
            secrets->erase(secret_ref_for(source.id));
            source.secret_ref.clear();
        } else {
            auto ref = seal_into(*secrets, source.id, *input.secret_plain);
            if (!ref) return std::unexpected(fmt::format("encrypt secret for {}: {}", debug_quote(source.id), ref.error()));
            source.secret_ref = std::move(*ref);
        }
        if (auto r = upsert_monitor_source(db, source); !r) return std::unexpected(r.error().message());
    }
    // One write covers the removals and the new secrets. If sealing fails in the loop, the store
    // on disk stays as it was.
    if (auto saved = save_secret_store(secret_store, *secrets); !saved) return std::unexpected(saved.error());
    if (auto job = ScheduledJobStore(db).upsert_scheduled_job(monitor_job_for(config, now)); !job)
        return std::unexpected(fmt::format("seed monitor job: {}", job.error().message()));
    // Read again so that the caller gets the rows as stored, not the request's values.
    auto stored = get_monitor_config(db, config.project_path);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return std::unexpected(std::string("config vanished after save"));
    return std::move(**stored);
}

std::expected<void, std::string> delete_config_impl(Database& db, std::filesystem::path const& secret_store,
                                                    std::string const& project_path) {
    std::lock_guard lock(secret_store_mutation());
    auto secrets = load_secret_store(secret_store);
    if (!secrets) return std::unexpected(secrets.error());
    // The source ids are needed to find the secrets, so this must run before the configuration is
    // deleted. A project with no configuration has nothing to erase, and the deletion goes on.
    if (auto bundle = get_monitor_config(db, project_path); bundle && *bundle)
        for (auto const& s : (*bundle)->sources) secrets->erase(secret_ref_for(s.id));
    // Written before the rows go: if this fails, the source ids are still in the database and the
    // deletion can be repeated.
    if (auto saved = save_secret_store(secret_store, *secrets); !saved) return std::unexpected(saved.error());
    if (auto r = delete_monitor_config(db, project_path); !r) return std::unexpected(r.error().message());
    std::string const job_id = fmt::format("monitor::{}", project_path);
    ScheduledJobStore jobs(db);
    (void)jobs.delete_scheduled_job_runs(job_id);  // a run history that cannot go does not keep the job
    if (auto r = jobs.delete_scheduled_job(job_id); !r) return std::unexpected(r.error().message());
    return {};
}

}  // namespace ravel::monitoring
