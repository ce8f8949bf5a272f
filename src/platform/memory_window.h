// MemoryWindow: a window without a display that keeps the state it is given
// (visibility, bounds, maximised) and counts what was asked of it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace ravel {

/// The window of the headless shell and of the test shell. Thread-safe.
class MemoryWindow final : public Window {
public:
    explicit MemoryWindow(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    void show() override;
    void hide() override;
    void set_focus() override;
    std::optional<bool> is_visible() const override;
    std::optional<bool> is_maximized() const override;
    void maximize() override;
    std::optional<PhysicalPosition> outer_position() const override;
    std::optional<PhysicalSize> inner_size() const override;
    void set_position(PhysicalPosition position) override;
    void set_size(PhysicalSize size) override;
    /// One 1920 x 1080 monitor at the origin, scale 1.
    std::vector<MonitorInfo> available_monitors() const override;
    void request_user_attention(bool active) override {}
    void eval_script(std::string script) override;
    void reload() override;
    void force_repaint() override;

    /// A plain window only hides on close(); a window on an outside page
    /// (open_external) reports the close request and goes.
    void close() override;
    void destroy() override;
    std::optional<bool> is_minimized() const override;
    std::expected<std::string, std::string> title() const override;
    std::expected<std::string, std::string> url() const override;
    std::expected<void, std::string> navigate(std::string const& url) override;
    /// A window on an outside page answers a 1 x 1 PNG image; others cannot.
    std::expected<std::string, std::string> snapshot_png() override;

    /// Makes this the window of an outside page: its first page, title and
    /// handlers, and what removes it from its shell.
    void open_external(ExternalWindowRequest request, std::function<void()> remove_from_shell);

    // What tests drive and inspect.

    /// The page sets its title (the native title follows it).
    void set_page_title(std::string title);
    void set_minimized(bool minimized);
    /// The page navigates to url: the navigation handler decides; true when
    /// the page went there.
    bool page_navigates(std::string const& url);
    /// The request the window was opened with.
    ExternalWindowRequest const& external_request() const { return external_; }
    /// Every address navigate() loaded, in order.
    std::vector<std::string> navigations() const;
    /// Whether the window has been closed or destroyed.
    bool gone() const;

    /// How often set_focus(), reload() and force_repaint() were called.
    int focus_count() const;
    int reload_count() const;
    int repaint_count() const;
    /// The scripts given to eval_script(), in order (the latest 256 at most).
    std::vector<std::string> scripts() const;

private:
    std::string label_;
    mutable std::mutex mutex_;
    bool visible_ = false;
    bool maximized_ = false;
    PhysicalPosition position_{100, 100};
    PhysicalSize size_{1280, 800};
    int focus_count_ = 0;
    int reload_count_ = 0;
    int repaint_count_ = 0;
    std::vector<std::string> scripts_;
    ExternalWindowRequest external_;
    std::function<void()> remove_from_shell_;
    std::string title_;
    std::string url_;
    bool minimized_ = false;
    bool gone_ = false;
    std::vector<std::string> navigations_;
};

}  // namespace ravel
