// fake_lsp_server: a scripted language server for the language-service
// tests. It speaks the base protocol on stdin/stdout, logs every message it
// reads (one compact JSON line each) to FAKE_LSP_LOG and its pid to
// FAKE_LSP_PIDS, and behaves as the comma-separated words of FAKE_LSP_MODE say:
//
//   hang-initialize      never answer "initialize"
//   initialize-error     answer "initialize" with an RPC error
//   never-answer         never answer editor requests
//   null-result          answer editor requests with null
//   slow=<ms>            answer editor requests after ms milliseconds
//   oversized            after "initialized", write a frame header announcing 9000000 bytes
//   stderr-exit          a second after "initialized" (the client has its sessions by
//                        then), write "fatal: boom" to stderr and exit 3
//   stderr-lines=<n>     after "initialized", write n lines to stderr (line i is "line i")
//   publish              on didOpen/didChange, publish one diagnostic for the document
//   server-requests      after "initialized", send workspace/configuration,
//                        workspace/workspaceFolders, workspace/applyEdit and
//                        window/showMessageRequest requests
//   ignore-term          ignore SIGTERM
//   spawn-child          start a background "sleep 300" in its own process group
//
// Editor requests are answered with {"method": m, "params": params}.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::string g_mode;
std::mutex g_out_mutex;

bool has_mode(std::string const& word) {
    std::size_t start = 0;
    while (start <= g_mode.size()) {
        std::size_t comma = g_mode.find(',', start);
        std::string item = g_mode.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == word || item.rfind(word + "=", 0) == 0) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

long mode_number(std::string const& word) {
    auto at = g_mode.find(word + "=");
    if (at == std::string::npos) return 0;
    return std::strtol(g_mode.c_str() + at + word.size() + 1, nullptr, 10);
}

void log_line(char const* variable, std::string const& line) {
    char const* path = std::getenv(variable);
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

void write_raw(std::string const& bytes) {
    std::lock_guard lock(g_out_mutex);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void send(Json const& message) {
    std::string body = message.dump();
    write_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Reads one frame from stdin; none at the end of input.
std::optional<Json> read_message() {
    std::size_t length = 0;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.rfind("Content-Length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    std::string body(length, '\0');
    if (length > 0 && std::fread(body.data(), 1, length, stdin) != length) return std::nullopt;
    return Json::parse(body, nullptr, false);
}

Json response(Json const& id, Json result) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

void publish(std::string const& uri, Json const& version) {
    Json diagnostic = Json::object();
    diagnostic["message"] = "fake problem";
    diagnostic["range"] = Json::object();
    Json params = Json::object();
    params["uri"] = uri;
    if (!version.is_null()) params["version"] = version;
    params["diagnostics"] = Json::array({diagnostic});
    send(Json{{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", params}});
}

void after_initialized() {
    if (has_mode("server-requests")) {
        int id = 900;
        for (auto const& [method, params] :
             {std::pair<std::string, Json>{"workspace/configuration", Json{{"items", Json::array({Json::object(), Json::object()})}}},
              {"workspace/workspaceFolders", nullptr},
              {"workspace/applyEdit", Json{{"edit", Json::object()}}},
              {"window/showMessageRequest", Json{{"message", "pick"}}}}) {
            send(Json{{"jsonrpc", "2.0"}, {"id", id++}, {"method", method}, {"params", params}});
        }
    }
    if (has_mode("stderr-lines")) {
        long n = mode_number("stderr-lines");
        for (long i = 1; i <= n; ++i) std::fprintf(stderr, "line %ld\n", i);
        std::fflush(stderr);
    }
    if (has_mode("oversized")) write_raw("Content-Length: 9000000\r\n\r\n");
    if (has_mode("stderr-exit")) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::fprintf(stderr, "starting\nfatal: boom\n");
        std::fflush(stderr);
        std::_Exit(3);
    }
}

}  // namespace

int main() {
    if (char const* mode = std::getenv("FAKE_LSP_MODE")) g_mode = mode;
    if (has_mode("ignore-term")) ::signal(SIGTERM, SIG_IGN);
    log_line("FAKE_LSP_PIDS", std::to_string(::getpid()));
    if (has_mode("spawn-child")) {
        if (::fork() == 0) {
            ::setpgid(0, 0);
            ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
    }
    std::vector<std::thread> delayed;
    while (auto message = read_message()) {
        if (message->is_discarded()) continue;
        log_line("FAKE_LSP_LOG", message->dump());
        std::string method = message->value("method", "");
        Json id = message->contains("id") ? (*message)["id"] : Json();
        Json params = message->contains("params") ? (*message)["params"] : Json();
        bool is_request = message->contains("id") && !method.empty();
        if (method == "initialize") {
            if (has_mode("hang-initialize")) continue;
            if (has_mode("initialize-error")) {
                send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "boom"}}}});
                continue;
            }
            send(response(id, Json{{"capabilities", Json::object()}}));
        } else if (method == "initialized") {
            after_initialized();
        } else if (method == "shutdown") {
            send(response(id, nullptr));
        } else if (method == "exit") {
            break;
        } else if ((method == "textDocument/didOpen" || method == "textDocument/didChange") && has_mode("publish")) {
            publish(params["textDocument"]["uri"].get<std::string>(), params["textDocument"].value("version", Json()));
        } else if (is_request) {
            if (has_mode("never-answer")) continue;
            Json result = has_mode("null-result") ? Json() : Json{{"method", method}, {"params", params}};
            long delay = mode_number("slow");
            if (delay > 0) {
                delayed.emplace_back([id, result, delay] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    send(response(id, result));
                });
            } else {
                send(response(id, result));
            }
        }
    }
    for (auto& t : delayed) t.join();
    return 0;
}
