// FakeShell: a Shell for tests, without a display or an event loop of its
// own. It records what the program asks of it (events, exits, opened paths)
// and hands calls to the registered invocation handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory_window.h"
#include "platform/shell.h"

namespace ravel::test {

/// The shell double. Starts with one window labelled "main".
class FakeShell : public Shell {
public:
    /// One emitted event.
    struct Event {
        std::string name;
        Json payload;
    };

    explicit FakeShell(std::filesystem::path data_dir = {}, std::filesystem::path log_dir = {});

    std::shared_ptr<Window> window(std::string_view label) override;
    void emit(std::string_view event, Json const& payload) override;
    std::expected<void, std::string> try_emit(std::string_view event, Json const& payload) override;
    std::expected<std::shared_ptr<Window>, std::string> create_external_window(ExternalWindowRequest request) override;
    void run_on_main(std::function<void()> fn) override;
    void set_menu(std::vector<MenuItem> menu) override;
    bool update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) override;
    bool has_menu() const override;
    bool open_external(std::string const& url_or_path) override;
    std::vector<std::string> file_dialog(FileDialogRequest const& request) override;
    bool message_dialog(std::string const& title, std::string const& message, bool confirm) override;
    void request_exit(int code) override;
    void restart() override;
    void set_invocation_handler(std::function<void(Invocation)> handler) override;
    /// Reports Ready, runs queued main-thread work until exit is requested,
    /// then reports ExitRequested and Exit; returns the exit code.
    int run(std::function<void(RunEvent)> handler) override;
    void setup_finished() override;
    std::string app_data_dir() const override { return data_dir_.string(); }
    std::string app_log_dir() const override { return log_dir_.string(); }

    // What tests drive and inspect.

    /// Hands a call to the invocation handler, as a front-end call would
    /// arrive; answered "the shell is not ready" when none is set.
    void invoke(Invocation invocation);
    /// While set, events are refused with this text and not recorded.
    void fail_emits(std::optional<std::string> error);
    /// While set, outside-page windows are refused with this text.
    void fail_window_creation(std::optional<std::string> error);
    /// Adds (or replaces) a window.
    std::shared_ptr<MemoryWindow> add_window(std::string label);
    std::shared_ptr<MemoryWindow> fake_window(std::string_view label);
    void remove_window(std::string_view label);

    std::vector<Event> events() const;
    std::vector<Event> events(std::string_view name) const;
    /// Waits until at least count events were emitted, whatever their names.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Waits until at least count events of this name were emitted.
    bool wait_for_events(std::string_view name, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Runs the queued main-thread work on the calling thread; returns how many ran.
    std::size_t drain_main();
    std::vector<int> exit_requests() const;
    bool setup_was_finished() const;
    std::vector<MenuItem> menu() const;
    std::vector<std::string> opened() const;

    /// Answers of the next dialogs.
    void set_file_dialog_answer(std::vector<std::string> paths);
    void set_message_dialog_answer(bool confirmed);
    std::vector<FileDialogRequest> file_dialog_requests() const;

private:
    std::filesystem::path data_dir_;
    std::filesystem::path log_dir_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<MemoryWindow>, std::less<>> windows_;
    std::vector<Event> events_;
    std::optional<std::string> emit_error_;
    std::optional<std::string> window_error_;
    std::deque<std::function<void()>> main_queue_;
    std::vector<int> exit_requests_;
    std::size_t exits_taken_ = 0;
    std::function<void(Invocation)> invocation_handler_;
    std::vector<MenuItem> menu_;
    bool has_menu_ = false;
    bool setup_finished_ = false;
    std::vector<std::string> opened_;
    std::vector<std::string> file_dialog_answer_;
    bool message_dialog_answer_ = false;
    std::vector<FileDialogRequest> file_dialog_requests_;
};

}  // namespace ravel::test
