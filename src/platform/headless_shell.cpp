#include "platform/headless_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "platform/memory_window.h"
#include "platform/menu_model.h"
#include "runtime/panic.h"
#include "runtime/thread_start.h"

namespace ravel {

namespace {

// Writes the answer to one harness call as a line.
class LineReply final : public ReplySink {
public:
    LineReply(HeadlessShell& shell, std::string id_text) : shell_(shell), id_text_(std::move(id_text)) {}
    void deliver(bool ok, std::string json_text) override {
        shell_.write_line({"{\"id\":", id_text_, ok ? ",\"ok\":" : ",\"err\":", json_text, "}"});
    }

private:
    HeadlessShell& shell_;
    std::string id_text_;
};

}  // namespace

HeadlessShell::HeadlessShell(int input_fd, int output_fd, std::string data_dir, std::string log_dir)
    : HeadlessShell(input_fd, std::make_shared<LineOutput>(output_fd), std::move(data_dir), std::move(log_dir)) {}

HeadlessShell::HeadlessShell(int input_fd, std::shared_ptr<LineOutput> output, std::string data_dir,
                             std::string log_dir)
    : input_fd_(input_fd), output_(std::move(output)), data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {
    windows_.emplace("main", std::make_shared<MemoryWindow>("main"));
}

HeadlessShell::~HeadlessShell() {
    if (reader_.joinable()) reader_.detach();  // blocked in read(); the process is ending
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

bool HeadlessShell::write_line(std::initializer_list<std::string_view> pieces) {
    return output_->write_line(pieces);
}

void HeadlessShell::emit(std::string_view event, Json const& payload) { (void)try_emit(event, payload); }

std::expected<void, std::string> HeadlessShell::try_emit(std::string_view event, Json const& payload) {
    notify_listeners(event, payload);
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    if (!write_line(dump_json(line))) return std::unexpected(std::string("the driver is no longer reading"));
    return {};
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessShell::create_external_window(
    ExternalWindowRequest request) {
    auto window = std::make_shared<MemoryWindow>(request.label);
    std::weak_ptr<MemoryWindow> weak = window;
    std::string label = request.label;
    window->open_external(std::move(request), [this, label, weak] {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it != windows_.end() && it->second == weak.lock()) windows_.erase(it);
    });
    std::shared_ptr<Window> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = windows_[label];
        replaced = std::exchange(slot, window);
    }
    if (replaced) replaced->destroy();
    return window;
}

void HeadlessShell::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
    wake_.notify_all();
}

void HeadlessShell::set_menu(std::vector<MenuItem> menu) {
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    has_menu_ = true;
}

// Menu choices arrive as {"menu": id} lines.
void HeadlessShell::set_menu_handler(std::function<void(std::string const&)> handler) {
    std::lock_guard lock(mutex_);
    menu_handler_ = std::move(handler);
}

bool HeadlessShell::update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    return update_menu_item_in(menu_, id, enabled, std::move(label));
}

bool HeadlessShell::has_menu() const {
    std::lock_guard lock(mutex_);
    return has_menu_;
}

bool HeadlessShell::open_external(std::string const& url_or_path) {
    spdlog::info("[shell] open {} (headless: not opened)", url_or_path);
    return true;
}

std::expected<void, std::string> HeadlessShell::reveal_path(std::string const& path) {
    spdlog::info("[shell] reveal {} (headless: not shown)", path);
    return {};
}

std::vector<std::string> HeadlessShell::file_dialog(FileDialogRequest const&) { return {}; }

bool HeadlessShell::message_dialog(std::string const&, std::string const&, bool) { return false; }

void HeadlessShell::request_exit(int code) {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
    wake_.notify_all();
}

void HeadlessShell::restart() { request_exit(0); }

void HeadlessShell::set_invocation_handler(std::function<void(Invocation)> handler) {
    std::lock_guard lock(mutex_);
    invocation_handler_ = std::move(handler);
}

void HeadlessShell::setup_finished() { write_line("{\"ready\":true}"); }

void HeadlessShell::handle_line(std::string_view line, SpareText* spare) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    // A line refused part way still names its call where its id was read
    // before the fault.
    MemberBeforeFault id{"id", std::nullopt};
    auto parsed = parse_json_fast(line, spare, &id);
    if (!parsed || !parsed->is_object()) {
        std::string why = parsed ? "a call must be a JSON object" : "invalid JSON line: " + parsed.error().message;
        std::string const id_text = !parsed && id.value ? dump_json(*id.value) : "null";
        write_line("{\"id\":" + id_text + ",\"err\":" + dump_json(Json(why)) + "}");
        return;
    }
    Json& call = *parsed;
    if (auto menu = call.find("menu"); menu != call.end() && menu->is_string()) {
        run_on_main([this, id = menu->get<std::string>()] {
            std::function<void(std::string const&)> handler;
            {
                std::lock_guard lock(mutex_);
                handler = menu_handler_;
            }
            if (handler) handler(id);
        });
        return;
    }
    std::string id_text = call.contains("id") ? dump_json(call["id"]) : "null";
    auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) {
        write_line("{\"id\":" + id_text + ",\"err\":\"a call needs a string \\\"cmd\\\"\"}");
        return;
    }
    Invocation inv;
    inv.command = cmd->get<std::string>();
    auto args = call.find("args");
    inv.payload = args == call.end() ? Json::object() : std::move(*args);
    inv.window_label = "main";
    inv.reply = ReplyHandle(std::make_unique<LineReply>(*this, id_text), inv.command);
    std::function<void(Invocation)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = invocation_handler_;
    }
    if (handler) {
        handler(std::move(inv));
    } else {
        inv.reply.reject(std::string("the shell is not ready"));
    }
}

void HeadlessShell::read_input() {
    set_current_thread_name("harness-input");
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return reading_; });
    }
    std::string pending;
    // Where the search for the next line's end goes on: a long line arrives
    // in many reads, and the bytes already searched are not searched again.
    std::size_t searched = 0;
    // Storage a large call's long text takes instead of fresh pages.
    SpareText spare;
    // Bytes are read straight onto the pending ones, as many as the room
    // the pending bytes already have (a long line in a few reads).
    constexpr std::size_t kRead = 1 << 16;
    for (;;) {
        ssize_t n = 0;
        std::size_t const had = pending.size();
        std::size_t const room = std::max(kRead, pending.capacity() - had);
        pending.resize_and_overwrite(had + room, [&](char* bytes, std::size_t) {
            n = ::read(input_fd_, bytes + had, room);
            return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', std::max(start, searched))) != std::string::npos;
             start = nl + 1)
            handle_line(std::string_view(pending).substr(start, nl - start), &spare);
        pending.erase(0, start);
        searched = pending.size();
        // While the calls run, storage for the next large call's text is
        // made ready.
        ready_spare_text(spare);
    }
    if (!pending.empty()) handle_line(pending, &spare);
    request_exit(0);
}

int HeadlessShell::run(std::function<void(RunEvent)> handler) {
    // Pipes that hold a large call or answer whole, where the two ends are
    // pipes: each side then waits for the other far less often.
    for (int fd : {input_fd_, output_->fd()}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    // The reader is made before the set-up, which starts threads of its
    // own, and reads once the set-up is over: a run that cannot make it
    // ends before anything is set up.
    auto reader = start_thread([this] { read_input(); });
    if (!reader) {
        std::string const line = "FATAL: Cannot read the calls: " + reader.error();
        std::fprintf(stderr, "%s\n", line.c_str());
        spdlog::critical("{}", line);
        return 1;
    }
    reader_ = std::move(*reader);
    handler(RunEvent::Ready);
    {
        std::lock_guard lock(mutex_);
        reading_ = true;
    }
    wake_.notify_all();
    int exit_code = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !main_queue_.empty() || !exit_requests_.empty(); });
        if (!main_queue_.empty()) {
            auto fn = std::move(main_queue_.front());
            main_queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            continue;
        }
        exit_code = exit_requests_.front();
        exit_requests_.pop_front();
        lock.unlock();
        handler(RunEvent::ExitRequested);
        handler(RunEvent::Exit);
        break;
    }
    return exit_code;
}

}  // namespace ravel
