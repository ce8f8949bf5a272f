/*
 * Lets any thread operate a GTK window and its WebKit view while the widgets are touched only on
 * the main thread. Commands go through act(), which queues work without waiting; queries go
 * through ask(), which waits and returns empty if no answer comes. snapshot_png() has its own
 * path, since the image arrives in a later callback. attach() supplies the widgets and detach()
 * clears them, so work that runs before the one or after the other does nothing.
 */
#include "platform/gtk/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace ravel {

WebWindow::WebWindow(std::string label, std::shared_ptr<MainThread> main)
    : label_(std::move(label)), main_(std::move(main)) {}

// Stores the pointers without taking a reference. window_ and view_ are read on the main thread
// without a lock, so attach() and detach() belong there too.
void WebWindow::attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
}

void WebWindow::detach() {
    window_ = nullptr;
    view_ = nullptr;
}

// Runs f at once on the main thread, ahead of work that other threads have already queued;
// elsewhere it is queued and the caller goes on. Work posted after the MainThread has closed is
// dropped silently.
template <class F>
void WebWindow::act(F f) {
    if (main_->is_current()) {
        if (window_) f(*this);
        return;
    }
    main_->post([self = shared_from_this(), f = std::move(f)]() mutable {
        // Checked when the work runs, since the window may be detached after it was queued; self
        // keeps this object alive until then.
        if (self->window_) f(*self);
    });
}

// Two layers of optional come back: the outer one is empty if the main thread gave no answer in
// time or has closed, the inner one if the window is gone or f had no value. Callers see both as
// empty.
template <class T, class F>
std::optional<T> WebWindow::ask(F f) const {
    // In a const method shared_from_this() gives a pointer to const, but f takes a plain
    // WebWindow&. It throws unless a shared_ptr owns this object.
    auto self = const_cast<WebWindow*>(this)->shared_from_this();
    auto answer = main_->call<std::optional<T>>([self, f = std::move(f)]() -> std::optional<T> {
        if (!self->window_) return std::nullopt;
        return f(*self);
    });
    if (!answer) return std::nullopt;
    return *answer;
}

namespace {
int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }
}  // namespace

void WebWindow::show() {
    act([](WebWindow& w) { gtk_widget_show(w.window_); });
}

void WebWindow::hide() {
    act([](WebWindow& w) { gtk_widget_hide(w.window_); });
}

void WebWindow::set_focus() {
    // Focus never reveals a hidden window: only show() does.
    act([](WebWindow& w) {
        if (gtk_widget_get_visible(w.window_)) {
            gtk_window_present(GTK_WINDOW(w.window_));
            if (w.view_) gtk_widget_grab_focus(GTK_WIDGET(w.view_));
        }
    });
}

void WebWindow::close() {
    // Asks as the title bar's button would, so a delete-event handler can still refuse; destroy()
    // removes the window without asking.
    act([](WebWindow& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
}

std::optional<bool> WebWindow::is_visible() const {
    return ask<bool>([](WebWindow& w) { return gtk_widget_get_visible(w.window_) == TRUE; });
}

std::optional<bool> WebWindow::is_maximized() const {
    return ask<bool>([](WebWindow& w) { return gtk_window_is_maximized(GTK_WINDOW(w.window_)) == TRUE; });
}

void WebWindow::maximize() {
    act([](WebWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}

std::optional<PhysicalPosition> WebWindow::outer_position() const {
    return ask<PhysicalPosition>([](WebWindow& w) -> std::optional<PhysicalPosition> {
        // A window that was never on screen has no position yet.
        if (!w.ever_mapped_) return std::nullopt;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
        int const s = scale_of(w.window_);
        return PhysicalPosition{x * s, y * s};
    });
}

std::optional<PhysicalSize> WebWindow::inner_size() const {
    return ask<PhysicalSize>([](WebWindow& w) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
        int const s = scale_of(w.window_);
        return PhysicalSize{static_cast<unsigned>(std::max(0, width * s)),
                            static_cast<unsigned>(std::max(0, height * s))};
    });
}

void WebWindow::set_position(PhysicalPosition position) {
    act([position](WebWindow& w) {
        int const s = scale_of(w.window_);
        // The division truncates: at scale 2, x = 101 asks GTK for 50, which outer_position()
        // would report as 100.
        gtk_window_move(GTK_WINDOW(w.window_), position.x / s, position.y / s);
    });
}

void WebWindow::set_size(PhysicalSize size) {
    act([size](WebWindow& w) {
        int const s = scale_of(w.window_);
        // Capped before the cast, so a huge unsigned value cannot turn negative: 4000000000
        // becomes 1048576, which is 524288 at scale 2.
        int const width = static_cast<int>(std::min<unsigned>(size.width, 1u << 20)) / s;
        int const height = static_cast<int>(std::min<unsigned>(size.height, 1u << 20)) / s;
        // GTK refuses a size below 1, and a width of 1 at scale 2 divides to 0.
        gtk_window_resize(GTK_WINDOW(w.window_), std::max(1, width), std::max(1, height));
    });
}

std::vector<MonitorInfo> WebWindow::available_monitors() const {
    auto monitors = ask<std::vector<MonitorInfo>>([](WebWindow& w) {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gtk_widget_get_display(w.window_);
        int const n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (!m) continue;
            GdkRectangle geo;
            gdk_monitor_get_geometry(m, &geo);
            int const s = std::max(1, gdk_monitor_get_scale_factor(m));
            out.push_back(MonitorInfo{{geo.x * s, geo.y * s},
                                      {static_cast<unsigned>(geo.width * s), static_cast<unsigned>(geo.height * s)},
                                      static_cast<double>(s)});
        }
        return out;
    });
    return monitors.value_or(std::vector<MonitorInfo>{});
}

void WebWindow::request_user_attention(bool active) {
    act([active](WebWindow& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window_), active ? TRUE : FALSE); });
}

void WebWindow::eval_script(std::string script) {
    act([script = std::move(script)](WebWindow& w) {
        if (w.view_)
            webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

void WebWindow::reload() {
    act([](WebWindow& w) {
        if (w.view_) webkit_web_view_reload(w.view_);
    });
}

void WebWindow::force_repaint() {
    act([](WebWindow& w) {
        if (w.view_) gtk_widget_queue_draw(GTK_WIDGET(w.view_));
    });
}

void WebWindow::destroy() {
    act([](WebWindow& w) { gtk_widget_destroy(w.window_); });
}

std::optional<bool> WebWindow::is_minimized() const {
    return ask<bool>([](WebWindow& w) -> std::optional<bool> {
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        // Before the widget is realized there is no GDK window; that counts as not minimized,
        // while empty means no answer.
        if (!gdk) return false;
        return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

std::expected<std::string, std::string> WebWindow::title() const {
    auto text = ask<std::string>([](WebWindow& w) -> std::optional<std::string> {
        if (!w.view_) return std::nullopt;
        char const* t = webkit_web_view_get_title(w.view_);
        // A page without a title gives an empty string; the error is kept for a missing view or an
        // unanswered call.
        return std::string(t ? t : "");
    });
    if (!text) return std::unexpected(std::string("The window is gone"));
    return *text;
}

std::expected<std::string, std::string> WebWindow::url() const {
    auto text = ask<std::string>([](WebWindow& w) -> std::optional<std::string> {
        if (!w.view_) return std::nullopt;
        char const* u = webkit_web_view_get_uri(w.view_);
        return std::string(u ? u : "");
    });
    if (!text) return std::unexpected(std::string("The window is gone"));
    return *text;
}

std::expected<void, std::string> WebWindow::navigate(std::string const& url) {
    // url is copied into the work, which stays queued and may still run after the wait has timed
    // out and the caller's string is gone. Success means the load was started, not that the page
    // arrived.
    auto done = ask<bool>([url](WebWindow& w) -> std::optional<bool> {
        if (!w.view_) return std::nullopt;
        webkit_web_view_load_uri(w.view_, url.c_str());
        return true;
    });
    if (!done) return std::unexpected(std::string("The window is gone"));
    return {};
}

namespace {

// The snapshot's completion: the waiting caller, handed the PNG's bytes.
struct SnapshotRequest {
    std::promise<std::expected<std::string, std::string>> done;
};

// cairo's PNG writer hands the encoded bytes here, into a string.
cairo_status_t append_png_bytes(void* closure, unsigned char const* data, unsigned int length) {
    // An exception must not pass through cairo's C frames, so a failed allocation becomes a status
    // that ends the write.
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_NO_MEMORY;
    }
}

// Main thread: the image is encoded in memory, so no file is opened here
// (a file's open could hold the whole window up); the caller writes it.
void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the heap-allocated shared_ptr made in snapshot_png(), so each return path frees
    // it.
    std::unique_ptr<std::shared_ptr<SnapshotRequest>> owner(static_cast<std::shared_ptr<SnapshotRequest>*>(data));
    SnapshotRequest* request = owner->get();
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string text = error ? error->message : "the web view gave no image";
        if (error) g_error_free(error);
        request->done.set_value(std::unexpected(std::move(text)));
        return;
    }
    std::string png;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png_bytes, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        request->done.set_value(std::unexpected(std::string(cairo_status_to_string(status))));
    else
        request->done.set_value(std::move(png));
}

}  // namespace

std::expected<std::string, std::string> WebWindow::snapshot_png() {
    // The completion is delivered by the main loop, which a main thread waiting here would keep
    // from running.
    if (main_->is_current()) return std::unexpected(std::string("Snapshots cannot be waited for on the main thread"));
    auto request = std::make_shared<SnapshotRequest>();
    auto done = request->done.get_future();
    // The completion keeps the request alive, also when this caller has
    // stopped waiting.
    auto started = main_->call<bool>([self = shared_from_this(), request] {
        if (!self->view_) return false;
        webkit_web_view_get_snapshot(self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, snapshot_ready, new std::shared_ptr<SnapshotRequest>(request));
        return true;
    });
    if (!started || !*started) return std::unexpected(std::string("The window is gone"));
    // This wait comes on top of the call above, which has its own limit of 5 seconds, so a caller
    // can be held for about 15.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::unexpected(std::string("The snapshot did not complete"));
    return done.get();
}

}  // namespace ravel
