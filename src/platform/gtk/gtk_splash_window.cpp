/*
 * Puts a small undecorated start-up window on screen and keeps it responsive before the
 * application's event loop runs. The factory loads both images, lays out the widgets at fixed
 * positions, then blocks briefly until the window has painted. From then on the caller changes the
 * progress and calls pump to let GTK redraw, since nothing here runs a loop of its own. The signal
 * handlers share state with the public methods through the window pointer, cleared once GTK
 * destroys the window, and a flag that remembers a close by the user. The widgets belong to GTK's
 * main thread; only the thread check and the posting of work suit other threads.
 */
#include "platform/gtk/gtk_splash_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_display.h"
#include "platform/gtk/pixbuf.h"

namespace ravel {

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 280;
// Until the event loop runs, a pump handles at most this many pending events.
constexpr int kPumpLimit = 200;
// How long show waits for the window's first paint.
constexpr std::chrono::milliseconds kFirstPaintWait{500};

// The selectors match the widget names given through style(), so a name changed in one place must
// change in the other. The opaque class is added only when the window cannot be transparent.
constexpr char const* kCss = R"CSS(
#ravel-splash { background-color: transparent; }
#ravel-splash.opaque { background-color: #131824; }
#ravel-splash-title { color: #E4E4E7; font-weight: bold; font-size: 25px; }
#ravel-splash-status { color: #A1A1AA; font-size: 13px; }
#ravel-splash-version { color: #7A7A87; font-size: 11px; }
#ravel-splash-bar, #ravel-splash-bar trough, #ravel-splash-bar progress {
  min-height: 5px; border: none; box-shadow: none; padding: 0; margin: 0;
}
#ravel-splash-bar trough { background-color: rgba(255, 255, 255, 0.12); border-radius: 3px; }
#ravel-splash-bar progress { background-color: #8b7cf6; border-radius: 3px; }
)CSS";

// A provider added to a style context applies to that widget alone and not to its children, so
// each styled widget has to pass through here.
void style(GtkWidget* widget, char const* name, GtkCssProvider* css) {
    gtk_widget_set_name(widget, name);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// An image of logical size width x height drawn from pixbuf at the window's
// scale, so a double-size bitmap stays sharp on high-density screens.
GtkWidget* scaled_image(GdkPixbuf* pixbuf, int width, int height, int scale) {
    // At scale 2 the 420 x 280 panel becomes 840 x 560 pixels, and the surface's device scale of 2
    // brings it back to 420 x 280 logical units.
    GdkPixbuf* sized = gdk_pixbuf_scale_simple(pixbuf, width * scale, height * scale, GDK_INTERP_BILINEAR);
    if (!sized) return nullptr;
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(sized, scale, nullptr);
    g_object_unref(sized);
    GtkWidget* image = gtk_image_new_from_surface(surface);
    cairo_surface_destroy(surface);
    return image;
}

GtkWidget* label_in_band(char const* text, char const* name, GtkCssProvider* css, int height) {
    GtkWidget* label = gtk_label_new(text);
    style(label, name, css);
    gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
    gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    // A long status text is cut with an ellipsis instead of widening the window beyond kWidth.
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_size_request(label, kWidth, height);
    return label;
}

// The splash's widgets are used only while GTK has not destroyed the
// window: the window system's close (delete-event) hides it instead and is
// handed on as the user's close, and a destruction by anyone else (the
// display gone, say) leaves every later call a no-op.
class GtkSplashWindow final : public SplashWindow {
public:
    // Must run on the GTK main thread, because the calling thread is recorded as the main one. The
    // handlers keep a raw pointer to this object, so it has to stay at one address.
    GtkSplashWindow(GtkWidget* window, GtkWidget* bar, GtkWidget* status)
        : main_id_(std::this_thread::get_id()), window_(window), bar_(bar), status_(status) {
        g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    }

    ~GtkSplashWindow() override {
        if (!window_) return;
        // Disconnecting first keeps on_destroy from being called on an object that is already
        // being torn down.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

    void post_to_main(std::function<void()> fn) override {
        // The function lives on the heap and is freed by the destroy notification, which GLib also
        // calls if the source is removed before it ran. The work does not depend on the splash, so
        // it can still run after the splash is gone.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void show_progress(float percent, std::string const& label) override {
        if (!window_) return;
        // percent counts from 0 to 100, so 37.5 gives a fraction of 0.375. An empty label leaves
        // the previous status text standing.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), static_cast<double>(percent) / 100.0);
        if (!label.empty()) gtk_label_set_text(GTK_LABEL(status_), label.c_str());
    }

    void hide() override {
        if (window_) gtk_widget_hide(window_);
    }

    void pump() override {
        if (GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default())
            gdk_display_flush(display);
        // Never blocks: it stops as soon as nothing is pending, and the limit keeps a source that
        // is always ready from holding up start-up. Work from post_to_main and the user's close
        // can run inside this call.
        for (int i = 0; i < kPumpLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    void on_user_close(std::function<void()> on_close) override {
        on_close_ = std::move(on_close);
        // The user may have closed the window before a handler was set, for instance during the
        // first-paint wait; the handler is then called at once. It is moved out before the call,
        // so one registration fires at most once.
        if (closed_by_user_ && on_close_) std::exchange(on_close_, {})();
    }

    // Processes events until the window has drawn itself once, or the wait
    // is over, so the splash is on screen before start-up goes on.
    void wait_first_paint() {
        bool timed_out = false;
        // The timer also wakes the blocking iteration below, which could otherwise sleep on when
        // no draw ever comes.
        guint wake = g_timeout_add(
            static_cast<guint>(kFirstPaintWait.count()),
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out);
        while (window_ && !drawn_ && !timed_out) g_main_context_iteration(nullptr, TRUE);
        // The timer holds a pointer to a local variable, so it must be gone before returning. If
        // it fired, it has already removed itself.
        if (!timed_out) g_source_remove(wake);
    }

private:
    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
        static_cast<GtkSplashWindow*>(data)->drawn_ = true;
        // FALSE lets GTK go on to draw the window's contents.
        return FALSE;
    }

    // The window system asks the window to close: it is hidden, never
    // destroyed here, and the close is the user's.
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkSplashWindow*>(data);
        gtk_widget_hide(widget);
        if (!self->closed_by_user_) {
            self->closed_by_user_ = true;
            if (self->on_close_) std::exchange(self->on_close_, {})();
        }
        // TRUE stops GTK's default handling, which would destroy the window.
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkSplashWindow*>(data);
        // The bar and status label die with the window, so all three are cleared together and
        // testing window_ alone is enough elsewhere.
        self->window_ = self->bar_ = self->status_ = nullptr;
    }

    std::thread::id main_id_;
    GtkWidget* window_;
    GtkWidget* bar_;
    GtkWidget* status_;
    bool drawn_ = false;
    bool closed_by_user_ = false;
    std::function<void()> on_close_;
};

}  // namespace

// Returns null without a display or when either image fails to decode, so the caller must be able
// to go on without a splash.
std::unique_ptr<SplashWindow> make_gtk_splash_window(SplashContent const& content) {
    if (!gtk_display_available()) return nullptr;
    GdkPixbuf* background = pixbuf_from_png(content.background_png);
    GdkPixbuf* logo = pixbuf_from_png(content.logo_png);
    if (!background || !logo) {
        if (background) g_object_unref(background);
        if (logo) g_object_unref(logo);
        return nullptr;
    }

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    style(window, "ravel-splash", css);
    gtk_window_set_title(GTK_WINDOW(window), "Starting Ravelthorn");
    gtk_window_set_role(GTK_WINDOW(window), "splash");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_widget_set_size_request(window, kWidth, kHeight);
    // Rounded corners need a compositor; without one the window is a plain
    // rectangle in the panel's colour.
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba && gdk_screen_is_composited(screen)) {
        // The visual has to be chosen before the window is realized, hence before it is shown.
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    } else {
        gtk_style_context_add_class(gtk_widget_get_style_context(window), "opaque");
    }
    int const scale = std::max(1, gtk_widget_get_scale_factor(window));

    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    // Children are drawn in the order they are added, so the panel goes in first to lie beneath
    // the rest.
    if (GtkWidget* panel = scaled_image(background, kWidth, kHeight, scale))
        gtk_fixed_put(GTK_FIXED(fixed), panel, 0, 0);
    // The logo is centred: (420 - 96) / 2 = 162.
    if (GtkWidget* image = scaled_image(logo, 96, 96, scale)) gtk_fixed_put(GTK_FIXED(fixed), image, 162, 40);
    g_object_unref(background);
    g_object_unref(logo);

    gtk_fixed_put(GTK_FIXED(fixed), label_in_band("Ravelthorn", "ravel-splash-title", css, 50), 0, 150);
    GtkWidget* status = label_in_band(content.status_text.c_str(), "ravel-splash-status", css, 26);
    gtk_fixed_put(GTK_FIXED(fixed), status, 0, 187);
    GtkWidget* bar = gtk_progress_bar_new();
    style(bar, "ravel-splash-bar", css);
    gtk_widget_set_size_request(bar, 280, 5);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), 0.0);
    // Centred like the logo: (420 - 280) / 2 = 70.
    gtk_fixed_put(GTK_FIXED(fixed), bar, 70, 219);
    std::string version = "v" + content.version_text;
    gtk_fixed_put(GTK_FIXED(fixed), label_in_band(version.c_str(), "ravel-splash-version", css, 22), 0, 252);
    // The style contexts hold their own references to the provider.
    g_object_unref(css);

    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    // Drawing happens only while events are processed, so connecting the draw handler after
    // showing the window still catches the first paint.
    auto splash = std::make_unique<GtkSplashWindow>(window, bar, status);
    splash->wait_first_paint();
    return splash;
}

}  // namespace ravel
