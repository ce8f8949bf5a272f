#include "support/fake_shell.h"

namespace ravel::test {

void FakeWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
}
void FakeWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
}
void FakeWindow::set_focus() {
    std::lock_guard lock(mutex_);
    ++focus_count_;
}
void FakeWindow::close() {
    std::lock_guard lock(mutex_);
    visible_ = false;
}
std::optional<bool> FakeWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
std::optional<bool> FakeWindow::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}
void FakeWindow::maximize() {
    std::lock_guard lock(mutex_);
    maximized_ = true;
}
std::optional<PhysicalPosition> FakeWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    return position_;
}
std::optional<PhysicalSize> FakeWindow::inner_size() const {
    std::lock_guard lock(mutex_);
    return size_;
}
void FakeWindow::set_position(PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}
void FakeWindow::set_size(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}
std::vector<MonitorInfo> FakeWindow::available_monitors() const { return {MonitorInfo{{0, 0}, {1920, 1080}, 1.0}}; }
void FakeWindow::request_user_attention(bool) {}
void FakeWindow::eval_script(std::string script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}
void FakeWindow::reload() {
    std::lock_guard lock(mutex_);
    ++reload_count_;
}
void FakeWindow::force_repaint() {
    std::lock_guard lock(mutex_);
    ++repaint_count_;
}

int FakeWindow::repaint_count() const {
    std::lock_guard lock(mutex_);
    return repaint_count_;
}

int FakeWindow::focus_count() const {
    std::lock_guard lock(mutex_);
    return focus_count_;
}
int FakeWindow::reload_count() const {
    std::lock_guard lock(mutex_);
    return reload_count_;
}
std::vector<std::string> FakeWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

FakeShell::FakeShell(std::filesystem::path data_dir, std::filesystem::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {
    windows_.emplace("main", std::make_shared<FakeWindow>("main"));
}

std::shared_ptr<Window> FakeShell::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakeShell::add_window(std::string label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = w;
    return w;
}

void FakeShell::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeShell::emit(std::string_view event, Json const& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), payload});
    changed_.notify_all();
}

void FakeShell::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
    changed_.notify_all();
}

void FakeShell::set_menu(std::vector<MenuItem> menu) {
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    has_menu_ = true;
}

namespace {
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
    for (auto& item : items) {
        if (item.id == id) return &item;
        if (auto* found = find_item(item.children, id)) return found;
    }
    return nullptr;
}
}  // namespace

bool FakeShell::update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    MenuItem* item = find_item(menu_, id);
    if (!item) return false;
    item->enabled = enabled;
    if (label) item->label = *label;
    return true;
}

bool FakeShell::has_menu() const {
    std::lock_guard lock(mutex_);
    return has_menu_;
}

bool FakeShell::open_external(std::string const& url_or_path) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url_or_path);
    return true;
}

std::vector<std::string> FakeShell::file_dialog(FileDialogRequest const& request) {
    std::lock_guard lock(mutex_);
    file_dialog_requests_.push_back(request);
    return file_dialog_answer_;
}

bool FakeShell::message_dialog(std::string const&, std::string const&, bool) {
    std::lock_guard lock(mutex_);
    return message_dialog_answer_;
}

void FakeShell::request_exit(int code) {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
    changed_.notify_all();
}

void FakeShell::restart() { request_exit(0); }

void FakeShell::set_invocation_handler(std::function<void(Invocation)> handler) {
    std::lock_guard lock(mutex_);
    invocation_handler_ = std::move(handler);
}

int FakeShell::run(std::function<void(RunEvent)> handler) {
    handler(RunEvent::Ready);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !main_queue_.empty() || exits_taken_ < exit_requests_.size(); });
        if (!main_queue_.empty()) {
            auto fn = std::move(main_queue_.front());
            main_queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            continue;
        }
        int code = exit_requests_[exits_taken_++];
        lock.unlock();
        handler(RunEvent::ExitRequested);
        handler(RunEvent::Exit);
        return code;
    }
}

void FakeShell::setup_finished() {
    std::lock_guard lock(mutex_);
    setup_finished_ = true;
}

void FakeShell::invoke(Invocation invocation) {
    std::function<void(Invocation)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = invocation_handler_;
    }
    if (handler) {
        handler(std::move(invocation));
    } else {
        invocation.reply.reject(std::string("the shell is not ready"));
    }
}

std::vector<FakeShell::Event> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<FakeShell::Event> FakeShell::events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (auto const& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

bool FakeShell::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (auto const& e : events_)
            if (e.name == name) ++n;
        return n >= count;
    });
}

std::size_t FakeShell::drain_main() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (main_queue_.empty()) return ran;
            fn = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        fn();
        ++ran;
    }
}

std::vector<int> FakeShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

bool FakeShell::setup_was_finished() const {
    std::lock_guard lock(mutex_);
    return setup_finished_;
}

std::vector<MenuItem> FakeShell::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

std::vector<std::string> FakeShell::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void FakeShell::set_file_dialog_answer(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    file_dialog_answer_ = std::move(paths);
}

void FakeShell::set_message_dialog_answer(bool confirmed) {
    std::lock_guard lock(mutex_);
    message_dialog_answer_ = confirmed;
}

std::vector<FileDialogRequest> FakeShell::file_dialog_requests() const {
    std::lock_guard lock(mutex_);
    return file_dialog_requests_;
}

}  // namespace ravel::test
