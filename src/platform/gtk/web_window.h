// WebWindow: one GTK window hosting a web view, as the Window interface.
#pragma once

#include <memory>
#include <string>

#include "platform/gtk/main_thread.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ravel {

/// Every method may be called from any thread: actions are queued to the
/// main thread (run at once when already there); getters wait for the main
/// thread's answer and give nothing when it cannot be had. After the GTK
/// window is destroyed every call does nothing.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(std::string label, std::shared_ptr<MainThread> main);

    /// Main thread: binds the GTK window and its web view.
    void attach(GtkWidget* window, WebKitWebView* view);
    /// Main thread: the GTK window is gone.
    void detach();
    /// Main thread: the window has been mapped once (its position is known).
    void note_mapped() { ever_mapped_ = true; }

    /// Marks a window on an outside page: it receives no application events.
    void set_external(bool external) { external_ = external; }
    bool external() const { return external_; }

    GtkWidget* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

    std::string label() const override { return label_; }
    void show() override;
    void hide() override;
    void set_focus() override;
    void close() override;
    std::optional<bool> is_visible() const override;
    std::optional<bool> is_maximized() const override;
    void maximize() override;
    std::optional<PhysicalPosition> outer_position() const override;
    std::optional<PhysicalSize> inner_size() const override;
    void set_position(PhysicalPosition position) override;
    void set_size(PhysicalSize size) override;
    std::vector<MonitorInfo> available_monitors() const override;
    void request_user_attention(bool active) override;
    void eval_script(std::string script) override;
    void reload() override;
    void force_repaint() override;
    std::expected<std::string, std::string> snapshot_png() override;
    void destroy() override;
    std::optional<bool> is_minimized() const override;
    std::expected<std::string, std::string> title() const override;
    std::expected<std::string, std::string> url() const override;
    std::expected<void, std::string> navigate(std::string const& url) override;

private:
    template <class F>
    void act(F f);
    template <class T, class F>
    std::optional<T> ask(F f) const;

    std::string label_;
    std::shared_ptr<MainThread> main_;
    // Touched only on the main thread.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool ever_mapped_ = false;
    bool external_ = false;  // set before the window is published
};

}  // namespace ravel
