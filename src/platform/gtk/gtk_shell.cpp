/*
 * Implements the application shell on GTK and WebKit: its windows, the message bridge between page
 * and native code, menus, dialogs and the main loop. GTK work belongs to the main thread, so the
 * public methods either post to it, call it and wait, or touch only state guarded by a mutex. A
 * page message passes an origin check and is parsed into an Invocation, which goes to a built-in
 * facility or to the registered handler; the reply travels back through a sink that returns to the
 * main thread. Application windows and windows on outside pages use separate web contexts and
 * separate signal handlers. Exit requests are queued, end the loop, and let run() finish with the
 * exit code or a restart.
 */
#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "assets/embedded_assets.h"
#include "core/app_info.h"
#include "json/read.h"
#include "platform/gtk/asset_scheme.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/pixbuf.h"
#include "platform/gtk/web_window.h"
#include "platform/menu_model.h"
#include "runtime/panic.h"

namespace ravel {

namespace {

constexpr char const* kMainLabel = "main";
constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 800;
// Moves and resizes arrive in bursts; the handler hears of them once the
// window has been still this long.
constexpr guint kBoundsSettleMs = 300;
// A dialog waits for the user, not for a deadline.
constexpr std::chrono::milliseconds kDialogWait = std::chrono::hours(24 * 365);

// Answers one page call on the main thread, with {"ok": v} or {"err": v} as
// JSON text.
class ScriptReply final : public ReplySink {
public:
    // A reply may be delivered long after the message signal has returned, so the object takes its
    // own references to the WebKit reply and to the script context needed to build the answer.
    ScriptReply(std::shared_ptr<MainThread> main, WebKitScriptMessageReply* reply, JSCContext* context)
        : main_(std::move(main)), reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    void deliver(bool ok, std::string json_text) override {
        // The text is inserted as it stands, so json_text must already be valid JSON: true with
        // the text 42 gives {"ok":42}, and false with "no" in quotes gives {"err":"no"}.
        std::string envelope = (ok ? "{\"ok\":" : "{\"err\":") + json_text + "}";
        // Ownership of both references passes to the lambda, which releases them after sending.
        // The sink itself may then be gone by the time a posted lambda runs.
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        auto send = [reply, context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // After the event loop has ended the page is gone; the reply is left.
        if (main_->is_current()) send();
        else main_->post(std::move(send));
    }

private:
    std::shared_ptr<MainThread> main_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Finds the running executable through procfs, for the restart. The result is empty when the link
// cannot be read.
std::string exe_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    return std::string(buf, static_cast<std::size_t>(n));
}

bool is_web_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:");
}

}  // namespace

// What the signal handlers of one window need. It lives as long as the GTK
// window; its handlers on the window's content manager go with the window.
struct WindowSignals {
    // A plain pointer: the shell destroys its windows in its destructor while the Impl still
    // exists, so the handlers can rely on it.
    GtkShell::Impl* impl;
    std::string label;
    WebKitUserContentManager* content = nullptr;  // weak: the web view holds it
    // Start values that no real window reports, so the first configure event counts as both a move
    // and a resize.
    int x = INT_MIN, y = INT_MIN, width = -1, height = -1;  // last reported
    bool moved = false, resized = false;                      // pending report
    // The GLib source id of the running timer, or 0 when none is pending. It has to be removed
    // before this structure is freed, because the timer callback receives a pointer to it.
    guint settle_timer = 0;
};

// Holds the state behind the shell's public methods. Members under the mutex may be used from
// other threads; handlers are copied out under the lock and called after it is released, so a
// handler can call back into the shell without deadlocking on this non-recursive mutex.
struct GtkShell::Impl {
    GtkShell& shell;
    std::shared_ptr<MainThread> main = std::make_shared<MainThread>();
    std::string data_dir;
    std::string log_dir;
    WebKitWebContext* context = nullptr;
    // Created with the first outside window and shared by later ones. The asset scheme is not
    // registered on it, so outside pages cannot load the embedded files through it.
    WebKitWebContext* external_context = nullptr;  // pages outside the application

    mutable std::mutex mutex;  // guards the members up to the next comment
    // The transparent comparator lets find() take a string_view without building a string. An
    // entry is removed by the window's destroy handler.
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
    std::function<void(Invocation)> invocation_handler;
    std::function<void(std::string const&)> menu_handler;
    std::function<void(std::string const&, WindowEvent)> window_event_handler;
    std::vector<MenuItem> menu_model;
    bool has_menu = false;

    // Main thread only.
    MenuBar menu_bar;
    // Both widgets belong to the main window and die with it; on_destroy clears the pointers so
    // that a later menu change does not touch freed widgets.
    GtkWidget* menu_widget = nullptr;
    GtkWidget* main_box = nullptr;
    GtkAccelGroup* accel_group = nullptr;
    std::function<void(RunEvent)> run_handler;
    // Set by the first exit request that runs and never cleared, so later requests have no effect.
    bool exiting = false;
    bool loop_running = false;
    int exit_code = 0;
    // Set by restart() on whichever thread calls it and read once the loop is over, hence atomic.
    std::atomic<bool> restart_requested{false};

    Impl(GtkShell& s, std::string data, std::string logs)
        : shell(s), data_dir(std::move(data)), log_dir(std::move(logs)) {}

    // Returns a shared pointer, so the WebWindow stays valid for the caller even if its entry is
    // erased meanwhile. The GTK widget behind it can still go, which is why callers test
    // gtk_window() or web_view().
    std::shared_ptr<WebWindow> find_window(std::string_view label) {
        std::lock_guard lock(mutex);
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    }

    // ---- windows ---------------------------------------------------------

    std::shared_ptr<WebWindow> create_window(std::string const& label, std::string const& title,
                                             std::string const& url, int width, int height) {
        // Builds a window for the application's own pages: first the content manager with the
        // bridge, then the view on top of it, then the GTK window around the view. The window is
        // registered and starts loading but is not shown here.
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string bridge = bridge_script(kAppName, kAppVersion);
        WebKitUserScript* script =
            webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName,
                                                                               nullptr);
        // Shared by the handlers of the content manager, the view and the window. The window's
        // destroy connection owns it and frees it through free_signals.
        auto* signals = new WindowSignals{this, label, content};
        // GObject sets the field to null if the content manager dies first, so forget_content can
        // tell whether there is still something to disconnect.
        g_object_add_weak_pointer(G_OBJECT(content), reinterpret_cast<gpointer*>(&signals->content));
        // The signal detail has to equal the registered handler name, or messages from the bridge
        // would not reach on_script_message.
        std::string detailed = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
        g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_script_message), signals);

        GtkWidget* view_widget = GTK_WIDGET(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        // The view holds its own reference from here on, so the manager lives as long as the view
        // needs it.
        g_object_unref(content);
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
        // GTK wants fractions, so each byte is divided by 255: 0x13 is 19, which gives about
        // 0.075.
        GdkRGBA background{0x13 / 255.0, 0x18 / 255.0, 0x24 / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &background);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), signals);
        g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), signals);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The view is packed with expansion and takes the space left over, which leaves room for
        // the menu bar that install_menu puts at the top of the same box.
        gtk_box_pack_end(GTK_BOX(box), view_widget, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show(view_widget);
        gtk_widget_show(box);
        // Only the main window carries a menu, so only its box is remembered and only it answers
        // the menu's shortcuts.
        if (label == kMainLabel) {
            main_box = box;
            gtk_window_add_accel_group(GTK_WINDOW(window), accel_group);
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), signals);
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), signals);
        g_signal_connect(window, "map-event", G_CALLBACK(on_map), signals);
        // The last handler also carries the clean-up function: GObject calls free_signals when the
        // closure is released, after on_destroy has had its use of the data.
        g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), signals, free_signals, GConnectFlags{});

        auto web_window = std::make_shared<WebWindow>(label, main);
        web_window->attach(window, view);
        {
            std::lock_guard lock(mutex);
            windows[label] = web_window;
        }
        // Loading starts after registration because handle_message looks the window up by label
        // and refuses messages from a window it cannot find.
        webkit_web_view_load_uri(view, url.c_str());
        return web_window;
    }

    // ---- windows on outside pages -----------------------------------------

    // What the signal handlers of a window on an outside page need.
    struct ExternalSignals {
        Impl* impl;
        std::string label;
        std::function<bool(std::string const&)> on_navigation;
        std::function<void()> on_close_requested;
        // Weak, so the signal data does not keep the WebWindow alive after the map and the callers
        // have dropped it.
        std::weak_ptr<WebWindow> window;
    };

    // Opens a window on a page that is not the application's own. It gets no bridge script and no
    // message handler, only the script named in the request. A window already registered under the
    // same label is replaced, and unlike create_window this one shows the window at once.
    std::expected<std::shared_ptr<Window>, std::string> create_external(ExternalWindowRequest request) {
        if (!external_context) external_context = webkit_web_context_new();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (!request.init_script.empty()) {
            // The top-level frame only: the page's frames (advertising, embeds
            // from other sites) never see what the script carries.
            WebKitUserScript* script =
                webkit_user_script_new(request.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", external_context,
                                                         "user-content-manager", content, nullptr));
        // The view has taken its own reference to the manager; the local one is dropped before the
        // check below so that the early return needs no clean-up.
        g_object_unref(content);
        if (!view_widget) return std::unexpected(std::string("the web view could not be created"));
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), request.label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(request.width),
                                    static_cast<int>(request.height));
        // One given minimum is enough to set the hint; the other side then stays at zero, which
        // puts no limit on it.
        if (request.min_width || request.min_height) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(request.min_width);
            hints.min_height = static_cast<int>(request.min_height);
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_container_add(GTK_CONTAINER(window), view_widget);
        gtk_widget_show(view_widget);

        auto web_window = std::make_shared<WebWindow>(request.label, main);
        // Marks the window so that try_emit passes it by: the application's events are not sent to
        // outside pages.
        web_window->set_external(true);
        web_window->attach(window, view);
        // The label is copied because the request still needs it below, while the two callbacks
        // are moved out and must not be read from the request again.
        auto* signals = new ExternalSignals{this, request.label, std::move(request.on_navigation),
                                            std::move(request.on_close_requested), web_window};
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_external_policy), signals);
        g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
        g_signal_connect(view, "notify::title", G_CALLBACK(on_external_title), window);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_external_terminated), window);
        g_signal_connect(window, "delete-event", G_CALLBACK(on_external_delete), signals);
        g_signal_connect_data(window, "destroy", G_CALLBACK(on_external_destroy), signals, free_external_signals,
                              GConnectFlags{});

        std::shared_ptr<WebWindow> replaced;
        {
            std::lock_guard lock(mutex);
            // The new window takes the label before the old one is destroyed. The old window's
            // destroy handler then finds a different pointer under that label and leaves the entry
            // alone.
            replaced = std::exchange(windows[request.label], web_window);
        }
        // Done after the lock is released, since destroying the window runs on_external_destroy,
        // which takes the same mutex.
        if (replaced && replaced->gtk_window()) gtk_widget_destroy(replaced->gtk_window());
        webkit_web_view_load_uri(view, request.url.c_str());
        gtk_widget_show(window);
        return std::shared_ptr<Window>(web_window);
    }

    static void free_external_signals(gpointer data, GClosure*) { delete static_cast<ExternalSignals*>(data); }

    // Asks the request's callback about navigations and new windows. Other decisions, such as
    // those on responses, are left to WebKit by returning FALSE; returning TRUE says that the
    // decision has been made here.
    static gboolean on_external_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* s = static_cast<ExternalSignals*>(data);
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* request =
            webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
        // The address may be missing; the callback then receives an empty string.
        char const* uri = webkit_uri_request_get_uri(request);
        bool allowed = true;
        if (s->on_navigation) {
            try {
                allowed = s->on_navigation(uri ? uri : "");
            } catch (...) {
                spdlog::error("[shell] navigation handler failed: {}", current_exception_text());
            }
        }
        // An outside page opens no further windows.
        if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void on_external_title(WebKitWebView* view, GParamSpec*, gpointer window) {
        char const* title = webkit_web_view_get_title(view);
        // The window follows the page's title, and a page without one leaves the title bar empty.
        gtk_window_set_title(GTK_WINDOW(window), title ? title : "");
    }

    // A page process that ended takes its window with it.
    static void on_external_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer window) {
        gtk_widget_destroy(GTK_WIDGET(window));
    }

    // Tells the owner that the user wants to close the window. The callback has no say in it:
    // FALSE lets GTK go on and destroy the window.
    static gboolean on_external_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* s = static_cast<ExternalSignals*>(data);
        if (s->on_close_requested) {
            try {
                s->on_close_requested();
            } catch (...) {
                spdlog::error("[shell] close-request handler failed: {}", current_exception_text());
            }
        }
        return FALSE;
    }

    static void on_external_destroy(GtkWidget*, gpointer data) {
        auto* s = static_cast<ExternalSignals*>(data);
        // Locked before the entry is erased, because the map may hold the last strong reference
        // and detach() still needs the object.
        auto self = s->window.lock();
        {
            std::lock_guard lock(s->impl->mutex);
            auto it = s->impl->windows.find(s->label);
            // Erased only if the label still belongs to this window; after a replacement it
            // already names the new one.
            if (it != s->impl->windows.end() && it->second == self) s->impl->windows.erase(it);
        }
        if (self) self->detach();
    }

    // The content manager can outlive the window (a reference held
    // elsewhere): a message it delivers later must not reach freed state.
    static void forget_content(WindowSignals* s) {
        if (!s->content) return;
        g_signal_handlers_disconnect_by_data(s->content, s);
        // The weak pointer is the address of a field in this structure. Left registered, it would
        // have GObject write into freed memory when the manager dies.
        g_object_remove_weak_pointer(G_OBJECT(s->content), reinterpret_cast<gpointer*>(&s->content));
        s->content = nullptr;
    }

    static void free_signals(gpointer data, GClosure*) {
        auto* s = static_cast<WindowSignals*>(data);
        // A timer still pending would otherwise call on_bounds_settled with a deleted pointer.
        if (s->settle_timer) g_source_remove(s->settle_timer);
        forget_content(s);
        delete s;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        // Keeps the WebWindow alive past the erase, so that detach() can run on it after the lock
        // is released.
        std::shared_ptr<WebWindow> gone;
        {
            std::lock_guard lock(s->impl->mutex);
            auto it = s->impl->windows.find(s->label);
            if (it != s->impl->windows.end()) {
                gone = it->second;
                s->impl->windows.erase(it);
            }
        }
        if (gone) gone->detach();
        forget_content(s);
        if (s->label == kMainLabel) {
            s->impl->main_box = nullptr;
            s->impl->menu_widget = nullptr;  // went with the window
        }
    }

    // Passes the first and later mappings on to the WebWindow. FALSE lets the event continue to
    // GTK's other handlers.
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        if (auto w = s->impl->find_window(s->label)) w->note_mapped();
        return FALSE;
    }

    // Shared route for the events of application windows. Exceptions are caught and logged here
    // because the callers are GTK callbacks, and an exception must not unwind through C code.
    void deliver_window_event(std::string const& label, WindowEvent event) {
        std::function<void(std::string const&, WindowEvent)> handler;
        {
            std::lock_guard lock(mutex);
            handler = window_event_handler;
        }
        if (!handler) return;
        try {
            handler(label, event);
        } catch (...) {
            spdlog::error("[shell] window-event handler failed: {}", current_exception_text());
        }
    }

    // Collects position and size changes into two flags. Configure events that change neither
    // leave the flags as they are and start no timer.
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        if (event->x != s->x || event->y != s->y) s->moved = true;
        if (event->width != s->width || event->height != s->height) s->resized = true;
        s->x = event->x;
        s->y = event->y;
        s->width = event->width;
        s->height = event->height;
        // One timer serves a burst and is not restarted by later events: changes at 0, 100 and 250
        // ms give one report at about 300 ms, and a change after that starts a new timer.
        if ((s->moved || s->resized) && !s->settle_timer)
            s->settle_timer = g_timeout_add(kBoundsSettleMs, on_bounds_settled, s);
        return FALSE;
    }

    static gboolean on_bounds_settled(gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        // Cleared before the handlers run, because this source ends with the return below. A
        // change made by a handler can then start a fresh timer, and free_signals does not remove
        // a source that is gone.
        s->settle_timer = 0;
        // The flags are taken and reset in one step before delivery, so a change that happens
        // during a handler is kept for the next report.
        bool const moved = std::exchange(s->moved, false);
        bool const resized = std::exchange(s->resized, false);
        if (moved) s->impl->deliver_window_event(s->label, WindowEvent::Moved);
        if (resized) s->impl->deliver_window_event(s->label, WindowEvent::Resized);
        return G_SOURCE_REMOVE;
    }

    // Announces the close for each application window, then decides by label: windows other than
    // the main one return FALSE and GTK destroys them, while for the main window TRUE holds GTK
    // back.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        s->impl->deliver_window_event(s->label, WindowEvent::CloseRequested);
        if (s->label != kMainLabel) return FALSE;
        // Closing the main window ends the application through the normal
        // exit request; the window stays until the loop has ended.
        s->impl->shell.request_exit(0);
        return TRUE;
    }

    // Keeps application windows on embedded pages. A navigation to the asset prefix is left to
    // WebKit; other navigations, and new windows whatever their address, are ignored and logged.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        char const* uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_asset_url(uri)) return FALSE;
        // The application's windows show only its own pages: they hold the
        // native bridge.
        spdlog::warn("[shell] navigation to {} refused", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A null result tells WebKit that no new view is provided, so a script's window.open() opens
    // nothing.
    static GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Only logs the event. The window stays open, unlike a window on an outside page, which is
    // destroyed when its process ends.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        spdlog::warn("[shell] the web process of window {} ended ({})", s->label,
                     reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    }

    // ---- IPC -------------------------------------------------------------

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* s = static_cast<WindowSignals*>(data);
        ReplyHandle handle(std::make_unique<ScriptReply>(s->impl->main, reply, jsc_value_get_context(value)));
        try {
            s->impl->handle_message(s->label, value, std::move(handle));
        } catch (...) {
            spdlog::error("[shell] IPC message failed: {}", current_exception_text());
        }
        return TRUE;
    }

    // Turns one bridge message into an Invocation. The checks go from origin to type to shape, and
    // each failure rejects the page's promise with its own text; nothing is dispatched before they
    // have passed.
    void handle_message(std::string const& label, JSCValue* value, ReplyHandle reply) {
        auto window = find_window(label);
        // The address is read from the view at this moment, not remembered from creation, so the
        // check applies to the page now loaded. A window already detached has no view and is
        // refused as well.
        char const* page = window && window->web_view() ? webkit_web_view_get_uri(window->web_view()) : nullptr;
        if (!page || !is_asset_url(page)) {
            reply.reject(std::string("IPC is refused for pages outside the application"));
            return;
        }
        if (!jsc_value_is_string(value)) {
            reply.reject(std::string("invalid IPC message: not a string"));
            return;
        }
        // The returned string belongs to the caller: it is copied and then freed with g_free.
        char* raw = jsc_value_to_string(value);
        std::string text = raw ? raw : "";
        g_free(raw);
        auto message = parse_json_fast(text);
        if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
            reply.reject(std::string("invalid IPC message"));
            return;
        }
        Invocation inv;
        inv.command = (*message)["cmd"].get<std::string>();
        inv.window_label = label;
        // The bridge sends only this marker for a byte payload, without the bytes, so the command
        // receives a null payload and the flag.
        if (message->contains("raw") && (*message)["raw"] == true) {
            inv.raw_payload = true;
            inv.payload = nullptr;
        } else {
            auto args = message->find("args");
            // A message without "args" counts as a call with an empty object. Otherwise the value
            // is moved out of the parsed message, which is not read again.
            inv.payload = args == message->end() ? Json::object() : std::move(*args);
        }
        inv.reply = std::move(reply);
        // The prefix is reserved: such commands are handled by the shell itself and do not reach
        // the registered handler, even when their name is unknown.
        if (inv.command.starts_with("plugin:")) {
            handle_facility(std::move(inv));
            return;
        }
        std::function<void(Invocation)> handler;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock and called outside it, so a handler may use the shell, or be
            // replaced, while a call is running.
            handler = invocation_handler;
        }
        if (handler) handler(std::move(inv));
        else inv.reply.reject(std::string("the shell is not ready"));
    }

    // Reads an optional member of a facility call's arguments.
    template <class T>
    static std::expected<std::optional<T>, std::string> member(Invocation const& inv, char const* key) {
        if (!inv.payload.is_object()) return std::optional<T>{};
        auto it = inv.payload.find(key);
        if (it == inv.payload.end() || it->is_null()) return std::optional<T>{};
        auto v = json::read<T>(*it);
        if (!v) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, v.error()));
        return std::optional<T>(std::move(*v));
    }

    void handle_facility(Invocation inv);
    void begin_exit(int code);
    GtkWindow* main_gtk_window() {
        auto w = find_window(kMainLabel);
        return w && w->gtk_window() ? GTK_WINDOW(w->gtk_window()) : nullptr;
    }
    void apply_role(MenuRole role, AboutInfo const* about);
    void install_menu();
    bool launch(std::string const& url_or_path);
};

// Carries out the commands the shell provides itself: logging, opening targets, dialogs, exit and
// restart. Each branch reads its arguments first, rejects with a text on the first bad one, and
// returns after answering or after queuing the work that will answer.
void GtkShell::Impl::handle_facility(Invocation inv) {
    std::string const& cmd = inv.command;
    // Uses the reply inside inv, so it may be called only until a branch has moved that reply
    // away.
    auto fail = [&](std::string text) { inv.reply.reject(text); };

    if (cmd == "plugin:log|log") {
        auto level = member<std::string>(inv, "level");
        auto message = member<std::string>(inv, "message");
        if (!level) return fail(level.error());
        if (!message) return fail(message.error());
        // Both members are optional. A missing level, like an unknown one, ends up as info, and a
        // missing message logs just the prefix.
        std::string const lvl = level->value_or("info");
        std::string const text = "[frontend] " + message->value_or("");
        // The text is passed as an argument and not as the format, so braces in a page's message
        // are printed as they are.
        if (lvl == "error") spdlog::error("{}", text);
        else if (lvl == "warn") spdlog::warn("{}", text);
        else if (lvl == "debug" || lvl == "trace") spdlog::debug("{}", text);
        else spdlog::info("{}", text);
        inv.reply.resolve(Json(nullptr));
        return;
    }
    if (cmd == "plugin:opener|open_url" || cmd == "plugin:opener|open_path") {
        bool const is_url = cmd == "plugin:opener|open_url";
        auto target = member<std::string>(inv, is_url ? "url" : "path");
        if (!target) return fail(target.error());
        // An absent key and an explicit null both arrive here as an empty optional.
        if (!*target)
            return fail(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                    is_url ? "url" : "path", cmd));
        // Pages may open web and mail addresses; anything else (a file URL,
        // a custom handler) goes through open_path, which names a path.
        if (is_url && !is_web_url(**target)) return fail(fmt::format("refusing to open {}", **target));
        // launch() would hand a web address straight to the browser, so a value with a scheme
        // separator is turned away when a path was promised.
        if (!is_url && (*target)->find("://") != std::string::npos)
            return fail(fmt::format("not a path: {}", **target));
        if (!launch(**target)) return fail(fmt::format("could not open {}", **target));
        inv.reply.resolve(Json(nullptr));
        return;
    }
    // All arguments are read before the reply is moved into the queued lambda, because fail() can
    // no longer be used afterwards.
    if (cmd == "plugin:dialog|open") {
        auto title = member<std::string>(inv, "title");
        if (!title) return fail(title.error());
        auto directory = member<bool>(inv, "directory");
        if (!directory) return fail(directory.error());
        auto multiple = member<bool>(inv, "multiple");
        if (!multiple) return fail(multiple.error());
        auto default_path = member<std::string>(inv, "defaultPath");
        if (!default_path) return fail(default_path.error());
        FileDialogRequest request;
        request.title = title->value_or("");
        request.directory = directory->value_or(false);
        request.multiple = multiple->value_or(false);
        request.default_path = default_path->value_or("");
        // Opened from the loop, not from inside WebKit's message signal.
        main->post([this, request, reply = std::make_shared<ReplyHandle>(std::move(inv.reply))] {
            // The result depends on the request, not on the number of files chosen: cancelling
            // gives null, a single choice gives one string, and with multiple set even one file
            // comes back as an array.
            auto paths = run_file_dialog(main_gtk_window(), request);
            if (paths.empty()) reply->resolve(Json(nullptr));
            else if (!request.multiple) reply->resolve(Json(paths.front()));
            else reply->resolve(Json(paths));
        });
        return;
    }
    if (cmd == "plugin:dialog|message" || cmd == "plugin:dialog|ask" || cmd == "plugin:dialog|confirm") {
        // "ask" and "confirm" are treated alike: OK and Cancel, answered with true or false.
        // "message" has OK alone and resolves with null however it was closed.
        bool const confirm = cmd != "plugin:dialog|message";
        auto title = member<std::string>(inv, "title");
        auto message = member<std::string>(inv, "message");
        if (!title) return fail(title.error());
        if (!message) return fail(message.error());
        main->post([this, confirm, title = title->value_or(""), message = message->value_or(""),
                    reply = std::make_shared<ReplyHandle>(std::move(inv.reply))] {
            bool ok = run_message_dialog(main_gtk_window(), title, message, confirm);
            reply->resolve(confirm ? Json(ok) : Json(nullptr));
        });
        return;
    }
    if (cmd == "plugin:process|exit") {
        auto code = member<std::int32_t>(inv, "code");
        if (!code) return fail(code.error());
        // Answered before the exit is requested, so that the page's promise is settled while the
        // loop still runs.
        inv.reply.resolve(Json(nullptr));
        shell.request_exit(code->value_or(0));
        return;
    }
    if (cmd == "plugin:process|restart") {
        inv.reply.resolve(Json(nullptr));
        shell.restart();
        return;
    }
    fail(fmt::format("Command {} not found", cmd));
}

// Opens a web or mail address, or a local path, with the desktop's default application. True means
// that the launch was accepted, not that the target was shown.
bool GtkShell::Impl::launch(std::string const& url_or_path) {
    std::string uri;
    if (is_web_url(url_or_path)) {
        uri = url_or_path;
    } else {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(url_or_path, ec);
        if (ec) return false;
        char* file_uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        if (!file_uri) return false;
        uri = file_uri;
        g_free(file_uri);
    }
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (!ok) {
        spdlog::warn("[shell] could not open {}: {}", url_or_path, error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    return ok == TRUE;
}

// Runs on the main thread. Only the first request counts: after request_exit(3) and then
// request_exit(0), the exit code is 3.
void GtkShell::Impl::begin_exit(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    // Empty when the exit comes before run() has stored its handler; ExitRequested is then not
    // reported.
    if (run_handler) {
        try {
            run_handler(RunEvent::ExitRequested);
        } catch (...) {
            spdlog::error("[shell] exit handler failed: {}", current_exception_text());
        }
    }
    // GTK may be told to quit only while its loop runs. Otherwise run() sees the exiting flag and
    // does not start the loop.
    if (loop_running) gtk_main_quit();
}

// Carries out a standard menu entry on the main window. The window or its view may be gone, so
// both are looked up for each call and tested before use.
void GtkShell::Impl::apply_role(MenuRole role, AboutInfo const* about) {
    auto main_window = find_window(kMainLabel);
    GtkWidget* window = main_window ? main_window->gtk_window() : nullptr;
    WebKitWebView* view = main_window ? main_window->web_view() : nullptr;
    auto edit = [&](char const* command) {
        if (view) webkit_web_view_execute_editing_command(view, command);
    };
    switch (role) {
    case MenuRole::About:
        if (about) run_about_dialog(window ? GTK_WINDOW(window) : nullptr, *about);
        break;
    case MenuRole::Quit: shell.request_exit(0); break;
    case MenuRole::CloseWindow:
        // Sends the same delete event as the window's close button, so it passes through on_delete
        // and ends in an exit request.
        if (window) gtk_window_close(GTK_WINDOW(window));
        break;
    case MenuRole::Hide:
    case MenuRole::Minimize:
        if (window) gtk_window_iconify(GTK_WINDOW(window));
        break;
    case MenuRole::Maximize:
        if (window) {
            if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
            else gtk_window_maximize(GTK_WINDOW(window));
        }
        break;
    case MenuRole::FullScreen:
        if (window) {
            // A window that is not yet realised has no GDK window; it counts as not full screen,
            // and the entry then asks for full screen.
            GdkWindow* gdk = gtk_widget_get_window(window);
            bool const full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
            if (full) gtk_window_unfullscreen(GTK_WINDOW(window));
            else gtk_window_fullscreen(GTK_WINDOW(window));
        }
        break;
    case MenuRole::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuRole::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuRole::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuRole::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuRole::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuRole::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    // These roles have no action in this shell, and are listed so that the switch names them.
    case MenuRole::Services:
    case MenuRole::HideOthers:
    case MenuRole::ShowAll:
    case MenuRole::None: break;
    }
}

// Rebuilds the whole menu bar from the stored model, on the main thread. The old bar is removed
// first, and without a main window nothing new is built.
void GtkShell::Impl::install_menu() {
    std::vector<MenuItem> model;
    {
        std::lock_guard lock(mutex);
        model = menu_model;
    }
    if (menu_widget) {
        gtk_widget_destroy(menu_widget);
        menu_widget = nullptr;
    }
    if (!main_box) return;
    MenuActions actions;
    // Looks up the handler at each click, so a handler set or replaced after the menu was built is
    // used without rebuilding.
    actions.on_item = [this](std::string const& id) {
        std::function<void(std::string const&)> handler;
        {
            std::lock_guard lock(mutex);
            handler = menu_handler;
        }
        if (!handler) return;
        try {
            handler(id);
        } catch (...) {
            spdlog::error("[shell] menu handler failed: {}", current_exception_text());
        }
    };
    actions.on_role = [this](MenuRole role, AboutInfo const* about) { apply_role(role, about); };
    menu_widget = menu_bar.build(model, accel_group, std::move(actions));
    gtk_box_pack_start(GTK_BOX(main_box), menu_widget, FALSE, FALSE, 0);
    // Packing adds the bar behind the existing view in the box's order; moving it to index 0 puts
    // it first.
    gtk_box_reorder_child(GTK_BOX(main_box), menu_widget, 0);
    gtk_widget_show(menu_widget);
}

// ---- GtkShell ---------------------------------------------------------------

GtkShell::GtkShell(std::string data_dir, std::string log_dir)
    : impl_(std::make_unique<Impl>(*this, std::move(data_dir), std::move(log_dir))) {
    // The constructor follows a fixed order: create_window needs the web context for its view, the
    // registered scheme for the address it loads, and the shortcut group for the main window, so
    // these come first.
    g_set_application_name(std::string(kAppName).c_str());
    if (EmbeddedAsset const* logo = find_embedded_asset("logo.png")) {
        if (GdkPixbuf* icon = pixbuf_from_png(logo->bytes)) {
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    }
    impl_->context = webkit_web_context_new();
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(impl_->context);
    impl_->accel_group = gtk_accel_group_new();
    impl_->create_window(kMainLabel, std::string(kAppName), asset_url("index.html"), kMainWidth, kMainHeight);
}

GtkShell::~GtkShell() {
    // Work still queued for the main thread calls into this shell: it is
    // dropped here, before anything it uses is freed, so a later main loop
    // (another shell's, a splash's pump) never runs it.
    impl_->main->close();
    // The windows are copied first and destroyed without the lock, because each destroy handler
    // locks the mutex and erases its own entry from the map.
    std::vector<std::shared_ptr<WebWindow>> windows;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [label, w] : impl_->windows) windows.push_back(w);
    }
    for (auto& w : windows)
        if (GtkWidget* gw = w->gtk_window()) gtk_widget_destroy(gw);
    // Released after the windows that used them.
    if (impl_->accel_group) g_object_unref(impl_->accel_group);
    if (impl_->context) g_object_unref(impl_->context);
    if (impl_->external_context) g_object_unref(impl_->external_context);
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) { return impl_->find_window(label); }

// Has the window built on the main thread and waits for it. Two failures are kept apart: the call
// itself brought no result, or create_external ran and returned its own error.
std::expected<std::shared_ptr<Window>, std::string> GtkShell::create_external_window(ExternalWindowRequest request) {
    using Answer = std::expected<std::shared_ptr<Window>, std::string>;
    Impl* impl = impl_.get();
    auto answer = impl->main->call<Answer>(
        [impl, request = std::move(request)]() mutable { return impl->create_external(std::move(request)); });
    if (!answer) return std::unexpected(std::string("the main thread did not answer"));
    return std::move(*answer);
}

void GtkShell::emit(std::string_view event, Json const& payload) { (void)try_emit(event, payload); }

std::expected<void, std::string> GtkShell::try_emit(std::string_view event, Json const& payload) {
    // Native listeners hear the event first, and also when no window is open and the method
    // returns an error.
    notify_listeners(event, payload);
    std::string script = event_script(event, dump_json(payload));
    std::vector<std::shared_ptr<WebWindow>> windows;
    {
        std::lock_guard lock(impl_->mutex);
        // Only the pointers are collected under the lock; the scripts are evaluated after it is
        // released. Windows on outside pages are left out, so with only such windows open the
        // result is an error.
        for (auto& [label, w] : impl_->windows)
            if (!w->external()) windows.push_back(w);
    }
    if (windows.empty()) return std::unexpected(std::string("no window is open to receive the event"));
    for (auto& w : windows) w->eval_script(script);
    return {};
}

void GtkShell::run_on_main(std::function<void()> fn) { impl_->main->post(std::move(fn)); }

// Stores the model first and builds the bar from it afterwards, directly on the main thread or by
// a posted call from another one. The caller off the main thread does not wait for the bar to
// appear.
void GtkShell::set_menu(std::vector<MenuItem> menu) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->menu_model = std::move(menu);
        // Stays true from the first call on, even if the menu given is empty.
        impl_->has_menu = true;
    }
    Impl* impl = impl_.get();
    if (impl->main->is_current()) impl->install_menu();
    else impl->main->post([impl] { impl->install_menu(); });
}

// A call already in progress keeps the copy of the old handler it took; the new one applies from
// the next event.
void GtkShell::set_menu_handler(std::function<void(std::string const&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->menu_handler = std::move(handler);
}

void GtkShell::set_window_event_handler(std::function<void(std::string const&, WindowEvent)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->window_event_handler = std::move(handler);
}

// Changes the stored model and the visible bar, so that a later rebuild by install_menu keeps the
// new state. False means that the id is not in the model, and the bar is then left alone.
bool GtkShell::update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!update_menu_item_in(impl_->menu_model, id, enabled, label)) return false;
    }
    Impl* impl = impl_.get();
    // The label may be moved here because the model has already been updated with it.
    auto apply = [impl, id = std::string(id), enabled, label = std::move(label)] {
        impl->menu_bar.update(id, enabled, label);
    };
    if (impl->main->is_current()) apply();
    else impl->main->post(std::move(apply));
    return true;
}

bool GtkShell::has_menu() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->has_menu;
}

// Waits for launch() on the main thread and counts a missing answer as a failure.
bool GtkShell::open_external(std::string const& url_or_path) {
    Impl* impl = impl_.get();
    return impl->main->call<bool>([impl, url_or_path] { return impl->launch(url_or_path); }).value_or(false);
}

// Asks the desktop's file manager to select the item and, failing that, opens the folder around
// it: for "/tmp/a.txt" that is "/tmp". Success therefore means either of the two.
std::expected<void, std::string> GtkShell::reveal_path(std::string const& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    std::string why;
    // One error slot serves three calls in turn. GLib needs it to be null at each call, which
    // holds because a later call is made only after the earlier one succeeded.
    GError* error = nullptr;
    if (char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error)) {
        // The desktop's file manager selects the item (freedesktop.org
        // FileManager1 interface); the call may come from any thread.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&items, "s", uri);
            // Waits at most 5000 ms for the file manager. The call consumes the floating argument
            // tuple, and building the tuple consumes the items builder, so neither is freed here.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                &error);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                g_free(uri);
                return {};
            }
        }
        g_free(uri);
    }
    why = error ? error->message : "the file manager could not be reached";
    if (error) g_error_free(error);
    spdlog::info("[shell] no file manager selected {} ({}); opening its folder", path, why);
    if (open_external(absolute.parent_path().string())) return {};
    // Reports the first failure, from the file manager, since the reason for the failed launch has
    // only been logged.
    return std::unexpected(why);
}

// Blocks the calling thread until the user has chosen. The request is copied into the call, and a
// missing answer looks like a cancelled dialog: an empty list.
std::vector<std::string> GtkShell::file_dialog(FileDialogRequest const& request) {
    Impl* impl = impl_.get();
    return impl->main
        ->call<std::vector<std::string>>([impl, request] { return run_file_dialog(impl->main_gtk_window(), request); },
                                         kDialogWait)
        .value_or(std::vector<std::string>{});
}

// Blocks like file_dialog; a call that brings no answer counts as not confirmed.
bool GtkShell::message_dialog(std::string const& title, std::string const& message, bool confirm) {
    Impl* impl = impl_.get();
    return impl->main
        ->call<bool>([impl, title, message,
                      confirm] { return run_message_dialog(impl->main_gtk_window(), title, message, confirm); },
                     kDialogWait)
        .value_or(false);
}

// Returns without waiting for the user. Request and callback are moved into the queued call, and
// the callback later runs on the main thread.
void GtkShell::show_message_dialog(MessageDialogRequest request, std::function<void(bool)> answer) {
    impl_->main->post([request = std::move(request), answer = std::move(answer)]() mutable {
        show_message_dialog_async(request, std::move(answer));
    });
}

// May come from another thread and only queues the exit, so on the main thread too the caller's
// own work finishes before begin_exit runs.
void GtkShell::request_exit(int code) {
    Impl* impl = impl_.get();
    impl->main->post([impl, code] { impl->begin_exit(code); });
}

void GtkShell::restart() {
    // Set before the exit is queued, so that run() finds it when the loop ends. If an exit is
    // already under way, the flag still turns it into a restart, provided run() has not yet tested
    // it.
    impl_->restart_requested.store(true);
    request_exit(0);
}

void GtkShell::set_invocation_handler(std::function<void(Invocation)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->invocation_handler = std::move(handler);
}

// Drives the application's life: Ready, then the loop, then Exit, after which the queue is closed.
// The handler must not be empty, because it is called here without a test.
int GtkShell::run(std::function<void(RunEvent)> handler) {
    Impl* impl = impl_.get();
    impl->run_handler = std::move(handler);
    impl->run_handler(RunEvent::Ready);
    // An exit may already have run, for example from a nested dialog loop during Ready. Starting
    // the loop then would leave nothing to end it, as begin_exit acts only once.
    if (!impl->exiting) {
        impl->loop_running = true;
        gtk_main();
        impl->loop_running = false;
    }
    impl->run_handler(RunEvent::Exit);
    impl->main->close();
    if (impl->restart_requested.load()) {
        std::string exe = exe_path();
        spdlog::info("[shell] restarting {}", exe);
        // A successful exec replaces the process without running destructors, so buffered log
        // lines have to be written now.
        spdlog::default_logger()->flush();
        if (!exe.empty()) {
            // The argument list holds the program's name and the closing null; arguments of the
            // first start are not passed on.
            char* argv[] = {exe.data(), nullptr};
            ::execv(exe.c_str(), argv);
        }
        // Reached only when no new program has taken over. The method then ends like a normal exit
        // and returns the code.
        spdlog::error("[shell] restart failed: {}", std::strerror(errno));
    }
    return impl->exit_code;
}

std::string GtkShell::app_data_dir() const { return impl_->data_dir; }

std::string GtkShell::app_log_dir() const { return impl_->log_dir; }

}  // namespace ravel
