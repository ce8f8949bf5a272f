// Shell: the desktop web-view shell as the rest of the program sees it.
// Windows by label, events to the front end, work on the main thread, the
// menu, dialogs, the opener, exit and restart, and the managed states.
// Implementations: GtkShell (platform/gtk) and HeadlessShell.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/invocation.h"
#include "platform/state_registry.h"

namespace ravel {

/// A position or size in physical pixels.
struct PhysicalPosition {
    int x = 0;
    int y = 0;
};
struct PhysicalSize {
    unsigned width = 0;
    unsigned height = 0;
};

/// One display: its position and size in physical pixels.
struct MonitorInfo {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

/// A window hosting a web view, addressed by its label. Every method may be
/// called from any thread; the shell does the work on its main thread.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void close() = 0;
    virtual std::optional<bool> is_visible() const = 0;
    virtual std::optional<bool> is_maximized() const = 0;
    virtual void maximize() = 0;
    virtual std::optional<PhysicalPosition> outer_position() const = 0;
    virtual std::optional<PhysicalSize> inner_size() const = 0;
    virtual void set_position(PhysicalPosition position) = 0;
    virtual void set_size(PhysicalSize size) = 0;
    virtual std::vector<MonitorInfo> available_monitors() const = 0;
    /// Asks for the user's attention (true) or withdraws the request (false).
    virtual void request_user_attention(bool active) = 0;
    /// Runs script in the window's page, fire and forget.
    virtual void eval_script(std::string script) = 0;
    /// Reloads the page.
    virtual void reload() = 0;
    /// Asks the web view to repaint (a no-op where repaint is automatic).
    virtual void force_repaint() = 0;
    /// A PNG image of the page's visible area, its bytes encoded in memory
    /// (the window opens no file for it, and its main thread never waits on
    /// one: on GTK, cairo's stream writer on the main thread as the web view's
    /// image arrives); the caller writes the bytes where they belong. An error
    /// text when the window cannot take one. Waits for the image; not for the
    /// main thread.
    virtual std::expected<std::string, std::string> snapshot_png() {
        return std::unexpected(std::string("This window cannot take snapshots"));
    }

    // What a window on an outside page (the dev-server preview) adds.

    /// Removes the window at once, without a close request.
    virtual void destroy() { close(); }
    /// Whether the window is minimised; nothing when it cannot tell.
    virtual std::optional<bool> is_minimized() const { return std::nullopt; }
    /// The page's title as the window shows it.
    virtual std::expected<std::string, std::string> title() const {
        return std::unexpected(std::string("This window has no readable title"));
    }
    /// The address of the page the web view shows.
    virtual std::expected<std::string, std::string> url() const {
        return std::unexpected(std::string("This window has no readable address"));
    }
    /// Loads url in the web view.
    virtual std::expected<void, std::string> navigate(std::string const& url) {
        return std::unexpected(std::string("This window cannot navigate"));
    }
};

/// A labelled window on an outside page: sizes in logical pixels, a script
/// run at the start of every document of the top-level frame (never in the
/// page's frames), a handler that sees each navigation of any frame first
/// (false cancels it) and one told of close requests.
/// Such a window receives no application events and no IPC.
struct ExternalWindowRequest {
    std::string label;
    std::string url;
    std::string title;
    unsigned width = 1024;
    unsigned height = 768;
    unsigned min_width = 0;
    unsigned min_height = 0;
    std::string init_script;
    std::function<bool(std::string const& url)> on_navigation;
    std::function<void()> on_close_requested;
};

/// Who receives events a shell emits besides the pages (see Shell::listen).
class EventListenerTable;

/// A predefined menu entry that the platform implements itself; None for the
/// application's own items, separators and submenus.
enum class MenuRole {
    None,
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    FullScreen,
    Minimize,
    Maximize,
};

/// What the About entry shows.
struct AboutInfo {
    std::string name;
    std::string version;
    std::string short_version;
    std::vector<std::string> authors;
    std::string comments;
    std::string copyright;
    std::string website;
    std::string website_label;
};

/// One item of the application menu.
struct MenuItem {
    std::string id;           ///< empty for a separator, a submenu or a predefined entry
    std::string label;        ///< empty for a predefined entry: the platform's own label
    std::string accelerator;  ///< e.g. "<Primary>q"; may be empty
    bool enabled = true;
    std::vector<MenuItem> children;  ///< non-empty for a submenu
    MenuRole role = MenuRole::None;
    std::optional<AboutInfo> about;  ///< the About entry's metadata
};

/// What happened to a window, as the window-event handler sees it.
enum class WindowEvent {
    Moved,           ///< the outer position changed
    Resized,         ///< the inner size changed
    CloseRequested,  ///< the user asked to close the window
};

/// What happens in the event loop, as the run-event handler sees it.
enum class RunEvent {
    Ready,          ///< the loop is running (set-up runs here)
    ExitRequested,  ///< exit was asked for; the handler runs the exit sequence
    Exit,           ///< the loop is ending
};

/// A native file dialog's request.
struct FileDialogRequest {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::string default_path;
};

/// A message dialog with a kind and two labelled buttons (confirm and cancel).
struct MessageDialogRequest {
    std::string title;
    std::string message;
    bool warning = false;
    std::string confirm_label;
    std::string cancel_label;
};

/// The desktop shell.
class Shell {
public:
    Shell();
    virtual ~Shell();

    /// The managed states (one per type).
    StateRegistry& states() { return states_; }
    template <class T>
    std::shared_ptr<T> state() const {
        return states_.get<T>();
    }

    /// The window with this label, or null.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    /// Emits an event with a JSON payload to every page.
    virtual void emit(std::string_view event, Json const& payload) = 0;
    /// emit(), telling whether the event could go out: an error text when no
    /// page can receive it. A shell that cannot tell reports success.
    virtual std::expected<void, std::string> try_emit(std::string_view event, Json const& payload) {
        emit(event, payload);
        return {};
    }

    /// Registers a handler for every later event of this name that this shell
    /// emits (called on the emitting thread, with no shell lock held); its id.
    std::uint32_t listen(std::string event, std::function<void(Json const& payload)> handler);
    /// Removes a handler; an unknown id is ignored.
    void unlisten(std::uint32_t id);

    /// Opens a window on an outside page; the shell's error text when it
    /// cannot. An existing window of the same label is replaced.
    virtual std::expected<std::shared_ptr<Window>, std::string> create_external_window(ExternalWindowRequest request) {
        return std::unexpected(std::string("This shell cannot open windows"));
    }

    /// Runs fn on the main (event-loop) thread, later.
    virtual void run_on_main(std::function<void()> fn) = 0;

    /// Replaces the application menu.
    virtual void set_menu(std::vector<MenuItem> menu) = 0;
    /// Receives the id of every chosen application item (not of predefined
    /// entries, which act natively). Called on the main thread. A shell
    /// without a menu ignores it.
    virtual void set_menu_handler(std::function<void(std::string const& id)> handler) {}
    /// Receives window events with the window's label, on the main thread. A
    /// shell whose windows never move ignores it.
    virtual void set_window_event_handler(std::function<void(std::string const& label, WindowEvent event)> handler) {}
    /// Enables or disables a menu item and optionally changes its text.
    /// False when the item does not exist.
    virtual bool update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) = 0;
    /// True when an application menu has been set.
    virtual bool has_menu() const = 0;

    /// Opens a URL or a path with the system's handler.
    virtual bool open_external(std::string const& url_or_path) = 0;
    /// Shows an existing path selected in the desktop's file manager; the
    /// facility's error text when it cannot. The default opens the folder
    /// that holds the path.
    virtual std::expected<void, std::string> reveal_path(std::string const& path) {
        auto slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
        if (!open_external(folder)) return std::unexpected("could not open " + folder);
        return {};
    }

    /// Shows a modal file dialog; the chosen paths, empty when cancelled.
    virtual std::vector<std::string> file_dialog(FileDialogRequest const& request) = 0;
    /// Shows a message dialog; true when confirmed.
    virtual bool message_dialog(std::string const& title, std::string const& message, bool confirm) = 0;
    /// Puts a dialog with custom buttons on screen without waiting for it;
    /// answer is called once, with true only for the confirm button. A shell
    /// that drops answer uncalled has closed the dialog unexpectedly. The
    /// default asks message_dialog.
    virtual void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> answer) {
        answer(message_dialog(request.title, request.message, true));
    }

    /// Asks the event loop to end with code; the run-event handler sees
    /// ExitRequested first. Callable from any thread.
    virtual void request_exit(int code) = 0;
    /// Replaces the process with a new instance of itself.
    virtual void restart() = 0;

    /// Where IPC calls go (the dispatcher lane). Set before run().
    virtual void set_invocation_handler(std::function<void(Invocation)> handler) = 0;

    /// Runs the event loop on the calling (main) thread until exit; returns
    /// the exit code. handler sees Ready once, ExitRequested for each exit
    /// request, and Exit last.
    virtual int run(std::function<void(RunEvent)> handler) = 0;

    /// Called when the set-up routine has finished (the headless shell
    /// announces it to its driver).
    virtual void setup_finished() {}

    /// The shell's per-application data and log directories.
    virtual std::string app_data_dir() const = 0;
    virtual std::string app_log_dir() const = 0;

protected:
    /// Hands an emitted event to the handlers registered for its name; every
    /// emit of a shell calls it.
    void notify_listeners(std::string_view event, Json const& payload);

    StateRegistry states_;

private:
    std::shared_ptr<EventListenerTable> listeners_;
};

}  // namespace ravel
