/*
 * Opens, watches and closes the single preview window, and carries out what its page asks for.
 * Opening stops the previous polling, drops its listeners and destroys its window before a new
 * token, window, listeners and polling task are set up, in that order. Console entries reach
 * PreviewState by listened events or by the polling, which reads them out of the window title;
 * both end in one batch step. Toolbar actions arrive by event or by a cancelled navigation
 * carrying the window's token, and meet in one handler. PreviewState holds the stop source,
 * listener ids, project, token and entries that these paths share.
 */
#include "preview/window/preview_window.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "approval/absolute_url.h"
#include "core/random.h"
#include "platform/shell.h"
#include "preview/console_log_file.h"
#include "preview/preview_screenshot.h"
#include "preview/window/page_script.h"
#include "runtime/task_pool.h"

namespace ravel::preview {

namespace {

using std::chrono::milliseconds;

// The functions here look the window up by this label each time instead of keeping a handle, so
// creation and lookup must use the same text.
constexpr std::string_view kPreviewLabel = "preview";
// Marks a title that carries console JSON. The same text is spelled out inside kTitleHandOver, so
// the two must change together.
constexpr std::string_view kTitlePrefix = "__ZQ_CONSOLE__";

// Only raises a flag in the page; the re-injection script evaluated 20 ms later acts on it. A page
// that still has its buffer is left as it is.
constexpr char kPresenceCheck[] =
    "if (typeof window.__ZQ_CONSOLE_BUFFER === 'undefined') window.__ZQ_CONSOLE_BRIDGE_REINJECT = true;";
// splice(0) empties the buffer in place while copying it, so entries logged afterwards wait for a
// later round instead of being sent twice.
constexpr char kDrain[] =
    "if (window.__ZQ_CONSOLE_BUFFER && window.__ZQ_CONSOLE_BUFFER.length > 0) {"
    " window.__ZQ_CONSOLE_PENDING = JSON.stringify(window.__ZQ_CONSOLE_BUFFER.splice(0)); }";
// Clears the pending text as it takes it and saves the real title first. With nothing pending the
// title is untouched, which the polling recognises by the missing prefix.
constexpr char kTitleHandOver[] =
    "if (window.__ZQ_CONSOLE_PENDING) { var p = window.__ZQ_CONSOLE_PENDING; window.__ZQ_CONSOLE_PENDING = null;"
    " window.__ZQ_ORIGINAL_TITLE = document.title; document.title = '__ZQ_CONSOLE__' + p; }";
// Deleting the saved title makes a second run do nothing, so a title the page sets later is not
// overwritten with an old one.
constexpr char kTitleRestore[] =
    "if (typeof window.__ZQ_ORIGINAL_TITLE !== 'undefined') { document.title = window.__ZQ_ORIGINAL_TITLE;"
    " delete window.__ZQ_ORIGINAL_TITLE; }";

// Sleeps for d unless stop is requested first; false when it was.
bool pause(std::stop_token const& stop, milliseconds d) {
    // The mutex guards no data; it exists because the condition variable needs a lock. The
    // predicate is always false, so a spurious wake-up does not shorten the wait and only a stop
    // request or the elapsed time ends it. If stop was requested beforehand, the wait returns at
    // once.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

// The match is exact. Entries of other levels are still kept and written to the log file; they are
// just not emitted one by one.
bool is_warning_or_error(ConsoleLogEntry const& e) { return e.level == "warn" || e.level == "error"; }

// Emits the batch's warnings and errors, appends it and rewrites the log file,
// all under the console lock so one batch stays together.
void take_console_batch(Shell& app, PreviewState& preview, std::vector<ConsoleLogEntry> batch,
                        std::optional<std::filesystem::path> const& home) {
    // Emission has to come before the append, because the append moves the entries out of the
    // batch. A failed emit is logged and the entry is still stored.
    preview.change_console([&](std::vector<ConsoleLogEntry>& logs) {
        for (auto const& entry : batch) {
            if (!is_warning_or_error(entry)) continue;
            if (auto sent = app.try_emit("preview-console-entry", console_log_entry_json(entry)); !sent)
                spdlog::warn("[preview] Failed to emit preview-console-entry: {}", sent.error());
        }
        logs.insert(logs.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        // The file is written from the whole list, not just this batch, and still under the lock,
        // so it matches the list at that moment.
        write_console_log_file(logs, home);
    });
}

// A listened payload: JSON text, or the value itself.
std::optional<Json> payload_value(Json const& payload) {
    // Objects and arrays pass through as they are. A string is taken as JSON text, so the string
    // [1,2] becomes an array, while a string that does not parse gives nullopt and the listener
    // drops the payload.
    if (!payload.is_string()) return payload;
    auto parsed = parse_json(payload.get<std::string>(), DuplicateKeys::KeepAll);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Runs until stop is requested or the window is gone, blocking its thread during each pause. The
// Shell is held by reference and must outlive the task; the shared pointer keeps the state alive
// even after the window has been replaced.
void poll_preview_window(Shell& app, std::shared_ptr<PreviewState> preview, std::stop_token stop,
                         std::string project_path, std::optional<std::uint16_t> port, std::string const& token,
                         std::optional<std::filesystem::path> home) {
    if (!pause(stop, milliseconds(500))) {
        spdlog::debug("[preview] Polling task cancelled for {}", project_path);
        return;
    }
    // Set once without a condition after the first half second. Later rounds set the port only
    // where the page no longer has it.
    if (port)
        if (auto window = app.window(kPreviewLabel))
            window->eval_script(fmt::format("window.__ZQ_CALLBACK_PORT = {};", *port));
    // Neither this script nor the restore script changes between rounds, so both are built once,
    // ahead of the loop.
    std::string const reinjection = preview_reinjection_script();
    // A page that lost the bridge may have lost its port and token too.
    std::string restore_values =
        fmt::format("if (typeof window.__ZQ_PREVIEW_TOKEN === 'undefined') window.__ZQ_PREVIEW_TOKEN = {};",
                    dump_json(Json(token)));
    if (port)
        restore_values = fmt::format(
            "if (typeof window.__ZQ_CALLBACK_PORT === 'undefined') window.__ZQ_CALLBACK_PORT = {};\n{}", *port,
            restore_values);
    // The first round skips the wait because the pause above has already passed. Later rounds wait
    // 500 + 20 + 100 + 150 = 770 ms in all when they run to the title read.
    for (bool first = true;; first = false) {
        if (!first && !pause(stop, milliseconds(500))) {
            spdlog::debug("[preview] Polling task cancelled for {}", project_path);
            return;
        }
        // Checked just before the lookup because a replacement window has the same label; a
        // stopped poll should end here rather than drive its successor's page.
        if (stop.stop_requested()) {
            spdlog::debug("[preview] Polling task cancelled for {}", project_path);
            return;
        }
        auto window = app.window(kPreviewLabel);
        if (!window) {
            // Opening and closing both request the stop before they remove the window, so a
            // missing window with no stop requested means it went some other way, and only then is
            // the event sent.
            if (stop.stop_requested()) {
                spdlog::debug("[preview] Polling task cancelled (window gone) for {}", project_path);
            } else {
                spdlog::warn("Preview window gone (possibly WKWebView crash), emitting close event for {}",
                             project_path);
                if (auto sent = app.try_emit("preview-window-closed", Json(project_path)); !sent)
                    spdlog::warn("[preview] Failed to emit preview-window-closed: {}", sent.error());
            }
            return;
        }
        window->eval_script(kPresenceCheck);
        // When a pause is cut short by a stop, continue leads to the pause at the loop head, which
        // fails at once and ends the task. The same holds for the two pauses below.
        if (!pause(stop, milliseconds(20))) continue;
        // The order matters: the bridge is put back first, then its port and token, and only then
        // is the buffer drained, so a reloaded page is whole again before it is read.
        window->eval_script(reinjection);
        window->eval_script(restore_values);
        window->eval_script(kDrain);
        // The waits give the page time to run the scripts, since the title is the only way back
        // for their result here.
        if (!pause(stop, milliseconds(100))) continue;
        window->eval_script(kTitleHandOver);
        if (!pause(stop, milliseconds(150))) continue;
        auto title = window->title();
        if (!title) {
            spdlog::debug("Failed to read preview window title: {}", title.error());
            continue;
        }
        // No prefix means the page had nothing to hand over in this round.
        if (!title->starts_with(kTitlePrefix)) continue;
        // Restored before the batch is parsed, so the page gets its own title back even when the
        // JSON turns out to be unreadable.
        window->eval_script(kTitleRestore);
        auto batch = read_console_batch(std::string_view(*title).substr(kTitlePrefix.size()));
        if (!batch) continue;
        take_console_batch(app, *preview, std::move(*batch), home);
    }
}

// "%41" and "+" decoded, as a form value.
std::string form_decode(std::string_view text) {
    // Malformed escapes are kept literally: "100%" and "%zz" come out unchanged, while "a%20b+c"
    // becomes "a b c". A literal plus sign must therefore arrive as "%2B".
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The index then skips both digits,
            // so they are not copied as text too.
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Only "open" and "console_to_chat" need data; without it, or with data that cannot be read, they
// are dropped silently. Other actions run on their name alone.
void handle_navigation_action(Shell& app, IpcNavigation const& nav) {
    ToolbarAction action{nav.action, std::nullopt, std::nullopt};
    if (nav.action == "open" || nav.action == "console_to_chat") {
        if (!nav.data) return;
        auto read = read_toolbar_action(std::string_view(*nav.data));
        if (!read) return;
        // Only the url and logs are taken from the data. The action name stays the one from the
        // address path, whatever the data says.
        action.url = std::move(read->url);
        action.logs = std::move(read->logs);
    }
    handle_toolbar_action(app, action, ActionRoute::Navigation);
}

}  // namespace

// Returns the parser's text of the URL, not the input, so callers should go on with the result.
std::expected<std::string, std::string> parse_preview_url(std::string const& text) {
    if (auto url = approval::parse_absolute_url(text)) return url->text();
    auto colon = text.find(':');
    bool const has_scheme = colon != std::string::npos && colon > 0 &&
                            std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                                // The cast is needed because isalnum is undefined for negative
                                // char values, which non-ASCII bytes can be.
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                                       c == '.';
                            });
    return std::unexpected(std::string(has_scheme ? "invalid URL" : "relative URL without a base"));
}

std::optional<IpcNavigation> read_ipc_navigation(std::string const& url) {
    auto parsed = approval::parse_absolute_url(url);
    if (!parsed || parsed->scheme != "zq-ipc") return std::nullopt;
    IpcNavigation out;
    std::string_view path = parsed->path;
    while (path.starts_with('/')) path.remove_prefix(1);
    out.action = std::string(path);
    if (parsed->query) {
        std::string_view query = *parsed->query;
        // The first "data" and the first "token" count.
        for (;;) {
            // Without a further '&' the pair is the whole remainder, and it is handled before the
            // loop ends. An empty pair, as after a trailing '&', matches neither name.
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            auto eq = pair.find('=');
            std::string const name = form_decode(pair.substr(0, eq));
            // Names are decoded before the comparison, so "d%61ta" also counts as data. A name
            // without '=' stores an empty string, which is not the same as an absent one.
            std::optional<std::string>* slot = name == "data" ? &out.data : name == "token" ? &out.token : nullptr;
            if (slot && !*slot)
                *slot = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return out;
}

// Blocks until the action is done and returns nothing: failures end up in the log, and an action
// lacking its url or logs is ignored.
void handle_toolbar_action(Shell& app, ToolbarAction const& action, ActionRoute route) {
    // The log texts say which way the action came.
    bool const nav = route == ActionRoute::Navigation;
    // The format is picked at run time, so the compiler cannot check it against the arguments.
    // Both texts of a pair must take the same ones.
    auto text = [nav](char const* from_event, char const* from_navigation) {
        return fmt::runtime(nav ? from_navigation : from_event);
    };
    if (action.action == "open") {
        if (!action.url) return;
        auto url = approval::parse_absolute_url(*action.url);
        // Other schemes, such as file, fall to the warning. The system is given the parsed URL's
        // text rather than the string the page sent.
        if (url && (url->scheme == "http" || url->scheme == "https")) {
            std::string const target = url->text();
            spdlog::info(text("[preview] Opening in browser: {}", "[preview] Opening in browser (nav-ipc): {}"),
                         target);
            (void)app.open_external(target);
        } else {
            spdlog::warn("[preview] Rejected open with invalid URL: {}", *action.url);
        }
    } else if (action.action == "close") {
        // A close request rather than destroy, so on_close_requested runs and reports the closing.
        if (auto window = app.window(kPreviewLabel)) window->close();
    } else if (action.action == "screenshot") {
        auto path = capture_screenshot_inner(app);
        if (!path) {
            spdlog::warn(text("[preview] Screenshot failed: {}", "[preview] Screenshot failed (nav-ipc): {}"),
                         path.error());
            return;
        }
        spdlog::info(text("[preview] Screenshot captured: {}", "[preview] Screenshot captured (nav-ipc): {}"), *path);
        if (auto sent = app.try_emit("preview-screenshot-taken", Json(*path)); !sent)
            spdlog::warn("[preview] Failed to emit screenshot event: {}", sent.error());
    } else if (action.action == "console_to_chat") {
        if (!action.logs) return;
        spdlog::info(text("[preview] Sending console logs to chat ({} bytes)",
                          "[preview] Console logs to chat (nav-ipc, {} bytes)"),
                     action.logs->size());
        if (auto sent = app.try_emit("preview-console-to-chat", Json(*action.logs)); !sent)
            spdlog::warn("[preview] Failed to emit console-to-chat: {}", sent.error());
    } else {
        spdlog::debug(text("[preview] Unknown toolbar action: {}", "[preview] Unknown nav-ipc action: {}"),
                      action.action);
    }
}

std::expected<void, std::string> open_preview_window(PreviewWindowServices services, PreviewWindowRequest request) {
    Shell& app = services.app;
    TaskPool& pool = services.pool;
    std::shared_ptr<PreviewState> preview = services.preview;
    // Held until the function returns, so two openings cannot interleave their teardown and setup.
    auto window_guard = preview->window_lock.lock();

    std::stop_token poll_token;
    {
        // A stop source cannot be reset once stopped, hence the new one. The old task still holds
        // a token of the old source. This must come before the old window is destroyed, or its
        // polling would report the window as vanished.
        auto token = preview->poll_cancel.lock();
        token->request_stop();
        *token = std::stop_source();
        poll_token = token->get_token();
    }
    std::vector<std::uint32_t> old_listeners;
    {
        // The ids are swapped out under the lock and unlistened after it is released, so no call
        // into the Shell is made while holding it.
        auto ids = preview->listener_ids.lock();
        old_listeners = std::exchange(*ids, {});
    }
    for (auto id : old_listeners) app.unlisten(id);
    // The old window goes without a close request: no "preview-window-closed".
    if (auto old = app.window(kPreviewLabel)) old->destroy();
    *preview->preview_project.lock() = request.project_path;
    preview->change_console([](std::vector<ConsoleLogEntry>& logs) { logs.clear(); });

    auto url = parse_preview_url(request.url);
    if (!url) return std::unexpected(url.error());

    // A fresh token per window: the page sends it to the callback routes, and
    // it is worth nothing once the window is replaced.
    std::string const token = random_alnum(32);
    *preview->preview_token.lock() = token;
    // NaN, infinities and values below 1 give the fallback, and the cap keeps the conversion to
    // unsigned defined. A width of 0 becomes 1024, 1280.7 becomes 1280 and 50000 becomes 16384.
    auto size = [](double v, unsigned fallback) {
        if (!std::isfinite(v) || v < 1) return fallback;
        return static_cast<unsigned>(std::min(v, 16384.0));
    };
    // Copied because the callbacks and the polling task outlive the request.
    std::string const project_path = request.project_path;
    ExternalWindowRequest window_request;
    window_request.label = std::string(kPreviewLabel);
    window_request.url = *url;
    window_request.title = fmt::format("Ravelthorn Preview \u2014 {}", request.project_name);
    window_request.width = size(request.width, 1024);
    window_request.height = size(request.height, 768);
    window_request.min_width = 400;
    window_request.min_height = 300;
    // This must be the token stored in the state above, since on_navigation compares what the page
    // presents with the stored one.
    window_request.init_script = preview_init_script(request.callback_port, token);
    // Returning true lets the navigation proceed and false cancels it. Any address that is not
    // "zq-ipc" proceeds.
    window_request.on_navigation = [&app, &pool, preview](std::string const& target) {
        auto ipc = read_ipc_navigation(target);
        auto scheme = target.substr(0, target.find(':'));
        // An action's address carries the window's token: it is not logged.
        spdlog::debug("[preview] on_navigation: {} (scheme={})", ipc ? target.substr(0, target.find('?')) : target,
                      scheme);
        if (!ipc) return true;
        // Only the top-level frame's bridge holds the token; a frame of the
        // page (or any script without it) asks for nothing, and its
        // navigation is cancelled all the same.
        if (!preview->preview_token_matches(ipc->token.value_or(""))) {
            spdlog::debug("[preview] Ignored nav-ipc action without the window's token: {}", ipc->action);
            return false;
        }
        spdlog::info("[preview] Toolbar action (nav-ipc): {}", ipc->action);
        // Off the window's thread: a screenshot waits for that thread.
        pool.spawn([&app, nav = std::move(*ipc)] { handle_navigation_action(app, nav); });
        return false;
    };
    window_request.on_close_requested = [&app, project_path] {
        spdlog::info("[preview] CloseRequested \u2014 emitting preview-window-closed for {}", project_path);
        if (auto sent = app.try_emit("preview-window-closed", Json(project_path)); !sent)
            spdlog::warn("[preview] Failed to emit preview-window-closed: {}", sent.error());
    };
    // Listeners and polling are set up only after this succeeds, so a failed creation leaves
    // neither behind.
    auto window = app.create_external_window(std::move(window_request));
    if (!window) return std::unexpected("Failed to create preview window: " + window.error());
    (*window)->set_focus();

    std::vector<std::uint32_t> ids;
    ids.push_back(app.listen("preview-ipc-diag", [](Json const& payload) {
        spdlog::info("[preview] IPC diagnostic received from bridge JS: {}",
                     payload.is_string() ? payload.get<std::string>() : dump_json(payload));
    }));
    spdlog::info("[preview] Registering IPC event listeners for toolbar actions and console batches");
    // The action is carried out inside the listener call, unlike the navigation route, which hands
    // it to the pool. Payloads that cannot be read are dropped without a reply.
    ids.push_back(app.listen("preview-toolbar-action", [&app](Json const& payload) {
        auto value = payload_value(payload);
        if (!value) return;
        auto action = read_toolbar_action(*value);
        if (!action) return;
        spdlog::info("[preview] Toolbar action (IPC): {}", action->action);
        handle_toolbar_action(app, *action, ActionRoute::Event);
    }));
    auto home = services.console_log_home;
    // Storing a batch rewrites the log file, so it goes to the pool. The inner lambda is mutable
    // so that it can move its batch on.
    ids.push_back(app.listen("preview-console-batch", [&app, &pool, preview, home](Json const& payload) {
        auto value = payload_value(payload);
        if (!value) return;
        auto batch = read_console_batch(*value);
        if (!batch) return;
        pool.spawn([&app, preview, home, batch = std::move(*batch)]() mutable {
            take_console_batch(app, *preview, std::move(batch), home);
        });
    }));
    {
        // Kept so that the next opening can remove exactly these listeners.
        auto stored = preview->listener_ids.lock();
        stored->insert(stored->end(), ids.begin(), ids.end());
    }
    // Started after the window exists, because a poll that finds none reports it closed and ends.
    // Its stop token belongs to the source made above, so the next opening or close_preview_window
    // ends it.
    pool.spawn([&app, preview, poll_token, project_path, port = request.callback_port, token, home] {
        poll_preview_window(app, preview, poll_token, project_path, port, token, home);
    });
    spdlog::info("Opened preview window for {}: {}", request.project_name, request.url);
    return {};
}

// Succeeds even when no window is open. The collected console entries are kept, so they can still
// be read afterwards.
std::expected<void, std::string> close_preview_window(Shell& app, PreviewState& preview) {
    {
        // Stopped before the close, so a poll that then finds the window missing ends quietly
        // instead of sending a second event.
        auto token = preview.poll_cancel.lock();
        token->request_stop();
        *token = std::stop_source();
    }
    if (auto window = app.window(kPreviewLabel)) window->close();
    preview.preview_project.lock()->reset();
    preview.preview_token.lock()->reset();
    return {};
}

bool focus_preview_window(Shell& app) {
    auto window = app.window(kPreviewLabel);
    if (!window) return false;
    window->set_focus();
    return true;
}

// Uses the address the window is at now, which may differ from the one it was opened with.
std::expected<void, std::string> refresh_preview(Shell& app) {
    auto window = app.window(kPreviewLabel);
    if (!window) return std::unexpected(std::string("Preview window not open"));
    auto current = window->url();
    if (!current) return std::unexpected(current.error());
    if (auto loaded = window->navigate(*current); !loaded)
        return std::unexpected("Failed to refresh: " + loaded.error());
    return {};
}

// The window is checked first, so without one even a malformed URL gives "Preview window not
// open". A parse failure leaves the current page in place.
std::expected<void, std::string> navigate_preview(Shell& app, std::string const& url) {
    auto window = app.window(kPreviewLabel);
    if (!window) return std::unexpected(std::string("Preview window not open"));
    auto parsed = parse_preview_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto loaded = window->navigate(*parsed); !loaded)
        return std::unexpected("Failed to navigate: " + loaded.error());
    return {};
}

// Copied inside read_console, so the result is the caller's own and later batches do not change
// it.
std::vector<ConsoleLogEntry> get_preview_console_logs(PreviewState& preview) {
    std::vector<ConsoleLogEntry> out;
    preview.read_console([&](std::vector<ConsoleLogEntry> const& logs) { out = logs; });
    return out;
}

}  // namespace ravel::preview
