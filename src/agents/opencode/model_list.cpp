#include "agents/opencode/model_list.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "process/child_environment.h"
#include "process/subprocess.h"

namespace ravel::agents::acp::opencode {

namespace {

// After the CLI has exited, what is left in its output pipe is read for at
// most this long (a leftover of its group may still hold the pipe).
constexpr std::chrono::milliseconds kModelListDrain{250};

std::string model_list_limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// This process's environment with the additions (an addition replaces a
// variable of the same name).
std::vector<std::string> model_list_environment(std::vector<std::pair<std::string, std::string>> const& additions) {
    std::vector<std::string> env;
    for (std::string const& entry : inherited_environment()) {
        std::string_view const text(entry);
        std::string_view const name = text.substr(0, text.find('='));
        bool const replaced =
            std::any_of(additions.begin(), additions.end(), [&](auto const& pair) { return pair.first == name; });
        if (!replaced) env.emplace_back(text);
    }
    for (auto const& [name, value] : additions) env.push_back(name + "=" + value);
    return env;
}

enum class ModelRunEnd { Finished, TimedOut };

struct ModelRunError {
    std::string text;
};

// Reads the child's output until it closes (or, once the child has ended,
// for the drain time at most) or the deadline passes.
std::expected<ModelRunEnd, ModelRunError> read_model_output(Child& child, std::string& out,
                                                            std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> drain_end;
    char buffer[16384];
    while (child.stdout_pipe()) {
        auto const now = Clock::now();
        if (!drain_end) {
            auto exited = child.has_exited();
            if (!exited) return std::unexpected(ModelRunError{exited.error().text()});
            if (*exited) drain_end = std::min(deadline, now + kModelListDrain);
        }
        auto const stop = drain_end ? *drain_end : deadline;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now);
        if (left.count() <= 0) return drain_end ? ModelRunEnd::Finished : ModelRunEnd::TimedOut;
        pollfd fds[2] = {{child.stdout_pipe().get(), POLLIN, 0}, {child.exit_fd(), POLLIN, 0}};
        nfds_t const count = !drain_end && child.exit_fd() >= 0 ? 2 : 1;
        long const cap = count == 2 || drain_end ? 1000 : 50;
        int const rc = ::poll(fds, count, static_cast<int>(std::min<long>(left.count(), cap)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ModelRunError{os_error_text(errno)});
        }
        if (rc == 0 || !fds[0].revents) continue;
        ssize_t const n = ::read(fds[0].fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            child.stdout_pipe().reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            return std::unexpected(ModelRunError{os_error_text(errno)});
        }
    }
    return ModelRunEnd::Finished;
}

// Ends the child's whole group and reaps it.
void end_model_run(Child& child) {
    child.stdout_pipe().reset();
    if (child.reaped()) return;
    child.signal_group(SIGKILL);
    (void)child.wait_for(std::chrono::seconds(2));
}

}  // namespace

Json model_catalog_entry_json(ModelCatalogEntry const& entry) {
    Json out = Json::object();
    out["id"] = entry.id;
    out["provider"] = entry.provider;
    out["configured"] = entry.configured;
    return out;
}

Json model_catalog_json(std::vector<ModelCatalogEntry> const& entries) {
    Json out = Json::array();
    for (auto const& entry : entries) out.push_back(model_catalog_entry_json(entry));
    return out;
}

std::optional<std::vector<ModelCatalogEntry>> ModelListCache::get() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void ModelListCache::put(std::vector<ModelCatalogEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
}

std::vector<ModelCatalogEntry> parse_model_lines(std::string_view output, std::set<std::string> const& configured) {
    std::vector<ModelCatalogEntry> entries;
    while (!output.empty()) {
        std::size_t const end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        std::size_t const slash = line.find('/');
        if (line.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == line.size()) continue;
        ModelCatalogEntry entry;
        entry.id = std::string(line);
        entry.provider = std::string(line.substr(0, slash));
        entry.configured = configured.contains(entry.provider);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<std::vector<ModelCatalogEntry>, std::string> list_models(
    ModelListCache& cache, std::string const& executable, bool refresh, std::set<std::string> const& configured,
    std::vector<std::pair<std::string, std::string>> const& env, std::chrono::milliseconds time_limit) {
    if (!refresh)
        if (auto cached = cache.get()) return std::move(*cached);

    SpawnOptions options;
    options.argv = {executable, "models"};
    options.env = model_list_environment(env);
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    options.new_process_group = true;
    auto const deadline = std::chrono::steady_clock::now() + time_limit;
    auto child = spawn(options);
    if (!child) return std::unexpected(fmt::format("spawn opencode models: {}", child.error().text()));

    std::string output;
    auto read = read_model_output(*child, output, deadline);
    if (!read) {
        end_model_run(*child);
        return std::unexpected(fmt::format("opencode models io error: {}", read.error().text));
    }
    auto const timed_out = [&] {
        end_model_run(*child);
        return std::unexpected(fmt::format("opencode models timed out after {}", model_list_limit_text(time_limit)));
    };
    if (*read == ModelRunEnd::TimedOut) return timed_out();
    // The CLI has ended but a leftover of its group still holds the output:
    // it is ended too (the CLI is not reaped yet, so the group id is still its).
    if (child->stdout_pipe()) child->signal_group(SIGKILL);
    child->stdout_pipe().reset();
    auto const left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    auto status = child->wait_for(left);
    if (!status) {
        end_model_run(*child);
        return std::unexpected(fmt::format("opencode models io error: {}", status.error().text()));
    }
    if (!*status) return timed_out();
    if (!(*status)->success())
        return std::unexpected(fmt::format("opencode models exited with {}", (*status)->describe()));
    auto entries = parse_model_lines(utf8_lossy(output), configured);
    cache.put(entries);
    return entries;
}

std::vector<ModelCatalogEntry> cached_models(ModelListCache const& cache) {
    return cache.get().value_or(std::vector<ModelCatalogEntry>{});
}

Json catalog_as_cli_model_infos(std::vector<ModelCatalogEntry> const& entries) {
    Json out = Json::array();
    for (auto const& entry : entries) {
        Json info = Json::object();
        info["value"] = entry.id;
        info["displayName"] = entry.id;
        info["description"] = "";
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace ravel::agents::acp::opencode
