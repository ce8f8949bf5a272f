#include "preview/dev_server/port_detector.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "core/siphash.h"
#include "core/text.h"
#include "core/unicode.h"
#include "http/curl_library.h"
#include "process/subprocess.h"
#include "terminal/dev_server_url.h"

namespace ravel::preview {

Layer3Targets layer3_targets(bool terminal_closed, std::set<std::uint16_t> const& occupied,
                             std::optional<std::uint16_t> configured_port) {
    Layer3Targets out;
    if (terminal_closed) {
        out.label = "occupied-port reconnect";
        out.targets.assign(occupied.begin(), occupied.end());
        if (configured_port && !occupied.contains(*configured_port)) out.targets.push_back(*configured_port);
        return out;
    }
    out.label = "common-port scan";
    out.targets.assign(std::begin(kCommonDevServerPorts), std::end(kCommonDevServerPorts));
    out.skip = occupied;
    return out;
}

std::vector<std::uint16_t> scan_pid_ports(std::uint32_t pid, std::chrono::milliseconds limit) {
    SpawnOptions options;
    options.argv = {"lsof", "-i", "-P", "-n", "-a", "-p", std::to_string(pid)};
    options.in = Stdio::Null;
    auto ran = run_with_deadline(std::move(options), limit);
    if (!ran) {
        spdlog::warn("Failed to run lsof for PID {}: {}", pid, ran.error().message());
        return {};
    }
    auto ports = lsof_listening_ports(utf8_lossy(ran->stdout_text));
    spdlog::debug("lsof found ports for PID {}: [{}]", pid, fmt::join(ports, ", "));
    return ports;
}

namespace {

// A probe reads no body: the first bytes end the transfer, the status is kept.
std::size_t discard_probe_body(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

bool probe_port(std::uint16_t port, std::chrono::milliseconds limit) {
    http::CurlLibrary const* lib = http::curl_library();
    if (!lib) {
        spdlog::debug("Port {} probe failed on both IPv4 and IPv6", port);
        return false;
    }
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(lib->multi_init(), lib->multi_cleanup);
    std::string const urls[2] = {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://[::1]:{}", port)};
    CURL* easy[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        easy[i] = lib->easy_init();
        if (!easy[i]) continue;
        lib->easy_setopt(easy[i], CURLOPT_URL, urls[i].c_str());
        lib->easy_setopt(easy[i], CURLOPT_HTTPGET, 1L);
        lib->easy_setopt(easy[i], CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        lib->easy_setopt(easy[i], CURLOPT_NOSIGNAL, 1L);
        lib->easy_setopt(easy[i], CURLOPT_NOPROXY, "*");
        lib->easy_setopt(easy[i], CURLOPT_PROTOCOLS_STR, "http");
        lib->easy_setopt(easy[i], CURLOPT_WRITEFUNCTION, &discard_probe_body);
        if (multi) lib->multi_add_handle(multi.get(), easy[i]);
    }
    if (multi) {
        int running = 1;
        while (running > 0) {
            if (lib->multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (running > 0) lib->multi_poll(multi.get(), nullptr, 0, 100, nullptr);
        }
    }
    bool answered[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (!easy[i]) continue;
        long status = 0;
        lib->easy_getinfo(easy[i], CURLINFO_RESPONSE_CODE, &status);
        answered[i] = status > 0;
        if (multi) lib->multi_remove_handle(multi.get(), easy[i]);
        lib->easy_cleanup(easy[i]);
    }
    if (answered[0]) {
        spdlog::debug("Port {} responding on IPv4 (127.0.0.1)", port);
        return true;
    }
    if (answered[1]) {
        spdlog::debug("Port {} responding on IPv6 (::1)", port);
        return true;
    }
    spdlog::debug("Port {} probe failed on both IPv4 and IPv6", port);
    return false;
}

std::string dev_server_session_id(std::string_view project_path) {
    std::string digits = fmt::format("{:x}", siphash13_of_text(project_path));
    if (digits.size() > 8) digits.resize(8);
    return "devserver-" + digits;
}

std::pair<std::string, std::vector<std::string>> split_dev_command(std::optional<std::string> const& command) {
    std::vector<std::string> words;
    if (command) {
        std::string_view text = *command;
        std::string word;
        for (std::size_t at = 0; at < text.size();) {
            CodePoint c = code_point_at(text, at);
            if (is_unicode_white_space(c.value)) {
                if (!word.empty()) words.push_back(std::exchange(word, {}));
            } else {
                word.append(text.substr(at, c.length));
            }
            at += c.length;
        }
        if (!word.empty()) words.push_back(std::move(word));
    }
    if (words.empty()) return {"npm", {"run", "dev"}};
    std::string program = std::move(words.front());
    words.erase(words.begin());
    return {std::move(program), std::move(words)};
}

}  // namespace ravel::preview
