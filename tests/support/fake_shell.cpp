/*
 * Implements the application shell in memory: windows, events, menu, dialogs and exit requests are
 * kept as plain data that tests script and read back. One mutex guards this state, and listeners,
 * queued tasks and handlers are called without it, so they can call back into the shell. Work for
 * the main thread waits in a queue until run() or drain_main() takes it. New events, tasks and
 * exit requests signal one condition variable, on which run() and the event waits sleep.
 */
#include "support/fake_shell.h"

#include "platform/menu_model.h"

namespace ravel::test {

FakeShell::FakeShell(std::filesystem::path data_dir, std::filesystem::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {
    // The main window exists from the start; others have to be added or created.
    windows_.emplace("main", std::make_shared<MemoryWindow>("main"));
}

std::shared_ptr<Window> FakeShell::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<MemoryWindow> FakeShell::fake_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<MemoryWindow> FakeShell::add_window(std::string label) {
    auto w = std::make_shared<MemoryWindow>(label);
    std::lock_guard lock(mutex_);
    // Replaces an entry with the same label without destroying the old window, unlike
    // create_external_window().
    windows_[std::move(label)] = w;
    return w;
}

void FakeShell::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeShell::emit(std::string_view event, Json const& payload) { (void)try_emit(event, payload); }

// Listeners are notified first and outside the lock, even when a scripted error makes the emit
// fail. A failed emit is not added to events(), so the event waits do not count it.
std::expected<void, std::string> FakeShell::try_emit(std::string_view event, Json const& payload) {
    notify_listeners(event, payload);
    std::lock_guard lock(mutex_);
    if (emit_error_) return std::unexpected(*emit_error_);
    events_.push_back(Event{std::string(event), payload});
    changed_.notify_all();
    return {};
}

std::expected<std::shared_ptr<Window>, std::string> FakeShell::create_external_window(ExternalWindowRequest request) {
    std::shared_ptr<MemoryWindow> replaced;
    auto window = std::make_shared<MemoryWindow>(request.label);
    std::string label = request.label;
    {
        std::lock_guard lock(mutex_);
        // A scripted failure returns before the window is opened or the map touched, so an
        // existing window with this label stays in place.
        if (window_error_) return std::unexpected(*window_error_);
    }
    // Held weakly because the callback is handed to the window itself; a strong pointer stored
    // there would keep the window alive for good.
    std::weak_ptr<MemoryWindow> weak = window;
    window->open_external(std::move(request), [this, label, weak] {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        // Erases the entry only while it still belongs to this window. If a newer window has taken
        // the label, a late callback from the old one leaves it alone.
        if (it != windows_.end() && it->second == weak.lock()) windows_.erase(it);
    });
    {
        std::lock_guard lock(mutex_);
        // For a label not seen before, the lookup creates a null entry, so replaced stays null and
        // nothing is destroyed.
        replaced = std::exchange(windows_[label], window);
    }
    // Done after the lock is released: a callback like the one above takes the mutex, and running
    // it from here under the lock would deadlock.
    if (replaced) replaced->destroy();
    return std::shared_ptr<Window>(window);
}

void FakeShell::fail_window_creation(std::optional<std::string> error) {
    // The error stays in force for later calls until this is called again with nullopt.
    std::lock_guard lock(mutex_);
    window_error_ = std::move(error);
}

void FakeShell::fail_emits(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(error);
}

void FakeShell::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    // Only queues the task, even when called from the thread that is in run(); nothing is run
    // before this returns.
    main_queue_.push_back(std::move(fn));
    changed_.notify_all();
}

void FakeShell::set_menu(std::vector<MenuItem> menu) {
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    has_menu_ = true;
}

bool FakeShell::update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    return update_menu_item_in(menu_, id, enabled, std::move(label));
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
    // Shows nothing: the request is recorded and the preset answer returned at once.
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

// Recorded as an ordinary exit with code 0, so exit_requests() does not tell a restart from an
// exit.
void FakeShell::restart() { request_exit(0); }

void FakeShell::set_invocation_handler(std::function<void(Invocation)> handler) {
    std::lock_guard lock(mutex_);
    invocation_handler_ = std::move(handler);
}

int FakeShell::run(std::function<void(RunEvent)> handler) {
    // Called before the lock is taken, so the handler can already post tasks or request an exit;
    // the loop then finds them without waiting.
    handler(RunEvent::Ready);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !main_queue_.empty() || exits_taken_ < exit_requests_.size(); });
        // Tasks go before exits. With two tasks queued and an exit with code 3 requested, both
        // tasks run, along with any they post, and then run() returns 3.
        if (!main_queue_.empty()) {
            auto fn = std::move(main_queue_.front());
            main_queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            continue;
        }
        // Advances an index instead of removing the entry, so exit_requests() keeps the full
        // history and a further run() takes the next request.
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
        // Copied so that the handler runs without the lock and can be replaced meanwhile. With no
        // handler set, the invocation is rejected, so its caller still gets a reply.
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

bool FakeShell::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Counts events since construction, not since this call. The result is false if the timeout
    // passes first.
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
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

// Runs queued tasks on the calling thread and returns how many ran. The queue is checked again
// after each one, so tasks posted by tasks count too: if A posts B, the result is 2. Exit requests
// are left for run().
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
